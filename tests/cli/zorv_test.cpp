// The built `zorv` program, run as a child process.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "cli/cli.hpp"
#include "cli/zorv_process.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/regex.hpp"
#include "core/version.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "support/media_gen.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_limit.hpp"
#include "validation/fixture.hpp"

namespace plinvar::cli {
namespace {

using plinvar::testing::TempDir;
using testing::Outcome;
using testing::run_zorv;
using testing::Spawn;

using testing::has;

// Runs each command line through the real program and checks the exit code and both streams.
// Mistakes in the arguments exit 2 with the message and the usage on standard error, while help
// and version exit 0 on standard output.
TEST(Zorv, ArgumentTable) {
    struct Case {
        std::vector<std::string> argv;
        int code;
        std::string out;  // must appear on standard output ("" : nothing printed)
        std::string err;  // must appear on standard error ("" : nothing printed)
    };
    // "--max 3" is refused although --max-variants exists, so shortened option names don't work.
    // Values are tried both as a separate word and after "=", and the port is tried on either side
    // of its range, 0 and 70000.
    const Case cases[] = {
        {{}, 2, "", "缺少子命令（可选 {probe,doctor,templates,dub,run,ui,review,export,validate,render}）"},
        {{"bogus"}, 2, "", "没有子命令 'bogus'（可选 'probe', "},
        {{"--bogus"}, 2, "", "不认识的参数：--bogus"},
        {{"probe", "x", "--bogus"}, 2, "", "不认识的参数：--bogus"},
        {{"probe"}, 2, "", "缺少参数：input"},
        {{"export", "e.json"}, 2, "", "缺少参数：source_map"},
        {{"run", "in", "--provider", "openai"}, 2, "", "参数 --provider：不能取 'openai'（可选 'ark', 'relay'）"},
        {{"run", "in", "--max-variants", "x"}, 2, "", "参数 --max-variants：'x' 不是整数"},
        {{"run", "in", "--max", "3"}, 2, "", "不认识的参数：--max 3"},
        {{"ui", "--port", "7.5"}, 2, "", "参数 --port：'7.5' 不是整数"},
        {{"ui", "--port"}, 2, "", "参数 --port 后面要跟一个值"},
        {{"review", "m.json", "--contact-sheet=yes"}, 2, "", "参数 --contact-sheet 不带值：'yes'"},
        {{"ui", "--port", "0"}, 2, "", "参数 --port：不能取 '0'（1 到 65535）"},
        {{"ui", "--port=70000"}, 2, "", "参数 --port：不能取 '70000'（1 到 65535）"},
        {{"run", "in", "--platform", "foo"},
         2,
         "",
         "参数 --platform：不能取 'foo'（可选 'douyin', 'kuaishou', 'xiaohongshu', 'tiktok', 'reels', 'shorts'）"},
        // Named on the command line, a missing file is a mistake; the default may be absent.
        {{"run", "in", "--env", "/nonexistent.env"}, 2, "", "参数 --env：没有这个文件：'/nonexistent.env'"},
        {{"--version"}, 0, std::string("zorv ") + version() + "\n", ""},
        {{"-h"}, 0, "素材驱动的自动广告剪辑 (P0)", ""},
        {{"--help"}, 0, "    render              渲染一份 EDL", ""},
    };
    for (const auto& c : cases) {
        const Outcome r = run_zorv(c.argv);
        // Joins the arguments so that a failure names the command line it came from.
        std::string label;
        for (const auto& a : c.argv) label += a + " ";
        EXPECT_EQ(r.code, c.code) << label << r.err;
        // An empty expectation needs its own exact comparison: searching for an empty string
        // succeeds in any text, so has() would let stray output through.
        if (c.out.empty()) {
            EXPECT_EQ(r.out, "") << label;
        } else {
            EXPECT_TRUE(has(r.out, c.out)) << label << "\n" << r.out;
        }
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "") << label;
        } else {
            EXPECT_TRUE(has(r.err, c.err)) << label << "\n" << r.err;
            EXPECT_TRUE(has(r.err, "用法：zorv")) << label;
        }
    }
}

