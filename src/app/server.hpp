#pragma once
// The local HTTP server the web page talks to: a listener on 127.0.0.1, one
// detached thread per connection answering one request (HTTP/1.0, then the
// connection closes), the answer operations every route uses, the Host check
// and the same-site guard for writes, and the dispatch tables that the routes
// fill.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/beneath.hpp"
#include "core/json.hpp"
#include "model/layout.hpp"

namespace plinvar::server {

namespace fs = std::filesystem;

inline constexpr std::string_view SERVER_VERSION = "zorv/0.1";
inline constexpr std::string_view LOCAL_ORIGINS[] = {"127.0.0.1", "localhost", "[::1]", "::1"};
inline constexpr std::string_view CSRF_TEXT = "这个请求不是从Plinvar的页面发出来的，已拦下";

using Headers = std::vector<std::pair<std::string, std::string>>;
// Query key -> its values in order; routes read the first.
using QueryMap = std::map<std::string, std::vector<std::string>>;

// "+" as a blank, percent escapes decoded as UTF-8 (invalid bytes become
// U+FFFD), pairs without "=" or with an empty value dropped.
QueryMap parse_query(std::string_view query);
// Request target -> (path, query): scheme and host dropped, fragment dropped.
std::pair<std::string, std::string> split_target(std::string_view target);
// The plain and the encoded file name of a download's Content-Disposition.
std::string plain_filename(std::string_view name);
std::string encoded_filename(std::string_view name);
// MIME type by extension (any letter case); application/octet-stream when unknown.
std::string mime_type(const fs::path& name);

struct Request {
    std::string method;
    std::string target;
    std::string path;
    std::string query;
    Headers headers;
    QueryMap params;
    // First header of that name (any case); empty when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
    // First value of a query key.
    std::optional<std::string> param(std::string_view key) const;
};

// A present Host must name the loopback host with the server's port
// (port-less only on port 80); an absent Host passes.
bool host_ok(const Request& req, unsigned short port);
// Writes must come from the program's own page: Sec-Fetch-Site, when given,
// is "same-origin"; Origin, when given, is http on a loopback host and this
// port; without Origin, a Referer must carry that origin. Nothing given
// passes. Throws std::invalid_argument for an Origin with unbalanced brackets.
bool same_site_ok(const Request& req, unsigned short port);

struct Context;
class Connection;
struct Folder;

// One request and its connection: the answer operations of the routes.
class Exchange {
public:
    Exchange(const Request& req, Connection& conn, const Context& ctx);
    const Request& req;
    const Context& ctx;
    // The parsed JSON body of a POST ({} when it had none).
    json::Value body = json::Value::object();

