/*
 * Checks the preflight report, and the advice drawn from such a report, on made-up footage. The
 * first four tests describe clips in a FakeMedia, run preflight::preflight with its tools and
 * compare counts, blockers, refused templates and warnings. The advice test skips that step and
 * feeds in hand-written reports, which shows the fields that decide the verdict. Texts are mostly
 * compared in full, so a change of wording in the code under test has to be made here as well.
 */
#include "understanding/preflight.hpp"

#include "knowledge/templates.hpp"

#include <gtest/gtest.h>

#include "media/ffmpeg_measure.hpp"
#include "understanding/fake_tools.hpp"

using namespace plinvar;
using namespace plinvar::testing;
using json::Value;

namespace {

// `usable` shots of `seconds` each from a file of the given shape, plus one black and two short ones.
FakeMedia material(int usable, double seconds, bool portrait, bool scrap) {
    // With 3 shots of 2.0 s the usable spans end at t = 6; scrap then adds 6 to 8 s, 90 % black,
    // and two spans of 0.3 s, and the stated duration is 9 s.
    FakeMedia media;
    auto& f = media.file("a.mp4");
    f.width = portrait ? 1080 : 1920;
    f.height = portrait ? 1920 : 1080;
    double t = 0;
    for (int i = 0; i < usable; ++i, t += seconds) f.spans.emplace_back(t, t + seconds);
    if (scrap) {
        f.spans.emplace_back(t, t + 2.0);
        f.measures[t] = measured(0.8, "good", 0.1, 0.9);
        f.spans.emplace_back(t + 2.0, t + 2.3);
        f.spans.emplace_back(t + 2.3, t + 2.6);
    }
    f.duration = t + 3;
    return media;
}

// Keeps the object's own order, so comparing the result pins the order of the keys as well as
// their names.
std::vector<std::string> keys(const Value& v) {
    std::vector<std::string> out;
    for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
    return out;
}

}  // namespace

TEST(Preflight, NormalFormKeysAndTexts) {
    FakeMedia media = material(3, 2.0, false, true);
    Value pf = preflight::preflight({"a.mp4"}, ".", {}, media.tools());
    EXPECT_EQ(keys(pf), (std::vector<std::string>{"ok", "fatal", "files", "shots", "usable", "scrapped",
                                                  "usable_seconds", "stills", "vertical", "realistic_variants",
                                                  "blockers", "blocked_templates", "warnings"}));
    EXPECT_EQ(pf["ok"], true);
    EXPECT_TRUE(pf["fatal"].is_null());
    EXPECT_EQ(pf["shots"], 6);
    EXPECT_EQ(pf["usable"], 3);
    EXPECT_EQ(pf["scrapped"], 3);
    EXPECT_EQ(json::to_line(pf["usable_seconds"]), "6.0");
    EXPECT_EQ(pf["realistic_variants"], 0);
    EXPECT_EQ(pf["blockers"], Value::array({"只有 3 个可用镜头，一条广告至少要 4 个（一条片里不许重复用同一个镜头）"}));
    EXPECT_EQ(pf["warnings"],
              Value::array({"3 个镜头被判废（黑帧 1 个、太短 2 个）",
                            "可用画面总共只有 6.0s，撑不起 20 秒以上的片子（短片仍然能出）",
                            "全是横版素材。转竖版要裁掉两边，主体容易被切 —— 竖版投放建议补几段竖着拍的"}));
    // Every row is judged by the shots the planner will ask for (beats included), in table order.
    Value want = Value::array();
    for (const auto& e : templates::table()) {
        // The shot count is tested before the presenter flag, so a row that fails both is expected
        // to give the count as its reason; a row that passes both is left out.
        const int need = templates::shot_minimum(*e.tmpl);
        std::string reason = need > 3 ? "需要 " + std::to_string(need) + " 个可用镜头，现有 3"
                             : templates::flag_on(*e.tmpl, "needs_presenter") ? "需要真人出镜素材（本工具不合成口播）"
                                                                              : "";
        if (!reason.empty()) want.push_back(Value{{"name", (*e.tmpl)["name"]}, {"reason", reason}});
    }
    EXPECT_EQ(pf["blocked_templates"], want);
    EXPECT_EQ(want.size(), templates::table().size() - 1);  // only the trial cut fits 3 shots
}

