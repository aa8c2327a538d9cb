#pragma once
// Runs the built `zorv` as a child process with its outputs caught in files.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "services/provider.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_limit.hpp"

namespace plinvar::cli::testing {

namespace fs = std::filesystem;

struct Outcome {
    int code = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    std::string log;  // the program's log file, when the run kept it in its own folder
};

struct Spawn {
    fs::path exe = PLINVAR_ZORV_EXE;
    fs::path cwd;                                           // empty: the test's own
    std::map<std::string, std::optional<std::string>> env;  // nullopt: unset
    // Called with the child's pid while it runs (after `after_start`).
    std::function<void(pid_t)> while_running;
    // The child is killed after this long, stretched by the machine's load.
    std::chrono::seconds timeout{180};
    // Run as the unprivileged "nobody" when the test runs as root, so that
    // permissions hold for the child as they do for a user.
    bool unprivileged = false;
};

// Every service variable unset in the child (the program's own list).
inline void clear_services(Spawn& how) {
    for (const auto& var : provider::SERVICE_VARS) how.env[std::string(var.name)] = std::nullopt;
}

inline Outcome run_zorv(const std::vector<std::string>& args, const Spawn& how = {}) {
    plinvar::testing::TempDir io("zorv-io");
    const fs::path out = io / "out", err = io / "err";
    // The program's log lands in the run's own folder unless the test says otherwise.
    auto env = how.env;
    env.try_emplace("ZORV_WORK_DIR", (io / "user").string());
    const auto limit = plinvar::testing::scaled(std::chrono::duration_cast<std::chrono::milliseconds>(how.timeout));
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!how.cwd.empty() && ::chdir(how.cwd.c_str()) != 0) ::_exit(126);
        for (const auto& [k, v] : env) {
            if (v)
                ::setenv(k.c_str(), v->c_str(), 1);
            else
                ::unsetenv(k.c_str());
        }
        ::setpgid(0, 0);
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int n = ::open("/dev/null", O_RDONLY);
        ::dup2(n, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        if (how.unprivileged && ::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(125);
        std::vector<char*> argv;
        std::string exe = how.exe.string();
        argv.push_back(exe.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    if (how.while_running) how.while_running(pid);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Outcome r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = files::read_bytes(out);
    r.err = files::read_bytes(err);
    const fs::path log = io / "user" / "日志" / "运行.log";
    if (fs::exists(log)) r.log = files::read_bytes(log);
    return r;
}

// Whether a command's output holds `part`.
inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace plinvar::cli::testing
