// Voice placement through a fake speech engine (and once through ffprobe on
// a generated MP3), and captions synced to the voice.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "compose/compose_voice.hpp"
#include "model/models_edl.hpp"
#include "services/audio.hpp"
#include "support/media_gen.hpp"
#include "support/temp_dir.hpp"

namespace plinvar::compose {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// One clip covers the whole picture, so duration sets the room available for the voice. Each
// caption lasts 2 s from its start.
models::EDL edl_of(double duration, const std::vector<std::pair<double, std::string>>& caps) {
    models::EDL e("p", "V001", "T1");
    e.timeline.emplace_back(0, "hook", "S001", "a.mp4", 0.0, duration, 0.0);
    for (const auto& [start, text] : caps) e.captions.emplace_back(text, start, start + 2.0);
    return e;
}

// Lengths by text; a text listed in `fail` throws, one in `blank` measures nothing.
struct Fake {
    // A text that gets measured must have an entry here, because len.at throws for an unknown one.
    std::map<std::string, double> len;
    std::string fail;
    std::string blank;
    // Makes each synthesis take a while, so that calls overlap when several workers run.
    int delay_ms = 0;
    // Atomic because synth may be called from several worker threads at once.
    std::atomic<int> calls{0};

    // The lambdas capture this, so the Fake must outlive the engine it hands out. synth returns a
    // path named after the text without creating a file, and measure recovers the text from that
    // name to look up its length.
    SpeechEngine engine(std::size_t workers = 4) {
        SpeechEngine e;
        e.synth = [this](const std::string& t, const fs::path& cache, const std::optional<std::string>&,
                         const std::string&) {
            ++calls;
            if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            if (t == fail) throw audio::AudioError("语音合成失败：HTTP 500");
            return cache / (t + ".mp3");
        };
        e.measure = [this](const fs::path& p) -> std::optional<double> {
            const std::string t = p.stem().string();
            if (t == blank) return std::nullopt;
            return len.at(t);
        };
        e.label = [](const std::string&, const std::optional<std::string>&) { return std::string("fake-tts"); };
        e.workers = workers;
        return e;
    }
};

struct Placed {
    std::string text;
    double start, end, tempo;
};

TEST(BuildVoiceover, PlacementTable) {
    struct Case {
        std::string name;
        double duration;
        std::vector<std::pair<double, std::string>> caps;
        std::map<std::string, double> len;
        // The line named in fail throws during synthesis, which ends the voiceover there. The one
        // in blank cannot be measured and is skipped alone, with later lines keeping their
        // numbers.
        std::string fail, blank;
        bool pack;
        // In the slot row, "one" has 2.0 - 0.45 = 1.55 s for 2.00 s of speech. At 1.08 it lasts
        // 1.85, so "two" starts at 2.30, 0.30 late. In the squeeze row, 1.15 replaces 1.08 instead
        // of adding to it: 2.00 / 1.15 = 1.74, ending at 4.74. In the drop row, 2.5 s from 3.0
        // would end after 5.0 even at 1.15, so "two" goes and "three" goes with it.
        std::vector<Placed> want;
        Lines log;
    };
    const std::vector<Case> cases = {
        {"each line at its caption",
         10.0,
         {{0.0, "one"}, {3.0, "two"}},
         {{"one", 2.0}, {"two", 2.0}},
         "",
         "",
         false,
         {{"one", 0.0, 2.0, 1.0}, {"two", 3.0, 5.0, 1.0}},
         {"    · 旁白1  0.00- 2.00 (2.00s)  「one」", "    · 旁白2  3.00- 5.00 (2.00s)  「two」"}},
        {"slot speed-up stops at 1.08 and pushes the next line",
         10.0,
         {{0.0, "one"}, {2.0, "two"}},
         {{"one", 2.0}, {"two", 1.0}},
         "",
         "",
         false,
         {{"one", 0.0, 1.85, 1.08}, {"two", 2.3, 3.3, 1.0}},
         {"    · 第 1 句加速 1.08× 跟上画面（2.00s → 1.85s，本段 1.55s）",
          "    · 旁白1  0.00- 1.85 (1.85s @1.08×)  「one」",
          "    · 旁白2  2.30- 3.30 (1.00s)  ⟶ 比字幕晚 0.30s  「two」"}},
        {"last line squeezed up to 1.15 to fit the picture",
         5.0,
         {{0.0, "one"}, {3.0, "two"}},
         {{"one", 2.0}, {"two", 2.0}},
         "",
         "",
         false,
         {{"one", 0.0, 2.0, 1.0}, {"two", 3.0, 4.74, 1.15}},
         {"    · 旁白1  0.00- 2.00 (2.00s)  「one」", "    · 第 2 句加速 1.08× 跟上画面（2.00s → 1.85s，本段 1.25s）",
          "    · 第 2 句轻微加速 1.15× 以放进片长", "    · 旁白2  3.00- 4.74 (1.74s @1.15×)  「two」"}},
        {"lines that cannot fit drop with every later one",
         5.0,
         {{0.0, "one"}, {3.0, "two"}, {4.0, "three"}},
         {{"one", 2.0}, {"two", 2.5}, {"three", 1.0}},
         "",
         "",
         false,
         {{"one", 0.0, 2.0, 1.0}},
         {"    · 旁白1  0.00- 2.00 (2.00s)  「one」", "    · 第 2 句加速 1.08× 跟上画面（2.50s → 2.31s，本段 0.55s）",
          "    ⚠ 时长不够，最后 2 句旁白没放进去（画面 5.0s，说不完）"}},
        {"a failing engine on the third line keeps the first two",
         20.0,
         {{0.0, "one"}, {3.0, "two"}, {6.0, "three"}, {9.0, "four"}},
         {{"one", 1.0}, {"two", 1.0}, {"four", 1.0}},
         "three",
         "",
         false,
         {{"one", 0.0, 1.0, 1.0}, {"two", 3.0, 4.0, 1.0}},
         {"    · 旁白1  0.00- 1.00 (1.00s)  「one」", "    · 旁白2  3.00- 4.00 (1.00s)  「two」",
          "    ⚠ 旁白生成失败（跳过剩余）：语音合成失败：HTTP 500"}},
        {"an unmeasurable line is skipped and the next keeps its caption",
         20.0,
         {{0.0, "one"}, {1.0, "two"}},
         {{"two", 1.0}},
         "",
         "one",
         false,
         {{"two", 1.0, 2.0, 1.0}},
         {"    ⚠ 量不出旁白 1 的长度，跳过这句", "    · 旁白2  1.00- 2.00 (1.00s)  「two」"}},
        {"pack mode: back to back from zero, past the end, no speed-up",
         3.0,
         {{1.0, "one"}, {1.2, "two"}},
         {{"one", 2.0}, {"two", 2.0}},
         "",
         "",
         true,
         {{"one", 0.0, 2.0, 1.0}, {"two", 2.35, 4.35, 1.0}},
         {"    · 旁白1  0.00- 2.00 (2.00s)  「one」", "    · 旁白2  2.35- 4.35 (2.00s)  ⟶ 比字幕晚 1.15s  「two」"}},
        {"blank captions give nothing", 10.0, {{0.0, "  "}, {2.0, ""}}, {}, "", "", false, {}, {}},
    };
    testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = edl_of(c.duration, c.caps);
        // clone_exact is the provenance flag that switches build_voiceover to pack mode.
        if (c.pack) e.provenance["clone_exact"] = true;
        // A new Fake for each row keeps the call count from carrying over.
        Fake f;
        f.len = c.len;
        f.fail = c.fail;
        f.blank = c.blank;
        Lines log;
        const auto got = build_voiceover(
            e, dir.path(), [&](const std::string& l) { log.push_back(l); }, f.engine());
        // Must stop the test on a mismatch, since the loop indexes both lists together.
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].text, c.want[i].text);
            EXPECT_DOUBLE_EQ(got[i].start, c.want[i].start);
            EXPECT_DOUBLE_EQ(got[i].end, c.want[i].end);
            EXPECT_DOUBLE_EQ(got[i].tempo, c.want[i].tempo);
            EXPECT_EQ(got[i].tts_model, "fake-tts");
            EXPECT_EQ(got[i].gain_db, -1.0);
            EXPECT_EQ(*got[i].path, (dir.path() / (c.want[i].text + ".mp3")).string());
        }
        EXPECT_EQ(log, c.log);
        // Blank captions have to be filtered out before synthesis, so the engine must not be
        // called at all.
        if (c.name == "blank captions give nothing") {
            EXPECT_EQ(f.calls.load(), 0);
        }
    }
}

