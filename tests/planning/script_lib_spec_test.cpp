/*
 * Checks how beats receive their durations and how a block or a transcribed video becomes a
 * complete spec. _spread divides a total by reading time, split_long cuts beats that are too long,
 * and to_spec combines both with the ids, roles and script lines. from_video_spec reaches a
 * similar record from timed sentences. Small tables cover the arithmetic, and two golden records
 * fix the full output down to the order of its keys. Transitions are chosen elsewhere, so those
 * records leave their values out of the comparison.
 */
#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "core/json.hpp"
#include "planning/script_lib.hpp"

using namespace plinvar;
namespace sl = plinvar::script_lib;
using Durs = std::vector<double>;

namespace {

// The voice comes first and the caption second, the reverse of their order in the JSON.
json::Value beat(const std::string& voice, const std::string& caption = "") {
    return json::Value{{"shoot", ""}, {"caption", caption}, {"voice", voice}};
}
// Repeats a character that takes three bytes in UTF-8, so n counts characters and not bytes.
std::string chars(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "字";
    return s;
}
double total(const Durs& d) {
    double s = 0;
    for (double x : d) s += x;
    return s;
}

}  // namespace

TEST(ScriptSpread, SharesByReadingTime) {
    struct Case {
        const char* what;
        json::Value beats;
        double total;
        Durs want;
    };
    // Shares follow the text: 8 and 16 characters of 30 s give 10 and 20. No beat is left below
    // 1.2 s at first, and the excess comes out of the long one: three short beats at 1.2 leave 12
    // - 3.6 = 8.4. When all beats sit at the floor there is nothing to take from, so three beats
    // add up to 3.6 s although the total asked for was 2.
    const std::vector<Case> cases = {
        {"empty", json::Value::array(), 30.0, {}},
        {"8 and 16 chars", json::Value::array({beat(chars(8)), beat(chars(16))}), 30.0, {10.0, 20.0}},
        {"no text", json::Value::array({beat(""), beat(""), beat("")}), 30.0, {10.0, 10.0, 10.0}},
        // caption counts only when voice is empty; a voice wins over a long caption
        {"caption fallback", json::Value::array({beat("", chars(12)), beat(chars(12), chars(40))}), 12.0, {6.0, 6.0}},
        {"overshoot taken from the long beat",
         json::Value::array({beat("ab"), beat("cd"), beat("ef"), beat(chars(40))}),
         12.0,
         {1.2, 1.2, 1.2, 8.4}},
        // below 1.2 s a beat: the long beat gives back more than it has
        {"short total", json::Value::array({beat(""), beat(chars(40))}), 2.0, {1.2, 0.8}},
        {"all at the floor", json::Value::array({beat(""), beat(""), beat("")}), 2.0, {1.2, 1.2, 1.2}},
    };
    for (const auto& c : cases) {
        const Durs got = sl::_spread(c.beats, c.total);
        // Stops here on a length mismatch, since the loop below indexes both lists by the same
        // counter.
        ASSERT_EQ(got.size(), c.want.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-9) << c.what << " " << i;
    }
    // A total far below 1.2 s a beat drives the long beat negative.
    const Durs neg = sl::_spread(json::Value::array({beat(""), beat(""), beat(chars(40))}), 2.0);
    // Two silent beats at 1.2 s use up 2.4 of the 2.0 s, which leaves -0.4 for the long one. The
    // sum still matches the requested total.
    EXPECT_LT(neg[2], 0.0);
    EXPECT_NEAR(total(neg), 2.0, 1e-9);
}

