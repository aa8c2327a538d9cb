/*
 * Drives a headless chromium from a test. One io thread reads messages from the socket and sorts
 * them in handle(): replies go into a map by id, page events become problems, dialogs, HTTP
 * answers or load counts. The test thread posts a call, then waits on the condition variable until
 * its reply is there or the connection is lost. A mutex guards what both threads share, while the
 * outgoing queue belongs to the io thread alone. Startup has a fixed order: profile folder,
 * process, port file, socket, page session. Teardown checks what exists, so it also serves a start
 * that broke off halfway.
 */
#include "support/browser.hpp"
#include "support/wait_limit.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/files.hpp"
#include "core/hash.hpp"

// POSIX leaves it to the program to declare this; launch() copies the environment from it.
extern char** environ;

namespace plinvar::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The regular-file test matters because a directory with search permission also passes X_OK.
bool executable(const fs::path& p) { return !p.empty() && ::access(p.c_str(), X_OK) == 0 && fs::is_regular_file(p); }

// The path of a URL, without query or fragment ("" for a URL without one).
std::string url_path(const std::string& url) {
    const auto scheme = url.find("://");
    const auto start = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    // A bare host counts as the root path, so an expectation for "/" matches it.
    if (start == std::string::npos) return "/";
    const auto end = url.find_first_of("?#", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Strings come out bare and other values as JSON, so a text is not wrapped in quotes in a report.
std::string text_of(const json::Value& v) {
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

// A console call's arguments as the console would print them.
std::string args_text(const json::Value& args) {
    std::string out;
    if (!args.is_array()) return out;
    for (const auto& a : args) {
        if (!out.empty()) out += ' ';
        // Primitives carry their value, objects and errors a description; what has neither, such
        // as undefined, is shown by its type. console.error("n", 3) gives "n 3".
        if (a.contains("value"))
            out += text_of(a["value"]);
        else if (a.contains("description"))
            out += text_of(a["description"]);
        else
            out += a.value("type", "?");
    }
    return out;
}

}  // namespace

// The environment variable is final: when it names something that cannot be run, the answer is
// nullopt and PATH is not tried, so a wrong setting does not silently pick another browser.
std::optional<fs::path> find_chromium() {
    if (const char* e = std::getenv("PLINVAR_CHROMIUM"); e && *e) {
        if (executable(e)) return fs::path(e);
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    std::vector<std::string> all;
    // Empty PATH entries, which a shell would take as the current folder, are skipped.
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty()) all.push_back(dir);
    // The name is the outer loop, so a chromium in the last PATH folder wins over a
    // chromium-browser in the first.
    for (const char* name : {"chromium", "chromium-browser"})
        for (const auto& d : all)
            if (executable(fs::path(d) / name)) return fs::path(d) / name;
    return std::nullopt;
}

// Holds the process, the connection and the record of what the page did. Fields from mu down to
// expected are shared between the test thread and the io thread and need mu, next_id included, as
// both threads draw ids from it.
struct Browser::Impl {
    Options opts;
    Clock::time_point born = Clock::now();
    // PLINVAR_BROWSER_TRACE=1 shows where a slow scenario spends its time.
    bool trace = [] {
        const char* t = std::getenv("PLINVAR_BROWSER_TRACE");
        return t && std::string(t) == "1";
    }();
    long long since_born() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - born).count();
    }
    fs::path profile;
    // Positive from the fork until the process is reaped; -1 tells stop() there is nothing to
    // kill.
    pid_t pid = -1;

    // Declared before ws, which is built on it and must be destroyed first.
    net::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};
    beast::flat_buffer inbuf;
    std::deque<std::string> outq;  // touched on the io thread only
    std::thread io;
    std::string session;  // written under mu
    // The page's target id, kept so that attach() can close the page when it opens the next one.
    std::string target;

    mutable std::mutex mu;
    std::condition_variable cv;
    long next_id = 0;
    // Replies by call id, held from their arrival until call_on() takes them out.
    std::map<long, json::Value> results;
    // Ids whose reply nobody will collect: calls that timed out and the accepting of dialogs.
    // handle() drops such a reply, which would otherwise stay in results for good.
    std::set<long> ignored;
    // Set once and not cleared, so after a broken connection later calls fail at once instead of
    // waiting.
    bool lost = false;
    std::string lost_why;
    // A running count, not a flag: a waiter compares it with a value taken earlier and so cannot
    // miss a load that came before it began to wait.
    long loads = 0;
    Clock::time_point heard = Clock::now();  // the last message from chromium
    std::string step;
    std::vector<std::string> problems;
    std::vector<Dialog> dialogs;
    std::vector<Answer> answers;
    std::map<std::string, std::pair<std::string, std::string>> requests;  // id -> (method, url)
    // Pairs of URL path and status; an entry is not used up by a match, so it covers repeated
    // answers too.
    std::vector<std::pair<std::string, int>> expected;

    ~Impl() { stop(); }

    // Each step needs the one before it. A throw at any point is fine for cleanup, since stop()
    // looks at pid, io and profile separately.
    void start() {
        char tmpl[] = "/tmp/plinvar-chromium-XXXXXX";
        if (!::mkdtemp(tmpl)) throw BrowserError("no temporary profile folder");
        profile = tmpl;
        launch();
        const auto [port, path] = wait_port();
        connect(port, path);
        attach();
    }

    // Builds the argument and environment arrays before the fork, so the child has only system
    // calls left to make. The death signal is tied to the thread that forks, so a Browser should
    // be created on a thread that lives at least as long as it does.
    void launch() {
        const fs::path exe = opts.executable.empty() ? find_chromium().value_or(fs::path()) : opts.executable;
        if (!executable(exe)) throw BrowserError("no chromium found");
        // Port 0 lets chromium choose a free port, so tests can run side by side; it writes the
        // choice into its user data folder, where wait_port() reads it.
        std::vector<std::string> args{exe.string(),
                                      "--headless",
                                      "--user-data-dir=" + (profile / "profile").string(),
                                      "--remote-debugging-port=0",
                                      "--remote-debugging-address=127.0.0.1",
                                      "--no-first-run",
                                      "--no-default-browser-check",
                                      "--disable-gpu",
                                      "--disable-dev-shm-usage",
                                      "--disable-extensions",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--disable-crash-reporter",
                                      "--password-store=basic",
                                      "--use-mock-keychain",
                                      "--mute-audio",
                                      "--autoplay-policy=no-user-gesture-required",
                                      "--window-size=" + std::to_string(opts.width) + "," + std::to_string(opts.height),
                                      "about:blank"};
        // Chromium refuses to start as root with its sandbox on. The flag goes in at index 1
        // because index 0 must stay the program.
        if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
        // Its home and caches inside the temporary folder, so nothing of it
        // outlives the test.
        std::vector<std::string> env;
        // The old values are left out rather than followed by new ones, since with a name listed
        // twice it is up to the reader which one counts.
        for (char** e = environ; *e; ++e) {
            const std::string kv = *e;
            if (kv.rfind("HOME=", 0) == 0 || kv.rfind("XDG_CONFIG_HOME=", 0) == 0 ||
                kv.rfind("XDG_CACHE_HOME=", 0) == 0)
                continue;
            env.push_back(kv);
        }
        env.push_back("HOME=" + profile.string());
        env.push_back("XDG_CONFIG_HOME=" + (profile / "config").string());
        env.push_back("XDG_CACHE_HOME=" + (profile / "cache").string());
        std::vector<char*> argv, envp;
        // These pointers lead into the strings of args and env, so neither vector may change from
        // here until the exec.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        // Close-on-exec keeps the two descriptors out of chromium; the copies dup2 makes on 0, 1
        // and 2 do not carry the flag and stay open.
        const int log = ::open((profile / "chromium.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // Parent and child both set the process group, so it exists whichever of them runs first.
        // If the exec fails, the child exits with 127 and wait_port() reports it as ended at
        // start.
        const pid_t child = ::fork();
        if (child < 0) {
            ::close(log);
            ::close(null);
            throw BrowserError(std::string("fork: ") + std::strerror(errno));
        }
        if (child == 0) {
            // Its own process group, so teardown ends chromium and its helpers together.
            ::setpgid(0, 0);
            // A test program that dies takes chromium with it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(null, 0);
            ::dup2(log, 1);
            ::dup2(log, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::setpgid(child, child);
        ::close(log);
        ::close(null);
        pid = child;
    }

    // Waits (with `l` held) until `done`, while chromium makes progress: it
    // fails once chromium has said nothing and used no CPU time for `quiet`
    // stretched by the machine's load, or after ten such stretches in all.
    template <class Done>
    bool wait_on_progress(std::unique_lock<std::mutex>& l, std::chrono::milliseconds quiet, Done done) {
        // Two clocks run here: start bounds the whole wait, moved restarts with each sign of life.
        // With quiet at 15 s and no stretching, the wait ends after 15 s without progress, or
        // after 150 s even with steady progress.
        const auto start = Clock::now();
        auto moved = start;
        long long cpu = -1;  // looked at only once an answer is slow
        for (;;) {
            // Wakes at a notify or after 250 ms. The condition is tested before the first sleep,
            // so an answer that is already there returns at once.
            if (cv.wait_for(l, std::chrono::milliseconds(250), done)) return true;
            const auto limit = scaled(quiet);
            l.unlock();  // the reader thread must not wait on a look into /proc
            const long long now_cpu = pid > 0 ? group_cpu_ticks(pid) : 0;
            l.lock();
            // The first look sets a baseline and does not count as progress; from the second on, a
            // changed tick count does.
            if (cpu >= 0 && now_cpu != cpu) moved = Clock::now();
            cpu = now_cpu;
            moved = std::max(moved, heard);
            // Tests the condition once more, because the lock was released during the look at the
            // CPU time and the answer may have come in then.
            if (Clock::now() - moved > limit || Clock::now() - start > 10 * limit) return done();
        }
    }

    // Polls for the file in which chromium leaves its port on the first line and the WebSocket
    // path on the second. Uses the same two limits as wait_on_progress(), but without lock or
    // messages, as there is no connection yet: only CPU time counts as progress.
    std::pair<unsigned short, std::string> wait_port() {
        const fs::path file = profile / "profile" / "DevToolsActivePort";
        const auto begun = Clock::now();
        auto moved = begun;
        long long cpu = group_cpu_ticks(pid);
        auto looked = begun;
        for (;;) {
            const auto limit = scaled(opts.start_timeout);
            // CPU time is looked at about four times a second, though the file is tried roughly
            // every 20 ms.
            if (Clock::now() - looked > std::chrono::milliseconds(250)) {
                looked = Clock::now();
                if (const long long now_cpu = group_cpu_ticks(pid); now_cpu != cpu) {
                    cpu = now_cpu;
                    moved = looked;
                }
            }
            if (Clock::now() - moved > limit || Clock::now() - begun > 10 * limit) break;
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                // The process is reaped by now and its id may be given to another, so stop() must
                // not signal it.
                pid = -1;
                throw BrowserError("chromium ended at start: " + log_text());
            }
            std::ifstream in(file);
            std::string port, path;
            // Both lines have to be there and non-empty; a file chromium has yet to fill is simply
            // tried again.
            if (std::getline(in, port) && std::getline(in, path) && !port.empty() && !path.empty())
                return {static_cast<unsigned short>(std::stoi(port)), path};
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw BrowserError("chromium gave no debugging port in time: " + log_text());
    }

    void connect(unsigned short port, const std::string& path) {
        ws.next_layer().connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
        // Raises the limit to 268,435,456 bytes, since a screenshot arrives as a single message of
        // base64 text.
        ws.read_message_max(256u << 20);
        ws.handshake("127.0.0.1:" + std::to_string(port), path);
        ws.text(true);
        // The first read must be pending before the thread starts, as run() returns at once when
        // it has no work.
        read_next();
        io = std::thread([this] { ioc.run(); });
    }

    // Makes a new page the current one, at start and again for new_page(). Target calls go to the
    // browser itself, hence the empty session; the later ones go to the page. With "flatten", page
    // messages share this one socket and are told apart by their sessionId.
    void attach() {
        const json::Value t = call_on("", "Target.createTarget", {{"url", "about:blank"}});
        const json::Value a = call_on("", "Target.attachToTarget", {{"targetId", t.at("targetId")}, {"flatten", true}});
        const std::string old = target;
        target = t.at("targetId").get<std::string>();
        {
            // From here on only the new page's events count.
            std::lock_guard l(mu);
            session = a.at("sessionId").get<std::string>();
        }
        if (!old.empty()) {
            // A failed close is ignored: the old page's events are already filtered out by the new
            // session id.
            try {
                call_on("", "Target.closeTarget", {{"targetId", old}});
            } catch (const BrowserError&) {
            }
        }
        // Chromium sends a domain's events only once it is enabled, so without this handle() would
        // see no faults and no loads.
        for (const char* domain : {"Page.enable", "Runtime.enable", "Network.enable", "Log.enable", "DOM.enable"})
            call_on(session, domain, json::Value::object());
        call_on(session, "Network.setCacheDisabled", {{"cacheDisabled", true}});
        call_on(session, "Emulation.setDeviceMetricsOverride",
                {{"width", opts.width}, {"height", opts.height}, {"deviceScaleFactor", 1}, {"mobile", false}});
    }

    // ---- the io thread ----

    void read_next() {
        ws.async_read(inbuf, [this](beast::error_code ec, std::size_t) {
            if (ec) {
                lose("connection: " + ec.message());
                return;
            }
            const std::string text = beast::buffers_to_string(inbuf.data());
            inbuf.consume(inbuf.size());
            handle(text);
            read_next();
        });
    }

    // Must run on the io thread. Beast allows one write at a time, so a write starts here only if
    // the queue was empty; otherwise the one in flight goes on to the next when done.
    void enqueue(std::string text) {
        outq.push_back(std::move(text));
        if (outq.size() == 1) write_next();
    }
    void write_next() {
        // The buffer merely points at the front string, so that string stays in the queue until
        // the write has finished. Adding to the back of a deque does not move it.
        ws.async_write(net::buffer(outq.front()), [this](beast::error_code ec, std::size_t) {
            outq.pop_front();
            if (ec) {
                lose("connection: " + ec.message());
                return;
            }
            if (!outq.empty()) write_next();
        });
    }

    void lose(const std::string& why) {
        std::lock_guard l(mu);
        // The first reason is kept; later errors tend to be mere results of it.
        if (!lost) lost_why = why;
        lost = true;
        cv.notify_all();
    }

    // Needs mu held. In step "login" a text "x" is stored as "[login] x"; the step is fixed at
    // this moment, so a later step() leaves older entries alone.
    void problem(const std::string& text) { problems.push_back(step.empty() ? text : "[" + step + "] " + text); }

    bool is_expected(const std::string& url, int status) const {
        const std::string path = url_path(url);
        for (const auto& [p, s] : expected)
            if (p == path && s == status) return true;
        return false;
    }

    // Runs on the io thread and holds mu throughout, so nothing called from here may take mu again
    // or wait for a reply.
    void handle(const std::string& text) {
        json::Value msg;
        try {
            msg = json::Value::parse(text);
        } catch (const std::exception&) {
            return;
        }
        std::lock_guard l(mu);
        heard = Clock::now();
        // A message with an id is a reply, whatever its session, as ids come from one counter for
        // browser and page. The rest are events.
        if (msg.contains("id")) {
            const long id = msg["id"].get<long>();
            if (!ignored.erase(id)) results[id] = std::move(msg);
            cv.notify_all();
            return;
        }
        if (msg.value("sessionId", "") != session) return;  // a page left behind
        const std::string method = msg.value("method", "");
        const json::Value& p = msg.contains("params") ? msg["params"] : json::Value::object();
        if (method == "Runtime.consoleAPICalled") {
            const std::string type = p.value("type", "");
            if (type == "error" || type == "assert")
                problem("console." + type + ": " + args_text(p.value("args", json::Value())));
        } else if (method == "Runtime.exceptionThrown") {
            const json::Value d = p.value("exceptionDetails", json::Value::object());
            std::string what = d.value("text", "");
            if (d.contains("exception") && d["exception"].contains("description"))
                what += " " + text_of(d["exception"]["description"]);
            problem("uncaught exception: " + what + " (" + d.value("url", "") + ":" +
                    std::to_string(d.value("lineNumber", 0) + 1) + ")");
        } else if (method == "Log.entryAdded") {
            const json::Value e = p.value("entry", json::Value::object());
            // Network errors are judged from the network events below.
            if (e.value("level", "") == "error" && e.value("source", "") != "network")
                problem("browser log (" + e.value("source", "") + "): " + e.value("text", "") + " " +
                        e.value("url", ""));
        } else if (method == "Network.requestWillBeSent") {
            const json::Value r = p.value("request", json::Value::object());
            // A redirect reuses the request's id, so the entry then holds the latest hop.
            requests[p.value("requestId", "")] = {r.value("method", ""), r.value("url", "")};
        } else if (method == "Network.responseReceived") {
            const json::Value r = p.value("response", json::Value::object());
            const std::string url = r.value("url", "");
            // Answers for data: or blob: URLs are no HTTP answers; the prefix matches https as
            // well.
            if (url.rfind("http", 0) != 0) return;
            const int status = static_cast<int>(r.value("status", 0.0));
            const auto req = requests.find(p.value("requestId", ""));
            const std::string verb = req == requests.end() ? "" : req->second.first;
            answers.push_back({verb, url, status});
            if (trace)
                std::cerr << "[browser " << since_born() << " ms]   " << status << " " << verb << " " << url << "\n";
            // Judged as the answer arrives, so expect_http() has to be called before the action
            // that causes it.
            if (status >= 400 && !is_expected(url, status))
                problem("HTTP " + std::to_string(status) + " for " + verb + " " + url);
        } else if (method == "Network.loadingFailed") {
            const auto req = requests.find(p.value("requestId", ""));
            const std::string what = req == requests.end() ? "?" : req->second.first + " " + req->second.second;
            // A request the page or a navigation called off is no failure;
            // a blocked one is.
            if (!p.value("canceled", false) || p.contains("blockedReason"))
                problem("request failed: " + what + " " + p.value("errorText", "") + " " +
                        p.value("blockedReason", ""));
        } else if (method == "Page.loadEventFired") {
            ++loads;
        } else if (method == "Page.javascriptDialogOpening") {
            dialogs.push_back({p.value("type", ""), p.value("message", "")});
            // The page's script stands still until the dialog is handled. call_on() cannot be
            // used, as it would block the very thread that reads the reply, so the message is
            // queued directly and its reply marked as ignored.
            const long id = ++next_id;
            ignored.insert(id);
            json::Value m{{"id", id},
                          {"method", "Page.handleJavaScriptDialog"},
                          {"params", {{"accept", true}}},
                          {"sessionId", msg.value("sessionId", session)}};
            enqueue(m.dump());
        }
        cv.notify_all();
    }

    // ---- calls from the test thread ----

    json::Value call_on(const std::string& sess, const std::string& method, const json::Value& params) {
        long id;
        {
            std::lock_guard l(mu);
            if (lost) throw BrowserError(method + ": browser lost (" + lost_why + ")");
            id = ++next_id;
        }
        json::Value m{{"id", id}, {"method", method}, {"params", params}};
        if (!sess.empty()) m["sessionId"] = sess;
        // The queue and the socket's writes belong to the io thread, so the text is handed over to
        // it.
        net::post(ioc, [this, text = m.dump()]() mutable { enqueue(std::move(text)); });
        std::unique_lock l(mu);
        if (!wait_on_progress(l, opts.call_timeout, [&] { return results.count(id) > 0 || lost; })) {
            // The reply may still come; marking the id makes handle() throw it away.
            ignored.insert(id);
            throw BrowserError(method + ": no answer in time");
        }
        // Being lost also ends the wait, but a reply that came in before the loss is still used.
        if (!results.count(id)) throw BrowserError(method + ": browser lost (" + lost_why + ")");
        json::Value r = std::move(results[id]);
        results.erase(id);
        if (r.contains("error")) throw BrowserError(method + ": " + r["error"].value("message", r["error"].dump()));
        return r.value("result", json::Value::object());
    }

    long load_count() const {
        std::lock_guard l(mu);
        return loads;
    }
    // Expects a count taken before the load was asked for. A load that finished before the
    // connection broke still counts as success.
    void wait_load(long before) {
        std::unique_lock l(mu);
        if (!wait_on_progress(l, opts.call_timeout, [&] { return loads > before || lost; }))
            throw BrowserError("the page did not finish loading in time");
        if (loads <= before) throw BrowserError("browser lost while loading (" + lost_why + ")");
    }

    std::string log_text() const {
        try {
            // Keeps the end of the log, where the cause of a failure usually stands: of 10,000
            // bytes, the last 4,000. An unreadable log gives "", so it cannot hide the error being
            // reported.
            std::string t = files::read_bytes(profile / "chromium.log");
            return t.size() > 4000 ? t.substr(t.size() - 4000) : t;
        } catch (const std::exception&) {
            return "";
        }
    }

    // The order matters: processes first, so they stop writing; then the connection and its
    // thread; the profile folder last. A second call finds nothing left to do.
    void stop() {
        if (pid > 0) {
            ::kill(-pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
            // Helpers of the group that outlived the leader for a moment.
            const auto end = Clock::now() + std::chrono::seconds(3);
            // Signal 0 only asks whether the group still has a process. The 3 s bound keeps a
            // stuck helper from hanging the teardown.
            while (::kill(-pid, 0) == 0 && Clock::now() < end) {
                ::kill(-pid, SIGKILL);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            pid = -1;
        }
        // The socket is used by the io thread, so it is closed there. If that thread was not
        // started, this handler does not run.
        net::post(ioc, [this] {
            beast::error_code ec;
            ws.next_layer().close(ec);
        });
        if (io.joinable()) {
            // The read fails once the socket is gone, which ends the loop; stop() makes sure.
            const auto end = Clock::now() + std::chrono::seconds(2);
            while (!ioc.stopped() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ioc.stop();
            // The thread uses this object's fields and has to end before they are destroyed;
            // destroying a joinable std::thread would also terminate the program.
            io.join();
        }
        if (!profile.empty()) {
            // Helpers of chromium that are still closing may write a moment longer.
            std::error_code ec;
            // Up to 50 tries with 20 ms between them, about a second in all; errors go into ec,
            // because this runs in a destructor.
            for (int i = 0; i < 50; ++i) {
                fs::remove_all(profile, ec);
                if (!fs::exists(profile, ec)) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            profile.clear();
        }
    }
};

Browser::Browser(Options opts) : d_(std::make_unique<Impl>()) {
    d_->opts = std::move(opts);
    d_->start();  // on failure d_'s destructor ends what was started
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
Browser::~Browser() = default;

// Reads the session without the lock, which holds as long as calls and new_page() come from one
// thread, since attach() alone writes it.
json::Value Browser::call(const std::string& method, json::Value params) {
    return d_->call_on(d_->session, method, params);
}

void Browser::navigate(const std::string& url) {
    // Taken before the call, as the load event can arrive ahead of the reply to it.
    const long before = d_->load_count();
    const json::Value r = call("Page.navigate", {{"url", url}});
    // A navigation that fails, for instance on a refused connection, is still a successful
    // protocol call; the failure shows in this field.
    if (r.contains("errorText") && !r["errorText"].get<std::string>().empty())
        throw BrowserError("navigation to " + url + " failed: " + r["errorText"].get<std::string>());
    d_->wait_load(before);
}

void Browser::reload() {
    const long before = d_->load_count();
    call("Page.reload", {{"ignoreCache", true}});
    d_->wait_load(before);
}

json::Value Browser::eval(const std::string& expr) {
    const json::Value r =
        call("Runtime.evaluate",
             {{"expression", expr}, {"awaitPromise", true}, {"returnByValue", true}, {"userGesture", true}});
    if (r.contains("exceptionDetails")) {
        const json::Value& d = r["exceptionDetails"];
        std::string what = d.value("text", "");
        // The description holds the error's message and stack and replaces the short general text.
        if (d.contains("exception") && d["exception"].contains("description"))
            what = text_of(d["exception"]["description"]);
        throw BrowserError("script failed: " + what + "\n  in: " + expr.substr(0, 300));
    }
    const json::Value res = r.value("result", json::Value::object());
    return res.contains("value") ? res["value"] : json::Value();
}

bool Browser::wait_for(const std::string& expr, std::chrono::milliseconds limit) {
    // The try turns a throwing expression into false, but a syntax error breaks the whole probe
    // and comes out of eval() as BrowserError. A promise would count as true at once because of
    // the "!!".
    const std::string probe = "(() => { try { return !!(" + expr + "); } catch (e) { return false; } })()";
    const auto start = Clock::now();
    for (;;) {
        // Evaluated before the limit is checked, so even a limit of zero gets one try.
        if (eval(probe) == json::Value(true)) return true;
        if (Clock::now() - start >= scaled(limit)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
}

void Browser::set_files(const std::string& selector, const std::vector<fs::path>& files) {
    // The value is not asked for here, so a found element comes back as a handle with an objectId;
    // querySelector's null has none. Dumping the selector as JSON quotes and escapes it for the
    // script.
    const json::Value r =
        call("Runtime.evaluate", {{"expression", "document.querySelector(" + json::Value(selector).dump() + ")"}});
    const json::Value obj = r.value("result", json::Value::object());
    if (!obj.contains("objectId")) throw BrowserError("no element for " + selector);
    json::Value paths = json::Value::array();
    // Relative paths are resolved against the test's working folder.
    for (const auto& f : files) paths.push_back(fs::absolute(f).string());
    call("DOM.setFileInputFiles", {{"files", paths}, {"objectId", obj["objectId"]}});
    call("Runtime.releaseObject", {{"objectId", obj["objectId"]}});
}

void Browser::screenshot(const fs::path& png) {
    const json::Value r = call("Page.captureScreenshot", {{"format", "png"}});
    const auto bytes = hash::base64_decode(r.value("data", ""));
    if (!bytes) throw BrowserError("screenshot data is not base64");
    fs::create_directories(png.parent_path());
    files::write_atomic(png, *bytes);
}

void Browser::expect_http(const std::string& path, int status) {
    std::lock_guard l(d_->mu);
    d_->expected.emplace_back(path, status);
}

void Browser::step(const std::string& name) {
    std::lock_guard l(d_->mu);
    d_->step = name;
    if (d_->trace) std::cerr << "[browser " << d_->since_born() << " ms] " << name << "\n";
}

void Browser::new_page() {
    // Attaches first, so that what the old page did up to the switch of sessions is wiped by
    // forget() as well.
    d_->attach();
    forget();
}

void Browser::forget() {
    std::lock_guard l(d_->mu);
    d_->problems.clear();
    d_->dialogs.clear();
    d_->answers.clear();
    d_->expected.clear();
    d_->requests.clear();
    d_->step.clear();
}

// Goes through the page, so a page that cannot run script also counts as dead. With a silent
// browser the answer takes as long as a call's time-out.
bool Browser::alive() {
    try {
        return eval("1") == json::Value(1);
    } catch (const BrowserError&) {
        return false;
    }
}

std::vector<std::string> Browser::problems() const {
    // Returns a copy made under the lock, as the io thread may add to the list at any time.
    std::lock_guard l(d_->mu);
    return d_->problems;
}

std::vector<Browser::Dialog> Browser::dialogs() const {
    std::lock_guard l(d_->mu);
    return d_->dialogs;
}

std::vector<Browser::Answer> Browser::answers() const {
    std::lock_guard l(d_->mu);
    return d_->answers;
}

std::string Browser::browser_log() const { return d_->log_text(); }
fs::path Browser::profile_dir() const { return d_->profile; }
// Stays the same even if chromium has died by itself, since it is reaped only in stop(); until
// then the system does not reuse the id.
pid_t Browser::process() const { return d_->pid; }

}  // namespace plinvar::testing