// The spoken text is one line, so a line feed in the caption becomes a blank both in what the
// engine receives and in the stored line. The voice comes from provenance and the language from
// the output settings.
TEST(BuildVoiceover, LineFeedsBecomeBlanksAndVoiceAndLanguageReachTheEngine) {
    auto e = edl_of(10.0, {{0.0, "a\nb"}});
    e.output.language = "zh";
    e.provenance["voice"] = "v1";
    std::string seen_text, seen_lang;
    std::optional<std::string> seen_voice;
    SpeechEngine eng;
    eng.synth = [&](const std::string& t, const fs::path& d, const std::optional<std::string>& v,
                    const std::string& l) {
        seen_text = t;
        seen_voice = v;
        seen_lang = l;
        return d / "x.mp3";
    };
    eng.measure = [](const fs::path&) { return std::optional<double>(1.0); };
    // label takes the language first and the voice second, while synth takes them the other way
    // round. The expected "zh/v1" would show a swap.
    eng.label = [](const std::string& l, const std::optional<std::string>& v) { return l + "/" + v.value_or("-"); };
    // An empty log function is accepted, and the folder is just a path here because this engine
    // writes no file.
    const auto got = build_voiceover(e, "/tmp", {}, eng);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(seen_text, "a b");
    EXPECT_EQ(got[0].text, "a b");
    EXPECT_EQ(seen_voice, std::optional<std::string>("v1"));
    EXPECT_EQ(seen_lang, "zh");
    EXPECT_EQ(got[0].lang, "zh");
    EXPECT_EQ(got[0].tts_model, "zh/v1");
}

