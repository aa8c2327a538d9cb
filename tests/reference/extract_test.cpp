// Beat labelling against the chat stand-in, and extraction over fake and real
// media tools.
#include <gtest/gtest.h>

#include <mutex>

#include "core/hash.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_probe.hpp"
#include "reference/reference.hpp"
#include "services/ark.hpp"
#include "support/media_gen.hpp"
#include "support/standin_server.hpp"
#include "support/temp_dir.hpp"

using namespace plinvar;
using json::Value;
using plinvar::testing::json_reply;
using plinvar::testing::StandinServer;
using plinvar::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Wraps a model answer in the chat completion envelope. The content is passed on as plain text, so
// a test can supply an answer of a wrong shape inside a well-formed response.
Value extract_completion(const std::string& content) {
    return Value{
        {"choices", Value::array({Value{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}})},
        {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}}}};
}

struct Lines {
    std::vector<std::string> all;
    // The returned callback holds `this`, so the Lines object must outlive each use of the log and
    // stay where it is.
    say::Log log() {
        return [this](const std::string& l) { all.push_back(l); };
    }
};

// `classified`, when given, receives the time of each classify call. The lambda keeps the bare
// pointer, so the caller's vector must live as long as the tools are used.
reference::Tools fake_tools(double duration, std::vector<double> cuts, std::vector<std::string> kinds = {},
                            std::vector<double>* classified = nullptr, int w = 1080, int h = 1920, int rot = 0) {
    reference::Tools t;
    // Answers from the arguments without opening the file, so a test may pass a path that does not
    // exist.
    t.probe = [=](const fs::path& p) {
        ffmpeg::Probe pr;
        pr.path = p.string();
        pr.duration = duration;
        pr.width = w;
        pr.height = h;
        pr.rotation = rot;
        return pr;
    };
    // The same list at every threshold makes the vote unanimous. Tests that need disagreement
    // replace this member afterwards.
    t.detect = [cuts](const std::string&, double) { return cuts; };
    // A mutex cannot be copied, but a callable stored in Tools must be copyable. The shared
    // pointer solves this and lets all copies use one lock.
    auto mu = std::make_shared<std::mutex>();
    t.classify = [=](const std::string&, double at) {
        std::lock_guard lock(*mu);
        if (classified) classified->push_back(at);
        // Kinds by cut time, whatever order the pool runs them in.
        if (kinds.empty()) return std::string("cut");
        // Exact comparison works because the cut times reach classify unchanged. `kinds` needs an
        // entry for each cut that is looked up, since `at` throws on a shorter list.
        for (std::size_t i = 0; i < cuts.size(); ++i)
            if (cuts[i] == at) return kinds.at(i);
        return std::string("cut");
    };
    t.workers = 2;
    return t;
}

struct ExtractSuite : ::testing::Test {
    // The clip is rendered once for the suite, while the server and the client below are new for
    // every test, so queued replies and recorded requests do not leak between tests.
    static inline std::unique_ptr<TempDir> dir;
    static inline fs::path clip;  // three 1 s shots
    static void SetUpTestSuite() {
        dir = std::make_unique<TempDir>("refextract");
        plinvar::testing::VideoOptions opt;
        opt.audio = false;
        // The blank and the Chinese characters in the name are deliberate input for the slug: they
        // must come out as 三镜头_ad in the template id and the frame folder.
        clip = plinvar::testing::make_joined_video(
            *dir / "三镜头 ad.mp4", {{"color=c=white", 1.0}, {"color=c=red", 1.0}, {"testsrc2", 1.0}}, "160x90", opt);
    }
    static void TearDownTestSuite() { dir.reset(); }

