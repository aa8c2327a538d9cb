// Receiving one file from the page into the material folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "app/beneath.hpp"
#include "app/routes.hpp"
#include "app/state.hpp"
#include "core/http.hpp"
#include "core/num.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_paths.hpp"

namespace plinvar::routes::detail {

namespace {

std::string random_tag() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* hex = "0123456789abcdef";
    std::string out;
    auto v = rng();
    for (int i = 0; i < 16; ++i, v >>= 4) out.push_back(hex[v & 15]);
    return out;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

[[noreturn]] void fail(const std::string& what, const fs::path& p) {
    throw fs::filesystem_error(what, p, std::error_code(errno, std::generic_category()));
}

void bad(server::Exchange& ex, const std::string& text) { ex.json(json::Value{{"error", text}}, 400); }

// The relative path an upload is stored under, cleaned as the shared safe
// path rule cleans it but keeping every character a Linux name may hold (a
// name the native picker would copy in, like "12:30:05", is stored as it
// is): empty when it leaves the folder, is no text, holds control
// characters, or is too deep or too long.
std::string upload_rel(std::string_view raw) {
    if (!text::is_valid_utf8(raw)) return "";
    const std::string s = text::replace_all(raw, "\\", "/");
    if (!s.empty() && s.front() == '/') return "";
    const std::u32string cps = text::to_u32(s);
    if (cps.size() >= 2 && cps[1] == U':') return "";  // a drive letter
    std::vector<std::string> kept;
    for (const std::string& raw_piece : text::split(s, "/")) {
        std::string piece = text::strip(raw_piece);
        if (piece.empty() || piece == ".") continue;
        // Only dots and blanks (". .", "..") would trim away to nothing.
        if (piece.find_first_not_of(". ") == std::string::npos) return "";
        piece.resize(piece.find_last_not_of(". ") + 1);
        for (unsigned char c : piece)
            if (c < 32) return "";
        if (piece.size() > layout::MAX_COMPONENT_BYTES) return "";
        kept.push_back(std::move(piece));
    }
    if (kept.empty() || kept.size() > layout::MAX_REL_DEPTH) return "";
    return text::join(kept, "/");
}

// Names the material folder keeps for the system itself: stored, they would
// never be listed (or would overwrite the arrival index).
std::optional<std::string> reserved(const std::string& rel) {
    const auto parts = text::split(rel, "/");
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        if (!parts[i].empty() && parts[i].front() == '_')
            return "文件夹「" + parts[i] + "」以 _ 开头，是系统自用的，改个名字再传";
    const std::string& name = parts.back();
    if (name == state::SEEN_INDEX || is_upload_temp(name)) return "「" + name + "」是系统自用的文件名，改个名字再传";
    return std::nullopt;
}

void upload_route(server::Exchange& ex) {
    const std::string raw = text::decode_lossy(http::unescape(ex.req.header("X-Filename")));
    if (text::strip(raw).empty()) return bad(ex, "缺少 X-Filename");
    long long n = 0;
    if (ex.req.has_header("Content-Length")) {
        const auto v = num::parse_int(ex.req.header("Content-Length"));
        if (!v) return bad(ex, "Content-Length 不对");
        n = *v;
    }
    if (n <= 0 || n > MAX_UPLOAD) return bad(ex, "文件大小非法：" + std::to_string(n));
    const server::Folder& folder = ex.ctx.material(ex.req.header("X-Mode"));
    if (refuse_outside(ex, folder)) return;
    const std::string rel = upload_rel(raw);
    if (rel.empty()) return bad(ex, "路径不合法：" + text::left(raw, 120));
    if (const auto why = reserved(rel)) return bad(ex, *why);
    // What a Mac leaves beside the clips ("._clip.mp4", ".Trashes/...") is
    // passed over like on every other road: nothing is stored.
    if (ffmpeg::is_hidden_below(rel))
        return ex.json(json::Value{{"ok", true}, {"name", rel}, {"bytes", 0}, {"skipped", true}});
    // Every level is made and entered without following a link: a link in
    // the material folder (or one planted while the upload runs) never leads
    // the file out of the workspace.
    auto linked = [](const std::system_error& e) { return e.code().value() == ELOOP || e.code().value() == ENOTDIR; };
    beneath::Fd base, dir;
    try {
        const beneath::Fd root = ex.ctx.root.open();
        base = beneath::make_dirs(root.get(), folder.real.lexically_relative(ex.ctx.root.real).string());
    } catch (const std::system_error& e) {
        if (!linked(e)) throw;
        refuse_outside(ex, folder, true);
        return;
    }
    try {
        const auto slash = rel.rfind('/');
        dir = beneath::make_dirs(base.get(), slash == std::string::npos ? "" : rel.substr(0, slash));
    } catch (const std::system_error& e) {
        if (!linked(e)) throw;
        return bad(ex, "路径不合法：" + text::left(raw, 120));
    }
    const std::string leaf = rel.substr(rel.rfind('/') + 1);
    ex.expect_upload(static_cast<std::uint64_t>(n));

    // The bytes go to a fresh temporary file beside the target, which takes
    // the target's name only once every byte has arrived: an interrupted
    // upload leaves the old file, and a file hard-linked elsewhere (a running
    // job's frozen material) is replaced, never rewritten.
    const std::string tmp = std::string(UPLOAD_TEMP_PREFIX) + random_tag() + ".part";
    Fd out;
    out.fd = ::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out.fd < 0) fail("open", folder.real / rel);
    bool kept = false;
    struct Cleanup {
        int dirfd;
        const std::string& tmp;
        bool& kept;
        ~Cleanup() {
            if (!kept) ::unlinkat(dirfd, tmp.c_str(), 0);
        }
    } cleanup{dir.get(), tmp, kept};

    long long got = 0;
    while (got < n) {
        const long long want = std::min<long long>(1 << 20, n - got);
        const std::string chunk = ex.read_body(static_cast<std::size_t>(want));
        if (chunk.empty()) break;
        std::size_t off = 0;
        while (off < chunk.size()) {
            const ssize_t w = ::write(out.fd, chunk.data() + off, chunk.size() - off);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) fail("write", folder.real / rel);
            off += static_cast<std::size_t>(w);
        }
        got += static_cast<long long>(chunk.size());
        if (static_cast<long long>(chunk.size()) < want) break;  // the client ended its side early
    }
    if (got != n) return bad(ex, "上传中断");
    if (::fsync(out.fd) != 0) fail("fsync", folder.real / rel);
    if (::renameat(dir.get(), tmp.c_str(), dir.get(), leaf.c_str()) != 0) fail("rename", folder.real / rel);
    kept = true;
    ex.json(json::Value{{"ok", true}, {"name", rel}, {"bytes", got}});
}

}  // namespace

void install_upload() { server::set_put("/api/upload", upload_route); }

}  // namespace plinvar::routes::detail
