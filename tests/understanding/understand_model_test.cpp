/*
 * Drives the coarse filter and the fine labelling of shots against a scripted chat server and fake
 * media tools. A test queues its replies or failures first, one per expected batch and in batch
 * order, then runs a pass. The pass changes the shots in place and appends to a shared list of log
 * lines, so the checks cover three things: the request bodies sent, the fields of the shots and
 * the lines logged. The tests of single reply values leave the server out and apply entries
 * straight to a shot.
 */
#include <gtest/gtest.h>

#include "model/models_shots.hpp"
#include "support/chat_standin.hpp"
#include "support/temp_dir.hpp"
#include "understanding/fake_tools.hpp"
#include "understanding/understand.hpp"

using namespace plinvar;
using namespace plinvar::testing;
namespace u = plinvar::understand;
using json::Value;
using models::Shot;

namespace {

// The defaults describe a shot that measures clean, so a model veto on it is overruled. Tests that
// need a veto to stand pass a lower sharpness such as 0.29.
Shot shot(int n, double start, double end, std::optional<double> sharp = 0.8, std::optional<double> shake = 0.1,
          const std::string& source = "a.mp4") {
    // Eight bytes hold "S", up to six digits and the terminator; snprintf would cut off anything
    // longer.
    char id[8];
    std::snprintf(id, sizeof id, "S%03d", n);
    Shot s(id, source, start, end);
    s.quality.sharpness = sharp;
    s.quality.exposure = "good";
    s.quality.shake = shake;
    return s;
}

struct ModelTest : ::testing::Test {
    TempDir tmp;
    ChatStandin chat;
    FakeMedia media;
    // The keys must match the source names given to shot(), whose default is "a.mp4".
    u::SourceMap map{{"a.mp4", "/m/a.mp4"}, {"p.png", "/m/p.png"}};
    std::vector<std::string> lines;
    // Lines pile up over the whole test, so a test that runs a second pass has to clear them
    // before it checks by index.
    say::Log log = [this](const std::string& l) { lines.push_back(l); };

    void SetUp() override {
        media.file("a.mp4");
        media.file("p.png");
    }
    void coarse(std::vector<Shot>& shots) {
        u::coarse_filter(*chat.client, shots, map, tmp / "frames", log, media.tools(3));
    }
    void fine(std::vector<Shot>& shots) {
        u::fine_label(*chat.client, shots, map, tmp / "frames", log, media.tools(3));
    }
};

// Wraps the entries in the object form the passes expect. With no entries the list is empty, which
// is still a well-formed reply that simply judges no shot.
Value results(std::vector<Value> entries) {
    Value list = Value::array();
    for (auto& e : entries) list.push_back(e);
    Value r = Value::object();
    r["results"] = list;
    return r;
}

}  // namespace

TEST_F(ModelTest, CoarseRequestIsExact) {
    std::vector<Shot> shots{shot(1, 1.0, 3.5), shot(2, 0.0, 2.0), shot(3, 0, 1)};
    // Already rejected, so this shot must not appear in the request and is counted in the log line
    // as skipped.
    shots[2].usable = false;
    chat.reply(results({}));
    coarse(shots);
    ASSERT_EQ(chat.srv.request_count(), 1u);
    Value body = chat.bodies()[0];
    EXPECT_EQ(body["model"], "m-lite");
    EXPECT_EQ(body["max_tokens"], 1200);
    EXPECT_EQ(body["temperature"], 0.2);
    EXPECT_EQ(body["messages"][0], (Value{{"role", "system"}, {"content", u::COARSE_SYS}}));
    EXPECT_EQ(ChatStandin::user_parts(body),
              (std::vector<std::string>{u::COARSE_SCHEMA, "--- S001（2.5s）---", "<image low>", "--- S002（2.0s）---",
                                        "<image low>"}));
    // Part 0 is the schema and part 1 the header of S001, so part 2 is the first image.
    std::string url = body["messages"][1]["content"][2]["image_url"]["url"];
    EXPECT_EQ(url.rfind("data:image/jpeg;base64,", 0), 0u);
    // One frame from the middle, 384 wide, named by shot id, layer and fingerprint.
    EXPECT_NE(std::find_if(media.calls.begin(), media.calls.end(),
                           [](const std::string& c) {
                               // The fingerprint is not pinned: the match covers the fixed text
                               // before it and looks for the width and frame count after it.
                               return c.rfind("frames a.mp4 S001_c_", 0) == 0 && c.find(" 384 1") != std::string::npos;
                           }),
              media.calls.end());
    EXPECT_EQ(lines[0], "  粗筛 2 个镜头（跳过 1 个已判废）");
}

