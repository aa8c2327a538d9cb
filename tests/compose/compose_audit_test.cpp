// Caption and pace audits, sound-effect picks kept off the voice, and cuts
// snapped to the beat.
#include <gtest/gtest.h>

#include <cmath>

#include "compose/compose_audit.hpp"
#include "compose/compose_sfx.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"

namespace plinvar::compose {
namespace {

using Lines = std::vector<std::string>;
using Timed = std::vector<std::tuple<std::string, double, double>>;

// The sink keeps a reference to the given vector, so that vector must outlive the returned Log.
// Lines arrive in the order they are logged, which lets tests compare the whole log or look at its
// front and back.
say::Log into(Lines& l) {
    return [&l](const std::string& s) { l.push_back(s); };
}

// Builds an EDL with only text tracks and a language; the timeline stays empty, so callers that
// need clips use another builder. Each triple is text, start and end in seconds, passed through
// unchecked, which lets a case hold an end before its start, or NAN.
models::EDL edl_of(const Timed& caps, const Timed& voice, const std::string& lang = "en") {
    models::EDL e("p", "V001", "T1");
    for (const auto& [t, s, en] : caps) e.captions.emplace_back(t, s, en);
    for (const auto& [t, s, en] : voice) e.voiceover.emplace_back(t, s, en);
    e.output.language = lang;
    return e;
}

// Compares the full problem list, so the order of the findings, their exact wording and the number
// beside each are all pinned.
TEST(CaptionAudit, Table) {
    struct Case {
        std::string name;
        Timed caps, voice;
        std::vector<AuditProblem> want;
    };
    // In the third case the captions last 0.8, 1.0, 3.32 and -0.5 s, so three fall under 1.2 and
    // the shortest prints as -0.50. Starts of 0.7 against 0.8 and 1.68 against 1.70 make two
    // overlaps. In the fourth, extra spaces do not stop "hello world" from pairing, and its start
    // is 0.61 s late. Voiced text counts 11 + 8 + 8 = 27 characters, spaces included; the unvoiced
    // caption adds nothing to the 11 shown, hence 41%.
    const std::vector<Case> cases = {
        {"no captions", {}, {{"a", 0, 1}}, {}},
        {"1.2 s is not a flash; touching and 0.01 s overlaps are fine",
         {{"a", 0.0, 1.2}, {"b", 1.2, 3.01}, {"c", 3.0, 5.0}},
         {},
         {}},
        {"flashes and overlaps only without voice",
         {{"a", 0.0, 0.8}, {"b", 0.7, 1.7}, {"c", 1.68, 5.0}, {"d", 6.0, 5.5}},
         {},
         {{"caption_flash", "3 条字幕停留不到 1.2s（最短 -0.50s）—— 观众读不完", 1.0},
          {"caption_overlap", "2 处字幕在时间上重叠 —— 后一条会盖住前一条", 1.5}}},
        {"unvoiced, uncaptioned, drift, coverage",
         {{"  hello   world ", 0.61, 3.0}, {"没人说的这一句字幕特别特别的长啊", 4.0, 6.0}},
         {{"hello world", 0.0, 2.0}, {"dup line", 3.0, 4.0}, {"dup line", 5.0, 6.0}},
         {{"caption_no_audio",
           "1 条字幕没有对应的旁白（第一条:「没人说的这一句字幕特别特别的」）—— 屏幕上有字、没人在说", 1.0},
          {"voice_no_caption", "2 句旁白没有字幕（第一句:「dup line」）—— 静音看的人接收不到", 1.0},
          {"caption_drift", "1 条字幕和它那句旁白错开超过 0.6s（最大 0.61s）", 1.5},
          {"caption_coverage", "念了 27 个字,屏幕上只出现 11 个（41%）—— 看着像字幕缺了", 2.0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(audit_captions(edl_of(c.caps, c.voice)), c.want);
    }
}

TEST(CaptionAudit, CoverageBoundaryAndDriftEdge) {
    // 11 shown against 20 voiced is exactly 0.55: fine. The voiced text is the
    // caption's voice_text, so the pairing still holds.
    auto e = edl_of({}, {{"aaaaaaaaaaaaaaaaaaaa", 0.0, 3.0}});
    // The caption starts 0.6 s after its voice line, exactly at the drift limit, so this one setup
    // checks that both limits are inclusive. Its shown text differs from the voice line, so only
    // voice_text can pair them.
    e.captions.emplace_back("bbbbbbbbbbb", 0.6, 3.0);
    e.captions.back().voice_text = "aaaaaaaaaaaaaaaaaaaa";
    EXPECT_TRUE(audit_captions(e).empty());
    // One character fewer gives 10 / 20 = 0.50, below the 0.55 limit. Only the shown text changes,
    // so pairing and drift stay as they were and coverage is the single finding.
    e.captions.back().text = "bbbbbbbbbb";
    ASSERT_EQ(audit_captions(e).size(), 1u);
    EXPECT_EQ(audit_captions(e)[0].detail, "念了 20 个字,屏幕上只出现 10 个（50%）—— 看着像字幕缺了");
}

// Checks codes and messages separately, so a failure shows whether the wrong rule fired or only
// its numbers or wording changed.
TEST(PaceAudit, Table) {
    struct Case {
        std::string name;
        Timed voice;
        std::string lang;
        std::vector<double> tempos;
        std::vector<std::string> codes;
        std::vector<std::string> details;
    };
    // The repeated character takes several bytes in UTF-8, so the expected speeds hold only if the
    // audit counts characters, not bytes.
    auto zh = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "字";
        return s;
    };
    // Speed is characters over speaking time, without the pauses: 30 characters in 2.5 + 2.5 s is
    // 6.0, while including the 0.5 s gap would give about 5.45 and pass. Both ends of 3.2 to 5.6
    // are comfortable (16 / 5 and 28 / 5). For pauses, a half share alone is not enough: 1 of 2
    // passes but 3 of 6 is reported. A line that starts before the previous one ends, as 2.9
    // against 3, counts as a short pause.
    const std::vector<Case> cases = {
        {"one fast line is never judged", {{zh(30), 0, 1}}, "zh", {1.4}, {}, {}},
        {"5.6 chars/s is comfortable", {{zh(14), 0, 2.5}, {zh(14), 3.0, 5.5}}, "zh-CN", {}, {}, {}},
        {"3.2 chars/s is comfortable", {{zh(8), 0, 2.5}, {zh(8), 3.0, 5.5}}, "zh", {}, {}, {}},
        {"6.0 chars/s is fast",
         {{zh(15), 0, 2.5}, {zh(15), 3.0, 5.5}},
         "zh",
         {},
         {"pace_too_fast"},
         {"旁白 6.0 字/秒,偏快（舒服区间 3.2~5.6）—— 听着像赶通告,字幕也会被挤短"}},
        {"slow",
         {{zh(5), 0, 2.5}, {zh(5), 3.0, 5.5}},
         "zh",
         {},
         {"pace_too_slow"},
         {"旁白 2.0 字/秒,偏慢（舒服区间 3.2~5.6）"}},
        {"English speed is not judged", {{zh(30), 0, 2.5}, {zh(30), 3.0, 5.5}}, "en", {}, {}, {}},
        {"two short pauses of two",
         {{"a", 0, 1}, {"b", 1.2, 2}, {"c", 2.1, 3}},
         "en",
         {},
         {"pace_no_breath"},
         {"2/2 处句间停顿不到 0.3s —— 整条像一口气念完,字幕跟着没有喘息的地方"}},
        {"one short pause of two", {{"a", 0, 1}, {"b", 1.2, 2}, {"c", 2.5, 3}}, "en", {}, {}, {}},
        {"two short pauses of six",
         {{"a", 0, 1}, {"b", 1.1, 2}, {"c", 2.1, 3}, {"d", 4, 5}, {"e", 6, 7}, {"f", 8, 9}, {"g", 10, 11}},
         "en",
         {},
         {},
         {}},
        {"three short pauses of six",
         {{"a", 0, 1}, {"b", 1.1, 2}, {"c", 2.1, 3}, {"d", 2.9, 5}, {"e", 6, 7}, {"f", 8, 9}, {"g", 10, 11}},
         "en",
         {},
         {"pace_no_breath"},
         {"3/6 处句间停顿不到 0.3s —— 整条像一口气念完,字幕跟着没有喘息的地方"}},
        {"forced tempo above 1.15; 0 counts as 1.0",
         {{"a", 0, 1}, {"b", 2, 3}, {"c", 4, 5}, {"d", 6, 7}},
         "en",
         {1.15, 1.2, 1.3, 0.0},
         {"pace_forced"},
         {"2 句被加速到 1.30× 才放得下 —— script 对这个片长来说太长了,该减字不该提速"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = edl_of({}, c.voice, c.lang);
        // Lines without a listed tempo keep their default. A case must not list more tempos than
        // voice lines, because the index goes straight into voiceover.
        for (size_t i = 0; i < c.tempos.size(); ++i) e.voiceover[i].tempo = c.tempos[i];
        const auto got = audit_pace(e);
        std::vector<std::string> codes, details;
        for (const auto& p : got) codes.push_back(p.code), details.push_back(p.detail);
        EXPECT_EQ(codes, c.codes);
        EXPECT_EQ(details, c.details);
    }
}

// Covers the logging wrappers: they return the problems they print, and a failure inside an audit
// becomes one warning and an empty result instead of an exception.
TEST(AuditLogging, ProblemsAndFailures) {
    auto e = edl_of({{"a", 0.0, 0.5}}, {});
    Lines log;
    EXPECT_EQ(log_caption_audit(e, into(log)).size(), 1u);
    EXPECT_EQ(log, Lines{"    ⚠ 字幕：1 条字幕停留不到 1.2s（最短 0.50s）—— 观众读不完"});

    // The pace audit works on the voice track, so the NAN in the second voice line is there to
    // make it fail too; a NAN in the caption alone would exercise only the caption audit.
    auto broken = edl_of({{"a", NAN, 1.0}}, {{"a", 0, 1}, {"b", NAN, 2}});
    Lines l2;
    EXPECT_TRUE(log_caption_audit(broken, into(l2)).empty());
    EXPECT_TRUE(log_pace_audit(broken, into(l2)).empty());
    ASSERT_EQ(l2.size(), 2u);
    // A match at position 0 makes this a prefix check, leaving the error text after the colon free
    // to change.
    EXPECT_EQ(l2[0].rfind("    ⚠ 字幕体检本身出错了（不影响出片）：", 0), 0u);
    EXPECT_EQ(l2[1].rfind("    ⚠ 语速体检本身出错了（不影响出片）：", 0), 0u);
}

TEST(KeepOffTheVoice, Table) {
    struct Case {
        std::string name;
        Timed voice;
        std::vector<SfxPick> picks, want;
        Lines log;
    };
    // A pick too close to speech goes 0.15 s outside the line: 2.05 becomes 2.0 + 0.15 and 0.95
    // becomes 1.0 - 0.15. A pick already 0.12 s clear, such as 0.88, is left alone although it is
    // nearer than 0.15. At 1.5 either side is 0.65 s away, so the pick is dropped. For 0.03 the
    // earlier place would be 0.1 - 0.15, below zero, and the later one is too far. Moved picks are
    // not sorted again, so 0.95 may follow 0.97.
    const std::vector<Case> cases = {
        {"no voice: unchanged", {}, {{1.234567, "fade"}}, {{1.234567, "fade"}}, {}},
        {"edges, moves and a drop",
         {{"v", 1.0, 2.0}},
         {{0.88, "a"}, {2.05, "b"}, {0.95, "c"}, {1.5, "d"}},
         {{0.88, "a"}, {2.15, "b"}, {0.85, "c"}},
         {"    ♪ 音效避让旁白：2 个挪开了、1 个没地方放，不配了"}},
        {"a moved pick keeps its place",
         {{"v", 1.1, 2.0}},
         {{0.97, "dissolve"}, {1.0, "fade"}},
         {{0.97, "dissolve"}, {0.95, "fade"}},
         {"    ♪ 音效避让旁白：1 个挪开了"}},
        {"never below zero", {{"v", 0.1, 1.0}}, {{0.03, "x"}}, {}, {"    ♪ 音效避让旁白：1 个没地方放，不配了"}},
        {"may move past the end", {{"v", 9.0, 9.95}}, {{9.9, "x"}}, {{10.1, "x"}}, {"    ♪ 音效避让旁白：1 个挪开了"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Lines log;
        EXPECT_EQ(_keep_off_the_voice(edl_of({}, c.voice), c.picks, into(log)), c.want);
        EXPECT_EQ(log, c.log);
    }
}

// Cuts must be in ascending order and lie before total, since each clip lasts until the next
// start. Cuts at 2, 4 and 6 with a total of 8 give four clips of 2 s.
models::EDL cuts_edl(const std::vector<std::pair<double, std::string>>& cuts, double total) {
    // The opening clip, then one clip per cut entering with that cut's kind.
    models::EDL e("p", "V001", "no-such-template");
    std::vector<double> starts{0.0};
    for (const auto& c : cuts) starts.push_back(c.first);
    starts.push_back(total);
    for (size_t i = 0; i + 1 < starts.size(); ++i) {
        e.timeline.emplace_back(static_cast<int>(i), "body", "S" + std::to_string(i), "a.mp4", 0.0,
                                starts[i + 1] - starts[i], starts[i]);
        // Cut i - 1 opens clip i, so the first clip gets no transition from here. An empty kind
        // leaves the clip's default transition in place.
        if (i > 0 && !cuts[i - 1].second.empty()) e.timeline.back().transition_in.type = cuts[i - 1].second;
    }
    return e;
}

TEST(SfxPositions, TransitionAndReferenceModes) {
    // Transition mode: only non-cut transitions, voice ignored.
    {
        auto e = cuts_edl({{2.0, "cut"}, {4.0, "fade"}, {6.0, "slideleft"}}, 8.0);
        // The voice covers the whole video, so both picks would be lost if this mode moved sounds
        // away from speech.
        e.voiceover.emplace_back("v", 0.0, 8.0);
        Lines log;
        const std::vector<SfxPick> want{{4.0, "fade"}, {6.0, "slideleft"}};
        EXPECT_EQ(_sfx_positions(e, into(log)), want);
        EXPECT_EQ(log, Lines{"    ♪ 转场音效 2 个（只配非硬切）"});
    }
    // Reference mode: marks scaled by 0.5, snapped, one per cut.
    {
        auto e = cuts_edl({{1.6, ""}, {5.0, "fade"}}, 15.0);
        // The video lasts 15 s against a reference of 30 s, so the marks land at 1.5, 5.0 and 5.1.
        // The first snaps to the cut at 1.6; the last two meet at the cut at 5.0, which takes only
        // one, so one mark is reported as dropped. A cut without a transition of its own gets
        // "whip", while the fade keeps its name.
        e.provenance["clone_sfx_marks"] = {3.0, 10.0, 10.2};
        e.provenance["clone_total"] = 30.0;
        Lines log;
        const std::vector<SfxPick> want{{1.6, "whip"}, {5.0, "fade"}};
        EXPECT_EQ(_sfx_positions(e, into(log)), want);
        EXPECT_EQ(log, Lines{"    ♪ 照参考片配音效 2 个（参考片 3 处，1 处对不上剪点已丢弃）"});
    }
    // Seven marks on seven cuts: the five earliest, with the density note.
    {
        std::vector<std::pair<double, std::string>> cuts;
        json::Value marks = json::Value::array();
        for (int i = 1; i <= 7; ++i) cuts.push_back({i * 2.0, "cut"}), marks.push_back(i * 2.0);
        auto e = cuts_edl(cuts, 16.0);
        e.provenance["clone_sfx_marks"] = marks;
        // Equal lengths make the scale 1, so each mark sits exactly on a cut and only the limit of
        // five can remove picks.
        e.provenance["clone_total"] = 16.0;
        Lines log;
        const auto got = _sfx_positions(e, into(log));
        ASSERT_EQ(got.size(), 5u);
        EXPECT_EQ(got.back(), (SfxPick{10.0, "whip"}));
        EXPECT_EQ(log, Lines{"    ♪ 照参考片配音效 5 个，超过 5 个的没配（密度过高会显廉价）"});
    }
    // A transition kind nobody knows never becomes a pick (nor a file name).
    {
        auto e = cuts_edl({{2.0, "../../x"}, {4.0, "fade"}}, 6.0);
        Lines log;
        EXPECT_EQ(_sfx_positions(e, into(log)), (std::vector<SfxPick>{{4.0, "fade"}}));
        EXPECT_EQ(log.front(), "    ⚠ 转场类型不认识，不配音效：../../x");
    }
}

// Runs the snap and then the clamp, as the snap may let a clip run slightly past its shot. Besides
// the new cut it checks what must survive the move: the end of the second clip, the overlay's
// alignment and clips that do not overlap.
TEST(SnapToBeats, Table) {
    // 110 BPM: beats every 0.545 s, tolerance 0.191 s; beats at 2.182 and 2.727.
    struct Case {
        std::string name;
        double cut;
        double shot_end;  // of the clip before the cut
        double want_cut;
        int moved;
    };
    // 2.30 is 0.118 s from the beat at 2.182 and moves; 2.40 is 0.218 s away and stays. 2.6 is
    // within tolerance of 2.727, but the first clip's shot ends at 2.6 and has no footage to fill
    // the extra time. With a shot end of 2.72 the overrun is only 0.007 s, which is allowed and
    // later trimmed by the clamp.
    const std::vector<Case> cases = {
        {"moves to the earlier beat", 2.30, 20, 2.182, 1},
        {"too far from any beat", 2.40, 20, 2.40, 0},
        {"within 0.01 s stays", 2.187, 20, 2.187, 0},
        {"later move past the shot's end stays", 2.6, 2.6, 2.6, 0},
        {"later move within 0.01 s of the shot's end goes", 2.70, 2.72, 2.727, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        models::EDL e("p", "V001", "T1");
        e.timeline.emplace_back(0, "hook", "A", "a.mp4", 0.0, c.cut, 0.0);
        e.timeline.emplace_back(1, "body", "B", "b.mp4", 5.0, 8.0, c.cut);
        e.timeline.back().speed = 2.0;
        // Replaces the out point given above so that the second clip ends at 4.0 on the timeline
        // for each cut. With a cut at 2.30 it uses 3.4 s of source, which at double speed plays
        // for 1.7 s.
        e.timeline.back().out = 5.0 + (4.0 - c.cut) * 2.0;
        models::ShotManifest m("p");
        m.shots = {models::Shot("A", "a.mp4", 0.0, c.shot_end), models::Shot("B", "b.mp4", 0.0, 20.0)};
        models::Overlay patch("censor_patch", c.cut, 4.0);
        e.overlays.push_back(patch);
        // Must be read before the snap, which edits the clips in place.
        const double end_before = e.timeline[1].timeline_end();
        Lines log;
        EXPECT_EQ(snap_to_beats(e, m, 110, into(log)), c.moved);
        _clamp_to_sources(e, m, into(log));
        EXPECT_DOUBLE_EQ(e.timeline[1].timeline_start, c.want_cut);
        EXPECT_NEAR(e.timeline[1].timeline_end(), end_before, 0.002);
        // An inequality, because clamping after an allowed overrun leaves a small gap: the first
        // clip ends at 2.72 and the second starts at 2.727.
        EXPECT_LE(e.timeline[0].timeline_end(), e.timeline[1].timeline_start + 1e-9);  // no overlap
        EXPECT_LE(e.timeline[0].out, c.shot_end);
        EXPECT_DOUBLE_EQ(e.overlays[0].start, e.timeline[1].timeline_start);  // the patch follows clip 2
        if (c.moved) {
            EXPECT_EQ(log.front(), "    ♪ 卡点：1/1 个剪点吸附到 110BPM 的节拍上");
        }
        if (c.name == "moves to the earlier beat") {
            // Starting 0.118 s earlier at double speed needs 0.236 s more source, so the in point
            // goes back from 5.0 to 4.764 and the clip's end stays put.
            EXPECT_NEAR(e.timeline[1].in_, 5.0 - 0.118 * 2, 1e-9);
        }
        if (c.name == "later move within 0.01 s of the shot's end goes") {
            EXPECT_EQ(log.back(), "    ⚠ 1 段被吸附推出了源镜头范围，已夹回");
        }
    }
    models::EDL one("p", "V001", "T1");
    one.timeline.emplace_back(0, "hook", "A", "a.mp4", 0.0, 3.0, 0.0);
    // A single clip has no cut to move, so the result is 0 even with a manifest that does not know
    // its shot.
    EXPECT_EQ(snap_to_beats(one, models::ShotManifest("p"), 110), 0);
}

TEST(ClampToSources, Table) {
    models::ShotManifest m("p");
    m.shots = {models::Shot("A", "a.mp4", 2.0, 6.0)};
    m.shots.back().is_still = false;
    struct Case {
        double in, out, want_in, want_out;
        int fixed;
    };
    // In the first case only the in point is moved, up to the shot's start at 2.0, and the out
    // point at 3.0 is kept, so the clip becomes shorter rather than sliding.
    const Case cases[] = {
        {1.0, 3.0, 2.0, 3.0, 1},              // before the shot's start
        {7.0, 8.0, 7.0, 7.1, 1},              // after its end: in stays, out = in + 0.1
        {2.0000005, 5.0, 2.0000005, 5.0, 0},  // within 1e-06: untouched
    };
    for (const auto& c : cases) {
        // A new EDL for each case, since the clamp changes the clip in place.
        models::EDL e("p", "V001", "T1");
        e.timeline.emplace_back(0, "hook", "A", "a.mp4", c.in, c.out, 0.0);
        EXPECT_EQ(_clamp_to_sources(e, m), c.fixed);
        EXPECT_DOUBLE_EQ(e.timeline[0].in_, c.want_in);
        EXPECT_DOUBLE_EQ(e.timeline[0].out, c.want_out);
    }
}

}  // namespace
}  // namespace plinvar::compose
