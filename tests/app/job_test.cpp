/*
 * Checks a job from claim to end, then the source signature and the freezing of material into the
 * work folder. A claim moves a job to running, run_frame runs a body and turns its outcome into
 * done or error, and an ended job can be claimed again or reset to idle. Log, report, error and
 * progress hang on that state and are read through snapshot or the rendered status text. Some
 * tests use local jobs, while others share the global job::JOB, so a test that claims it needs the
 * one before to have ended it. The thread tests race claims, resets, writers and readers on one
 * job.
 */
#include "app/job.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <functional>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "app/pick.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/hash.hpp"
#include "knowledge/templates.hpp"
#include "media/ffmpeg_error.hpp"
#include "services/ark.hpp"
#include "services/audio.hpp"
#include "support/temp_dir.hpp"

using namespace plinvar;
using job::Job;
using plinvar::testing::put_file;
using plinvar::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// The exact text, key order included, of a job that has done nothing. It has eight keys;
// `progress` is absent, not null.
const char* IDLE =
    R"({"state": "idle", "log": [], "report": null, "error": null, "elapsed": 0, "analysis": null, "kind": "run", "code_stale": false})";

// Builds the status the slow way, from a snapshot with `code_stale` added last, to compare with
// what status_text puts together.
json::Value status_value(const Job& j, bool stale) {
    json::Value v = j.snapshot();
    v["code_stale"] = stale;
    return v;
}

// Two paths on one filesystem with the same inode number are hard links to one file. If stat
// fails, the zeroed struct makes this return 0.
ino_t inode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
}

}  // namespace

TEST(Job, IdleStatusAndElapsed) {
    Job j;
    EXPECT_EQ(j.status_text(false), IDLE);
    EXPECT_EQ(json::to_line(status_value(j, false)), IDLE);

    double t = 1000.0;
    // The clock reads `t` by reference, so the test moves time by assigning to it and never waits.
    j.set_clock([&] { return t; });
    ASSERT_TRUE(j.claim("scan"));
    // Right after the claim: running, nothing said, no start yet.
    EXPECT_EQ(
        j.status_text(true),
        R"({"state": "running", "log": [], "report": null, "error": null, "elapsed": 0, "analysis": null, "kind": "scan", "code_stale": true})");
    // Only now does the job have a start time. The claim alone left elapsed at 0.
    j.begin(std::nullopt, false);
    t = 1012.25;  // a tie: half-even gives 12.2
    EXPECT_EQ(j.snapshot()["elapsed"].dump(), "12.2");
    j.set_state("done");
    t = 1100.04;  // still counting after the end
    // 1100.04 - 1000 = 100.04, rounded to one decimal and printed as 100.0, not 100. Setting the
    // state to done did not stop the count.
    EXPECT_EQ(json::to_line(j.snapshot()["elapsed"]), "100.0");
}

// say joins its arguments with single spaces and writes them as Python's print does: True, None,
// 2.0, and as many digits as 0.1 + 0.2 needs. No arguments give an empty line, not no line.
TEST(Job, SayFormsLinesAsPrinted) {
    struct Case {
        std::function<void(Job&)> call;
        std::string line;
    };
    const std::vector<Case> cases = {
        {[](Job& j) { j.say("素材", 3, "个文件"); }, "素材 3 个文件"},
        {[](Job& j) { j.say("vision=", true, false); }, "vision= True False"},
        {[](Job& j) { j.say(0.1 + 0.2, 2.0, nullptr); }, "0.30000000000000004 2.0 None"},
        {[](Job& j) { j.say(); }, ""},
        {[](Job& j) { j.say("引号\"与\\反斜"); }, "引号\"与\\反斜"},
    };
    Job j;
    ASSERT_TRUE(j.claim("run"));
    std::vector<std::string> want;
    for (const auto& c : cases) {
        c.call(j);
        want.push_back(c.line);
    }
    EXPECT_EQ(j.lines(), want);
    // The cached rendering of the log equals rendering the whole object.
    EXPECT_EQ(j.status_text(false), json::to_line(status_value(j, false)));
    // The callback appends to the same log as say, so code that takes only a log function can
    // write to the job.
    j.logger()("via callback");
    EXPECT_EQ(j.lines().back(), "via callback");
}

