/*
 * Checks the voice catalogue, the lookups over it and the search for preview recordings. A
 * language is first reduced to a short code, which selects catalogue rows in their order; a
 * listing then adds to each row the first preview found for it. Lookups hand out pointers into the
 * catalogue itself, so tests compare addresses. The preview tests build their files in a temporary
 * program folder, and the last ones make sure that a requested file name leads to a path only if
 * it is well formed and the file exists.
 */
#include "services/voices.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace voices = plinvar::voices;
namespace json = plinvar::json;

namespace {

// Written out instead of read from the catalogue, so that an accidental change of the default
// voice's id fails the tests.
const std::string COLIN_ID = "FtMzl3pkEsN0nOELg2Cj";

// Joins the slugs with commas, so one string comparison checks both membership and order; no
// entries give an empty text.
std::string slugs_of(const std::vector<const voices::Voice*>& entries) {
    std::string out;
    for (const voices::Voice* v : entries) out += (out.empty() ? "" : ",") + std::string(v->slug);
    return out;
}

// A throw-away program folder; previews go in its voice_previews/.
class VoicePreviewFolder : public ::testing::Test {
protected:
    // Only names the folder without creating it, as some tests need it to be missing.
    fs::path previews() const { return root_ / "voice_previews"; }
    // Creates the folder on first use. The stream is a temporary that closes at the end of its
    // statement, so the file is complete before a listing looks for it.
    void touch(const std::string& name) {
        fs::create_directories(previews());
        std::ofstream(previews() / name) << "ID3";
    }
    // slug -> sample (empty text for none) of one listing.
    std::map<std::string, std::string> samples(std::optional<std::string_view> lang) const {
        // Reading the result with [] also gives an empty text for a slug that was not listed, so
        // an empty sample does not prove that the row exists.
        std::map<std::string, std::string> out;
        for (const auto& r : voices::listing(lang, root_)) out[r.slug] = r.sample.value_or("");
        return out;
    }

    // Must stay above root_, which is initialised from it.
    plinvar::testing::TempDir tmp_{"plinvar-voices"};
    const fs::path root_ = tmp_.path();
};

}  // namespace

TEST(VoiceCatalogue, RowsKeepTheInvariantsOthersRelyOn) {
    const auto& cat = voices::CATALOGUE;
    std::set<std::string_view> slugs, ids;
    int defaults = 0;
    for (const voices::Voice& v : cat) {
        SCOPED_TRACE(std::string(v.slug));
        // Sets drop duplicates, so comparing their sizes with the catalogue's after the loop
        // proves that every slug and id is unique.
        slugs.insert(v.slug);
        ids.insert(v.id);
        // Adds 0 or 1 per row; the total must be exactly 1.
        defaults += v.is_default;
        ASSERT_FALSE(v.slug.empty());
        // Lower-case letters and digits only, which keeps the underscore free to separate slug and
        // language in preview names such as colin_zh.mp3.
        for (char c : v.slug) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
        EXPECT_TRUE(v.gender == "男" || v.gender == "女");
        EXPECT_FALSE(v.langs.empty());
        if (v.engine == "volc") {
            // Speech synthesis tells a Volcano voice by "_bigtts".
            EXPECT_TRUE(v.id.starts_with("zh_") && v.id.ends_with("_uranus_bigtts"));
        } else {
            EXPECT_EQ(v.engine, "eleven");
            EXPECT_EQ(v.id.size(), 20u);
            // An id of the other engine containing this mark would be taken for a Volcano voice.
            EXPECT_EQ(v.id.find("_bigtts"), std::string_view::npos);
        }
    }
    EXPECT_EQ(slugs.size(), cat.size());
    EXPECT_EQ(ids.size(), cat.size());
    EXPECT_EQ(defaults, 1);
    EXPECT_EQ(voices::default_id(), COLIN_ID);

    // These are 16 of the 18 rows; the remaining two, laura and liam, do not offer Chinese.
    EXPECT_EQ(slugs_of(voices::for_language("zh")),
              "colin,vv,xiaohe,cancan,sophie,sisi,meilinvyou,liufei,wennuanahu,yangguang,"
              "ruyayichen,shaonian,taocheng,dayi,m191,sunwukong");
    EXPECT_EQ(cat.size(), 18u);
    // Display texts exactly, including the middle dot (U+00B7) separators.
    EXPECT_EQ(cat[0].tag, "双语 \xC2\xB7 默认");
    // Rows are pinned by position here and in later tests, so inserting one in the middle means
    // adjusting these indexes.
    EXPECT_EQ(cat[5].name, "爽快思思");
    EXPECT_EQ(cat[5].id, "zh_female_shuangkuaisisi_uranus_bigtts");
    EXPECT_EQ(cat[15].tag, "角色音");
    EXPECT_EQ(cat[16].tag, "多语种 \xC2\xB7 没实拍验过");
    EXPECT_EQ(cat[17].id, "TX3LPaxmHKxFdv7VOQHJ");
}

