// Shots, their queries and the strict manifest loader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "model/models.hpp"
#include "model/models_shots.hpp"

namespace plinvar::models {
namespace {

using json::Value;

// The source name and the 0.0 to 2.0 span are the same for every shot made here, so query tests
// differ only in id, usability, defects and roles. The vectors are taken by value and moved in,
// which leaves no list shared between shots.
Shot make_shot(const std::string& id, bool usable, std::vector<std::string> defects, std::vector<std::string> roles) {
    Shot s(id, "a.mp4", 0.0, 2.0);
    s.usable = usable;
    s.defects = std::move(defects);
    s.ad_role_fit = std::move(roles);
    return s;
}

// Keeps the order and the duplicates of the query result, so a comparison checks both, not just
// membership.
std::vector<std::string> ids(const std::vector<Shot*>& shots) {
    std::vector<std::string> out;
    for (const Shot* s : shots) out.push_back(s->shot_id);
    return out;
}

TEST(Shot, DurationAndWordBoundaries) {
    EXPECT_DOUBLE_EQ(Shot("S001", "a", 1.2, 3.45).duration(), 2.25);
    EXPECT_DOUBLE_EQ(Shot("S001", "a", 0.0, 0.0625).duration(), 0.062);  // exact tie to even

    Shot s("S001", "a", 0.0, 2.0);
    EXPECT_TRUE(s.word_boundaries().empty());
    // Given out of time order on purpose. The six times collapse to four boundaries: 0.4 ends one
    // word and starts the next, and 0.9001 is so close to 0.9 that only 0.9 remains.
    s.words = {Word("b", 0.4, 0.9), Word("a", 0.0, 0.4), Word("c", 0.9001, 1.25)};
    EXPECT_EQ(s.word_boundaries(), (std::vector<double>{0.0, 0.4, 0.9, 1.25}));

    // A NaN time (the JSON reader accepts the token) is left out; the rest
    // stays sorted.
    const double nan = std::nan("");
    Shot odd("S002", "a", 0.0, 2.0);
    // Starts with i = 18, 15, 12, 9, 6 and 3 are NaN, which leaves 14 of 20. Counting down adds
    // the words latest first, so the result has to be sorted, and the 0.05 offset keeps ends from
    // coinciding with starts.
    for (int i = 20; i > 0; --i) odd.words.emplace_back("w", i % 3 ? i * 0.1 : nan, i * 0.1 + 0.05);
    const auto b = odd.word_boundaries();
    EXPECT_EQ(b.size(), 34u);  // 14 finite starts, 20 ends
    EXPECT_TRUE(std::is_sorted(b.begin(), b.end()));
    // Needed beside the order check: every comparison with NaN is false, so is_sorted alone can
    // accept a list that contains one.
    EXPECT_TRUE(std::none_of(b.begin(), b.end(), [](double t) { return std::isnan(t); }));
}

TEST(Shot, FreshDefaults) {
    Shot a("S001", "a.mp4", 0, 1);
    Shot b("S002", "a.mp4", 0, 1);
    // Changing one shot's list must not show up in another; default lists belong to each object.
    a.defects.push_back("blur");
    EXPECT_TRUE(b.defects.empty());
    EXPECT_TRUE(b.usable);
    EXPECT_EQ(b.quality, Quality{});
    // Unset is a third state here, distinct from a stored false.
    EXPECT_FALSE(b.has_face.has_value());
    EXPECT_EQ(b.pass_level, 0);
}

TEST(ShotManifest, Queries) {
    // The set covers each way to be left out: S002 and S004 are marked usable but carry a defect,
    // while S003 has no defect but is marked unusable. The id S001 appears twice to pin down how
    // duplicates behave.
    ShotManifest m("ui", {
                             make_shot("S001", true, {}, {"hook", "benefit"}),
                             make_shot("S002", true, {"blur"}, {"hook"}),
                             make_shot("S003", false, {}, {"hook"}),
                             make_shot("S004", true, {"watermark"}, {"cta"}),
                             make_shot("S005", true, {}, {"proof", "hook"}),
                             make_shot("S001", true, {}, {"cta"}),
                         });
    // A shot needs the usable flag and an empty defect list. Both S001 entries stay, as the query
    // does not merge equal ids.
    EXPECT_EQ(ids(m.usable()), (std::vector<std::string>{"S001", "S005", "S001"}));
    // Roles are searched among usable shots only, so S002 and S003 are missing although both list
    // "hook".
    EXPECT_EQ(ids(m.with_role("hook")), (std::vector<std::string>{"S001", "S005"}));
    EXPECT_TRUE(m.with_role("pain").empty());

    Shot* first = m.by_id("S001");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, &m.shots[0]);  // the first of two with the same id
    EXPECT_EQ(m.by_id("S999"), nullptr);
    EXPECT_EQ(m.by_id("s001"), nullptr);