TEST(ScriptSplit, LongBeatsBecomePieces) {
    struct Case {
        double d;
        Durs want;
    };
    // A beat of up to 4 s stays whole, and a longer one is cut into the fewest equal pieces of at
    // most 4 s. The choice is made before rounding: 4.00049 would round to 4.0 but is still split
    // in two. Pieces are rounded to three decimals, so 10 s becomes three times 3.333 and the sum
    // drifts by a millisecond. Zero and negative lengths pass through as a single piece.
    const std::vector<Case> cases = {
        {3.9, {3.9}},
        {4.0, {4.0}},
        {0.5, {0.5}},
        {0.0, {0.0}},
        {-2.0, {-2.0}},
        {4.0001, {2.0, 2.0}},
        {5.0, {2.5, 2.5}},
        {8.0, {4.0, 4.0}},
        {8.0001, {2.667, 2.667, 2.667}},
        {9.0, {3.0, 3.0, 3.0}},
        {10.0, {3.333, 3.333, 3.333}},
        {13.7, {3.425, 3.425, 3.425, 3.425}},
        {20.0, {4.0, 4.0, 4.0, 4.0, 4.0}},
        {2.34567, {2.346}},
        {3.99949, {3.999}},
        {4.00049, {2.0, 2.0}},
    };
    // The extra keys show that unknown fields travel into each piece unchanged; even dur keeps its
    // 99.
    const json::Value b = {{"shoot", "特写"}, {"caption", "C"}, {"voice", "V"}, {"group", 2}, {"dur", 99}};
    for (const auto& c : cases) {
        auto [beats, durs] = sl::split_long(json::Value::array({b}), {c.d});
        EXPECT_EQ(durs, c.want) << c.d;
        ASSERT_EQ(beats.size(), c.want.size());
        // The first piece is the original beat with no marker added. Later pieces keep the
        // shooting note but have their texts blanked, so nothing is spoken or shown twice.
        EXPECT_EQ(beats[0], b) << c.d;
        for (size_t j = 1; j < beats.size(); ++j)
            EXPECT_EQ(beats[j], (json::Value{{"shoot", "特写"},
                                             {"caption", ""},
                                             {"voice", ""},
                                             {"group", 2},
                                             {"dur", 99},
                                             {"text", ""},
                                             {"_cont", true}}));
    }
    // The shorter list decides; empty lists give empty lists.
    auto [three, d2] = sl::split_long(json::Value::array({b, b, b}), {1.0, 2.0});
    EXPECT_EQ(three.size(), 2u);
    EXPECT_EQ(d2, (Durs{1.0, 2.0}));
    EXPECT_TRUE(sl::split_long(json::Value::array(), {}).first.empty());
    // An infinite length has no finite number of pieces, so it is rejected with an exception.
    EXPECT_THROW(sl::split_long(json::Value::array({b}), {std::numeric_limits<double>::infinity()}),
                 std::invalid_argument);
}

namespace {

// Puts the body first because the tests vary it most; the argument order differs from that of
// sl::Block. The default title, section and number also enter the file id and the fallback name,
// so changing them changes what the tests below expect.
sl::Block block(std::vector<std::string> body, std::optional<double> dur = std::nullopt, std::string title = "开箱",
                std::string section = "痛点型", long long n = 2) {
    return sl::Block{section, title, n, dur, std::move(body)};
}

}  // namespace