TEST_F(ModelTest, CoarseVerdictsAndTheVetoRule) {
    struct Row {
        const char* name;
        Shot s;
        Value verdict;
        bool usable;
        std::vector<std::string> defects;
        int pass_level;
        std::string line;  // "" for none
    };
    // Sits close to the limits: 0.30 sharpness with 0.45 shake still counts as clean, while 0.29
    // on the next shot no longer does.
    auto clean = shot(1, 0, 2, 0.30, 0.45);
    auto soft = shot(1, 0, 2, 0.29, 0.1);
    // A still has no shake measurement. The missing value must not count against it, and the log
    // prints it as None.
    auto still = shot(1, 0, 3, 0.9, std::nullopt, "p.png");
    still.is_still = true;
    // An overruled veto leaves the shot usable and logs the measured values. A veto that stands is
    // silent, and adds "blooper" only when the model gave a reason. Only a real boolean false is a
    // veto; 0 and "false" are not.
    const std::vector<Row> rows{
        {"veto overruled on a clean shot",
         clean,
         {{"shot_id", "S001"}, {"usable", false}, {"reason", "拍错了"}, {"has_face", true}, {"confidence", "0.91"}},
         true,
         {},
         1,
         "    · S001 模型判废（拍错了），但测得清晰 0.300、抖动 0.450 —— 保留"},
        {"veto without reason on a clean shot",
         clean,
         {{"shot_id", "S001"}, {"usable", false}},
         true,
         {},
         1,
         "    · S001 模型判废（未说明），但测得清晰 0.300、抖动 0.450 —— 保留"},
        {"veto stands on a soft shot",
         soft,
         {{"shot_id", "S001"}, {"usable", false}, {"reason", "路人"}},
         false,
         {"blooper"},
         1,
         ""},
        {"veto without reason adds no defect",
         soft,
         {{"shot_id", "S001"}, {"usable", false}, {"reason", nullptr}},
         false,
         {},
         1,
         ""},
        {"black at the limit is not clean", shot(1, 0, 2), {{"shot_id", "S001"}, {"usable", false}}, true, {}, 1, "x"},
        {"usable 0 is no veto", soft, {{"shot_id", "S001"}, {"usable", 0}}, true, {}, 1, ""},
        {"usable as text is no veto", soft, {{"shot_id", "S001"}, {"usable", "false"}}, true, {}, 1, ""},
        {"empty verdict changes nothing", soft, Value::object(), true, {}, 0, ""},
        {"still: missing shake passes",
         still,
         {{"shot_id", "S001"}, {"usable", false}},
         true,
         {},
         1,
         "    · S001 模型判废（未说明），但测得清晰 0.900、抖动 None —— 保留"},
    };
    // Taken by value because the row about black frames is patched below.
    for (auto row : rows) {
        SCOPED_TRACE(row.name);
        // shot() has no parameter for the black ratio, so this row gets it here along with its
        // real expectations. At 0.5 the shot is not clean despite good sharpness and shake, so the
        // veto stands and nothing is logged.
        if (std::string(row.name).find("black") != std::string::npos) {
            row.s.quality.black_ratio = 0.5;
            row.usable = false;
            row.line = "";
        }
        lines.clear();
        std::vector<Shot> shots{row.s};
        Value reply = row.verdict.empty() ? results({Value{{"shot_id", "S001"}}}) : results({row.verdict});
        // The empty verdict is sent as an entry without a shot_id. It matches no shot, which is
        // why that row expects pass_level 0.
        if (row.verdict.empty()) reply = results({Value::object()});
        chat.reply(reply);
        coarse(shots);
        EXPECT_EQ(shots[0].usable, row.usable);
        EXPECT_EQ(shots[0].defects, row.defects);
        EXPECT_EQ(shots[0].pass_level, row.pass_level);
        ASSERT_GE(lines.size(), 1u);
        EXPECT_EQ(lines.size() > 1 ? lines[1] : "", row.line);
    }
    // Fields are copied as given, a missing key clears them.
    std::vector<Shot> shots{shot(1, 0, 2)};
    // Set beforehand so that the missing key has something to clear.
    shots[0].has_face = true;
    chat.reply(results({Value{{"shot_id", "S001"}, {"has_product", true}, {"confidence", 0.66666}},
                        Value{{"shot_id", "S001"}, {"has_product", false}, {"confidence", 0.5}}}));
    coarse(shots);
    EXPECT_EQ(shots[0].has_face, std::nullopt);
    EXPECT_EQ(shots[0].has_product, false);  // the later verdict for one id wins
    EXPECT_EQ(shots[0].confidence, 0.5);
}

