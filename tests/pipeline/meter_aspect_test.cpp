// The token usage meter and the aspect-matched shot filter.
#include <gtest/gtest.h>

#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_probe.hpp"
#include "model/models_shots.hpp"
#include "pipeline/fixture.hpp"
#include "services/ark.hpp"

namespace plinvar::testing {
namespace {

using pipeline::UsageMeter;

// A running total in place of a model client. The reader points back at this object, so the
// counter must outlive any meter built on it.
struct Counter {
    ark::Usage u;
    UsageMeter::Reader reader() {
        return [this] { return u; };
    }
    // Totals only grow, as the meter works with differences; by default each spend counts as one
    // call.
    void spend(long long p, long long c, long long n = 1) {
        u.prompt_tokens += p;
        u.completion_tokens += c;
        u.calls += n;
    }
};

TEST(UsageMeter, BooksGrowthPerStageAndRoundsPerVariant) {
    Counter c;
    c.spend(10, 0);  // before the meter: not counted
    // The meter takes its starting point here, so the 10 tokens spent above belong to no stage.
    UsageMeter m(c.reader());
    c.spend(2000, 1200);
    m.stage("每批一次 · ②理解");
    m.stage("每批一次 · ③画像");  // nothing spent: not listed
    c.spend(3, 2);
    m.stage("每条 · ⑤编排");
    c.spend(1, 1);
    // The second booking under the same name adds to the first: 3 + 1 prompt tokens, 2 + 1
    // completion tokens, 2 calls.
    m.stage("每条 · ⑤编排");
    c.spend(100, 0);
    // A name with neither the per-batch nor the per-video prefix is listed as a stage but enters
    // no sum: the total stays 3200 + 7 = 3207 without these 100.
    m.stage("其他");
    EXPECT_EQ(m.stages.size(), 3u);
    EXPECT_EQ(json::to_line(m.stages["每条 · ⑤编排"]), R"({"prompt_tokens": 4, "completion_tokens": 3, "calls": 2})");
    struct Case {
        int n;
        long long per, total;
    };
    // Per-video sum 7: 7/2 = 3.5 -> 4 (ties to even); 7/1 = 7; n = 0 counts as 1.
    for (const auto& k : {Case{2, 4, 3207}, Case{1, 7, 3207}, Case{0, 7, 3207}, Case{14, 0, 3207}}) {
        // Only the per-video figure depends on the number of videos. With 14 of them 7/14 = 0.5
        // goes to the even neighbour 0.
        auto r = m.report(k.n);
        EXPECT_EQ(r["batch_once"], 3200);
        EXPECT_EQ(r["per_variant"], k.per) << k.n;
        EXPECT_EQ(r["total"], k.total);
    }
    // The counter is reset before the next meter is built, so that meter starts from zero.
    c.u = {};
    UsageMeter five(c.reader());
    c.spend(5, 0);
    five.stage("每条 · ⑦质检");
    EXPECT_EQ(five.report(2)["per_variant"], 2);  // 2.5 -> 2
}

TEST(UsageMeter, PrintsTheTable) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, long long>> spend;
        int n;
        std::vector<std::string> lines;
    };
    // In the first case the batch costs 3,200 + 1,100 = 4,300 and each video 18,000 / 12 = 1,500,
    // so 1 video takes 5,800 and 24 take 40,300, which is 6.9 times as much. Without a batch cost
    // the closing line says so instead of giving a factor; without a per-video cost it is left
    // out, and with no usage nothing is printed.
    const Case cases[] = {
        {"example batch",
         {{"每批一次 · ②理解", 3200}, {"每批一次 · ③画像", 1100}, {"每条 · ⑤编排", 18000}},
         12,
         {"  ── token 用量（只有 LLM 烧 token；ffmpeg/渲染 = 0）──",
          "    每批一次 · ②理解               3,200  (1 次调用)",
          "    每批一次 · ③画像               1,100  (1 次调用)", "    每条 · ⑤编排                18,000  (1 次调用)",
          "    整批一次性                    4,300", "    每多一条片子                   1,500",
          "    ⇒ 出 1 条 5,800 / 出 24 条 40,300（6.9 倍，不是 24 倍）"}},
        {"understanding reused",
         {{"每条 · ⑤编排", 950}},
         1,
         {"  ── token 用量（只有 LLM 烧 token；ffmpeg/渲染 = 0）──",
          "    每条 · ⑤编排                   950  (1 次调用)", "    整批一次性                        0",
          "    每多一条片子                     950",
          "    ⇒ 出 1 条 950 / 出 24 条 22,800（这次复用了上一批的理解结果，所以没有摊薄）"}},
        {"nothing per video, long name, wide number",
         {{"每批一次 · 一个特别特别特别特别特别长的阶段名字", 1234567}},
         3,
         {"  ── token 用量（只有 LLM 烧 token；ffmpeg/渲染 = 0）──",
          "    每批一次 · 一个特别特别特别特别特别长的阶段名字 1,234,567  (1 次调用)",
          "    整批一次性                  1,234,567", "    每多一条片子                       0"}},
        {"model-free", {}, 1, {}},
    };
    for (const auto& c : cases) {
        Counter k;
        UsageMeter m(k.reader());
        for (const auto& [name, n] : c.spend) {
            // One spend per stage, hence the single call shown on each row.
            k.spend(n, 0);
            m.stage(name);
        }
        std::vector<std::string> out;
        m.log(c.n, [&](const std::string& l) { out.push_back(l); });
        EXPECT_EQ(out, c.lines) << c.what;
    }
    // The cast selects the constructor that takes a client. With a null client a booked stage
    // leaves no entry, but the report still has its full set of keys.
    UsageMeter none(static_cast<const ark::ArkClient*>(nullptr));
    none.stage("每条 · ⑤编排");
    EXPECT_EQ(json::to_line(none.report(1)), R"({"stages": {}, "batch_once": 0, "per_variant": 0, "total": 0})");
}

