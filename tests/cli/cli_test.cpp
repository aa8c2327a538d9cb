// The parser, the environment file and input collection, in process.
#include "cli/cli.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/files.hpp"
#include "core/interrupt.hpp"
#include "core/proc.hpp"
#include "core/version.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_run.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace plinvar::cli {
namespace {

using plinvar::testing::ScopedEnv;
using plinvar::testing::TempDir;

// Runs main with every command replaced by one that keeps its options.
std::optional<Args> dispatched(const std::vector<std::string>& argv, int* status = nullptr) {
    // Stays empty when main returns without running a command, so callers can tell a refused
    // command line from one that ran with default options.
    std::optional<Args> seen;
    Hooks hooks;
    // Each subcommand gets the same hook, so whichever one the parser picks lands here. The hook
    // captures by reference, which holds because main is called below while seen is still alive.
    for (const auto& sub : subcommands()) {
        hooks.commands[sub.name] = [&](const Args& a) {
            seen = a;
            // 7 differs from the statuses these tests expect of main itself (0, 1, 2 and 130), so
            // a 7 can only have come through from the command.
            return 7;
        };
    }
    // This is the main of plinvar::cli. It takes the arguments without the program's name, so
    // argv[0] is the subcommand.
    const int rc = main(argv, hooks);
    if (status) *status = rc;
    return seen;
}

TEST(CliParse, RunDefaultsReachTheCommand) {
    int rc = 0;
    const auto a = dispatched({"run", "footage"}, &rc);
    ASSERT_TRUE(a);
    EXPECT_EQ(rc, 7) << "the command's status is the program's";
    EXPECT_EQ(a->cmd, "run");
    EXPECT_EQ(a->text("input"), "footage");
    // Keys are option names without the leading dashes and with underscores for inner ones, as in
    // max_variants. These values come from the parser, since the command line above gives nothing
    // but the input.
    const std::vector<std::pair<std::string, std::string>> texts{
        {"project", "demo"}, {"work", "./_zorv"}, {"env", ".env"},    {"platform", "tiktok"},
        {"market", "US"},    {"langs", "en"},     {"aspects", "9:16"}};
    for (const auto& [dest, want] : texts) EXPECT_EQ(a->opt(dest), want) << dest;
    EXPECT_EQ(a->integer("max_variants"), 6);
    EXPECT_FALSE(a->has("provider"));
    for (const char* f : {"quick", "no_model", "no_render"}) EXPECT_FALSE(a->flag(f)) << f;
}

// Each row goes through the whole parser and checks one stored value. Numbers are written as LL
// and text as std::string, so the row also states which kind of value is expected.
TEST(CliParse, OptionForms) {
    struct Case {
        std::vector<std::string> argv;
        std::string dest;
        Value want;
    };
    // Edge cases among the rows: " +1_2 " reads as 12, so outer spaces, a plus sign and an
    // underscore between digits are accepted. After "--" a word with a dash is an input. Of two
    // --port options the later wins, giving 8779. Ports 1 and 65535 are the ends of the range, and
    // /dev/null shows that --env need not name a regular file. A bare Value() stands for an option
    // with no default that was not given.
    const Case cases[] = {
        {{"run", "--max-variants=3", "in"}, "max_variants", 3LL},
        {{"run", "in", "--max-variants", " +1_2 "}, "max_variants", 12LL},
        {{"run", "in", "--provider", "relay", "--quick"}, "provider", std::string("relay")},
        {{"run", "in", "--quick"}, "quick", true},
        {{"run", "--langs", "zh,en", "in"}, "langs", std::string("zh,en")},
        {{"run", "in", "--platform", "douyin", "--market", "CN"}, "market", std::string("CN")},
        {{"run", "in", "--aspects", "3:4,16:9,1:1,4:5,9:16"}, "aspects", std::string("3:4,16:9,1:1,4:5,9:16")},
        {{"run", "in", "--max-variants", "1"}, "max_variants", 1LL},
        {{"run", "--", "-odd-name"}, "input", std::string("-odd-name")},
        {{"ui", "--port", "65535"}, "port", 65535LL},
        {{"ui", "--port", "1"}, "port", 1LL},
        {{"doctor", "--env", "/dev/null"}, "env", std::string("/dev/null")},
        {{"ui", "--port", "8778", "--no-browser"}, "no_browser", true},
        {{"ui", "--port", "8778", "--port", "8779"}, "port", 8779LL},
        {{"doctor"}, "image", Value()},
        {{"doctor"}, "provider", Value()},
        {{"doctor"}, "work", std::string("./_zorv")},
        {{"dub", "v.mp4"}, "src_lang", std::string("zh")},
        {{"templates"}, "dir", std::string("./templates")},
        {{"export", "e.json", "m.json"}, "out", std::string("./timeline")},
        {{"render", "e.json", "m.json", "o.mp4"}, "out", std::string("o.mp4")},
    };
    for (const auto& c : cases) {
        const auto a = dispatched(c.argv);
        ASSERT_TRUE(a) << c.argv[0];
        // at() throws when the key is absent, so an option with no value must still have an entry,
        // holding an empty Value.
        EXPECT_EQ(a->values.at(c.dest), c.want) << c.argv[0] << " " << c.dest;
    }
}

// Usage errors give status 2 and help gives 0, and neither yields any Args for a command to run
// with.
TEST(CliParse, UsageErrorsAndHelpStopBeforeAnyCommand) {
    struct Case {
        std::vector<std::string> argv;
        int status;
    };
    // Refused here are a missing or surplus input, a flag given a value, a number that is not
    // whole and an option without its value. In the row with -h before a bad --max-variants, help
    // wins because it comes first, and the "x" is not reported.
    const Case cases[] = {{{}, 2},
                          {{"run"}, 2},
                          {{"run", "in", "extra"}, 2},
                          {{"run", "in", "--no-model=1"}, 2},
                          {{"run", "in", "--max-variants", "1.5"}, 2},
                          {{"run", "in", "--work"}, 2},
                          {{"validate", "e.json", "m.json", "--no"}, 2},
                          {{"run", "-h", "--max-variants", "x"}, 0},
                          {{"-h"}, 0}};
    for (const auto& c : cases) {
        const Parsed p = parse(c.argv);
        EXPECT_FALSE(p.args);
        EXPECT_EQ(p.status, c.status);
        // Exactly one of the two texts is filled: help goes to out with status 0, an error to err
        // with status 2.
        EXPECT_EQ(p.out.empty(), c.status != 0);
        EXPECT_EQ(p.err.empty(), c.status == 0);
    }
}

// Values outside the system's tables and bounds stop the run with a usage
// error that names what is allowed.
TEST(CliParse, BadValuesNameTheAllowedOnes) {
    struct Case {
        std::vector<std::string> argv;
        std::string message;
    };
    // These tails are shared by the list options. A list is split at commas without trimming and
    // each item is checked alone, so "en, zh" is refused for ' zh' and "en," for the empty item
    // after the comma.
    const std::string langs = "（可选 'zh', 'en'；多个用逗号隔开）";
    const std::string aspects = "（可选 '9:16', '3:4', '1:1', '4:5', '16:9'；多个用逗号隔开）";
    const Case cases[] = {
        {{"run", "in", "--platform", "TikTok"}, "参数 --platform：不能取 'TikTok'（可选 'douyin'"},
        {{"run", "in", "--market", "ZZ"}, "参数 --market：不能取 'ZZ'（可选 'CN', 'US', 'GB', 'CA', 'AU'）"},
        {{"run", "in", "--market", "us"}, "不能取 'us'"},
        {{"run", "in", "--langs", "xx"}, "参数 --langs：不能取 'xx'" + langs},
        {{"run", "in", "--langs", "en, zh"}, "参数 --langs：不能取 ' zh'" + langs},
        {{"run", "in", "--langs", "en,"}, "参数 --langs：不能取 ''" + langs},
        {{"run", "in", "--aspects", "9x16"}, "参数 --aspects：不能取 '9x16'" + aspects},
        {{"run", "in", "--aspects", "9:16,2:3"}, "不能取 '2:3'"},
        {{"run", "in", "--max-variants", "0"}, "参数 --max-variants：不能取 '0'（至少 1）"},
        {{"run", "in", "--max-variants", "-1"}, "参数 --max-variants：不能取 '-1'（至少 1）"},
        {{"ui", "--port", "-1"}, "参数 --port：不能取 '-1'（1 到 65535）"},
        {{"ui", "--port", "65536"}, "参数 --port：不能取 '65536'（1 到 65535）"},
        {{"ui", "--env", "/nonexistent/.env"}, "参数 --env：没有这个文件：'/nonexistent/.env'"},
        {{"doctor", "--env=/nonexistent/.env"}, "参数 --env：没有这个文件：'/nonexistent/.env'"},
        {{"templates", "--env", ""}, "参数 --env：没有这个文件：''"},
        {{"dub", "v.mp4", "--env", "/nonexistent/.env"}, "参数 --env：没有这个文件"},
        {{"dub", "v.mp4", "--lang", "xx"}, "参数 --lang：不能取 'xx'（可选 'en'）"},
        {{"dub", "v.mp4", "--src-lang", "zho"}, "参数 --src-lang：不能取 'zho'（可选 'zh', 'en', 'yue'）"},
        {{"doctor", "--provider", "hk"}, "参数 --provider：不能取 'hk'（可选 'ark', 'relay'）"},
    };
    // Each row runs twice: through main, to see that no command starts and the status is 2, then
    // through parse, to read the message without printing it.
    for (const auto& c : cases) {
        int rc = 0;
        EXPECT_FALSE(dispatched(c.argv, &rc)) << c.argv.back() << ": no command runs";
        EXPECT_EQ(rc, 2) << c.argv.back();
        const Parsed p = parse(c.argv);
        EXPECT_NE(p.err.find(c.message), std::string::npos) << p.err;
        // rfind from position 0 can match only at the very start, so this requires the error text
        // to open with the usage line of the subcommand that was typed.
        EXPECT_EQ(p.err.rfind("用法：zorv " + c.argv[0], 0), 0u) << p.err;
    }
}

// The help text is compared as exact pieces, so a change to a default, a bound or an allowed value
// in the parser must be made here as well.
TEST(CliParse, HelpShowsDefaultsAndAllowedValues) {
    const std::string run = parse({"run", "-h"}).out;
    const std::vector<std::string> lines{
        "（默认 tiktok；可选 douyin / kuaishou / xiaohongshu / tiktok / reels / shorts）",
        "（默认 US；可选 CN / US / GB / CA / AU）",
        "（默认 en；可选 zh / en，多个用逗号隔开）",
        "（默认 9:16；可选 9:16 / 3:4 / 1:1 / 4:5 / 16:9，多个用逗号隔开）",
        "（默认 6；至少 1）",
        "（默认 .env；没有这个文件就跳过；明确指定的文件必须存在）",
        "中转站（发给客户）（默认 按 ZORV_PROVIDER 或已配置的密钥自动选；可选 ark / relay）",
    };
    for (const auto& line : lines) EXPECT_NE(run.find(line), std::string::npos) << line << "\n" << run;
    EXPECT_NE(parse({"ui", "-h"}).out.find("（默认 8777；1 到 65535）"), std::string::npos);
    // The dub and provider options name their defaults and allowed values too.
    EXPECT_NE(parse({"dub", "-h"}).out.find("目标语言（默认 en；可选 en）\n"), std::string::npos);
    // The trailing newline in the expected text proves that nothing follows the closing bracket on
    // that help line.
    EXPECT_NE(parse({"dub", "-h"}).out.find("原片语言（默认 zh；可选 zh / en / yue）\n"), std::string::npos);
    EXPECT_NE(
        parse({"doctor", "-h"}).out.find("模型服务（默认 按 ZORV_PROVIDER 或已配置的密钥自动选；可选 ark / relay）"),
        std::string::npos);
    EXPECT_EQ(parse({"--version"}).out, std::string("zorv ") + version() + "\n");
}

// Each row writes one file, loads it and reads PLV_T back from the process environment.
TEST(CliEnv, FileLinesAndValues) {
    struct Case {
        std::string line;
        // An empty value must leave the variable unset rather than set to "", which is why want is
        // optional.
        std::optional<std::string> want;  // value of PLV_T, or unset
    };
    // The rows fix the order of steps. The cut at # comes before the quotes go, so "a#b" in quotes
    // becomes a. Double quotes are stripped before single ones: "'single'" loses both kinds, while
    // '"quoted"' keeps its inner double quotes. Spaces inside quotes survive, and a backslash
    // followed by n stays two characters. The first line that sets a key wins, but an empty one
    // sets nothing, so a later line still counts. U+2028 ends a line like a newline does.
    const Case cases[] = {
        {"PLV_T=abc # comment", "abc"},
        {"PLV_T=\"a#b\"", "a"},
        {"PLV_T=\"  spaced  \"", "  spaced  "},
        {"PLV_T='\"quoted\"'", "\"quoted\""},
        {"PLV_T=\"'single'\"", "single"},
        {"PLV_T=", std::nullopt},
        {"PLV_T=\"\"", std::nullopt},
        {"PLV_T=''", std::nullopt},
        {"PLV_T=#nothing", std::nullopt},
        {"PLV_T=a=b", "a=b"},
        {"   # PLV_T=x", std::nullopt},
        {"PLV_T x", std::nullopt},
        {"PLV_T=crlf\r\nPLV_U=1", "crlf"},
        {"\xEF\xBB\xBFPLV_T=bom", "bom"},
        {"  PLV_T  =  spaced key  ", "spaced key"},
        {"PLV_T=a\\nb", "a\\nb"},
        {"PLV_T=first\nPLV_T=second", "first"},
        {"PLV_T=\nPLV_T=second", "second"},
        {"PLV_T=x\u2028PLV_U=y", "x"},
        {"=orphan\nPLV_T=after", "after"},
    };
    TempDir tmp;
    for (const auto& c : cases) {
        ScopedEnv env;
        // A variable that is already set beats the file, so a value left over from an earlier row
        // would hide what this row loads. PLV_U is cleared too because some rows mention it.
        env.unset("PLV_T").unset("PLV_U");
        files::write_atomic(tmp / ".env", c.line);
        _load_env((tmp / ".env").string(), [](const std::string&) {});
        const char* got = std::getenv("PLV_T");
        // getenv gives null for an unset variable and a pointer to "" for an empty one. The
        // conversion keeps the two apart, where a plain string comparison would not.
        EXPECT_EQ(got ? std::optional<std::string>(got) : std::nullopt, c.want) << c.line;
    }
    ScopedEnv env;
    // The text left of the equals sign is the key as it stands, so the first line of the file
    // below sets a variable whose name contains a space. It must start unset for that to show.
    env.unset("export PLV_T").set("PLV_T", "real");
    files::write_atomic(tmp / ".env", "export PLV_T=file\nPLV_T=file");
    _load_env((tmp / ".env").string(), [](const std::string&) {});
    EXPECT_STREQ(std::getenv("PLV_T"), "real") << "the real environment wins";
    EXPECT_STREQ(std::getenv("export PLV_T"), "file") << "no export prefix is recognised";
}

// A file that is absent is passed over without a word, but one that exists and cannot be read as
// text is an error: here bytes that are not valid UTF-8, and a folder in place of a file.
TEST(CliEnv, MissingFileIsNothingAndBadFilesFail) {
    TempDir tmp;
    std::vector<std::string> said;
    _load_env((tmp / "nope.env").string(), [&](const std::string& l) { said.push_back(l); });
    EXPECT_TRUE(said.empty());
    files::write_atomic(tmp / "bad.env", "PLV_T=\xff\xfe");
    EXPECT_ANY_THROW(_load_env((tmp / "bad.env").string()));
    EXPECT_ANY_THROW(_load_env(tmp.path().string()));
}

// The warning needs three things at once: the file sets a service's address, that address is not
// already in the real environment, and a non-empty key for the same service is. The rows without
// warnings each break one of these.
TEST(CliEnv, WarnsWhenTheFileRedirectsARealKey) {
    struct Case {
        std::string file;
        std::vector<std::pair<std::string, std::string>> real;  // set before loading
        std::vector<std::string> warnings;
    };
    // The message names the two variables and the file but leaves out the address itself, which
    // the last check of this test enforces.
    const std::string tail = " 来自系统环境 —— 密钥会发到这个地址，确认是你自己的服务";
    const Case cases[] = {
        {"RELAY_BASE_URL=https://x", {{"RELAY_API_KEY", "k"}}, {"⚠ F 设置了 RELAY_BASE_URL，而 RELAY_API_KEY" + tail}},
        {"VOLC_TTS_V3_BASE_URL=https://x",
         {{"VOLC_TTS_TOKEN", "t"}},
         {"⚠ F 设置了 VOLC_TTS_V3_BASE_URL，而 VOLC_TTS_TOKEN" + tail}},
        {"ELEVENLABS_BASE_URL=https://x",
         {{"XI_API_KEY", "k"}},
         {"⚠ F 设置了 ELEVENLABS_BASE_URL，而 XI_API_KEY" + tail}},
        // The key comes from the file too: its owner chose both.
        {"RELAY_BASE_URL=https://x\nRELAY_API_KEY=k", {}, {}},
        // The real environment already names the address: the file changes nothing.
        {"RELAY_BASE_URL=https://x", {{"RELAY_API_KEY", "k"}, {"RELAY_BASE_URL", "https://mine"}}, {}},
        // Another service's key does not travel there.
        {"ZORV_UPDATE_URL=https://x", {{"ZORV_HOSTED_TOKEN", "t"}, {"ARK_API_KEY", "k"}}, {}},
        {"RELAY_BASE_URL=https://x", {{"RELAY_API_KEY", ""}}, {}},
    };
    TempDir tmp;
    for (const auto& c : cases) {
        ScopedEnv env;
        // Whether a row warns depends on which keys exist before loading, so the service variables
        // of the machine running the test must be out of the way before the row sets its own.
        env.clear_services();
        for (const auto& [k, v] : c.real) env.set(k, v);
        files::write_atomic(tmp / "F", c.file);
        std::vector<std::string> said;
        _load_env((tmp / "F").string(), [&](const std::string& l) { said.push_back(l); });
        std::vector<std::string> want;
        // The rows write F for the file because its folder is known only at run time. The three
        // characters " F " are swapped for the real path between spaces, and w is a copy, so the
        // row itself is unchanged.
        for (auto w : c.warnings) want.push_back(w.replace(w.find(" F "), 3, " " + (tmp / "F").string() + " "));
        // Comparing whole lists also proves silence: a row with no expected warnings fails if even
        // one line is said.
        EXPECT_EQ(said, want) << c.file;
        for (const auto& l : said) EXPECT_EQ(l.find("https://x"), std::string::npos) << "values are never shown";
    }
}

TEST(CliInput, CollectFilesOrderAndFilter) {
    TempDir tmp;
    const fs::path t = tmp / "in";
    // A Mac's card: a "._" companion beside each clip, a trash folder, an index folder.
    for (const char* f : {"B.MP4", "a.mov", "c.txt", ".mp4", "noext", "sub/d.JPG", "_hidden/e.webm", ".dot/f.png",
                          "clips/a.mp4", "clips.mp4", "tape.dv", "cam.MXF", "._B.MP4", "clips/._a.mp4",
                          ".Trashes/501/deleted.mp4", ".Spotlight-V100/notes.txt"}) {
        fs::create_directories((t / f).parent_path());
        files::write_atomic(t / f, "x");
    }
    // A folder with a video's name must not be collected as a file.
    fs::create_directories(t / "x.mp4");
    fs::create_directories(tmp / "elsewhere");
    files::write_atomic(tmp / "elsewhere/linked.mp4", "x");
    // Links to folders are not followed: linked.mp4 appears neither among the results nor among
    // the skipped files.
    fs::create_directory_symlink(tmp / "elsewhere", t / "link");
    const std::string s = t.string();
    std::vector<fs::path> skipped;
    // Extensions match in any case. The order is by path component with case folded: a.mov comes
    // before B.MP4, and clips/a.mp4 before clips.mp4 because the component "clips" is shorter.
    // Comparing whole strings would reverse that pair, since '.' sorts before '/'.
    EXPECT_EQ(collect_files(s, &skipped),
              (std::vector<std::string>{s + "/_hidden/e.webm", s + "/a.mov", s + "/B.MP4", s + "/cam.MXF",
                                        s + "/clips/a.mp4", s + "/clips.mp4", s + "/sub/d.JPG", s + "/tape.dv"}));
    // The rest is named; hidden files and all a hidden folder holds are passed over.
    EXPECT_EQ(skipped, (std::vector<fs::path>{t / "c.txt", t / "noext"}));
    // A file named directly is returned whatever its extension, though the same c.txt is skipped
    // when its folder is searched.
    EXPECT_EQ(collect_files(s + "/c.txt"), std::vector<std::string>{s + "/c.txt"});
    // A path that does not exist gives an empty list, not an exception, so the caller has to
    // report it.
    EXPECT_TRUE(collect_files(s + "/missing").empty());
}

// The folder name depends on the contents of both the EDL and the map. Against a, b changes only
// the first and c only the second, and each must land in a folder of its own, so one render does
// not pick up another's work.
TEST(CliRender, EachEdlHasItsOwnWorkFolder) {
    const fs::path a = render_work_dir("out/v.mp4", "{\"edl\": 1}", "{}");
    const fs::path b = render_work_dir("out/v.mp4", "{\"edl\": 2}", "{}");
    const fs::path c = render_work_dir("out/v.mp4", "{\"edl\": 1}", "{\"a\": \"/x\"}");
    EXPECT_EQ(a.parent_path(), fs::path("out/_work"));
    EXPECT_EQ(a.filename().string().size(), 12u);
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(a, render_work_dir("out/v.mp4", "{\"edl\": 1}", "{}")) << "a re-render resumes";
    // An output path without a folder has an empty parent, and the result is then plain "_work"
    // with no "./" in front.
    EXPECT_EQ(render_work_dir("v.mp4", "e", "m").parent_path(), fs::path("_work"));
}

}  // namespace
}  // namespace plinvar::cli