TEST(ScriptSpec, GoldenDocumentBlock) {
    auto spec = sl::to_spec(block({"镜头：手持", "0-3秒：产品特写", "字幕：新品上市", "口播：这款地板很耐磨。",
                                   "3-5s：", "口播：踩上去很扎实", "5-14s：全景", "字幕：到店看实样"}),
                            "地板文案.docx", "building_materials", 1);
    ASSERT_TRUE(spec);
    // The id is built from file name, ordinal, script number, title and section, joined by "|" and
    // hashed; the first 12 hex digits are kept.
    const std::string fid = "txt_" + hash::sha256_hex("地板文案.docx|1|2|开箱|痛点型").substr(0, 12);
    // The third time line runs from 5 to 14, and its 9 s split into three pieces of 3 s, which
    // makes five shots from three time lines. The second time line names no shot and takes the
    // block's hint 手持. A line with only a voice or only a caption uses it for both texts. The last
    // script line ends at 8.0 because it covers just the first of its three pieces.
    const json::Value want = json::parse(R"({
      "spec_version": 1, "kind": "script", "file_id": ")" +
                                         fid + R"(", "template_id": ")" + fid + R"(",
      "name": "开箱", "name_hint": "这款地板很耐磨。",
      "fits_platforms": ["douyin", "kuaishou", "xiaohongshu", "tiktok", "reels", "shorts"],
      "source_doc": "地板文案.docx", "industry": "building_materials", "section": "痛点型", "shape": "timecoded",
      "duration": 14.0, "shot_count": 5, "durations": [3.0, 2.0, 3.0, 3.0, 3.0],
      "transitions": ["cut", "cut", "cut", "cut", "cut"],
      "transition_durations": [0.0, 0.0, 0.0, 0.0, 0.0],
      "beats": [{"role": "hook", "shoot": "产品特写"}, {"role": "pain", "shoot": "手持"},
                {"role": "benefit", "shoot": "全景"}, {"role": "proof", "shoot": "全景"},
                {"role": "cta", "shoot": "全景"}],
      "script": [{"text": "新品上市", "voice_text": "这款地板很耐磨。", "start": 0.0, "end": 3.0},
                 {"text": "踩上去很扎实", "voice_text": "踩上去很扎实", "start": 3.0, "end": 5.0},
                 {"text": "到店看实样", "voice_text": "到店看实样", "start": 5.0, "end": 8.0}],
      "sfx_marks": [], "presenter_slots": [], "pace": "medium", "hook_angle": "pain_direct",
      "shoot_list": ["产品特写", "手持", "全景", "全景", "全景"]})");
    // Transitions come from the planner; compare the rest exactly and check their shape.
    json::Value got = *spec;
    ASSERT_EQ(got["transitions"].size(), 5u);
    // The first shot has nothing before it to blend from, so it must be a plain cut of zero
    // length.
    EXPECT_EQ(got["transitions"][0], "cut");
    EXPECT_EQ(got["transition_durations"][0], 0.0);
    // Copying the expected values in takes both lists out of the comparison while their keys keep
    // their place.
    got["transitions"] = want["transitions"];
    got["transition_durations"] = want["transition_durations"];
    EXPECT_EQ(json::to_text(got), json::to_text(want));
}

TEST(ScriptSpec, TimecodedDurations) {
    struct Case {
        std::vector<std::string> body;
        Durs want;
        double total;
    };
    // Time codes override the 60 s given to the block. A beat lasts until the next one starts, and
    // the first is counted from 0, so "1-3s" followed by "3-5s" gives 3.0. In the second case the
    // step from 3 back to 2 would be negative and is raised to 1.2, and the last beat keeps its
    // own 4 - 2 = 2.0.
    const std::vector<Case> cases = {
        {{"1-3s：A", "口播：一", "3-5s：B", "口播：二"}, {3.0, 2.0}, 5.0},
        {{"0-2s：A", "口播：一", "3-5s：B", "口播：二", "2-4s：C", "口播：三"}, {3.0, 1.2, 2.0}, 6.2},
    };
    for (const auto& c : cases) {
        auto spec = sl::to_spec(block(c.body, 60.0), "a.docx", "");
        ASSERT_TRUE(spec);
        EXPECT_EQ((*spec)["durations"].get<Durs>(), c.want);
        EXPECT_EQ((*spec)["duration"].get<double>(), c.total);
    }
}