TEST(AspectFilter, Orientation) {
    struct Case {
        int w, h;
        const char* want;
    };
    // The limit for square is 5 percent and includes the edge: 1134 / 1080 = 1.05 is still square,
    // 1135 is already portrait. A zero side gives an empty string, meaning unknown.
    for (const auto& c :
         {Case{1920, 1080, "land"}, Case{1080, 1920, "port"}, Case{1000, 1040, "square"}, Case{1000, 1060, "port"},
          Case{1080, 1134, "square"}, Case{1080, 1135, "port"}, Case{0, 1920, ""}, Case{1920, 0, ""}})
        EXPECT_EQ(pipeline::_orientation(c.w, c.h), c.want) << c.w << "x" << c.h;
}

// Keeps manifest, source map and probe results in step under one label; the pipeline's filter
// needs the three together.
struct Material {
    ShotManifest manifest{"t"};
    pipeline::SourceMap map;
    std::map<std::string, ffmpeg::Probe> probes;
    void add(const std::string& label, int w, int h, int usable_shots, int rotation = 0) {
        ffmpeg::Probe p;
        p.width = w;
        p.height = h;
        p.rotation = rotation;
        probes[label] = p;
        map.emplace_back(label, "/m/" + label);
        // Numbering by the current size of the manifest keeps ids distinct across several add()
        // calls.
        for (int i = 0; i < usable_shots; ++i)
            manifest.shots.push_back(make_shot("S" + std::to_string(manifest.shots.size()), label));
    }
    pipeline::Prober prober() const {
        return [this](const fs::path& p) {
            // The map holds paths like /m/p.mp4, so the file name leads back to the label. A label
            // without a probe acts as an unreadable file.
            auto it = probes.find(p.filename().string());
            if (it == probes.end()) throw ffmpeg::FfmpegError("不能读");
            return it->second;
        };
    }
};

