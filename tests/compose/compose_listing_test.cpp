// The edit listing written into the progress log, line for line.
#include <gtest/gtest.h>

#include "compose/compose_listing.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"

namespace plinvar::compose {
namespace {

using Lines = std::vector<std::string>;

// Runs log_edl with a sink that stores each line, so the tests can compare the listing as a whole,
// including order, spacing and rounding. The manifest may be null.
Lines listing(const models::EDL& e, const models::ShotManifest* m) {
    Lines out;
    log_edl(e, m, [&](const std::string& l) { out.push_back(l); });
    return out;
}

// Sections without entries print no heading either; 9:16 is the aspect of an EDL that sets none.
TEST(LogEdl, EmptyEdlIsOneHeaderLine) {
    models::EDL e("p", "V001", "T1");
    EXPECT_EQ(listing(e, nullptr), Lines{"    ── 剪辑明细 V001 · T1 · 9:16 · 0.0s ──"});
}

TEST(LogEdl, FullListing) {
    models::EDL e("p", "V002", "problem_solution");
    // Stored out of order: listed by start.
    e.timeline.emplace_back(1, "proof", "S002", "一个很长很长很长很长很长很长很长的素材文件名字啊啊啊.mp4", 2.0, 4.5,
                            3.0);
    e.timeline.back().speed = 1.02;
    e.timeline.back().transition_in.type = "fade";
    e.timeline.back().stabilize.on = true;
    e.timeline.back().reframe.fill = "crop_only";
    e.timeline.emplace_back(0, "hook", "S001", "a.mp4", 0.0, 3.0, 0.0);
    // A speed of zero gets no speed mark, while the 1.02 of the other clip does.
    e.timeline.back().speed = 0.0;
    // The double space differs from the voice line's single one, yet the caption counts as spoken;
    // it is printed with its own spacing.
    e.captions.emplace_back("Hello  there", 0.0, 2.0);
    e.captions.emplace_back("not spoken", 2.0, 4.0);
    e.voiceover.emplace_back("Hello there", 0.0, 2.0);
    // Starts at 1.5 while the line before ends at 2.0, hence the overlap of 0.50 s.
    e.voiceover.emplace_back("second", 1.5, 3.0);
    e.voiceover.back().tempo = 1.006;
    e.voiceover.emplace_back("third", 3.0, 4.0);
    // Rounds to 1.00 at two decimals, so no tempo is shown; 1.006 rounds to 1.01 and is.
    e.voiceover.back().tempo = 1.004;
    e.overlays.emplace_back("badge", 0.5, 2.0);
    e.music.path = "/work/audio/bgm_abc.mp3";
    e.music.gain_db = -19.0;
    e.music.ducking = false;

    models::ShotManifest m("p");
    m.shots.emplace_back("S001", "a.mp4", 0.0, 5.0);
    m.shots.back().caption = "桌面上的产品特写";
    // The clip on S002 names another source file, so b.mp4 is listed as unused: sources are
    // compared, not shot ids.
    m.shots.emplace_back("S002", "b.mp4", 0.0, 5.0);
    m.shots.emplace_back("S003", "zz_unused_source_label_long_name.mp4", 0.0, 5.0);
    m.shots.emplace_back("S004", "c_unusable.mp4", 0.0, 5.0);
    m.shots.back().usable = false;
    for (auto& s : m.shots) s.usable = s.shot_id != "S004";

    // Clip names are cut to 26 characters, not bytes, and unused names to 24. The unusable shot's
    // source is left out.
    const Lines want = {
        "    ── 剪辑明细 V002 · problem_solution · 9:16 · 5.5s ──",
        "      [  0.0-  3.0] hook     a.mp4                        取   0.0-  3.0s 填充=blur_bg",
        "                 「桌面上的产品特写」",
        "      [  3.0-  5.5] proof    一个很长很长很长很长很长很长很长的素材文件名字啊啊啊   取   2.0-  4.5s 转场=fade "
        "防抖 变速×1.02",
        "    ── 字幕 2 条 ──",
        "      [  0.0-  2.0] ♪ Hello  there",
        "      [  2.0-  4.0] （无配音） not spoken",
        "    ── 旁白 3 句 ──",
        "      [  0.0-  2.0] Hello there",
        "      [  1.5-  3.0] @1.01× second  ⚠ 与上一句重叠 0.50s",
        "      [  3.0-  4.0] third",
        "    ── 叠加层 1 个 ──",
        "      [  0.5-  2.0] badge",
        "    ── BGM bgm_abc.mp3 -19.0dB  ──",
        "    ── 这条片没用到的素材：b.mp4, zz_unused_source_label_l",
    };
    EXPECT_EQ(listing(e, &m), want);
}

}  // namespace
}  // namespace plinvar::compose