// Blanks are trimmed, including the wide space U+3000, letters are lowered and the first two
// characters are kept, so " EN-us\t" becomes "en". The cut counts characters, not bytes: "日本語"
// gives "日本", which is six bytes in UTF-8. Absent or blank input means "zh".
TEST(VoiceCatalogue, LanguageCodesAreNormalised) {
    const std::vector<std::pair<std::optional<std::string_view>, std::string>> cases = {
        {std::nullopt, "zh"}, {"", "zh"},        {"   ", "zh"},      {"zh-CN", "zh"},
        {"EN", "en"},         {"english", "en"}, {" EN-us\t", "en"}, {"\u3000fr\u3000", "fr"},
        {"Es", "es"},         {"x", "x"},        {"日本語", "日本"},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in.value_or("<absent>"));
        EXPECT_EQ(voices::language_code(in), want);
    }
}

// A language that no voice offers gives an empty list and does not fall back to Chinese; "e" shows
// that codes are compared whole, not as prefixes.
TEST(VoiceCatalogue, ForLanguageFiltersInCatalogueOrder) {
    const std::vector<std::pair<std::optional<std::string_view>, std::string>> cases = {
        {"en", "colin,laura,liam"}, {"EN-us", "colin,laura,liam"}, {"es", "colin,laura,liam"}, {"fr", ""}, {"e", ""},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in.value_or("<absent>"));
        EXPECT_EQ(slugs_of(voices::for_language(in)), want);
    }
    for (auto lang : {std::optional<std::string_view>{}, std::optional<std::string_view>{" "}}) {
        auto zh = voices::for_language(lang);
        ASSERT_EQ(zh.size(), 16u);
        EXPECT_EQ(zh.front(), &voices::CATALOGUE[0]);  // the catalogue's own record
        EXPECT_EQ(zh.back()->slug, "sunwukong");
    }
}

// No trimming or case folding happens at this level; callers with loose input have to clean it
// first, as resolve does with blanks.
TEST(VoiceCatalogue, LookupsAreExact) {
    ASSERT_NE(voices::by_slug("colin"), nullptr);
    EXPECT_EQ(voices::by_slug("colin"), &voices::CATALOGUE[0]);
    EXPECT_EQ(voices::by_slug("sisi")->id, "zh_female_shuangkuaisisi_uranus_bigtts");
    for (std::string_view miss : {"Colin", " colin", "colin ", "colin_zh", "", "shuangkuaisisi"})
        EXPECT_EQ(voices::by_slug(miss), nullptr) << miss;

    EXPECT_EQ(voices::by_id("TX3LPaxmHKxFdv7VOQHJ"), &voices::CATALOGUE[17]);
    for (std::string_view miss : {"colin", "", "ftmzl3pkesn0noelg2cj", "zh_female_vv_uranus_bigtts "})
        EXPECT_EQ(voices::by_id(miss), nullptr) << miss;
}

