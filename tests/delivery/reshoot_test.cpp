// The reshoot record of a batch and its advice text.
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "delivery/deliver.hpp"
#include "knowledge/templates.hpp"
#include "model/models_shots.hpp"

namespace plinvar::deliver {
namespace {

using Lines = std::vector<std::string>;

// One row of a case table, filled by position: id, roles, size, usable, defects, cn, still. Values
// left off the end take the defaults, so {"S003"} is a usable medium shot with no roles, defects
// or elements. Moving or inserting a field shifts the meaning of the tables below, and neighbours
// of the same type would swap without a compile error.
struct ShotSpec {
    std::string id;
    std::vector<std::string> roles;
    std::string size = "medium";
    bool usable = true;
    std::vector<std::string> defects;
    std::vector<std::string> cn;
    bool still = false;
};

// Turns the rows into a manifest in the given order. The shots share the source a.mp4 and the
// times 0.0 and 3.0, so results differ only through the spec fields. The damaged-pictures case
// further down expects that file name in its text.
models::ShotManifest manifest_of(const std::vector<ShotSpec>& specs) {
    models::ShotManifest m("p");
    for (const auto& s : specs) {
        models::Shot shot(s.id, "a.mp4", 0.0, 3.0);
        shot.ad_role_fit = s.roles;
        shot.shot_size = s.size;
        shot.usable = s.usable;
        shot.defects = s.defects;
        shot.cn_elements = s.cn;
        shot.is_still = s.still;
        m.shots.push_back(shot);
    }
    return m;
}

// (severity, title, current) of each item.
Lines items_of(const json::Value& record) {
    Lines out;
    // Impact and how_to_fix are left out of the joined line, so a table row pins severity, title,
    // current and the order of the items but not the advice wording. RecordShape covers part of
    // the rest.
    for (const auto& it : record["items"])
        out.push_back(it["severity"].get<std::string>() + "|" + it["title"].get<std::string>() + "|" +
                      it["current"].get<std::string>());
    return out;
}

// These are std::string rather than char pointers so that "high|" + kHook in the tables is a valid
// concatenation.
const std::string kHook = "缺「能当开头的强镜头」", kPain = "缺「使用前的问题场景」",
                  kBenefit = "缺「产品使用中的镜头」", kProof = "缺「细节证据镜头」", kCta = "缺「产品全貌镜头」",
                  kClose = "缺「细节特写」";

// Shots that close every gap but the ones a case opens.
std::vector<ShotSpec> full_cover() {
    // Two shots fit all five roles, so each role has a count of two, which is enough to raise no
    // item. The close-up count reaches three through close_up, extreme_close_up and S103, which is
    // wide but counts because it is a still. Dropping any one of the three shots would open the
    // close-up gap in the cases that build on this set.
    return {{"S101", {"hook", "pain", "benefit", "proof", "cta"}, "close_up"},
            {"S102", {"hook", "pain", "benefit", "proof", "cta"}, "extreme_close_up"},
            {"S103", {}, "wide", true, {}, {}, true}};
}

// Each case compares the complete item list, so an extra, missing or reordered item fails it as
// well as a wrong one.
TEST(Reshoot, GapItems) {
    struct Case {
        std::string name;
        std::vector<ShotSpec> shots;
        std::string mode;
        Lines want;
    };
    // Appends the extra shots behind the full cover, so the items a case sees come from those
    // extras alone.
    auto plus = [](std::vector<ShotSpec> extra) {
        auto all = full_cover();
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    };
    // The rows fix the limits. A role with 0 shots is high, with 1 medium, with 2 no item; fewer
    // than 3 close-ups is high. In the two-close-ups row S101 counts by size and S102 as a still,
    // giving 2. For Chinese elements "cn" yields no item while "intl" and the empty mode do. S003
    // and S011 carry three entries but two distinct words, listed sorted. With eight such shots
    // the title stops at six ids while current still says 8.
    const std::vector<Case> cases = {
        {"no shots",
         {},
         "intl",
         {"high|" + kHook + "|目前只有 0 个", "high|" + kPain + "|目前只有 0 个", "high|" + kBenefit + "|目前只有 0 个",
          "high|" + kProof + "|目前只有 0 个", "high|" + kCta + "|目前只有 0 个",
          "high|" + kClose + "|只有 0 个（含商品图）"}},
        {"one hook shot; a shot counts for every role it fits",
         {{"S001", {"hook"}, "close_up"},
          {"S002", {"pain", "benefit", "proof", "cta"}, "close_up"},
          {"S003", {"pain", "benefit", "proof", "cta"}, "close_up"}},
         "cn",
         {"medium|" + kHook + "|目前只有 1 个"}},
        {"a usable shot with defects counts nowhere", plus({{"S001", {"hook"}, "close_up", true, {"blur"}}}), "cn", {}},
        {"exactly three close-ups, stills included", full_cover(), "cn", {}},
        {"two close-ups",
         {{"S101", {"hook", "pain", "benefit", "proof", "cta"}, "close_up"},
          {"S102", {"hook", "pain", "benefit", "proof", "cta"}, "wide", true, {}, {}, true}},
         "cn",
         {"high|" + kClose + "|只有 2 个（含商品图）"}},
        {"cn keeps Chinese elements", plus({{"S003", {}, "wide", true, {}, {"qr_code"}}}), "cn", {}},
        {"intl: sorted distinct elements; unusable shots count",
         plus({{"S003", {}, "wide", false, {}, {"qr_code"}}, {"S011", {}, "wide", true, {}, {"wechat_id", "qr_code"}}}),
         "intl",
         {"medium|第 S003, S011 段含中国元素|2 段（['qr_code', 'wechat_id']）"}},
        {"eight shots with elements: six named",
         plus({{"S001", {}, "wide", true, {}, {"rmb_price"}},
               {"S002", {}, "wide", true, {}, {"rmb_price"}},
               {"S003", {}, "wide", true, {}, {"rmb_price"}},
               {"S004", {}, "wide", true, {}, {"rmb_price"}},
               {"S005", {}, "wide", true, {}, {"rmb_price"}},
               {"S006", {}, "wide", true, {}, {"rmb_price"}},
               {"S007", {}, "wide", true, {}, {"rmb_price"}},
               {"S008", {}, "wide", true, {}, {"cn_speech"}}}),
         "",
         {"medium|第 S001, S002, S003, S004, S005, S006 段含中国元素|8 段（['cn_speech', 'rmb_price']）"}},
    };
    for (const auto& c : cases) {
        // After the manifest come dropped templates, planned count, delivered count, copy fixes,
        // never-used labels, template matches and the mode. Null is accepted for the three lists
        // this table does not look at.
        const auto r =
            reshoot_list(manifest_of(c.shots), json::Value::array(), 4, 2, nullptr, nullptr, nullptr, c.mode);
        EXPECT_EQ(items_of(r), c.want) << c.name;
    }
}

// Follows one call through the whole record, then checks what omitted arguments give and which
// malformed input throws.
TEST(Reshoot, RecordShape) {
    // One shot for each state: S001 is usable and clean, S002 usable with a defect, S003 unusable.
    // The summary therefore reads 3 uploaded, 1 usable and 1 scrapped; S002 is in neither of the
    // last two counts, so they need not add up to the uploads.
    const auto m = manifest_of(
        {{"S001", {"hook"}, "close_up"}, {"S002", {"hook"}, "close_up", true, {"shake"}}, {"S003", {}, "wide", false}});
    // The second entry has no reason, which is allowed. The name is required, as the throwing call
    // near the end shows.
    const json::Value dropped =
        json::Value::array({{{"template_id", "T2"}, {"name", "穿搭展示式"}, {"reason", "缺镜头"}},
                            {{"template_id", "T5"}, {"name", "卖点罗列式"}}});
    // a and a2 share the detail "A" but differ in fix, and b stands between them, so the result
    // shows both which duplicate wins and where it lands.
    const json::Value a{{"detail", "A"}, {"fix", "1"}}, b{{"detail", "B"}, {"fix", "2"}},
        a2{{"detail", "A"}, {"fix", "3"}, {"extra", true}};
    const json::Value matches = json::Value::array({{{"name", "X"}, {"score", 0.5}}});
    const auto r =
        reshoot_list(m, dropped, 6, 1, json::Value::array({a, b, a2}), json::Value::array({"a.mp4"}), matches, "intl");
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    // The key order is compared too, so moving or adding a top-level key fails here.
    // blocking_fixes is present although the call passes none.
    EXPECT_EQ(keys, (Lines{"summary", "dropped_templates", "items", "copy_fixes", "never_used", "template_match",
                           "blocking_fixes"}));
    // Scrapped shots are tallied by defect word; one scrapped without a word counts as "other".
    EXPECT_EQ(r["summary"], json::Value({{"uploaded_shots", 3},
                                         {"usable_shots", 1},
                                         {"scrapped_shots", 1},
                                         {"planned_variants", 6},
                                         {"delivered_variants", 1},
                                         {"scrapped_by_reason", {{"other", 1}}}}));
    EXPECT_EQ(r["dropped_templates"], dropped);
    // Fixes are merged by detail: the later one replaces the earlier, extra keys included, but
    // keeps the earlier one's place. Hence a, b, a2 becomes a2, b.
    EXPECT_EQ(r["copy_fixes"], json::Value::array({a2, b}));
    EXPECT_EQ(r["never_used"], json::Value::array({"a.mp4"}));
    EXPECT_EQ(r["template_match"], matches);
    // Stops the test on a wrong size, since the lines below index up to 5. The six are hook with
    // one clean shot, the four other roles with none, and close-ups with 1 of 3; S002 is a
    // close-up but its defect keeps it out.
    ASSERT_EQ(r["items"].size(), 6u);
    // The five role gaps come first and name the dropped templates in their impact. The close-up
    // gap at index 5 has its own sentence with the same names.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(r["items"][i]["impact"], "影响模板：穿搭展示式, 卖点罗列式") << i;
    EXPECT_EQ(r["items"][0]["how_to_fix"], "拍一个有动作的产品特写，或产品入画的慢镜头，4 秒，光线亮一点");
    EXPECT_EQ(r["items"][5]["impact"], "静音广告全靠特写讲卖点，「穿搭展示式」「卖点罗列式」都撑不起证据段");

    // With the optional arguments omitted and no gap open, the lists come back as empty arrays
    // rather than null, so a reader can loop over them without a check.
    const auto none = reshoot_list(manifest_of(full_cover()), json::Value::array(), 0, 0);
    EXPECT_EQ(none["items"], json::Value::array());
    for (const char* k : {"copy_fixes", "never_used", "template_match", "blocking_fixes"})
        EXPECT_EQ(none[k], json::Value::array()) << k;
    EXPECT_FALSE(none["summary"].contains("files")) << "file counts only when the material is known";

    // A dropped template without a name throws, and so does a copy fix without a detail, the key
    // that duplicates are merged on.
    EXPECT_ANY_THROW(reshoot_list(m, json::Value::array({{{"template_id", "T2"}}}), 1, 0));
    EXPECT_ANY_THROW(reshoot_list(m, json::Value::array(), 1, 0, json::Value::array({{{"fix", "x"}}})));
}

// The tally counts defect words, not shots, so its sum can exceed scrapped_shots.
TEST(Reshoot, ScrappedByReasonCountsOnlyScrappedShots) {
    struct Case {
        std::string name;
        std::vector<ShotSpec> shots;
        long long scrapped;
        json::Value by_reason;
    };
    // In the second row two shots carry blur and dark, then blur: 2 scrapped, but blur 2 and dark
    // 1 make 3. The last row expects an empty object, so the tally is still an object when nothing
    // was scrapped.
    const std::vector<Case> cases = {
        {"a usable shot with a defect is not scrapped",
         {{"S001", {}, "wide", false, {"blur"}}, {"S002", {}, "wide", true, {"shake"}}, {"S003"}},
         1,
         {{"blur", 1}}},
        {"every word of a scrapped shot counts",
         {{"S001", {}, "wide", false, {"blur", "dark"}}, {"S002", {}, "wide", false, {"blur"}}},
         2,
         {{"blur", 2}, {"dark", 1}}},
        {"nothing scrapped", {{"S001", {}, "wide", true, {"shake"}}, {"S002"}}, 0, json::Value::object()},
    };
    for (const auto& c : cases) {
        const auto r = reshoot_list(manifest_of(c.shots), json::Value::array(), 1, 1);
        EXPECT_EQ(r["summary"]["scrapped_shots"], c.scrapped) << c.name;
        EXPECT_EQ(r["summary"]["scrapped_by_reason"], c.by_reason) << c.name;
    }
}

// ---- advice text ----

json::Value record(long long delivered, json::Value items) {
    // A hand-built record, so the text tests do not depend on how reshoot_list counts. It has no
    // scrapped_by_reason and no blocking_fixes, and the text must render without them. Only the
    // delivered count and the items vary.
    return json::Value{{"summary",
                        {{"uploaded_shots", 20},
                         {"usable_shots", 12},
                         {"scrapped_shots", 5},
                         {"planned_variants", 6},
                         {"delivered_variants", delivered}}},
                       {"dropped_templates", json::Value::array()},
                       {"items", std::move(items)},
                       {"copy_fixes", json::Value::array()},
                       {"never_used", json::Value::array()},
                       {"template_match", json::Value::array()}};
}

const json::Value kHookItem{{"severity", "high"},
                            {"title", "缺「能当开头的强镜头」"},
                            {"current", "目前只有 0 个"},
                            {"impact", "会导致多条变体撞车"},
                            {"how_to_fix", "拍一个有动作的产品特写，或产品入画的慢镜头，4 秒，光线亮一点"}};

// Compares the complete text for both outcomes, blank lines included. A delivered count of 0 or
// above 0 changes the heading, the opening, the sentence before the items and the closing line.
TEST(ReshootText, Golden) {
    const Lines nothing_delivered = {
        "📋 补拍清单",
        "",
        "这批素材 20 个镜头，可用 12 个，废掉 5 个。",
        "计划出 6 条，实际交付 0 条。",
        "",
        "少出的片子卡在这几个缺口：",
        "",
        "1. ❌ 缺「能当开头的强镜头」",
        "   现状：目前只有 0 个",
        "   影响：会导致多条变体撞车",
        "   怎么补：拍一个有动作的产品特写，或产品入画的慢镜头，4 秒，光线亮一点",
        "",
        "补齐上面的高优先级项，同样这批素材下次能多出好几条。",
    };
    EXPECT_EQ(render_reshoot_text(record(0, json::Value::array({kHookItem}))), text::join(nothing_delivered, "\n"));

    auto medium = kHookItem;
    // Severity picks the mark before the title: high gives the cross, medium the warning sign.
    medium["severity"] = "medium";
    auto r = record(3, json::Value::array({medium}));
    // The opening for a delivered batch states only uploaded and usable shots, so the record must
    // render without this key. The opening for nothing delivered prints it.
    r["summary"].erase("scrapped_shots");
    const Lines delivered = {
        "📋 已交付 · 下一批可以更好",
        "",
        "已经出了 3 条（计划 6 条）。素材 20 个镜头，可用 12 个。",
        "",
        "再补这几样，同样这批素材能出得更多更好：",
        "",
        "1. ⚠️ 缺「能当开头的强镜头」",
        "   现状：目前只有 0 个",
        "   影响：会导致多条变体撞车",
        "   怎么补：拍一个有动作的产品特写，或产品入画的慢镜头，4 秒，光线亮一点",
        "",
        "上面这些不是「必须」—— 现在的片子已经能看，补了会更像成品广告。",
    };
    EXPECT_EQ(render_reshoot_text(r), text::join(delivered, "\n"));
}

// Fills every optional block that the record helper leaves empty, to pin their order and their
// limits while there are no items.
TEST(ReshootText, Blocks) {
    // One gap of a template. have and need are printed as a pair, and an empty how adds no advice
    // line.
    auto missing = [](const char* label, int have, int need, const char* how) {
        return json::Value{{"role", "x"}, {"label", label}, {"have", have}, {"need", need}, {"how_to_shoot", how}};
    };
    // unmet is written only when given. Left out it is an absent key, which is a different input
    // from the empty array that one entry below passes.
    auto match = [&](const char* name, bool ok, double score, json::Value miss, json::Value unmet = nullptr) {
        json::Value m{{"template_id", "T"}, {"name", name}, {"ok", ok}, {"score", score}, {"missing", miss}};
        if (!unmet.is_null()) m["unmet"] = std::move(unmet);
        return m;
    };
    auto r = record(1, json::Value::array());
    r["copy_fixes"] = json::Value::array({{{"detail", "最高级断言：「the best」"}, {"fix", "改写为可验证的具体表述"}}});
    json::Value labels = json::Value::array();
    // Ten labels against a limit of eight: f1 to f8 are printed, and the last line says 2 more
    // remain.
    for (int i = 1; i <= 10; ++i) labels.push_back("f" + std::to_string(i) + ".mp4");
    r["never_used"] = labels;
    // An entry that is ok is not offered, and the score limit includes 0.6: 0.59 is dropped, 0.6
    // is kept. The kept ones follow input order, not score. 三缺, 刚好, 五 and 六 fill the four places,
    // so 七 is left out although its 0.9 beats three of them.
    r["template_match"] = json::Value::array(
        {match("全好", true, 0.9, json::Value::array()),
         match("三缺", false, 0.67,
               json::Value::array(
                   {missing("开头", 0, 1, "拍开头"), missing("痛点", 1, 2, ""), missing("证据", 0, 1, "拍证据")})),
         match("差点", false, 0.59, json::Value::array({missing("开头", 0, 1, "")})),
         match("刚好", false, 0.6, json::Value::array({missing("开头", 0, 1, "")})),
         // Nothing named: the line could not say what unlocks it, so it is not offered.
         match("空", false, 0.8, json::Value::array(), json::Value::array()),
         match("五", false, 0.7, json::Value::array({missing("证据", 0, 1, "拍证据")}),
               json::Value::array({missing("可用镜头", 5, 8, "")})),
         match("六", false, 1.0, json::Value::array(), json::Value::array({missing("真人口播素材", 0, 1, "")})),
         match("七", false, 0.9, json::Value::array({missing("开头", 0, 1, "")}))});
    const std::string text = render_reshoot_text(r);
    // Unmet requirements are listed before missing roles, as in 五. Only the first non-empty advice
    // is printed: 三缺 has two and shows 拍开头, while 五 skips the empty one of its unmet entry and
    // shows 拍证据. With no items, the closing line says the material is complete even though other
    // blocks are present.
    const Lines want = {
        "📋 已交付 · 下一批可以更好",
        "",
        "已经出了 1 条（计划 6 条）。素材 20 个镜头，可用 12 个。",
        "",
        "✍️ 先改这几句文案，改完就能投：",
        "   · 最高级断言：「the best」",
        "     → 改写为可验证的具体表述",
        "",
        "（片子已经在交付列表里，改的是字幕文案，不用重剪。）",
        "",
        "🎞 这几段一次都没被选进成片：",
        "   · f1.mp4",
        "   · f2.mp4",
        "   · f3.mp4",
        "   · f4.mp4",
        "   · f5.mp4",
        "   · f6.mp4",
        "   · f7.mp4",
        "   · f8.mp4",
        "   · …还有 2 段",
        "",
        "出片好不好，八成看进来的是什么。只放「这一个产品」的素材 ——",
        "产品特写、使用过程、细节做工、真实使用场景。",
        "跟产品无关的空镜（别的房间、风景、别的商品）会被当成可用镜头，",
        "工具分不清那是「氛围」还是「跑题」。",
        "",
        "🔓 差一点就能解锁的剪法：",
        "   · 三缺\u3000缺 开头（有 0，要 1）、痛点（有 1，要 2）、证据（有 0，要 1）",
        "       怎么补：拍开头",
        "   · 刚好\u3000缺 开头（有 0，要 1）",
        "   · 五\u3000缺 可用镜头（有 5，要 8）、证据（有 0，要 1）",
        "       怎么补：拍证据",
        "   · 六\u3000缺 真人口播素材（有 0，要 1）",
        "",
        "每套剪法吃的素材不一样。补齐上面这些，同一批素材能多出几套花样。",
        "",
        "素材很完整，没有明显缺口。👍",
    };
    EXPECT_EQ(text, text::join(want, "\n"));

    // Exactly eight labels: no "more" line; missing optional keys leave blocks out.
    r["never_used"] = json::Value::array({"1", "2", "3", "4", "5", "6", "7", "8"});
    r.erase("copy_fixes");
    // Null has to work like an absent key here, since reshoot_list is also called with a null
    // match list.
    r["template_match"] = nullptr;
    const std::string eight = render_reshoot_text(r);
    EXPECT_EQ(eight.find("…还有"), std::string::npos);
    EXPECT_EQ(eight.find("✍️"), std::string::npos);
    EXPECT_EQ(eight.find("🔓"), std::string::npos);
    // The newline in the pattern ties the match to the end of the line, so the eighth label is
    // shown to be printed whole.
    EXPECT_NE(eight.find("   · 8\n"), std::string::npos);

    // The summary is the part that cannot be left out; a record with items alone throws.
    EXPECT_ANY_THROW(render_reshoot_text(json::Value{{"items", json::Value::array()}}));
}

// Footage sets through the record and its text: the lines must name what
// really stands in the way.
TEST(ReshootText, NamesTheRealBlocker) {
    // Registration must come before match_all, which is given only ids. Two beats of one shot each
    // are easily met by five shots, so the demand for 8 usable shots is the one thing left to
    // report.
    templates::register_template(
        json::parse(R"({"template_id": "reshoot_eight", "name": "八镜", "requires": {"min_usable_shots": 8},
        "beats": [{"role": "hook", "min_shots": 1}, {"role": "cta", "min_shots": 1}]})"));
    // The beats add up to 1+1+1+1+1+2 = 7 shots, the same as min_usable_shots. Three shots that
    // fit every role but proof fall short on both the count and the proof beat.
    templates::register_template(
        json::parse(R"({"template_id": "reshoot_seven", "name": "对比", "requires": {"min_usable_shots": 7},
        "beats": [{"role": "hook", "min_shots": 1}, {"role": "pain", "min_shots": 1}, {"role": "benefit", "min_shots": 1},
                  {"role": "proof", "min_shots": 1}, {"role": "cta", "min_shots": 1}, {"role": "broll", "min_shots": 2}]})"));
    // Four beats and four usable shots, so the count is met and only a role that no shot fits can
    // block.
    templates::register_template(
        json::parse(R"({"template_id": "reshoot_close", "name": "差特写", "requires": {"min_usable_shots": 4},
        "beats": [{"role": "hook", "min_shots": 1}, {"role": "benefit", "min_shots": 1}, {"role": "proof", "min_shots": 1},
                  {"role": "cta", "min_shots": 1}]})"));
    // Makes n usable medium shots with the same roles. The medium size matters, as none of them
    // counts as a close-up. The id prefix suits n up to 9.
    auto shots = [](int n, std::vector<std::string> roles) {
        std::vector<ShotSpec> out;
        for (int i = 1; i <= n; ++i) out.push_back({"S00" + std::to_string(i), roles});
        return out;
    };
    // Takes the advice from the template module, so a change of wording there does not break the
    // cases. The indent has to match the rendered line.
    const std::string proof_how = "       怎么补：" + templates::role_howto("proof");
    struct Case {
        std::string name;
        std::vector<ShotSpec> shots;
        std::vector<std::string> templates;
        json::Value material;
        json::Value blocking;
        Lines want;  // each must be a line of the text
    };
    // Files read are the total minus the unreadable and the sound-only ones: 3-1-1 = 1. Incomplete
    // and joined files still count as read, so 2 files with one incomplete give 2 read. Defect
    // words are tallied singly: unmeasured, too_short, and freeze with too_short give 1, 2 and 1
    // for three scrapped shots. Damaged shots also name their source, once for both shots.
    const std::vector<Case> cases = {
        {"too few usable shots",
         shots(5, {"hook", "cta"}),
         {"reshoot_eight"},
         nullptr,
         nullptr,
         {"   · 八镜\u3000缺 可用镜头（有 5，要 8）"}},
        {"one close-up short",
         shots(4, {"hook", "benefit", "cta"}),
         {"reshoot_close"},
         nullptr,
         nullptr,
         {"   · 差特写\u3000缺 细节证据（特写）（有 0，要 1）", proof_how}},
        {"a close-up short and too few shots",
         shots(3, {"hook", "pain", "benefit", "cta", "broll"}),
         {"reshoot_seven"},
         nullptr,
         nullptr,
         {"   · 对比\u3000缺 可用镜头（有 3，要 7）、细节证据（特写）（有 0，要 1）", proof_how}},
        {"unreadable file and scrapped shots",
         {{"S001", {"hook"}},
          {"S002", {}, "medium", false, {"unmeasured"}},
          {"S003", {}, "medium", false, {"too_short"}},
          {"S004", {}, "medium", false, {"freeze", "too_short"}}},
         {},
         json::Value{{"files", 3}, {"unreadable", {"broken.mp4"}}},
         nullptr,
         {"这批素材 4 个镜头，可用 1 个，废掉 3 个。",
          "素材文件 3 个，读出 2 个；读不出 1 个：broken.mp4（文件坏了或没传完）。",
          "废掉的镜头：画面卡住 1 个、太短 2 个、没测到画面 1 个。"}},
        {"a file of sound alone is not called broken",
         shots(2, {"hook"}),
         {},
         json::Value{{"files", 3}, {"unreadable", {"broken.mp4"}}, {"sound_only", {"voice.mp4"}}},
         nullptr,
         {"素材文件 3 个，读出 1 个；读不出 1 个：broken.mp4（文件坏了或没传完）；只有声音 1 "
          "个：voice.mp4（素材要视频或图片）。"}},
        {"incomplete file",
         {{"S001", {"hook"}}, {"S002", {}, "medium", false, {"unmeasured"}}},
         {},
         json::Value{{"files", 2}, {"unreadable", json::Value::array()}, {"incomplete", {"cut.mp4（3.6s 没有画面）"}}},
         nullptr,
         {"素材文件 2 个，读出 2 个；不完整 1 个：cut.mp4（3.6s 没有画面）。"}},
        {"recordings left out of a joined file, with their seconds",
         shots(4, {"hook", "benefit", "cta"}),
         {},
         json::Value{{"files", 1},
                     {"unreadable", json::Value::array()},
                     {"incomplete", json::Value::array()},
                     {"joined", {"cam.mts（5.0s 后接着另外 2 段录像共 22.0s：8.0s、14.0s，没有用上）"}}},
         nullptr,
         {"素材文件 1 个，读出 1 个；有录像没用上 1 个：cam.mts（5.0s 后接着另外 2 段录像共 "
          "22.0s：8.0s、14.0s，没有用上）。"}},
        {"damaged pictures name their file",
         {{"S001", {"hook"}},
          {"S002", {}, "medium", false, {"damaged"}},
          {"S003", {}, "medium", false, {"damaged", "too_short"}}},
         {},
         nullptr,
         nullptr,
         {"废掉的镜头：画面损坏 2 个（a.mp4 里有坏数据，换原片或重新拷一遍）、太短 1 个。"}},
        {"blocking picture flag",
         shots(4, {"hook", "benefit", "cta"}),
         {},
         nullptr,
         json::Value::array({{{"detail", "S002 含 ['douyin_watermark']"}, {"fix", "遮挡、重构图避开，或换镜头"}},
                             {{"detail", "BGM 无授权 ID"}, {"fix", "换用授权曲库内的曲子"}}}),
         {"🚫 这几处画面/配乐问题要处理才能投：", "   · S002 含 ['douyin_watermark']",
          "     → 遮挡、重构图避开，或换镜头", "   · BGM 无授权 ID", "     → 换用授权曲库内的曲子"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = manifest_of(c.shots);
        // Cases without templates pass null, so their text has no block of near-miss templates.
        const json::Value match = c.templates.empty() ? json::Value(nullptr) : templates::match_all(m, c.templates);
        // Delivering 0 of 6 selects the opening that mentions scrapped shots, which the
        // unreadable-file case expects. A delivered count above 0 would lose that line.
        const auto r =
            reshoot_list(m, json::Value::array(), 6, 0, nullptr, nullptr, match, "cn", c.material, c.blocking);
        // Splitting makes each expectation match a complete line, so extra words before or after
        // it fail. The order of the lines is not checked here; Golden and Blocks do that.
        const Lines lines = text::split(render_reshoot_text(r), "\n");
        for (const auto& w : c.want) EXPECT_NE(std::find(lines.begin(), lines.end(), w), lines.end()) << w;
        for (const auto& l : lines) EXPECT_FALSE(l.size() >= 4 && l.compare(l.size() - 4, 4, "，缺 ") == 0) << l;
    }
}

}  // namespace
}  // namespace plinvar::deliver