TEST_F(ModelTest, CoarseBatchesFailuresAndMalformedReplies) {
    std::vector<Shot> shots;
    // Thirteen shots split into batches of 6, 6 and 1, hence the three queued answers, the middle
    // one a failure.
    for (int i = 1; i <= 13; ++i) shots.push_back(shot(i, i, i + 2.0));
    chat.reply(results({Value{{"shot_id", "S001"}, {"confidence", 0.9}}}));
    chat.fail(500);
    chat.reply(results({Value{{"shot_id", "S013"}, {"confidence", 0.9}}}));
    coarse(shots);
    ASSERT_EQ(chat.srv.request_count(), 3u);
    std::vector<size_t> sizes;
    // Each message holds one schema part, then a header and one image per shot: 13 parts give (13
    // - 1) / 2 = 6 shots.
    for (const auto& b : chat.bodies()) sizes.push_back((ChatStandin::user_parts(b).size() - 1) / 2);
    EXPECT_EQ(sizes, (std::vector<size_t>{6, 6, 1}));
    EXPECT_EQ(shots[0].pass_level, 1);
    // The first shot of the failed batch stays at level 0, while S013 in the following batch is
    // still judged, so one failure does not end the pass.
    EXPECT_EQ(shots[6].pass_level, 0);
    EXPECT_EQ(shots[12].pass_level, 1);
    ASSERT_EQ(lines.size(), 2u);
    // Only the start is compared, because the error text follows it.
    EXPECT_EQ(lines[1].rfind("  ⚠ 粗筛批次失败，保守放行：", 0), 0u);

    struct Row {
        Value reply;
        std::vector<std::string> warnings;
    };
    const std::vector<Row> rows{
        {Value{{"results", nullptr}}, {"  ⚠ 粗筛回复格式不对：results 不是列表（null） —— 按没答处理"}},
        {Value{{"results", 3}}, {"  ⚠ 粗筛回复格式不对：results 不是列表（3） —— 按没答处理"}},
        {Value::array({1}), {"  ⚠ 粗筛回复格式不对：回复不是 JSON 对象 —— 按没答处理"}},
        {results({Value("S001"), Value{{"shot_id", 2}}, Value{{"shot_id", "S002"}, {"usable", false}}}),
         {"  ⚠ 粗筛回复格式不对：有一条不是对象（\"S001\"） —— 按没答处理",
          "  ⚠ 粗筛回复格式不对：shot_id 不是文字（2） —— 按没答处理"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(json::to_line(row.reply));
        // The second shot is blurred on purpose, so a veto on it stands and shows that its entry
        // was taken.
        std::vector<Shot> two{shot(1, 0, 2), shot(2, 2, 4, 0.1)};
        lines.clear();
        chat.reply(row.reply);
        coarse(two);
        // Skips the summary line; what remains must be exactly the warnings.
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), row.warnings);
        EXPECT_EQ(two[0].pass_level, 0);
        // Good entries beside malformed ones are still taken.
        EXPECT_EQ(two[1].usable, row.warnings.size() != 2);
    }
}