TEST(Job, ClaimResetAndClose) {
    Job j;
    ASSERT_TRUE(j.claim("run"));
    j.say("first");
    // A refused claim must change nothing: kind and log still belong to the running job. Reset and
    // close are refused for the same reason.
    EXPECT_FALSE(j.claim("analyze"));
    EXPECT_EQ(j.kind(), "run");
    EXPECT_EQ(j.lines().size(), 1u);
    EXPECT_FALSE(j.reset_if_not_running());
    EXPECT_FALSE(j.close_if_idle());

    j.set_report(json::Value{{"n", 1}});
    j.set_error("x");
    j.set_state("error");
    ASSERT_TRUE(j.claim("dub"));  // a finished job's leftovers are dropped
    EXPECT_TRUE(j.lines().empty());
    EXPECT_EQ(j.kind(), "dub");
    EXPECT_TRUE(j.snapshot()["report"].is_null());
    EXPECT_TRUE(j.snapshot()["error"].is_null());

    j.set_state("done");
    // Despite the name, closing also works on a job that has ended; only a running one prevents
    // it. After that each claim fails until reopen.
    EXPECT_TRUE(j.close_if_idle());
    EXPECT_FALSE(j.claim("run"));  // quitting: no new job
    j.reopen();
    EXPECT_TRUE(j.claim("run"));
    j.set_state("done");
    EXPECT_TRUE(j.reset_if_not_running());
    // Reset goes all the way back: the kind returns to "run" and the start time is gone, so the
    // text equals that of a new job.
    EXPECT_EQ(j.status_text(false), IDLE);
}

