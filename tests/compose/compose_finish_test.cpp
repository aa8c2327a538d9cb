// The finishing driver with spy stubs for every service and text rule, and
// the language and aspect siblings.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/num.hpp"

#include "compose/compose_finish.hpp"
#include "knowledge/templates.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"
#include "services/ark.hpp"
#include "support/chat_standin.hpp"

namespace plinvar::compose {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Stands in for the outside services and text rules that attach_audio and derive_sibling reach
// through FinishHooks, so the tests run without network or audio files. The flags and counters are
// read when a hook is called, so a test may set them before or after hooks(). Text rules, music
// and the recheck append to steps in call order; sound effects are only counted in sfx_calls, and
// speech leaves no record here, so it is judged by the voiceover list and the log. Each scenario
// needs a fresh Spy, because steps and sfx_calls add up over runs.
struct Spy {
    Lines steps;
    bool speech = true;
    bool music = true;
    bool measurable = true;
    int sfx_fail_at = 0;  // 1-based pick that throws; 0: none
    bool music_fails = false;
    int sfx_calls = 0;
    double music_seconds = 0.0;

    // The stubs that use state capture this, so the Spy must outlive the returned hooks and must
    // not be moved or copied in between: a copy would not receive the records.
    FinishHooks hooks() {
        FinishHooks h;
        h.speech_available = [this] { return speech; };
        h.music_available = [this] { return music; };
        h.speech.synth = [](const std::string& t, const fs::path& d, const std::optional<std::string>&,
                            const std::string&) { return d / (t + ".mp3"); };
        // Every voice line measures exactly 1.0 s, which makes the retimed lengths in the
        // scenarios predictable. With measurable off the file counts as unmeasured, which is not
        // the same as a length of zero.
        h.speech.measure = [this](const fs::path&) -> std::optional<double> {
            if (!measurable) return std::nullopt;
            return 1.0;
        };
        h.speech.label = [](const std::string&, const std::optional<std::string>&) { return std::string("fake"); };
        h.sfx = [this](const std::string& kind, const fs::path& d) -> std::optional<audio::Effect> {
            // Counts before comparing, so the throwing call is itself included: sfx_fail_at = 3
            // leaves sfx_calls at 3, and the default 0 can never match.
            ++sfx_calls;
            if (sfx_calls == sfx_fail_at) throw audio::AudioError("音效服务挂了");
            return audio::Effect{d / ("sfx_" + kind + ".mp3"), "lic-sfx"};
        };
        h.music = [this](double seconds, const fs::path& d, const std::string& mood, int bpm) {
            // Length and step are recorded before the possible throw, so a failed music call still
            // shows up in steps and that scenario can expect the full list.
            music_seconds = seconds;
            steps.push_back("music " + mood + " " + std::to_string(bpm));
            if (music_fails) throw audio::AudioError("音乐服务挂了");
            return audio::MusicBed{d / "bgm.mp3", "elevenlabs-music:0123456789abcdef0123456789", bpm};
        };
        h.clone_script = [this](models::EDL&, const models::ProductProfile*, ark::ArkClient*, const say::Log&) {
            steps.push_back("clone_script");
        };
        h.compliance = [this](models::EDL&, ark::ArkClient*, const say::Log&) { steps.push_back("compliance"); };
        // Like the real closing-line rule: one closing caption after the last.
        h.cta = [this](models::EDL& e, const say::Log&) {
            steps.push_back("cta");
            // Starting from zero covers an EDL without captions, where the closing line would run
            // from 0.2 to 3.0. If the last caption ends at 6.0, it runs from 6.2 to 9.0.
            double end = 0.0;
            for (const auto& c : e.captions) end = std::max(end, c.end);
            e.captions.emplace_back("Shop now", num::round_to(end + 0.2, 2), num::round_to(end + 3.0, 2));
            e.provenance["cta"] = "Shop now";
        };
        h.condense = [this](models::EDL&, ark::ArkClient*, const say::Log&) { steps.push_back("condense"); };
        h.revalidate = [this](models::EDL&, const models::ShotManifest&) {
            steps.push_back("revalidate");
            models::Validation v;
            // The recheck fails on purpose: the driver then has to log a warning and store the
            // result, and both can be told apart from a recheck that was never called.
            v.passed = false;
            v.errors = {"R02 ERROR: 总时长不对"};
            return v;
        };
        return h;
    }
};

// Six clips of 2 s laid end to end fill 0 to 12 s, and every clip but the first enters with a
// whip, giving five cuts. The old effect and old voice line are markers: a test that still finds
// them knows the driver kept the earlier list instead of replacing it.
models::EDL base_edl() {
    models::EDL e("p", "V001", "T1");
    for (int i = 0; i < 6; ++i) {
        e.timeline.emplace_back(i, "body", "S" + std::to_string(i), "a.mp4", 0.0, 2.0, i * 2.0);
        if (i > 0) e.timeline.back().transition_in.type = "whip";
    }
    e.captions.emplace_back("one", 0.0, 2.0);
    e.captions.emplace_back("two", 4.0, 6.0);
    e.provenance["pace"] = "fast";
    e.sfx.emplace_back("old.mp3", 1.0);
    e.voiceover.emplace_back("old", 0.0, 1.0);
    return e;
}

// Shot ids S0 to S5 match the clips of base_edl, and each shot offers 30 s of source where a clip
// uses 2 s, so retiming has room to lengthen a clip.
models::ShotManifest finish_manifest() {
    models::ShotManifest m("p");
    for (int i = 0; i < 6; ++i) m.shots.emplace_back("S" + std::to_string(i), "a.mp4", 0.0, 30.0);
    return m;
}

// rfind with position 0 can match only at the start of the line, so an expectation may stop before
// a changing tail such as a count or a length. An empty prefix would match any line, but nothing
// in an empty log.
bool has_prefix(const Lines& log, const std::string& p) {
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(p, 0) == 0; });
}

