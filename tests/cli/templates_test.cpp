// The templates command: its table, the count of clonable ads and the
// duplicate report, on stored libraries with the real `zorv`.
#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "cli/zorv_process.hpp"
#include "core/text.hpp"
#include "library/library_fixture.hpp"
#include "support/temp_dir.hpp"

namespace plinvar::cli {
namespace {

using plinvar::testing::put_file;
using plinvar::testing::stored_spec;
using plinvar::testing::TempDir;
using testing::Outcome;
using testing::run_zorv;
using testing::Spawn;

using testing::has;

// Builds a JSON object from key and value pairs. It starts from an explicit empty object, so an
// empty list still gives an object and not null, and a repeated key keeps its last value.
json::Value obj(std::initializer_list<std::pair<const std::string, json::Value>> items) {
    json::Value v = json::Value::object();
    for (const auto& [k, x] : items) v[k] = x;
    return v;
}

// Calls the two formatting functions directly, without a child process, and compares whole
// strings, so a changed column width or trailing blank fails here first.
TEST(TemplatesTable, HeaderAndRowsKeepTheirOwnWidths) {
    // Header: "id" in 18 and "真人格" in 8; rows: mark, blank and name in 19, slots in 10.
    EXPECT_EQ(template_header(),
              "id                时长      画幅     镜    把握     句    音效    真人格     行业/品类");

    // A script of two lines, which the first row must show as 2 in the sentence column. The other
    // specs carry no script and must show 0 there.
    json::Value lines = json::Value::array({obj({{"text", "第一句"}}), obj({{"text", "第二句"}})});
    const struct {
        const char* label;
        json::Value spec;
        std::string row;
    } cases[] = {
        {"fit, two presenter beats, a long one-liner cut to 22",
         obj({{"path", "/lib/口红试色.mp4"},
              {"duration", 20.0},
              {"aspect", "9:16"},
              {"shot_count", 5},
              {"shot_confidence", 0.87},
              {"script", lines},
              {"sfx_marks", json::Value::array({1.0, 2.0, 3.0})},
              {"presenter_slots", json::Value::array({0, 2})},
              {"industry_cn", "美妆"},
              {"category", "口红"},
              {"one_line", "一二三四五六七八九十一二三四五六七八九十ABCD"}}),
         "✓ 口红试色             20.0    9:16   5    0.9    2    3     1,3       美妆/口红  "
         "一二三四五六七八九十一二三四五六七八九十AB"},
        {"name cut to 16, eight slots show six, no industry or category",
         obj({{"path", "/lib/abcdefghijklmnopqrstuvwxyz0123.mp4"},
              {"duration", 45.0},
              {"aspect", "16:9"},
              {"shot_count", 12},
              {"shot_confidence", 0.66},
              {"presenter_slots", json::Value::array({0, 1, 2, 3, 4, 5, 6, 7})}}),
         "✓ abcdefghijklmnop 45.0    16:9   12   0.7    0    0     1,2,3,4,5,6未分类/-  "},
        {"unfit: the reason is the note, no aspect, no slots",
         obj({{"name", "长视频"},
              {"duration", 120.0},
              {"shot_count", 30},
              {"shot_confidence", 0.9},
              {"presenter_slots", json::Value::array()},
              {"industry_cn", "3C数码"},
              {"one_line", "不会显示"}}),
         "✗ 长视频              120.0          30   0.9    0    0     -         3C数码/-  "
         "120 秒太长了，这是长视频不是广告"},
        {"fit with low cut confidence: the warning is the note",
         obj({{"name", "低把握"},
              {"duration", 15.0},
              {"aspect", "1:1"},
              {"shot_count", 3},
              {"shot_confidence", 0.3},
              {"one_line", "不会显示"}}),
         "✓ 低把握              15.0    1:1    3    0.3    0    0     -         未分类/-  "
         "镜头切分的把握不大（0.3），节奏可能对不上，出来先看一眼"},
        {"hand-edited values of the wrong kind show as zero or empty",
         obj({{"name", "坏值"},
              {"duration", "20"},
              {"aspect", 916},
              {"shot_count", nullptr},
              {"presenter_slots", json::Value::array({"x", 1})}}),
         "✗ 坏值               0.0            0    0.0    0    0     2         未分类/-  "
         "只有 0 秒，撑不起一条广告的结构"},
    };
    // The slots are stored from zero and shown from one: [0, 2] prints "1,3", and ["x", 1] drops
    // the text and prints "2". Six shown slots, "1,2,3,4,5,6", take 11 characters in a column of
    // 10, so the industry follows with no blank between. Confidence is rounded to one place: 0.87
    // prints 0.9 and 0.66 prints 0.7.
    for (const auto& c : cases) EXPECT_EQ(template_row(c.spec), c.row) << c.label;
}

// A library with stored analyses, listed by the real program.
class TemplatesList : public ::testing::Test {
protected:
    // The child starts inside the temporary folder, so the relative "lib" on its command line is
    // the same folder as root(), and messages can be compared with the short name.
    TemplatesList() {
        how_.cwd = tmp_.path();
        // Unset here so that keys or a provider in the developer's own environment can't change
        // the output. A test that wants one sets it in its own copy of how_.
        how_.env = {{"ARK_API_KEY", std::nullopt},
                    {"RELAY_API_KEY", std::nullopt},
                    {"ZORV_PROVIDER", std::nullopt},
                    {"ZORV_CLIENT_MODE", std::nullopt}};
    }
    // Only names the folder and doesn't make it. The test for a missing library depends on that.
    fs::path root() const { return tmp_ / "lib"; }
    // A stored spec with a live video of `bytes` at lib/<rel>.
    void ad(const std::string& rel, const std::string& id, json::Value extra, std::size_t bytes = 100) {
        // The content is filler, as the listing reads the stored spec. Only the size matters, when
        // duplicates are compared and one is picked to keep.
        const fs::path video = put_file(root() / rel, std::string(bytes, 'v'));
        stored_spec(root(), video, id, std::move(extra));
    }
    // Runs the listing and returns its outcome. Extra arguments go last, after the fixed ones.
    Outcome list(std::vector<std::string> more = {}) {
        // /dev/null serves as an environment file with nothing in it, so no key can come from
        // there either.
        std::vector<std::string> argv{"templates", "--list", "--dir", "lib", "--env", "/dev/null"};
        argv.insert(argv.end(), more.begin(), more.end());
        return run_zorv(argv, how_);
    }
    TempDir tmp_;
    Spawn how_;
};

// `n` distinct ideographs from `first`, so no character is frequent enough to be skipped.
std::string distinct(char32_t first, int n) {
    // The callers' ranges must not overlap. 467 characters from 0x4E00 end at 0x4FD2 and 66 from
    // 0x5000 end at 0x5041, so the added part shares nothing with the base.
    std::u32string s;
    for (int i = 0; i < n; ++i) s.push_back(first + static_cast<char32_t>(i));
    return text::from_u32(s);
}

// Wraps the text as a script of a single line, the stored shape from which the duplicate check
// takes its words.
json::Value script_of(const std::string& text) { return json::Value::array({obj({{"text", text}})}); }

TEST_F(TemplatesList, CountLineAndDuplicates) {
    // 467 shared characters, 66 more in the second: 2*467/1000 = 0.934.
    const std::string base = distinct(0x4E00, 467);
    // Takes the default size of 100 bytes against 500 for the second version, which makes this one
    // the copy suggested for the archive.
    ad("美妆/口红/一号版本_原片_第一次导出的完整版本.mp4", "00000000000000a1",
       obj({{"duration", 20.0}, {"shot_count", 6}, {"shot_confidence", 0.8}, {"script", script_of(base)}}));
    ad("美妆/口红/二号版本_高清_第二次导出的完整版本.mp4", "00000000000000b2",
       obj({{"duration", 21.0},
            {"shot_count", 6},
            {"shot_confidence", 0.8},
            {"script", script_of(base + distinct(0x5000, 66))}}),
       500);
    // Three seconds is too short for a template, so this ad is listed but not counted, giving 2/3
    // in the closing line. It has no script and joins no duplicate group.
    ad("太短.mp4", "00000000000000c3", obj({{"duration", 3.0}, {"shot_count", 2}, {"shot_confidence", 0.8}}));

    const Outcome r = list();
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // rfind with position 0 tests a prefix: the output must open with a blank line, the header and
    // this row. The name is cut to 16 characters here, while the duplicate report below prints it
    // whole.
    EXPECT_EQ(r.out.rfind("\n" + template_header() + "\n✓ 一号版本_原片_第一次导出的完整 ", 0), 0u) << r.out;
    // The leading line break ties the mark to the start of a row.
    EXPECT_TRUE(has(r.out, "\n✗ 太短 ")) << r.out;
    EXPECT_TRUE(has(r.out, "  只有 3 秒，撑不起一条广告的结构\n")) << r.out;
    // The ✓ marks and the count agree; the larger file is the one to keep, names are whole.
    const std::string tail =
        "\n\n2/3 条适合当复刻模板。 ✗ 的那几条会在界面里灰掉。\n"
        "\n⚠ 检出 1 组重复（同一条片子的两个版本）：\n"
        "    口播相似 93.4%\n"
        "      留：  二号版本_高清_第二次导出的完整版本\n"
        "      建议归档：一号版本_原片_第一次导出的完整版本\n"
        "  这一步是**比已经存好的口播稿**，没有重新转录，不花钱。\n"
        "  归档办法：把文件挪到 _archive/ —— 工具不会自动删你的东西。\n";
    // The size is compared first because the subtraction is unsigned: with output shorter than the
    // tail it would wrap round and substr would throw instead of failing the check.
    EXPECT_TRUE(r.out.size() > tail.size() && r.out.substr(r.out.size() - tail.size()) == tail) << r.out;
    // Listing deletes and moves nothing.
    EXPECT_TRUE(fs::exists(root() / "美妆/口红/一号版本_原片_第一次导出的完整版本.mp4"));
    EXPECT_TRUE(fs::exists(root() / "太短.mp4"));
}

TEST_F(TemplatesList, AllFitEndsWithTheBareCountLine) {
    ad("a.mp4", "00000000000000a1", obj({{"duration", 20.0}, {"shot_count", 4}, {"shot_confidence", 0.9}}));
    // Low confidence brings a warning as the note but still counts as fit, hence 2/2 below. With
    // no unfit ad and no duplicates, neither the ✗ sentence nor the duplicate report may follow
    // the count.
    ad("b.mp4", "00000000000000b2", obj({{"duration", 30.0}, {"shot_count", 5}, {"shot_confidence", 0.2}}));
    // The provider is not even looked at with --list: no line, no error for its missing key.
    const Outcome r = list({"--provider", "relay"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "\n" + template_header() + "\n" +
                         "✓ a                20.0           4    0.9    0    0     -         未分类/-  \n"
                         "✓ b                30.0           5    0.2    0    0     -         未分类/-  "
                         "镜头切分的把握不大（0.2），节奏可能对不上，出来先看一眼\n"
                         "\n2/2 条适合当复刻模板。\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(TemplatesList, NothingStoredIsOneWithAHint) {
    const char* hint = "lib 里还没有扫过的模板。先跑 `zorv templates`。\n";
    // No library folder at all: said as missing, with how to make one.
    Outcome r = list();
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "找不到模板目录 lib —— 先跑 `zorv templates --dir lib` 建好它，再把参考片放进去。\n");
    // Listing a missing library must not create it, unlike the scan without --list, which does.
    EXPECT_FALSE(fs::exists(root()));
    // Videos but nothing analysed yet, and an analysis of an older version.
    put_file(root() / "x.mp4", "v");
    // A spec one version behind is treated as not analysed, so the answer is the hint to scan and
    // not a row built from old fields.
    stored_spec(root(), root() / "x.mp4", "00000000000000a1", json::Value::object(), library::SPEC_VERSION - 1);
    r = list({"--provider", "relay"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, hint);
    EXPECT_EQ(r.err, "");
}

TEST_F(TemplatesList, ScanWithoutVideosEndsWithTheScansOwnLine) {
    const struct {
        const char* label;
        std::vector<std::string> more;
        std::map<std::string, std::optional<std::string>> env;
        std::string first;  // the command's own line before the scan's ("" : none)
    } cases[] = {
        {"no provider resolves: no line", {}, {}, ""},
        {"a provider without its key: warned, scan goes on",
         {"--provider", "relay"},
         {},
         "⚠ 没有模型（只拆结构，不标角色）：provider=relay 但没有 RELAY_API_KEY\n"},
        {"a working provider is named", {}, {{"ARK_API_KEY", "k"}}, "provider=ark\n"},
    };
    // Each case gets a folder of its own, since the first run creates lib and would spoil the
    // "missing folder" step of the next case.
    for (const auto& c : cases) {
        TempDir tmp;
        Spawn how = how_;
        how.cwd = tmp.path();
        // Applied over the fixture's unset variables, so the last case gets its key back while the
        // others stay without one.
        for (const auto& [k, v] : c.env) how.env[k] = v;
        std::vector<std::string> argv{"templates", "--dir", "lib", "--env", "/dev/null"};
        argv.insert(argv.end(), c.more.begin(), c.more.end());
        // Missing folder: made, with the scan's advice.
        const Outcome made = run_zorv(argv, how);
        // Making the folder still exits 1, because no template came out of the run.
        EXPECT_EQ(made.code, 1) << c.label;
        EXPECT_EQ(made.out, c.first + "建好了模板目录 lib —— 把参考片丢进去再跑一次。\n") << c.label;
        EXPECT_EQ(made.err, "") << c.label;
        EXPECT_TRUE(fs::is_directory(tmp / "lib")) << c.label;
        // Folder without reference videos (archived ones do not count).
        put_file(tmp / "lib/_archive/old.mp4", "v");
        // The same command again, now that lib exists, must reach the other message. The provider
        // line is printed again before it.
        const Outcome empty = run_zorv(argv, how);
        EXPECT_EQ(empty.code, 1) << c.label;
        EXPECT_EQ(empty.out, c.first + "lib 里还没有片子。\n") << c.label;
    }
}

}  // namespace
}  // namespace plinvar::cli