TEST(ScriptSpec, SpreadSplitGroupsAndIds) {
    // Three captions, each followed by its voice, pair into three beats. The voices differ in
    // length only by their closing punctuation, yet the results below are equal shares, so those
    // marks add no reading time.
    const std::vector<std::string> paired = {"字幕：一",       "口播：第一句，", "字幕：二",
                                             "口播：第二句。", "字幕：三",       "口播：第三句"};
    // No duration is given here, so the total falls back to 30 s.
    auto spread30 = sl::to_spec(block(paired), "a.docx", "");
    auto spread15 = sl::to_spec(block(paired, 15.0), "a.docx", "");
    ASSERT_TRUE(spread30 && spread15);
    EXPECT_EQ((*spread30)["duration"], 30.0);
    EXPECT_EQ((*spread30)["shot_count"], 9);  // three 10 s beats, three pieces each
    EXPECT_EQ((*spread15)["duration"], 15.0);
    // 15 s over three equal beats is 5 s each, and 5 s is cut into two pieces of 2.5.
    EXPECT_EQ((*spread15)["durations"].get<Durs>(), (Durs{2.5, 2.5, 2.5, 2.5, 2.5, 2.5}));
    // Each line spans its first piece; the next starts after the last piece.
    EXPECT_EQ((*spread15)["script"][1],
              (json::Value{{"text", "二"}, {"voice_text", "第二句。"}, {"start", 5.0}, {"end", 7.5}}));
    EXPECT_EQ((*spread15)["pace"], "medium");

    // Same title, number and section at another position: another id; other lines: same id.
    auto moved = sl::to_spec(block(paired), "a.docx", "", 1);
    auto edited = sl::to_spec(block({"口播：完全不同的一句", "口播：又一句"}), "a.docx", "");
    EXPECT_NE((*moved)["file_id"], (*spread30)["file_id"]);
    EXPECT_EQ((*edited)["file_id"], (*spread30)["file_id"]);
    EXPECT_EQ((*edited)["name"], "开箱");
    // An empty title falls back to the script number, here the helper's default of 2.
    EXPECT_EQ((*sl::to_spec(block({"口播：一句", "口播：两句"}, std::nullopt, ""), "a.docx", ""))["name"], "脚本2");

    // Fewer than two beats: nothing.
    EXPECT_FALSE(sl::to_spec(block({"口播：只有一句"}), "a.docx", ""));
    EXPECT_FALSE(sl::to_spec(block({}), "a.docx", ""));

    // Shooting notes only: no script lines, no name hint.
    auto silent = sl::to_spec(block({"0-2s：特写", "2-4s：全景"}), "a.docx", "");
    // Beats without any spoken or shown text still make a valid spec, as two shots are enough.
    ASSERT_TRUE(silent);
    EXPECT_TRUE((*silent)["script"].empty());
    EXPECT_EQ((*silent)["name_hint"], "");
    EXPECT_EQ((*silent)["shoot_list"], (json::Value::array({"特写", "全景"})));
}

TEST(ScriptSpec, PaceByMeanBeatLength) {
    struct Case {
        std::vector<std::string> body;
        const char* pace;
    };
    // Two time-coded beats ending at the given second; three for 6.6.
    const std::vector<Case> cases = {
        {{"0-2.2s：A", "2.2-4.4s：B"}, "medium"},
        {{"0-2.15s：A", "2.15-4.3s：B"}, "fast"},
        {{"0-3.6s：A", "3.6-7.2s：B"}, "medium"},
        {{"0-3.7s：A", "3.7-7.4s：B"}, "slow"},
        {{"0-2.2s：A", "2.2-4.4s：B", "4.4-6.6s：C"}, "fast"},
    };
    // The mean beat length decides: 2.2 is still medium and 2.15 is fast, 3.6 is medium and 3.7 is
    // slow. The last case looks like 2.2 as well, but in double arithmetic 6.6 / 3 falls just
    // below it and counts as fast, while 4.4 / 2 does not.
    for (const auto& c : cases) EXPECT_EQ((*sl::to_spec(block(c.body), "a.docx", ""))["pace"], c.pace) << c.body[1];
}