// The concurrent road must give exactly what one line at a time gives, also
// when a line fails or drops part-way.
TEST(BuildVoiceover, ConcurrentEqualsSequential) {
    std::vector<std::pair<double, std::string>> caps;
    std::map<std::string, double> len;
    for (int i = 0; i < 12; ++i) {
        const std::string t = "line" + std::to_string(i);
        caps.push_back({i * 2.0, t});
        // Lengths cycle from 1.2 to 1.8 s with captions 2 s apart. The usual slot is 1.55 s, so
        // some lines fit and others need the speed-up, which makes later starts depend on earlier
        // lines.
        len[t] = 1.2 + 0.15 * (i % 5);
    }
    for (const std::string fail : {"", "line7"}) {
        // 30 s has room for all twelve captions, while at 17 s the ones starting from 18 s on lie
        // outside the picture. Together with the failing line this covers both ways of stopping
        // early.
        for (const double duration : {30.0, 17.0}) {
            SCOPED_TRACE(fail + " " + std::to_string(duration));
            auto e1 = edl_of(duration, caps);
            Fake a, b;
            a.len = b.len = len;
            a.fail = b.fail = fail;
            b.delay_ms = 5;
            Lines la, lb;
            // Copied before e1 receives its voiceover, so both runs start from the same state.
            auto e2 = e1;
            e1.voiceover = build_voiceover(
                e1, "/tmp", [&](const std::string& l) { la.push_back(l); }, a.engine(1));
            e2.voiceover = build_voiceover(
                e2, "/tmp", [&](const std::string& l) { lb.push_back(l); }, b.engine(4));
            // Compares the whole EDLs, not just the placed lines, so any other difference between
            // the two runs shows up too.
            EXPECT_EQ(e1, e2);
            EXPECT_EQ(la, lb);
            // Guards against a hollow pass in which both runs logged nothing.
            EXPECT_FALSE(la.empty());
        }
    }
}

