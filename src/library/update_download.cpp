// Verified downloads, the template pack install and the package hand-off.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/files.hpp"
#include "core/hash.hpp"
#include "core/http.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "library/library.hpp"
#include "library/update.hpp"
#include "library/update_internal.hpp"
#include "model/dist.hpp"
#include "model/layout.hpp"

namespace plinvar::update {

using namespace detail;

namespace {

// Fetches update files over HTTP, checks each against a size cap and a SHA-256 digest, and renames
// it into place only once both hold. Both update paths look up an entry, insist on a digest, then
// go through the same download routine; the template pack is further parsed and rewritten before
// it replaces the installed one, while the program package is only stored and its path remembered.
// That path is shared state behind a mutex, and it is what the later hand-off step reads. One
// atomic flag per kind of update refuses overlapping runs, and failures inside the guarded part of
// an update come back as a result object instead of an exception.
const char* const TOO_BIG = "这个更新包大得不正常，停了";
const char* const MISMATCH = "下载的文件校验对不上 —— 可能传坏了，也可能被人动过手脚";
const char* const NO_DIGEST = "更新包没有校验值，不下载";
const char* const BUSY = "已经在更新了，等这一次完成";
const char* const NOT_A_PACK = "这个文件不像模板包";

// A "zorv-dl-" file beside the target, removed unless it was moved into place.
class TempDownload {
public:
    explicit TempDownload(const fs::path& folder) {
        // The temporary sits in the target's own folder so that the final rename stays on one
        // filesystem, where it replaces the target in a single step.
        std::string pattern = (folder / "zorv-dl-XXXXXX").string();
        fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd_ < 0) throw UpdateError("建不了下载文件：" + std::string(std::strerror(errno)));
        // mkostemp fills in the X's inside pattern, so the real name is known only after the call.
        path_ = pattern;
    }
    ~TempDownload() {
        close_quietly();
        // An empty path_ means move_to has succeeded; otherwise every early exit, exceptions
        // included, removes the partial file here.
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TempDownload(const TempDownload&) = delete;
    TempDownload& operator=(const TempDownload&) = delete;

    // false with errno set when the disk refused.
    bool write(std::string_view piece) {
        while (!piece.empty()) {
            ssize_t n = ::write(fd_, piece.data(), piece.size());
            if (n < 0) {
                // A signal that interrupts the call before anything was written is not a failure,
                // so the same bytes are tried again.
                if (errno == EINTR) continue;
                return false;
            }
            // write may take fewer bytes than offered: with 10 offered and 4 taken, the loop goes
            // round again with the remaining 6.
            piece.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    void finish() {
        int fd = fd_;
        // Cleared before closing so the destructor cannot close the same number again, which by
        // then could belong to another thread's file.
        fd_ = -1;
        // The data is forced to disk before move_to gives it the final name, so a crash cannot
        // leave that name on a half-written file.
        if (::fsync(fd) != 0 || ::close(fd) != 0)
            throw UpdateError("写不完下载文件：" + std::string(std::strerror(errno)));
    }
    void move_to(const fs::path& dst) {
        if (::rename(path_.c_str(), dst.c_str()) != 0)
            throw UpdateError("放不到位：" + std::string(std::strerror(errno)));
        path_.clear();
    }

private:
    void close_quietly() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
    fs::path path_;
};

// Marks one kind of update as running for the scope; a second one is refused.
class BusyFlag {
public:
    // exchange returns the old value in one atomic step, so of two callers racing on a clear flag
    // exactly one sees false and holds it.
    explicit BusyFlag(std::atomic<bool>& flag) : flag_(flag), held_(!flag.exchange(true)) {}
    ~BusyFlag() {
        // A refused caller must leave the flag alone, or it would unlock the run that is still
        // going.
        if (held_) flag_ = false;
    }
    bool held() const { return held_; }

private:
    std::atomic<bool>& flag_;
    bool held_;
};

json::Value failure(const std::string& message) {
    json::Value a = json::Value::object();
    a["ok"] = false;
    a["error"] = message;
    return a;
}

// The digest an entry names: "sha256", else "sha".
std::string digest_of(const json::Value& entry) {
    json::Value d = member(entry, "sha256");
    if (!json::truthy(d)) d = member(entry, "sha");
    // A value that is not a string goes through its text form, and a missing one gives "", which
    // is_sha256_hex then rejects.
    return d.is_string() ? d.get<std::string>() : text_or_empty(d);
}

bool is_sha256_hex(std::string_view s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

class XdgShell : public PlatformShell {
public:
    void show_folder(const fs::path& folder) override {
        try {
            proc::show_folder(folder);
        } catch (const proc::ToolStartError& e) {
            // Turned into an UpdateError so the user gets a readable sentence with the system's
            // reason.
            throw UpdateError("打不开文件夹：" + std::string(std::strerror(e.error_code)));
        }
    }
};

}  // namespace

std::shared_ptr<PlatformShell> desktop_shell() { return std::make_shared<XdgShell>(); }

Updater::Updater(Settings settings, std::shared_ptr<PlatformShell> shell)
    : settings_(std::move(settings)), shell_(std::move(shell)) {}

Updater& updater() {
    static std::once_flag once;
    static std::unique_ptr<Updater> instance;
    // Construction waits for the first use and happens once even when several threads arrive
    // together; if it throws, the next call tries again.
    std::call_once(once, [] { instance = std::make_unique<Updater>(Settings::from_env()); });
    return *instance;
}

fs::path Updater::download_dir() const { return dist::user_root() / std::string(DOWNLOAD_DIR_NAME); }

std::string app_package_name(std::string_view url) {
    auto parts = split_url(url);
    if (!parts) return std::string(FALLBACK_APP_NAME);
    const std::string& path = parts->path;
    const size_t slash = path.rfind('/');
    // Decoding comes before the checks below, so an encoded separator is caught too: "a%2Fb.zip"
    // becomes "a/b.zip" and gets the fallback name, while "app%201.zip" becomes "app 1.zip" and is
    // kept.
    const std::string name = http::unescape(slash == std::string::npos ? path : path.substr(slash + 1));
    if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos || layout::safe_rel(name) != name || text::length(name) > MAX_APP_NAME)
        return std::string(FALLBACK_APP_NAME);
    return name;
}

std::string howto() {
    return "关掉Plinvar，解压这个包覆盖原来的安装目录，再启动 Plinvar。素材和成片在「" + dist::user_root().string() +
           "」里，不会被动到。";
}

fs::path Updater::download(const std::string& url, const std::string& want_sha, const fs::path& dst,
                           std::optional<int64_t> limit) const {
    settings_.ensure();
    if (!safe_url(url)) throw UpdateError("更新地址必须是 https");
    const int64_t cap = limit.value_or(settings_.max_bytes);
    // A bare file name such as "a.zip" has an empty parent, which stands for the current folder.
    const fs::path folder = dst.parent_path().empty() ? fs::path(".") : dst.parent_path();
    fs::create_directories(folder);

    TempDownload tmp(folder);
    hash::Sha256 sha;
    int64_t total = 0;
    bool too_big = false;
    int write_errno = 0;

    http::Request req = get_request(settings_, url);
    req.deadline = DOWNLOAD_DEADLINE;
    req.on_piece = [&](std::string_view piece) {
        total += static_cast<int64_t>(piece.size());
        // Counted before the piece is hashed or written, so the file never grows past the cap.
        // With a cap of 100, pieces of 60 and 40 pass; 60 and 41 stop the transfer with 60 on
        // disk.
        if (total > cap) {
            too_big = true;
            return false;
        }
        sha.update(piece);
        if (!tmp.write(piece)) {
            // Saved at once, because later calls during the transfer's shutdown may overwrite
            // errno.
            write_errno = errno;
            return false;
        }
        return true;
    };
    http::Response resp;
    try {
        resp = http::send(req);
    } catch (const http::HttpError& e) {
        // Returning false from on_piece surfaces here as a transfer error, so the two flags are
        // asked first to report the real cause.
        if (too_big) throw UpdateError(TOO_BIG);
        if (write_errno) throw UpdateError("写不进下载文件：" + std::string(std::strerror(write_errno)));
        throw UpdateError(std::string("下载失败：") + e.what());
    }
    if (!resp.ok()) throw UpdateError(status_error(resp.status));
    tmp.finish();
    // The digest covers the bytes as they arrived, and want_sha may be in either letter case. An
    // empty want_sha skips the comparison; both callers in this file demand 64 hex digits
    // beforehand.
    if (!want_sha.empty() && sha.hex_digest() != text::lower(want_sha)) throw UpdateError(MISMATCH);
    tmp.move_to(dst);
    return dst;
}

json::Value Updater::update_templates(const json::Value& given) {
    BusyFlag busy(pack_busy_);
    if (!busy.held()) return failure(BUSY);
    settings_.ensure();
    // With no usable entry from the caller, a fresh check supplies one. This runs outside the try
    // below, so what it throws reaches the caller.
    const json::Value entry = json::truthy(given) ? given : check_with_entries().templates_entry;
    const json::Value url = member(entry, "url");
    if (!json::truthy(url)) return failure("没有可更新的模板包");
    const std::string digest = digest_of(entry);
    if (!is_sha256_hex(digest)) return failure(NO_DIGEST);

    const fs::path target = dist::user_root() / std::string(library::PACK_NAME);
    // All work happens on this sibling file, so the installed pack stays untouched until the last
    // rename.
    const fs::path staging = fs::path(target.string() + ".new");
    try {
        download(text_form(url), digest, staging, std::min(settings_.max_bytes, PACK_CAP));
        const std::string raw = files::read_bytes(staging);
        if (!text::is_valid_utf8(raw)) throw UpdateError("模板包不是合法的 UTF-8 文本");
        json::Value pack;
        try {
            pack = json::parse(raw);
        } catch (const json::ParseError& e) {
            throw UpdateError(std::string("模板包不是合法的 JSON：") + e.what());
        }
        // The library reads "video" and "script" as lists; at least one must hold something.
        if (!pack.is_object()) throw UpdateError(NOT_A_PACK);
        size_t count = 0;
        for (const char* key : {"video", "script"}) {
            const json::Value v = member(pack, key);
            // A missing or null list is allowed, but any other non-list is refused. Three videos
            // and no "script" key give a count of 3.
            if (v.is_null()) continue;
            if (!v.is_array()) throw UpdateError(NOT_A_PACK);
            count += v.size();
        }
        if (count == 0) throw UpdateError(NOT_A_PACK);
        // Only an absent key is filled in, first from the entry's version and then with a fixed
        // label; a version the pack already states is kept.
        if (!pack.contains("version")) {
            const json::Value v = member(entry, "version");
            pack["version"] = json::truthy(v) ? v : json::Value("自定义");
        }
        const std::string line = json::to_line(pack);
        // The pack is stored again as one line, possibly with an added version, so the installed
        // file need not match the entry's digest any more.
        files::write_atomic(staging, line);
        if (::rename(staging.c_str(), target.c_str()) != 0)
            throw UpdateError("放不到位：" + std::string(std::strerror(errno)));
        json::Value a = json::Value::object();
        a["ok"] = true;
        a["version"] = pack["version"];
        a["count"] = count;
        a["path"] = target.string();
        return a;
    } catch (const std::exception& e) {
        std::error_code ec;
        // The error_code form does not throw, so a failed clean-up cannot hide the message being
        // returned.
        fs::remove(staging, ec);
        return failure(e.what());
    }
}

json::Value Updater::download_app(const json::Value& given) {
    // This flag is separate from the template pack's, so one update of each kind may run at the
    // same time.
    BusyFlag busy(app_busy_);
    if (!busy.held()) return failure(BUSY);
    settings_.ensure();
    const json::Value entry = json::truthy(given) ? given : check_with_entries().app_entry;
    const json::Value url = member(entry, "url");
    if (!json::truthy(url)) return failure("没有可更新的程序包");
    const std::string digest = digest_of(entry);
    if (!is_sha256_hex(digest)) return failure(NO_DIGEST);
    try {
        const std::string url_text = text_form(url);
        const fs::path dir = download_dir();
        fs::create_directories(dir);
        auto target = layout::resolve_under(dir, app_package_name(url_text));
        // A name that does not resolve inside the download folder is replaced by the fixed one,
        // and the update stops if that fails as well.
        if (!target) target = layout::resolve_under(dir, FALLBACK_APP_NAME);
        if (!target) throw UpdateError("更新包的存放位置不对");
        download(url_text, digest, *target);
        {
            std::lock_guard<std::mutex> lock(last_mu_);
            // Set only after the verified file is in place, so a failed download leaves the
            // earlier path as it was.
            last_app_ = *target;
        }
        json::Value a = json::Value::object();
        a["ok"] = true;
        a["path"] = target->string();
        const json::Value v = member(entry, "version");
        a["version"] = v;
        a["can_install"] = true;
        a["howto"] = howto();
        return a;
    } catch (const std::exception& e) {
        return failure(e.what());
    }
}

std::optional<fs::path> Updater::installer_ready() const {
    settings_.ensure();
    std::lock_guard<std::mutex> lock(last_mu_);
    std::error_code ec;
    // The file is looked up again on each call, since it may have been deleted or moved after the
    // download.
    if (last_app_ && fs::is_regular_file(*last_app_, ec)) return last_app_;
    return std::nullopt;
}

json::Value Updater::run_installer() {
    auto exe = installer_ready();
    if (!exe) return failure("还没下好新版 —— 先点「下载新版」");
    try {
        // Nothing is executed: the folder holding the package is opened, and the user unpacks it
        // as howto() describes.
        shell_->show_folder(exe->parent_path());
    } catch (const std::exception& e) {
        return failure(e.what());
    }
    json::Value a = json::Value::object();
    a["ok"] = true;
    a["path"] = exe->string();
    a["name"] = exe->filename().string();
    return a;
}

void Updater::open_download_dir() {
    settings_.ensure();
    const fs::path dir = download_dir();
    // Created first because nothing may have been downloaded yet. Errors here are thrown, unlike
    // in run_installer, which returns them.
    fs::create_directories(dir);
    shell_->show_folder(dir);
}

// These free functions all go through the one shared Updater, which is what makes the busy flags
// and the remembered package hold across callers.
json::Value check() { return updater().check(); }
json::Value update_templates(const json::Value& entry) { return updater().update_templates(entry); }
json::Value download_app(const json::Value& entry) { return updater().download_app(entry); }
std::optional<fs::path> installer_ready() { return updater().installer_ready(); }
json::Value run_installer() { return updater().run_installer(); }
void open_download_dir() { updater().open_download_dir(); }

}  // namespace plinvar::update
