// The run's selection rules as pure functions, and renames that never replace.
#include <gtest/gtest.h>

#include "model/models_edl.hpp"
#include "model/models_variant.hpp"
#include "pipeline/fixture.hpp"

namespace plinvar::testing {
namespace {

// A lone string counts as a list of one. Names are trimmed, blanks and non-strings are dropped,
// and order and duplicates are kept, so five entries with a number, an empty and a blank one leave
// two. Null, an empty string and an empty array give an empty list.
TEST(Rules, CleanPicks) {
    struct Case {
        json::Value in;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"  ref_a ", {"ref_a"}},
        {json::Value::array({"ref_a", 3, "", "  ", " ref_b"}), {"ref_a", "ref_b"}},
        {json::Value::array({"ref_a", "ref_a"}), {"ref_a", "ref_a"}},
        {"", {}},
        {nullptr, {}},
        {json::Value::array(), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(pipeline::clean_picks(c.in), c.want) << json::to_line(c.in);
}

TEST(Rules, TransitionSummaryAndPresenterSlots) {
    struct Case {
        json::Value in;
        const char* want;
    };
    // The highest count comes first, and equal counts keep the order of first appearance: fade
    // before cut in the second case, though neither is more frequent. With no transitions the
    // label still prints, with nothing after it.
    const Case cases[] = {
        {json::Value::array({"cut", "fade", "cut", "whip", "fade", "cut"}), "    转场：cut×3、fade×2、whip×1"},
        {json::Value::array({"fade", "cut"}), "    转场：fade×1、cut×1"},
        {json::Value::array({"cut", "fade", "cut"}), "    转场：cut×2、fade×1"},
        {json::Value::array(), "    转场："},
        {nullptr, "    转场："},
    };
    for (const auto& c : cases) EXPECT_EQ(pipeline::transition_summary(c.in), c.want);
    // Slots are stored from 0 and shown from 1, so 0 and 3 read as 1 and 4.
    EXPECT_EQ(pipeline::presenter_line(json::Value::array({0, 3})), "    第 1, 4 格原片是真人出镜 → 换成产品镜头");
    EXPECT_EQ(pipeline::presenter_line(json::Value::array({2})), "    第 3 格原片是真人出镜 → 换成产品镜头");
    // Without presenter slots there is no line at all, unlike the transition summary, which keeps
    // its label.
    EXPECT_EQ(pipeline::presenter_line(json::Value::array()), std::nullopt);
    EXPECT_EQ(pipeline::presenter_line(nullptr), std::nullopt);
}

// Sentence i starts at i * 2.0, so a start time tells which stored sentence an edit landed on. The
// voice text differs from the text, so an edit that replaced only one of them would show.
json::Value script_of(int n) {
    json::Value s = json::Value::array();
    for (int i = 0; i < n; ++i)
        s.push_back({{"text", "原句" + std::to_string(i + 1)}, {"voice_text", "原"}, {"start", i * 2.0}});
    return s;
}

TEST(Rules, UserScriptEdits) {
    const json::Value entry = {{"file_id", "f1"}, {"script", script_of(7)}};
    // Edits pair with stored sentences by position before blanks are dropped. The third is blank
    // and sentences six and seven have no edit, so four remain; "四" moves to index 2 but keeps the
    // start of stored index 3, 3 * 2.0 = 6.0.
    auto [five, n5] = pipeline::apply_user_script(entry, json::Value::array({"一", "二", "  ", "四", "五"}));
    EXPECT_EQ(n5, 4);
    ASSERT_EQ(five["script"].size(), 4u);
    EXPECT_EQ(five["script"][2]["text"], "四");
    EXPECT_EQ(five["script"][2]["voice_text"], "四");
    EXPECT_EQ(five["script"][2]["start"], 6.0);  // the stored sentence's own timing
    EXPECT_EQ(five["_user_edited"], true);
    EXPECT_EQ(entry["script"].size(), 7u);  // the library's entry is untouched

    const json::Value two = {{"file_id", "f2"}, {"script", script_of(2)}};
    // An edit beyond the stored script has no timing to take and is ignored: of three edits the
    // second is blank and the third has no sentence, which leaves one.
    auto [one, n1] = pipeline::apply_user_script(two, json::Value::array({"新开头", "", "  第三句  "}));
    EXPECT_EQ(n1, 1);
    EXPECT_EQ(one["script"], json::Value::array({{{"text", "新开头"}, {"voice_text", "新开头"}, {"start", 0.0}}}));

    // When every edit is blank the entry comes back as it was, with its full script and no
    // _user_edited mark.
    auto [blank, n0] = pipeline::apply_user_script(two, json::Value::array({"", " "}));
    EXPECT_EQ(n0, 0);
    EXPECT_EQ(blank, two);
}

TEST(Rules, CutSignature) {
    Variant v("V001", "pain_first", "lookbook_v1");
    auto w = v;
    w.aspect = "1:1";
    auto fr = v;
    fr.language = "zh";
    auto sig = [](const Variant& var, double in) {
        return pipeline::cut_signature(make_edl(var, {{"S001", "a", in, 3.0}, {"S002", "b", 0.0, 2.0}}), var);
    };
    EXPECT_EQ(sig(v, 1.23), sig(v, 1.21));
    EXPECT_EQ(sig(v, 1.24), sig(v, 1.16));
    // In points are compared in tenths: 1.24 rounds to 1.2 and 1.26 to 1.3, while 1.24 and 1.16
    // above both give 1.2.
    EXPECT_NE(sig(v, 1.24), sig(v, 1.26));
    EXPECT_EQ(sig(v, 0.25), sig(v, 0.2));  // halfway goes to the even tenth
    // The clips are the same here; the aspect alone, and in the next line the language alone,
    // makes another signature.
    EXPECT_NE(sig(v, 1.2), sig(w, 1.2));
    EXPECT_NE(sig(v, 1.2), sig(fr, 1.2));
    // Clips stored out of timeline order sort by their start.
    auto e = make_edl(v, {{"S001", "a", 1.2, 3.0}, {"S002", "b", 0.0, 2.0}});
    std::swap(e.timeline[0], e.timeline[1]);
    EXPECT_EQ(pipeline::cut_signature(e, v), sig(v, 1.2));
}

TEST(Rules, OrderByScoreIsStable) {
    Variant v("V001", "h", "t");
    auto item = [&](std::optional<double> overall, const char* name) {
        EDL e("t", name, "t");
        e.qc.overall = overall;
        return std::pair<EDL, fs::path>(e, name);
    };
    // Equal scores keep their input order, so a stays before c. A missing score ranks level with
    // 0.0: d precedes e only because it came first.
    std::vector<std::pair<EDL, fs::path>> items{item(6.5, "a"), item(8.0, "b"), item(6.5, "c"), item(std::nullopt, "d"),
                                                item(0.0, "e")};
    pipeline::order_by_score(items);
    std::vector<std::string> got;
    for (const auto& [e, p] : items) got.push_back(p.string());
    EXPECT_EQ(got, (std::vector<std::string>{"b", "a", "c", "d", "e"}));
}

TEST(Rules, MovesNeverReplace) {
    TempDir t;
    // Returns the path it wrote, so a call can stand directly as the source of a move.
    auto put = [&](const std::string& name, const std::string& text) {
        files::write_atomic(t / name, text);
        return t / name;
    };
    put("试剪_勿投_x.mp4", "earlier batch");
    auto got = pipeline::move_no_replace(put("x.mp4", "new"), t / "试剪_勿投_x.mp4");
    EXPECT_EQ(got, t / "试剪_勿投_x_2.mp4");
    EXPECT_EQ(files::read_text(t / "试剪_勿投_x.mp4"), "earlier batch");
    EXPECT_EQ(files::read_text(got), "new");

    put("y.rejected.mp4", "old twin");
    // The third argument is the ending to keep whole: the number goes in front of ".rejected.mp4",
    // so the renamed file still ends in it.
    got = pipeline::move_no_replace(put("y.mp4", "new"), t / "y.rejected.mp4", ".rejected.mp4");
    EXPECT_EQ(got, t / "y_2.rejected.mp4");
    EXPECT_EQ(files::read_text(t / "y.rejected.mp4"), "old twin");

    // A free target is used as it is, without a number; a missing source throws instead of
    // returning a path where no file is.
    EXPECT_EQ(pipeline::move_no_replace(put("z.mp4", "z"), t / "free.mp4"), t / "free.mp4");
    EXPECT_THROW(pipeline::move_no_replace(t / "missing.mp4", t / "m.mp4"), fs::filesystem_error);
}

}  // namespace
}  // namespace plinvar::testing