    // Declared before the client, so it is destroyed after it and the client's address stays valid
    // for the client's whole life.
    StandinServer srv;
    std::unique_ptr<ark::ArkClient> client;
    // Shared, so stills made by one test are reused by the next.
    struct SharedWork {
        // Computed on each call because `dir` is null until the suite's set-up has run.
        fs::path path() const { return dir->path() / "work"; }
    } work;
    void SetUp() override {
        client = std::make_unique<ark::ArkClient>("sk-test", srv.url(), 5, 1);
        // Replaces the client's sleep with nothing, so any pause it asks for costs the tests no
        // time.
        client->sleeper = [](std::chrono::milliseconds) {};
        client->model_lite = "lite-x";
        client->model_pro = "pro-x";
    }
    reference::Labels label(const std::string& reply, Lines& lines) {
        // The reply must be queued before the call below, which sends its request and waits for
        // the answer. The three ranges match the clip's one-second shots.
        srv.push(json_reply(extract_completion(reply)));
        return reference::_label_roles(*client, clip, {{0.0, 1.0}, {1.0, 2.0}, {2.0, 3.0}}, work.path(), lines.log());
    }
};

std::string roles_text(const reference::Labels& l) {
    std::string s;
    // Prints the map in key order, so the expected strings are sorted by shot index and not by the
    // order of the reply. A label without a role would print as an empty string.
    for (const auto& [k, v] : l.roles) s += std::to_string(k) + "=" + json::to_line(v.value("role", Value(""))) + ";";
    return s;
}

}  // namespace

TEST_F(ExtractSuite, LabellingSendsTheExactRequest) {
    Lines lines;
    auto got = label(
        R"({"beats":[],"one_line":"先痛后爽","industry":" 建材","category":"瓷砖","product":"岩板","angle":"价格冲击"})",
        lines);
    Value body = srv.last().json();
    EXPECT_EQ(body["model"], "lite-x");
    EXPECT_EQ(body["max_tokens"], 1500);
    EXPECT_EQ(body["temperature"], 0.2);
    const Value& msgs = body["messages"];
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0], ark::system(reference::BEAT_SYS));
    const Value& parts = msgs[1]["content"];
    // Eight parts: the schema, the list of durations, and a caption plus a picture for each of
    // three shots. Shot i has its caption at 2 + 2i and its picture at 3 + 2i, so shot 1 uses
    // parts 4 and 5.
    ASSERT_EQ(parts.size(), 8u);
    EXPECT_EQ(parts[0], ark::text_part(reference::BEAT_SCHEMA));
    EXPECT_EQ(parts[1], ark::text_part("每个镜头的时长（秒）：[1.0, 1.0, 1.0]"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(parts[2 + 2 * i], ark::text_part("--- 镜头 " + std::to_string(i) + " ---"));
        EXPECT_EQ(parts[3 + 2 * i]["image_url"]["detail"], "low");
        // `rfind` with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(parts[3 + 2 * i]["image_url"]["url"].get<std::string>().rfind("data:image/jpeg;base64,", 0), 0u);
    }
    // The reply leaves out hook_type and pace, yet both keys are present as empty strings. The
    // blank before 建材 is stripped. The comparison also fixes the key order.
    EXPECT_EQ(
        json::to_line(got.meta),
        R"({"hook_type": "", "pace": "", "one_line": "先痛后爽", "industry_guess": "建材", "category_guess": "瓷砖", "product_guess": "岩板", "angle_guess": "价格冲击"})");
    EXPECT_EQ(lines.all, (std::vector<std::string>{"    打法：先痛后爽", "    认出来是：建材/瓷砖 · 岩板 · 价格冲击"}));
    // The prompt constants keep their layout: blank-led lines included.
    EXPECT_NE(reference::BEAT_SCHEMA.find("\n \"pace\":\"fast|medium|slow\",\n"), std::string::npos);
    EXPECT_NE(reference::BEAT_SCHEMA.find("\n   旁白照样有"), std::string::npos);
}