// Goes through the same subcommands() table that the test links in, so a new subcommand or
// argument is checked without touching this test. Its help must then appear in the child's output
// word for word.
TEST(Zorv, HelpOfEverySubcommand) {
    for (const auto& sub : subcommands()) {
        const Outcome r = run_zorv({sub.name, "-h"});
        EXPECT_EQ(r.code, 0) << sub.name;
        EXPECT_EQ(r.err, "") << sub.name;
        // Position 0 makes this a prefix test, so nothing may be printed before the usage line.
        EXPECT_EQ(r.out.rfind("用法：zorv " + sub.name + " [-h]", 0), 0u) << r.out;
        for (const auto& a : sub.args) {
            EXPECT_TRUE(has(r.out, a.name)) << sub.name << " " << a.name;
            // Nothing shows a bare name: a flag or a positional says what it is.
            if (a.kind == Kind::positional || a.kind == Kind::flag) {
                EXPECT_FALSE(a.help.empty()) << sub.name << " " << a.name;
            }
            // Arguments that are neither positional nor flags may have no help text. For those the
            // name alone has to appear.
            if (!a.help.empty()) {
                EXPECT_TRUE(has(r.out, a.help)) << sub.name << " " << a.name;
            }
        }
        // Help wins over everything else on the line, even bad values.
        EXPECT_EQ(run_zorv({sub.name, "--bogus", "--help"}).code, 0) << sub.name;
    }
    const Outcome top = run_zorv({"-h"});
    for (const auto& sub : subcommands()) EXPECT_TRUE(has(top.out, sub.help)) << sub.name;
    // The plain program name is the command line too.
    const fs::path plain = fs::path(PLINVAR_ZORV_EXE).parent_path() / "plinvar";
    // Spawn{plain} fills only the first field, exe, and leaves the rest at their defaults. Putting
    // another field in front of exe would break this call.
    EXPECT_EQ(run_zorv({"-h"}, Spawn{plain}).out, top.out);
}

// Failures met on the real roads, each through the whole program: one line
// on standard error without a code's name or a tool's words; the log keeps them.
TEST(Zorv, FailuresAreOneLineOnTheConsoleAndWholeInTheLog) {
    TempDir tmp;
    files::write_atomic(tmp / "bad.json", "{not json");
    // A valid manifest, so the validate case can fail only on the broken EDL beside it.
    files::write_atomic(tmp / "m.json", validate::testing::manifest().to_json());
    // A plain file that is later given as the work folder.
    files::write_atomic(tmp / "not-a-folder", "x");
    fs::create_directories(tmp / "footage");
    plinvar::testing::make_test_video(tmp / "footage" / "a.mp4", 1.0);
    // One EDL serves the three render cases. Its only clip asks for 1.00 to 3.50 s of w4.mp4, and
    // the source map passed with it decides which failure is met: no file, a text file or a
    // damaged video.
    models::EDL edl("p", "V001", "problem_solution");
    edl.timeline = {models::Clip(1, "hook", "S001", "w4.mp4", 1.0, 3.5, 0.0)};
    files::write_atomic(tmp / "edl.json", edl.to_json());
    files::write_atomic(tmp / "text.mp4", "这不是视频，只是改了名字的文字");
    plinvar::testing::make_half_video(tmp / "short.mp4", true);
    // Spelling out std::pair in the first element fixes the type that the plain braces after it
    // take.
    for (const auto& [map, file] : {std::pair{"gone", "gone/w4.mp4"}, {"text", "text.mp4"}, {"short", "short.mp4"}}) {
        json::Value m = json::Value::object();
        // The key must equal the clip's source name in the EDL, as that is how a clip finds its
        // file.
        m["w4.mp4"] = (tmp / file).string();
        files::write_atomic(tmp / (std::string(map) + ".json"), json::to_line(m));
    }
    // Shared by the render cases, each of which is expected to fail.
    const std::string out = (tmp / "out" / "v.mp4").string();
    struct Case {
        std::vector<std::string> argv;
        std::string says;
    };
    // The run case uses footage with a real video, so that it gets past the search for material
    // and fails on the work folder.
    const std::vector<Case> cases = {
        {{"validate", (tmp / "bad.json").string(), (tmp / "m.json").string()}, "JSON 格式错误"},
        {{"render", (tmp / "edl.json").string(), (tmp / "gone.json").string(), out}, "找不到源文件 w4.mp4（clip #1）"},
        {{"render", (tmp / "edl.json").string(), (tmp / "text.json").string(), out},
         "片段 #1（w4.mp4，1.00–3.50s）渲染失败："},
        {{"render", (tmp / "edl.json").string(), (tmp / "short.json").string(), out},
         "片段 #1（w4.mp4，1.00–3.50s）渲染失败：画面 "},
        {{"run", (tmp / "footage").string(), "--no-model", "--work", (tmp / "not-a-folder").string()}, "不是文件夹"},
    };
    // Matches a type name ending in "Error" or the " @ 0x" of a tool's log prefix. It is used both
    // ways below: the console must not match it and the log must.
    static const regex::Regex code_name(R"(\b[A-Z][A-Za-z]*Error\b| @ 0x)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv[0] + " " + c.says);
        Spawn how;
        how.cwd = tmp.path();
        // The log can be read back only because this Spawn leaves ZORV_WORK_DIR alone. run_zorv
        // then points it at its own folder and collects the file from there.
        const Outcome r = run_zorv(c.argv, how);
        // A failure while working exits 1, which keeps it apart from the 2 given for wrong
        // arguments.
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_EQ(r.err.rfind("✗ ", 0), 0u) << r.err;
        // Exactly one line break, so a second line, such as a tool's own message, fails the test.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(code_name.search(r.err).has_value()) << r.err;
        EXPECT_NE(r.log.find(" 失败 ====="), std::string::npos) << r.log;
        EXPECT_TRUE(code_name.search(r.log).has_value()) << "the log names the kind: " << r.log;
    }
}

