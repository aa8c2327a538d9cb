/*
 * Starts the desktop program: it opens the log, asks the port whether an instance already answers,
 * and then either brings that instance's window forward or starts the server. Logging comes first
 * so that everything after it, the failure text included, can reach the log file. The path of the
 * open log is shared under a mutex; the failure box reads it to tell the user where to look. A
 * hand-over ends with exit code 0, a failed start with 1.
 */
#include "app/launcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <iostream>
#include <mutex>
#include <streambuf>

#include "app/desktop.hpp"
#include "app/job.hpp"
#include "app/server.hpp"
#include "core/console.hpp"
#include "core/env.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/num.hpp"
#include "core/text.hpp"
#include "model/dist.hpp"

namespace plinvar::launcher {

namespace {

// Guards g_log, which stays empty until the log file has really been opened.
std::mutex g_launch_mu;
std::optional<fs::path> g_log;

// Stray writes to std::cout / std::cerr go through the console printer, so
// they reach the log file too.
class TeeBuf : public std::streambuf {
public:
    explicit TeeBuf(bool err) : err_(err) {}

protected:
    // The buffer has no put area, so single characters arrive here one by one. not_eof keeps the
    // result from reading as a failure, even when c is eof.
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            const char ch = static_cast<char>(c);
            put(std::string_view(&ch, 1));
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        put(std::string_view(s, static_cast<size_t>(n)));
        return n;
    }

private:
    void put(std::string_view s) { err_ ? console::write_err(s) : console::write_out(s); }
    bool err_;
};

std::string banner() { return "\n===== " + local_time() + " 启动 ====="; }

// The instance named in the user root's instance file is this program, alive,
// of this user, serving on `port`.
bool our_instance(unsigned short port) {
    // Each check narrows the claim: a file of this user, a whole-number pid, the same port, a live
    // process of this user, and the same executable. A file that is missing or does not parse
    // counts as "not ours".
    try {
        const fs::path f = dist::user_root() / std::string(server::INSTANCE_FILE);
        struct stat st {};
        if (::stat(f.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
        const json::Value v = json::parse(files::read_bytes(f));
        if (!v.is_object() || !v.value("pid", json::Value()).is_number_integer()) return false;
        // A missing port reads as null, which equals no number, so it fails here too.
        if (v.value("port", json::Value()) != json::Value(port)) return false;
        const long long pid = v["pid"].get<long long>();
        const fs::path proc = "/proc/" + std::to_string(pid);
        struct stat ps {};
        if (pid <= 0 || ::stat(proc.c_str(), &ps) != 0 || ps.st_uid != ::geteuid()) return false;
        std::error_code ec;
        const fs::path exe = fs::read_symlink(proc / "exe", ec);
        // A pid can be reused after a crash; comparing the executable keeps a stale file from
        // naming some other process.
        return !ec && exe == server::self_exe();
    } catch (const std::exception&) {
        return false;
    }
}

unsigned short desktop_port() {
    const std::string t = env::trimmed("ZORV_TEST_PORT");
    // Text that is no number, or one outside 1 to 65535, falls back to PORT: "8800" gives 8800,
    // "70000" gives 8777.
    if (const auto v = num::parse_int(t); v && *v > 0 && *v < 65536) return static_cast<unsigned short>(*v);
    return PORT;
}

}  // namespace

std::string local_time() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

fs::path log_file() { return dist::user_root() / "日志" / "运行.log"; }

std::optional<fs::path> log_path() {
    std::lock_guard lock(g_launch_mu);
    return g_log;
}

void start_logging() {
    try {
        const fs::path log = log_file();
        const fs::path dir = log.parent_path();
        fs::create_directories(dir);
        struct stat st {};
        // Moved before the open, so the new descriptor starts a fresh file. The rename replaces
        // the log set aside earlier, so one old log is kept.
        if (::stat(log.c_str(), &st) == 0 && st.st_size > LOG_ROTATE_BYTES) fs::rename(log, dir / "运行.上一次.log");
        const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        // Without a file the program runs on with its streams untouched, and log_path() stays
        // empty.
        if (fd < 0) return;
        {
            std::lock_guard lock(g_launch_mu);
            g_log = log;
        }
        console::set_file(fd);
        // Static because the streams keep bare pointers to these buffers after this function
        // returns. The flushes send out what the old buffers still hold before the switch.
        static TeeBuf out(false), err(true);
        std::cout.flush();
        std::cerr.flush();
        std::cout.rdbuf(&out);
        std::cerr.rdbuf(&err);
        console::print(banner());
    } catch (const std::exception&) {
    }
}

std::optional<std::string> already_running(unsigned short port) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    try {
        http::Request req;
        req.method = "GET";
        req.url = url + "api/env";
        req.timeout = std::chrono::seconds(2);
        req.max_answer_bytes = 1 << 20;
        const http::Response r = http::send(req);
        if (!r.ok()) return std::nullopt;
        const json::Value v = json::parse(text::decode_lossy(r.body));
        // The answer counts when "workspace" is an object's key, an array's element or part of a
        // text.
        const bool has = v.is_object()  ? v.contains("workspace")
                         : v.is_array() ? std::find(v.begin(), v.end(), json::Value("workspace")) != v.end()
                                        : v.is_string() && v.get<std::string>().find("workspace") != std::string::npos;
        if (!has) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Anything can answer on the port; hand over only to this program.
    if (!our_instance(port)) return std::nullopt;
    return url;
}

int die(const std::string& msg) {
    console::print("启动失败：" + msg);
    const auto log = log_path();
    // Left out of the box when no log was opened.
    const std::string log_part = log ? "\n\n日志：" + log->string() : "";
    try {
        // The message is already printed, so a box that cannot be shown is ignored and the caller
        // still gets its 1.
        desktop::current().error_box("Plinvar", "没能启动。\n\n" + msg + log_part + "\n\n把日志文件发给我们就行。");
    } catch (...) {
    }
    return 1;
}

int main() {
    ::setenv("ZORV_CLIENT_MODE", "1", 0);
    // Line buffering shows each line at once, even when stdout is a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    start_logging();
    const unsigned short port = desktop_port();
    if (const auto url = already_running(port)) {
        console::print("已经在运行了 —— " + *url);
        try {
            // Tried in order, each only if the one before did not work: raise the open window,
            // open a new app window, open the address through the desktop.
            if (desktop::focus_app_window()) {
                console::print("（把已经开着的窗口拉到前面了）");
            } else if (!desktop::open_app_window(*url)) {
                desktop::current().open_url(*url);
            }
        } catch (const std::exception& e) {
            console::print(std::string("（窗口没处理好：") + e.what() + "）");
        }
        // Still a success when no window came up, since the other instance is serving.
        return 0;
    }
    try {
        return server::serve(".", port, true);
    } catch (...) {
        job::log_error_detail(std::current_exception(), "启动失败的详情：");
        return die(job::page_error_text(std::current_exception()));
    }
}

}  // namespace plinvar::launcher
