/*
 * Checks how caption text becomes burned-in subtitles. A caption is broken into chunks of a few
 * lines by display width, its time span is shared among the chunks, and each chunk becomes one
 * Dialogue event in an ASS document whose styles depend on platform and frame size. The first
 * tests call the breaking and timing helpers directly; the later ones build an edit list and read
 * the finished document, and one lets ffmpeg draw it.
 */
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_run.hpp"
#include "model/models_edl.hpp"
#include "render/render_captions.hpp"
#include "support/media_gen.hpp"
#include "support/temp_dir.hpp"

using namespace plinvar;
using render::split_caption;
using V = std::vector<std::string>;
namespace fs = std::filesystem;

// Each string wanted is one chunk, with \N between its lines. Chinese characters count 2, so 11 of
// them fill a width of 22. Breaks after punctuation are preferred, and closing punctuation may run
// past the limit: the 12-character sentence is 24 wide and stays whole. Words longer than a line
// are cut, and a limit of 1 still puts one character on each line. A \N typed in the text breaks
// the line just as a newline does.
TEST(CaptionBreaking, ExamplesAndEdges) {
    struct Case {
        std::string text;
        int max_chars, max_lines;
        V want;
    } cases[] = {
        {"", 22, 2, {""}},
        {" \n\t \r\n", 22, 2, {""}},
        {"今天天气很好，我们一起去公园散步吧，顺便买点水果回家。",
         22,
         2,
         {"今天天气很好，\\N我们一起去公园散步吧，", "顺便买点水果回家。"}},
        {"今天天气很好，我们一起去公园散步吧，顺便买点水果回家。",
         22,
         1,
         {"今天天气很好，", "我们一起去公园散步吧，", "顺便买点水果回家。"}},
        {"今天天气很好我们一起去公园散步吧顺便买点水果回家",
         22,
         2,
         {"今天天气很好我们一起去\\N公园散步吧顺便买点水果", "回家"}},
        {"今天天气很好我们一起去。", 22, 2, {"今天天气很好我们一起去。"}},
        {"，，，，，，，，，，，，，，", 10, 2, {"，，，，，，，，，，，，，，"}},
        {std::string(25, 'a'), 10, 2, {std::string(10, 'a') + "\\N" + std::string(10, 'a'), std::string(5, 'a')}},
        {"Buy now today", 8, 2, {"Buy now\\Ntoday"}},
        {"Buy now today", 7, 2, {"Buy\\Nnow", "today"}},
        {"Fast setup, no tools needed. Works with every phone!",
         14,
         2,
         {"Fast setup,\\Nno tools", "needed.\\NWorks with", "every phone!"}},
        {"这款产品 super easy to use，非常好用！", 16, 2, {"这款产品 super\\Neasy to use，", "非常好用！"}},
        {"这款产品 super easy to use，非常好用！", 22, 2, {"这款产品 super easy\\Nto use，非常好用！"}},
        {"第一行\n\n第二行\r\n第三行", 22, 2, {"第一行\\N第二行", "第三行"}},
        {"Hello\n!", 22, 2, {"Hello!"}},
        {"你好", 1, 2, {"你\\N好"}},
        {"a\\Nb\nc", 22, 2, {"a\\Nb", "c"}},
        {"  many   blanks\u3000here ", 40, 2, {"many blanks here"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_caption(c.text, c.max_chars, c.max_lines), c.want) << c.text;

    // The widths are the breaker's own, not Unicode's: half-width katakana count 2 each, while the
    // emoji and the rare ideograph 㐀 count 1.
    struct W {
        std::string text;
        double want;
    } widths[] = {{"", 0.0}, {"中a", 3.0}, {"ｱｲｳ", 6.0}, {"😀", 1.0}, {"\\N", 2.0}, {"㐀", 1.0}};
    for (const auto& w : widths) EXPECT_EQ(render::display_width(w.text), w.want) << w.text;
}

TEST(CaptionTiming, SharesAndStamps) {
    using D = std::vector<double>;
    // ASSERT_EQ leaves only the lambda, so a wrong size prevents indexing past the end but the
    // later comparisons still run.
    auto near = [](const D& got, const D& want) {
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << i;
    };
    // The rows work out as 1.2 s per chunk plus the rest by width: of 4.0 s, 1.6 s remain and
    // split 0.4 to 1.2, giving 1.6 and 2.4. In 2.0 s two such minimums do not fit, so the chunks
    // share equally.
    near(render::share_span(4.0, {10, 30}), {1.6, 2.4});
    near(render::share_span(6.0, {10, 10, 40}), {1.6, 1.6, 2.8});
    near(render::share_span(2.0, {10, 30}), {1.0, 1.0});
    near(render::share_span(0.2, {5}), {0.2});
    near(render::share_span(10.0, {10, 10}), {5.0, 5.0});

    // 0.125 is exact in binary, so it is a true tie and goes to the even digit, .12. Negative
    // times clamp to zero.
    struct T {
        double t;
        const char* want;
    } stamps[] = {{0.125, "0:00:00.12"}, {3725.125, "1:02:05.12"}, {59.996, "0:00:60.00"},
                  {-3, "0:00:00.00"},    {5.5, "0:00:05.50"},      {36000, "10:00:00.00"}};
    for (const auto& s : stamps) EXPECT_EQ(render::ass_time(s.t), s.want) << s.t;
}

namespace {

models::EDL edl_for(const std::string& platform, const std::string& aspect) {
    models::EDL e("p", "V001", "t");
    e.output.platform = platform;
    e.output.aspect = aspect;
    return e;
}

// The two arguments end at different fields: bottom_style runs through MarginV and lacks only
// Encoding, while center_style stops at MarginR and gets a MarginV of 0 here.
std::string header(int ow, int oh, const std::string& bottom_style, const std::string& center_style) {
    return "[Script Info]\nScriptType: v4.00+\nPlayResX: " + std::to_string(ow) + "\nPlayResY: " + std::to_string(oh) +
           "\nWrapStyle: 0\nScaledBorderAndShadow: yes\n\n[V4+ Styles]\n"
           "Format: Name, Fontname, Fontsize, PrimaryColour, OutlineColour, BackColour, Bold, Italic, BorderStyle, "
           "Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
           "Style: bold_bottom_safe,Arial," +
           bottom_style + ",1\nStyle: bold_center,Arial," + center_style +
           ",0,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
}

}  // namespace

TEST(SubtitleDocument, HeadersPerPlatform) {
    // The fields from PrimaryColour to BorderStyle, equal in all styles. The side margins in the
    // rows are 7.5 % of the width: 81 of 1080, 144 of 1920.
    const std::string look = ",&H00FFFFFF,&H00000000,&H80000000,-1,0,1,";
    struct Case {
        std::string platform, aspect;
        int ow, oh;
        std::string want;
    } cases[] = {
        {"douyin", "9:16", 1080, 1920,
         header(1080, 1920, "66" + look + "4,1,2,81,81,460", "82" + look + "5,1,5,81,81")},
        {"tiktok", "9:16", 1080, 1920,
         header(1080, 1920, "48" + look + "3,1,2,81,81,422", "60" + look + "4,1,5,81,81")},
        {"xiaohongshu", "16:9", 1920, 1080,
         header(1920, 1080, "48" + look + "3,1,2,144,144,68", "60" + look + "4,1,5,144,144")},
    };
    // With no captions the document is the header and one more newline.
    for (const auto& c : cases) EXPECT_EQ(render::build_ass(edl_for(c.platform, c.aspect), c.ow, c.oh), c.want + "\n");
}

TEST(SubtitleDocument, EventsTimingStylesAndLiteralText) {
    auto e = edl_for("douyin", "9:16");
    e.captions.emplace_back("短", 1.0, 1.2);  // one chunk: exactly its own span, even below 0.3 s
    e.captions.emplace_back(std::string(30, 'a') + " " + std::string(30, 'b') + " " + std::string(30, 'c'), 2.0, 6.0);
    e.captions.back().style = "bold_center";
    e.captions.emplace_back("{\\pos(0,0)}x \\N y", 7.0, 8.0);
    // Not one of the two styles the document defines, so the event must fall back to
    // bold_bottom_safe.
    e.captions.back().style = "big_center_low";
    e.captions.emplace_back("suppressed", 8.0, 9.0);
    e.captions.emplace_back("   ", 9.0, 10.0);
    // Opens each event: fades of 90 ms in and 80 ms out, and growth from 88 % to full size in the
    // first 160 ms.
    const std::string anim = "{\\fad(90,80)\\fscx88\\fscy88\\t(0,160,\\fscx100\\fscy100)}";
    // The set holds indexes into e.captions; 3 drops the "suppressed" one.
    const std::string doc = render::build_ass(e, 1080, 1920, {3});
    const auto lines = text::splitlines(doc);
    V events;
    for (const auto& l : lines)
        if (l.rfind("Dialogue:", 0) == 0) events.push_back(l);
    ASSERT_GE(events.size(), 5u) << doc;
    EXPECT_EQ(events[0], "Dialogue: 0,0:00:01.00,0:00:01.20,bold_bottom_safe,,0,0,0,," + anim + "短");
    // per_line is 27 at douyin 1080 wide: each 30-letter word is cut into 27 + 3, one
    // word per chunk; equal widths on 4.0 s share equally and consecutive chunks meet.
    EXPECT_EQ(events[1],
              "Dialogue: 0,0:00:02.00,0:00:03.33,bold_center,,0,0,0,," + anim + std::string(27, 'a') + "\\Naaa");
    // 34 characters reach just past the end time. 4.0 s in three parts puts the joins at 3.33 and
    // 4.67.
    EXPECT_EQ(events[2].substr(0, 34), "Dialogue: 0,0:00:03.33,0:00:04.67,");
    EXPECT_EQ(events[3].substr(0, 34), "Dialogue: 0,0:00:04.67,0:00:06.00,");
    // Braces and backslashes from the caption stay text: no override block, no line break of its own.
    const std::string literal = events[4].substr(events[4].find('}') + 1);
    // The first closing brace ends the animation block, so the caption starts after it. A word
    // joiner behind each backslash of the caption keeps \p and \N from being read as codes.
    EXPECT_EQ(literal, "\\{\\\u2060pos(0,0)\\}x \\\u2060N y");
    EXPECT_NE(events[4].find(",bold_bottom_safe,"), std::string::npos);
    EXPECT_EQ(doc.find("suppressed"), std::string::npos);
    EXPECT_EQ(events.back(), "Dialogue: 0,0:00:09.00,0:00:10.00,bold_bottom_safe,,0,0,0,," + anim);
    // One event for the short caption, three for the long one, one for the braces and one for the
    // blank caption, which keeps its event with no text.
    EXPECT_EQ(events.size(), 6u);
    EXPECT_TRUE(doc.ends_with(anim + "\n"));
}

// Real burn through ffmpeg's subtitles filter: Chinese and English, no font warnings.
TEST(SubtitleDocument, BurnsIntoAClip) {
    plinvar::testing::TempDir dir;
    const auto clip = plinvar::testing::make_test_video(dir / "in.mp4", 1.0, "320x180");
    for (const auto& [name, text] : {std::pair{"zh", "今天天气很好，我们一起去公园散步吧！"},
                                     std::pair{"en", "Fast setup, no tools {needed}. Works \\N with every phone!"}}) {
        auto e = edl_for("tiktok", "16:9");
        e.captions.emplace_back(text, 0.0, 1.0);
        const fs::path ass = dir / (std::string(name) + ".ass");
        files::write_atomic(ass, render::build_ass(e, 320, 180));
        const fs::path out = dir / (std::string(name) + ".mp4");
        // At this log level ffmpeg prints only warnings and errors, so an empty err means the
        // subtitle filter accepted both the document and its fonts.
        auto r = ffmpeg::run({ffmpeg::FFMPEG(), "-v", "warning", "-y", "-i", clip.string(), "-vf",
                              "subtitles='" + ass.string() + "'", "-an", out.string()},
                             120);
        EXPECT_EQ(r.err, "") << name;
        EXPECT_TRUE(fs::exists(out));
    }
}

// The face is one field of the style lines, whatever name it is given; a
// blank name gets "Arial", which the installed fonts stand in for.
TEST(SubtitleDocument, FaceNameIsOneFieldOfEachStyle) {
    struct Case {
        std::string font, face;
    };
    // Commas and line breaks are removed, since they would start a new field or line. Blankness is
    // judged after that, so ",\n" also becomes Arial.
    const std::vector<Case> cases = {
        {"", "Arial"},
        {" \t", "Arial"},
        {"Noto Sans CJK SC", "Noto Sans CJK SC"},
        {"Evil,Font\r\nStyle: x", "EvilFontStyle: x"},
        {",\n", "Arial"},
    };
    for (const auto& c : cases) {
        const std::string doc = render::build_ass(edl_for("tiktok", "9:16"), 1080, 1920, {}, c.font);
        V styles;
        std::size_t columns = 0;  // of the styles' "Format:" line
        for (const auto& l : text::splitlines(doc)) {
            if (l.rfind("Style:", 0) == 0) styles.push_back(l);
            // "Name," tells the styles' Format line from the one for events, which begins with
            // Layer.
            if (l.rfind("Format: Name,", 0) == 0) columns = text::split(l, ",").size();
        }
        // A line break left in the name would show up as a third Style line.
        ASSERT_EQ(styles.size(), 2u) << doc;
        for (const auto& l : styles) {
            // Cuts at the first space, the one after "Style:", so spaces inside the face name
            // survive.
            const auto fields = text::split(l.substr(l.find(' ') + 1), ",");
            ASSERT_EQ(fields.size(), columns) << l;
            EXPECT_EQ(fields[1], c.face) << l;
        }
    }
}
