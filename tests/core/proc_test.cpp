#include "core/proc.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/task.hpp"
#include "support/scoped_env.hpp"
#include "support/source_paths.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace proc = plinvar::proc;

namespace {

using plinvar::testing::ScopedEnv;
using plinvar::testing::TempDir;

class CwdGuard {
public:
    explicit CwdGuard(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
    ~CwdGuard() { fs::current_path(old_); }

private:
    fs::path old_;
};

void touch(const fs::path& p, bool executable = false) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, executable ? fs::perms(0755) : fs::perms(0644));
}

}  // namespace

TEST(ToolLookup, BundledLookupOrderAndExistence) {
    struct Case {
        const char* what;
        std::vector<std::string> files;   // under bin/; a trailing "/" makes a folder
        std::optional<std::string> want;  // relative to bin/
    };
    const std::vector<Case> cases = {
        {"nothing in bin", {}, std::nullopt},
        {"bare name", {"ffmpeg"}, "ffmpeg"},
        {".exe wins over bare", {"ffmpeg", "ffmpeg.exe"}, "ffmpeg.exe"},
        {"a folder counts", {"ffmpeg/"}, "ffmpeg"},
        {"other tools do not", {"ffprobe", "ffmpeg-old"}, std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir root;
        fs::create_directories(root.path() / "bin");
        for (const auto& f : c.files) {
            if (f.back() == '/')
                fs::create_directories(root.path() / "bin" / f);
            else
                touch(root.path() / "bin" / f);  // not executable: existence is enough
        }
        auto got = proc::bundled_tool("ffmpeg", root.path());
        if (c.want) {
            ASSERT_TRUE(got) << c.what;
            EXPECT_EQ(*got, (root.path() / "bin" / *c.want).string()) << c.what;
            EXPECT_EQ(proc::tool("ffmpeg", root.path()), *got) << c.what;
        } else {
            EXPECT_FALSE(got) << c.what;
        }
    }
}

TEST(ToolLookup, SearchPathNeedsExecutableFileAndSkipsCurrentFolder) {
    TempDir tmp;
    const fs::path prog = tmp.path() / "prog";  // empty program folder
    const fs::path a = tmp.path() / "a", b = tmp.path() / "b", cwd = tmp.path() / "cwd";
    touch(a / "mytool", false);                    // not executable: skipped
    fs::create_directories(a / "otherdir" / "x");  // a folder: skipped
    touch(b / "mytool", true);
    fs::create_directories(b / "otherdir");
    touch(cwd / "mytool", true);
    touch(cwd / "onlyhere", true);

    ScopedEnv env;
    CwdGuard in(cwd);
    // Empty and relative entries would mean the current folder.
    env.set("PATH", ":.:cwd:" + a.string() + ":" + b.string());
    EXPECT_EQ(proc::tool("mytool", prog), (b / "mytool").string());
    EXPECT_EQ(proc::tool("onlyhere", prog), "onlyhere");
    EXPECT_EQ(proc::tool("otherdir", prog), "otherdir");
    EXPECT_EQ(proc::tool("./mytool", prog), "./mytool");

    // The bundled copy wins over the search path.
    touch(prog / "bin" / "mytool");
    EXPECT_EQ(proc::tool("mytool", prog), (prog / "bin" / "mytool").string());
}

TEST(ToolLookup, ProgramFolder) {
    if (proc::frozen()) {
        EXPECT_EQ(proc::bundle_root(), fs::canonical("/proc/self/exe").parent_path());
        return;
    }
    EXPECT_EQ(proc::bundle_root(), fs::canonical(::testing::source_dir()));
    EXPECT_TRUE(fs::exists(proc::bundle_root() / "CMakeLists.txt"));
}

// The exit-status line names the program that ran, unless the caller names it.
TEST(ProcRun, StatusLineNamesTheToolThatRan) {
    struct Case {
        std::vector<std::string> cmd;
        std::string status_name;
        std::string err_tail;
    };
    const std::vector<Case> cases = {
        {{"/bin/sh", "-c", "exit 3"}, "", "sh 退出码 3"},
        {{"/bin/sh", "-c", "printf 'x\\n' >&2; kill -9 $$"}, "", "x\n\nsh 崩溃（信号 9）"},
        // A bare name found on the search path.
        {{"ls", "/nonexistent-plinvar-path"}, "", "\nls 退出码 2"},
        {{"/bin/sh", "-c", "exit 1"}, "ffmpeg", "ffmpeg 退出码 1"},
    };
    for (const auto& c : cases) {
        proc::Options o;
        o.status_name = c.status_name;
        const auto r = proc::run(c.cmd, o);
        ASSERT_GE(r.err.size(), c.err_tail.size()) << c.cmd.back();
        EXPECT_EQ(r.err.substr(r.err.size() - c.err_tail.size()), c.err_tail) << c.cmd.back();
    }
    EXPECT_EQ(proc::run({"/bin/sh", "-c", "printf ok; exit 0"}).err, "");
}

// Descriptor 3 reaches the child only when the caller reads it.
TEST(ProcRun, SideChannelOnDescriptor3) {
    std::string got;
    const proc::OutputSink sink = [&](std::string_view piece) { got.append(piece); };
    proc::Options o;
    o.fd3_sink = &sink;
    const auto r = proc::run({"/bin/sh", "-c", "printf 'a=1\\n' >&3; printf out; printf 'b=2\\n' >&3"}, o);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(got, "a=1\nb=2\n");
    EXPECT_NE(proc::run({"/bin/sh", "-c", "printf x >&3"}).code, 0);
}

// While output streams to a sink, the report lines are read alongside it:
// none is lost or reordered, whatever their share, and a tool that piles up
// more of them than a pipe holds is not left blocked.
TEST(ProcRun, StreamedOutputKeepsEveryReportLine) {
    struct Case {
        const char* what;
        std::string script;
        std::size_t out_bytes;
        std::string err;
    };
    std::string lines, pile(3000000, 'e');
    for (int i = 1; i <= 300; ++i) lines += "line" + std::to_string(i) + "\n";
    const std::vector<Case> cases = {
        {"a line after each picture", "for i in $(seq 300); do head -c 20000 /dev/zero; echo line$i >&2; done",
         300 * 20000, lines},
        {"lines past a pipe's room", "printf a; head -c 3000000 /dev/zero | tr '\\0' e >&2; printf b", 2, pile},
        {"lines after the output closed", "head -c 70000 /dev/zero; exec 1>&-; seq 300 | sed 's/^/line/' >&2", 70000,
         lines},
        {"a line without its end", "printf 'half' >&2; head -c 5000 /dev/zero", 5000, "half"},
    };
    for (const auto& c : cases) {
        std::string got;
        const proc::OutputSink sink = [&](std::string_view piece) { got.append(piece); };
        proc::Options o;
        o.out_sink = &sink;
        o.stall = 10.0;
        const auto r = proc::run({"/bin/sh", "-c", c.script}, o);
        EXPECT_EQ(r.code, 0) << c.what << ": " << r.err.substr(0, 200);
        EXPECT_EQ(got.size(), c.out_bytes) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
    }
}

// Output a tool wrote before it ended reaches a sink that is slow to pass it
// on (a relay into another tool on a busy machine, a picture at a time) to
// the last byte: the pipe still holds a megabyte when the tool has gone.
TEST(ProcRun, OutputLeftInThePipeReachesASlowSink) {
    std::vector<char> piece(100000);
    std::size_t got = 0;
    const proc::OutputSpace space = [&] { return std::span<char>(piece); };
    const proc::OutputSink sink = [&](std::string_view part) {
        got += part.size();
        // Ten pieces left in the pipe take longer than the wait for a pipe
        // held by a stray grandchild.
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
    };
    proc::Options o;
    o.out_sink = &sink;
    o.out_space = &space;
    const auto r = proc::run({"/bin/sh", "-c", "head -c 3000000 /dev/zero"}, o);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(got, 3000000u);
}

// A tool is ended for standing still, not for being slow: slow but steady
// children outlive the call's own figure and finish; a still one is ended by
// the stall limit, an endless one by the ceiling, and the message says which.
TEST(ProcRun, EndsToolsThatStandStillNotSlowOnes) {
    enum class End { finished, stalled, ceiling };
    struct Case {
        const char* what;
        std::string script;
        double timeout;  // the call's own figure: the old limit
        std::optional<double> stall;
        End want;
        bool watch_file = false;
    };
    TempDir dir;
    const fs::path file = dir / "out.bin";
    // A few milliseconds of shell arithmetic at a time, then a pause.
    const std::string bit_of_work = "j=0; while [ $j -lt 2000 ]; do j=$((j+1)); done";
    const std::vector<Case> cases = {
        {"steady output", "for i in $(seq 15); do echo $i; sleep 0.1; done", 1, std::nullopt, End::finished},
        {"silent, working", "for i in $(seq 15); do " + bit_of_work + "; sleep 0.1; done", 1, std::nullopt,
         End::finished},
        // The leader only waits; the work is done by a process of its group.
        {"silent helper in the group", "sh -c 'for i in $(seq 15); do " + bit_of_work + "; sleep 0.1; done'; exit 0", 1,
         std::nullopt, End::finished},
        {"growing file", "for i in $(seq 15); do echo $i >> '" + file.string() + "'; sleep 0.1; done", 1, std::nullopt,
         End::finished, true},
        {"hangs", "sleep 60", 30, 0.5, End::stalled},
        {"hangs, call's own figure", "sleep 60", 0.5, std::nullopt, End::stalled},
        {"never ends", "while :; do echo x; sleep 0.05; done", 0.2, 5, End::ceiling},
    };
    for (const auto& c : cases) {
        proc::Options o;
        o.timeout = c.timeout;
        o.stall = c.stall;
        if (c.watch_file) o.outputs = {file};
        std::optional<End> got;
        std::string message;
        try {
            const auto r = proc::run({"/bin/sh", "-c", c.script}, o);
            EXPECT_EQ(r.code, 0) << c.what << ": " << r.err;
            got = End::finished;
        } catch (const proc::ToolTimeout& e) {
            got = e.stalled ? End::stalled : End::ceiling;
            message = e.what();
        }
        EXPECT_EQ(got, c.want) << c.what << ": " << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        const std::string head = c.want == End::stalled   ? "sh 卡住了："
                                 : c.want == End::ceiling ? "sh 运行超时：已超过上限 "
                                                          : "";
        EXPECT_TRUE(message.starts_with(head)) << message;
    }
}

// Runs that share a pulse stand still together or not at all: one waiting
// on the other (a run fed through a pipe) lives while the other works, and
// a pair where neither moves is ended.
TEST(ProcRun, RunsSharingAPulseMoveAsOne) {
    struct Case {
        const char* what;
        std::string waiting, other;
        bool shared;
        bool waiting_ends, other_ends;  // ended by the tool itself
    };
    // The watcher's limit is well above a loop step that a busy machine
    // holds back (a 0.5 s limit ended the working run at load 48); the
    // waiting runs outlast it.
    const double stall = 1.5;
    const std::string steady = "for i in $(seq 40); do echo $i; sleep 0.1; done";
    const std::vector<Case> cases = {
        {"alone, the waiting run is ended", "sleep 10", steady, false, false, true},
        {"sharing, it lives while the other works", "sleep 3", steady, true, true, true},
        {"sharing, neither moves", "sleep 60", "sleep 60", true, false, false},
    };
    for (const auto& c : cases) {
        proc::Pulse pulse;
        auto run = [&](const std::string& script) {
            proc::Options o;
            o.timeout = 30;
            o.stall = stall;
            if (c.shared) o.pulse = &pulse;
            try {
                return proc::run({"/bin/sh", "-c", script}, o).code == 0;
            } catch (const proc::ToolTimeout& e) {
                EXPECT_TRUE(e.stalled) << c.what << ": " << e.what();
                return false;
            }
        };
        bool other_ended = false;
        plinvar::task::Thread other([&] { other_ended = run(c.other); });
        EXPECT_EQ(run(c.waiting), c.waiting_ends) << c.what;
        other.join();
        EXPECT_EQ(other_ended, c.other_ends) << c.what;
    }
}

// The ceiling grows with the call's own figure and the footage it works on;
// the stall limit is the call's figure, at most the rule's stretch.
TEST(ProcRun, LimitsScaleWithTheWork) {
    struct Case {
        double timeout, work;
        double stall, ceiling;
    };
    const std::vector<Case> cases = {
        {60, 0, 60, 10 * 60},
        {1800, 0, proc::STALL_LIMIT, 10 * 1800},
        {900, 30, proc::STALL_LIMIT, 10 * 900 + 30 * proc::SECONDS_PER_FOOTAGE},
        {NAN, -5, proc::STALL_LIMIT, 10 * proc::DEFAULT_TIMEOUT},
    };
    for (const auto& c : cases) {
        proc::Options o;
        o.timeout = c.timeout;
        o.work_seconds = c.work;
        const auto l = proc::limits(o);
        EXPECT_DOUBLE_EQ(l.stall, c.stall) << c.timeout;
        EXPECT_DOUBLE_EQ(l.ceiling, c.ceiling) << c.timeout;
    }
}