namespace plinvar::cli {
namespace {

TEST(CliRender, MediaRootsAreTheBatchWorkFolderOnly) {
    TempDir tmp;
    // The temporary folder may itself be reached through a link. Paths are compared as text below,
    // so the expected root has to be in resolved form.
    const fs::path work = fs::weakly_canonical(tmp.path()) / "w";
    fs::create_directories(work / "edl");
    files::write_atomic(work / "source_map.json", "{}");
    files::write_atomic(work / "edl" / "V001.json", "{}");
    files::write_atomic(tmp / "V001.json", "{}");
    files::write_atomic(tmp / "map.json", "{}");
    struct Case {
        fs::path edl, map;
        bool batch;
    };
    const std::vector<Case> cases = {
        {work / "edl" / "V001.json", work / "source_map.json", true},
        {work / "edl" / "V001.json", tmp / "map.json", true},  // found above the EDL's folder
        {tmp / "V001.json", work / "source_map.json", false},  // the EDL lies outside the work folder
        {tmp / "V001.json", tmp / "map.json", false},          // no source_map.json beside it
    };
    // Bare names, as typed inside the work folder.
    {
        // The working directory belongs to the whole process. The destructor puts it back when the
        // block ends, also if a statement inside throws, so the cases that follow start from the
        // original folder.
        struct Cwd {
            fs::path was = fs::current_path();
            ~Cwd() { fs::current_path(was); }
        } back;
        fs::current_path(work);
        // Relative names are resolved against the current folder, and the root comes back as the
        // full path of the work folder.
        EXPECT_EQ(render_media_roots("edl/V001.json", "source_map.json").front(), work);
        // "../V001.json" climbs out of the work folder, so the source_map.json in the current
        // folder does not make it a batch and a single root is left.
        EXPECT_EQ(render_media_roots("../V001.json", "source_map.json").size(), 1u);
    }
    for (const auto& c : cases) {
        const auto roots = render_media_roots(c.edl, c.map);
        // This stops the test on an empty result, because front() on an empty vector is undefined.
        ASSERT_FALSE(roots.empty());
        // A batch gives two roots with the work folder first. Anything else gives one root, and it
        // must not be the work folder.
        EXPECT_EQ(roots.front() == work, c.batch) << c.edl << " " << c.map;
        EXPECT_EQ(roots.size(), c.batch ? 2u : 1u) << c.edl;
    }
}

TEST(CliRun, BatchOptionsFromTheCommandLine) {
    struct Case {
        std::vector<std::string> extra;
        std::vector<std::string> languages, aspects;
    };
    // The last two are refused by the parser; the split itself still keeps what was typed.
    const Case cases[] = {
        {{}, {"en"}, {"9:16"}},
        {{"--langs", "en,zh", "--aspects", "9:16,16:9"}, {"en", "zh"}, {"9:16", "16:9"}},
        {{"--langs", "en, zh"}, {"en", " zh"}, {"9:16"}},
        {{"--langs", "en,"}, {"en", ""}, {"9:16"}},
    };
    for (const auto& c : cases) {
        // The options start as a valid parse with defaults, and the row's values are then written
        // over them directly. Going through parse would refuse " zh" and "" before run_options
        // could see them.
        Parsed p = parse({"run", "in"});
        ASSERT_TRUE(p.args);
        // extra holds option and value in turn, so the step is two, and substr(2) turns "--langs"
        // into the key "langs". The test i + 1 < size() also holds up for an empty list, where
        // size() - 1 would wrap around.
        for (size_t i = 0; i + 1 < c.extra.size(); i += 2) p.args->values[c.extra[i].substr(2)] = c.extra[i + 1];
        const pipeline::RunOptions opt = run_options(*p.args);
        EXPECT_EQ(opt.languages, c.languages);
        EXPECT_EQ(opt.aspects, c.aspects);
        EXPECT_EQ(opt.platform, "tiktok");
        EXPECT_EQ(opt.market, "US");
        EXPECT_EQ(opt.max_variants, 6);
        EXPECT_FALSE(opt.quick);
        EXPECT_FALSE(opt.skip_render);
    }
    const Parsed p = parse({"run", "in", "--quick", "--no-render", "--max-variants", "2", "--platform", "douyin"});
    const pipeline::RunOptions opt = run_options(*p.args);
    EXPECT_TRUE(opt.quick);
    EXPECT_TRUE(opt.skip_render);
    EXPECT_EQ(opt.max_variants, 2);
    EXPECT_EQ(opt.platform, "douyin");
}

}  // namespace
}  // namespace plinvar::cli