TEST(ScriptSpec, FromVoiceOver) {
    // Four entries give three sentences, because the one holding only spaces is dropped. A start
    // written as the text "2.4" is accepted as a number.
    const json::Value ref = json::parse(R"({
      "name": "参考：地板广告", "file_id": "0123456789abcdef", "source_file": "ad.mp4",
      "industry": "building_materials", "one_line": "对比实拍",
      "sfx_marks": [1.5], "fits_platforms": ["douyin"], "must_ask": ["价格"],
      "fact_slots": [{"index": 0, "kind": "price", "ask": "多少钱"}],
      "script": [{"text": "第一句。", "start": 0.5, "end": 2.0},
                 {"text": "  ", "start": 2.1, "end": 2.2},
                 {"text": "第二句", "start": "2.4", "end": 5.0},
                 {"text": "第三句！", "start": 6.1, "end": 15.5}]})");
    auto spec = sl::from_video_spec(ref);
    ASSERT_TRUE(spec);
    json::Value got = *spec;
    // The number of transitions is checked before they are erased; their values are left open.
    ASSERT_EQ(got["transitions"].size(), 5u);
    got.erase("transitions");
    got.erase("transition_durations");
    // Beats run from start to start: 0 to 2.4, 2.4 to 6.1, then 6.1 to the final end at 15.5. That
    // last 9.4 s is cut into three pieces of 3.133, and its script line ends at 6.1 + 3.133,
    // rounded to 9.23. The id keeps 12 characters of the source id, the name loses its "参考："
    // prefix, and 对比 in the section leads to curiosity_gap.
    const json::Value want = json::parse(R"({
      "spec_version": 1, "kind": "script", "file_id": "txt_vo_0123456789ab", "template_id": "txt_vo_0123456789ab",
      "name": "地板广告 的口播稿", "source_doc": "ad.mp4", "industry": "building_materials", "industry_cn": "",
      "category": "", "section": "对比实拍", "shape": "asr", "from_video": "0123456789abcdef",
      "duration": 15.5, "shot_count": 5, "durations": [2.4, 3.7, 3.133, 3.133, 3.133],
      "beats": [{"role": "hook", "shoot": ""}, {"role": "pain", "shoot": ""}, {"role": "benefit", "shoot": ""},
                {"role": "proof", "shoot": ""}, {"role": "cta", "shoot": ""}],
      "script": [{"text": "第一句。", "voice_text": "第一句。", "start": 0.0, "end": 2.4},
                 {"text": "第二句", "voice_text": "第二句", "start": 2.4, "end": 6.1},
                 {"text": "第三句！", "voice_text": "第三句！", "start": 6.1, "end": 9.23}],
      "sfx_marks": [1.5], "presenter_slots": [], "pace": "medium", "hook_angle": "curiosity_gap",
      "fits_platforms": ["douyin"], "shoot_list": ["", "", "", "", ""], "must_ask": ["价格"],
      "fact_slots": [{"index": 0, "kind": "price", "ask": "多少钱"}]})");
    EXPECT_EQ(json::to_text(got), json::to_text(want));
    // Transition keys sit where the record puts them.
    std::vector<std::string> keys;
    for (auto it = spec->begin(); it != spec->end(); ++it) keys.push_back(it.key());
    // The comparison above ran without these two keys, so their positions and the full key count
    // are checked separately.
    EXPECT_EQ(keys[15], "transitions");
    EXPECT_EQ(keys[16], "transition_durations");
    EXPECT_EQ(keys.size(), 27u);

    // Fewer than two spoken sentences, no name and no id, bad times.
    EXPECT_FALSE(
        sl::from_video_spec(json::parse(R"({"script": [{"text": "一句", "start": 0, "end": 1}, {"text": null}]})")));
    // An object with no script at all gives no spec and does not throw.
    EXPECT_FALSE(sl::from_video_spec(json::Value::object()));
    auto bare = sl::from_video_spec(
        json::parse(R"({"script": [{"text": "一", "start": 3.0, "end": 4}, {"text": "二", "start": 3.5, "end": 4}]})"));
    ASSERT_TRUE(bare);
    // With no source name, only the suffix remains, including its leading space.
    EXPECT_EQ((*bare)["name"], " 的口播稿");
    EXPECT_EQ((*bare)["file_id"], "txt_vo_");
    EXPECT_TRUE((*bare)["from_video"].is_null());
    EXPECT_EQ((*bare)["source_doc"], "");
    EXPECT_EQ((*bare)["durations"], json::Value::array({3.5, 1.2}));  // first beat from 0; the last at least 1.2
    // Sentences without usable times throw, unlike a script that is too short, which quietly gives
    // no spec.
    EXPECT_THROW(sl::from_video_spec(json::parse(R"({"script": [{"text": "一"}, {"text": "二", "end": 4}]})")),
                 std::invalid_argument);
    EXPECT_THROW(
        sl::from_video_spec(json::parse(R"({"script": [{"text": "一"}, {"text": "二", "start": "x", "end": 4}]})")),
        std::invalid_argument);
}