TEST_F(ExtractSuite, AnswerShapesNeverRaise) {
    struct Case {
        const char* name;
        std::string reply;
        std::string roles;
        std::vector<std::string> warnings;
    };
    const std::string w = "    ⚠ 模型给的第 ";
    const std::string tail = " 个镜头标注格式不对，跳过";
    // In the second case the later entry for index 1 wins, the entry without an index takes its
    // position 3, "4" is parsed, 2.7 is cut down to 2, and 9 is kept although there are three
    // shots. Warnings count entries from one, and a `beats` value that is no list counts as entry
    // 1. The presenter value "yes" does not cost the last entry its role.
    const std::vector<Case> cases{
        {"no beats", R"({"hook_type":"sensory"})", "", {}},
        {"indexes 0/1/1, missing, text, real",
         R"({"beats":[{"index":0,"role":"hook"},{"index":1,"role":"a"},{"index":1,"role":"b"},{"role":"c"},{"index":"4","role":"d"},{"index":2.7,"role":"e"},{"index":9,"role":"far"}]})",
         R"(0="hook";1="b";2="e";3="c";4="d";9="far";)",
         {}},
        {"outside the vocabulary passes",
         R"({"beats":[{"index":0,"role":"villain","shot_size":"huge"}]})",
         R"(0="villain";)",
         {}},
        {"beats not a list", R"({"beats":"oops"})", "", {w + "1" + tail}},
        {"wrong types",
         R"({"beats":[5,{"index":null},{"index":"x"},{"role":7},{"why":["a"]},{"shot_size":{}},{"index":0,"role":"hook","presenter":"yes"}],"hook_type":5,"pace":["fast"]})",
         R"(0="hook";)",
         {w + "1" + tail, w + "2" + tail, w + "3" + tail, w + "4" + tail, w + "5" + tail, w + "6" + tail}},
        {"not an object", "[1, 2]", "", {w + "1" + tail}},
    };
    for (const auto& c : cases) {
        Lines lines;
        reference::Labels got;
        // The assignment sits inside the assertion so that a throw is reported with the case name
        // and `got` is still usable afterwards.
        ASSERT_NO_THROW(got = label(c.reply, lines)) << c.name;
        EXPECT_EQ(roles_text(got), c.roles) << c.name;
        EXPECT_EQ(lines.all, c.warnings) << c.name;
        // The seven meta keys must exist as strings even when the answer is an array or gives a
        // number for hook_type, so readers of the meta need no type checks.
        ASSERT_EQ(got.meta.size(), 7u) << c.name;
        for (auto& [k, v] : got.meta.items()) EXPECT_TRUE(v.is_string()) << c.name << " " << k;
    }
}

TEST_F(ExtractSuite, CutCases) {
    struct Case {
        const char* name;
        double duration;
        std::vector<double> cuts;
        std::vector<double> durations;
        std::vector<double> classified;
    };
    // Cuts must lie more than 0.2 s from both ends, and a segment under 0.5 s joins the one before
    // it. With cuts at 2.0, 2.3, 2.6 and 2.9, each 0.3 s sliver folds into the first shot, giving
    // 2.9 and 3.1. The first segment has nothing before it, so 0.21 s survives as a shot.
    const std::vector<Case> cases{
        {"ends: 0.2 and d-0.2 dropped, 0.21 kept", 10.0, {0.2, 0.21, 9.8}, {0.21, 9.79}, {0.21}},
        {"short tail folds back", 10.0, {4.0, 9.6}, {4.0, 6.0}, {4.0}},
        {"inner sliver folds into the shot before", 10.0, {3.0, 3.3}, {3.3, 6.7}, {3.3}},
        {"short first segment stays a shot", 10.0, {0.3, 5.0}, {0.3, 4.7, 5.0}, {0.3, 5.0}},
        {"exactly 0.5 is a shot", 10.0, {2.0, 2.5}, {2.0, 0.5, 7.5}, {2.0, 2.5}},
        {"a run of slivers never re-tested", 6.0, {2.0, 2.3, 2.6, 2.9}, {2.9, 3.1}, {2.9}},
        {"nothing left: one shot", 0.4, {0.2}, {0.4}, {}},
    };
    for (const auto& c : cases) {
        std::vector<double> classified;
        Value spec =
            reference::extract(clip, nullptr, work.path(), 0.1, {}, fake_tools(c.duration, c.cuts, {}, &classified));
        std::vector<double> durs;
        for (const auto& d : spec["durations"]) durs.push_back(d);
        EXPECT_EQ(durs, c.durations) << c.name;
        // Two workers may record the cuts in either order, so they are sorted before comparing.
        // The list also proves that dropped and folded cuts are not classified at all.
        std::sort(classified.begin(), classified.end());
        EXPECT_EQ(classified, c.classified) << c.name;
        EXPECT_EQ(spec["shot_count"], c.durations.size()) << c.name;
        // There is one transition per shot, not per cut. The first shot has no cut before it and
        // gets "cut" without a classify call, which is why `classified` is one entry shorter.
        EXPECT_EQ(spec["transitions"].size(), c.durations.size()) << c.name;
        EXPECT_EQ(spec["transitions"][0], "cut") << c.name;
    }
}

