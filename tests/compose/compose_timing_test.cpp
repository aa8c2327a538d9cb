// Steps that re-lay the picture: automatic speed, voice-led retiming and the
// tail trim, with censor patches following their clips.
#include <gtest/gtest.h>

#include "compose/compose_timing.hpp"
#include "compose/pacing.hpp"
#include "core/num.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"

namespace plinvar::compose {
namespace {

using Lines = std::vector<std::string>;

// Compact form of a clip: source in and out, position on the timeline and play speed. Leaving the
// speed out gives 1.0.
struct Span {
    std::string shot;
    double in, out, start, speed = 1.0;
};

// Indexes run from 0 in list order, while start is taken as given, so a test can set up gaps that
// a step should close or keep. Speed is assigned after construction because the constructor call
// does not take it.
models::EDL edl_with(const std::vector<Span>& clips) {
    models::EDL e("p", "V001", "T1");
    int i = 0;
    for (const auto& s : clips) {
        e.timeline.emplace_back(i++, "body", s.shot, s.shot + ".mp4", s.in, s.out, s.start);
        e.timeline.back().speed = s.speed;
    }
    return e;
}

// The default shot is a medium static one with no roles, which auto_speed leaves at 1.0 in these
// tests. A shake of 0.0 leaves the quality field at its own default instead of writing a zero.
models::Shot timed_shot(const std::string& id, double start, double end, const std::string& size = "medium",
                        const std::string& move = "static", std::vector<std::string> roles = {}, double shake = 0.0) {
    models::Shot s(id, id + ".mp4", start, end);
    s.shot_size = size;
    s.camera_move = move;
    s.ad_role_fit = std::move(roles);
    if (shake) s.quality.shake = shake;
    return s;
}

// The returned sink holds a reference to l, so the vector must outlive it.
say::Log log_into(Lines& l) {
    return [&l](const std::string& s) { l.push_back(s); };
}

// The rows pin both edges of each limit: 1.49 s is left alone and 1.5 s is judged, while a shake
// of 0.35 still speeds up a wide shot and 0.36 does not. Shake does not hold back the slow-down of
// a proof close-up. An empty move counts as static, but "unknown" does not.
TEST(AutoSpeed, ChoiceTable) {
    struct Case {
        std::string name;
        // When false, auto_speed receives a null shot and must answer 1.0.
        bool has_shot;
        models::Shot s;
        double seconds, want;
    };
    const std::vector<Case> cases = {
        {"short clip never judged", true, timed_shot("S", 0, 9, "close_up", "static", {"proof"}), 1.49, 1.0},
        {"1.5 s proof close-up", true, timed_shot("S", 0, 9, "close_up", "static", {"proof"}), 1.5, 0.85},
        {"shaky proof close-up still slowed", true, timed_shot("S", 0, 9, "extreme_close_up", "", {"proof"}, 0.9), 3,
         0.85},
        {"wide static at the shake ceiling", true, timed_shot("S", 0, 9, "wide", "static", {}, 0.35), 3, 1.15},
        {"wide static above the ceiling", true, timed_shot("S", 0, 9, "wide", "static", {}, 0.36), 3, 1.0},
        {"wide with unknown move", true, timed_shot("S", 0, 9, "wide", "unknown"), 3, 1.0},
        {"wide with no move", true, timed_shot("S", 0, 9, "wide", ""), 3, 1.15},
        {"extreme wide, move none", true, timed_shot("S", 0, 9, "extreme_wide", "none"), 3, 1.15},
        {"close-up without proof", true, timed_shot("S", 0, 9, "close_up", "static", {"hook"}), 3, 1.0},
        {"no shot", false, timed_shot("S", 0, 9), 3, 1.0},
    };
    for (const auto& c : cases) EXPECT_EQ(pacing::auto_speed(c.has_shot ? &c.s : nullptr, c.seconds), c.want) << c.name;
}

// Changing any speed re-lays the whole timeline from zero, while changing none leaves the starts
// exactly as they were.
TEST(AutoSpeed, ReLaysEndToEnd) {
    models::ShotManifest m("p");
    m.shots = {timed_shot("S1", 0, 10, "close_up", "static", {"proof"}),
               timed_shot("S2", 0, 10, "wide", "static", {}, 0.1), timed_shot("S3", 0, 10)};
    // The first clip starts at 0.5 and there are gaps further on; all of these close once a speed
    // changes.
    auto e = edl_with({{"S1", 0, 2, 0.5}, {"S2", 0, 3, 3.0}, {"S3", 0, 1, 7.0}});
    Lines log;
    EXPECT_EQ(pacing::apply_auto_speed(e, m, log_into(log)), 2);
    EXPECT_EQ(e.timeline[0].speed, 0.85);
    EXPECT_EQ(e.timeline[1].speed, 1.15);
    EXPECT_EQ(e.timeline[2].speed, 1.0);
    EXPECT_DOUBLE_EQ(e.timeline[0].timeline_start, 0.0);
    // 2 s at 0.85 lasts 2.353 s. The next clip, 3 s at 1.15, lasts 2.609 s, so the third starts at
    // 4.962.
    EXPECT_DOUBLE_EQ(e.timeline[1].timeline_start, 2.353);
    EXPECT_DOUBLE_EQ(e.timeline[2].timeline_start, 4.962);
    EXPECT_EQ(log, Lines{"    · 智能调速：2 段（证据放慢、静止全景加快）"});

    // Speeds set earlier are kept; 0 plays as 1.0; nothing changed keeps the gaps.
    auto kept = edl_with({{"S2", 0, 2, 0.0, 1.2}, {"S2", 0, 2, 2.5, 0.9}, {"S3", 0, 2, 6.0, 0.0}});
    Lines none;
    EXPECT_EQ(pacing::apply_auto_speed(kept, m, log_into(none)), 0);
    EXPECT_TRUE(none.empty());
    EXPECT_DOUBLE_EQ(kept.timeline[1].timeline_start, 2.5);
    EXPECT_DOUBLE_EQ(kept.timeline[2].timeline_start, 6.0);
    EXPECT_EQ(kept.timeline[2].speed, 0.0);

    // A speed of 1.0005 is close enough to 1.0 to count as not yet set, so this wide clip is
    // raised to 1.15. The first clip's stored 0 must not be used as a divisor: it lasts 2 s, and
    // 2.0 + 2.609 gives 4.609.
    auto zero = edl_with({{"S3", 0, 2, 0.0, 0.0}, {"S2", 0, 3, 9.0, 1.0005}});
    EXPECT_EQ(pacing::apply_auto_speed(zero, m), 1);
    EXPECT_EQ(zero.timeline[0].speed, 0.0);
    EXPECT_DOUBLE_EQ(zero.timeline[1].timeline_start, 2.0);
    EXPECT_DOUBLE_EQ(zero.duration(), 4.609);
}

// The new picture aims to end 0.8 s after the last spoken line. In the first row the voice ends at
// 6.0, so the target is 6.8, and the cut at old time 4.0 moves to 3.35, where line "b" now begins.
TEST(RetimeToVoice, Table) {
    struct Case {
        std::string name;
        std::vector<Span> clips;
        std::vector<std::pair<std::string, double>> caps;
        std::vector<std::tuple<std::string, double, double>> voice;
        // For the sliding row the voice ends at 2.7, so 3.5 s are wanted, but the shot holds 2.0
        // s. The in-point moves back to 0 to use all of it, and the speed stops at 0.8, giving 2.5
        // s rather than the target. In the floor row, scaling 0.2 s by 1.8 / 2.2 would leave about
        // 0.16 s, so the clip gets 0.6 and the next one takes the remaining 1.2.
        std::vector<std::tuple<double, double, double, double>> want;  // in, out, start, speed
        // Old duration minus new, so it is negative when the picture grows: 1.5 - 2.5 = -1.0.
        double result;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"anchor where the second caption meets its line",
         {{"S1", 0, 4, 0}, {"S2", 0, 4, 4}},
         {{"a", 0.0}, {"b", 4.0}},
         {{"a", 0.0, 3.0}, {"b", 3.35, 6.0}},
         {{0, 3.35, 0, 1}, {0, 3.45, 3.35, 1}},
         1.2,
         "    ⇄ 画面跟着口播重排：8.0s → 6.8s（句间停顿 0.35s，参考片节奏按比例保留）"},
        {"short source slides back and slows to 0.8",
         {{"S3", 0.5, 2.0, 0}},
         {{"x", 0.0}},
         {{"y", 0.0, 2.7}},
         {{0, 2.0, 0, 0.8}},
         -1.0,
         "    ⇄ 画面跟着口播重排：1.5s → 2.5s（句间停顿 0.35s，参考片节奏按比例保留，1 片素材不够长轻微放慢）"},
        {"clip without a shot only gets a new out-point; 0.6 s floor",
         {{"NONE", 1.0, 1.2, 0}, {"NONE", 0, 2, 0.2}},
         {},
         {{"v", 0.0, 1.0}},
         {{1.0, 1.6, 0, 1}, {0, 1.2, 0.6, 1}},
         0.4,
         "    ⇄ 画面跟着口播重排：2.2s → 1.8s（句间停顿 0.35s，参考片节奏按比例保留）"},
    };
    models::ShotManifest m("p");
    // S3 is just 2 s long so that its row runs out of source. "NONE" is left out of the manifest
    // on purpose, so nothing is known about how much source that clip has.
    m.shots = {timed_shot("S1", 0, 20), timed_shot("S2", 0, 20), timed_shot("S3", 0, 2.0)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = edl_with(c.clips);
        for (const auto& [t, s] : c.caps) e.captions.emplace_back(t, s, s + 1);
        for (const auto& [t, s, en] : c.voice) e.voiceover.emplace_back(t, s, en);
        Lines log;
        EXPECT_DOUBLE_EQ(retime_to_voice(e, &m, log_into(log)), c.result);
        ASSERT_EQ(e.timeline.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); ++i) {
            const auto [in, out, start, speed] = c.want[i];
            EXPECT_DOUBLE_EQ(e.timeline[i].in_, in) << i;
            EXPECT_DOUBLE_EQ(e.timeline[i].out, out) << i;
            EXPECT_DOUBLE_EQ(e.timeline[i].timeline_start, start) << i;
            EXPECT_DOUBLE_EQ(e.timeline[i].speed, speed) << i;
        }
        // The stored target must follow the re-laid picture, not keep its earlier value.
        EXPECT_DOUBLE_EQ(e.output.target_duration, num::round_to(e.duration(), 2));
        EXPECT_EQ(log, Lines{c.log});
    }
    // Without a voiceover there is nothing to follow, so the result is 0.
    auto silent = edl_with({{"S1", 0, 4, 0}});
    EXPECT_EQ(retime_to_voice(silent, &m), 0.0);
}

