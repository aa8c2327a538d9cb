#pragma once
// A user root in a temporary folder and a stand-in update service.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "core/json.hpp"
#include "library/update.hpp"
#include "support/scoped_env.hpp"
#include "support/standin_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_limit.hpp"

namespace plinvar::testing {

class RecordingShell : public update::PlatformShell {
public:
    void show_folder(const std::filesystem::path& folder) override { shown.push_back(folder); }
    std::vector<std::filesystem::path> shown;
};

struct UpdateFixture {
    TempDir root{"plinvar-update"};
    StandinServer srv;
    ScopedEnv env;
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();

    // The client's limit per read is stretched like the stand-in's delays, or
    // a slow build turns a held reply into a time-out.
    UpdateFixture() {
        env.set("ZORV_WORK_DIR", root.path().string())
            .set("ZORV_UPDATE_URL", srv.url() + "/brenvik/manifest.json")
            .set("ZORV_UPDATE_TIMEOUT", std::to_string(scaled(std::chrono::seconds(5)).count() / 1000))
            .unset("ZORV_UPDATE_MAX_MB");
    }
    // Reads the settings now, so set the environment first.
    update::Updater make() { return update::Updater(update::Settings::from_env(), shell); }

    std::string url(const std::string& path) const { return srv.url() + path; }
    // A manifest entry for `body` served at `path`.
    json::Value entry(const std::string& path, const std::string& body, json::Value version = "9.9") const {
        return json::Value{{"version", version}, {"url", url(path)}, {"sha256", hash::sha256_hex(body)}};
    }
    // Names of files in `folder` that start with "zorv-dl-".
    static std::vector<std::string> leftovers(const std::filesystem::path& folder) {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder, ec))
            if (e.path().filename().string().rfind("zorv-dl-", 0) == 0) out.push_back(e.path().filename().string());
        return out;
    }
};

}  // namespace plinvar::testing