// Runs a body through run_frame for each way it can end. An exception does not leave the frame: it
// becomes the error state, the error text and a "✗ " line, and the closing line is then not said.
TEST(Job, FrameEndings) {
    struct Case {
        const char* name;
        job::Frame frame;
        std::function<void()> body;
        std::string state;
        std::vector<std::string> log;
        json::Value error;
    };
    const std::vector<Case> cases = {
        {"done, line after state",
         {fs::path("/w"), false, "完成", false},
         [] { job::JOB.say("work"); },
         "done",
         {"work", "完成"},
         nullptr},
        {"scan says first", {std::nullopt, false, "扫描完成", true}, [] {}, "done", {"扫描完成"}, nullptr},
        {"error with message",
         {fs::path("/w"), false, "完成", false},
         [] { throw std::runtime_error("没有找到素材文件"); },
         "error",
         {"✗ 没有找到素材文件"},
         "没有找到素材文件"},
        {"service error",
         {fs::path("/w"), false, "完成", false},
         [] { throw ffmpeg::FfmpegError("ffprobe 读不出 a.mp4"); },
         "error",
         {"✗ ffprobe 读不出 a.mp4"},
         "ffprobe 读不出 a.mp4"},
        {"tool output after the first line",
         {fs::path("/w"), false, "完成", false},
         [] {
             // Only the text before the line break may reach the log and the error field; the
             // tool's own output after it is dropped.
             throw ffmpeg::FfmpegError(
                 "片段 #1（a.mp4，1.00–3.50s）渲染失败：画面 51 帧\n[h264 @ 0x55d0] concealing errors");
         },
         "error",
         {"✗ 片段 #1（a.mp4，1.00–3.50s）渲染失败：画面 51 帧"},
         "片段 #1（a.mp4，1.00–3.50s）渲染失败：画面 51 帧"},
        {"error without message",
         {std::nullopt, false, "完成", false},
         [] { throw ark::ArkError(""); },
         "error",
         {"✗ 出了没预料到的错"},
         "出了没预料到的错"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first body speaks through job::JOB, so the frame has to run on that job. Each claim
        // succeeds because the previous frame ended it, and it also clears the previous log.
        Job& j = job::JOB;
        ASSERT_TRUE(j.claim("run"));
        job::run_frame(j, c.frame, c.body);
        EXPECT_EQ(j.state(), c.state);
        EXPECT_EQ(j.lines(), c.log);
        EXPECT_EQ(j.snapshot()["error"], c.error);
        EXPECT_EQ(j.work(), c.frame.work);
        EXPECT_TRUE(j.started().has_value());
    }
}

// A failure sets state and error but leaves the report alone, so what was delivered before the
// throw can still be read. The next claim drops it.
TEST(Job, FrameKeepsStoredReportOnFailure) {
    Job& j = job::JOB;
    ASSERT_TRUE(j.claim("run"));
    job::run_frame(j, {std::nullopt, false, "完成", false}, [&] {
        j.set_report(json::Value{{"deliverables", json::Value::array()}});
        throw std::invalid_argument("bad count");
    });
    // The error field holds the bare message; the kind prefix tested below comes from error_text
    // only.
    EXPECT_EQ(j.snapshot()["report"], (json::Value{{"deliverables", json::Value::array()}}));
    EXPECT_EQ(j.snapshot()["error"], "bad count");
}

TEST(Job, ErrorKindNames) {
    // A type of the program's own names itself through kind(), so error_text can report it without
    // knowing the type.
    struct Own : error::Error {
        using Error::Error;
        std::string kind() const override { return "PickError"; }
    };
    struct Case {
        std::function<void()> raise;
        std::string text;
    };
    // Standard exceptions get Python's names, invalid_argument becoming ValueError. For filesystem
    // errors the code picks the name: a missing file and a denied permission have their own, a
    // full disk falls back to OSError, and the path follows in quotes. A thrown int carries no
    // message, so nothing follows the colon.
    const std::vector<Case> cases = {
        {[] { throw std::runtime_error("m"); }, "RuntimeError: m"},
        {[] { throw std::invalid_argument("m"); }, "ValueError: m"},
        {[] { throw ffmpeg::FfmpegError("m"); }, "FfmpegError: m"},
        {[] { throw ark::ArkError("m"); }, "ArkError: m"},
        {[] { throw audio::AudioError("m"); }, "AudioError: m"},
        {[] { throw Own("m"); }, "PickError: m"},
        {[] { throw pick::PickError("m"); }, "PickError: m"},
        {[] { throw json::ParseError("m"); }, "JSONDecodeError: m"},
        // The program's own errors of other kinds keep their names.
        {[] { throw templates::LookupError("m"); }, "ValueError: m"},
        {[] { throw files::FileError("m"); }, "RuntimeError: m"},
        {[] { (void)json::Value(1).get<std::string>(); }, ""},  // checked below by prefix
        {[] { (void)fs::file_size("/nonexistent/plinvar-x"); },
         "FileNotFoundError: No such file or directory: '/nonexistent/plinvar-x'"},
        {[] { throw fs::filesystem_error("op", "/p", std::make_error_code(std::errc::permission_denied)); },
         "PermissionError: Permission denied: '/p'"},
        {[] { throw fs::filesystem_error("op", "/p", std::make_error_code(std::errc::no_space_on_device)); },
         "OSError: No space left on device: '/p'"},
        {[] { throw 42; }, "RuntimeError: "},
    };
    for (const auto& c : cases) {
        std::string got;
        // Thrown for real and caught by `...`, because error_text takes an exception_ptr and has
        // to find the type itself, also for things that are not std::exception.
        try {
            c.raise();
        } catch (...) {
            got = job::error_text(std::current_exception());
        }
        // An empty text marks the case whose message comes from the JSON library. Only its start
        // is compared: rfind with position 0 matches at the beginning or not at all.
        if (c.text.empty())
            EXPECT_EQ(got.rfind("TypeError: ", 0), 0u) << got;
        else
            EXPECT_EQ(got, c.text);
    }
}

// A band maps a fraction of one stage onto part of the whole: low + fraction * (high - low). The
// job keeps the highest value so far, whatever is reported later.
TEST(Job, ProgressOnlyWhileRunningAndNeverFalling) {
    Job j;
    j.overall(0.25);  // idle: ignored
    EXPECT_EQ(j.status_text(false), IDLE);
    ASSERT_TRUE(j.claim("run"));
    EXPECT_EQ(j.status_text(false).find("progress"), std::string::npos);
    // The free progress functions report to the installed job. It is a local here, so it has to be
    // uninstalled before the test returns or the pointer would dangle.
    progress::install(&j);
    // Nine keys are the eight of an idle status plus `progress`.
    auto tail = [&] {
        const auto v = json::parse(j.status_text(false));
        EXPECT_EQ(v.size(), 9u);
        return json::to_line(v["progress"]);
    };
    struct Step {
        std::function<void()> report;
        std::string want;
    };
    // The steps build on each other and cannot be reordered. Step 1 of 2 in the band 0 to 0.4
    // gives 0.5 * 0.4 = 20 percent; 0.5 in the band 0.4 to 0.9 gives 0.4 + 0.25 = 65. The band 0.1
    // to 0.2 would give 10, so 65 stays.
    const std::vector<Step> steps = {
        {[] { progress::band(0.0, 0.4, "分析素材"); }, R"({"percent": 0.0})"},
        {[] { progress::steps(1, 2); }, R"({"percent": 20.0})"},
        {[] { progress::fraction(0.2); }, R"({"percent": 20.0})"},  // a smaller fraction does not move it back
        {[] { progress::band(0.4, 0.9, "a.mp4 渲染"); }, R"({"percent": 40.0})"},
        {[] { progress::fraction(0.5); }, R"({"percent": 65.0})"},
        {[] { progress::band(0.1, 0.2); }, R"({"percent": 65.0})"},  // an earlier band does not either
        {[] { progress::band(0.9, 1.0, "交付"); }, R"({"percent": 90.0})"},
        {[] { progress::fraction(1.0); }, R"({"percent": 99.0})"},  // full only once the job has ended
    };
    for (const auto& s : steps) {
        s.report();
        EXPECT_EQ(tail(), s.want);
    }
    EXPECT_EQ(progress::now().label, "交付");
    j.set_state("done");
    progress::install(nullptr);
    // The key goes away when the job ends, rather than staying at 99 or jumping to 100.
    EXPECT_EQ(json::parse(j.status_text(false)).size(), 8u);
}

// ---- threads (also run under ThreadSanitizer) ----

TEST(JobThreads, ConcurrentClaimsOneWins) {
    // Every round needs a new job, since the winner leaves it running and no later claim could
    // succeed. Repeating gives the race more chances to show.
    for (int round = 0; round < 20; ++round) {
        Job j;
        std::atomic<int> wins{0};
        std::vector<std::thread> ts;
        for (int i = 0; i < 8; ++i)
            ts.emplace_back([&] {
                if (j.claim("run")) ++wins;
            });
        for (auto& t : ts) t.join();
        EXPECT_EQ(wins.load(), 1);
    }
}

TEST(JobThreads, ResetsRacingClaimsNeverHideARunningBody) {
    Job j;
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread resetter([&] {
        while (!stop) j.reset_if_not_running();
    });
    // Claims and resets alternate freely here. A claim sets running at once, so no reset can slip
    // in between the claim and the body.
    for (int i = 0; i < 300; ++i) {
        if (!j.claim("run")) continue;
        // The body runs now: its state may never read "idle" until it ends.
        job::run_frame(j, {std::nullopt, false, "完成", false}, [&] {
            for (int k = 0; k < 5; ++k)
                if (j.state() != "running") ++bad;
        });
    }
    // The resetter has to be joined before `j` goes out of scope, as it uses the job until it sees
    // the flag.
    stop = true;
    resetter.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(JobThreads, SayRacingSnapshotNeverTears) {
    Job j;
    ASSERT_TRUE(j.claim("run"));
    // Every line is "w0" to "w3", a space and 200 characters, 203 in all. Any other length means a
    // line was read half written.
    const std::string payload(200, 'x');
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 100; ++i) j.say("w" + std::to_string(w), payload);
        });
    std::thread reader([&] {
        while (!done) {
            // A status text put together from two moments could also fail to parse, which would
            // throw here.
            const auto v = json::parse(j.status_text(false));
            for (const auto& l : v["log"]) {
                const auto s = l.get<std::string>();
                ASSERT_EQ(s.size(), 3 + payload.size()) << s;
            }
            const auto snap = j.snapshot();
            for (const auto& l : snap["log"]) ASSERT_EQ(l.get<std::string>().size(), 3 + payload.size());
        }
    });
    // The flag is set only after the writers have ended, so the reader keeps overlapping with
    // them. 4 writers with 100 lines each must leave 400, with none lost.
    for (auto& t : writers) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(j.lines().size(), 400u);
}