TEST(Zorv, ValidatePassesWithZeroAndFailsWithTwo) {
    TempDir tmp;
    const auto manifest = validate::testing::manifest();
    files::write_atomic(tmp / "m.json", manifest.to_json());
    models::EDL good = validate::testing::edl();
    files::write_atomic(tmp / "good.json", good.to_json());
    models::EDL bad = good;
    // Changes one clip of an otherwise passing EDL, so the verdict can be put down to this shot
    // alone. The fixture must keep at least two clips for the index to hold.
    bad.timeline[1].source_shot = "S999";  // a shot the footage does not have
    files::write_atomic(tmp / "bad.json", bad.to_json());

    const Outcome ok = run_zorv({"validate", (tmp / "good.json").string(), (tmp / "m.json").string()});
    EXPECT_EQ(ok.code, 0) << ok.out << ok.err;
    // Only the error count is fixed. The number of warnings is left open, since warnings don't
    // stop an EDL from passing.
    EXPECT_TRUE(has(ok.out, "\n错误 0 · 警告 ")) << ok.out;
    EXPECT_TRUE(has(ok.out, " → 通过\n")) << ok.out;

    const std::vector<std::string> argv{"validate", (tmp / "bad.json").string(), (tmp / "m.json").string(), "--no-fix"};
    const Outcome failed = run_zorv(argv);
    // A failed validation exits 2 and reports on standard output. Standard error stays empty,
    // because the program did its job and the EDL is what failed.
    EXPECT_EQ(failed.code, 2) << failed.out << failed.err;
    EXPECT_TRUE(has(failed.out, " → 不通过")) << failed.out;
    EXPECT_EQ(failed.err, "");
    // The EDL file is never rewritten, so a second run says the same.
    EXPECT_EQ(run_zorv(argv).out, failed.out);
    // Compared with the text written above, byte for byte, so even a change of layout would be
    // noticed.
    EXPECT_EQ(files::read_bytes(tmp / "bad.json"), bad.to_json());
}

