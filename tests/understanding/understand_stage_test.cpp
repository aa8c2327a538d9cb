#include <gtest/gtest.h>

#include "core/files.hpp"
#include "support/chat_standin.hpp"
#include "support/source_paths.hpp"
#include "support/temp_dir.hpp"
#include "understanding/fake_tools.hpp"
#include "understanding/understand.hpp"

using namespace plinvar;
using namespace plinvar::testing;
namespace u = plinvar::understand;
using json::Value;

namespace {

// gtest builds a fresh StageTest for each test, so the folder, the queued replies and the captured
// log lines never carry over from one test to the next.
struct StageTest : ::testing::Test {
    TempDir tmp;
    FakeMedia media;
    ChatStandin chat;
    std::vector<std::string> lines;
    // The callback holds this and appends to lines, so it must not outlive the fixture.
    say::Log log = [this](const std::string& l) { lines.push_back(l); };

    // Measurements are keyed by the start time of a span: 2.0 belongs to the second shot (S002)
    // and 4.5 to the third (S003). The first shot and the still get no entry of their own. S002 is
    // the shot that the measurements alone reject in both roads.
    void SetUp() override {
        auto& a = media.file("a.mp4");
        a.spans = {{0.0, 2.0}, {2.0, 4.5}, {4.5, 6.0}};
        a.duration = 6.0;
        a.measures[2.0] = measured(0.1);  // soft, nothing to rescue
        a.measures[4.5] = measured(0.9, "good", 0.2);
        media.file("p.png");
        // Registered like real footage, so that its removal comes from its name and not from a
        // file the tools can't find.
        media.file("old_V001_1080x1920_en_v01.mp4");
    }
    // The order fixes the shot numbers: the three spans of a.mp4 become S001 to S003 and p.png
    // becomes S004. The queued model replies rely on these ids.
    std::vector<std::string> material() const { return {"a.mp4", "p.png", "old_V001_1080x1920_en_v01.mp4"}; }
    std::string manifest_text() const { return files::read_text(tmp / "shot_manifest.json"); }
    std::string golden(const std::string& name) const {
        // With the variable set, the golden file is first overwritten with the current manifest,
        // so the comparison that follows passes by construction. Use it only to accept an intended
        // change, then read the difference.
        if (std::getenv("PLINVAR_WRITE_GOLDEN"))
            files::write_atomic(::testing::test_data_dir() / "understanding" / name, manifest_text());
        return files::read_text(::testing::test_data_dir() / "understanding" / name);
    }
};

}  // namespace

TEST_F(StageTest, ModelFreeRoad) {
    // The chat client is supplied on purpose: the true flag alone must keep the stage away from
    // the model, which the request count of zero confirms.
    auto r = u::understand("ui", material(), tmp.path(), chat.client.get(), true, log, media.tools(3));
    EXPECT_EQ(chat.srv.request_count(), 0u);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "① 摄取 + ⓪ 确定性测量（0 token）",
                         "  ⛔ 剔除 old_V001_1080x1920_en_v01.mp4 —— 文件名是本工具的成片命名",
                         "     成片里已经烧死了字幕、混好了旁白，再剪一次会字幕重叠、人声打架。",
                         "     要重剪请拖**原始素材**，不是导出的广告。",
                         "  a.mp4  6.0s  1080x1920  → 3 个镜头",
                         "  p.png  静图  1080x1920  → 1 个镜头",
                         "  共 4 个镜头，其中 1 个被确定性指标直接判废",
                         "② 理解 · 没有模型，不看画面内容，只用测量结果",
                         "  · 镜头用途按测量结果粗分（开头、卖点、收尾）",
                         "  ⇒ " + (tmp / "shot_manifest.json").string() + "  可用 3/4",
                     }));
    // Three files went in and two remain as sources, because the exported advert is dropped before
    // shots are made.
    EXPECT_EQ(r.source_map.size(), 2u);
    EXPECT_EQ(manifest_text(), golden("manifest_no_model.json"));
    // The returned manifest and the file on disk must be the same text, so callers may use either.
    EXPECT_EQ(manifest_text(), r.manifest.to_json());
    // Without a model nobody looks at pictures, so no frames folder may appear.
    EXPECT_FALSE(fs::exists(tmp / "frames"));
}