// ---- code signature ----

TEST(SourceSig, FollowsTheFolder) {
    TempDir d("sig");
    // A missing folder and one without matching files both give the first 16 hex digits of the
    // SHA-256 of no input, so neither is an error.
    const std::string empty = hash::sha256_hex("").substr(0, 16);
    EXPECT_EQ(job::source_sig(d / "missing", ".cpp"), empty);
    EXPECT_EQ(job::source_sig(d.path(), ".cpp"), empty);

    put_file(d / "a.cpp", "int a;");
    put_file(d / "note.txt", "x");
    const auto s1 = job::source_sig(d.path(), ".cpp");
    EXPECT_EQ(s1.size(), 16u);
    EXPECT_NE(s1, empty);
    put_file(d / "note.txt", "changed");  // other files do not count
    EXPECT_EQ(job::source_sig(d.path(), ".cpp"), s1);

    struct Step {
        const char* name;
        std::function<void()> change;
    };
    // B.CPP must count under ".cpp", so the extension is compared without regard to case. The
    // re-time step leaves name, size and content alone, which shows that the modification time is
    // part of the signature.
    const std::vector<Step> steps = {
        {"add", [&] { put_file(d / "B.CPP", "int b;"); }},
        {"resize", [&] { put_file(d / "a.cpp", "int a; int c;"); }},
        {"re-time",
         [&] {
             const auto t = fs::last_write_time(d / "a.cpp");
             fs::last_write_time(d / "a.cpp", t + std::chrono::seconds(5));
         }},
        {"remove", [&] { fs::remove(d / "B.CPP"); }},
    };
    std::string prev = job::source_sig(d.path(), ".cpp");
    for (const auto& s : steps) {
        s.change();
        const auto now = job::source_sig(d.path(), ".cpp");
        EXPECT_NE(now, prev) << s.name;
        // Each change is compared with the state just before it, not with the first one.
        prev = now;
    }
}

