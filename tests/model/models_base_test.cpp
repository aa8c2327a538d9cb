// Record base: map form, JSON text and the general loader.
#include <gtest/gtest.h>

#include "model/models.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"

namespace plinvar::models {
namespace {

using json::Value;

// Lists the keys in the order the object iterates them. The expected lists below are not
// alphabetical, so these checks rest on Value keeping insertion order; with a sorting map type
// they would fail even for correct records.
std::vector<std::string> keys_of(const Value& obj) {
    std::vector<std::string> out;
    for (const auto& [k, v] : obj.items()) {
        (void)v;
        out.push_back(k);
    }
    return out;
}

// The key order of every record's map form is its declaration order; a
// field left out of a table or listed out of order shows up here.
TEST(RecordBase, MapFormKeysFollowDeclarationOrder) {
    using K = std::vector<std::string>;
    // The shot is given one word because the Word row below takes its map from shot.words[0]; with
    // an empty list that index would be out of bounds.
    Shot shot("S001", "a.mp4", 0.0, 1.0);
    shot.words.emplace_back("hi", 0.0, 0.4);
    Clip clip(0, "hook", "S001", "a.mp4", 0.0, 1.0, 0.0);
    Overlay overlay("badge", 0.0, 1.0);

    // One row per record: a label for the failure message, the map form already built, and the
    // keys it must have in order.
    struct Case {
        const char* record;
        Value dict;
        K keys;
    };
    // Some rows use the free to_dict and others the member function, so both routes are covered.
    // The Clip row expects in_ in its declared place, between source_file and out. That is the
    // plain form of a clip on its own; inside EDL::to_dict the same value is written as "in" and
    // moved to the end, which the EDL tests check.
    const std::vector<Case> cases = {
        {"Word", to_dict(shot.words[0]), K{"w", "start", "end"}},
        {"Quality", to_dict(Quality{}),
         K{"sharpness", "exposure", "shake", "black_ratio", "freeze_ratio", "shallow_dof"}},
        {"Shot", shot.to_dict(),
         K{"shot_id",
           "source",
           "start",
           "end",
           "shot_size",
           "camera_move",
           "subject",
           "has_face",
           "face_count",
           "has_product",
           "product_visible_pct",
           "logo_legible",
           "usable",
           "quality",
           "defects",
           "cn_elements",
           "cn_element_boxes",
           "contact_info",
           "other_brands",
           "valid_until",
           "overlay_text",
           "contact_checked",
           "caption",
           "mood",
           "ad_role_fit",
           "hook_score",
           "has_speech",
           "language",
           "transcript",
           "words",
           "audio_usable",
           "similar_to",
           "confidence",
           "pass_level",
           "is_still"}},
        {"ShotManifest", ShotManifest("p").to_dict(), K{"project_id", "shots"}},
        {"ProductProfile", ProductProfile{}.to_dict(),
         K{"category", "product_name", "selling_points", "pain_points", "target_audience", "use_scenarios",
           "price_band", "brand_name", "evidence", "confirmed_by_user"}},
        {"Variant", Variant("V001", "h", "t").to_dict(),
         K{"variant_id", "hook_angle", "template_id", "aspect", "language", "pace", "platform", "market",
           "target_duration", "status", "drop_reason", "base_id", "market_mode", "category"}},
        {"Reframe", to_dict(Reframe{}), K{"mode", "focus", "zoom", "fill", "avoid_boxes"}},
        {"Stabilize", to_dict(Stabilize{}), K{"on", "smoothing", "crop_ratio"}},
        {"ClipAudio", to_dict(ClipAudio{}), K{"use_source", "gain_db"}},
        {"Transition", to_dict(Transition{}), K{"type", "duration"}},
        {"Clip", to_dict(clip),
         K{"index", "role", "source_shot", "source_file", "in_", "out", "timeline_start", "speed", "reframe", "audio",
           "transition_in", "stabilize", "reason"}},
        {"OverlayAsset", to_dict(OverlayAsset{}), K{"origin", "model", "prompt", "path"}},
        {"Overlay", to_dict(overlay),
         K{"type", "start", "end", "anchor", "size", "box", "style", "asset", "animate", "reason"}},
        {"Caption", to_dict(Caption("t", 0, 1)),
         K{"text", "start", "end", "style", "align_to_words", "lang", "voice_text"}},
        {"VoiceOver", to_dict(VoiceOver("t", 0, 1)),
         K{"text", "start", "end", "lang", "voice", "tempo", "tts_model", "path", "gain_db"}},
        {"Sfx", to_dict(Sfx("a.wav", 1)), K{"path", "at", "kind", "license_id", "gain_db"}},
        {"Music", to_dict(Music{}), K{"path", "license_id", "gain_db", "ducking", "fade_out"}},
        {"Output", to_dict(Output{}),
         K{"aspect", "resolution", "fps", "target_duration", "platform", "market", "language", "market_mode",
           "category"}},
        {"Validation", to_dict(Validation{}), K{"passed", "attempts", "errors", "warnings", "degraded"}},
        {"QC", to_dict(QC{}),
         K{"tech_score", "ad_score", "overall", "delivered", "compliance_flags", "note", "biggest_problem", "enforced",
           "needs_copy_fix", "degraded_delivery"}},
        {"EDL", EDL("p", "V001", "t").to_dict(),
         K{"project_id", "variant_id", "template_id", "edl_version", "version", "brief_version", "output", "timeline",
           "overlays", "captions", "voiceover", "music", "sfx", "branding", "validation", "qc", "provenance"}},
    };
    // Comparing whole vectors catches a dropped key, an extra key and a swapped pair in one step.
    // EXPECT rather than ASSERT lets the remaining records be checked after a mismatch.
    for (const auto& c : cases) EXPECT_EQ(keys_of(c.dict), c.keys) << c.record;
}

// Checks two things about the map form: how values are typed in it, and that it is a copy, so
// editing the map leaves the record as it was.
TEST(RecordBase, MapFormValuesAndIndependence) {
    Variant v("V001", "pain_direct", "detail_stack_v1");
    Value d = v.to_dict();
    EXPECT_TRUE(d["target_duration"].is_number_float());  // a real even when whole
    // An optional field without a value is still written, as null. Dropping the key instead would
    // also break the key lists of the previous test.
    EXPECT_TRUE(d["drop_reason"].is_null());
    d["aspect"] = "1:1";
    EXPECT_EQ(v.aspect, "9:16");

    // The same independence one level down. Evidence entries are JSON values themselves and
    // selling_points is a list, so a shallow copy could pass the aspect check above and still let
    // these edits reach the profile.
    ProductProfile p;
    p.evidence.push_back(Value{{"claim", "防水"}, {"from", "S001"}});
    Value pd = p.to_dict();
    pd["evidence"][0]["claim"] = "changed";
    pd["selling_points"].push_back("x");
    EXPECT_EQ(p.evidence[0]["claim"], "防水");
    EXPECT_TRUE(p.selling_points.empty());
}

TEST(RecordBase, JsonTextForm) {
    ProductProfile p;
    p.product_name = "防晒\"霜\"";
    p.selling_points = {"轻薄"};
    EXPECT_EQ(p.to_json(),
              "{\n"
              "  \"category\": null,\n"
              "  \"product_name\": \"防晒\\\"霜\\\"\",\n"
              "  \"selling_points\": [\n"
              "    \"轻薄\"\n"
              "  ],\n"
              "  \"pain_points\": [],\n"
              "  \"target_audience\": null,\n"
              "  \"use_scenarios\": [],\n"
              "  \"price_band\": null,\n"
              "  \"brand_name\": null,\n"
              "  \"evidence\": [],\n"
              "  \"confirmed_by_user\": false\n"
              "}");

    Variant v("V001", "h", "t");
    // The whole number 30 is stored in a real field and has to come out as 30.0. Written as 30, it
    // would read back as an integer in the JSON map.
    v.target_duration = 30;
    // An indent of 0 still puts each key on its own line, just without leading spaces. That is why
    // the searches below can anchor on a newline directly before the key and after the comma.
    const std::string text = v.to_json(0);
    EXPECT_NE(text.find("\n\"target_duration\": 30.0,\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n\"drop_reason\": null,\n"), std::string::npos) << text;
}

TEST(RecordBase, GeneralLoaderNullEmptyAndRequired) {
    // Null means "no record" to the general loader and gives an empty optional. This comes before
    // the check for required fields: Variant has three of them, yet null does not throw.
    EXPECT_FALSE(_from_dict<Variant>(Value(nullptr)).has_value());
    EXPECT_FALSE(_from_dict<Quality>(Value(nullptr)).has_value());

    // An empty object is different from null: it gives a record, here with every field at its
    // default, because Quality has no required field. The ASSERT guards the dereference that
    // follows.
    auto q = _from_dict<Quality>(Value::object());
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(*q, Quality{});

    try {
        // Only the first of the three required keys is given. The error's field holds the first
        // absent one in declaration order, hook_angle, while the message names both absent keys,
        // so a user can fix the data in one go.
        _from_dict<Variant>(Value{{"variant_id", "V001"}});
        FAIL() << "missing required fields loaded";
    } catch (const LoadError& e) {
        EXPECT_EQ(e.field, "hook_angle");
        const std::string msg = e.what();
        EXPECT_NE(msg.find("hook_angle"), std::string::npos) << msg;
        EXPECT_NE(msg.find("template_id"), std::string::npos) << msg;
    }
}

TEST(RecordBase, GeneralLoaderKeysAndValues) {
    // The three keys are exactly the required ones, so base loads by itself and each variation
    // below differs from it in a known way.
    const Value base = {{"variant_id", "V002"}, {"hook_angle", "h"}, {"template_id", "t"}};

    // Unknown keys are dropped without a word.
    Value extra = base;
    extra["not_a_field"] = 1;
    EXPECT_EQ(Variant::from_dict(extra), Variant::from_dict(base));

    // Null in an optional field gives no value; an integer in a real field
    // is taken as a real.
    Value stored = base;
    // Null is accepted here because drop_reason is optional. The same null in target_duration, a
    // plain real, is an error, as the next test shows.
    stored["drop_reason"] = nullptr;
    stored["target_duration"] = 15;
    Variant v = Variant::from_dict(stored);
    EXPECT_FALSE(v.drop_reason.has_value());
    EXPECT_DOUBLE_EQ(v.target_duration, 15.0);
    // The stored integer 15 has become 15.0 in the record, so the map form carries a real again
    // and not the integer that was read.
    EXPECT_TRUE(v.to_dict()["target_duration"].is_number_float());

    // Missing keys give fresh defaults each time.
    ProductProfile a = ProductProfile::from_dict(Value::object());
    // Two loads from equal empty input must not share a list; the push into a below would
    // otherwise show up in b.
    ProductProfile b = ProductProfile::from_dict(Value::object());
    a.selling_points.push_back("x");
    EXPECT_TRUE(b.selling_points.empty());

    // A plain list keeps its stored objects as maps.
    ProductProfile withev = ProductProfile::from_dict(
        Value{{"evidence", Value::array({Value{{"claim", "c"}, {"from", "S001 画面"}, {"x", 1}}})}});
    // The size check stops the test before the index is used. The key x survives because an
    // evidence entry has no record type behind it, so there is no field list to filter it by.
    ASSERT_EQ(withev.evidence.size(), 1u);
    EXPECT_EQ(withev.evidence[0]["x"], 1);
}

// Stored values of the wrong JSON type fail naming the field; a null is
// never turned into the default.
TEST(RecordBase, GeneralLoaderRejectsWrongTypes) {
    // A map that loads as it stands, so each failure below can come only from the one key that is
    // replaced.
    const Value base = {{"variant_id", "V002"}, {"hook_angle", "h"}, {"template_id", "t"}};
    struct Case {
        const char* key;
        Value value;
    };
    // No conversion is attempted: the text "30" is not read as a number and true is not taken as
    // 1. The drop_reason row shows that an optional field accepts null but still checks the type
    // of any other value.
    const std::vector<Case> cases = {
        {"target_duration", "30"},
        {"target_duration", nullptr},
        {"target_duration", true},
        {"aspect", nullptr},
        {"aspect", 9},
        {"drop_reason", 3},
        {"variant_id", Value::array()},
    };
    for (const auto& c : cases) {
        // Each case starts from a new copy, so a bad value from one row cannot cause the failure
        // expected of the next.
        Value d = base;
        d[c.key] = c.value;
        try {
            Variant::from_dict(d);
            // ADD_FAILURE records the problem without leaving the test, so the other rows still
            // run when one wrongly loads.
            ADD_FAILURE() << c.key << " = " << c.value.dump() << " loaded";
        } catch (const LoadError& e) {
            EXPECT_EQ(e.field, c.key);
            EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
        }
    }
    // Lists and their entries, booleans and integers.
    const std::vector<std::pair<Value, std::string>> profile_cases = {
        {Value{{"selling_points", nullptr}}, "selling_points"},
        {Value{{"selling_points", Value::array({"a", 1})}}, "selling_points[1]"},
        {Value{{"confirmed_by_user", 1}}, "confirmed_by_user"},
        {Value{{"evidence", Value::object()}}, "evidence"},
    };
    // For a bad list entry the field includes its zero-based index: in ["a", 1] the first entry is
    // fine, so the error names selling_points[1]. An empty object is refused for evidence,
    // although the EDL loader takes one for its list members.
    for (const auto& [d, field] : profile_cases) {
        try {
            ProductProfile::from_dict(d);
            ADD_FAILURE() << d.dump() << " loaded";
        } catch (const LoadError& e) {
            EXPECT_EQ(e.field, field);
        }
    }
    // A real with a fraction is refused and not cut down to 12.
    EXPECT_THROW(_from_dict<Stabilize>(Value{{"smoothing", 12.5}}), LoadError);
    // 1LL << 40 is 1099511627776, beyond a 32-bit int. It has to fail; a plain narrowing cast
    // would turn it into some other number without a sign of trouble.
    EXPECT_THROW(_from_dict<Stabilize>(Value{{"smoothing", 1LL << 40}}), LoadError);
    EXPECT_THROW(ProductProfile::from_dict(Value::array()), LoadError);
    // Variant and profile loading by from_dict returns a record and not an optional, so it has no
    // way to say "none". Null, which _from_dict answers with an empty optional, is therefore an
    // error here.
    EXPECT_THROW(ProductProfile::from_dict(Value(nullptr)), LoadError);
}

TEST(RecordBase, GeneralLoaderBuildsNestedRecords) {
    // A standalone shot goes through the general loader: unknown keys (a
    // stored duration included) are ignored and the quality map becomes a
    // Quality.
    Value d = {{"shot_id", "S001"},
               {"source", "a.mp4"},
               {"start", 1.2},
               {"end", 3.45},
               {"duration", 2.25},
               {"note", "x"},
               {"quality", {{"sharpness", 0.8}, {"extra", 1}}},
               {"words", Value::array({Value{{"w", "你好"}, {"start", 0.0}, {"end", 0.4}}})}};
    // The duration and note keys and the extra key inside quality must all be passed over, so the
    // rule about unknown keys holds at each level of nesting.
    Shot s = Shot::from_dict(d);
    ASSERT_TRUE(s.quality.sharpness.has_value());
    EXPECT_DOUBLE_EQ(*s.quality.sharpness, 0.8);
    ASSERT_EQ(s.words.size(), 1u);
    EXPECT_EQ(s.words[0], Word("你好", 0.0, 0.4));

    // Quality is a nested record and not an optional one, so null is refused instead of giving a
    // default Quality. The EDL loader is more lenient with its own settings objects.
    d["quality"] = nullptr;
    EXPECT_THROW(Shot::from_dict(d), LoadError);
}

TEST(RecordBase, JsonRoundTripsOfProfileAndVariant) {
    ProductProfile p;
    p.category = "美妆";
    p.selling_points = {"轻薄", "不油腻"};
    p.price_band = "mid";
    p.evidence.push_back(Value{{"claim", "轻薄"}, {"from", "S003 手背涂抹"}});
    const std::string text = p.to_json();
    ProductProfile back = ProductProfile::from_json(text);
    // Record equality shows that nothing was lost in loading; the text comparison after it also
    // shows that key order and number format are stable on a second write.
    EXPECT_EQ(back, p);
    EXPECT_EQ(back.to_json(), text);

    Variant v("V003", "pain_direct", "detail_stack_v1");
    v.target_duration = 22.5;
    v.status = "dropped";
    v.drop_reason = "渲染失败";
    // base_id is an ordinary stored field that starts empty. It is filled here so that the round
    // trip carries a real value.
    v.base_id = v.compute_base_id();
    EXPECT_EQ(Variant::from_json(v.to_json()), v);
    // The indent affects the layout alone: text written with an indent of 1 loads to a record that
    // writes the same text again.
    EXPECT_EQ(Variant::from_json(v.to_json(1)).to_json(1), v.to_json(1));

    // Text that is not valid JSON fails in the parser with ParseError, before any field is looked
    // at. LoadError is kept for valid JSON that does not fit the record.
    EXPECT_THROW(Variant::from_json("{\"variant_id\": "), json::ParseError);
}

}  // namespace
}  // namespace plinvar::models