// Trims each slug, skips unknown ones and keeps the first of any repeats, in the order given. The
// first row goes from five entries to two ids: the second "colin" is a repeat, and "nobody" and ""
// match nothing. Case is not adjusted, so "Colin" is dropped.
TEST(VoiceCatalogue, ResolveTurnsSlugsIntoDistinctIds) {
    const std::string vv = "zh_female_vv_uranus_bigtts";
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        {{"colin", " vv ", "colin", "nobody", ""}, {COLIN_ID, vv}},
        {{"vv", "colin", "\tvv"}, {vv, COLIN_ID}},
        {{}, {}},
        {{"Colin"}, {}},
        {{"colin_zh"}, {}},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(voices::resolve(in), want);
        // The same table must hold for the JSON form of the input.
        EXPECT_EQ(voices::resolve(json::Value(in)), want);
    }

    // The page's JSON: absent or non-list values and non-text elements give nothing.
    EXPECT_TRUE(voices::resolve(json::Value(nullptr)).empty());
    EXPECT_TRUE(voices::resolve(json::Value("colin")).empty());
    EXPECT_TRUE(voices::resolve(json::Value::object()).empty());
    // The number 191 is not turned into text and the inner list is not opened, so only "m191"
    // remains.
    EXPECT_EQ(voices::resolve(json::parse(R"([191, null, "m191", true, ["colin"]])")),
              std::vector<std::string>{"zh_male_m191_uranus_bigtts"});
}

TEST_F(VoicePreviewFolder, SampleDirPrefersTheDirectFolder) {
    // Neither exists: the packaging one is named all the same.
    EXPECT_EQ(voices::sample_dir(root_), root_ / "packaging" / "voice_previews");
    // A file of that name is not the folder.
    std::ofstream(root_ / "voice_previews") << "x";
    EXPECT_EQ(voices::sample_dir(root_), root_ / "packaging" / "voice_previews");
    // Has to go before the folder of the same name can be created below.
    fs::remove(root_ / "voice_previews");

    fs::create_directories(root_ / "packaging" / "voice_previews");
    EXPECT_EQ(voices::sample_dir(root_), root_ / "packaging" / "voice_previews");
    fs::create_directories(previews());
    // The direct folder wins as soon as it exists, even though it is empty.
    EXPECT_EQ(voices::sample_dir(root_), previews());
}

TEST_F(VoicePreviewFolder, ListingWithoutPreviewsHasNoSamples) {
    auto rows = voices::listing(std::nullopt, root_);
    ASSERT_EQ(rows.size(), 16u);
    // A missing sample is an absent value here, not an empty text.
    for (const auto& r : rows) EXPECT_FALSE(r.sample) << r.slug;
    EXPECT_EQ(voices::listing("", root_).size(), 16u);
    EXPECT_TRUE(voices::listing("fr", root_).empty());

    // The packaging folder is used when the direct one is missing.
    fs::create_directories(root_ / "packaging" / "voice_previews");
    std::ofstream(root_ / "packaging" / "voice_previews" / "liam_en.mp3") << "ID3";
    // The direct folder was never created in this test, so the file is found under packaging. The
    // sample is the file name without its extension.
    EXPECT_EQ(samples("en")["liam"], "liam_en");
}

// Adds files one at a time to reveal the order of preference. For Spanish, laura first gets
// laura_zh as the only file, then laura_en once that exists, and finally laura_es, so the
// requested language comes first, then English, then Chinese.
TEST_F(VoicePreviewFolder, ListingPicksTheFirstPreviewPresent) {
    touch("colin_en.mp3");
    auto zh = samples("zh");
    EXPECT_EQ(zh["colin"], "colin_en");
    for (const auto& [slug, sample] : zh) {
        if (slug != "colin") {
            EXPECT_EQ(sample, "") << slug;
        }
    }

    // The folder is read on every call.
    touch("colin_zh.mp3");
    EXPECT_EQ(samples("zh")["colin"], "colin_zh");
    EXPECT_EQ(samples("en")["colin"], "colin_en");

    touch("laura_zh.mp3");
    EXPECT_EQ(samples("en")["laura"], "laura_zh");
    EXPECT_EQ(samples("es")["laura"], "laura_zh");
    touch("laura_en.mp3");
    EXPECT_EQ(samples("es")["laura"], "laura_en");
    touch("laura_es.mp3");
    EXPECT_EQ(samples("ES-mx")["laura"], "laura_es");
    // The new Spanish file must not affect the English listing.
    EXPECT_EQ(samples("en")["laura"], "laura_en");
}