TEST_F(ModelTest, FineRequestIsExact) {
    // Compares from the marker to the end of the prompt. If the marker were gone, find would
    // return npos and substr would throw.
    EXPECT_EQ(u::FINE_SYS.substr(u::FINE_SYS.find("枚举：")),
              "枚举：\n"
              "shot_size: ['extreme_wide', 'wide', 'medium', 'close_up', 'extreme_close_up']\n"
              "camera_move: ['static', 'pan', 'tilt', 'push', 'pull', 'handheld', 'gimbal', 'unknown']\n"
              "defects: ['blooper', 'bystander']（只报你看得见的：拍错了/路人入镜。\n"
              "         时长、模糊、曝光已由系统测量，不要报）\n"
              "cn_elements: ['cn_text_on_pack', 'qr_code', 'wechat_id', 'rmb_price', 'douyin_watermark', "
              "'xiaohongshu_watermark', 'cn_speech']\n"
              "ad_role_fit（可多选，说的是这个镜头**能被用来当**什么，不是唯一用途）：\n"
              "  hook    = 能当开头留住人的：有动作、有人脸、或视觉冲击强\n"
              "  pain    = 展示\"没有这个产品时的麻烦\"的场景\n"
              "  benefit = 产品在被使用/被穿着的生活场景，中景为主\n"
              "  proof   = 细节特写：面料、做工、五金、缝线、材质\n"
              "  cta     = **产品全貌**：能看清整件东西的镜头，适合放结尾\n"
              "  broll   = 都不算，但画面能用作过渡");
    auto s4 = shot(4, 0.0, 2.35, 0.812, 0.104);
    auto still = shot(5, 0.0, 3.0, 0.5, std::nullopt, "p.png");
    still.is_still = true;
    // Lengths of 1, 4 and 7 seconds give 1, 3 and 4 frames, and 2.35 seconds gives 2. The still
    // gets one frame in spite of its 3 seconds. Five shots make two batches, of 3 and 2.
    std::vector<Shot> shots{shot(1, 0, 1.0), shot(2, 0, 4.0), shot(3, 0, 7.0), s4, still};
    chat.reply(results({}));
    chat.reply(results({}));
    fine(shots);
    ASSERT_EQ(chat.srv.request_count(), 2u);
    auto bodies = chat.bodies();
    EXPECT_EQ(bodies[0]["model"], "m-pro");
    EXPECT_EQ(bodies[0]["max_tokens"], 3000);
    EXPECT_EQ(bodies[0]["messages"][0]["content"], u::FINE_SYS);
    auto first = ChatStandin::user_parts(bodies[0]);
    EXPECT_EQ(first[0], u::FINE_SCHEMA);
    // The schema, then for each shot one header plus its frames: 1 + 2 + 4 + 5 = 12 parts.
    EXPECT_EQ(first.size(), 1u + (1 + 1) + (1 + 3) + (1 + 4));
    EXPECT_EQ(first[1], "--- S001 | 时长 1.0s | 清晰度 0.8 | 曝光 good | 运动量 0.1 | 1 帧 ---");
    EXPECT_EQ(first[2], "<image high>");
    EXPECT_EQ(ChatStandin::user_parts(bodies[1]),
              (std::vector<std::string>{
                  u::FINE_SCHEMA, "--- S004 | 时长 2.35s | 清晰度 0.812 | 曝光 good | 运动量 0.104 | 2 帧 ---",
                  "<image high>", "<image high>",
                  "--- S005 | 时长 3.0s | 清晰度 0.5 | 曝光 good | 运动量 None | 1 帧 ---", "<image high>"}));
    EXPECT_EQ(lines[0], "  精标 5 个幸存镜头");
}