    // The whole answer as JSON on one line, non-ASCII kept.
    void json(const json::Value& obj, int code = 200);
    // The file `rel` below `folder`, opened once without following a link at
    // any component and streamed in reads of at most 1 MiB; 404 when it is
    // not a regular file reached that way.
    void file(const Folder& folder, std::string_view rel, bool download = false);
    // Streams an open file (already checked to be a regular file by fstat)
    // under the name `name`.
    void send_file(int fd, std::string_view name, bool download = false);
    // Raw answer pieces for routes that stream their own body.
    void begin(int code);
    void header(std::string_view name, std::string_view value);
    void end_headers();
    // True once the header block has gone out.
    bool answered() const { return answered_; }
    void write(std::string_view bytes);
    // Reads up to n body bytes (fewer only when the client closes first);
    // a body that trickles below its minimum rate fails with ETIMEDOUT.
    std::string read_body(std::size_t n);
    // An upload announces its whole size: its minimum rate grows with it, so
    // that every upload ends within the upload window after its grace.
    void expect_upload(std::uint64_t total);
    // Claims one of the server's upload slots for this request (released
    // with the connection); false when all are taken.
    bool take_upload_slot();
    // Claims one of the server's few slots for heavy work (released with the
    // connection); when none is free, answers 503 and returns false.
    bool take_heavy_slot();
    // Gives the heavy slot back once the heavy part is done (an archive
    // made, now only sent): a slow reader of the answer never holds it.
    void release_heavy_slot();
    // True once the client has closed its side: a request waiting its turn
    // for heavy work has nobody to answer.
    bool client_gone();

private:
    Connection& conn_;
    std::string head_;
    bool answered_ = false;
};

// No descriptor could be had: the process (or the system) is at its limit
// of open files. Not a std::system_error, so no route takes it for a file
// that is missing; the request is answered 503 with NO_DESCRIPTORS_TEXT.
struct OutOfDescriptors : std::runtime_error {
    OutOfDescriptors() : std::runtime_error("out of file descriptors") {}
};
inline bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

using Handler = std::function<void(Exchange&)>;

// Headers on every answer: the page is never shown inside another page's
// frame, and no answer is sniffed into another type.
inline constexpr std::pair<std::string_view, std::string_view> GUARD_HEADERS[] = {
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy", "frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
};
inline constexpr std::string_view BUSY_UPLOADS_TEXT = "同时上传的请求太多了，等一会儿再试";
inline constexpr std::string_view BUSY_HEAVY_TEXT = "手头的重活太多了（打包、检查素材、读模板库），等一会儿再试";
inline constexpr std::string_view NO_DESCRIPTORS_TEXT = "程序同时打开的文件太多了，等一会儿再试";
inline constexpr std::string_view CHUNKED_TEXT = "请求要带 Content-Length（不收分块传输的内容）";

// A GET route as registered: where it stands in the dispatch and what it is.
struct GetRoute {
    std::string path;
    int order = 0;             // routes are tried from the lowest order up
    bool prefix = false;       // takes every path that begins with `path`
    bool side_effect = false;  // does more than read: refused to another site's page
};

// Route tables, filled before the server starts. Registering a GET path
// again replaces it; two GET paths with one order throw std::logic_error.
// "/" also answers "/index.html".
void set_get(const GetRoute& route, Handler h);
void set_post(std::string_view path, Handler h);
void set_put(std::string_view path, Handler h);
// The registered GET routes in dispatch order.
std::vector<GetRoute> get_routes();
// Empties the three tables (the page routes come back with the next Server).
void clear_routes();

struct Options {
    fs::path program_folder;  // empty: proc::bundle_root()
    layout::Workspace workspace{"."};
    // Open connections in all and from one peer address (both narrowed to
    // fit the soft limit of open files when the server is made). A newcomer beyond
    // either cap makes room by evicting the connection (of that peer, at the
    // peer's cap) that has waited longest on its client without progress;
    // only when none waits on its client is it turned away with a short 503.
    std::size_t max_connections = 512;
    std::size_t max_per_peer = 384;
    // Uploads receiving their body at once; one more gets 503 before a byte
    // of its body is read. Small JSON bodies take no slot.
    std::size_t max_uploads = 32;
    // At the upload cap, an upload older than this whose rate is the lowest
    // gives way to a newcomer; when all are younger, the slowest one that
    // trickles below body_min_rate after its first second does.
    std::chrono::milliseconds upload_grace{5000};
    // Requests doing heavy work at once (packing, checking the material,
    // hashing the library, the chooser), in all and from one peer; one
    // more gets a short 503 at once.
    std::size_t max_heavy = 8;
    std::size_t max_heavy_per_peer = 6;
    // The whole request head must arrive within this time.
    std::chrono::milliseconds head_timeout{10000};
    std::size_t head_limit = 16384;
    // The longest any one read or write may wait.
    std::chrono::milliseconds io_timeout{600000};
    // A body must keep up this average rate after the grace time; a client
    // that trickles is cut off.
    std::size_t body_min_rate = 1024;  // bytes per second
    std::chrono::milliseconds body_grace{20000};
    // An upload must in any case end within this time after its grace: its
    // minimum rate is its announced size over this window when that is more.
    std::chrono::milliseconds upload_window{600000};
    // An answer must be taken by its client at this average rate after the
    // grace time (bytes the client acknowledged, not bytes queued for it).
    std::size_t send_min_rate = 1024;  // bytes per second
    std::chrono::milliseconds send_grace{20000};
    std::size_t max_json_body = 1u << 20;  // larger POST bodies get 413 unread
};

// A folder the routes read, pinned when the server starts: its real path
// then, so a link that stood there at start (an output folder moved to
// another disk on purpose) is followed once, here, and announced; every
// request reaches the folder by that path with no link at any component, so
// a link planted later leads nowhere.
struct Folder {
    fs::path path;         // as configured
    fs::path real;         // absolute, links resolved at start
    bool outside = false;  // leads out of the workspace: never written or emptied by a route
    // The folder, reached without links; throws std::system_error (ENOENT
    // when it is gone, ELOOP when a link took its place), OutOfDescriptors
    // when no descriptor is left.
    beneath::Fd open() const;
};
// `p` pinned as a folder of the workspace whose real root is `root_real`.
Folder pin(const fs::path& p, const fs::path& root_real);
// Opens the regular file `rel` below `folder` once, without following a
// link at any component: 0, or the refusal's errno (ELOOP for a link on the
// way, EISDIR for anything but a regular file). Throws OutOfDescriptors.
int open_regular(const Folder& folder, std::string_view rel, beneath::Fd& out);

// Shared, read-only after start.
struct Context {
    Options opts;
    unsigned short port = 0;
    // The workspace and its folders, and the program folder.
    Folder root, input, dub_input, templates, output, work, program;
    // The voice previews below the program folder, pinned like the others.
    Folder voice_previews;
    // Below the program folder: app.ico and icon512.png, or their packaging
    // copies when missing at start.
    std::string icon_file, icon_png;
    // The material folder a mode names: exactly "dub" picks the videos to re-voice.
    const Folder& material(std::string_view mode) const { return mode == "dub" ? dub_input : input; }
};

// Raises the soft limit of open files to the hard limit, so that the
// connection caps (kept within the soft limit when a server is made) are
// as wide as the machine allows; returns the limit now in force.
std::size_t raise_descriptor_limit();

class Server {
public:
    // Binds 127.0.0.1:port (0: any free port) and listens; throws
    // std::system_error when the port cannot be bound.
    explicit Server(unsigned short port, Options opts = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    unsigned short port() const;
    const Context& context() const;
    // The accept loop, until shutdown() is called from another thread.
    void run();
    // Ends the accept loop and returns once it has ended.
    void shutdown();

    struct State;  // shared with the connection threads

private:
    std::shared_ptr<State> st_;
};

}  // namespace plinvar::server

namespace plinvar::server {

// ---- server start ----

// One start-up line for each workspace folder that leads out of the
// workspace (a link the user set, such as the output folder on another disk).
std::vector<std::string> folder_notes(const Context& ctx);

// True when a TCP connection to 127.0.0.1:port succeeds within `timeout`.
bool port_taken(unsigned short port, std::chrono::milliseconds timeout = std::chrono::seconds(2));

// The running executable's path, fixed at the first call.
const fs::path& self_exe();
// The program's signature taken at start (name, size and mtime of the
// executable); code_stale() is true once the executable was rebuilt.
void fix_boot_signature();
bool code_stale();

// The instance file in the user root that lets a second start recognise us.
inline constexpr std::string_view INSTANCE_FILE = ".instance.json";

struct ServeHooks {
    Options server;  // workspace is replaced by the prepared one
    // Opens the window 0.8 s after binding; default: desktop::open_and_watch.
    std::function<void(const std::string& url, const std::shared_ptr<Server>& srv)> open_window;
    bool catch_sigint = true;
    fs::path user_root;  // empty: dist::user_root()
};

// Installs the job as the progress sink, prepares the workspace, refuses a
// taken port (1), binds, announces, opens the window when asked and serves
// on the calling thread until shut down or interrupted (0). Other failures
// propagate.
int serve(const std::string& workspace = ".", unsigned short port = 8777, bool open_browser = true,
          ServeHooks hooks = {});
// The server of the running serve() (for the quit and install routes).
std::shared_ptr<Server> running();

}  // namespace plinvar::server

namespace plinvar::job {
class Job;
}

namespace plinvar::server {

// ---- dub job ----

// The body of a dub job, on the job's thread: re-voices the one video of
// `material` into English. Its whole outcome lies in the job (state, report,
// error, log). An empty out_dir means work / "output".
void _run_dub(job::Job& job, const fs::path& material, const fs::path& work, const json::Value& opts,
              const fs::path& out_dir = {});
// The same on the process's one job.
void _run_dub(const fs::path& material, const fs::path& work, const json::Value& opts, const fs::path& out_dir = {});

}  // namespace plinvar::server