// A folder named like a preview is passed over: colin falls through to the English file, and vv,
// with nothing else to fall back on, has no sample.
TEST_F(VoicePreviewFolder, OnlyRegularFilesArePreviews) {
    fs::create_directories(previews() / "colin_zh.mp3");
    fs::create_directories(previews() / "vv_zh.mp3");
    touch("colin_en.mp3");
    auto zh = samples("zh");
    EXPECT_EQ(zh["colin"], "colin_en");
    EXPECT_EQ(zh["vv"], "");
}

TEST_F(VoicePreviewFolder, ListingRowsAsJson) {
    touch("colin_zh.mp3");
    for (std::string_view lang : {"zh", "en", "es"}) {
        auto rows = voices::listing(lang, root_);
        // The default mark belongs to the voice and does not depend on the language listed.
        for (const auto& r : rows) EXPECT_EQ(r.is_default, r.slug == "colin") << lang << " " << r.slug;
    }
    json::Value rows = voices::to_json(voices::listing("en", root_));
    ASSERT_EQ(rows.size(), 3u);
    // Compares whole lines, so key names and their order are fixed as well.
    EXPECT_EQ(
        json::to_line(rows[0]),
        R"({"slug": "colin", "name": "Colin", "gender": "男", "tag": "双语 · 默认", "sample": "colin_zh", "default": true})");
    EXPECT_EQ(
        json::to_line(rows[2]),
        R"({"slug": "liam", "name": "Liam", "gender": "男", "tag": "多语种 · 没实拍验过", "sample": null, "default": false})");
}

TEST(VoicePreviewNames, OnlyWholeCatalogueNamesPass) {
    for (std::string_view ok : {"colin_zh.mp3", "m191_en.mp3", "laura_fr.mp3", "vv_zh.mp3"}) {
        auto p = voices::parse_preview_name(ok);
        ASSERT_TRUE(p) << ok;
        // Rebuilding the name from its parsed parts must give back the accepted text exactly.
        EXPECT_EQ(p->file_name(), ok);
    }
    // The language only needs the right form: sisi is not offered for Spanish, yet the name is
    // accepted and points to the catalogue's own record.
    EXPECT_EQ(voices::parse_preview_name("sisi_es.mp3")->voice, voices::by_slug("sisi"));

    using namespace std::string_view_literals;
    for (std::string_view bad : {
             "colin_../../x"sv,
             "colin_../../x.mp3"sv,
             "../colin_zh.mp3"sv,
             "voice_previews/colin_zh.mp3"sv,
             "colin_zh"sv,
             "colin_zh.MP3"sv,
             "colin_zh.mp3.mp3"sv,
             "colin_zh.mp3/"sv,
             "Colin_zh.mp3"sv,
             "colin_ZH.mp3"sv,
             "colin_zhx.mp3"sv,
             "colin_z.mp3"sv,
             "colin__zh.mp3"sv,
             "colinzh.mp3"sv,
             "nobody_zh.mp3"sv,
             "_zh.mp3"sv,
             ".mp3"sv,
             ""sv,
             " colin_zh.mp3"sv,
             "colin_z1.mp3"sv,
             "colin_中.mp3"sv,
             "colin_zh\0.mp3"sv,
             "colin\0_zh.mp3"sv,
             "colin_zh.mp3\0"sv,
         }) {
        // The sv suffix on the names above keeps embedded zero bytes. As a plain C string,
        // "colin_zh.mp3\0" would end at the zero, turn into a valid name and defeat the check.
        EXPECT_FALSE(voices::parse_preview_name(bad)) << bad;
    }
}

TEST_F(VoicePreviewFolder, PreviewFileOnlyForExistingValidNames) {
    touch("colin_zh.mp3");
    fs::create_directories(previews() / "vv_zh.mp3");
    // This file really exists one level above the previews, so a null result for "../secret.mp3"
    // comes from the check of the name and not from a missing file.
    std::ofstream(root_ / "secret.mp3") << "x";

    EXPECT_EQ(voices::preview_file("colin_zh.mp3", root_), previews() / "colin_zh.mp3");
    for (std::string_view miss : {"colin_en.mp3", "vv_zh.mp3", "colin_../secret.mp3", "../secret.mp3"})
        EXPECT_FALSE(voices::preview_file(miss, root_)) << miss;
}