TEST_F(ExtractSuite, ExampleLogLinesAndSpec) {
    Lines lines;
    // This file is not created. The fake tools and the missing client mean that only its name is
    // used, for the template id and the log.
    fs::path named = dir->path() / "ad 01.mp4";
    Value spec = reference::extract(named, nullptr, work.path(), 0.9, lines.log(),
                                    fake_tools(15.24, {3.41, 7.41, 10.24}, {"cut", "dissolve", "cut"}));
    // The log shows one decimal where the spec keeps two: 10.24 - 7.41 is 2.83 in the spec and 2.8
    // here. The transition counts cover the three real cuts and leave out the opening "cut".
    EXPECT_EQ(lines.all,
              (std::vector<std::string>{"    镜头切分：4 段（5/5 个灵敏度一致，置信度 1.0）",
                                        "  参考片 ad 01.mp4：15.2s · 9:16 · 4 个镜头",
                                        "    节奏：3.4 / 4.0 / 2.8 / 5.0", "    转场：cut 2 次、dissolve 1 次"}));
    EXPECT_EQ(
        json::to_line(spec),
        R"({"template_id": "ref_ad_01", "name": "参考：ad 01", "source_file": "ad 01.mp4", "duration": 15.24, "aspect": "9:16", "fits_platforms": ["douyin", "kuaishou", "xiaohongshu", "tiktok", "reels", "shorts"], "shot_count": 4, "shot_confidence": 1.0, "industry_guess": "", "category_guess": "", "product_guess": "", "angle_guess": "", "durations": [3.41, 4.0, 2.83, 5.0], "transitions": ["cut", "cut", "dissolve", "cut"], "beats": [{"index": 0, "seconds": 3.41, "role": "", "shot_size": "", "why": "", "transition_in": "cut"}, {"index": 1, "seconds": 4.0, "role": "", "shot_size": "", "why": "", "transition_in": "cut"}, {"index": 2, "seconds": 2.83, "role": "", "shot_size": "", "why": "", "transition_in": "dissolve"}, {"index": 3, "seconds": 5.0, "role": "", "shot_size": "", "why": "", "transition_in": "cut"}], "hook_type": "", "pace": "slow", "one_line": ""})");

    Lines ties;
    reference::extract(named, nullptr, work.path(), 0.1, ties.log(),
                       fake_tools(20.0, {4, 8, 12, 16}, {"dissolve", "cut", "dissolve", "cut"}));
    // Both kinds occur twice. Dissolve was met first and is listed first, which alphabetical order
    // would not give.
    EXPECT_EQ(ties.all.back(), "    转场：dissolve 2 次、cut 2 次");
}