// ---- freezing ----

class Freeze : public ::testing::Test {
protected:
    TempDir dir{"freeze"};
    // Material and work lie in one temporary folder and so on one filesystem, where hard links are
    // possible. Copies have to be forced by the tests.
    fs::path material = dir / "input_assets";
    fs::path work = dir / "work";
    std::vector<std::string> said;
    // Collects what the freeze says. It speaks up only when something was copied, so an empty
    // `said` means that no copy was needed.
    say::Log log = [this](const std::string& l) { said.push_back(l); };
};

TEST_F(Freeze, LinksMirrorTheLayout) {
    put_file(material / "b.mp4", "B");
    put_file(material / "sub/deep/a.mov", "A");
    put_file(dir / "elsewhere/x.mp4", "X");
    put_file(work / "_src/old/stale.mp4", "old");  // a previous freeze
    const std::vector<fs::path> files = {material / "sub/deep/a.mov", material / "b.mp4", dir / "elsewhere/x.mp4"};
    const auto before = inode(material / "b.mp4");

    // Paths come back in the order given. A file inside the material keeps its relative path; one
    // from elsewhere goes to the top of _src under its bare name.
    const auto got = job::snapshot_material(files, material, work, log);
    const std::vector<fs::path> want = {work / "_src/sub/deep/a.mov", work / "_src/b.mp4", work / "_src/x.mp4"};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(said.empty());
    EXPECT_FALSE(fs::exists(work / "_src/old"));
    // The same inode means the frozen entry is the file itself under a second name, with no data
    // copied.
    EXPECT_EQ(inode(work / "_src/b.mp4"), before);
    EXPECT_EQ(inode(material / "b.mp4"), before);
    // An empty list still clears the previous freeze and leaves an empty _src.
    EXPECT_EQ(job::snapshot_material({}, material, work, log), std::vector<fs::path>{});
    EXPECT_TRUE(fs::is_empty(work / "_src"));
}

TEST_F(Freeze, CopiesWhenLinksFail) {
    put_file(material / "a.mp4", "AAAA");
    put_file(material / "s/b.mp4", "BB");
    ::chmod((material / "a.mp4").c_str(), 0640);
    // Set 30 hours back, so a copy that merely got the current time could not pass the check
    // below.
    const auto mtime = fs::last_write_time(material / "a.mp4") - std::chrono::hours(30);
    fs::last_write_time(material / "a.mp4", mtime);
    const auto ino = inode(material / "a.mp4");
    // Stands in for the link call and always fails as it would between two volumes, so that every
    // file takes the copying path.
    auto no_links = [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::cross_device_link); };

    const auto got = job::snapshot_material({material / "a.mp4", material / "s/b.mp4"}, material, work, log, no_links);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(said, std::vector<std::string>{"  素材定格：0 个链接 + 2 个复制（跨卷只能复制，慢一些）"});
    EXPECT_EQ(files::read_bytes(got[0]), "AAAA");
    EXPECT_EQ(files::read_bytes(got[1]), "BB");
    EXPECT_NE(inode(got[0]), ino);
    EXPECT_EQ(fs::last_write_time(got[0]), mtime);
    // Exactly the 0640 set above: the copy takes over the mode instead of getting a default one.
    EXPECT_EQ(fs::status(got[0]).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(inode(material / "a.mp4"), ino);
    EXPECT_EQ(files::read_bytes(material / "a.mp4"), "AAAA");
}