TEST(Zorv, ExportWritesBothTimelinesAndNamesThem) {
    TempDir tmp;
    models::EDL edl = validate::testing::edl();
    // The project and variant ids together form the file stem, here "ui_V003", which both expected
    // paths below rely on.
    edl.project_id = "ui";
    edl.variant_id = "V003";
    files::write_atomic(tmp / "e.json", edl.to_json());
    // The mapped path doesn't exist, and the export must still succeed: it has to write timelines
    // without the media at hand.
    files::write_atomic(tmp / "map.json", "{\"a.mp4\": \"/nonexistent-plinvar/a.mp4\"}");
    Spawn in_tmp;
    // The output goes to timeline/ under the current folder, so the child has to start in the
    // temporary one.
    in_tmp.cwd = tmp.path();
    const Outcome r = run_zorv({"export", "e.json", "map.json"}, in_tmp);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "  xmeml  → timeline/ui_V003.xml\n  otio   → timeline/ui_V003.otio\n\n"
              "  xmeml(.xml) 可直接拖进 Premiere Pro / DaVinci Resolve；.otio 是 OpenTimelineIO 交换格式。\n");
    EXPECT_TRUE(fs::exists(tmp / "timeline/ui_V003.xml"));
    EXPECT_TRUE(fs::exists(tmp / "timeline/ui_V003.otio"));

    // A stem that would leave the output folder is refused.
    edl.project_id = "../../x";
    // With the id above the stem becomes "../../x_V003", which counted from timeline/ would land
    // above the temporary folder.
    files::write_atomic(tmp / "evil.json", edl.to_json());
    const Outcome evil = run_zorv({"export", "evil.json", "map.json"}, in_tmp);
    EXPECT_EQ(evil.code, 1);
    EXPECT_TRUE(has(evil.err, "时间线文件名不安全")) << evil.err;
}

TEST(ZorvRun, StopsBeforeTheBatchWithoutMaterialOrKey) {
    TempDir tmp;
    fs::create_directories(tmp / "empty");
    // One byte is enough, as the run is meant to stop before the clip is opened. It only has to be
    // found as a video by its name.
    files::write_atomic(tmp / "clip.mp4", "x");
    Spawn how;
    how.cwd = tmp.path();
    how.env = {{"ARK_API_KEY", std::nullopt},
               {"RELAY_API_KEY", std::nullopt},
               {"ZORV_PROVIDER", std::nullopt},
               {"ZORV_CLIENT_MODE", std::nullopt}};
    const Outcome none = run_zorv({"run", "empty", "--env", "/dev/null"}, how);
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.out, "在 empty 里没找到视频文件\n");
    // The work folder must not appear when there is nothing to work on.
    EXPECT_FALSE(fs::exists(tmp / "_zorv"));

    // Naming the provider matters: its missing key is then an error. Without --provider, a run
    // with no keys goes on in the model-free mode.
    const Outcome keyless = run_zorv({"run", "clip.mp4", "--provider", "ark", "--env", "/dev/null"}, how);
    EXPECT_EQ(keyless.code, 1);
    // The material is counted before the key is looked at, so this line comes out even though the
    // run then fails.
    EXPECT_EQ(keyless.out, "素材 1 个文件\n");
    EXPECT_EQ(keyless.err, "✗ provider=ark 但没有 ARK_API_KEY\n");
    EXPECT_FALSE(fs::exists(tmp / "_zorv"));
}

// One short generated clip shared by the media tests of this suite.
class ZorvMedia : public ::testing::Test {
protected:
    // Called once before the first test of the suite, so the video is generated a single time.
    // Tests should only read from this folder and write into a TempDir of their own.
    static void SetUpTestSuite() {
        dir_ = new TempDir("zorv-media");
        fs::create_directories(*dir_ / "footage");
        plinvar::testing::make_test_video(*dir_ / "footage/a_rather_long_source_name_here.mp4", 1.5);
    }
    // The folder is held by a plain pointer, so it has to be released here. Clearing the pointer
    // lets a repeated suite start afresh.
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static TempDir* dir_;
};
// The static member needs this definition outside the class. It stays null until the suite is set
// up.
TempDir* ZorvMedia::dir_ = nullptr;

