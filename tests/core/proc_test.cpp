#include "core/proc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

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
        std::vector<std::string> files;  // under bin/; a trailing "/" makes a folder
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
            if (f.back() == '/') fs::create_directories(root.path() / "bin" / f);
            else touch(root.path() / "bin" / f);  // not executable: existence is enough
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
    touch(a / "mytool", false);                  // not executable: skipped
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
