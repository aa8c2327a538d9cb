// The composite's two runs and the relay between them when a tool dies
// under them: the step is named in one line and the segments make the video.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/task.hpp"
#include "media/ffmpeg_probe.hpp"
#include "model/models_edl.hpp"
#include "render/render.hpp"
#include "support/media_gen.hpp"
#include "support/wait_limit.hpp"

namespace r = plinvar::render;
namespace ff = plinvar::ffmpeg;
namespace fs = std::filesystem;
namespace m = plinvar::models;
using plinvar::testing::TempDir;

namespace {

// The arguments of a child of this process, or nothing.
std::optional<std::vector<std::string>> child_args(const fs::path& proc_dir) {
    std::ifstream stat(proc_dir / "stat");
    std::string line;
    // A process can end between the directory listing and this read; that counts as not a child.
    if (!std::getline(stat, line)) return std::nullopt;
    // The second field is the program name in parentheses and may itself hold spaces or
    // parentheses, so only the last ')' ends it. In "412 (a) b) S 300" the state S starts two
    // characters after that one, followed by the parent's pid.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != ::getpid()) return std::nullopt;
    std::ifstream cmd(proc_dir / "cmdline");
    std::vector<std::string> args;
    // The arguments are separated by NUL bytes. A child that has exited but was not yet waited for
    // has an empty list, which the caller skips.
    for (std::string a; std::getline(cmd, a, '\0');) args.push_back(a);
    return args;
}

// Kills (SIGKILL) the first child ffmpeg that has every one of `marks`
// among its arguments, once; its pid, 0 while none was seen.
class Killer {
public:
    explicit Killer(std::vector<std::string> marks)
        : thread_([this, marks = std::move(marks)] {
              // Polls /proc until one kill is done or stop() is called; the flag is looked at
              // between full scans.
              while (!stop_ && killed_ == 0) {
                  for (const auto& e : fs::directory_iterator("/proc")) {
                      const std::string name = e.path().filename().string();
                      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
                      const auto args = child_args(e.path());
                      if (!args || args->empty() || fs::path(args->front()).filename() != "ffmpeg") continue;
                      // A mark must equal a whole argument, so a longer argument that merely
                      // contains it does not match.
                      const bool all = std::all_of(marks.begin(), marks.end(), [&](const std::string& m) {
                          return std::find(args->begin(), args->end(), m) != args->end();
                      });
                      if (!all) continue;
                      const pid_t pid = static_cast<pid_t>(std::stol(name));
                      ::kill(pid, SIGKILL);
                      killed_ = pid;
                      break;
                  }
                  ::usleep(1000);
              }
          }) {}
    ~Killer() { stop(); }
    // Returns only after the thread has ended, so the pid is final. The test calls this and the
    // destructor calls it again, so join() has to accept a second call.
    pid_t stop() {
        stop_ = true;
        thread_.join();
        return killed_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<pid_t> killed_{0};
    // Must stay the last member: members are built in the order of declaration, and the thread
    // reads the two atomics as soon as it starts.
    plinvar::task::Thread thread_;
};

}  // namespace

TEST(Render, DeadRelayToolIsNamedAndTheSegmentsMakeTheVideo) {
    struct Case {
        const char* what;
        std::vector<std::string> marks;  // what only that run has among its arguments
        const char* names;
    };
    // The two runs are joined by a pipe, so the one writing has pipe:1 and the one reading has
    // pipe:0. These marks tell them apart from each other.
    const std::vector<Case> cases = {
        {"the joining run", {"-filter_complex", "pipe:1"}, "第一步（解码拼接画面）的 ffmpeg 中途被终止（信号 9）"},
        {"the encoding run", {"pipe:0"}, "第二步（编码成片）的 ffmpeg 中途被终止（信号 9）"},
    };
    TempDir dir("relay-kill");
    const fs::path src = plinvar::testing::make_test_video(dir / "a.mp4", 3.0, "320x568");
    r::RenderOptions opt;
    opt.size = std::make_pair(180, 320);
    int run = 0;
    for (const auto& c : cases) {
        m::EDL e("p", "V001", "t");
        e.output.fps = 30;
        // Two clips of 1.4 s at 30 frames per second are 42 frames each, hence the 84 frames
        // expected below.
        e.timeline = {m::Clip(0, "hook", "S001", "a", 0.0, 1.4, 0.0), m::Clip(1, "hook", "S002", "a", 1.5, 2.9, 1.4)};
        std::mutex mu;
        std::vector<std::string> lines;
        // The lock lets the log be called from more than one thread.
        const plinvar::say::Log log = [&](const std::string& l) {
            std::lock_guard lock(mu);
            lines.push_back(l);
        };
        const fs::path work = dir / ("work" + std::to_string(run));
        fs::path video;
        {
            Killer killer(c.marks);
            video = r::render(e, {{"a", src.string()}}, work, dir / ("ad" + std::to_string(run++) + ".mp4"), log, opt);
            // Without a kill the render would simply succeed and the case would prove nothing, so
            // this ends the test.
            ASSERT_NE(killer.stop(), 0) << c.what << ": the run was never seen";
        }
        std::vector<std::string> said;
        for (const auto& l : lines)
            if (l.find("直接合成没成") != std::string::npos) said.push_back(l);
        // The failure is reported once, not once per run, though the death of one end of a pipe
        // also disturbs the other.
        ASSERT_EQ(said.size(), 1u) << c.what;
        EXPECT_NE(said[0].find(c.names), std::string::npos) << c.what << ": " << said[0];
        EXPECT_EQ(said[0].find('\n'), std::string::npos) << said[0];
        // The dead run must not cost any pictures: the fallback delivers the full length.
        EXPECT_EQ(ff::video_frames(video), 84) << c.what;
    }
}