namespace plinvar::cli {
namespace {

using plinvar::testing::ScopedEnv;
using plinvar::testing::TempDir;

// What a command that fails with `raise` leaves on the console and in the log.
struct Left {
    // code is what main returned. log stays empty when no log file was written.
    int code = 0;
    std::string out, err, log, log_path;
};

// Runs main with a render command that calls raise, while descriptors 1 and 2 point at files.
// Redirecting descriptors rather than streams catches output however it is written.
Left fail_with(const std::function<void()>& raise) {
    TempDir tmp("fail");
    ScopedEnv env;
    // Sends the log below this test's own folder, where it is read back at the end.
    env.set("ZORV_WORK_DIR", (tmp / "user").string());
    // Text still buffered from before must reach the real console now, or it would end up in the
    // captured output.
    std::fflush(nullptr);
    const int saved_out = ::dup(1), saved_err = ::dup(2);
    const int out = ::open((tmp / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open((tmp / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    Hooks hooks;
    hooks.commands["render"] = [&](const Args&) {
        raise();
        // A raise that returns normally makes the command report success, which the unnoticed
        // Ctrl-C case relies on.
        return 0;
    };
    Left left;
    left.code = main({"render", "e.json", "m.json", "o.mp4"}, hooks);
    // Flushed again before the descriptors are put back. Otherwise buffered output of the command
    // would go to the console and be missing from the files read below.
    std::fflush(nullptr);
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    // dup2 has already made 1 and 2 independent copies, so all four extra descriptors can be
    // closed.
    for (int fd : {saved_out, saved_err, out, err}) ::close(fd);
    left.out = files::read_bytes(tmp / "out");
    left.err = files::read_bytes(tmp / "err");
    left.log_path = (tmp / "user" / "日志" / "运行.log").string();
    // The contents are read here because tmp ends with this call. Afterwards log_path serves only
    // as text to compare with the console line.
    if (fs::exists(left.log_path)) left.log = files::read_bytes(left.log_path);
    return left;
}

TEST(CliFailure, OneLineInTheUsersWordsOnTheConsoleTheWholeStoryInTheLog) {
    // Tool output follows the message after a line break. The console shows only the message, the
    // log keeps all of it.
    const std::string tools =
        "\n[h264 @ 0x55d0c0a1b2c0] error while decoding MB 3 4, bytestream -7\n"
        "[h264 @ 0x55d0c0a1b2c0] concealing 30 DC, 30 AC, 30 MV errors in P frame\n";
    struct Case {
        const char* name;
        std::function<void()> raise;
        std::string line;    // standard error, whole
        std::string logged;  // in the log file
    };
    // The pointer to the log appears in the two rows where tool text was cut from the message.
    // File errors are worded from their error code and path, and a message already in Chinese is
    // kept with the reason in brackets and both paths. The log uses kinds of its own: a time-out
    // is a RuntimeError, a filesystem_error an OSError.
    const std::vector<Case> cases = {
        {"segment short of pictures",
         [&] {
             throw ffmpeg::FfmpegError("片段 #1（w4.mp4，1.00–3.50s）渲染失败：画面 51 帧，本该 75 帧（差 -24 帧）" +
                                       tools);
         },
         "✗ 片段 #1（w4.mp4，1.00–3.50s）渲染失败：画面 51 帧，本该 75 帧（差 -24 帧）（详情见 LOG）\n",
         "FfmpegError: 片段 #1（w4.mp4，1.00–3.50s）渲染失败：画面 51 帧，本该 75 帧（差 -24 帧）" + tools},
        {"tool tags in the first line",
         [] {
             // The bracketed tag with its address is dropped from the console line while the words
             // after it stay. The log keeps the tag.
             throw ffmpeg::FfmpegError("ffprobe 读不出 w4.mp4：[mov,mp4,m4a,3gp,3g2,mj2 @ 0x5581] moov atom not found");
         },
         "✗ ffprobe 读不出 w4.mp4：moov atom not found（详情见 LOG）\n", "@ 0x5581] moov atom not found"},
        {"missing source", [] { throw ffmpeg::FfmpegError("找不到源文件 w4.mp4（clip #1）"); },
         "✗ 找不到源文件 w4.mp4（clip #1）\n", "FfmpegError: 找不到源文件 w4.mp4（clip #1）"},
        {"time-out", [] { throw proc::ToolTimeout("ffmpeg 运行超时（超过 60 秒），已终止"); },
         "✗ ffmpeg 运行超时（超过 60 秒），已终止\n", "RuntimeError: ffmpeg 运行超时（超过 60 秒），已终止"},
        {"work folder is a file", [] { fs::create_directories(fs::path("/dev/null") / "x"); },
         "✗ 不是文件夹：/dev/null/x\n", "OSError: Not a directory"},
        {"full disk",
         [] { throw fs::filesystem_error("write", "/w/out.mp4", std::make_error_code(std::errc::no_space_on_device)); },
         "✗ 磁盘满了：/w/out.mp4\n", "OSError: No space left on device: '/w/out.mp4'"},
        {"our own file error",
         [] {
             throw fs::filesystem_error("移动文件失败", "/o/a.part", "/o/a.mp4",
                                        std::make_error_code(std::errc::file_exists));
         },
         "✗ 移动文件失败（已经有同名的文件）：/o/a.part → /o/a.mp4\n", "OSError: File exists"},
        {"not an exception", [] { throw 42; }, "✗ 出了没预料到的错\n", "RuntimeError: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Left left = fail_with(c.raise);
        EXPECT_EQ(left.code, 1);
        EXPECT_EQ(left.out, "");
        std::string line = c.line;
        // The log's path differs from run to run, so rows write LOG and it is filled in here. Rows
        // without it are compared as they stand.
        if (const auto at = line.find("LOG"); at != std::string::npos) line.replace(at, 3, left.log_path);
        EXPECT_EQ(left.err, line);
        EXPECT_NE(left.log.find("zorv render e.json m.json o.mp4 失败 ====="), std::string::npos) << left.log;
        EXPECT_NE(left.log.find(c.logged), std::string::npos) << left.log;
    }
}

// Ctrl-C ends a command with 130 and its line, also when the command came
// back as if done because its last steps never looked for it.
TEST(CliFailure, CtrlCEndsTheCommandWith130) {
    // The first raise leaves the command by exception. The second only sets the request and lets
    // it return 0, so main has to look for the request again after the command is done.
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"thrown", [] { throw interrupt::Interrupted{}; }},
        {"unnoticed", [] { interrupt::request(); }},
    };
    for (const auto& [name, raise] : cases) {
        SCOPED_TRACE(name);
        const Left left = fail_with(raise);
        // The request outlives the call to main, so it is cleared before it can end a later
        // command in this process with 130.
        interrupt::clear();
        // 130 is the shell convention of 128 plus the signal number, and SIGINT is 2. The line
        // goes to standard output, since stopping on request is not reported as an error.
        EXPECT_EQ(left.code, 130);
        EXPECT_EQ(left.out, std::string(INTERRUPTED) + "\n");
        EXPECT_EQ(left.err, "");
    }
}

}  // namespace
}  // namespace plinvar::cli