TEST_F(StageTest, ModelRoad) {
    // Replies are consumed in the order they are pushed, so this one answers the coarse screening.
    // It has no entry for S002, which was already rejected and is not sent. S003 is called
    // unusable here, yet the stage keeps it because it measured sharp (0.900) with little shake
    // (0.200).
    chat.srv.push(json_reply(chat_completion(
        Value{{"results",
               Value::array({Value{{"shot_id", "S001"}, {"usable", true}, {"has_face", true}, {"confidence", 0.7}},
                             Value{{"shot_id", "S003"}, {"usable", false}, {"reason", "拍错了"}},
                             Value{{"shot_id", "S004"}, {"has_product", true}}})}},
        100, 20)));
    // This one answers the detailed pass over the three survivors. S003 is the only shot given a
    // defect, and the final count falls from three usable shots to two of four.
    chat.srv.push(json_reply(
        chat_completion(Value{{"results", Value::array({Value{{"shot_id", "S001"},
                                                              {"shot_size", "close_up"},
                                                              {"subject", {"cup"}},
                                                              {"has_product", true},
                                                              {"hook_score", 0.7},
                                                              {"caption", "杯子特写"},
                                                              {"ad_role_fit", {"proof"}},
                                                              {"confidence", 0.8}},
                                                        Value{{"shot_id", "S003"},
                                                              {"shot_size", "close_up"},
                                                              {"subject", {"cup"}},
                                                              {"defects", {"bystander"}}},
                                                        Value{{"shot_id", "S004"}, {"shot_size", "medium"}}})}},
                        300, 50)));
    auto r = u::understand("p1", material(), tmp.path(), chat.client.get(), false, log, media.tools(3));
    EXPECT_EQ(chat.srv.request_count(), 2u);
    // The first seven lines are the ingest and measurement log, the same part that ModelFreeRoad
    // checks in full. The usage line adds up both replies: 100 + 300 prompt tokens, 20 + 50
    // completion tokens, 2 calls.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 7, lines.end()),
              (std::vector<std::string>{
                  "② 理解 · 第 1 层粗筛",
                  "  粗筛 3 个镜头（跳过 1 个已判废）",
                  "    · S003 模型判废（拍错了），但测得清晰 0.900、抖动 0.200 —— 保留",
                  "② 理解 · 第 2 层精标",
                  "  精标 3 个幸存镜头",
                  "  模型用量：{'prompt_tokens': 400, 'completion_tokens': 70, 'calls': 2}",
                  "  ⇒ " + (tmp / "shot_manifest.json").string() + "  可用 2/4",
              }));
    EXPECT_EQ(manifest_text(), golden("manifest_model.json"));
    // S001 and S003 were both described as a close_up of a cup, while S004 is a medium shot, so
    // only S003 is listed as similar to S001.
    EXPECT_EQ(r.manifest.shots[0].similar_to, std::vector<std::string>{"S003"});
}

TEST_F(StageTest, FailuresLeaveTheEarlierManifest) {
    // Stands for the result of a previous good run; the failures below must not replace or
    // truncate it.
    files::write_atomic(tmp / "shot_manifest.json", "earlier");
    EXPECT_THROW(
        {
            try {
                // The inner try checks the message and then rethrows, because EXPECT_THROW sees
                // only the type of the exception.
                u::understand("ui", {"old_V001_1080x1920_en_v01.mp4"}, tmp.path(), nullptr, true, log, media.tools());
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "素材全被剔除了 —— 拖进来的都是本工具导出的成片，请改拖原始拍摄素材");
                throw;
            }
        },
        std::invalid_argument);
    // An empty list is refused with the same exception type as a list emptied by the name check.
    EXPECT_THROW(u::understand("ui", {}, tmp.path(), nullptr, true, log, media.tools()), std::invalid_argument);
    EXPECT_EQ(manifest_text(), "earlier");
    // A work folder that does not exist: the error passes on, nothing is written.
    EXPECT_ANY_THROW(u::understand("ui", {"a.mp4"}, tmp / "missing", nullptr, true, log, media.tools()));
    // The stage must not create the work folder itself, not even on its way to failing.
    EXPECT_FALSE(fs::exists(tmp / "missing"));
}
