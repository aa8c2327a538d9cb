/*
 * Checks the text overlays at two levels: the exact drawtext and drawbox strings the builders
 * return, and the pixels a real ffmpeg draws from them. Each builder takes a TextFiles, which
 * turns a text into a filter option, the frame size and a Look carrying the font lookup, the time
 * window and the safe area. Most font choices run against a made-up set of files, so the expected
 * strings do not depend on the machine. The last test uses the machine's own fonts and compares
 * raw frames with a blank one.
 */
#include "render/overlays.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/files.hpp"
#include "media/ffmpeg_run.hpp"
#include "support/temp_dir.hpp"

using namespace plinvar;
using namespace plinvar::overlays;
using plinvar::testing::TempDir;

namespace {

const std::string NOTO = "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc";
const std::string DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// Stands in for the file system in font lookups. The lambda owns its copy of the set, so it stays
// valid after the argument is gone.
FontExists only(std::set<std::string> present) {
    return [present](const std::string& p) { return present.count(p) > 0; };
}

// An empty enable leaves the `:enable=` option out of the filter altogether, as the brand bar
// expectations show.
Look look_with(FontExists exists, std::string enable = "", SafeArea safe = {}) {
    Look l;
    l.exists = std::move(exists);
    l.enable = std::move(enable);
    l.safe = safe;
    return l;
}

}  // namespace

TEST(OverlayText, EscapesAndFonts) {
    struct Case {
        std::string in, want;
    } esc[] = {{"", ""}, {"%:'", "\\%\\:\\'"}, {"a\\:b", "a\\\\\\:b"}, {"x,{y};\n", "x,{y};\n"}};
    // Backslashes have to be doubled before the other marks are escaped. The four characters a\:b
    // become a\\\:b; in the other order the backslash added for the colon would be doubled too.
    // Commas, braces, semicolons and newlines pass through.
    for (const auto& c : esc) EXPECT_EQ(esc_text(c.in), c.want) << c.in;
    EXPECT_EQ(esc_text_value(json::Value(5)), "5");
    EXPECT_EQ(esc_path("/usr/a.ttc"), "/usr/a.ttc");
    EXPECT_EQ(esc_path("C:\\Windows\\Fonts\\msyh.ttc"), "C\\:/Windows/Fonts/msyh.ttc");

    EXPECT_EQ(default_font(only({})), "");
    EXPECT_EQ(fontarg("", only({})), "");
    EXPECT_EQ(fontarg("/x/y.ttf", only({})), ":fontfile='/x/y.ttf'");
    EXPECT_EQ(default_font(only({NOTO})), NOTO);
    // When both fonts exist the Windows one wins, so the order of the candidates matters as well
    // as their presence.
    EXPECT_EQ(default_font(only({NOTO, "C:/Windows/Fonts/msyhbd.ttc"})), "C:/Windows/Fonts/msyhbd.ttc");
    EXPECT_EQ(fontarg("", only({NOTO})), ":fontfile='" + NOTO + "'");
    EXPECT_EQ(symbol_font(only({NOTO})), "") << "no fall-back to the text font";
    // The machine itself has both kinds.
    EXPECT_NE(default_font(), "");
    EXPECT_NE(symbol_font(), "");
}

TEST(OverlayText, AnchorsAndDigits) {
    using P = std::pair<std::string, std::string>;
    // The margins are 6% of the width and 7% of the height, cut to whole pixels: 1080 gives 64.8,
    // so 64, and 1920 gives 134.4, so 134. Right and bottom anchors subtract the same margins from
    // ffmpeg's own w and h.
    EXPECT_EQ(xy("top_left", 1080, 1920), P("64", "134"));
    EXPECT_EQ(xy("bottom_right", 1080, 1920), P("w-text_w-64", "h-text_h-134"));
    EXPECT_EQ(xy("top_right", 1920, 1080), P("w-text_w-115", "75"));
    EXPECT_EQ(xy("bottom_left", 1080, 1080), P("64", "h-text_h-75"));
    EXPECT_EQ(xy("center", 1080, 1920), P("(w-text_w)/2", "(h-text_h)/2"));
    EXPECT_EQ(xy("top_center", 1080, 1920), P("(w-text_w)/2", "134"));
    // An unknown or empty anchor falls back to the top left corner instead of failing.
    EXPECT_EQ(xy("topleft", 1080, 1920), xy("top_left", 1080, 1920));
    EXPECT_EQ(xy("", 1080, 1920), xy("top_left", 1080, 1920));

    struct Case {
        const char* text;
        bool want;
    } digits[] = {{"续航48小时", true}, {"第①步", true}, {"１２", true}, {"x²", true},
                  {"三倍续航", false},  {"", false},     {".", false}};
    // Circled, full-width and superscript digits count as numbers, while a number written as a
    // Chinese numeral does not.
    for (const auto& c : digits) EXPECT_EQ(has_number(c.text), c.want) << c.text;
}