TEST(Preflight, CountsAndTemplateReasons) {
    struct Row {
        int usable;
        double seconds;
        int realistic;
    };
    for (const Row& row : std::vector<Row>{{4, 5.0, 1}, {5, 4.0, 1}, {6, 4.0, 2}, {9, 3.0, 3}, {11, 2.0, 4}}) {
        SCOPED_TRACE(row.usable);
        FakeMedia media = material(row.usable, row.seconds, true, false);
        Value pf = preflight::preflight({"a.mp4"}, ".", {}, media.tools());
        EXPECT_EQ(pf["realistic_variants"], row.realistic);
        EXPECT_EQ(pf["vertical"], row.usable);
        EXPECT_TRUE(pf["blockers"].empty());
        for (const auto& b : pf["blocked_templates"]) {
            // Which rows are refused is left open here. The reason must take one of two known
            // forms, and a count reason must name the real number of shots.
            const std::string reason = b["reason"];
            bool count_reason = reason.rfind("需要 ", 0) == 0 &&
                                reason.find("个可用镜头，现有 " + std::to_string(row.usable)) != std::string::npos;
            EXPECT_TRUE(count_reason || reason == "需要真人出镜素材（本工具不合成口播）") << reason;
        }
    }
    // A row whose beats ask for more shots than it declares is judged by its beats:
    // the look book declares 6 but its beats need 7.
    FakeMedia six = material(6, 4.0, true, false);
    Value pf = preflight::preflight({"a.mp4"}, ".", {}, six.tools());
    const std::string lookbook = (*templates::get("lookbook_v1"))["name"];
    bool listed = false;
    for (const auto& b : pf["blocked_templates"])
        if (b["name"] == lookbook) listed = b["reason"] == "需要 7 个可用镜头，现有 6";
    EXPECT_TRUE(listed);
    // 19.96 s rounds to 20.0: no seconds warning; 19.9 s warns.
    FakeMedia exact = material(4, 4.99, true, false);
    // Portrait shots without scrap keep the landscape and scrap warnings away, so the empty list
    // tests the seconds rule: 4 × 4.99 = 19.96.
    EXPECT_TRUE(preflight::preflight({"a.mp4"}, ".", {}, exact.tools())["warnings"].empty());
    FakeMedia short_ = material(2, 9.95, true, false);
    EXPECT_EQ(preflight::preflight({"a.mp4"}, ".", {}, short_.tools())["warnings"][0],
              "可用画面总共只有 19.9s，撑不起 20 秒以上的片子（短片仍然能出）");
}

TEST(Preflight, NothingUsableAndFatalForms) {
    // Only the three scrap spans exist. The clip is landscape, yet the landscape warning given
    // with 3 usable shots is not expected when none is usable.
    FakeMedia media = material(0, 1.0, false, true);
    Value pf = preflight::preflight({"a.mp4"}, ".", {}, media.tools());
    EXPECT_EQ(pf["ok"], false);
    EXPECT_EQ(pf["usable_seconds"], Value(0));
    // Value(0) also equals 0.0, so the type is checked separately: with nothing usable the total
    // is an integer, and the warning prints 0s.
    EXPECT_TRUE(pf["usable_seconds"].is_number_integer());
    EXPECT_EQ(pf["blockers"], Value::array({"没有一个可用镜头 —— 这批素材做不出广告"}));
    EXPECT_EQ(pf["warnings"], Value::array({"3 个镜头被判废（黑帧 1 个、太短 2 个）",
                                            "可用画面总共只有 0s，撑不起 20 秒以上的片子（短片仍然能出）"}));

    // This entry keeps the defaults, with an empty comment tag, so its name is what marks it as an
    // export. An empty file list gets the same answer.
    media.file("x_V002_1080x1920_zh_v01.mp4");
    for (const auto& files : std::vector<std::vector<std::string>>{{}, {"x_V002_1080x1920_zh_v01.mp4"}}) {
        Value fatal = preflight::preflight(files, ".", {}, media.tools());
        EXPECT_EQ(json::to_line(fatal),
                  "{\"ok\": false, \"fatal\": \"拖进来的都是本工具导出的成片，请改拖原始拍摄素材\", \"shots\": 0, "
                  "\"usable\": 0, \"realistic_variants\": 0, \"warnings\": []}");
    }
}