    // Queries hand out the manifest's own shots.
    m.with_role("hook")[1]->caption = "改过";
    // Index 1 of the "hook" result is S005, which sits at index 4 of the manifest. The pointers
    // refer into m.shots, so they hold only while that vector is not reallocated.
    EXPECT_EQ(m.shots[4].caption, "改过");
    const ShotManifest& cm = m;
    EXPECT_EQ(cm.usable().size(), 3u);
    EXPECT_EQ(cm.by_id("S005"), &m.shots[4]);
}

// Carries just the four keys that the other tests add to, replace or erase; every other field is
// left to the loader's defaults.
Value stored_shot(const std::string& id) {
    return Value{{"shot_id", id}, {"source", "门店.mp4"}, {"start", 1.2}, {"end", 3.45}};
}

TEST(ShotManifest, LoaderFillsDefaultsAndDropsDuration) {
    Value with_duration = stored_shot("S001");
    // Deliberately contradicts start and end. The stored value is dropped and the duration is
    // computed again as 3.45 - 1.2 = 2.25.
    with_duration["duration"] = 99.0;
    Value quality_null = stored_shot("S002");
    quality_null["quality"] = nullptr;
    Value quality_empty = stored_shot("S003");
    quality_empty["quality"] = Value::object();
    // Null, an empty object and false all load as a default Quality. A non-empty string does not:
    // LoaderRejections expects an error for "good".
    Value quality_false = stored_shot("S004");
    quality_false["quality"] = false;
    // The extra top-level key written_by is tolerated, whereas an unknown key inside a shot or its
    // quality is an error.
    Value data = {{"project_id", "ui"},
                  {"shots", Value::array({with_duration, quality_null, quality_empty, quality_false})},
                  {"written_by", "older build"}};
    // A copy to compare with afterwards, since the loader must leave the caller's data as it was.
    const Value before = data;

    ShotManifest m = ShotManifest::from_dict(data);
    EXPECT_EQ(data, before);
    ASSERT_EQ(m.shots.size(), 4u);
    EXPECT_DOUBLE_EQ(m.shots[0].duration(), 2.25);
    for (const auto& s : m.shots) EXPECT_EQ(s.quality, Quality{}) << s.shot_id;
    EXPECT_EQ(m.shots[1], Shot("S002", "门店.mp4", 1.2, 3.45));

    // A missing shots key means an empty manifest, but a present one must be an array: null and an
    // object are rejected below.
    EXPECT_TRUE(ShotManifest::from_dict(Value{{"project_id", "p"}}).shots.empty());

    // A stored quality keeps its values; words become Word records.
    Value full = stored_shot("S010");
    // The integer 0 is accepted for black_ratio; numbers need not be written with a decimal point.
    full["quality"] = {{"sharpness", 0.5}, {"exposure", "good"}, {"black_ratio", 0}};
    full["words"] = Value::array({Value{{"w", "好"}, {"start", 0.5}, {"end", 0.75}}});
    full["cn_element_boxes"] = Value::array({Value::array({0.1, 0.2, 0.3, 0.4})});
    Shot s = _shot_from_dict(full);
    EXPECT_EQ(s.quality.exposure, "good");
    EXPECT_EQ(s.words, std::vector<Word>{Word("好", 0.5, 0.75)});
    EXPECT_EQ(s.cn_element_boxes, std::vector<Box>{Box({0.1, 0.2, 0.3, 0.4})});
}

// Whatever is wrong, the whole manifest fails with a message naming the key
// and the shot; nothing is skipped.
TEST(ShotManifest, LoaderRejections) {
    // Puts a good shot first and the altered one second, so an error must point to shots[1],
    // counted from zero, and not merely to the first entry.
    auto with = [](const std::string& key, Value v) {
        Value s = stored_shot("S002");
        s[key] = std::move(v);
        return Value{{"project_id", "ui"}, {"shots", Value::array({stored_shot("S001"), s})}};
    };
    Value missing_end = stored_shot("S002");
    missing_end.erase("end");

    struct Case {
        const char* name;
        Value data;
        // Compared with LoadError::field. It is empty when the entry itself has the wrong type,
        // because no key is to blame then.
        std::string field;
        std::string in_message;
    };
    const std::vector<Case> cases = {
        {"unknown shot key", with("note", "x"), "note", "shots[1]（S002）"},
        {"unknown quality key", with("quality", Value{{"iso", 100}}), "iso", "quality"},
        {"quality of wrong type", with("quality", "good"), "quality", "S002"},
        {"missing end", Value{{"project_id", "ui"}, {"shots", Value::array({stored_shot("S001"), missing_end})}}, "end",
         "shots[1]"},
        {"missing project_id", Value{{"shots", Value::array()}}, "project_id", "project_id"},
        {"shots null", Value{{"project_id", "ui"}, {"shots", nullptr}}, "shots", "shots"},
        {"shots an object", Value{{"project_id", "ui"}, {"shots", Value::object()}}, "shots", "shots"},
        {"shot not an object", Value{{"project_id", "ui"}, {"shots", Value::array({"S001"})}}, "", "shots[0]"},
        {"start as text", with("start", "1.2"), "start", "S002"},
        {"words entry without end", with("words", Value::array({Value{{"w", "a"}, {"start", 0.0}}})), "end",
         "words[0]"},
        {"words null", with("words", nullptr), "words", "words"},
    };
    for (const auto& c : cases) {
        try {
            ShotManifest::from_dict(c.data);
            // Non-fatal, so the remaining cases still run after one loads by mistake.
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const LoadError& e) {
            EXPECT_EQ(e.field, c.field) << c.name;
            EXPECT_NE(std::string(e.what()).find(c.in_message), std::string::npos) << c.name << ": " << e.what();
        }
    }
    EXPECT_THROW(ShotManifest::from_dict(Value::array()), LoadError);
    // Text that is not valid JSON fails in the parser, before the manifest checks, and so raises a
    // different type from LoadError.
    EXPECT_THROW(ShotManifest::from_json("{\"project_id\": \"ui\", \"shots\": [{"), json::ParseError);
}

TEST(ShotManifest, JsonRoundTrip) {
    Shot a("S001", "门店实拍.mp4", 1.2, 3.45);
    a.shot_size = "close_up";
    a.has_face = false;
    a.product_visible_pct = 0.75;
    a.quality.sharpness = 0.61;
    a.quality.exposure = "good";
    a.quality.black_ratio = 0.0;
    a.defects = {"shake"};
    a.usable = false;
    a.cn_elements = {"qr_code"};
    a.cn_element_boxes = {{0.1, 0.2, 0.35, 0.5}};
    a.caption = "手持\"产品\"特写";
    a.ad_role_fit = {"proof", "cta"};
    a.hook_score = 0.3;
    a.words = {Word("hi", 0.0, 0.25)};
    a.similar_to = {"S002"};
    a.pass_level = 2;
    a.contact_checked = 3;
    // Mostly left at its defaults, so the round trip also covers unset fields next to the filled
    // ones of the first shot.
    Shot b("S002", "门店实拍.mp4", 3.45, 6.0);
    b.is_still = true;
    ShotManifest m("ui", {a, b});

    const std::string text = m.to_json();
    EXPECT_EQ(text.find("\"duration\""), std::string::npos);
    EXPECT_NE(text.find("\"source\": \"门店实拍.mp4\""), std::string::npos);
    // A whole number held as a double keeps its ".0" in the text.
    EXPECT_NE(text.find("\"end\": 6.0,"), std::string::npos);
    EXPECT_NE(text.find("\"caption\": \"手持\\\"产品\\\"特写\""), std::string::npos);
    // Pins the layout: two spaces per level, with nested number arrays broken over lines too.
    EXPECT_NE(text.find("\"cn_element_boxes\": [\n        [\n          0.1,"), std::string::npos) << text;
    ShotManifest back = ShotManifest::from_json(text);
    EXPECT_EQ(back, m);
    // Equal objects could still be written differently; writing the loaded manifest again must
    // give the same text, character for character.
    EXPECT_EQ(back.to_json(), text);
}

}  // namespace
}  // namespace plinvar::models
