/*
 * Checks the template table itself: the built-in rows and the values derived from them, the small
 * vocabulary lookups, and registering records while others read. The first tests compare built-in
 * data with literal facts, so an edit to a template has to be repeated here. The later ones add
 * records to a table shared by the whole process; new ids go to the end and known ids are replaced
 * in place. Records already handed out must not change when that happens, and the threaded test
 * exercises this with several readers and one writer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "knowledge/templates.hpp"

namespace tpl = plinvar::templates;
using plinvar::json::Value;

namespace {

// The order is part of the contract: the lookup error lists the ids in this sequence, and the
// derived id lists follow it too.
const std::vector<std::string> kBuiltinOrder{
    "lookbook_v1",  "detail_stack_v1",         "unboxing_v1",     "scene_switch_v1", "comparison_v1",
    "quicklook_v1", "ugc_problem_solution_v1", "founder_story_v1"};

// Gives the keys in iteration order, so the comparisons below fail on a reordered field as well as
// on a missing one.
std::vector<std::string> table_keys(const Value& o) {
    std::vector<std::string> out;
    for (const auto& [k, v] : o.items()) out.push_back(k);
    return out;
}

}  // namespace

TEST(TemplateTable, BuiltinRowsInOrderWithDerivedLists) {
    const Value& table = tpl::builtin_templates();
    EXPECT_EQ(table_keys(table), kBuiltinOrder);

    // The two id constants are rebuilt from the row flags and compared, so a new template cannot
    // be added without updating them. Freeform is tested first: quicklook_v1 needs no presenter
    // either, but belongs only in the quicklook list.
    std::vector<std::string> no_presenter, quicklook;
    for (const auto& [id, row] : table.items()) {
        EXPECT_EQ(row.at("template_id"), id);
        if (tpl::flag_on(row, "freeform"))
            quicklook.push_back(id);
        else if (!tpl::flag_on(row, "needs_presenter"))
            no_presenter.push_back(id);
    }
    EXPECT_EQ(no_presenter,
              std::vector<std::string>(tpl::NO_PRESENTER_TEMPLATE_IDS.begin(), tpl::NO_PRESENTER_TEMPLATE_IDS.end()));
    EXPECT_EQ(quicklook,
              std::vector<std::string>(tpl::QUICKLOOK_TEMPLATE_IDS.begin(), tpl::QUICKLOOK_TEMPLATE_IDS.end()));
    // The literal lists guard against the flags and the constants being changed together by
    // mistake.
    EXPECT_EQ(no_presenter, (std::vector<std::string>{"lookbook_v1", "detail_stack_v1", "unboxing_v1",
                                                      "scene_switch_v1", "comparison_v1"}));
    EXPECT_EQ(quicklook, std::vector<std::string>{"quicklook_v1"});
}

TEST(TemplateTable, EachRowsFactsAndShotMinimum) {
    // min_shots is the larger of declared_min and beat_sum. For scene_switch_v1 the declared 8
    // beats a sum of 7; for unboxing_v1 the sum of 7 beats a declared 5. last_end is the second at
    // which the final beat stops, and it lies between lo and hi in every row.
    struct Row {
        const char* id;
        const char* name;
        bool presenter;
        int lo, hi;
        int declared_min;
        int beat_sum;
        int min_shots;
        int last_end;
        size_t beats;
    };
    const Row rows[] = {
        {"lookbook_v1", "穿搭展示式", false, 22, 32, 6, 7, 7, 28, 4},
        {"detail_stack_v1", "卖点罗列式", false, 10, 26, 5, 6, 6, 22, 3},
        {"unboxing_v1", "开箱式", false, 15, 30, 5, 7, 7, 26, 4},
        {"scene_switch_v1", "多场景式", false, 18, 28, 8, 7, 8, 25, 4},
        {"comparison_v1", "对比式", false, 20, 35, 6, 7, 7, 30, 5},
        {"quicklook_v1", "快速试剪", false, 8, 24, 3, 3, 3, 16, 3},
        {"ugc_problem_solution_v1", "UGC 问题-解决式", true, 20, 35, 6, 7, 7, 30, 5},
        {"founder_story_v1", "创始人自述式", true, 25, 45, 5, 6, 6, 38, 5},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id);
        auto t = tpl::get(r.id);
        EXPECT_EQ(t->at("name"), r.name);
        EXPECT_EQ(t->at("needs_presenter"), r.presenter);
        EXPECT_EQ(t->at("duration_range"),
                  plinvar::json::parse("[" + std::to_string(r.lo) + "," + std::to_string(r.hi) + "]"));
        // Pins the bounds as integers, which keeps them printed as [22, 32] and not as [22.0,
        // 32.0].
        EXPECT_TRUE(t->at("duration_range")[0].is_number_integer());
        EXPECT_EQ(tpl::declared_min_usable_shots(*t), r.declared_min);
        EXPECT_EQ(tpl::min_shots_for(r.id), r.min_shots);

        const Value& beats = t->at("beats");
        ASSERT_EQ(beats.size(), r.beats);
        // "at" carries the end of one beat to the start of the next. For detail_stack_v1 the beats
        // run 0-3, 3-18 and 18-22, so it ends at 22, and the minimums 1 + 4 + 1 give a sum of 6.
        int sum = 0, at = 0;
        for (const auto& b : beats) {
            EXPECT_EQ(table_keys(b), (std::vector<std::string>{"role", "sec", "min_shots", "need", "copy_style"}));
            EXPECT_EQ(b.at("sec")[0], at) << "beats follow each other without gaps";
            at = b.at("sec")[1].get<int>();
            sum += tpl::beat_min_shots(b);
        }
        EXPECT_EQ(sum, r.beat_sum);
        EXPECT_EQ(at, r.last_end);

        // Builds the expected key order for the row: freeform appears only in quicklook_v1, and
        // pace_curve only in templates without a presenter.
        std::vector<std::string> keys{"template_id", "name", "needs_presenter"};
        if (std::string(r.id) == "quicklook_v1") keys.push_back("freeform");
        keys.insert(keys.end(), {"platforms", "duration_range", "requires"});
        if (!r.presenter) keys.push_back("pace_curve");
        keys.push_back("beats");
        EXPECT_EQ(table_keys(*t), keys);
    }
    EXPECT_EQ(tpl::get("founder_story_v1")->at("requires"),
              plinvar::json::parse(R"({"has_face_shot": true, "has_speech": true, "min_usable_shots": 5})"));
    // Unlike founder_story_v1, this template has no has_speech requirement, only a face and a shot
    // count.
    EXPECT_EQ(table_keys(tpl::get("ugc_problem_solution_v1")->at("requires")),
              (std::vector<std::string>{"has_face_shot", "min_usable_shots"}));
    EXPECT_EQ(tpl::get("detail_stack_v1")->at("platforms"),
              plinvar::json::parse(R"(["tiktok","reels","shorts","douyin"])"));
}

TEST(TemplateTable, BeatsAsJsonTextForTheModel) {
    // Compares the exact text, so key order, the space after each separator and unescaped Chinese
    // characters are all fixed.
    EXPECT_EQ(
        plinvar::json::to_line(tpl::beats("detail_stack_v1")),
        R"([{"role": "hook", "sec": [0, 3], "min_shots": 1, "need": "最有冲击力的一个画面", "copy_style": "抛出结论"}, )"
        R"({"role": "proof", "sec": [3, 18], "min_shots": 4, "need": "4-6 个特写，每个对应一个卖点", "copy_style": "每镜一句短角标，✓ 开头，3-5 个词"}, )"
        R"({"role": "cta", "sec": [18, 22], "min_shots": 1, "need": "产品全貌 + 品牌板", "copy_style": "一个明确动作"}])");
    EXPECT_EQ(tpl::beats("lookbook_v1")[2].at("need"), "面料／做工／五金／版型特写，快剪");
    EXPECT_EQ(tpl::beats("ugc_problem_solution_v1")[0].at("need"), "有人脸或强视觉冲击；hook_score > 0.5");
}

TEST(TemplateTable, VocabularyTablesAndFallbacks) {
    EXPECT_EQ(tpl::HOOK_ANGLES[0].first, "pain_direct");
    EXPECT_EQ(tpl::HOOK_ANGLES[4].first, "sensory");
    EXPECT_EQ(tpl::hook_angle("number_shock"), "数字冲击：一个具体数字压在画面上砸开注意力");
    // An unknown angle yields no value at all, whereas an unknown pace below falls back to the 2.0
    // seconds of "medium".
    EXPECT_FALSE(tpl::hook_angle("nope"));

    EXPECT_DOUBLE_EQ(tpl::pace_seconds("fast"), 1.2);
    EXPECT_DOUBLE_EQ(tpl::pace_seconds("medium"), 2.0);
    EXPECT_DOUBLE_EQ(tpl::pace_seconds("slow"), 3.0);
    EXPECT_DOUBLE_EQ(tpl::pace_seconds("warp"), 2.0);

    EXPECT_EQ(tpl::role_cn("pain"), "问题场景（用之前）");
    // An unknown role is shown under its own name, while its shooting advice is empty. The match
    // report relies on both for a broll beat.
    EXPECT_EQ(tpl::role_cn("broll"), "broll");
    EXPECT_EQ(tpl::role_howto("cta"), "4 秒。产品全貌，干净背景，留出放文字的空间");
    EXPECT_EQ(tpl::role_howto("broll"), "");
}

TEST(TemplateTable, RecordDefaults) {
    const Value bare = Value::object();
    // A record without "requires" and one with an empty "requires" behave alike: minimum 1 and
    // every flag off.
    EXPECT_EQ(tpl::declared_min_usable_shots(bare), 1);
    EXPECT_EQ(tpl::declared_min_usable_shots(plinvar::json::parse(R"({"requires": {}})")), 1);
    EXPECT_FALSE(tpl::requirement_on(bare, "needs_closeup"));
    EXPECT_FALSE(
        tpl::requirement_on(plinvar::json::parse(R"({"requires": {"needs_closeup": false}})"), "needs_closeup"));
    EXPECT_TRUE(tpl::requirement_on(plinvar::json::parse(R"({"requires": {"needs_closeup": true}})"), "needs_closeup"));
    EXPECT_EQ(tpl::beat_min_shots(plinvar::json::parse(R"({"role": "hook"})")), 1);
    // An explicit 0 is kept; the default of 1 applies only when the key is absent.
    EXPECT_EQ(tpl::beat_min_shots(plinvar::json::parse(R"({"role": "hook", "min_shots": 0})")), 0);
}

TEST(TemplateLookup, UnknownIdNamesTheKnownIds) {
    try {
        tpl::get("nope_v1");
        FAIL() << "expected a lookup error";
    } catch (const tpl::LookupError& e) {
        // Finding the text at position 0 is a "starts with" test. The closing bracket is left out
        // on purpose, since templates registered by other tests may follow the built-in ids in the
        // message.
        EXPECT_EQ(std::string(e.what()).rfind(
                      "未知模板 nope_v1，可选：['lookbook_v1', 'detail_stack_v1', 'unboxing_v1', 'scene_switch_v1', "
                      "'comparison_v1', 'quicklook_v1', 'ugc_problem_solution_v1', 'founder_story_v1'",
                      0),
                  0u)
            << e.what();
    }
    EXPECT_THROW(tpl::beats("nope_v1"), tpl::LookupError);
    EXPECT_THROW(tpl::min_shots_for("nope_v1"), tpl::LookupError);
}

TEST(TemplateLookup, RegisterStoresAndReplaces) {
    // Falls back to `id`; the stored record keeps `id` and drops `template_id`.
    Value rec = plinvar::json::parse(
        R"({"id": "reg_id_only", "name": "甲", "beats": [], "requires": {"min_usable_shots": 4}})");
    // The id must be new to the table here. Replacing an existing record would leave it in its old
    // place, and the checks that it comes last would see another id.
    EXPECT_EQ(tpl::register_template(rec), "reg_id_only");
    // Held until after the replacement below, to show that the old record outlives its place in
    // the table.
    auto got = tpl::get("reg_id_only");
    EXPECT_EQ(got->at("id"), "reg_id_only");
    EXPECT_FALSE(got->contains("template_id"));
    EXPECT_EQ(tpl::min_shots_for("reg_id_only"), 4);
    EXPECT_EQ(tpl::ids().back(), "reg_id_only");
    EXPECT_EQ(tpl::beats("reg_id_only"), Value::array());

    // Replacing keeps the place; the new record is what later readers see.
    Value again = plinvar::json::parse(R"({"template_id": "reg_id_only", "name": "乙"})");
    const auto before = tpl::ids();
    EXPECT_EQ(tpl::register_template(again), "reg_id_only");
    EXPECT_EQ(tpl::ids(), before);
    EXPECT_EQ(tpl::get("reg_id_only")->at("name"), "乙");
    EXPECT_EQ(got->at("name"), "甲") << "a record handed out earlier stays as it was";
    // The earlier minimum of 4 is gone, so the new record replaces the old one whole and is not
    // merged into it.
    EXPECT_EQ(tpl::min_shots_for("reg_id_only"), 1) << "no beats and no declared minimum";
    // The template is known but has no "beats" key. That raises the same error type as an unknown
    // id, while an empty array, as above, is a valid answer.
    EXPECT_THROW(tpl::beats("reg_id_only"), tpl::LookupError);

    try {
        tpl::get("missing_after_register");
        FAIL();
    } catch (const tpl::LookupError& e) {
        const std::string msg = e.what();
        // Compares only the end of the message, which shows that the list of known ids is built
        // from the current table and includes registered ones.
        EXPECT_EQ(msg.substr(msg.size() - std::string(", 'reg_id_only']").size()), ", 'reg_id_only']");
    }

    tpl::register_template(plinvar::json::parse(
        R"({"template_id": "reg_id_only", "name": "乙", "beats": []})"));  // other tests walk the whole table

    // Covers no id at all, both ids empty, and a value that is not an object. All three give the
    // same error, and the unchanged size shows that the check comes before anything is stored.
    for (const char* bad : {R"({"name": "x"})", R"({"template_id": "", "id": ""})", R"([1, 2])"}) {
        const auto n = tpl::ids().size();
        try {
            tpl::register_template(plinvar::json::parse(bad));
            FAIL() << bad;
        } catch (const tpl::InvalidValue& e) {
            EXPECT_STREQ(e.what(), "模板没有 template_id");
        }
        EXPECT_EQ(tpl::ids().size(), n);
    }
}

TEST(TemplateLookup, ReadersAndRegisterOnSeveralThreads) {
    Value rec = plinvar::json::parse(R"({"template_id": "race_v1", "name": "竞", "beats": [{"role": "hook"}]})");
    // Registered before the readers start, so their lookup cannot throw; an exception leaving a
    // thread would end the process.
    tpl::register_template(rec);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            while (!stop) {
                // Walks the table while the writer replaces a record, so the entries must stay
                // valid for the whole loop. Each version of race_v1 has exactly one beat, so any
                // other size would mean a reader saw a broken record.
                for (const auto& e : tpl::table()) ASSERT_TRUE(e.tmpl->is_object());
                ASSERT_EQ(tpl::get("race_v1")->at("beats").size(), 1u);
                ++reads;
            }
        });
    // The main thread is the only writer and the only one to touch rec; the readers share just the
    // two atomics and the table.
    for (int i = 0; i < 300; ++i) {
        rec["name"] = "竞" + std::to_string(i);
        tpl::register_template(rec);
    }
    while (reads < 50) std::this_thread::yield();
    // Set only after 50 reads, because the 300 writes could finish before any reader has run. The
    // joins must follow it, or they would wait forever.
    stop = true;
    for (auto& t : readers) t.join();
    // The last write has index 299, and with all threads joined it must be the one that remains.
    EXPECT_EQ(tpl::get("race_v1")->at("name"), "竞299");
}