TEST(OverlayBuilders, PortraitAndLandscapeNumbers) {
    TempDir dir;
    TextFiles tf(dir.path());
    auto fonts = only({NOTO, DEJAVU});
    const std::string font = ":fontfile='" + NOTO + "'";
    const std::string win = "between(t,1.20,3.80)";
    const std::string en = ":enable='" + win + "'";
    // Builder and expectation ask for the option separately, so TextFiles must return the same
    // string for the same text on every call.
    auto t = [&](const std::string& s) { return tf.option(s); };

    EXPECT_EQ(badge(tf, "续航30天", 1080, 1920, look_with(fonts, win)),
              "drawtext=" + t("续航30天") + font +
                  ":fontsize=41:fontcolor=white:box=1:boxcolor=0xE8541E@0.92:boxborderw=18:x=64:y=134" + en);
    EXPECT_EQ(
        brand_bar(tf, "立即下单", 1080, 1920, look_with(fonts)),
        "drawtext=" + t("立即下单") + font +
            ":fontsize=36:fontcolor=white:box=1:boxcolor=0xE8541E@0.90:boxborderw=32:x=(w-text_w)/2:y=h-text_h-163");
    EXPECT_TRUE(brand_bar(tf, "b", 1920, 1080, look_with(fonts)).ends_with(":y=h-text_h-91"));
    // Two layers at one position: the accent box has a border of 25 and the near-white box drawn
    // after it one of 19, which leaves a 6 pixel accent rim. Swapping the two filters would hide
    // the price tag under the accent colour.
    EXPECT_EQ(price_tag(tf, "¥99", 1080, 1920, look_with(fonts)),
              "drawtext=" + t("¥99") + font +
                  ":fontsize=49:fontcolor=0xE8541E:box=1:boxcolor=0xE8541E@0.95:boxborderw=25:x=w-text_w-64:y=134,"
                  "drawtext=" +
                  t("¥99") + font +
                  ":fontsize=49:fontcolor=0x1A1A1A:box=1:boxcolor=0xFFFFFF@0.97:boxborderw=19:x=w-text_w-64:y=134");
    const std::string sym = ":fontfile='" + DEJAVU + "'";
    Look top_center = look_with(fonts);
    top_center.anchor = "top_center";
    // The mark and the text are separate filters because they need different fonts. The text
    // starts 57 pixels further right, 1.5 times the font size of 38.
    EXPECT_EQ(icon_text(tf, "star", "好评", 1080, 1920, top_center),
              "drawtext=" + t("★") + sym +
                  ":fontsize=38:fontcolor=0xE8541E:box=1:boxcolor=black@0.45:boxborderw=15:x=(w-text_w)/2:y=134,"
                  "drawtext=" +
                  t("好评") + font +
                  ":fontsize=38:fontcolor=white:box=1:boxcolor=black@0.45:boxborderw=15:x=(w-text_w)/2+57:y=134");
    Look misplaced = look_with(only({NOTO}));
    misplaced.anchor = "bottom_right";
    // Two fallbacks at once: without a symbol font the mark is dropped and the text takes its
    // place with no 57 pixel shift, and the bottom_right anchor is answered with the top left
    // position.
    EXPECT_EQ(icon_text(tf, "star", "好评", 1080, 1920, misplaced),
              "drawtext=" + t("好评") + font +
                  ":fontsize=38:fontcolor=white:box=1:boxcolor=black@0.45:boxborderw=15:x=64:y=134");
    EXPECT_EQ(icon_text(tf, "nope", "x", 1080, 1920, look_with(fonts)).find(t("★")), std::string::npos);

    // Check list: blank items dropped, three kept, 12 characters each; marks only with a symbol font.
    const std::vector<std::string> items{"  ", "一二三四五六七八九十一二三四五", "b", "c", "d"};
    const std::string mark =
        "drawtext=" + t("✔") + sym + ":fontsize=36:fontcolor=0xE8541E:box=1:boxcolor=black@0.5:boxborderw=12";
    const std::string box = ":fontsize=36:fontcolor=white:box=1:boxcolor=black@0.5:boxborderw=12";
    // The blank first item uses up no row, the 15 character item is cut to 12, and "d" is dropped
    // as the fourth item left. Rows are 68 pixels apart (307, 375, 443), and the text sits 54
    // pixels right of its mark, 1.5 times the font size of 36.
    EXPECT_EQ(check_list(tf, items, 1080, 1920, look_with(fonts)),
              mark + ":x=75:y=307,drawtext=" + t("一二三四五六七八九十一二") + font + box + ":x=129:y=307," + mark +
                  ":x=75:y=375,drawtext=" + t("b") + font + box + ":x=129:y=375," + mark +
                  ":x=75:y=443,drawtext=" + t("c") + font + box + ":x=129:y=443");
    EXPECT_EQ(check_list(tf, {"a"}, 1920, 1080, look_with(only({NOTO}))),
              "drawtext=" + t("a") + font + box + ":x=134:y=172");
    EXPECT_EQ(check_list(tf, {" ", ""}, 1080, 1920, look_with(fonts)), "");
    EXPECT_EQ(badge(tf, "x", 1080, 1920, look_with(only({}))), "") << "no text font, no graphic";

    const std::string bar = progress_bar(1080, 1920, 30.0);
    EXPECT_EQ(bar.substr(0, bar.find(",drawbox")),
              "drawbox=x=0:y=0:w=55:h=11:color=0xE8541E@0.95:t=fill:enable='gte(t,0.00)'");
    // The bar grows in steps of a twentieth: 1080 / 20 is 54 pixels and 30 s / 20 is 1.5 s. Each
    // piece checked is 55 wide, one pixel over its neighbour, and the last starts at 19 * 54 =
    // 1026 and 19 * 1.5 = 28.50 s.
    EXPECT_NE(bar.find(",drawbox=x=54:y=0:w=55:h=11:color=0xE8541E@0.95:t=fill:enable='gte(t,1.50)'"),
              std::string::npos);
    EXPECT_NE(bar.find(",drawbox=x=1026:y=0:w=55:h=11:color=0xE8541E@0.95:t=fill:enable='gte(t,28.50)'"),
              std::string::npos);
    // A zero duration must still give a drawable bar; the width is 1920 / 20 + 1 = 97.
    EXPECT_NE(progress_bar(1920, 400, 0.0).find("w=97:h=3:"), std::string::npos);
}

