#pragma once
// The updater: asks the update service which application package and
// template pack are newest, downloads them with a required SHA-256 digest,
// installs the template pack and stores the application package for the
// user to install by hand. Nothing downloaded is ever run or unpacked.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace plinvar::update {

namespace fs = std::filesystem;

struct UpdateError : error::Error {
    using error::Error::Error;
};

inline constexpr std::string_view USER_AGENT = "zorv-update/1";
// Folder under the user root that receives application packages.
inline constexpr std::string_view DOWNLOAD_DIR_NAME = "更新包";
// Path of the manifest on the update service.
inline constexpr std::string_view MANIFEST_PATH = "/brenvik/manifest.json";
// Name of a package whose address gives no usable file name.
inline constexpr std::string_view FALLBACK_APP_NAME = "Plinvar-新版.zip";

inline constexpr int64_t MIB = 1024 * 1024;
inline constexpr int64_t MANIFEST_CAP = MIB;   // the manifest is small JSON
inline constexpr int64_t PACK_CAP = 64 * MIB;  // the pack is parsed in memory
inline constexpr int MAX_REDIRECTS = 5;
inline constexpr std::chrono::seconds DOWNLOAD_DEADLINE{3600};  // a whole package download, however slow
// A package name longer than this (code points) falls back to FALLBACK_APP_NAME.
inline constexpr size_t MAX_APP_NAME = 128;

// Settings from the environment. A value that does not convert is kept in
// `error`, and every use of the updater fails with it.
struct Settings {
    std::string manifest_url;        // ZORV_UPDATE_URL, exactly as set
    double net_timeout = 10.0;       // ZORV_UPDATE_TIMEOUT: seconds per connect and per read
    int64_t max_bytes = 1024 * MIB;  // ZORV_UPDATE_MAX_MB, in MiB
    std::string error;

    static Settings from_env();
    void ensure() const;  // throws UpdateError(error) when a setting was bad
};

// Shows things to the user on the desktop; tests substitute a recorder.
class PlatformShell {
public:
    virtual ~PlatformShell() = default;
    // Opens a file-manager window on `folder` without waiting for it.
    virtual void show_folder(const fs::path& folder) = 0;
};

// The program's one folder opener (proc::show_folder).
std::shared_ptr<PlatformShell> desktop_shell();

// What the check tells the page, plus the manifest entries behind its offers
// (null when that kind is not offered) so a download verifies against the
// manifest's own digest.
struct CheckResult {
    json::Value answer;
    json::Value app_entry;
    json::Value templates_entry;
};

class Updater {
public:
    explicit Updater(Settings settings, std::shared_ptr<PlatformShell> shell = desktop_shell());

    const Settings& settings() const { return settings_; }

    // {"app_version", "pack_version", "app", "templates", "offline", "error"}.
    // Never fails after the settings check: fetch or manifest trouble answers offline.
    json::Value check() const;
    CheckResult check_with_entries() const;

    // GET `url` and parse it as JSON (an empty body reads as {}). Throws UpdateError.
    json::Value get_json(const std::string& url) const;

    // Streams `url` into `dst` through a "zorv-dl-" temporary file beside it,
    // stopping once more than `limit` bytes (default max_bytes) arrived, and
    // verifies the SHA-256 against `want_sha` (case-blind) when that is not
    // empty. On any failure `dst` is untouched and no temporary file remains.
    fs::path download(const std::string& url, const std::string& want_sha, const fs::path& dst,
                      std::optional<int64_t> limit = std::nullopt) const;

    // Answers {"ok": true, ...} or {"ok": false, "error": ...}. A null or
    // empty `entry` means: take the one the update check offers.
    json::Value update_templates(const json::Value& entry = json::Value());
    json::Value download_app(const json::Value& entry = json::Value());
    // The package downloaded last in this process, when its file still exists.
    std::optional<fs::path> installer_ready() const;
    // Shows the package's folder so the user can unpack it.
    json::Value run_installer();
    // Creates the update folder and shows it.
    void open_download_dir();

    fs::path download_dir() const;

private:
    Settings settings_;
    std::shared_ptr<PlatformShell> shell_;
    mutable std::mutex last_mu_;
    std::optional<fs::path> last_app_;
    std::atomic<bool> pack_busy_{false};
    std::atomic<bool> app_busy_{false};
};

// The process-wide updater; its settings are read on first use.
Updater& updater();

std::string current_app_version();
// The installed pack's version; "随包" without a pack file in the user root,
// "自定义" when that file has no usable version or cannot be read.
std::string current_pack_version();

// Dotted whole numbers ("1.0.2" -> {1, 0, 2}); nothing when any part is not one.
std::optional<std::vector<long long>> ver(const json::Value& v);
// Whether a manifest entry (with version, url and sha256) is newer than `cur`.
bool should_offer(const json::Value& entry, const std::string& cur);
// https to any host, or http to 127.0.0.1, ::1 or localhost.
bool safe_url(std::string_view url);

// File name for an application package from its address: the last path
// segment, percent-decoded, when it is one plain, visible file name.
std::string app_package_name(std::string_view url);
// What the user does with a downloaded application package.
std::string howto();

// Forwarders to updater().
json::Value check();
json::Value update_templates(const json::Value& entry = json::Value());
json::Value download_app(const json::Value& entry = json::Value());
std::optional<fs::path> installer_ready();
json::Value run_installer();
void open_download_dir();

}  // namespace plinvar::update
