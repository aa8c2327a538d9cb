#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/num.hpp"
#include "core/text.hpp"
#include "dub/dub.hpp"
#include "dub_fixture.hpp"
#include "media/ffmpeg_probe.hpp"

namespace plinvar::dub {
namespace {

using json::Value;
using namespace testing;

// Dub lines with these English sentences; index 10, 11, ...
Value lines_of(const std::vector<std::string>& ens) {
    // Starting at 10 keeps a line's index apart from its place in the list, so a cut reporting the
    // position would fail.
    Value out = Value::array();
    for (size_t i = 0; i < ens.size(); ++i)
        out.push_back(Value{{"index", static_cast<long long>(10 + i)}, {"en", ens[i]}});
    return out;
}

// Word i spoken from i to i + 0.5 s.
Value spoken(const std::string& said) {
    // Whole-second starts let expected times be read from word positions: words 3 to 4 give 3.0 to
    // 4.5.
    Value out = Value::array();
    double t = 0;
    for (const auto& w : text::split_ws(said)) {
        out.push_back(Value{{"text", w}, {"start", t}, {"end", t + 0.5}});
        t += 1;
    }
    return out;
}

// No word occurs twice, so a first word can match in one place and its distance from the cursor is
// exact.
const std::string GREEK = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi";

TEST(DubNorm, LowerCaseThenAsciiLettersAndDigits) {
    EXPECT_EQ(norm("Café,"), "caf");
    EXPECT_EQ(norm("don't"), "dont");
    EXPECT_EQ(norm("24/7"), "247");
    EXPECT_EQ(norm("Hello,"), "hello");
    EXPECT_EQ(norm("你好"), "");
}

TEST(DubSlice, FindsEachSentenceNearTheCursor) {
    using Span = std::optional<std::pair<int, int>>;  // first and last word of the cut
    struct Case {
        std::string name;
        Value words;
        std::vector<std::string> lines;
        std::vector<Span> want;
        // Lines whose first word was found near the cursor; lower than the number of cuts when a
        // line is cut at the cursor without a match.
        int matched;
    };
    // After "alpha beta gamma" the cursor is at word 3. Theta at 7 is four ahead and is found;
    // iota at 8 is five ahead, so that line takes its two words from the cursor, 3 to 4, and is
    // not counted as matched. Going back from cursor 6, gamma at 2 is in reach and beta at 1 is
    // not. In "yes so we so we go" the cursor is 2 and "so" stands at 1 and 3, equally far, so 1
    // is taken.
    const std::vector<Case> cases{
        {"at the cursor", spoken(GREEK), {"alpha beta gamma", "delta epsilon"}, {{{0, 2}}, {{3, 4}}}, 2},
        {"four after", spoken(GREEK), {"alpha beta gamma", "theta iota"}, {{{0, 2}}, {{7, 8}}}, 2},
        {"four before", spoken(GREEK), {"alpha beta gamma delta epsilon zeta", "gamma delta"}, {{{0, 5}}, {{2, 3}}}, 2},
        {"five after is too far", spoken(GREEK), {"alpha beta gamma", "iota kappa"}, {{{0, 2}}, {{3, 4}}}, 1},
        {"five before is too far",
         spoken(GREEK),
         {"alpha beta gamma delta epsilon zeta", "beta x"},
         {{{0, 5}}, {{6, 7}}},
         1},
        {"the lower index wins", spoken("yes so we so we go"), {"yes so", "so we go"}, {{{0, 1}}, {{1, 3}}}, 2},
        {"punctuation is dropped", spoken("Hello, world."), {"hello world"}, {{{0, 1}}}, 1},
        {"accents are not folded", spoken("Café time"), {"cafe time"}, {{{0, 1}}}, 0},
        {"lines without tokens",
         spoken("alpha beta gamma"),
         {"", "¡!", "你好", "alpha beta"},
         {{}, {}, {}, {{0, 1}}},
         1},
        {"more tokens than words", spoken("alpha beta"), {"alpha beta gamma delta"}, {{{0, 1}}}, 1},
        {"past the last word", spoken("alpha beta"), {"alpha beta", "zulu yankee"}, {{{0, 1}}, {{1, 1}}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> log;
        const Value cuts = _slice(c.words, lines_of(c.lines), [&](const std::string& l) { log.push_back(l); });
        // Lines without tokens still get an entry, a null, so positions in the result agree with
        // the lines.
        ASSERT_EQ(cuts.size(), c.want.size());
        int made = 0;
        for (size_t i = 0; i < c.want.size(); ++i) {
            if (!c.want[i]) {
                EXPECT_TRUE(cuts[i].is_null()) << i;
                continue;
            }
            ++made;
            // Comparing printed JSON also pins key order and number form; the factor 1.0 makes the
            // start a double, printed as 2.0 and not 2.
            EXPECT_EQ(json::to_line(cuts[i]), json::to_line(Value{{"index", 10 + static_cast<long long>(i)},
                                                                  {"start", c.want[i]->first * 1.0},
                                                                  {"end", c.want[i]->second + 0.5}}))
                << i;
        }
        EXPECT_EQ(log, std::vector<std::string>{"    整篇切成 " + std::to_string(made) + "/" +
                                                std::to_string(c.lines.size()) + " 句（" + std::to_string(c.matched) +
                                                " 句对上了首词）"});
    }
}

TEST(DubSlice, TimesAndBlankWords) {
    // An end not after its start, or no times at all: a cut of 0.4 s.
    const Value words = Value::array({Value{{"text", "alpha"}, {"start", 2.0}, {"end", 2.0}}, Value{{"text", "  "}},
                                      Value{{"text", nullptr}, {"start", 9}}, Value{{"text", "beta"}},
                                      Value{{"text", "gamma"}, {"start", "3.5"}, {"end", nullptr}}});
    // Blank and null texts are passed over, so "beta" meets the fourth entry, not the one starting
    // at 9. Gamma's start is the text "3.5", read as a number. The empty callback shows that a log
    // is optional.
    const Value cuts = _slice(words, lines_of({"alpha", "beta", "gamma"}), {});
    EXPECT_EQ(json::to_line(cuts),
              "[{\"index\": 10, \"start\": 2.0, \"end\": 2.4}, {\"index\": 11, \"start\": 0.0, "
              "\"end\": 0.4}, {\"index\": 12, \"start\": 3.5, \"end\": 3.9}]");

    // Nothing recognised: no cuts at all and no line.
    std::vector<std::string> log;
    const say::Log sink = [&](const std::string& l) { log.push_back(l); };
    // The answer is an empty array, not one null per line, and a null word list below gives the
    // same.
    EXPECT_EQ(_slice(Value::array({Value{{"text", " "}}, Value{{"text", nullptr}}}), lines_of({"alpha"}), sink),
              Value::array());
    EXPECT_EQ(_slice(Value(nullptr), lines_of({"alpha"}), sink), Value::array());
    EXPECT_TRUE(log.empty());
}

TEST(DubSlice, CountsCutLinesOnly) {
    std::vector<std::string> ens;
    std::string words;
    for (int i = 0; i < 12; ++i) {
        ens.push_back(i == 5 ? "…" : "w" + std::to_string(i));
        if (i != 5) words += "w" + std::to_string(i) + " ";
    }
    std::vector<std::string> log;
    _slice(spoken(words), lines_of(ens), [&](const std::string& l) { log.push_back(l); });
    EXPECT_EQ(log, std::vector<std::string>{"    整篇切成 11/12 句（11 句对上了首词）"});
}

TEST(DubVoice, OneSynthesisThenEnglishRecognition) {
    SpeechStandin speech;
    TempDir tmp("plinvar_dub_voice");
    const Value lines = lines_of({"Built to last.", "", "Made for you,\ttoday."});
    std::vector<std::string> log;
    const say::Log sink = [&](const std::string& l) { log.push_back(l); };

    speech.srv.push(mp3_reply());
    const fs::path whole = voice_whole(lines, tmp / "dub" / "tts", sink, std::string());
    ASSERT_EQ(speech.srv.request_count(), 1u);
    const auto req = speech.srv.last();
    EXPECT_EQ(req.path, "/v1/text-to-speech/" + audio::DEFAULT_VOICE());  // "" is no voice
    // The empty line leaves no gap in the text, and the tab in the third line is sent unchanged.
    EXPECT_EQ(req.json()["text"], "Built to last.\nMade for you,\ttoday.");
    EXPECT_EQ(whole.parent_path(), tmp / "dub" / "tts");
    const double d = ffmpeg::audio_duration(whole).value();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "    整篇配音一次生成：7 词 · " + num::fixed(d, 1) + "s （" + num::fixed(7 / d, 1) + " 词/秒）");

    // The same lines and voice again: the cache answers.
    EXPECT_EQ(voice_whole(lines, tmp / "dub" / "tts", sink), whole);
    EXPECT_EQ(speech.srv.request_count(), 1u);
    speech.srv.push(mp3_reply());
    voice_whole(lines, tmp / "dub" / "tts", sink, std::string("abc"));
    EXPECT_EQ(speech.srv.last().path, "/v1/text-to-speech/abc");

    speech.srv.push(json_reply(stt_words({{"Built", 0.1, 0.4},
                                          {"to", 0.4, 0.5},
                                          {"last.", 0.5, 0.9},
                                          {"Made", 1.2, 1.4},
                                          {"for", 1.4, 1.5},
                                          {"you,", 1.5, 1.7},
                                          {"today.", 1.7, 2.2}})));
    log.clear();
    const Value cuts = slice_by_sentence(whole, lines, sink);
    EXPECT_NE(speech.srv.last().body.find("name=\"language_code\"\r\n\r\neng\r\n"), std::string::npos);
    // The first cut runs from the start of "Built" to the end of "last."; the empty line stays as
    // null, keeping the third at position 2.
    EXPECT_EQ(json::to_line(cuts),
              "[{\"index\": 10, \"start\": 0.1, \"end\": 0.9}, null, "
              "{\"index\": 12, \"start\": 1.2, \"end\": 2.2}]");
    EXPECT_EQ(log, std::vector<std::string>{"    整篇切成 2/3 句（2 句对上了首词）"});
}

}  // namespace
}  // namespace plinvar::dub
