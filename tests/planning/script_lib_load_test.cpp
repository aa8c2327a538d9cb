/*
 * Covers the steps from a folder of documents to specs, and from a spec to a verdict and a summary
 * row. load_all walks a tree, derives industry and category from folder and file names, and
 * reports problems as text lines through a callback. parse_doc handles a single document and lets
 * its errors reach the caller. The fixture builds a real tree for each test and collects the
 * reported lines, which most tests compare along with the specs. The fitness tests work on JSON
 * values and blocks without any files.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "planning/docx_fixture.hpp"
#include "planning/script_lib.hpp"
#include "support/temp_dir.hpp"

using namespace plinvar;
using namespace plinvar::testing;
namespace sl = plinvar::script_lib;

namespace {

// One heading with three voice lines yields one spec, so the number of specs equals the number of
// readable documents.
const std::vector<std::string> SCRIPT = {"脚本1：开箱", "口播：这款地板很耐磨", "口播：踩上去很扎实",
                                         "口播：到店看实样"};

struct LoadTest : ::testing::Test {
    TempDir root{"scripts"};
    std::vector<std::string> lines;

    // The names are UTF-8, and u8path reads them as such whatever the platform's narrow encoding
    // is.
    fs::path put(const std::string& rel, const std::vector<std::string>& doc = SCRIPT) {
        fs::path p = root.path() / fs::u8path(rel);
        fs::create_directories(p.parent_path());
        write_script_doc(p, doc);
        return p;
    }
    // The collected lines are cleared first, so they belong to the latest run only. A test that
    // compares two runs has to copy them in between.
    std::vector<json::Value> load(size_t workers = 0) {
        lines.clear();
        return sl::load_all(
            root.path(), [this](const std::string& l) { lines.push_back(l); }, workers);
    }
};

// Joins the four fields that depend on a document's place in the tree, so one comparison covers
// both order and classification. A field that is missing or not a string throws and fails the
// test.
std::vector<std::string> sources(const std::vector<json::Value>& specs) {
    std::vector<std::string> out;
    for (const auto& s : specs)
        out.push_back(s["source_doc"].get<std::string>() + "|" + s["industry"].get<std::string>() + "|" +
                      s["industry_cn"].get<std::string>() + "|" + s["category"].get<std::string>());
    return out;
}

}  // namespace

TEST_F(LoadTest, TaxonomySkipsAndOrder) {
    put("建材/瓷砖/文案脚本/a.docx");
    put("运营方法/d.docx");
    put("待分类/门窗/装修避坑.docx");
    put("医美合集.docx");
    put("教育与建材.docx");
    put("杂项/C.docx");
    put("杂项/b.docx");
    put("杂项/A.DOCX");
    put("杂项/~$a.docx");
    put("杂项/_draft.docx");
    put("_specs/x.docx");
    put("杂项/_old/y.docx");
    put("杂项/notes.txt");
    // A broken document costs one line; the ones after it still load.
    { std::ofstream(root.path() / fs::u8path("杂项/B2.docx")) << "not a zip"; }
    const auto specs = load();
    // Order follows the relative path, with root files and folders mixed and case ignored: 杂项
    // gives A, b, C although they were written C, b, A. Folders such as 文案脚本 and 待分类 are passed
    // over when the category is chosen. A folder that names the industry is not repeated as the
    // category, so 运营方法 leaves it empty. 教育与建材 names two industries and is filed under 建材.
    EXPECT_EQ(sources(specs), (std::vector<std::string>{
                                  "医美合集.docx|medical_beauty|医美|",
                                  "a.docx|building_materials|建材|瓷砖",
                                  "装修避坑.docx|renovation|装修|门窗",
                                  "教育与建材.docx|building_materials|建材|",
                                  "A.DOCX|||杂项",
                                  "b.docx|||杂项",
                                  "C.docx|||杂项",
                                  "d.docx|operations|运营方法|",
                              }));
    // The only message is for the broken document. Names starting with "_" or "~$", folders
    // starting with "_" and other file types are passed over silently.
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 is a starts-with test; the reason after the colon is left open.
    EXPECT_EQ(lines[0].rfind("[zorv] 跳过 B2.docx：", 0), 0u) << lines[0];
    // The 23 keys that to_spec writes, plus industry_cn and category.
    EXPECT_EQ(specs[0].size(), 25u);
    EXPECT_EQ(specs[0].items().begin().key(), "spec_version");
}

TEST_F(LoadTest, ParsedOnThePoolLikeOneAtATime) {
    for (int i = 0; i < 12; ++i) put("批量/" + std::to_string(100 + i) + ".docx");
    // The name sorts between 105 and 106, which puts the failure in the middle of the batch.
    std::ofstream(root.path() / "批量" / "105x.docx") << "broken";
    const auto one = load(1);
    const auto one_lines = lines;
    const auto many = load(4);
    EXPECT_EQ(one, many);
    EXPECT_EQ(one_lines, lines);
    // Without this count, two empty results would also compare equal.
    EXPECT_EQ(one.size(), 12u);
}

TEST_F(LoadTest, SameNameInTwoFoldersIsReported) {
    put("杂项/一/同名.docx");
    put("杂项/二/同名.docx");
    const auto specs = load();
    ASSERT_EQ(specs.size(), 2u);
    // The id is built from the file name and not from its folder, so both specs share it. Both are
    // kept, and one warning names both paths.
    EXPECT_EQ(specs[0]["file_id"], specs[1]["file_id"]);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("⚠"), std::string::npos);
    EXPECT_NE(lines[0].find("杂项/一/同名.docx"), std::string::npos);
    EXPECT_NE(lines[0].find("杂项/二/同名.docx"), std::string::npos);
}

TEST_F(LoadTest, LinksAreNotFollowed) {
    // The targets lie outside the scanned root, so they can be reached only through the links.
    TempDir outside{"outside"};
    write_script_doc(outside.path() / "外面.docx", SCRIPT);
    fs::create_directory_symlink(outside.path(), root.path() / "链接目录");
    fs::create_symlink(outside.path() / "外面.docx", root.path() / "链接.docx");
    put("里面.docx");
    EXPECT_EQ(sources(load()), std::vector<std::string>{"里面.docx|||"});
}

TEST_F(LoadTest, ParseDocAloneAndEdgeCases) {
    // No root: industry from the file name only, never a category.
    fs::path p = put("建材/地砖/装修.docx");
    auto specs = sl::parse_doc(p);
    ASSERT_EQ(specs.size(), 1u);
    EXPECT_EQ(specs[0]["industry"], "renovation");
    EXPECT_EQ(specs[0]["category"], "");
    // A block that yields no spec is dropped; later blocks keep their ordinal.
    fs::path two = put("两段.docx", {"脚本1", "口播：只有一句", "脚本2：开箱", "口播：第一句话", "口播：第二句话"});
    auto kept = sl::parse_doc(two);
    ASSERT_EQ(kept.size(), 1u);
    // The expected spec is built with ordinal 1, the block's place counted from zero among all
    // blocks, because the ordinal is part of the id. parse_doc adds industry_cn and category, so
    // they are filled in here by hand.
    EXPECT_EQ(
        kept[0], *[&] {
            auto s =
                sl::to_spec(sl::_blocks({"脚本2：开箱", "口播：第一句话", "口播：第二句话"})[0], "两段.docx", "", 1);
            (*s)["industry_cn"] = "";
            (*s)["category"] = "";
            return s;
        }());
    // No script heading: nothing, and no line.
    put("无标题.docx", {"只是一些文字而已"});
    EXPECT_TRUE(sl::parse_doc(root.path() / fs::u8path("无标题.docx")).empty());
    // Reading errors pass to the caller.
    std::ofstream(root.path() / "坏.docx") << "x";
    // load_all turns this same failure into a reported line and carries on.
    EXPECT_THROW(sl::parse_doc(root.path() / "坏.docx"), sl::DocxError);
    EXPECT_TRUE(sl::load_all(root.path() / "不存在").empty());
}

TEST(ScriptFitness, Verdicts) {
    struct Case {
        json::Value spec;
        bool ok;
        std::string why;
    };
    const json::Value script = json::Value::array({{{"text", "a"}, {"voice_text", "a"}}});
    // A null argument leaves the key out, so a case can test a missing field and not only a null
    // one.
    auto spec = [&](json::Value n, json::Value d) {
        json::Value s = json::Value::object();
        if (!n.is_null()) s["shot_count"] = n;
        if (!d.is_null()) s["duration"] = d;
        s["script"] = script;
        return s;
    };
    // The tests run in a fixed order and the first failure gives the reason: beat count, seconds
    // per beat, total length, script. Ten beats in 12 s get 1.2 s each and pass, while twelve in
    // 10 s get 0.83 and fail. A missing duration counts as 0 and fails as crowded before the range
    // is looked at. Limits apply to the unrounded value, so 90.04 is refused although the message
    // shows 90s.
    const std::vector<Case> cases = {
        {spec(2, 30.0), false, "只有 2 个节拍，撑不起一条广告"},
        {spec(nullptr, 30.0), false, "只有 0 个节拍，撑不起一条广告"},
        {spec(12, 10.0), false, "10s 要塞 12 个节拍（每格 0.8s）—— 这份稿子可能混进了附录或备选清单，先人工看一眼"},
        {spec(10, 12.0), true, ""},
        {spec(3, 3.6), false, "4s 超出可投区间（8-90s）"},
        {spec(3, nullptr), false, "0s 要塞 3 个节拍（每格 0.0s）—— 这份稿子可能混进了附录或备选清单，先人工看一眼"},
        {spec(3, 8.0), true, ""},
        {spec(3, 90.0), true, ""},
        {spec(3, 90.04), false, "90s 超出可投区间（8-90s）"},
        {json::Value{{"shot_count", 3}, {"duration", 9.0}, {"script", json::Value::array()}}, false, "没解析出口播稿"},
        {json::Value{{"shot_count", 3}, {"duration", 9.0}}, false, "没解析出口播稿"},
    };
    for (const auto& c : cases) EXPECT_EQ(sl::fitness(c.spec), (sl::Fitness{c.ok, c.why})) << c.spec.dump();
}

TEST(ScriptFitness, NegativeBeatsAreNeverFit) {
    // Two seconds for three lines: the spread leaves one beat below zero.
    auto spec = sl::to_spec(
        sl::Block{"", "短", 1, 2.0, {"口播：一", "口播：二", "口播：这一句特别特别特别特别长长长长长长长长长长长长"}},
        "a.docx", "");
    ASSERT_TRUE(spec);
    // Confirms the premise first: if the spread left no beat below zero, the checks after this
    // would prove only that the script is crowded.
    bool negative = false;
    for (const auto& d : (*spec)["durations"]) negative = negative || d.get<double>() < 0;
    EXPECT_TRUE(negative);
    EXPECT_FALSE(sl::fitness(*spec).ok);
    EXPECT_FALSE(sl::summarize(*spec)["can_clone"].get<bool>());
    // Even with a stored duration that passes the other tests.
    json::Value forged = *spec;
    // 30 s over three beats is 10 s each and inside the range, so only the negative entry still in
    // durations can cause the refusal.
    forged["duration"] = 30.0;
    EXPECT_FALSE(sl::fitness(forged).ok);
}

TEST(ScriptFitness, SummaryRows) {
    auto spec =
        sl::to_spec(sl::Block{"痛点型",
                              "开箱",
                              1,
                              30.25,
                              {"镜头：特写", "口播：" + std::string(150, 'a'), "口播：第二句话呀", "口播：第三句话呀"}},
                    "a.docx", "building_materials");
    ASSERT_TRUE(spec);
    (*spec)["industry_cn"] = "建材";
    (*spec)["category"] = "瓷砖";
    (*spec)["transitions"] = json::Value::array({"cut", "whip", "cut", "cut"});
    const json::Value row = sl::summarize(*spec);
    std::vector<std::string> keys;
    for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"kind", "file_id", "name", "industry", "industry_cn", "category", "section",
                                        "shape", "duration", "shots", "lines", "pace", "hook_angle", "transitions",
                                        "has_shoot_list", "source_doc", "can_clone", "why_not", "first_line"}));
    // The block's 30.25 s comes out as 30.2, not 30.3.
    EXPECT_EQ(row["duration"], 30.2);
    // The list becomes a count per kind; comparing the dumped text fixes the order of the keys
    // too.
    EXPECT_EQ(row["transitions"].dump(), R"({"cut":3,"whip":1})");
    // The first spoken line has 150 letters and is cut to 40.
    EXPECT_EQ(row["first_line"], std::string(40, 'a'));
    EXPECT_EQ(row["lines"], 3);
    EXPECT_TRUE(row["has_shoot_list"].get<bool>());
    EXPECT_TRUE(row["can_clone"].get<bool>());
    EXPECT_EQ(row["why_not"], "");

    // No field is required: absent values become null, empty or zero, and the missing beat count
    // is judged as 0 beats.
    const json::Value empty = sl::summarize(json::Value::object());
    EXPECT_EQ(empty.dump(),
              R"({"kind":"script","file_id":null,"name":null,"industry":null,"industry_cn":"","category":"",)"
              R"("section":null,"shape":null,"duration":0,"shots":null,"lines":0,"pace":null,"hook_angle":null,)"
              R"("transitions":{},"has_shoot_list":false,"source_doc":null,"can_clone":false,)"
              R"("why_not":"只有 0 个节拍，撑不起一条广告","first_line":""})");
    // A voice-over spec lists no shooting notes.
    json::Value vo = *spec;
    // A list of empty strings counts as no list; from_video_spec produces such lists.
    vo["shoot_list"] = json::Value::array({"", ""});
    EXPECT_FALSE(sl::summarize(vo)["has_shoot_list"].get<bool>());
}