TEST_F(ZorvMedia, ProbePrintsTheTableAndWritesTheManifest) {
    TempDir tmp;
    const fs::path footage = *dir_ / "footage";
    // Neither level of deep/work exists yet, so the command has to create the whole path.
    const Outcome r = run_zorv({"probe", footage.string(), "--work", (tmp / "deep/work").string()});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // The manifest the command wrote supplies the expected counts below, so the test doesn't
    // depend on how many shots are found in the generated clip.
    const auto manifest = models::ShotManifest::from_json(files::read_bytes(tmp / "deep/work/probe.json"));
    EXPECT_EQ(manifest.project_id, "probe");
    ASSERT_FALSE(manifest.shots.empty());
    long usable = 0;
    for (const auto& s : manifest.shots) usable += s.usable ? 1 : 0;
    const std::string header =
        "shot   源文件                           起       止     时长     清晰    曝光     运动  缺陷";
    EXPECT_TRUE(has(r.out, "\n共 " + std::to_string(manifest.shots.size()) + " 个镜头，可用 " + std::to_string(usable) +
                               " 个\n\n" + header + "\n"))
        << r.out;
    // The row: id in 7, the label cut to 22 in 24, times and measures in their widths.
    const auto& s = manifest.shots[0];
    // The manifest keeps the full file name. Only the printed table shortens it.
    EXPECT_EQ(s.source, "a_rather_long_source_name_here.mp4");
    // Builds just the start of the first row, up to the start time of 0.00. The remaining columns
    // hold measured values and are left out.
    std::ostringstream row;
    row << "S001   a_rather_long_source_n  "
        << "   0.00";
    EXPECT_TRUE(has(r.out, "\n" + row.str())) << r.out;
    EXPECT_TRUE(has(r.out, "\n\n⇒ " + (tmp / "deep/work/probe.json").string() + "\n")) << r.out;

    // Unreadable files beside it (a renamed text, an mp4 cut before its index
    // was written): the plain line preflight gives, none of the tool's words.
    const fs::path mixed = tmp / "mixed";
    fs::create_directories(mixed);
    fs::copy_file(footage / "a_rather_long_source_name_here.mp4", mixed / "good.mp4");
    files::write_atomic(mixed / "broken.mp4", "a text file, renamed");
    // Takes the first half of a good file's bytes, which gives a video that begins properly but
    // breaks off.
    const std::string whole = files::read_bytes(footage / "a_rather_long_source_name_here.mp4");
    files::write_atomic(mixed / "no_index.mp4", whole.substr(0, whole.size() / 2));
    const Outcome broken = run_zorv({"probe", mixed.string(), "--work", (tmp / "w3").string()});
    // The line break put before the output lets the pattern, which starts with one, match on the
    // very first line too.
    for (const std::string name : {"broken.mp4", "no_index.mp4"})
        EXPECT_TRUE(has("\n" + broken.out, "\n  ⚠ 跳过 " + name + "：读不出画面（文件坏了或没传完，换原片再放进来）\n"))
            << broken.out;
    for (const std::string& bad : {std::string("moov"), std::string("Invalid data"), std::string("ffprobe")})
        EXPECT_EQ(broken.out.find(bad), std::string::npos) << bad << " in " << broken.out;

    // Nothing to work on: the line and 1, nothing written.
    fs::create_directories(tmp / "empty");
    const Outcome none = run_zorv({"probe", (tmp / "empty").string(), "--work", (tmp / "w2").string()});
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.out, "在 " + (tmp / "empty").string() + " 里没找到视频文件\n");
    EXPECT_FALSE(fs::exists(tmp / "w2"));
}

TEST_F(ZorvMedia, RenderWorksInAFolderOfItsOwn) {
    TempDir tmp;
    const fs::path clip = *dir_ / "footage/a_rather_long_source_name_here.mp4";
    models::EDL edl("p", "V001", "problem_solution");
    // Set before the EDL is saved, as the child sees only the file and not this object.
    edl.output.aspect = "1:1";
    // The clip names its source "a", a key in the map below and not a file name.
    edl.timeline = {models::Clip(0, "hook", "S001", "a", 0.0, 1.0, 0.0)};
    files::write_atomic(tmp / "e.json", edl.to_json());
    json::Value map = json::Value::object();
    map["a"] = clip.string();
    files::write_atomic(tmp / "map.json", json::to_text(map));
    // The out folder doesn't exist beforehand, so the render has to make it.
    const fs::path out = tmp / "out/v.mp4";
    const Outcome r = run_zorv({"render", (tmp / "e.json").string(), (tmp / "map.json").string(), out.string()});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "⇒ " + out.string() + "\n")) << r.out;
    EXPECT_GT(fs::file_size(out), 0u);
    // Works out the folder again from the output path and the bytes of both input files. All three
    // must be exactly what the child was given, or the result would name another folder.
    const fs::path work =
        render_work_dir(out.string(), files::read_bytes(tmp / "e.json"), files::read_bytes(tmp / "map.json"));
    EXPECT_EQ(work.parent_path(), tmp / "out/_work");
    EXPECT_TRUE(fs::is_directory(work));
}