TEST_F(Freeze, SameNamedOutsideFilesAndLeftoversStayApart) {
    put_file(dir / "one/clip.mp4", "first");
    put_file(dir / "two/clip.mp4", "second");
    put_file(dir / "victim.mp4", "keep me");
    put_file(material / "m.mp4", "M");
    // A leftover symbolic link inside the old _src must be removed, not followed.
    fs::create_directories(work / "_src");
    // If clearing _src followed this link, it would delete one/clip.mp4, which the test still
    // needs as a source.
    fs::create_directory_symlink(dir / "one", work / "_src/linkdir");

    // Links fail only for the second outside file, so its fallback copy meets the first entry.
    int calls = 0;
    // Replaces the link call by its count: the first links, the second fails plainly, the third
    // leaves a link to victim.mp4 behind and then reports failure.
    auto some_links = [&](const fs::path& f, const fs::path& e) {
        ++calls;
        std::error_code ec;
        if (calls == 2) return std::make_error_code(std::errc::cross_device_link);
        if (calls == 3) {
            // A leftover entry that is a link of another file: the copy must replace it, not write into it.
            fs::create_hard_link(dir / "victim.mp4", e, ec);
            return std::make_error_code(std::errc::file_exists);
        }
        fs::create_hard_link(f, e, ec);
        return ec;
    };
    const auto got = job::snapshot_material({dir / "one/clip.mp4", dir / "two/clip.mp4", material / "m.mp4"}, material,
                                            work, log, some_links);
    // clip.mp4 is taken by the first outside file, so the second becomes clip~2.mp4; otherwise its
    // copy would land on the linked entry and overwrite the source of the first.
    const std::vector<fs::path> want = {work / "_src/clip.mp4", work / "_src/clip~2.mp4", work / "_src/m.mp4"};
    EXPECT_EQ(got, want);
    EXPECT_EQ(files::read_bytes(dir / "one/clip.mp4"), "first");
    EXPECT_EQ(files::read_bytes(got[0]), "first");
    EXPECT_EQ(files::read_bytes(got[1]), "second");
    EXPECT_EQ(files::read_bytes(got[2]), "M");
    // The leftover entry shared its data with victim.mp4, so writing into it would have changed
    // this file.
    EXPECT_EQ(files::read_bytes(dir / "victim.mp4"), "keep me");
    EXPECT_EQ(said, std::vector<std::string>{"  素材定格：1 个链接 + 2 个复制（跨卷只能复制，慢一些）"});
}

// A file that is gone does not stop the freeze. Its own path is returned in its place, so the
// result still matches the input entry by entry.
TEST_F(Freeze, UnfreezableFileKeepsItsOwnPath) {
    put_file(material / "a.mp4", "A");
    const auto got = job::snapshot_material({material / "gone.mp4", material / "a.mp4"}, material, work, log);
    EXPECT_EQ(got, (std::vector<fs::path>{material / "gone.mp4", work / "_src/a.mp4"}));
    EXPECT_TRUE(said.empty());
}

TEST_F(Freeze, ReportsThroughTheJobByDefault) {
    put_file(material / "a.mp4", "A");
    // Without a log function the message goes to the global job, which is claimed to start with an
    // empty log. This test leaves it running, so the tests that claim it have to come earlier.
    ASSERT_TRUE(job::JOB.claim("run"));
    auto no_links = [](const fs::path&, const fs::path&) {
        return std::make_error_code(std::errc::operation_not_permitted);
    };
    job::snapshot_material({material / "a.mp4"}, material, work, {}, no_links);
    EXPECT_EQ(job::JOB.lines(), std::vector<std::string>{"  素材定格：0 个链接 + 1 个复制（跨卷只能复制，慢一些）"});
}
