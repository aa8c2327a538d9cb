// Ctrl-C at several moments of a model-free batch: every time the program
// stops with 130 and its one line, and the output folder holds nothing, not
// even a half-written file.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "cli/cli.hpp"
#include "cli/zorv_process.hpp"
#include "core/files.hpp"
#include "support/media_gen.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_limit.hpp"

namespace plinvar::cli {
namespace {

using plinvar::testing::TempDir;
using testing::Outcome;
using testing::run_zorv;
using testing::Spawn;

using Args = std::vector<std::string>;

// The pids of `parent`'s children: each of its threads lists the ones it
// started, which is far cheaper to read every few ms than all of /proc (the
// poll would otherwise take a core from the run it watches). Every process
// on a kernel without those lists.
std::vector<std::string> children_of(pid_t parent) {
    std::vector<std::string> out;
    std::error_code ec;
    const fs::path tasks = fs::path("/proc") / std::to_string(parent) / "task";
    bool listed = false;
    for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream list(it->path() / "children");
        listed = listed || list.is_open();
        for (std::string pid; list >> pid;) out.push_back(pid);
    }
    if (listed) return out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos) out.push_back(name);
    }
    return out;
}

// The arguments of every child process of `parent` that runs a media tool.
std::vector<Args> tools_of(pid_t parent) {
    std::vector<Args> out;
    for (const auto& pid : children_of(parent)) {
        const fs::path proc = fs::path("/proc") / pid;
        std::ifstream stat(proc / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid != parent || state == 'Z') continue;
        std::ifstream cmd(proc / "cmdline");
        Args args;
        for (std::string a; std::getline(cmd, a, '\0');) args.push_back(a);
        if (args.empty()) continue;
        const std::string tool = fs::path(args.front()).filename().string();
        if (tool == "ffmpeg" || tool == "ffprobe") out.push_back(std::move(args));
    }
    return out;
}

bool has_arg(const Args& args, const std::function<bool(const std::string&)>& is) {
    return std::any_of(args.begin(), args.end(), is);
}

// Everything below `dir`, hidden files included.
std::vector<std::string> everything_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(fs::relative(it->path(), dir).string());
    return out;
}

// Footage for every row, and a work folder whose analysis and edit a row
// starts from when its moment comes after them.
class CtrlC : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new TempDir("ctrl-c");
        fs::create_directories(footage());
        int i = 0;
        for (const char* src : {"testsrc2", "mandelbrot", "testsrc"}) {
            plinvar::testing::VideoOptions o;
            o.source = src;
            o.audio = false;
            plinvar::testing::make_test_video(footage() / ("clip" + std::to_string(i++) + ".mp4"), 3.0, "90x160", o);
        }
        files::write_atomic(*root_ / ".env", "");
        const Outcome plan = zorv(prepared(), {"--no-render"});
        ASSERT_EQ(plan.code, 0) << plan.out << plan.err;
    }
    static void TearDownTestSuite() {
        delete root_;
        root_ = nullptr;
    }

    static fs::path footage() { return *root_ / "footage"; }
    static fs::path prepared() { return *root_ / "prepared"; }

    // One keyless batch of one variant in `work`; `at` sees the program's
    // pid while it runs.
    static Outcome zorv(const fs::path& work, const Args& more, std::function<void(pid_t)> at = {}) {
        Spawn how;
        how.cwd = root_->path();
        how.timeout = std::chrono::seconds(600);
        testing::clear_services(how);
        how.env["HOME"] = (*root_ / "home").string();
        how.while_running = std::move(at);
        Args args = {"run", footage().string(), "--work", work.string(), "--max-variants", "1", "--quick"};
        args.insert(args.end(), more.begin(), more.end());
        return run_zorv(args, how);
    }

    static TempDir* root_;
};

TempDir* CtrlC::root_ = nullptr;

TEST_F(CtrlC, EveryMomentEndsWith130AndAnEmptyOutputFolder) {
    using Seen = std::function<bool(const Args&)>;
    struct Case {
        const char* moment;
        bool from_scratch;  // else from the analysed and edited work folder
        Seen seen;
    };
    auto reads_footage = [](const Args& a) {
        return has_arg(a, [](const std::string& s) { return s.find("/footage/") != std::string::npos; });
    };
    auto reads_video = [](const Args& a) {
        for (std::size_t k = 0; k + 1 < a.size(); ++k) {
            const fs::path p = a[k + 1];
            if (a[k] == "-i" && p.extension() == ".mp4" && p.string().find("/render/") != std::string::npos &&
                !p.filename().string().starts_with("seg_"))
                return true;
        }
        return false;
    };
    const std::vector<Case> cases = {
        {"the first tool", true, [](const Args&) { return true; }},
        {"measuring the footage", true,
         [&](const Args& a) { return reads_footage(a) && fs::path(a.front()).filename() == "ffmpeg"; }},
        {"the sound mix", false,
         [](const Args& a) { return has_arg(a, [](const std::string& s) { return s == "wav"; }); }},
        {"the relay's joining run", false,
         [](const Args& a) { return has_arg(a, [](const std::string& s) { return s == "pipe:1"; }); }},
        {"the relay's encoding run", false,
         [](const Args& a) { return has_arg(a, [](const std::string& s) { return s == "pipe:0"; }); }},
        {"the quality check", false, reads_video},
    };
    int run = 0;
    for (const auto& c : cases) {
        for (int again = 0; again < 2; ++again) {
            const fs::path work = *root_ / ("run" + std::to_string(run++));
            if (!c.from_scratch) fs::copy(prepared(), work, fs::copy_options::recursive);
            bool signalled = false;
            const Outcome r = zorv(work, {}, [&](pid_t zorv) {
                plinvar::testing::wait_until(
                    [&] {
                        for (const auto& tool : tools_of(zorv))
                            if (c.seen(tool)) return signalled = true;
                        return false;
                    },
                    std::chrono::seconds(300), std::chrono::milliseconds(2));
                ::kill(zorv, SIGINT);
            });
            const std::string what = std::string(c.moment) + " #" + std::to_string(again);
            EXPECT_TRUE(signalled) << what << ": the moment never came\n" << r.out;
            EXPECT_EQ(r.code, 130) << what << "\n" << r.out << r.err;
            EXPECT_TRUE(r.out.ends_with(std::string(INTERRUPTED) + "\n")) << what << "\n" << r.out;
            EXPECT_EQ(r.err, "") << what;
            EXPECT_EQ(everything_in(work / "output"), std::vector<std::string>{}) << what;
        }
    }
}

}  // namespace
}  // namespace plinvar::cli