TEST_F(ExtractSuite, ConfidenceWarningAndRotation) {
    const std::string warn04 = "    ⚠ 这条拆得不准（置信度 0.4）——复刻出来的节奏可能对不上原片，建议换一条参考。";
    const std::string warn00 = "    ⚠ 这条拆得不准（置信度 0.0）——复刻出来的节奏可能对不上原片，建议换一条参考。";
    struct Case {
        std::map<double, std::vector<double>> runs;
        std::string warning;
    };
    // In the first row the cut counts are 0, 0, 1, 2, 2, so the best vote is 2/5 = 0.4. The empty
    // map fails every pass and gives 0.0. The last row has four successful passes, 0, 0, 1, 1,
    // hence 2/4 = 0.5, which lies just outside the warning range.
    const std::vector<Case> cases{
        {{{0.2, {}}, {0.12, {}}, {0.08, {5}}, {0.05, {5, 6}}, {0.03, {5, 6}}}, warn04},
        {{}, warn00},
        {{{0.2, {}}, {0.12, {}}, {0.08, {5}}, {0.05, {5}}}, ""},  // 0.5 does not warn
    };
    for (const auto& c : cases) {
        auto tools = fake_tools(10.0, {});
        // Each pass now answers by threshold, and a missing row throws the media tools' own error
        // type. Extraction must take that as a failed pass and still deliver a spec.
        tools.detect = [runs = c.runs](const std::string&, double th) {
            auto it = runs.find(th);
            if (it == runs.end()) throw ffmpeg::FfmpegError("failed");
            return it->second;
        };
        Lines lines;
        reference::extract(clip, nullptr, work.path(), 0.1, lines.log(), tools);
        bool warned = std::find(lines.all.begin(), lines.all.end(), c.warning) != lines.all.end();
        // An empty expected text means no warning of any kind, so every line is searched for the
        // sign instead of looking for one exact line.
        if (c.warning.empty()) {
            for (const auto& l : lines.all) EXPECT_EQ(l.find("⚠"), std::string::npos) << l;
        } else {
            EXPECT_TRUE(warned) << c.warning;
        }
    }
    // A phone clip stored landscape with a 90° tag is portrait.
    Value rotated =
        reference::extract(clip, nullptr, work.path(), 0.1, {}, fake_tools(10.0, {}, {}, nullptr, 1920, 1080, 90));
    EXPECT_EQ(rotated["aspect"], "9:16");
    // The same stored size without the rotation stays landscape, which shows that the tag alone
    // made the result above portrait.
    Value wide = reference::extract(clip, nullptr, work.path(), 0.1, {}, fake_tools(10.0, {}, {}, nullptr, 1920, 1080));
    EXPECT_EQ(wide["aspect"], "16:9");
    EXPECT_EQ(wide["fits_platforms"], Value::array({"shorts"}));
}

