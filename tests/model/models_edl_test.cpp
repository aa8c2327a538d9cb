// Clips, overlays, captions, sound and the EDL with its writer and loader.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "core/files.hpp"
#include "model/models.hpp"
#include "model/models_edl.hpp"
#include "support/source_paths.hpp"

namespace plinvar::models {
namespace {

using json::Value;

// Reads the stored EDL and strips line ends from its tail. to_json writes no final newline, so the
// byte comparison needs this. The truncation test needs it too: with a newline left on, the prefix
// lacking just that newline would be a complete EDL and would load.
std::string golden_text() {
    std::string t = files::read_text(::testing::test_data_dir().string() + "/model/edl_golden.json");
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return t;
}

// Times are rounded to three decimals, with exact ties going to the even digit. For in 0, out 1,
// start 0.1 and speed 3, the duration is 1/3, rounded to 0.333, and the end is 0.1 + 0.333 =
// 0.433.
TEST(Clip, DerivedTimesRoundHalfEven) {
    struct Case {
        // The first four are inputs; the three after them are the expected source duration,
        // timeline duration and timeline end.
        double in, out, start, speed;
        double src, dur, end;
    };
    // 0.0625 and 0.4375 are exact in binary, so they are true ties: 0.0625 goes down to 0.062 and
    // 0.4375 up to 0.438. Rounding half up would give 0.063 for the first. An out-point before the
    // in-point is not clamped: 5 to 4 gives -1.0, and a start of 10 then ends at 9.0.
    const std::vector<Case> cases = {
        {12.4, 15.1, 0.0, 1.0, 2.7, 2.7, 2.7},
        {0, 1, 0.1, 3.0, 1.0, 0.333, 0.433},  // end from the rounded duration
        {2, 3, 0, 0.0, 1.0, 1.0, 1.0},        // a speed of 0 or less plays as 1.0
        {2, 3, 0, -1.0, 1.0, 1.0, 1.0},
        {5, 4, 10.0, 1.0, -1.0, -1.0, 9.0},
        {0, 0.0625, 0, 1.0, 0.062, 0.062, 0.062},  // exact tie goes to even
        {0, 0.4375, 0, 1.0, 0.438, 0.438, 0.438},
        {0, 1.0, 0.0005, 1.0, 1.0, 1.0, 1.0},  // 1.0005 is below the tie in binary
        {0, 1.25, 0, 2.0, 1.25, 0.625, 0.625},
    };
    for (const auto& c : cases) {
        Clip clip(0, "hook", "S001", "a.mp4", c.in, c.out, c.start);
        // Speed is not a constructor argument; it starts at 1.0 and is set afterwards. It divides
        // the timeline duration but leaves the source duration alone, as the last row shows: 1.25
        // against 0.625.
        clip.speed = c.speed;
        EXPECT_DOUBLE_EQ(clip.src_duration(), c.src) << c.in << "-" << c.out;
        EXPECT_DOUBLE_EQ(clip.timeline_duration(), c.dur) << c.in << "-" << c.out;
        EXPECT_DOUBLE_EQ(clip.timeline_end(), c.end) << c.in << "-" << c.out;
    }
}

// Changes one record and then reads its sibling, so a default list or map shared between records
// would be noticed. It also pins the default values, which matter to stored files because absent
// settings are filled from them.
TEST(Clip, DefaultsAreFreshPerRecord) {
    Clip a(0, "hook", "S001", "a.mp4", 0, 1, 0);
    Clip b(1, "cta", "S002", "a.mp4", 0, 1, 1);
    a.reframe.focus[0] = 0.3;
    a.reframe.avoid_boxes.push_back({0, 0, 1, 1});
    EXPECT_EQ(b.reframe, Reframe{});
    EXPECT_EQ(b.reframe.focus, (std::vector<double>{0.5, 0.5}));
    EXPECT_DOUBLE_EQ(b.speed, 1.0);
    EXPECT_EQ(b.reframe.mode, "center");
    EXPECT_EQ(b.reframe.fill, "blur_bg");
    EXPECT_EQ(b.audio, (ClipAudio{.use_source = false, .gain_db = 0.0}));
    EXPECT_EQ(b.transition_in, (Transition{.type = "cut", .duration = 0.0}));
    EXPECT_EQ(b.stabilize, (Stabilize{.on = false, .smoothing = 12, .crop_ratio = 0.06}));
    EXPECT_FALSE(b.reason.has_value());

    Overlay o1("badge", 0, 1), o2("badge", 0, 1);
    o1.size[0] = 0.5;
    o1.animate["in"] = "pop";
    EXPECT_EQ(o2.size, (std::vector<double>{0.3, 0.12}));
    // The default is an empty object and not null, so a key such as "in" can be set on it directly
    // and the type stays the same when written.
    EXPECT_TRUE(o2.animate.is_object() && o2.animate.empty());
    EXPECT_EQ(o2.asset.origin, "vector_template");

    Music m;
    EXPECT_FALSE(m.path || m.license_id);
    EXPECT_DOUBLE_EQ(m.gain_db, -18.0);
    EXPECT_TRUE(m.ducking);
    EXPECT_DOUBLE_EQ(m.fade_out, 1.5);
    Sfx s("w.wav", 1.0);
    EXPECT_EQ(s.kind, "");
    EXPECT_DOUBLE_EQ(s.gain_db, -18.0);
    VoiceOver v("hi", 0, 1);
    EXPECT_EQ(v.lang, "en");
    EXPECT_EQ(v.voice, "default");
    EXPECT_DOUBLE_EQ(v.tempo, 1.0);
    EXPECT_EQ(v.tts_model, "");

    QC qc;
    // The scores start with no value, which keeps "not scored" apart from a score of 0. Among the
    // flags, delivered starts off but enforced starts on.
    EXPECT_FALSE(qc.tech_score || qc.ad_score || qc.overall);
    EXPECT_FALSE(qc.delivered);
    EXPECT_TRUE(qc.enforced);
    EXPECT_EQ(Validation{}.attempts, 0);
    EXPECT_FALSE(Validation{}.passed);
}

// spoken() takes voice_text if it is not empty and the shown text otherwise, then trims both ends.
// The trimming covers Unicode blanks such as the ideographic space U+3000, the no-break space
// U+00A0 and the line separator U+2028.
TEST(Caption, Spoken) {
    struct Case {
        const char* text;
        const char* voice_text;
        const char* spoken;
    };
    // In the fourth row voice_text is three spaces: not empty, so it is chosen, and trimming then
    // leaves nothing. The shown text is not used as a second choice.
    const std::vector<Case> cases = {
        {"看这里", "", "看这里"},
        {"看这里", "  \n三秒上脸\u3000\n", "三秒上脸"},
        {"", "", ""},
        {"看这里", "   ", ""},  // blanks are chosen before trimming
        {" \u00a0shown\u2028", "", "shown"},
    };
    for (const auto& c : cases) {
        Caption cap(c.text, 0, 1);
        cap.voice_text = c.voice_text;
        EXPECT_EQ(cap.spoken(), c.spoken) << c.text << "|" << c.voice_text;
    }
}

// A small EDL shared by the writer and round-trip tests. The first clip ends at 2.7; the second
// starts at 0.1 and, at speed 3, ends at 0.433, so the clips overlap and the last in the list is
// not the last to end.
EDL sample_edl() {
    EDL e("ui", "V001", "detail_stack_v1");
    e.timeline.emplace_back(0, "hook", "S001", "a.mp4", 12.4, 15.1, 0.0);
    e.timeline.emplace_back(1, "cta", "S002", "a.mp4", 0.0, 1.0, 0.1);
    e.timeline.back().speed = 3.0;
    e.captions.emplace_back("你好", 0.0, 1.0);
    return e;
}

// The duration is the latest end among the clips, not the sum of their lengths nor the end of the
// last one. With ends at 5.433 and 2.7 it is 5.433 in either order, and with no clips it is 0.
TEST(EDL, Duration) {
    EDL e("ui", "V001", "t");
    EXPECT_DOUBLE_EQ(e.duration(), 0.0);
    e.timeline.emplace_back(0, "hook", "S001", "a", 0.0, 2.0, 3.433);  // ends at 5.433
    e.timeline.emplace_back(1, "cta", "S002", "a", 12.4, 15.1, 0.0);   // ends at 2.7
    EXPECT_DOUBLE_EQ(e.duration(), 5.433);
    std::swap(e.timeline[0], e.timeline[1]);
    EXPECT_DOUBLE_EQ(e.duration(), 5.433);
}

TEST(EDL, WriterPutsInLastAndNoDerivedValues) {
    const EDL e = sample_edl();
    const Value d = e.to_dict();
    // A stored duration could disagree with the timeline. The loader also refuses this key at the
    // top level, so writing it would produce a file that cannot be read back.
    EXPECT_FALSE(d.contains("duration"));
    for (const auto& clip : d["timeline"]) {
        EXPECT_EQ(clip.items().begin().key(), "index");
        // Stepping back from end() gives the last key. The position matters because stored files
        // are compared byte for byte with the written text.
        EXPECT_EQ((--clip.end()).key(), "in");
        EXPECT_FALSE(clip.contains("in_"));
        EXPECT_FALSE(clip.contains("timeline_end") || clip.contains("src_duration") ||
                     clip.contains("timeline_duration"));
    }
    EXPECT_EQ(d["timeline"][0]["in"], 12.4);
    // The free function must give the same map as the member, including the renamed in-point, so
    // callers may use either.
    EXPECT_EQ(to_dict(e), d);
    EXPECT_EQ(e.timeline[0].in_, 12.4);  // writing leaves the record alone
}

TEST(EDL, GoldenTextRoundTripsByteForByte) {
    const std::string text = golden_text();
    EDL e = EDL::from_json(text);
    // Loading and writing must reproduce the stored text exactly, which covers key order, number
    // format, escapes and nulls together. A change to any record's fields or defaults in the
    // written form shows up here.
    EXPECT_EQ(e.to_json(), text);
    EXPECT_EQ(EDL::from_json(e.to_json()), e);

    // From here on single values are checked, because a field loaded and written back wrongly in
    // the same way would still pass the text comparison.
    ASSERT_EQ(e.timeline.size(), 3u);
    EXPECT_DOUBLE_EQ(e.timeline[0].in_, 12.4);
    EXPECT_DOUBLE_EQ(e.timeline[1].timeline_end(), 4.7);
    EXPECT_DOUBLE_EQ(e.duration(), 7.95);
    EXPECT_FALSE(e.timeline[1].reason.has_value());
    EXPECT_EQ(e.timeline[2].transition_in.type, "whip");
    EXPECT_EQ(e.overlays[1].asset.prompt, "金色\"正品\"徽章");
    // Trimming works on the ends alone, so the line break between the two spoken lines stays.
    EXPECT_EQ(e.captions[1].spoken(), "三秒上脸\n不油不腻");
    EXPECT_EQ(e.music.license_id, "LIC-92-0001");
    EXPECT_EQ(e.provenance["clone_exact"], true);
    EXPECT_EQ(e.output.resolution, (std::vector<int>{1080, 1920}));
}

TEST(EDL, BuiltRecordRoundTrips) {
    EDL e = sample_edl();
    e.overlays.emplace_back("censor_patch", 0.0, 2.7);
    e.overlays.back().box = std::vector<double>{0.1, 0.1, 0.2, 0.2};
    e.voiceover.emplace_back("你好", 0.05, 0.95);
    e.sfx.emplace_back("w.wav", 2.6);
    e.music.path = "m.mp3";
    e.provenance["hook_angle"] = "pain_direct";
    // NaN has no place in standard JSON, but the writer puts it out as a bare NaN and the parser
    // has to read that back. The text comparison covers the value itself.
    e.qc.tech_score = std::nan("");
    e.qc.ad_score = 7.0;
    const std::string text = e.to_json();
    EXPECT_NE(text.find("\"tech_score\": NaN"), std::string::npos);
    EDL back = EDL::from_json(text);
    EXPECT_EQ(back.to_json(), text);
    back.qc.tech_score.reset();
    e.qc.tech_score.reset();  // NaN never equals itself
    EXPECT_EQ(back, e);
}

TEST(EDL, LoaderAcceptsAndNormalises) {
    Value d = json::parse(golden_text());
    // A reference into d, so the edits below change the map that is loaded.
    auto& clip0 = d["timeline"][0];
    clip0["in_"] = 1.0;  // "in" wins over "in_"
    clip0["timeline_end"] = 99;
    clip0["src_duration"] = 1;
    // Derived clip keys are dropped before their values are looked at: even a text in
    // timeline_duration does not fail the load, and the stored end of 99 gives way to the computed
    // 2.7.
    clip0["timeline_duration"] = "x";
    d["timeline"][1].erase("in");
    d["timeline"][1]["in_"] = 1.5;  // "in_" alone is read too
    // Null, an empty object and false in turn: each counts as an empty settings object and gives
    // that record's defaults.
    d["timeline"][2]["reframe"] = nullptr;
    d["timeline"][2]["audio"] = Value::object();
    d["timeline"][2]["stabilize"] = false;
    // The stored version is kept as read and written back, not replaced by the current default.
    d["edl_version"] = "1.0";
    const Value before = d;

    EDL e = EDL::from_dict(d);
    EXPECT_EQ(d, before);  // the caller's map is untouched
    EXPECT_DOUBLE_EQ(e.timeline[0].in_, 12.4);
    EXPECT_DOUBLE_EQ(e.timeline[0].timeline_end(), 2.7);
    EXPECT_DOUBLE_EQ(e.timeline[1].in_, 1.5);
    EXPECT_EQ(e.timeline[2].reframe, Reframe{});
    EXPECT_EQ(e.timeline[2].stabilize, Stabilize{});
    EXPECT_EQ(e.edl_version, "1.0");
    EXPECT_NE(e.to_json().find("\"edl_version\": \"1.0\""), std::string::npos);

    // Settings objects that are missing, null or any other empty value give
    // defaults and are written back in full.
    const Value ids = {{"project_id", "ui"}, {"variant_id", "V001"}, {"template_id", "t"}};
    // Each of the seven empty values is tried in the four top-level settings and in an overlay's
    // asset, so the rule is checked for nested settings too.
    for (const Value& empty :
         {Value(nullptr), Value::object(), Value(""), Value(false), Value(0), Value(0.0), Value::array()}) {
        Value m = ids;
        for (const char* key : {"music", "output", "validation", "qc"}) m[key] = empty;
        m["overlays"] = Value::array({Value{{"type", "badge"}, {"start", 0}, {"end", 1}, {"asset", empty}}});
        EDL loaded = EDL::from_dict(m);
        EDL expected("ui", "V001", "t");
        expected.overlays.emplace_back("badge", 0.0, 1.0);
        EXPECT_EQ(loaded, expected) << empty.dump();
        // 1.5 is the default of Music::fade_out. Finding it in the text shows that the writer puts
        // out the full object even though the input held an empty value.
        EXPECT_NE(loaded.to_json().find("\"fade_out\": 1.5"), std::string::npos);
    }
    // With the three ids alone, each other member is absent and the result equals a newly built
    // EDL.
    EXPECT_EQ(EDL::from_dict(ids), EDL("ui", "V001", "t"));
}

// A list member may be missing, an array, or an empty object or text; any
// other value (null, false and 0 included) fails the load.
TEST(EDL, LoaderListMembers) {
    const Value ids = {{"project_id", "ui"}, {"variant_id", "V001"}, {"template_id", "t"}};
    struct Case {
        Value value;
        bool loads;
    };
    // List members are stricter than settings objects: null, false and 0 give defaults for music
    // or output but fail here. An empty object passes while one with an entry does not, since its
    // content would otherwise be lost.
    const std::vector<Case> cases = {
        {Value::array(), true},   {Value::object(), true}, {Value(""), true},   {Value(nullptr), false},
        {Value(false), false},    {Value(0), false},       {Value(0.0), false}, {Value("x"), false},
        {Value{{"a", 1}}, false}, {Value(true), false},
    };
    for (const char* key : {"timeline", "overlays", "captions", "voiceover", "sfx"}) {
        for (const auto& c : cases) {
            Value d = ids;
            d[key] = c.value;
            if (c.loads) {
                EXPECT_EQ(EDL::from_dict(d), EDL("ui", "V001", "t")) << key << c.value.dump();
                continue;
            }
            try {
                EDL::from_dict(d);
                ADD_FAILURE() << key << " = " << c.value.dump() << " loaded";
            } catch (const LoadError& e) {
                // The fault lies in the member as a whole, so the field is the bare key with no
                // index.
                EXPECT_EQ(e.field, key) << e.what();
            }
        }
    }
}

// A hand-edited or broken file fails with the key and the place named;
// nothing half-loaded comes back.
TEST(EDL, LoaderRejections) {
    // Parsed once and copied for each case. The golden text loads unedited, so each failure comes
    // from the single edit applied.
    const Value good = json::parse(golden_text());
    struct Case {
        const char* name;
        std::function<void(Value&)> edit;
        // The field is the key at fault and where is the path of the object holding it. A clip
        // that is not an object has no inside to point to, so it is reported as field
        // "timeline[1]" in "EDL".
        std::string field;
        std::string where;
    };
    // Unknown keys fail here, unlike in the general loader, so a misspelt key in an edited file is
    // not lost without notice. Values do not matter for this: url is refused although its text is
    // empty. The in-point is reported as "in", the name used in the file, and not as the member
    // name in_.
    const std::vector<Case> cases = {
        {"top-level duration", [](Value& d) { d["duration"] = 7.95; }, "duration", "EDL"},
        {"unknown clip key", [](Value& d) { d["timeline"][1]["note"] = 1; }, "note", "EDL.timeline[1]"},
        {"unknown reframe key", [](Value& d) { d["timeline"][2]["reframe"]["crop"] = 1; }, "crop",
         "EDL.timeline[2].reframe"},
        {"unknown overlay asset key", [](Value& d) { d["overlays"][0]["asset"]["url"] = ""; }, "url",
         "EDL.overlays[0].asset"},
        {"unknown qc key", [](Value& d) { d["qc"]["score"] = 1; }, "score", "EDL.qc"},
        {"unknown music key", [](Value& d) { d["music"]["bpm"] = 92; }, "bpm", "EDL.music"},
        {"missing in-point", [](Value& d) { d["timeline"][1].erase("in"); }, "in", "EDL.timeline[1]"},
        {"missing out", [](Value& d) { d["timeline"][2].erase("out"); }, "out", "EDL.timeline[2]"},
        {"missing caption end", [](Value& d) { d["captions"][1].erase("end"); }, "end", "EDL.captions[1]"},
        {"missing sfx at", [](Value& d) { d["sfx"][0].erase("at"); }, "at", "EDL.sfx[0]"},
        {"missing variant_id", [](Value& d) { d.erase("variant_id"); }, "variant_id", "EDL"},
        {"timeline null", [](Value& d) { d["timeline"] = nullptr; }, "timeline", "EDL"},
        {"voiceover a text", [](Value& d) { d["voiceover"] = "x"; }, "voiceover", "EDL"},
        {"clip not an object", [](Value& d) { d["timeline"][1] = 3; }, "timeline[1]", "EDL"},
        {"music a list", [](Value& d) { d["music"] = Value::array({1}); }, "music", "EDL"},
        {"transition a text", [](Value& d) { d["timeline"][0]["transition_in"] = "fade"; }, "transition_in",
         "EDL.timeline[0]"},
        {"speed as text", [](Value& d) { d["timeline"][0]["speed"] = "1.0"; }, "speed", "EDL.timeline[0]"},
        {"index as real", [](Value& d) { d["timeline"][0]["index"] = 0.5; }, "index", "EDL.timeline[0]"},
        {"in-point null", [](Value& d) { d["timeline"][0]["in"] = nullptr; }, "in", "EDL.timeline[0]"},
        {"provenance a list", [](Value& d) { d["provenance"] = Value::array(); }, "provenance", "EDL"},
        {"flags not a list", [](Value& d) { d["qc"]["compliance_flags"] = Value::object(); }, "compliance_flags",
         "EDL.qc"},
    };
    for (const auto& c : cases) {
        Value d = good;
        c.edit(d);
        try {
            EDL::from_dict(d);
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const LoadError& e) {
            EXPECT_EQ(e.field, c.field) << c.name << ": " << e.what();
            EXPECT_EQ(e.where, c.where) << c.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << c.name;
        }
    }
    EXPECT_THROW(EDL::from_dict(Value::array()), LoadError);
    EXPECT_THROW(EDL::from_dict(Value(nullptr)), LoadError);
}

// Every prefix of a stored EDL either fails to parse or fails to load; none
// crashes or loads.
TEST(EDL, TruncatedTextFailsCleanly) {
    const std::string text = golden_text();
    // Lengths go up in steps of seven from the empty text, which keeps the test short. The cuts
    // count bytes, so they can fall inside a multi-byte character. The full length is excluded
    // because that text does load.
    for (std::size_t n = 0; n < text.size(); n += 7) {
        // The kind of exception is left open, since a cut may be refused by the parser or by the
        // loader.
        EXPECT_ANY_THROW(EDL::from_json(text.substr(0, n))) << n;
    }
    // Both texts are valid JSON, so the parser lets them through and the loader has to refuse
    // them: the first is not an object, the second lacks two required ids.
    EXPECT_THROW(EDL::from_json("[]"), LoadError);
    EXPECT_THROW(EDL::from_json("{\"project_id\": \"ui\"}"), LoadError);
}

}  // namespace
}  // namespace plinvar::models