// Processes (pid, process group, state) from /proc.
struct Proc {
    // The parent id finds the tool that zorv started, and the group id finds everything that the
    // tool started in turn.
    pid_t pid, ppid, pgrp;
    char state;
};
std::vector<Proc> processes() {
    std::vector<Proc> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        // /proc also holds entries that aren't processes. Only names made up of digits are process
        // ids, and the stoi below relies on that.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream f(e.path() / "stat");
        std::string line;
        // A process may end between the directory listing and this read. It is then skipped, not
        // treated as an error.
        if (!std::getline(f, line)) continue;
        // The second field is the command name in parentheses, which may itself hold blanks or a
        // ")". Cutting after the last ")" is therefore needed: "42 (a) b) S 7 42" gives state S,
        // parent 7 and group 42.
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        Proc p{static_cast<pid_t>(std::stoi(name)), 0, 0, '?'};
        rest >> p.state >> p.ppid >> p.pgrp;
        out.push_back(p);
    }
    return out;
}

TEST(ZorvInterrupt, CtrlCDuringAToolRunKillsItsGroupAndGives130) {
    TempDir tmp;
    // A stand-in prober that hangs, with a grandchild in its process group.
    fs::create_directories(tmp / "bin");
    // The echo after the sleep keeps the shell alive as the parent of sleep. As the last command,
    // sleep could replace the shell, and the group would never reach the two members awaited
    // below.
    files::write_atomic(tmp / "bin/ffprobe", "#!/bin/sh\nsleep 60\necho done\n");
    fs::permissions(tmp / "bin/ffprobe", fs::perms::owner_all);
    fs::create_directories(tmp / "footage");
    files::write_atomic(tmp / "footage/a.mp4", "not really a video");

    Spawn how;
    how.env["PATH"] = (tmp / "bin").string() + ":" + std::string(std::getenv("PATH"));
    pid_t tool_group = 0;
    // Runs in the test process while the child works. The signal it ends with goes to zorv's pid
    // alone and the tool sits in another group, so the tool dies only if zorv passes the interrupt
    // on.
    how.while_running = [&](pid_t zorv) {
        // The hook needs its own limit, as run_zorv starts counting its timeout only after the
        // hook has returned.
        const auto deadline = std::chrono::steady_clock::now() + plinvar::testing::scaled(std::chrono::seconds(60));
        while (std::chrono::steady_clock::now() < deadline && tool_group == 0) {
            for (const auto& p : processes()) {
                // run_zorv puts the child in a group numbered like its pid, so a direct child with
                // a different group is a tool that has been given its own.
                if (p.ppid == zorv && p.pgrp != zorv) {
                    // The tool's own group, with its sleeping grandchild in it.
                    long members = 0;
                    for (const auto& q : processes()) members += q.pgrp == p.pgrp ? 1 : 0;
                    // Waits for both the shell and its sleep, so that the interrupt arrives when
                    // there is a grandchild to kill.
                    if (members >= 2) tool_group = p.pgrp;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(zorv, SIGINT);
    };
    const auto start = std::chrono::steady_clock::now();
    const Outcome r = run_zorv({"probe", (tmp / "footage").string(), "--work", (tmp / "w").string()}, how);
    ASSERT_NE(tool_group, 0) << "the prober never started";
    // 130 is 128 plus SIGINT's number, 2. run_zorv would report the same for a child killed by the
    // signal, so the closing message checked below is what shows an orderly exit.
    EXPECT_EQ(r.code, 130) << r.out << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, plinvar::testing::scaled(std::chrono::seconds(30)));
    EXPECT_TRUE(r.out.size() >= std::string(INTERRUPTED).size() &&
                r.out.substr(r.out.size() - std::string(INTERRUPTED).size() - 1) == std::string(INTERRUPTED) + "\n")
        << r.out;
    EXPECT_EQ(r.err, "");
    // Nothing of the tool's group lives on (a zombie awaiting its reaper is dead).
    const bool gone = plinvar::testing::wait_until(
        [&] {
            // Polled for a short while, because killed processes may take a moment to leave the
            // process table.
            for (const auto& p : processes())
                if (p.pgrp == tool_group && p.state != 'Z') return false;
            return true;
        },
        std::chrono::seconds(2), std::chrono::milliseconds(20));
    EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace plinvar::cli