TEST(AspectFilter, NarrowsOnlyWithEnoughShots) {
    struct Case {
        const char* aspect;
        int portrait, landscape, square;
        bool rotated;  // the landscape-stored file is a phone video turned 90 degrees
        int kept;      // shots in the result
        std::vector<std::string> lines;
    };
    // Eight matching shots are enough to filter and six are not, in which case the whole set of 18
    // stays. When every shot matches nothing is logged, as in the rotated case, where 2 portrait
    // shots and 6 turned ones make 8. The odd 7:3 is expected to keep the portrait shots.
    const Case cases[] = {
        {"9:16", 12, 6, 0, false, 12, {"    · 9:16 只用同朝向的素材：12/18 个可用镜头"}},
        {"16:9", 12, 6, 0, false, 18, {"    · 16:9 同朝向只有 6 个可用镜头 —— 不过滤（宁可有模糊边，也不能没画面）"}},
        {"16:9", 4, 8, 0, false, 8, {"    · 16:9 只用同朝向的素材：8/12 个可用镜头"}},
        {"9:16", 9, 0, 0, false, 9, {}},
        {"9:16", 2, 6, 0, true, 8, {}},
        {"1:1", 6, 6, 8, false, 8, {"    · 1:1 只用同朝向的素材：8/20 个可用镜头"}},
        {"7:3", 12, 6, 0, false, 12, {"    · 7:3 只用同朝向的素材：12/18 个可用镜头"}},
    };
    for (const auto& c : cases) {
        Material m;
        m.add("p.mp4", 1080, 1920, c.portrait);
        if (c.rotated)
            m.add("l.mp4", 1920, 1080, c.landscape, 90);
        else
            m.add("l.mp4", 1920, 1080, c.landscape);
        // With a count of zero this adds a source and its probe but no shots.
        m.add("s.mp4", 1080, 1080, c.square);
        std::vector<std::string> lines;
        auto got = pipeline::manifest_for_aspect(
            m.manifest, m.map, c.aspect, [&](const std::string& l) { lines.push_back(l); }, m.prober());
        EXPECT_EQ(got.shots.size(), static_cast<size_t>(c.kept)) << c.aspect;
        EXPECT_EQ(lines, c.lines) << c.aspect;
        // The filter returns a new manifest; the one passed in must keep its shots for the other
        // aspects.
        EXPECT_EQ(m.manifest.shots.size(), static_cast<size_t>(c.portrait + c.landscape + c.square));
    }
}

TEST(AspectFilter, StillsUnreadableAndUnusableShotsStay) {
    Material m;
    // Eight portrait shots are enough for the filter to act; with fewer, nothing would be removed
    // and the check on K3 would prove nothing.
    m.add("p.mp4", 1080, 1920, 8);
    m.add("l.mp4", 1920, 1080, 0);
    auto still = make_shot("K1", "l.mp4");
    still.is_still = true;
    auto bad = make_shot("K2", "p.mp4", 0, 3, false);
    auto gone = make_shot("K3", "l.mp4");
    auto unknown = make_shot("K4", "broken.mp4");
    m.map.emplace_back("broken.mp4", "/m/broken.mp4");  // its probe fails
    m.manifest.shots.insert(m.manifest.shots.end(), {still, bad, gone, unknown});
    // The log callback is empty here, so the filter has to cope without one.
    auto got = pipeline::manifest_for_aspect(m.manifest, m.map, "9:16", {}, m.prober());
    std::vector<std::string> ids;
    for (const auto& s : got.shots) ids.push_back(s.shot_id);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "K1"), 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "K2"), 1);
    // The one shot that goes: usable, moving and known to be landscape. The still from the same
    // file stays, and so does K4, whose orientation cannot be found out.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "K3"), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "K4"), 1);
}

}  // namespace
}  // namespace plinvar::testing
