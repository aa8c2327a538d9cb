/*
 * Checks the table of product categories and what is derived from it: a guess from free text,
 * defaults for a product profile, a hint text for briefs, and the comparison of available shots
 * with those a category needs. The tests call stateless lookups, so their order does not matter.
 * An unknown id is an error for get alone; the other functions tested with one fall back to an
 * empty or general result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "knowledge/categories.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"

namespace cat = plinvar::categories;
namespace models = plinvar::models;
using plinvar::json::Value;

namespace {

models::Shot shot(int n, std::vector<std::string> roles, bool usable = true, std::vector<std::string> defects = {}) {
    models::Shot s("S" + std::to_string(100 + n), "a.mp4", 0.0, 2.0);
    s.ad_role_fit = std::move(roles);
    s.usable = usable;
    s.defects = std::move(defects);
    return s;
}

// Returns the keys in the order the object holds them, so comparisons check the order of the
// members as well as their names.
std::vector<std::string> keys_of(const Value& o) {
    std::vector<std::string> out;
    for (const auto& [k, v] : o.items()) out.push_back(k);
    return out;
}

}  // namespace

TEST(Categories, GuessFromFreeText) {
    // The category with the most different keywords found in the text wins, so "瓷砖 岩板 地板" is two
    // to one for tiles. Latin letters match in any case, and a text without a keyword gives an
    // empty id.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"手机壳", ""},
        {"SPC锁扣地板", "flooring"},
        {"Spc 石塑", "flooring"},
        {"sPC", "flooring"},
        {"防水地板", "flooring"},         // tie: the earlier category wins
        {"瓷砖地板", "flooring"},         // tie
        {"门窗密封胶", "windows_doors"},  // tie
        {"防水涂料", "waterproof"},       // two overlapping keywords
        {"地板砖", "flooring"},           // "地砖" does not occur
        {"断桥铝合金窗", "windows_doors"},
        {"瓷砖 岩板 地板", "tiles"},
        {"防水防水防水 瓷砖 岩板", "tiles"},  // a keyword counts once however often
    };
    for (const auto& [text, expect] : cases) EXPECT_EQ(cat::guess(text), expect) << text;
}

TEST(Categories, TableLookupAndPageList) {
    EXPECT_EQ(cat::get("tiles").name, "瓷砖");
    EXPECT_EQ(cat::find(""), nullptr);
    // find reports an id it does not know with a null pointer, where get throws.
    EXPECT_THROW(cat::get("glass"), cat::LookupError);

    const Value list = cat::all_categories();
    ASSERT_EQ(list.size(), 4u);
    // The table order matters beyond the page: it settles ties in guess, which is why flooring
    // wins over tiles and waterproof there.
    const char* ids[] = {"flooring", "windows_doors", "tiles", "waterproof"};
    for (size_t i = 0; i < 4; ++i) {
        const Value& r = list[i];
        EXPECT_EQ(r["id"], ids[i]);
        EXPECT_EQ(r["industry"], "建材");
        EXPECT_EQ(keys_of(r), (std::vector<std::string>{"id", "industry", "name", "sub", "selling_points", "must_shoot",
                                                        "hook_ideas", "avoid"}));
        ASSERT_EQ(r["must_shoot"].size(), 4u);
        EXPECT_EQ(keys_of(r["must_shoot"][0]), (std::vector<std::string>{"role", "what", "seconds"}));
    }
    EXPECT_EQ(plinvar::json::to_line(list[1]["must_shoot"][2]),
              R"({"role": "benefit", "what": "关窗前后的环境变化（街景 → 安静室内）", "seconds": 8})");
    EXPECT_EQ(list[2]["avoid"], plinvar::json::parse(R"(["最防滑", "永不吃色", "100% 耐磨", "国家免检"])"));
}

TEST(Categories, SeedProfileFillsOnlyEmptyFields) {
    models::ProductProfile set_category;
    set_category.category = "建材/岩板";
    cat::seed_profile("tiles", set_category);
    EXPECT_EQ(set_category.category, "建材/岩板");
    EXPECT_EQ(set_category.selling_points, cat::get("tiles").selling_points);
    EXPECT_EQ(set_category.pain_points.size(), 3u);

    models::ProductProfile partial;
    // An empty category counts as unset and is filled with industry and name joined by a slash.
    partial.category = "";
    partial.selling_points = {"自己的卖点"};
    cat::seed_profile("flooring", partial);
    EXPECT_EQ(partial.category, "建材/地板");
    // A list with content is kept whole; the category's points are not added to it.
    EXPECT_EQ(partial.selling_points, std::vector<std::string>{"自己的卖点"});
    EXPECT_EQ(partial.pain_points, cat::get("flooring").pain_points);

    for (const char* id : {"", "glass"}) {
        // Neither id is in the table, and the profile has to come back equal to a new one, without
        // an exception.
        models::ProductProfile p;
        cat::seed_profile(id, p);
        EXPECT_EQ(p, models::ProductProfile{}) << id;
    }
}

TEST(Categories, BriefHint) {
    // Adjacent literals join without a break, so the hint has five lines, split at \n, and no line
    // end after the last.
    EXPECT_EQ(cat::brief_hint("flooring"),
              "品类：建材 / 地板（SPC地板、复合地板、实木地板）\n"
              "这行的卖点是：耐磨层厚度（看得见的数字，比形容词有说服力）；防水芯材、泡水不变形；锁扣拼接、安装快；脚感"
              "与静音表现\n"
              "客户的真实痛点：旧地板起拱、缝隙藏灰；泡水报废；安装工期长、味道大\n"
              "好开场的几种打法：泡水实验开场；锁扣「咔哒」扣合的特写；旧地板 vs 新铺完\n"
              "⚠ 绝对不能出现的说法（《广告法》或需要检测报告）：零甲醛、100% 防水、永不变形、E0 级（除非有报告）");
    EXPECT_EQ(cat::brief_hint(""), "");
    EXPECT_EQ(cat::brief_hint("glass"), "");
}

TEST(Coverage, MergedNeedRowsAndScores) {
    struct Item {
        const char* role;
        int have, need;
    };
    struct Case {
        const char* name;
        const char* cat_id;
        std::vector<models::Shot> shots;
        std::vector<Item> items;
        int covered;
        double score;
        int usable;
    };
    // A shot marked unusable or carrying a defect does not count. A category's four must-shoot
    // rows are merged by role, so flooring has three items and its proof needs 2. A half-filled
    // item earns nothing: one proof of two scores 0.0. One shot may serve several roles, and the
    // score is covered items over total: 2 of 3 gives 0.67. Without a category five general items
    // apply, and 2 of 5 gives 0.4.
    const Case cases[] = {
        {"no usable shots",
         "flooring",
         {shot(1, {"proof"}, false), shot(2, {"proof"}, true, {"blur"})},
         {{"proof", 0, 2}, {"benefit", 0, 1}, {"cta", 0, 1}},
         0,
         0.0,
         0},
        {"one proof of two",
         "tiles",
         {shot(1, {"proof"})},
         {{"proof", 1, 2}, {"benefit", 0, 1}, {"cta", 0, 1}},
         0,
         0.0,
         1},
        {"one shot serves two roles",
         "windows_doors",
         {shot(1, {"proof", "cta"})},
         {{"hook", 0, 1}, {"proof", 1, 1}, {"benefit", 0, 1}, {"cta", 1, 1}},
         2,
         0.5,
         1},
        {"two of three",
         "flooring",
         {shot(1, {"proof"}), shot(2, {"proof", "benefit"})},
         {{"proof", 2, 2}, {"benefit", 1, 1}, {"cta", 0, 1}},
         2,
         0.67,
         2},
        {"one of three", "tiles", {shot(1, {"cta"})}, {{"proof", 0, 2}, {"benefit", 0, 1}, {"cta", 1, 1}}, 1, 0.33, 1},
        {"all covered",
         "waterproof",
         {shot(1, {"pain", "benefit"}), shot(2, {"proof", "cta"})},
         {{"pain", 1, 1}, {"benefit", 1, 1}, {"proof", 1, 1}, {"cta", 1, 1}},
         4,
         1.0,
         2},
        {"no category",
         "",
         {shot(1, {"hook"}), shot(2, {"benefit"}), shot(3, {"benefit"})},
         {{"hook", 1, 1}, {"pain", 0, 1}, {"benefit", 2, 2}, {"proof", 0, 2}, {"cta", 0, 1}},
         2,
         0.4,
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const models::ShotManifest m("p", c.shots);
        const Value r = cat::coverage(m, c.cat_id);
        EXPECT_EQ(keys_of(r), (std::vector<std::string>{"category", "items", "covered", "total", "score",
                                                        "usable_shots", "total_shots"}));
        ASSERT_EQ(r["items"].size(), c.items.size());
        for (size_t i = 0; i < c.items.size(); ++i) {
            const Value& it = r["items"][i];
            EXPECT_EQ(it["role"], c.items[i].role);
            EXPECT_EQ(it["have"], c.items[i].have);
            EXPECT_EQ(it["need"], c.items[i].need);
            EXPECT_EQ(it["ok"], c.items[i].have >= c.items[i].need);
        }
        EXPECT_EQ(r["covered"], c.covered);
        EXPECT_EQ(r["total"], static_cast<int>(c.items.size()));
        // The score stays a floating-point number even at 0 and 1. The exact comparison below
        // works because it is rounded to two decimals, giving the same double as the literal.
        EXPECT_TRUE(r["score"].is_number_float());
        EXPECT_EQ(r["score"].get<double>(), c.score);
        EXPECT_EQ(r["usable_shots"], c.usable);
        // Unusable shots are included here: the first case has two shots in total and none usable.
        EXPECT_EQ(r["total_shots"], static_cast<int>(c.shots.size()));
    }
}

TEST(Coverage, ItemTexts) {
    const models::ShotManifest empty("p", {});
    const Value floor = cat::coverage(empty, "flooring");
    EXPECT_EQ(floor["category"], "地板");
    // Both proof rows of the category end up in one item, their descriptions joined by a semicolon
    // and their number giving the need of 2.
    EXPECT_EQ(
        plinvar::json::to_line(floor["items"][0]),
        R"({"role": "proof", "label": "细节证据（特写）", "what": "耐磨层/锁扣断面特写，凑到能看清层数；泡水实验或滴水成珠 —— 静音广告最有说服力的一种证据", )"
        R"("have": 0, "need": 2, "ok": false, "how_to_shoot": "5 秒。凑近拍做工、材质、logo、接缝，每个卖点单独一段"})");

    // An id outside the table gets the general list and a null category, so callers have to expect
    // null here.
    const Value general = cat::coverage(empty, "glass");
    EXPECT_TRUE(general["category"].is_null());
    EXPECT_EQ(general["items"][1]["label"], "问题场景（用之前）");
    EXPECT_EQ(general["items"][1]["what"], "使用前的问题场景");
    EXPECT_EQ(general["items"][1]["how_to_shoot"], "5 秒，手机竖着拿。展示没有这个产品时的麻烦样子");
}