TEST(AttachAudio, DriverScenarios) {
    // Exact call order of an undisturbed run. Music follows the text rules because its length
    // depends on the cut they lead to, and the recheck comes last so that it judges the finished
    // EDL.
    const Lines full = {"clone_script", "compliance", "cta", "condense", "music upbeat_clean 128", "revalidate"};
    struct Case {
        std::string name;
        // Runs before attach_audio and may change the stubs, the EDL and the manifest flag, which
        // starts out true.
        std::function<void(Spy&, models::EDL&, bool&)> setup;  // bool: pass the manifest
        // Compared as a whole list, so an extra, missing or reordered call fails the scenario. The
        // log expectations are looser: they are prefixes, found anywhere in the log.
        Lines steps;
        std::vector<std::string> log_has;
        std::vector<std::string> log_lacks;
        std::function<void(const models::EDL&, const Lines&, const Spy&)> check;
    };
    // The rows are variations on the full run, mostly with a single change; the row without a
    // music service turns speech off as well. A nullptr check means the steps and the log say
    // enough. The BGM line in the first row shows the licence cut to 28 characters and closed with
    // an ellipsis.
    const std::vector<Case> cases = {
        {"full run",
         [](Spy&, models::EDL&, bool&) {},
         full,
         {"    ♪ 旁白 3 句（一条字幕一句，时长实测）",
          "    ♪ BGM upbeat_clean 128BPM  授权 elevenlabs-music:0123456789a…",
          "    ⚠ 成片复检没通过：R02 ERROR: 总时长不对"},
         {"    ⚠ 配音服务还没接通"},
         [](const models::EDL& e, const Lines&, const Spy& spy) {
             // One voice line per caption: "one", "two" and the closing line the cta stub adds.
             // The old line is gone because a new list was made.
             EXPECT_EQ(e.voiceover.size(), 3u);
             // The tail trim left 8.5 s and four cuts; the music is asked for the trimmed length.
             EXPECT_DOUBLE_EQ(e.duration(), 8.5);
             // The music runs one second past the picture: 8.5 + 1.0.
             EXPECT_DOUBLE_EQ(spy.music_seconds, 9.5);
             // One effect per remaining cut. The untrimmed timeline had five, and the old effect
             // is replaced, not added to.
             EXPECT_EQ(e.sfx.size(), 4u);
             EXPECT_EQ(e.sfx[0].kind, "whip");
             EXPECT_EQ(e.sfx[0].gain_db, -18.0);
             EXPECT_TRUE(e.music.ducking);
             EXPECT_EQ(e.music.gain_db, -19.0);
             EXPECT_EQ(e.music.fade_out, 1.2);
             EXPECT_EQ(e.provenance["bpm"], 128);
             EXPECT_FALSE(e.validation.passed);  // the finished EDL's own check is stored
         }},
        {"no speech: text rules, effects and music still run; the batch, not each video, says it",
         [](Spy& s, models::EDL&, bool&) { s.speech = false; },
         full,
         {},
         {"    ♪ 旁白", "    ⚠ 配音"},
         [](const models::EDL& e, const Lines&, const Spy& spy) {
             // Without speech the old voice line stays and nothing is retimed. The picture
             // therefore keeps its 12 s and all five cuts, and the music is asked for 12.0 + 1.0 =
             // 13.0 s.
             ASSERT_EQ(e.voiceover.size(), 1u);
             EXPECT_EQ(e.voiceover[0].text, "old");
             EXPECT_TRUE(e.music.path.has_value());
             EXPECT_EQ(e.sfx.size(), 5u);
             EXPECT_DOUBLE_EQ(spy.music_seconds, 13.0);
         }},
        {"no music service: no effects, no music, not a failure",
         [](Spy& s, models::EDL&, bool&) {
             s.speech = false;
             s.music = false;
         },
         {"clone_script", "compliance", "cta", "condense", "revalidate"},
         {},
         {"    ⚠ BGM", "    ⚠ 音效", "    ♪"},
         [](const models::EDL& e, const Lines&, const Spy& spy) {
             // The effects hook would have answered, so zero calls show that effects depend on
             // music_available too. The effect already in the EDL is left alone.
             EXPECT_EQ(spy.sfx_calls, 0);
             ASSERT_EQ(e.sfx.size(), 1u);
             EXPECT_EQ(e.sfx[0].path, "old.mp3");
             EXPECT_FALSE(e.music.path.has_value());
         }},
        {"exact clone: no clone script, retimed, no beat snap",
         [](Spy&, models::EDL& e, bool&) { e.provenance["clone_exact"] = true; },
         {"compliance", "cta", "condense", "music upbeat_clean 128", "revalidate"},
         {"    ⇄ 画面跟着口播重排："},
         {"    ♪ 卡点"},
         nullptr},
        {"no manifest: nothing checked against shots",
         [](Spy&, models::EDL&, bool& with) { with = false; },
         {"clone_script", "compliance", "cta", "condense", "music upbeat_clean 128"},
         {},
         {},
         nullptr},
        {"empty voice list keeps the old lines and skips the timing steps",
         [](Spy& s, models::EDL&, bool&) { s.measurable = false; },
         full,
         {"    ⚠ 量不出旁白 1 的长度，跳过这句"},
         {"    ♪ 旁白 ", "    · 字幕跟随旁白重排"},
         [](const models::EDL& e, const Lines&, const Spy&) {
             // No line could be measured, so the new list came out empty, and an empty list must
             // not overwrite the existing voice.
             ASSERT_EQ(e.voiceover.size(), 1u);
             EXPECT_TRUE(e.music.ducking);  // the kept list is not empty
         }},
        {"sound effect failing on the third pick keeps the old effects",
         [](Spy& s, models::EDL&, bool&) { s.sfx_fail_at = 3; },
         full,
         {"    ⚠ 音效生成失败（不影响出片）：音效服务挂了"},
         {},
         [](const models::EDL& e, const Lines&, const Spy& spy) {
             // Two effects had already been made when the third call threw. They are dropped, so
             // the EDL holds either a complete new set or the old one, never a mixture.
             ASSERT_EQ(e.sfx.size(), 1u);
             EXPECT_EQ(e.sfx[0].path, "old.mp3");
             EXPECT_EQ(spy.sfx_calls, 3);
         }},
        {"music failing ends the driver after its warning",
         [](Spy& s, models::EDL&, bool&) { s.music_fails = true; },
         full,
         {},
         {"    ♪ BGM", "    ♪ 卡点"},
         [](const models::EDL& e, const Lines& log, const Spy&) {
             // A failed music call does not stop the recheck: its warning comes last, with the
             // music warning directly before it. No bpm is recorded, since no bed was made to that
             // tempo.
             EXPECT_EQ(log.back(), "    ⚠ 成片复检没通过：R02 ERROR: 总时长不对");
             EXPECT_EQ(log[log.size() - 2], "    ⚠ BGM 生成失败（成片将是静音）：音乐服务挂了");
             EXPECT_FALSE(e.music.path.has_value());
             EXPECT_FALSE(e.provenance.contains("bpm"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Spy spy;
        auto e = base_edl();
        // The manifest is handed over as a pointer, and a null pointer is how the driver learns
        // that there are no shots to check against.
        bool with_manifest = true;
        c.setup(spy, e, with_manifest);
        const auto m = finish_manifest();
        Lines log;
        attach_audio(
            e, json::Value::object(), "/tmp/plinvar-finish", with_manifest ? &m : nullptr,
            [&](const std::string& l) { log.push_back(l); }, nullptr, nullptr, spy.hooks());
        EXPECT_EQ(spy.steps, c.steps);
        for (const auto& p : c.log_has) EXPECT_TRUE(has_prefix(log, p)) << p;
        for (const auto& p : c.log_lacks) EXPECT_FALSE(has_prefix(log, p)) << p;
        // An empty std::function throws when called, so rows without a check have to be skipped.
        if (c.check) c.check(e, log, spy);
    }
}

// Finishing a finished EDL again (the reuse road) must not cut the old
// closing line into a fragment and add a second one.
TEST(AttachAudio, FinishingTwiceGivesTheSameCaptions) {
    Spy spy;
    auto e = base_edl();
    const auto m = finish_manifest();
    attach_audio(e, json::Value::object(), "/tmp/plinvar-finish", &m, {}, nullptr, nullptr, spy.hooks());
    // Takes captions and voice lines together; the "vo:" mark keeps a caption from passing for a
    // voice line with the same words.
    auto texts = [](const models::EDL& x) {
        std::vector<std::string> t;
        for (const auto& c : x.captions) t.push_back(c.text);
        for (const auto& v : x.voiceover) t.push_back("vo:" + v.text);
        return t;
    };
    const auto once = texts(e);
    attach_audio(e, json::Value::object(), "/tmp/plinvar-finish", &m, {}, nullptr, nullptr, spy.hooks());
    EXPECT_EQ(texts(e), once);
    // The cta stub appends on every call without looking for an earlier closing line, so a count
    // of one after two runs is the driver's doing, not the stub's.
    EXPECT_EQ(std::count_if(e.captions.begin(), e.captions.end(),
                            [](const models::Caption& c) { return c.text == "Shop now"; }),
              1);
}

// Only "fast" and "slow" have their own tempo; "medium", an unknown word and a missing entry all
// give 110. The empty row stands for the missing entry: the key is erased, not set to an empty
// string.
TEST(AttachAudio, PaceChoosesTheTempo) {
    for (const auto& [pace, bpm] : std::vector<std::pair<std::string, int>>{
             {"fast", 128}, {"slow", 92}, {"medium", 110}, {"", 110}, {"weird", 110}}) {
        Spy spy;
        auto e = base_edl();
        if (pace.empty())
            e.provenance.erase("pace");
        else
            e.provenance["pace"] = pace;
        attach_audio(e, json::Value::object(), "/tmp/plinvar-finish", nullptr, {}, nullptr, nullptr, spy.hooks());
        EXPECT_EQ(e.provenance["bpm"], bpm) << pace;
    }
}

// A model client whose replies are scripted; fails when told to.
class ScriptedClient : public ark::ArkClient {
public:
    std::vector<std::string> replies;
    int calls = 0;
    ScriptedClient() : ark::ArkClient(std::string("k"), std::string("http://127.0.0.1:9")) {}
    std::string chat(const json::Value&, const std::optional<std::string>&, bool, double, int) override {
        const std::string r = replies.at(static_cast<std::size_t>(calls++));
        if (r == "FAIL") throw std::runtime_error("模型服务挂了");
        return r;
    }
};

// Only the second caption has its own spoken text, so the shown and the voiced texts need separate
// translations. The base has one voice line for two captions, which shows whether a sibling copied
// the voice or made it again.
TEST(DeriveSibling, Cases) {
    models::EDL base = base_edl();
    base.output.language = "en";
    base.captions[1].voice_text = "two spoken";
    base.voiceover = {models::VoiceOver("one", 0.0, 1.0)};
    const auto before = base;
    Spy spy;

    {  // aspect only: no calls, same captions and voice
        models::Variant v("V000", "angle", "T1");
        v.variant_id = "V002";
        v.aspect = "1:1";
        v.language = "en";
        ScriptedClient client;
        Lines log;
        const auto s = derive_sibling(
            base, v, &client, fs::path("/tmp/plinvar-finish"), [&](const std::string& l) { log.push_back(l); },
            spy.hooks());
        ASSERT_TRUE(s);
        // The language equals the base's, so nothing is translated. The voice is compared with the
        // base's single line: making it again would have given one line per caption.
        EXPECT_EQ(client.calls, 0);
        EXPECT_EQ(s->captions, base.captions);
        EXPECT_EQ(s->voiceover, base.voiceover);
        EXPECT_EQ(s->output.aspect, "1:1");
        EXPECT_EQ(s->provenance["derived_from"], "V001");
        EXPECT_EQ(log, Lines{"    ⇢ 由 V001 派生：仅换画幅 1:1（0 token）"});
    }
    {  // language: shown and voiced texts translated, voice made again
        models::Variant v("V000", "angle", "T1");
        v.variant_id = "V003";
        v.aspect = "9:16";
        v.language = "zh";
        ScriptedClient client;
        // The first reply translates the shown texts, the second the voiced ones, matched to
        // captions by position. The empty first entry belongs to the caption without spoken text,
        // which must stay without one.
        client.replies = {R"({"lines":["一","二"]})", R"({"lines":["","二说"]})"};
        Lines log;
        const auto s = derive_sibling(
            base, v, &client, fs::path("/tmp/plinvar-finish"), [&](const std::string& l) { log.push_back(l); },
            spy.hooks());
        ASSERT_TRUE(s);
        EXPECT_EQ(client.calls, 2);
        EXPECT_EQ(s->captions[0].text, "一");
        EXPECT_EQ(s->captions[0].voice_text, "");
        EXPECT_EQ(s->captions[1].voice_text, "二说");
        // The voice is made anew for both captions. The second line follows the translated spoken
        // text, not the shown "二".
        ASSERT_EQ(s->voiceover.size(), 2u);
        EXPECT_EQ(s->voiceover[1].text, "二说");
        EXPECT_EQ(s->voiceover[0].lang, "zh");
        EXPECT_EQ(log.back(), "    ⇢ 由 V001 派生：翻成 zh");
    }
    {  // failed or mismatched translation: no sibling
        // The second reply is valid JSON but has one line for two captions, so it cannot be
        // matched by position and counts as a failure just like a throwing client.
        for (const std::string bad : {"FAIL", R"({"lines":["only one"]})"}) {
            models::Variant v("V000", "angle", "T1");
            v.variant_id = "V004";
            v.language = "zh";
            ScriptedClient client;
            // The same bad reply is scripted twice, so a second request meets the same failure and
            // does not run past the end of the list.
            client.replies = {bad, bad};
            Lines log;
            const auto s = derive_sibling(
                base, v, &client, std::nullopt, [&](const std::string& l) { log.push_back(l); }, spy.hooks());
            EXPECT_FALSE(s) << bad;
            ASSERT_FALSE(log.empty());
            EXPECT_EQ(log.back(), "    ✗ V004 不派生：字幕没能翻成 zh（不拿原文冒充译文）");
        }
    }
    // One base serves all the siblings, so deriving must work on a copy and leave captions, voice
    // and provenance of the original as they were.
    EXPECT_EQ(base, before);
}

TEST(AttachAudio, DefaultHooksCloneTheScriptAndSetTheScreenText) {
    // Starts from the real hooks and swaps out speech, effects and music, so the script rewrite
    // and the condensing run with their actual rules against a scripted chat.
    FinishHooks h = default_finish_hooks();
    ASSERT_TRUE(h.clone_script);
    ASSERT_TRUE(h.condense);
    // Everything but the text rules stays local.
    h.speech_available = [] { return false; };
    h.sfx = [](const std::string&, const fs::path&) -> std::optional<audio::Effect> { return std::nullopt; };
    h.music = [](double, const fs::path& d, const std::string&, int bpm) {
        return audio::MusicBed{d / "bgm.mp3", "lic", bpm};
    };
    // The script line starts at 1.0 while the EDL's own caption starts at 0.0, so the start time
    // checked below shows whose timing was used.
    const json::Value script = json::Value::array(
        {json::Value{{"index", 0}, {"text", "Tired of scuffed floors"}, {"start", 1.0}, {"seconds", 3.0}}});
    const std::string tid = templates::register_template(json::Value{{"template_id", "finish_clone"},
                                                                     {"beats", json::Value::array()},
                                                                     {"clone", {{"script", script}, {"total", 12.0}}}});
    plinvar::testing::ChatStandin chat;
    chat.reply(json::Value{
        {"lines", json::Value::array({json::Value{{"index", 0}, {"text", "Floors that shrug off scuffs"}}})}});
    chat.set_fallback_empty();
    models::EDL e("p", "V001", tid);
    e.timeline.emplace_back(0, "hook", "S0", "a.mp4", 0.0, 12.0, 0.0);
    e.captions.emplace_back("old line", 0.0, 2.0);
    e.output.market_mode = "intl";
    const models::ProductProfile profile;
    Lines log;
    const say::Log sink = [&](const std::string& l) { log.push_back(l); };
    attach_audio(e, json::Value::object(), "/tmp/plinvar-finish", nullptr, sink, &profile, chat.client.get(), h);
    ASSERT_EQ(e.captions.size(), 1u);
    EXPECT_EQ(e.captions[0].text, "Floors that shrug off scuffs");
    // The rewritten line becomes both the shown and the spoken text; the old caption is replaced,
    // not kept beside it.
    EXPECT_EQ(e.captions[0].voice_text, "Floors that shrug off scuffs");
    EXPECT_EQ(e.captions[0].start, 1.0);
    EXPECT_EQ(e.provenance["cloned_script"], true);
    EXPECT_TRUE(has_prefix(log, "    ✍ 照参考片重写文案 1 句"));
    EXPECT_FALSE(has_prefix(log, "    屏幕字跟着口播走（0 条）"));

    // Finishing again keeps the cloned script: no second rewrite.
    const size_t requests = chat.bodies().size();
    attach_audio(e, json::Value::object(), "/tmp/plinvar-finish", nullptr, sink, &profile, chat.client.get(), h);
    EXPECT_EQ(chat.bodies().size(), requests);
    EXPECT_EQ(e.captions[0].text, "Floors that shrug off scuffs");
}

}  // namespace
}  // namespace plinvar::compose
