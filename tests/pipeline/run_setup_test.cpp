// The batch run's start: tools, signature, caches, profile and screening.
#include <gtest/gtest.h>

#include "media/ffmpeg_error.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"
#include "pipeline/fixture.hpp"

namespace plinvar::testing {
namespace {

using pipeline::Pipeline;
using pipeline::RunOptions;

json::Value read_json(const fs::path& p) { return json::parse(files::read_text(p)); }

// Four runs share one work folder, each with a new Pipeline. The call counters are never reset, so
// they are totals over the runs (1, 1, 2, 2), while the log lines are cleared before each later
// run.
TEST(RunSetup, BuildsThenReusesThenResets) {
    Harness h;
    {
        Pipeline p = h.make();
        p.run(h.files);
    }
    // A first run has no earlier signature to differ from, so it must not report changed material.
    EXPECT_FALSE(h.has_prefix("  素材或说明已更换"));
    EXPECT_EQ(h.calls["understand"], 1);
    EXPECT_EQ(h.calls["profile"], 1);
    EXPECT_EQ(read_json(h.work / "state.json")["stage"], "delivered");
    for (const char* f : {"shot_manifest.json", "profile.json", "source_map.json", "matrix.json", "reshoot.json",
                          "RESHOOT.txt", "report.json"})
        EXPECT_TRUE(fs::exists(h.work / f)) << f;
    // Kept as text to show that the run which reuses the manifest leaves its label map the same to
    // the byte.
    const auto map1 = files::read_text(h.work / "source_map.json");

    // Same material and options: both caches reused once each, no model work.
    h.lines.clear();
    {
        Pipeline p = h.make();
        p.run(h.files);
    }
    EXPECT_EQ(h.calls["understand"], 1);
    EXPECT_EQ(h.calls["profile"], 1);
    EXPECT_EQ(h.count("  ↻ 复用已有 shot_manifest.json"), 1);
    EXPECT_EQ(h.count("  ↻ 复用已有 profile.json"), 1);
    EXPECT_EQ(files::read_text(h.work / "source_map.json"), map1);

    // Another category: reset, everything built again.
    h.lines.clear();
    RunOptions o;
    // The files stay the same; the category alone is enough to change the signature and drop both
    // caches.
    o.category = "tile";
    {
        Pipeline p = h.make();
        p.run(h.files, o);
    }
    EXPECT_EQ(h.count("  素材或说明已更换 → 丢弃上一批的理解结果，重新分析"), 1);
    EXPECT_EQ(h.calls["understand"], 2);
    EXPECT_EQ(h.calls["profile"], 2);

    // Re-roll on unchanged material: the understanding and profile stay.
    h.lines.clear();
    // The options still hold the category of the run before. Without it the signature would change
    // again, and the re-roll would become a full reset.
    o.reroll = true;
    fs::create_directories(h.work / "edl");
    // A planted leftover shows that the folder was emptied; the folder's own presence would not,
    // since a run writes its cuts there again.
    files::write_atomic(h.work / "edl" / "old.json", "{}");
    {
        Pipeline p = h.make();
        p.run(h.files, o);
    }
    EXPECT_EQ(h.count("  ↻ 换一批：沿用已有的理解结果，只重新编排"), 1);
    EXPECT_FALSE(fs::exists(h.work / "edl" / "old.json"));
    EXPECT_EQ(h.calls["understand"], 2);
    EXPECT_EQ(h.calls["profile"], 2);
}

TEST(RunSetup, CachedManifestWithoutItsLabelsIsRebuilt) {
    Harness h;
    {
        Pipeline p = h.make();
        p.run(h.files);
    }
    // Only the label map goes; the manifest and the signature stay. The manifest names its sources
    // by label, so without the map it can't be tied to the files and the understanding runs a
    // second time.
    fs::remove(h.work / "source_map.json");
    {
        Pipeline p = h.make();
        p.run(h.files);
    }
    EXPECT_EQ(h.calls["understand"], 2);
    EXPECT_TRUE(h.has_prefix("  ⚠ source_map.json 缺失或对不上素材"));
}

TEST(RunSetup, ScreeningFailureOnlyWarns) {
    Harness h;
    h.scan_throws = true;
    Pipeline p = h.make();
    // The exception from the screening ends up as the tail of one warning line, and the run goes
    // on to a report that counts both shots.
    auto report = p.run(h.files);
    EXPECT_EQ(h.count("  ⚠ 画面内容检查失败（照常出片，交付前人工看一眼画面）：模型挂了"), 1);
    EXPECT_EQ(report["shots"], 2);
}

TEST(RunSetup, ScreenedFindingsAreStored) {
    Harness h;
    h.scan_checked = 1;
    Pipeline p = h.make();
    files::write_atomic(h.tmp / "marker", "");
    // The step gets the manifest by reference and writes its finding into a shot. The run has to
    // save the manifest after this step, or the finding would be lost to later runs that reuse the
    // file.
    p.steps.scan = [](ShotManifest& m, const pipeline::SourceMap&, const fs::path&, ark::ArkClient*, const say::Log&,
                      const std::string&) {
        m.shots[0].contact_info = {"138 0000 0000"};
        return contact::ScanResult{1, 1};
    };
    p.run(h.files);
    // Read back from disk, as the next run would do it.
    auto m = ShotManifest::from_json(files::read_text(h.work / "shot_manifest.json"));
    EXPECT_EQ(m.shots[0].contact_info, std::vector<std::string>{"138 0000 0000"});
}

TEST(RunSetup, MissingToolEndsBeforeAnythingIsWritten) {
    Harness h;
    Pipeline p = h.make();
    // The tool check must come before the signature and the first stage record, so a run that
    // can't start leaves neither behind.
    p.steps.check_tools = [] { throw ffmpeg::FfmpegError("找不到 ffprobe，请先安装并加入 PATH"); };
    EXPECT_THROW(p.run(h.files), ffmpeg::FfmpegError);
    EXPECT_FALSE(fs::exists(h.work / "state.json"));
    EXPECT_FALSE(fs::exists(h.work / "material.sig"));
}

TEST(RunSetup, OwnBrand) {
    struct Case {
        std::optional<std::string> brand, text;
        const char* want;
    };
    // The two parts are joined by one space, and an absent part adds none. Nothing is trimmed: a
    // brand of two blanks comes back as two blanks.
    for (const auto& c : {Case{"欧派", "欧派衣柜", "欧派 欧派衣柜"}, Case{std::nullopt, "瓷砖", "瓷砖"},
                          Case{"欧派", std::nullopt, "欧派"}, Case{"", "", ""}, Case{std::nullopt, std::nullopt, ""},
                          Case{"  ", std::nullopt, "  "}}) {
        models::ProductProfile p;
        p.brand_name = c.brand;
        EXPECT_EQ(pipeline::own_brand(p, c.text), c.want);
    }
}

TEST(RunSetup, OwnBrandReachesTheScreening) {
    Harness h;
    Pipeline p = h.make();
    // The brand comes from the profile step and the text from the run's options, so the screening
    // can run only once the profile is there. The counter's key holds the joined text it was
    // given.
    p.steps.build_profile = [](ark::ArkClient*, const ShotManifest&, const std::optional<std::string>&,
                               const say::Log&) {
        models::ProductProfile pr;
        pr.brand_name = "欧派";
        return pr;
    };
    RunOptions o;
    o.product_url_text = "欧派衣柜";
    p.run(h.files, o);
    EXPECT_EQ(h.calls["brand:欧派 欧派衣柜"], 1);
}

}  // namespace
}  // namespace plinvar::testing