TEST(Preflight, FilesWithoutPictureCountAsUnreadableOrIncomplete) {
    // The four files give 2 + 0 + 1 + 2 = 5 shots, of which 2 + 0 + 0 + 1 = 3 are usable, at 2.0 s
    // each 6.0 s.
    FakeMedia media;
    media.file("a.mp4").spans = {{0.0, 2.0}, {2.0, 4.0}};
    media.file("broken.mp4").unreadable = true;
    auto& cut = media.file("cut.mp4");
    cut.spans = {{0.0, 2.0}};
    // The file's one shot is unmeasured, so it is listed with broken.mp4 although its probe
    // succeeds.
    cut.measures[0.0] = ffmpeg::Measurements::unmeasured();
    auto& half = media.file("half.mp4");
    half.spans = {{0.0, 2.0}, {2.0, 4.0}};
    // One measured shot makes the file incomplete instead of unreadable, with the unmeasured 2.0 s
    // named as its loss.
    half.measures[2.0] = ffmpeg::Measurements::unmeasured();
    Value pf = preflight::preflight({"a.mp4", "broken.mp4", "cut.mp4", "half.mp4"}, ".", {}, media.tools());
    EXPECT_EQ(pf["files"], 4);
    EXPECT_EQ(pf["shots"], 5);
    EXPECT_EQ(pf["usable"], 3);
    EXPECT_EQ(pf["warnings"],
              Value::array({"2 个镜头被判废（没测到画面 2 个）",
                            "2 个文件读不出画面：broken.mp4、cut.mp4（文件坏了或没传完，换原片再放进来）",
                            "1 个文件不完整：half.mp4（2.0s 没有画面）（多半没传完，缺的那段用不上，换原片再放进来）",
                            "可用画面总共只有 6.0s，撑不起 20 秒以上的片子（短片仍然能出）"}));
}

TEST(Preflight, Advice) {
    const std::string caveat = preflight::CAVEAT;
    // Carries no blockers or warnings: the fatal text alone must be enough for the verdict.
    Value fatal{
        {"ok", false}, {"fatal", "拖进来的都是本工具导出的成片，请改拖原始拍摄素材"}, {"realistic_variants", 0}};
    // Two variants would cover the one asked for, but a blocker still makes the verdict bad. The
    // detail lists blockers first, then warnings.
    Value blocked{{"realistic_variants", 2}, {"blockers", {"B1"}}, {"warnings", {"W1", "W2"}}};
    Value empty{{"realistic_variants", 0}, {"blockers", Value::array()}, {"warnings", Value::array()}};
    // Asking for 3 or 0 fits the 3 variants; 4 exceeds them and brings the suggestion 3. W1 is not
    // expected in either detail text.
    Value good{{"realistic_variants", 3},
               {"blockers", Value::array()},
               {"warnings", {"W1"}},
               {"usable", 8},
               {"usable_seconds", 37.5}};
    struct Row {
        Value pf;
        long long wanted;
        std::string line;
    };
    const std::vector<Row> rows{
        {fatal, 6,
         R"({"level": "bad", "headline": "拖进来的都是本工具导出的成片，请改拖原始拍摄素材", "detail": "换素材再试。", "suggest": null})"},
        {blocked, 1,
         R"({"level": "bad", "headline": "这批素材撑不起一条完整广告", "detail": "B1、W1、W2 仍然可以「1 条（试剪）」看剪辑效果，但别指望能投。", "suggest": null})"},
        {empty, 1,
         R"({"level": "bad", "headline": "这批素材撑不起一条完整广告", "detail": "没有可用镜头。 仍然可以「1 条（试剪）」看剪辑效果，但别指望能投。", "suggest": null})"},
        {good, 3,
         R"({"level": "ok", "headline": "这批素材大约能出 3 条不重样的，你要 3 条 —— 够", "detail": "8 个可用镜头 · 37.5s 可用画面。)" +
             caveat + R"(", "suggest": null})"},
        {good, 0,
         R"({"level": "ok", "headline": "这批素材大约能出 3 条不重样的，你要 0 条 —— 够", "detail": "8 个可用镜头 · 37.5s 可用画面。)" +
             caveat + R"(", "suggest": null})"},
        {good, 4,
         R"({"level": "warn", "headline": "你要 4 条，但这批素材现实里只撑得起约 3 条", "detail": "只有 8 个可用镜头。硬出 4 条会出现重复剪法，多出来的多半过不了质检 —— 等于白等一轮。)" +
             caveat + R"(", "suggest": 3})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(json::to_line(preflight::advice(row.pf, row.wanted)), row.line);
    }
}