// Keeps the measuring function from default_speech and replaces synth and label, so a real file is
// measured but no speech is requested.
TEST(BuildVoiceover, MeasuresARealMp3) {
    testing::TempDir dir;
    const auto mp3 = testing::make_sine_audio(dir.path() / "line.mp3", 1.5);
    auto e = edl_of(10.0, {{1.0, "hello"}});
    SpeechEngine eng = default_speech();
    eng.synth = [&](const std::string&, const fs::path&, const std::optional<std::string>&, const std::string&) {
        return mp3;
    };
    eng.label = [](const std::string&, const std::optional<std::string>&) { return std::string("x"); };
    const auto got = build_voiceover(e, dir.path(), {}, eng);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_DOUBLE_EQ(got[0].start, 1.0);
    // The tolerance is needed because MP3 encoding works in whole frames and adds padding, so the
    // length is not exactly 1.5 s.
    EXPECT_NEAR(got[0].end - got[0].start, 1.5, 0.1);
}

// A matched caption takes its line's start, not below 0, and stays 0.35 s past the line's end, for
// at least 1.1 s in total: a line at 5.0 to 5.3 gives 5.0 to 6.1. Then a caption running into the
// next is cut to 0.08 s before it, but keeps at least 0.4 s, and none runs past the picture.
TEST(SyncCaptions, Table) {
    struct Case {
        std::string name;
        std::vector<std::tuple<std::string, double, double>> caps;   // text, start, end
        std::vector<std::tuple<std::string, double, double>> voice;  // text, start, end
        double picture;
        // In the repeated-text row both captions land on the line at 3.0. Cutting the first to
        // 2.92 would put its end before its start, so the 0.4 s minimum gives 3.4. In the
        // unmatched row "x" is cut to 3.0 - 0.08 = 2.92, and "b" stops at the picture's end, 4.0,
        // instead of 4.35.
        std::vector<std::pair<double, double>> want;
        // Counts captions whose start moved by more than 0.05 s. A cut end does not count, and a
        // smaller move such as 1.00 to 1.04 is still applied.
        int moved;
    };
    const std::vector<Case> cases = {
        {"hold after the line, minimum 1.1 s, start not below 0",
         {{"a", 0.5, 1.0}, {"b", 4.0, 4.5}},
         {{"a", -0.2, 2.0}, {"b", 5.0, 5.3}},
         20.0,
         {{0.0, 2.35}, {5.0, 6.1}},
         2},
        {"same text: every caption goes to the last line; overlap cut to 0.4 s",
         {{"a", 0.0, 1.0}, {"a", 5.0, 6.0}},
         {{"a", 1.0, 2.0}, {"a", 3.0, 4.0}},
         20.0,
         {{3.0, 3.4}, {3.0, 4.35}},
         2},
        {"unmatched caption keeps its start; overlap and end cut still apply",
         {{"x", 1.0, 9.0}, {"b", 2.0, 3.0}},
         {{"b", 3.0, 4.0}},
         4.0,
         {{1.0, 2.92}, {3.0, 4.0}},
         1},
        {"moves of 0.05 s or less are not counted", {{"a", 1.0, 2.35}}, {{"a", 1.04, 2.0}}, 20.0, {{1.04, 2.35}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = edl_of(c.picture, {});
        for (const auto& [t, s, en] : c.caps) e.captions.emplace_back(t, s, en);
        for (const auto& [t, s, en] : c.voice) e.voiceover.emplace_back(t, s, en);
        Lines log;
        EXPECT_EQ(sync_captions_to_voice(e, [&](const std::string& l) { log.push_back(l); }), c.moved);
        ASSERT_EQ(e.captions.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_DOUBLE_EQ(e.captions[i].start, c.want[i].first) << i;
            EXPECT_DOUBLE_EQ(e.captions[i].end, c.want[i].second) << i;
        }
        // The summary is logged just when something was counted, so the small move in the last row
        // stays silent.
        if (c.moved)
            EXPECT_EQ(log, Lines{"    · 字幕跟随旁白重排 " + std::to_string(c.moved) + " 条（消除累积漂移）"});
        else
            EXPECT_TRUE(log.empty());
    }
    // With no voiceover the captions keep their original times, including the 2 s length from
    // edl_of.
    auto none = edl_of(5.0, {{0.0, "a"}});
    EXPECT_EQ(sync_captions_to_voice(none), 0);
    EXPECT_DOUBLE_EQ(none.captions[0].end, 2.0);
}

}  // namespace
}  // namespace plinvar::compose