TEST(OverlayBuilders, BoxesMoveOutOfThePlatformBands) {
    TempDir dir;
    TextFiles tf(dir.path());
    auto fonts = only({NOTO});
    // Fractions of the frame height kept free at the top and at the bottom. A box moves only if
    // its border would reach into a band: wide needs 38 + 18 = 56 at the top, less than the usual
    // 75, so that badge stays, while the bar at the bottom needs 84 + 32 = 116, more than its
    // usual 91.
    const SafeArea vertical{0.1, 0.22};            // 9:16
    const SafeArea wide{0.1 * 0.35, 0.22 * 0.35};  // 16:9
    struct Case {
        std::string got;
        std::string has;
    } cases[] = {
        {badge(tf, "x", 1080, 1920, look_with(fonts, "", vertical)), ":x=64:y=210"},          // 192 + border 18
        {brand_bar(tf, "x", 1080, 1920, look_with(fonts, "", vertical)), ":y=h-text_h-455"},  // 423 + border 32
        {badge(tf, "x", 1920, 1080, look_with(fonts, "", wide)), ":x=115:y=75"},              // already clear
        {brand_bar(tf, "x", 1920, 1080, look_with(fonts, "", wide)), ":y=h-text_h-116"},
        {check_list(tf, {"a"}, 1080, 1920, look_with(fonts, "", vertical)), ":y=307"},
    };
    for (const auto& c : cases) EXPECT_NE(c.got.find(c.has), std::string::npos) << c.got;
}

// Every awkward character is drawn as written, and nothing can reach the filter graph.
TEST(OverlayBuilders, RealFfmpegDrawsAwkwardTexts) {
    TempDir dir;
    // A work folder whose own name needs escaping at both filter levels.
    const fs::path work = dir / "work 'a',b;c:[d]";
    TextFiles tf(work);
    // Renders one 320x180 frame as raw gray, one byte per pixel, so two frames can be compared as
    // strings. With errors as the only log output, anything on stderr means ffmpeg rejected the
    // filter. A missing output comes back as an empty string and fails the size checks.
    auto frame = [&](const std::string& vf, const std::string& name) {
        const fs::path out = dir / name;
        std::vector<std::string> cmd{
            ffmpeg::FFMPEG(), "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:s=320x180:d=0.2",
            "-frames:v",      "1"};
        if (!vf.empty()) cmd.insert(cmd.end(), {"-filter_complex", "[0:v]" + vf + "[v]", "-map", "[v]"});
        cmd.insert(cmd.end(), {"-f", "rawvideo", "-pix_fmt", "gray", out.string()});
        auto r = ffmpeg::run(cmd, 60);
        EXPECT_EQ(r.err, "") << vf;
        return fs::exists(out) ? files::read_bytes(out) : std::string();
    };
    const std::string blank = frame("", "blank.raw");
    ASSERT_EQ(blank.size(), 320u * 180u);
    const char* texts[] = {"don't", "99%好评", "a\\b", "12:30", "a,b", "x;y", "中文字幕", "%{pts}"};
    int i = 0;
    for (const char* t : texts) {
        // No font lookup is set here, since ffmpeg has to open a font file that really exists.
        Look l;
        l.enable = "between(t,0.00,1.00)";
        const std::string drawn = frame(badge(tf, t, 320, 180, l), "f" + std::to_string(i++) + ".raw");
        EXPECT_EQ(drawn.size(), blank.size()) << t;
        // Also catches a badge that returned no filter, because the frame would then equal the
        // blank one.
        EXPECT_NE(drawn, blank) << t << " was not drawn";
    }
    // The text file holds the text exactly, with no trace of escaping.
    EXPECT_NE(tf.option("don't").find("gfx_"), std::string::npos);
    bool found = false;
    for (const auto& e : fs::directory_iterator(work)) found |= files::read_bytes(e.path()) == "don't";
    EXPECT_TRUE(found);
}