TEST_F(ExtractSuite, LabelsMergeIntoBeatsAndFailureKeepsStructure) {
    auto tools = fake_tools(3.0, {1.0, 2.0});
    // The reply labels shots 0 and 2 and an index past the end. Shot 1 must keep blank fields and
    // have no presenter key, and index 7 must not add a beat. A presenter of true brings in
    // "substitute", while false is stored without it.
    srv.push(json_reply(extract_completion(
        R"({"beats":[{"index":0,"role":"hook","shot_size":"wide","why":"开场","presenter":false},{"index":2,"role":"cta","presenter":true},{"index":7,"role":"x"}],"pace":"slow","hook_type":"sensory","one_line":""})")));
    Value spec = reference::extract(clip, client.get(), work.path(), 0.1, {}, tools);
    EXPECT_EQ(
        json::to_line(spec["beats"]),
        R"([{"index": 0, "seconds": 1.0, "role": "hook", "shot_size": "wide", "why": "开场", "transition_in": "cut", "presenter": false}, {"index": 1, "seconds": 1.0, "role": "", "shot_size": "", "why": "", "transition_in": "cut"}, {"index": 2, "seconds": 1.0, "role": "cta", "shot_size": "", "why": "", "transition_in": "cut", "presenter": true, "substitute": "product"}])");
    EXPECT_EQ(spec["pace"], "slow");  // the model's pace replaces the computed "medium"
    EXPECT_EQ(spec["hook_type"], "sensory");

    // An error answer must not escape from extract: the spec keeps its cuts and durations, and the
    // labels stay blank.
    srv.push(json_reply(Value{{"error", {{"message", "bad"}}}}, 400));
    Lines lines;
    Value failed = reference::extract(clip, client.get(), work.path(), 0.1, lines.log(), tools);
    ASSERT_FALSE(lines.all.empty());
    // Only the start is compared, because the error text follows it.
    EXPECT_EQ(lines.all.back().rfind("    ⚠ 角色标注失败（只保留节奏结构）：", 0), 0u) << lines.all.back();
    // With no label to override it, the pace is the one computed from three 1.0 s shots.
    EXPECT_EQ(failed["pace"], "fast");
    for (const auto& b : failed["beats"]) {
        EXPECT_EQ(b["role"], "");
        EXPECT_FALSE(b.contains("presenter"));
    }
}

TEST_F(ExtractSuite, RealClipWithAndWithoutClientAndFreshFramesPerContent) {
    // A separate work folder is needed for the check that no frames exist: the shared one may
    // already hold stills from other tests.
    const fs::path own = dir->path() / "work_real";
    // No tools are passed, so this call runs the default probe, detector and classifier on the
    // real clip.
    Value plain = reference::extract(clip, nullptr, own, 0.1, {});
    EXPECT_EQ(plain["shot_count"], 3);
    EXPECT_EQ(plain["aspect"], "16:9");
    EXPECT_EQ(plain["template_id"], "ref_三镜头_ad");
    // Stills serve the labelling request, so a run without a client must not create their folder.
    EXPECT_FALSE(fs::exists(own / "ref_frames"));
    // The rest only needs real stills: the cuts are known.
    auto tools = fake_tools(3.0, {1.0, 2.0});

    srv.push(json_reply(extract_completion(R"({"beats":[{"index":1,"role":"proof","presenter":true}]})")));
    Value labelled = reference::extract(clip, client.get(), own, 0.1, {}, tools);
    EXPECT_EQ(labelled["beats"][1]["substitute"], "product");
    const fs::path frames = reference::frame_dir(clip, own);
    // The folder name joins the slug of the file name with an id of the file, so equal names alone
    // do not make two videos share stills.
    EXPECT_EQ(frames.filename().string(), "三镜头_ad-" + hash::content_id(clip.string()));
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(frames)) ++n;
    // One still per shot, with nothing else left in the folder.
    EXPECT_EQ(n, 3u);
    // Part 3 is the picture of shot 0. It is copied out now because the next extraction makes a
    // later request the last one.
    const std::string first_image = srv.last().json()["messages"][1]["content"][3]["image_url"]["url"];

    // Another video under the same name in another folder: its own stills.
    fs::create_directories(dir->path() / "other");
    plinvar::testing::VideoOptions opt;
    opt.audio = false;
    // Same file name and the same work folder, so the slug is identical and the id has to keep the
    // two apart. A clash would send the first video's pictures with the second one's request.
    fs::path other = plinvar::testing::make_joined_video(
        dir->path() / "other" / clip.filename(), {{"color=c=blue", 1.0}, {"color=c=green", 1.0}, {"smptebars", 1.0}},
        "160x90", opt);
    srv.push(json_reply(extract_completion(R"({"beats":[]})")));
    reference::extract(other, client.get(), own, 0.1, {}, tools);
    EXPECT_NE(reference::frame_dir(other, own), frames);
    EXPECT_NE(srv.last().json()["messages"][1]["content"][3]["image_url"]["url"].get<std::string>(), first_image);
}