TEST(FineApply, ReplyValuesAreCheckedOnTheWayIn) {
    // Both flags start as true so a row can tell "kept" from "cleared", and pass_level starts at 1
    // so that reaching 2 shows the entry was applied.
    auto base = [] {
        Shot s = shot(1, 0, 2, 0.8, 0.1);
        s.has_face = true;
        s.has_product = true;
        s.pass_level = 1;
        return s;
    };
    struct Row {
        const char* name;
        Value entry;
        std::function<void(const Shot&)> check;
    };
    const std::vector<Row> rows{
        {"vocabularies are exact",
         {{"shot_size", "closeup"}, {"camera_move", "Static"}},
         [](const Shot& s) {
             // "closeup" lacks the underscore and "Static" has a capital, so both are dropped
             // without rejecting the entry, which still raises pass_level.
             EXPECT_EQ(s.shot_size, std::nullopt);
             EXPECT_EQ(s.camera_move, std::nullopt);
             EXPECT_EQ(s.pass_level, 2);
         }},
        {"face_count 2.7", {{"face_count", 2.7}}, [](const Shot& s) { EXPECT_EQ(s.face_count, 2); }},
        {"face_count text", {{"face_count", " 3 "}}, [](const Shot& s) { EXPECT_EQ(s.face_count, 3); }},
        {"face_count null", {{"face_count", nullptr}}, [](const Shot& s) { EXPECT_EQ(s.face_count, 0); }},
        {"face_count below zero", {{"face_count", -1}}, [](const Shot& s) { EXPECT_EQ(s.face_count, 0); }},
        {"pct from text",
         {{"product_visible_pct", "0.6"}, {"hook_score", 0.12345}, {"confidence", 1.5}},
         [](const Shot& s) {
             EXPECT_EQ(s.product_visible_pct, 0.6);
             // Rounded to three decimals, whereas the confidence of 1.5 is not held to 1.
             EXPECT_EQ(s.hook_score, 0.123);
             EXPECT_EQ(s.confidence, 1.5);
         }},
        {"numbers that are not",
         {{"product_visible_pct", "60%"}, {"hook_score", "nan"}, {"confidence", Value::array()}},
         [](const Shot& s) {
             // "60%" has trailing text, "nan" is not finite and an array is no number; each ends
             // up unset instead of failing the entry.
             EXPECT_EQ(s.product_visible_pct, std::nullopt);
             EXPECT_EQ(s.hook_score, std::nullopt);
             EXPECT_EQ(s.confidence, std::nullopt);
         }},
        {"has_face absent keeps, null clears",
         {{"has_product", nullptr}},
         [](const Shot& s) {
             // Unlike the coarse pass, where a missing key clears the field, here only an explicit
             // null does.
             EXPECT_EQ(s.has_face, true);
             EXPECT_EQ(s.has_product, std::nullopt);
         }},
        {"model defects only, once",
         {{"defects", {"blur", "bystander", "bystander"}}, {"usable", true}},
         [](const Shot& s) {
             EXPECT_EQ(s.defects, (std::vector<std::string>{"bystander"}));
             // The accepted "bystander" defect makes the shot unusable even though the reply says
             // usable is true.
             EXPECT_FALSE(s.usable);
         }},
        {"veto on a clean shot is overruled", {{"usable", false}}, [](const Shot& s) { EXPECT_TRUE(s.usable); }},
        {"usable 0 is no veto", {{"usable", 0}}, [](const Shot& s) { EXPECT_TRUE(s.usable); }},
        {"roles filtered, repeats kept",
         {{"ad_role_fit", {"hook", "hero", "hook"}}},
         [](const Shot& s) {
             EXPECT_EQ(s.ad_role_fit, (std::vector<std::string>{"hook", "hook"}));
         }},
        {"no valid role gives the fallback",
         {{"ad_role_fit", {"hero"}}, {"shot_size", "medium"}},
         [](const Shot& s) {
             EXPECT_EQ(s.ad_role_fit, (std::vector<std::string>{"broll", "hook", "benefit"}));
         }},
        {"boxes: four finite numbers, held to the frame",
         {{"cn_element_boxes", {{0.1, 0.2, 0.3, 0.4}, {0.1, 0.2}, {-0.5, 0.5, 1.5, 0.9}, {"a", 0, 0, 0}}}},
         [](const Shot& s) {
             // The box with two numbers and the one containing text are dropped. In the third,
             // -0.5 becomes 0.0 and 1.5 becomes 1.0.
             EXPECT_EQ(s.cn_element_boxes, (std::vector<models::Box>{{0.1, 0.2, 0.3, 0.4}, {0.0, 0.5, 1.0, 0.9}}));
         }},
        {"free texts stay texts",
         {{"caption", "手拿产品"}, {"mood", 3}, {"subject", {"hand", 1, nullptr}}},
         [](const Shot& s) {
             EXPECT_EQ(s.caption, "手拿产品");
             EXPECT_EQ(s.mood, "3");
             // Numbers turn into text, but a null in the list is left out.
             EXPECT_EQ(s.subject, (std::vector<std::string>{"hand", "1"}));
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Shot s = base();
        Value e = row.entry;
        e["shot_id"] = "S001";
        // An empty string means the entry has no format problem, so every row here is one that
        // would not be skipped with a warning.
        ASSERT_EQ(u::_fine_entry_problem(e), "");
        u::_apply_fine(s, e);
        row.check(s);
    }
    // A veto on a shot that is not clean stands, without a defect.
    Shot soft = shot(1, 0, 2, 0.29);
    u::_apply_fine(soft, Value{{"usable", false}, {"ad_role_fit", {"proof"}}});
    EXPECT_FALSE(soft.usable);
    EXPECT_TRUE(soft.defects.empty());
    // An empty entry leaves the shot alone.
    Shot same = base();
    u::_apply_fine(same, Value::object());
    EXPECT_EQ(same, base());
}

TEST_F(ModelTest, FineMalformedEntriesAreSkippedWithAWarning) {
    std::vector<Shot> shots{shot(1, 0, 2), shot(2, 0, 2), shot(3, 0, 2), shot(4, 0, 2)};
    // One bad field discards the whole entry: S001 has a valid shot_size and still stays at level
    // 0. S003 passes because "2" reads as a whole number.
    chat.reply(results({Value{{"shot_id", "S001"}, {"face_count", "两个"}, {"shot_size", "wide"}},
                        Value{{"shot_id", "S002"}, {"subject", "hand"}},
                        Value{{"shot_id", "S003"}, {"shot_size", "wide"}, {"face_count", "2"}}}));
    // Text must hold an integer, so "2.5" is refused, although the plain number 2.7 is cut down to
    // 2. S004 needs its own reply since a fine batch holds three shots.
    chat.reply(results({Value{{"shot_id", "S004"}, {"face_count", "2.5"}}}));
    fine(shots);
    EXPECT_EQ(shots[3].pass_level, 0);
    EXPECT_EQ(shots[0].pass_level, 0);
    EXPECT_EQ(shots[1].pass_level, 0);
    EXPECT_EQ(shots[2].pass_level, 2);
    EXPECT_EQ(shots[2].face_count, 2);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
              (std::vector<std::string>{"  ⚠ 精标回复格式不对：S001 的 face_count 不是整数（\"两个\"） —— 按没答处理",
                                        "  ⚠ 精标回复格式不对：S002 的 subject 不是列表（\"hand\"） —— 按没答处理",
                                        "  ⚠ 精标回复格式不对：S004 的 face_count 不是整数（\"2.5\"） —— 按没答处理"}));

    // A failed batch between two good ones.
    std::vector<Shot> seven;
    // Seven shots make batches of 3, 3 and 1, so index 3 below is the first shot of the failed
    // batch.
    for (int i = 1; i <= 7; ++i) seven.push_back(shot(i, 0, 2));
    lines.clear();
    chat.reply(results({Value{{"shot_id", "S001"}, {"shot_size", "wide"}}}));
    chat.fail(503);
    chat.reply(results({Value{{"shot_id", "S007"}, {"shot_size", "wide"}}}));
    fine(seven);
    EXPECT_EQ(seven[0].pass_level, 2);
    EXPECT_EQ(seven[3].pass_level, 0);
    EXPECT_EQ(seven[6].pass_level, 2);
    // The summary and one failure line: shots that a valid reply leaves out cause no warning.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("  ⚠ 精标批次失败：", 0), 0u);
}
