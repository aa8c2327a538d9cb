/*
 * Checks how the program starts, serves and stops, first by calling server::serve and the launcher
 * probe in this process, then by running the built desktop program as a child. A serve test that
 * needs the server alive runs it on a thread, waits until server::running() is set, then shuts it
 * down and joins before reading results. A StandinServer holding the port makes a start end early.
 * The child tests exist only when PLINVAR_APP_EXE is defined, and they judge the program by its
 * exit code, its output, its log file and the fake desktop tools it calls.
 */
#include "app/launcher.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "app/server.hpp"
#include "core/console.hpp"
#include "core/files.hpp"
#include "support/console_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/standin_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_limit.hpp"

extern char** environ;

using namespace plinvar;
using plinvar::testing::put_file;
using plinvar::testing::ScopedEnv;
using plinvar::testing::TempDir;
namespace fs = std::filesystem;
using J = json::Value;

namespace {

using plinvar::testing::Captured;

// A missing file reads as empty, so a wait can poll for output that has not been created yet.
std::string read_or_empty(const fs::path& p) { return fs::exists(p) ? files::read_bytes(p) : ""; }

// A port nobody listens on right now.
unsigned short free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which makes bind pick a free one. getsockname then
    // tells which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A socket bound to a port but not listening.
int bound_socket(unsigned short& port) {
    // The caller owns the descriptor and closes it. A connection to such a port is refused
    // although a second bind fails, which is how a test gets past the port probe and into the bind
    // error.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

void wait_for(const std::function<bool()>& cond) {
    // Nothing is returned, so the checks after a call decide whether the condition came about.
    plinvar::testing::wait_until(cond, std::chrono::seconds(15), std::chrono::milliseconds(20));
}

}  // namespace

// ---- serve ----

TEST(Serve, ServesUntilShutDown) {
    TempDir d("serve");
    const unsigned short port = free_port();
    server::ServeHooks hooks;
    hooks.catch_sigint = false;
    // The instance file is written under this root, so the temporary folder keeps the test away
    // from a real user's files.
    hooks.user_root = d.path();
    // What a killed run left half-written beside the videos goes at the start.
    const pid_t gone = ::fork();
    // The child ends at once and is reaped, so its number names a process that is gone. _exit
    // skips the exit handlers and buffered output the child inherited from the test program.
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    // The name carries the pid of its writer. The dead pid is what makes this file a leftover and
    // not the work of a running program.
    const fs::path stale = d / "ws" / "output" / (".plinvar-" + std::to_string(gone) + "-1.part");
    fs::create_directories(stale.parent_path());
    files::write_atomic(stale, "half");
    Captured cap;
    int rc = -1;
    // serve blocks until the server is shut down, hence the thread. It writes rc through a
    // reference, so rc may be read only after the join.
    std::thread t([&] { rc = server::serve((d / "ws").string(), port, false, hooks); });
    wait_for([] { return server::running() != nullptr; });
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(d / ".instance.json"));
    // The file tells other starts which process serves and on which port. It is readable by its
    // owner alone.
    const J inst = json::parse(files::read_bytes(d / ".instance.json"));
    EXPECT_EQ(inst["pid"], static_cast<long long>(::getpid()));
    EXPECT_EQ(inst["port"], port);
    EXPECT_EQ(fs::status(d / ".instance.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    server::running()->shutdown();
    t.join();
    EXPECT_EQ(rc, 0);
    const std::string ws = (d / "ws").string();
    // The whole output is compared, so an extra or reordered start-up line fails here. The last
    // line shows the canonical path, which differs from ws when the temporary folder is reached
    // through a link.
    EXPECT_EQ(cap.text(), "  素材 " + ws + "/input_assets  ·  模板 " + ws + "/templates  ·  成片 " + ws +
                              "/output  ·  中间产物 " + ws + "/work\nPlinvar已启动  →  http://127.0.0.1:" +
                              std::to_string(port) + "/\n工作区：" + fs::canonical(ws).string() + "\n");
    EXPECT_FALSE(fs::exists(d / ".instance.json"));
}

// The start-up line promises to leave an output folder linked outside alone:
// nothing there is deleted, not even what looks like a stale temporary.
TEST(Serve, LeavesAnOutputFolderLinkedOutsideAlone) {
    TempDir d("serve");
    TempDir outside("outside");
    const unsigned short port = free_port();
    server::ServeHooks hooks;
    hooks.catch_sigint = false;
    hooks.user_root = d.path();
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const fs::path stale = outside / (".plinvar-" + std::to_string(gone) + "-1.part");
    files::write_atomic(stale, "someone else's");
    fs::create_directories(d / "ws");
    // The file has the same kind of name as the one deleted in the test above. The link is the
    // difference: cleaning through it would delete files outside the workspace.
    fs::create_directory_symlink(outside.path(), d / "ws" / "output");
    Captured cap;
    std::thread t([&] { server::serve((d / "ws").string(), port, false, hooks); });
    wait_for([] { return server::running() != nullptr; });
    server::running()->shutdown();
    t.join();
    EXPECT_TRUE(fs::exists(stale));
    EXPECT_NE(cap.text().find("不往那里写、也不删那里的东西"), std::string::npos) << cap.text();
}

TEST(Serve, TakenPortAndBindErrors) {
    TempDir d("serve");
    plinvar::testing::StandinServer other;
    server::ServeHooks hooks;
    hooks.user_root = d.path();
    {
        Captured cap;
        // A port that answers is reported with a message and the return code 1, not with an
        // exception.
        EXPECT_EQ(server::serve((d / "ws").string(), other.port(), true, hooks), 1);
        const std::string p = std::to_string(other.port());
        EXPECT_NE(
            cap.text().find("\n✗ 端口 " + p + " 已被占用 —— Plinvar可能已经在运行了。\n  先打开 http://127.0.0.1:" + p +
                            "/ 看看；要另起一个就换端口：--port " + std::to_string(other.port() + 1) + "\n"),
            std::string::npos)
            << cap.text();
        // The workspace folders are made before the port is looked at, so they exist even after a
        // refused start.
        EXPECT_TRUE(fs::is_directory(d / "ws/work"));
    }
    unsigned short port = 0;
    const int fd = bound_socket(port);
    // Nothing listens here, so the probe finds the port free and the bind itself fails. That
    // failure leaves serve as an exception.
    EXPECT_THROW(server::serve((d / "ws").string(), port, false, hooks), std::system_error);
    ::close(fd);
}

TEST(Serve, WorkspaceDotInAndOutOfClientMode) {
    TempDir d("serve");
    plinvar::testing::StandinServer other;  // a taken port: the start stops after the description
    server::ServeHooks hooks;
    hooks.user_root = d.path();
    ScopedEnv env;
    // In client mode the workspace "." means the folder in ZORV_WORK_DIR. With the mode at "0" it
    // means the current folder, and the paths are printed relative.
    env.set("ZORV_WORK_DIR", (d / "root").string()).set("ZORV_CLIENT_MODE", "1");
    {
        Captured cap;
        server::serve(".", other.port(), false, hooks);
        // rfind with position 0 can match only at the start, so this tests a prefix.
        EXPECT_EQ(cap.text().rfind("  素材 " + (d / "root/input_assets").string() + "  ·  ", 0), 0u) << cap.text();
    }
    env.set("ZORV_CLIENT_MODE", "0");
    // The current folder belongs to the whole process, so it is put back before the temporary
    // folder goes away and other tests run.
    const fs::path cwd = fs::current_path();
    fs::current_path(d.path());
    {
        Captured cap;
        server::serve(".", other.port(), false, hooks);
        EXPECT_EQ(cap.text().rfind("  素材 input_assets  ·  模板 templates  ·  成片 output  ·  中间产物 work\n", 0), 0u)
            << cap.text();
    }
    fs::current_path(cwd);
    EXPECT_TRUE(fs::is_directory(d / "input_assets"));
}

TEST(Serve, WindowOpensAfterTheTimer) {
    TempDir d("serve");
    const unsigned short port = free_port();
    server::ServeHooks hooks;
    hooks.catch_sigint = false;
    hooks.user_root = d.path();
    std::string opened;
    std::mutex mu;
    const auto t0 = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration after{};
    hooks.open_window = [&](const std::string& url, const std::shared_ptr<server::Server>& srv) {
        // The lock covers opened and after, which the test body reads under the same lock once
        // serve has returned.
        std::lock_guard lock(mu);
        opened = url;
        after = std::chrono::steady_clock::now() - t0;
        srv->shutdown();  // what the watcher does when the window is closed
    };
    Captured cap;
    // serve runs on this thread and comes back because the callback shuts the server down. Without
    // that call the test would hang here.
    EXPECT_EQ(server::serve((d / "ws").string(), port, true, hooks), 0);
    std::lock_guard lock(mu);
    EXPECT_EQ(opened, "http://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_GE(after, std::chrono::milliseconds(750));
    // Closing the window ends the program quietly. The farewell line belongs to Ctrl-C, as the
    // desktop test below shows.
    EXPECT_EQ(cap.text().find("已退出"), std::string::npos);
}

TEST(Serve, PortProbeIsBounded) {
    EXPECT_FALSE(server::port_taken(free_port()));
    plinvar::testing::StandinServer s;
    EXPECT_TRUE(server::port_taken(s.port()));
}

// ---- single-instance probe ----

TEST(Launcher, ProbeTrustsOnlyThisProgram) {
    TempDir d("probe");
    ScopedEnv env;
    env.set("ZORV_WORK_DIR", d.path().string());
    struct Case {
        const char* name;
        plinvar::testing::Reply reply;
    };
    // The first case has status 200 and a workspace field, yet it is still refused: the shape of
    // the answer alone does not prove that this program sent it.
    const std::vector<Case> cases = {
        {"foreign workspace answer", plinvar::testing::json_reply(J{{"workspace", "/x"}})},
        {"garbage", plinvar::testing::text_reply("not json")},
        {"no workspace", plinvar::testing::json_reply(J{{"other", 1}})},
        {"error status", plinvar::testing::json_reply(J{{"workspace", "/x"}}, 500)},
    };
    for (const auto& c : cases) {
        plinvar::testing::StandinServer s;
        s.set_fallback(c.reply);
        EXPECT_EQ(launcher::already_running(s.port()), std::nullopt) << c.name;
    }
    // A hang is given up within about two seconds.
    plinvar::testing::StandinServer slow;
    auto r = plinvar::testing::json_reply(J{{"workspace", "/x"}});
    // The stand-in's hang grows with the machine's load, so "gave up first" still shows.
    r.delay = plinvar::testing::scaled(std::chrono::milliseconds(3000));
    slow.set_fallback(r);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(launcher::already_running(slow.port()), std::nullopt);
    // The margin shows that the probe stopped waiting and did not merely reject a late answer.
    // With an unscaled delay of 3000 ms it has to return within 2900 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, r.delay - std::chrono::milliseconds(100));
    EXPECT_EQ(launcher::already_running(free_port()), std::nullopt);
}

TEST(ConsolePrinter, ThreadsLeaveLinesWhole) {
    TempDir d("log");
    const int fd = ::open((d / "log.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int devnull = ::open("/dev/null", O_WRONLY);
    // Standard output is sent to /dev/null during the test, and the saved descriptor brings it
    // back afterwards.
    const int saved = ::dup(1);
    ::dup2(devnull, 1);
    console::set_file(fd);
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([t] {
            // Each thread prints long lines of a single letter, so a line mixed from two threads
            // shows at once as a foreign letter or a wrong length.
            const std::string body(20000, static_cast<char>('a' + t));
            for (int i = 0; i < 40; ++i) console::print(body);
        });
    for (auto& t : ts) t.join();
    // The console lets go of the descriptor before it is closed below. Otherwise a later print
    // could write into whatever file reuses the number.
    console::set_file(-1);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(devnull);
    ::close(fd);
    const std::string all = files::read_bytes(d / "log.txt");
    size_t lines = 0, start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
        const std::string line = all.substr(start, nl - start);
        // An empty line has no first letter, so it is compared with '?' and fails without being
        // indexed.
        ASSERT_EQ(line, std::string(20000, line.empty() ? '?' : line[0]));
    }
    // 8 threads with 40 lines each make 320, so no line was lost or split.
    EXPECT_EQ(lines, 320u);
}

// ---- the desktop program as a child process ----

#ifdef PLINVAR_APP_EXE
class DesktopProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // Fake desktop tools: a window list with our window, an error box that records its text.
        put_file(bin / "wmctrl", "#!/bin/sh\nif [ \"$1\" = -l ]; then printf '0x01 0 h Plinvar\\n'; fi\nexit 0\n",
                 true);
        put_file(bin / "xdg-open", "#!/bin/sh\nexit 0\n", true);
        // The fake error box writes its arguments, each followed by "|", to zenity.args beside
        // itself. If that file does not exist, no box was shown.
        put_file(bin / "zenity", "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done > \"$0.args\"\nexit 0\n",
                 true);
        // This is the child's whole environment apart from the extras. The bin folder leads PATH
        // so that the fakes win over real tools. ZORV_WORK_DIR has to stay at index 1, because
        // UnwritableRootGivesNoLogPart replaces it by position.
        vars = {"HOME=" + (home / "h").string(), "ZORV_WORK_DIR=" + (home / "root").string(), "ZORV_NO_APP_WINDOW=1",
                "PATH=" + bin.path().string() + ":/usr/bin:/bin", "DISPLAY=:9"};
    }
    // A started child has to be passed to finish, which reaps it. The out file receives both
    // standard output and standard error.
    struct Child {
        pid_t pid;
        fs::path out;
    };
    Child start(std::vector<std::string> extra, const std::string& tag) {
        std::vector<std::string> all = vars;
        for (auto& e : extra) all.push_back(e);
        // The pointers reach into the strings of all, so they are taken only after its last
        // push_back. Growing the vector later could move the strings and leave them dangling.
        std::vector<char*> envp;
        for (auto& e : all) envp.push_back(e.data());
        envp.push_back(nullptr);
        const fs::path out = home / (tag + ".out");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Standard error joins standard output after the file is opened on 1. The other order
        // would send it to the parent's output.
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        // The child works inside the temporary home, so relative folders such as input_assets are
        // created there.
        posix_spawn_file_actions_addchdir_np(&fa, home.path().c_str());
        std::string exe = PLINVAR_APP_EXE;
        char* argv[] = {exe.data(), nullptr};
        pid_t pid = -1;
        posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        return {pid, out};
    }
    static int finish(const Child& c) {
        int st = 0;
        ::waitpid(c.pid, &st, 0);
        // A child killed by a signal gives -1. An exit code of 0 after SIGINT therefore proves
        // that the program caught it and ended by itself.
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::string port_env(unsigned short p) { return "ZORV_TEST_PORT=" + std::to_string(p); }
    fs::path log() { return home / "root/日志/运行.log"; }

    TempDir home{"home"};
    TempDir bin{"bin"};
    std::vector<std::string> vars;
};

TEST_F(DesktopProgram, FirstServesSecondHandsOverCtrlCEnds) {
    const unsigned short port = free_port();
    const Child first = start({port_env(port)}, "first");
    // The workspace line comes last in the start-up output, so after it the first program is up
    // and the second can find it.
    wait_for([&] { return read_or_empty(first.out).find("工作区：") != std::string::npos; });
    const Child second = start({port_env(port)}, "second");
    EXPECT_EQ(finish(second), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    const std::string said = read_or_empty(second.out);
    EXPECT_TRUE(std::regex_search(said, std::regex("^\n===== [^\n]* 启动 =====\n")));
    // The opening marks take positions 1 to 5, so a search from 8 finds the closing ones. Adding 6
    // steps over "=====" and its line break, leaving the text after the banner.
    EXPECT_EQ(said.substr(said.find("=====\n", 8) + 6),
              "已经在运行了 —— " + url + "\n（把已经开着的窗口拉到前面了）\n");

    ::kill(first.pid, SIGINT);
    EXPECT_EQ(finish(first), 0);
    const std::string out = read_or_empty(first.out);
    EXPECT_NE(out.find("Plinvar已启动  →  " + url + "\n"), std::string::npos) << out;
    // The farewell is 12 bytes in UTF-8: two line breaks, three characters of 3 bytes and a final
    // line break.
    EXPECT_EQ(out.substr(out.size() - 12), "\n\n已退出\n") << out;
    // Both runs share the log, each with its banner.
    const std::string logged = read_or_empty(log());
    EXPECT_TRUE(
        std::regex_search(logged, std::regex("^\n===== \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d 启动 =====\n")));
    EXPECT_NE(logged.find("已经在运行了 —— " + url), std::string::npos);
    EXPECT_EQ(fs::status(log()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(home / "root/.instance.json"));
}

TEST_F(DesktopProgram, ForeignAnswerOnThePortIsATakenPort) {
    plinvar::testing::StandinServer other;
    // Any request gets an answer that names another workspace, so the program must treat the port
    // as taken and not hand over to it.
    other.set_fallback(plinvar::testing::json_reply(J{{"workspace", "/elsewhere"}}));
    const Child c = start({port_env(other.port()), "ZORV_CLIENT_MODE=0"}, "foreign");
    EXPECT_EQ(finish(c), 1);
    const std::string out = read_or_empty(c.out);
    EXPECT_EQ(out.find("已经在运行了 —— "), std::string::npos) << out;
    // Client mode left at "0": the workspace is the working folder.
    EXPECT_NE(out.find("\n  素材 input_assets  ·  模板 templates"), std::string::npos) << out;
    EXPECT_NE(out.find("✗ 端口 " + std::to_string(other.port()) + " 已被占用"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(bin / "zenity.args"));  // no error box for a taken port
}

TEST_F(DesktopProgram, LogRotation) {
    plinvar::testing::StandinServer other;  // each start ends quickly on the taken port
    struct Case {
        size_t size;
        bool rotated;
    };
    // The log is moved aside only when it is larger than 2 MiB, which is 2 * 1024 * 1024 = 2097152
    // bytes. At exactly that size it is kept, and one byte more rotates it.
    for (const auto& c : std::vector<Case>{{2097152, false}, {2097153, true}}) {
        SCOPED_TRACE(c.size);
        // Each case starts from a clean log folder, since the child of the case before wrote
        // there.
        fs::remove_all(home / "root/日志");
        put_file(log(), std::string(c.size, 'x'));
        put_file(home / "root/日志/运行.上一次.log", "older");
        EXPECT_EQ(finish(start({port_env(other.port())}, "rot")), 1);
        if (c.rotated) {
            // The full log took the place of the "older" one, so a single previous log is kept.
            // The new log starts with the banner.
            EXPECT_EQ(fs::file_size(home / "root/日志/运行.上一次.log"), c.size);
            EXPECT_EQ(read_or_empty(log()).rfind("\n===== ", 0), 0u);
        } else {
            EXPECT_EQ(read_or_empty(home / "root/日志/运行.上一次.log"), "older");
            EXPECT_GT(fs::file_size(log()), c.size);
            // Without rotation the banner is appended right after the old content. Its first 7
            // bytes are a line break, five "=" and a space.
            EXPECT_EQ(read_or_empty(log()).substr(c.size, 7), "\n===== ");
        }
    }
}

TEST_F(DesktopProgram, UnwritableRootGivesNoLogPart) {
    // A regular file stands where a parent folder is needed, so creating the root fails even for a
    // user whom permission bits would not stop.
    put_file(home / "afile", "x");
    vars[1] = "ZORV_WORK_DIR=" + (home / "afile/root").string();
    const Child c = start({port_env(free_port())}, "dead");
    EXPECT_EQ(finish(c), 1);
    EXPECT_NE(read_or_empty(c.out).find("启动失败："), std::string::npos) << read_or_empty(c.out);
    const std::string box = read_or_empty(bin / "zenity.args");
    // No log file could be made, so the box must not point the user to one.
    EXPECT_EQ(box.find("日志："), std::string::npos) << box;
    EXPECT_NE(box.find("--text=没能启动。\n\n"), std::string::npos) << box;
    EXPECT_NE(box.find("\n\n把日志文件发给我们就行。|"), std::string::npos) << box;
}
#endif
