#pragma once
// Small helpers for library tests: files with chosen bytes, stored specs, and
// a guard that makes file access checks apply even when tests run as root.
#include <sys/fsuid.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "library/library.hpp"
#include "support/temp_dir.hpp"

namespace plinvar::testing {

namespace fs = std::filesystem;

// The relative generic forms of `paths` below `root`.
inline std::vector<std::string> rels(const std::vector<fs::path>& paths, const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.lexically_relative(root).generic_string());
    return out;
}

// A stored spec for the video at `video` (current version unless told).
inline json::Value stored_spec(const fs::path& root, const fs::path& video, const std::string& id,
                               json::Value extra = json::Value::object(), int version = library::SPEC_VERSION) {
    json::Value spec = json::Value::object();
    spec["name"] = video.stem().string();
    spec["duration"] = 20.0;
    for (auto& [k, v] : extra.items()) spec[k] = v;
    spec["spec_version"] = version;
    spec["file_id"] = id;
    spec["path"] = video.string();
    fs::create_directories(root / library::SPEC_DIR);
    files::write_atomic(root / library::SPEC_DIR / (id + ".json"), library::spec_text(spec));
    return spec;
}

// While alive, file access on this thread is checked as user "nobody", so a
// mode of 000 locks a file even for root (whose override capability is
// dropped with the file-system user id).
class AsNobody {
public:
    AsNobody() : active_(::geteuid() == 0) {
        if (active_) ::setfsuid(65534);
    }
    ~AsNobody() {
        if (active_) ::setfsuid(0);
    }
    AsNobody(const AsNobody&) = delete;
    AsNobody& operator=(const AsNobody&) = delete;

private:
    bool active_;
};

}  // namespace plinvar::testing
