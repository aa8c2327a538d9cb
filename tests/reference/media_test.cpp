// The detector vote and the transition rule on real ffmpeg runs over tiny
// generated clips.
#include <gtest/gtest.h>

#include <fstream>

#include "core/files.hpp"
#include "reference/reference.hpp"
#include "support/media_gen.hpp"
#include "support/temp_dir.hpp"

using namespace plinvar;
using plinvar::testing::run_ffmpeg;
using plinvar::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Two 1.2 s colour panels joined at 1.2 s through `join` (a filter graph over
// [0:v] and [1:v] ending in [v]).
fs::path two_panels(const fs::path& out, const std::string& join) {
    // Each panel has 1.2 x 25 = 30 frames. `join` has to name its output [v], since that label is
    // what gets mapped into the file.
    run_ffmpeg({"-f", "lavfi", "-i", "color=c=white:size=160x90:rate=25:duration=1.2", "-f", "lavfi", "-i",
                "color=c=red:size=160x90:rate=25:duration=1.2", "-filter_complex", join, "-map", "[v]", "-c:v",
                "libx264", "-pix_fmt", "yuv420p", out.string()},
               out);
    return out;
}

struct MediaSuite : ::testing::Test {
    static inline std::unique_ptr<TempDir> dir;
    static void SetUpTestSuite() {
        dir = std::make_unique<TempDir>("refmedia");
        two_panels(*dir / "cut.mp4", "[0:v][1:v]concat=n=2:v=1[v]");
        // The first panel reaches black at 1.08 + 0.12 = 1.2 s and the second rises from black at
        // once, so the dark frames lie around the join.
        two_panels(*dir / "fade.mp4",
                   "[0:v]fade=t=out:st=1.08:d=0.12[a];[1:v]fade=t=in:st=0:d=0.12[b];[a][b]concat=n=2:v=1[v]");
        // A 0.24 s blend (6 frames) inside the 0.7 s window.
        two_panels(*dir / "dissolve.mp4", "[0:v][1:v]xfade=transition=fade:duration=0.24:offset=0.96[v]");
    }
    static void TearDownTestSuite() { dir.reset(); }
};

}  // namespace

TEST_F(MediaSuite, ClassifiesCutFadeAndDissolve) {
    const std::vector<std::pair<std::string, double>> cases{{"cut", 1.2}, {"fade", 1.2}, {"dissolve", 1.08}};
    // `kind` is both the file name and the expected answer, so the clips must be named after their
    // transitions.
    for (const auto& [kind, at] : cases)
        EXPECT_EQ(reference::classify_transition((*dir / (kind + ".mp4")).string(), at), kind) << kind;
}

TEST_F(MediaSuite, DetectorVotesOnTheRealCut) {
    std::vector<std::string> lines;
    auto [cuts, conf] =
        reference::detect_scenes_stable(*dir / "cut.mp4", [&](const std::string& l) { lines.push_back(l); });
    ASSERT_EQ(cuts.size(), 1u);
    // At 25 frames per second one frame is 0.04 s, so the tolerance allows the cut to be off by
    // one frame.
    EXPECT_NEAR(cuts[0], 1.2, 0.05);
    EXPECT_DOUBLE_EQ(conf, 1.0);
    EXPECT_EQ(lines, std::vector<std::string>{"    镜头切分：2 段（5/5 个灵敏度一致，置信度 1.0）"});
}

TEST_F(MediaSuite, TruncatedFileFailsEveryPassInsteadOfVotingNoCut) {
    const std::string whole = files::read_bytes(*dir / "cut.mp4");
    const fs::path broken = *dir / "broken.mp4";
    // Half the bytes give a file that exists but cannot be decoded properly, so the failure has to
    // come from the run itself and not from a missing path.
    files::write_atomic(broken, std::string_view(whole).substr(0, whole.size() / 2));
    std::vector<std::string> lines;
    auto [cuts, conf] = reference::detect_scenes_stable(broken, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_TRUE(cuts.empty());
    // The confidence is what separates this from a clip without cuts: both have an empty list, but
    // five agreeing passes would give 1.0.
    EXPECT_DOUBLE_EQ(conf, 0.0);
    EXPECT_TRUE(lines.empty());
}