// The cut is what lies beyond voice end + 0.8, capped at 3.5 s. In the first row 13.0 - 10.8 gives
// 2.2: clip C takes 2.0 of it and B loses the other 0.2. In the last row 0.4 s could go, but
// dropping B would remove 1.0 and shortening it would leave 0.6, so the picture stays as it is.
TEST(TrimTailSilence, Table) {
    struct Case {
        std::string name;
        std::vector<Span> clips;
        double voice_end;
        double result;
        // Out-points are in source seconds. At speed 2, cutting 3.5 s of picture takes 7 s of
        // source, so 32 becomes 25.
        std::vector<std::pair<double, double>> want;  // out, start per remaining clip
        std::string log;
    };
    const std::vector<Case> cases = {
        {"drops the last clip and shortens the one before",
         {{"A", 0, 9.5, 0}, {"B", 0, 1.5, 9.5}, {"C", 0, 2, 11}},
         10.0,
         2.2,
         {{9.5, 0}, {1.3, 9.5}},
         "    ✂ 结尾静音剪掉 2.2s（最后一句说完只留 0.8s，成片 10.8s）"},
        {"one long clip loses at most 3.5 s",
         {{"A", 0, 16, 0}},
         10.0,
         3.5,
         {{12.5, 0}},
         "    ✂ 结尾静音剪掉 3.5s（最后一句说完只留 2.5s，成片 12.5s）"},
        {"speed 2 loses twice the source",
         {{"A", 0, 32, 0, 2.0}},
         10.0,
         3.5,
         {{25.0, 0}},
         "    ✂ 结尾静音剪掉 3.5s（最后一句说完只留 2.5s，成片 12.5s）"},
        {"budget under 0.3 s", {{"A", 0, 11, 0}}, 10.0, 0.0, {{11, 0}}, ""},
        {"nothing can be cut", {{"A", 0, 10.2, 0}, {"B", 0, 1, 10.2}}, 10.0, 0.0, {{10.2, 0}, {1, 10.2}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = edl_with(c.clips);
        e.voiceover.emplace_back("v", 1.0, c.voice_end);
        // Against a new end of 10.8 these three cover a caption that can be cut back, one that
        // would have 0.1 s left, and one that starts too late. With a new end of 12.5 they fit as
        // they are.
        e.captions.emplace_back("keep", 9.0, 12.0);
        e.captions.emplace_back("short", 10.7, 12.0);
        e.captions.emplace_back("after", 11.5, 12.5);
        // Deliberately far from any real duration, so it shows whether the step rewrote the target
        // or left it alone.
        e.output.target_duration = 30.0;
        Lines log;
        EXPECT_DOUBLE_EQ(trim_tail_silence(e, log_into(log)), c.result);
        ASSERT_EQ(e.timeline.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_DOUBLE_EQ(e.timeline[i].out, c.want[i].first) << i;
            EXPECT_DOUBLE_EQ(e.timeline[i].timeline_start, c.want[i].second) << i;
            // Indexes must still match positions after clips have been dropped.
            EXPECT_EQ(e.timeline[i].index, (int)i);
        }
        if (c.log.empty()) {
            // When no cut is made, the captions and the target duration must stay untouched and
            // nothing is logged.
            EXPECT_TRUE(log.empty());
            EXPECT_EQ(e.captions.size(), 3u);
            EXPECT_EQ(e.output.target_duration, 30.0);
        } else {
            EXPECT_EQ(log, Lines{c.log});
            const double end = e.duration();
            EXPECT_EQ(e.output.target_duration, num::round_to(end, 2));
            for (const auto& cap : e.captions) EXPECT_LE(cap.end, end);
            EXPECT_EQ(e.captions.front().text, "keep");
        }
    }
}

// A censor patch timed to clip 2 must keep covering clip 2 whichever step
// re-lays the clips; otherwise the wrong seconds get blurred.
TEST(CensorPatches, FollowTheirClipThroughEveryStep) {
    models::ShotManifest m("p");
    m.shots = {timed_shot("S1", 0, 20, "close_up", "static", {"proof"}), timed_shot("S2", 0, 20, "wide", "static"),
               timed_shot("S3", 0, 20)};
    // Clip 2 spans 3.0 to 6.0, the same as the patch below. Clips 1 and 2 both qualify for a speed
    // change, so its start and its length both move.
    auto e = edl_with({{"S1", 0, 3, 0}, {"S2", 0, 3, 3}, {"S3", 0, 4, 6}});
    models::Overlay patch("censor_patch", 3.0, 6.0);
    patch.box = std::vector<double>{0.1, 0.1, 0.3, 0.2};
    e.overlays.push_back(patch);
    e.overlays.emplace_back("badge", 0.5, 2.0);
    // Reads e by reference, so it keeps working after e is replaced below. It relies on the patch
    // being overlay 0 and the badge overlay 1.
    auto covers_clip2 = [&](const char* step) {
        const auto& c = e.timeline[1];
        EXPECT_DOUBLE_EQ(e.overlays[0].start, c.timeline_start) << step;
        EXPECT_DOUBLE_EQ(e.overlays[0].end, c.timeline_end()) << step;
        EXPECT_DOUBLE_EQ(e.overlays[1].start, 0.5) << step;  // other overlays stay
    };

    ASSERT_EQ(pacing::apply_auto_speed(e, m), 2);
    covers_clip2("speed");

    e.captions.emplace_back("a", 0.0, 1.0);
    // 3.53 is about where clip 2 starts once clip 1 plays at 0.85 (3 / 0.85). Pairing this caption
    // with the line at 2.35 makes the retiming pull that cut earlier.
    e.captions.emplace_back("b", 3.53, 5.0);
    e.voiceover.emplace_back("a", 0.0, 2.0);
    e.voiceover.emplace_back("b", 2.35, 4.0);
    retime_to_voice(e, &m);
    covers_clip2("retime");

    // The trim shortens clip 2 and drops clip 3, whose own patch goes too.
    e = edl_with({{"S1", 0, 5, 0}, {"S2", 0, 4, 5}, {"S3", 0, 1, 9}});
    e.overlays = {patch, models::Overlay("badge", 0.5, 2.0), patch};
    // The copied patches still carry the old times, so they are set to the new spans of clips 2
    // and 3.
    e.overlays[0].start = 5.0, e.overlays[0].end = 9.0;
    e.overlays[2].start = 9.0, e.overlays[2].end = 10.0;
    e.voiceover.emplace_back("a", 0.0, 5.0);
    // The voice ends at 5.0 and the picture at 10.0, so 4.2 s could go, but the cap is 3.5. Clip 3
    // gives 1.0 and clip 2 gives 2.5, which leaves clip 2 ending at 6.5.
    ASSERT_DOUBLE_EQ(trim_tail_silence(e), 3.5);
    ASSERT_EQ(e.timeline.size(), 2u);
    ASSERT_DOUBLE_EQ(e.timeline[1].timeline_end(), 6.5);
    covers_clip2("trim");
    // The patch on clip 2 and the badge remain; the patch on the dropped clip 3 must not linger
    // past the end.
    EXPECT_EQ(e.overlays.size(), 2u);
}

}  // namespace
}  // namespace plinvar::compose
