// `zorv render` on an EDL that a batch left in its work folder.
#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_measure.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"
#include "pipeline/fixture.hpp"
#include "support/media_gen.hpp"
#include "zorv_process.hpp"

namespace plinvar::cli {
namespace {

using plinvar::testing::Harness;
using plinvar::testing::make_shot;
using testing::Outcome;
using testing::run_zorv;

// A batch whose stand-in voice engine writes its line into <work>/audio, as the
// real one does; the silent footage leaves the voice as the only sound.
TEST(ZorvRenderBatchEdl, RendersWithTheBatchVoiceAndRefusesOutsideMedia) {
    Harness h;
    for (const char* name : {"a.mp4", "b.mp4"}) {
        plinvar::testing::VideoOptions o;
        o.audio = false;
        plinvar::testing::make_test_video(h.tmp / "src" / name, 1.5, "90x160", o);
    }
    h.shots = {make_shot("S001", "a.mp4", 0, 1.5), make_shot("S002", "b.mp4", 0, 1.5)};
    models::Variant v("V001", "pain_first", "lookbook_v1");
    v.aspect = "1:1";
    h.plan = {v};
    pipeline::Pipeline p = h.make();
    p.steps.attach_audio = [](models::EDL& e, const json::Value&, const fs::path& work, const models::ShotManifest&,
                              const models::ProductProfile&, ark::ArkClient*, const say::Log&) {
        fs::create_directories(work / "audio");
        const fs::path line = plinvar::testing::make_sine_audio(work / "audio" / "vo_000.wav", 2.0, 330.0);
        models::VoiceOver vo("Hello there", 0.2, 2.2);
        vo.path = line.string();
        e.voiceover = {vo};
    };
    p.run(h.files);
    fs::path edl;
    for (const auto& e : fs::directory_iterator(h.work / "edl"))
        if (e.path().filename().string().rfind("V001", 0) == 0) edl = e.path();
    ASSERT_FALSE(edl.empty()) << text::join(h.lines, "\n");
    ASSERT_NE(files::read_text(edl).find("/audio/vo_000.wav"), std::string::npos)
        << files::read_text(edl) << text::join(h.lines, "\n");

    const fs::path out = h.tmp / "again" / "V001.mp4";
    const Outcome r = run_zorv({"render", edl.string(), (h.work / "source_map.json").string(), out.string()});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const auto loud = ffmpeg::loudness(out);
    ASSERT_TRUE(loud.has_value());
    EXPECT_GT(*loud, -30.0);

    // The same EDL copied out of the work folder belongs to no batch: its voice is refused.
    const fs::path loose = h.tmp / "loose" / "V001.json";
    fs::create_directories(loose.parent_path());
    fs::copy_file(edl, loose);
    const Outcome refused =
        run_zorv({"render", loose.string(), (h.work / "source_map.json").string(), (h.tmp / "x.mp4").string()});
    EXPECT_NE(refused.code, 0);
    EXPECT_NE((refused.out + refused.err).find("素材文件不在工作区里，不能用"), std::string::npos)
        << refused.out << refused.err;
}

}  // namespace
}  // namespace plinvar::cli
