// Every character of a caption or graphic is drawn by the face fontconfig
// picks for it, or leaves the text before any filter is built.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/files.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "model/models_edl.hpp"
#include "render/fonts.hpp"
#include "render/overlays.hpp"
#include "render/render.hpp"
#include "support/media_gen.hpp"

namespace r = plinvar::render;
namespace fonts = plinvar::fonts;
namespace fs = std::filesystem;
namespace m = plinvar::models;
namespace text = plinvar::text;
using plinvar::testing::TempDir;

namespace {

std::string hex(char32_t cp) {
    char b[16];
    std::snprintf(b, sizeof b, "%x", static_cast<unsigned>(cp));
    return b;
}

// The face fontconfig itself picks for a code point asked of `family`, and
// whether the catalog's charset of that face has it.
bool fontconfig_draws(const fonts::Catalog& catalog, const std::string& family, char32_t cp) {
    const auto r = plinvar::proc::run({"fc-match", "-f", "%{index}|%{file}", family + ":bold:charset=" + hex(cp)}, 30);
    const auto bar = r.out.find('|');
    if (r.code != 0 || bar == std::string::npos) return false;
    const auto face = catalog.face_of(r.out.substr(bar + 1), std::atoi(r.out.substr(0, bar).c_str()));
    return face && face->charset.covers(cp);
}

struct FakeCatalog : fonts::Catalog {
    std::u32string missing;
    bool available() const override { return true; }
    std::optional<fonts::Face> face_of(const std::string&, int) const override { return std::nullopt; }
    bool any_covers(char32_t cp) const override { return missing.find(cp) == std::u32string::npos; }
};

}  // namespace

TEST(Fonts, CharsetRanges) {
    // Ranges come in any order (fontconfig's pages, merged runs and single points).
    const auto c = fonts::Charset::of({{0x4e00, 0x9fff}, {0x1f525, 0x1f525}, {0x20, 0x7e}, {0xa5, 0xa5}});
    for (char32_t cp : {U' ', U'~', U'¥', U'爆', U'🔥'}) EXPECT_TRUE(c.covers(cp)) << hex(cp);
    for (char32_t cp : {U'\x1f', U'\x7f', U'✅', U'\U0001F526'}) EXPECT_FALSE(c.covers(cp)) << hex(cp);
    EXPECT_TRUE(fonts::Charset::of({}).empty());
}

// Captions may take a glyph from any installed font (libass falls back per
// character); graphics draw in the one face of the graphics font.
TEST(Fonts, EachCharacterHasAGlyphOrIsDropped) {
    const auto catalog = fonts::system_catalog();
    ASSERT_TRUE(catalog->available());
    const std::string file = plinvar::overlays::default_font();
    ASSERT_FALSE(file.empty());
    const auto face = catalog->face_of(file, 0);
    ASSERT_TRUE(face.has_value());
    EXPECT_TRUE(face->charset.covers(U'中') && face->charset.covers(U'A')) << face->family;

    struct Case {
        std::string text, caption, graphic;
    };
    const std::vector<Case> cases = {
        {"🔥 爆款", "🔥 爆款", " 爆款"},
        {"✅ 正品", "✅ 正品", " 正品"},
        {"★ 5.0", "★ 5.0", "★ 5.0"},
        {"¥99", "¥99", "¥99"},
        {"今天下单立减", "今天下单立减", "今天下单立减"},
        {"Fast setup, no tools.", "Fast setup, no tools.", "Fast setup, no tools."},
        {"买2送1 Buy now！", "买2送1 Buy now！", "买2送1 Buy now！"},
        // A private-use character no font has.
        {"\uE000好", "好", "好"},
    };
    for (const auto& c : cases) {
        const auto caption = fonts::drawable_anywhere(c.text, *catalog);
        EXPECT_EQ(caption.text, c.caption) << c.text;
        for (char32_t cp : text::to_u32(caption.text))
            EXPECT_TRUE(cp == U' ' || face->charset.covers(cp) || fontconfig_draws(*catalog, face->family, cp))
                << c.text << " U+" << hex(cp);
        const auto graphic = fonts::drawable_in(c.text, *face);
        EXPECT_EQ(graphic.text, c.graphic) << c.text;
        for (char32_t cp : text::to_u32(graphic.text))
            EXPECT_TRUE(cp == U' ' || face->charset.covers(cp)) << c.text << " U+" << hex(cp);
        // Nothing kept is reported as dropped, nothing dropped is kept.
        for (char32_t cp : graphic.dropped) EXPECT_EQ(text::to_u32(graphic.text).find(cp), std::u32string::npos);
    }

    FakeCatalog fake;
    fake.missing = U"\U0001F525";
    const auto cleaned = fonts::drawable_anywhere("🔥 爆款\n🔥", fake);
    EXPECT_EQ(cleaned.text, " 爆款\n");
    EXPECT_EQ(fonts::listing(cleaned.dropped), "🔥(U+1F525)");
}

// A real render: the captions name the graphics' face, and what no font has
// leaves captions and closing bar with one log line.
TEST(Fonts, RenderDropsUndrawableCharactersWithOneLine) {
    TempDir dir("render-fonts");
    plinvar::testing::VideoOptions quiet;
    quiet.audio = false;
    const fs::path src = plinvar::testing::make_test_video(dir / "v.mp4", 1.5, "160x90", quiet);
    m::EDL e("p", "V001", "t");
    e.output.aspect = "16:9";
    e.timeline = {m::Clip(0, "hook", "S001", "v", 0.0, 1.5, 0.0)};
    e.captions.emplace_back("🔥 爆款 \uE000 Sale", 0.0, 0.7);
    e.captions.emplace_back("✅ 正品\uE000", 0.8, 1.5);
    std::vector<std::string> lines;
    r::RenderOptions opt;
    opt.size = std::make_pair(320, 180);
    const fs::path work = dir / "work";
    r::render(
        e, {{"v", src.string()}}, work, dir / "out.mp4", [&](const std::string& l) { lines.push_back(l); }, opt);

    std::vector<std::string> warned;
    for (const auto& l : lines)
        if (l.find("字体里没有这些字符") != std::string::npos) warned.push_back(l);
    ASSERT_EQ(warned.size(), 1u) << text::join(lines, "\n");
    EXPECT_NE(warned[0].find("(U+E000)"), std::string::npos) << warned[0];
    EXPECT_EQ(e.captions[0].text, "🔥 爆款 \uE000 Sale");  // the EDL itself keeps its text

    const std::string ass = plinvar::files::read_text(work / "captions.ass");
    const auto face = fonts::system_catalog()->face_of(plinvar::overlays::default_font(), 0);
    ASSERT_TRUE(face.has_value());
    EXPECT_NE(ass.find("Style: bold_bottom_safe," + face->family + ","), std::string::npos) << ass;
    EXPECT_EQ(ass.find("\uE000"), std::string::npos);
    EXPECT_NE(ass.find("🔥 爆款"), std::string::npos) << ass;
    // The closing bar's text file: no character its face lacks.
    bool bar = false;
    for (const auto& f : fs::recursive_directory_iterator(work)) {
        if (!f.is_regular_file() || f.path().extension() != ".txt") continue;
        const std::string t = plinvar::files::read_text(f.path());
        if (t.find("正品") == std::string::npos) continue;
        bar = true;
        for (char32_t cp : text::to_u32(t)) EXPECT_TRUE(cp == U' ' || face->charset.covers(cp)) << t;
    }
    EXPECT_TRUE(bar);
}
