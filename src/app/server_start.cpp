// Starting the server: workspace, port probe, binding, announcement, the
// window timer, Ctrl-C and the instance file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/desktop.hpp"
#include "app/job.hpp"
#include "app/routes.hpp"
#include "app/server.hpp"
#include "core/console.hpp"
#include "core/files.hpp"
#include "core/progress.hpp"
#include "core/task.hpp"
#include "model/dist.hpp"

namespace plinvar::server {

namespace {

std::mutex g_mu;
std::shared_ptr<Server> g_running;
std::string g_boot_sig;

// The workspace made ready: its folders, and what a killed run left
// half-written beside the videos removed, never in an output folder linked
// outside, which start-up promises to leave alone.
layout::Workspace prepare_workspace(const std::string& workspace) {
    layout::Workspace ws(dist::default_workspace(workspace));
    ws.ensure();
    if (!pin(ws.output(), files::real_absolute(ws.root())).outside) files::remove_stale_parts(ws.output());
    console::print("  " + ws.describe());
    return ws;
}

void say_port_taken(unsigned short port) {
    console::print("✗ 端口 " + std::to_string(port) + " 已被占用 —— Plinvar可能已经在运行了。");
    console::print("  先打开 http://127.0.0.1:" + std::to_string(port) + "/ 看看；要另起一个就换端口：--port " +
                   std::to_string(port + 1));
}

// Lets a second start recognise this instance (probe answers alone can be
// faked); false when it could not be written.
bool write_instance(const fs::path& instance, unsigned short port) {
    try {
        fs::create_directories(instance.parent_path());
        json::Value info = {{"pid", static_cast<long long>(::getpid())}, {"port", port}, {"exe", self_exe().string()}};
        files::write_atomic(instance, json::to_line(info));
        fs::permissions(instance, fs::perms::owner_read | fs::perms::owner_write);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The start-up lines: the address, the workspace, the folders that lead
// out of it. Returns the address.
std::string announce(const Server& srv) {
    const std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/";
    console::print("Plinvar已启动  →  " + url);
    const Context& ctx = srv.context();
    console::print("工作区：" + ctx.root.real.string());
    for (const auto& line : folder_notes(ctx)) console::print(line);
    return url;
}

}  // namespace

std::vector<std::string> folder_notes(const Context& ctx) {
    struct Named {
        const char* label;
        const Folder& folder;
        const char* home;  // what the folder belongs in
    };
    const Named folders[] = {{"素材", ctx.input, "工作区"},     {"配音素材", ctx.dub_input, "工作区"},
                             {"模板", ctx.templates, "工作区"}, {"成片", ctx.output, "工作区"},
                             {"中间产物", ctx.work, "工作区"},  {"配音试听", ctx.voice_previews, "程序文件夹"}};
    std::vector<std::string> out;
    for (const auto& [label, f, home] : folders)
        if (f.outside)
            out.push_back(std::string("  ↪ ") + label + "文件夹 " + f.path.string() + " 指向" + home + "外面的 " +
                          f.real.string() + "：网页照常读它，但不往那里写、也不删那里的东西");
    return out;
}

bool port_taken(unsigned short port, std::chrono::milliseconds timeout) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    ::close(fd);
    return ok;
}

const fs::path& self_exe() {
    static const fs::path p = [] {
        std::error_code ec;
        auto r = fs::read_symlink("/proc/self/exe", ec);
        return ec ? fs::path() : r;
    }();
    return p;
}

void fix_boot_signature() {
    std::lock_guard lock(g_mu);
    if (g_boot_sig.empty()) g_boot_sig = job::files_sig({self_exe()});
}

bool code_stale() {
    std::string boot;
    {
        std::lock_guard lock(g_mu);
        boot = g_boot_sig;
    }
    return !boot.empty() && job::files_sig({self_exe()}) != boot;
}

std::shared_ptr<Server> running() {
    std::lock_guard lock(g_mu);
    return g_running;
}

int serve(const std::string& workspace, unsigned short port, bool open_browser, ServeHooks hooks) {
    ::signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();  // a desktop's usual 1024 would cap the server at half that
    fix_boot_signature();      // before binding, like the job
    routes::install();
    // Stages report their progress to the one background job, whichever
    // entry started the server, so the page's bar can show how far a batch is.
    progress::install(&job::JOB);

    const layout::Workspace ws = prepare_workspace(workspace);
    if (port_taken(port)) {
        say_port_taken(port);
        return 1;
    }

    // Ctrl-C is taken by a signal thread; blocked before any server thread exists.
    sigset_t intr, old;
    sigemptyset(&intr);
    sigaddset(&intr, SIGINT);
    if (hooks.catch_sigint) pthread_sigmask(SIG_BLOCK, &intr, &old);
    auto restore = [&] {
        if (hooks.catch_sigint) pthread_sigmask(SIG_SETMASK, &old, nullptr);
    };

    hooks.server.workspace = ws;
    std::shared_ptr<Server> srv;
    try {
        srv = std::make_shared<Server>(port, hooks.server);
    } catch (...) {
        restore();
        throw;
    }
    const std::string url = announce(*srv);

    const fs::path instance =
        (hooks.user_root.empty() ? dist::user_root() : hooks.user_root) / std::string(INSTANCE_FILE);
    const bool wrote_instance = write_instance(instance, srv->port());

    {
        std::lock_guard lock(g_mu);
        g_running = srv;
    }
    std::atomic<bool> done{false};
    if (open_browser) {
        auto open = hooks.open_window;
        if (!open)
            open = [](const std::string& u, const std::shared_ptr<Server>& s) {
                desktop::open_and_watch(u, [s] { s->shutdown(); });
            };
        task::detach([open, url, srv] {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            open(url, srv);
        });
    }
    std::atomic<bool> interrupted{false};
    task::Thread sig;
    if (hooks.catch_sigint) {
        sig = task::Thread([&] {
            const timespec tick{0, 200 * 1000 * 1000};
            while (!done) {
                if (::sigtimedwait(&intr, nullptr, &tick) == SIGINT) {
                    interrupted = true;
                    task::detach([srv] { srv->shutdown(); });
                    return;
                }
            }
        });
    }
    try {
        srv->run();
    } catch (...) {
        done = true;
        (void)sig.wait();  // the loop's own failure is the one to pass on
        restore();
        throw;
    }
    done = true;
    const std::exception_ptr watcher_failed = sig.wait();
    restore();
    if (watcher_failed) std::rethrow_exception(watcher_failed);
    {
        std::lock_guard lock(g_mu);
        g_running.reset();
    }
    std::error_code ec;
    if (wrote_instance) fs::remove(instance, ec);
    if (interrupted) console::print("\n已退出");
    return 0;
}

}  // namespace plinvar::server
