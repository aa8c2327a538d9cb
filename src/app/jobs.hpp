#pragma once
// Job bodies started from the page (template scan, reference parsing) and the
// material walk shared by the picker and the batch run.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/job.hpp"
#include "core/json.hpp"
#include "core/say.hpp"
#include "services/ark.hpp"
#include "services/provider.hpp"

namespace plinvar::jobs {

namespace fs = std::filesystem;

// ---- material walk ----

// A name's extension is its part from the last dot, unless that dot is the
// first or the last character; material when it is a media extension in any
// letter case.
bool is_media_name(std::string_view name);

struct Found {
    fs::path path;  // root / rel
    fs::path rel;   // below the walked folder
};
// Every media file below `root` at any depth: the name test first, then the
// regular-file test (file links followed, folder links never descended into).
// Ordered component by component, each lower-cased and compared by code
// point, so the contents of a folder "a" come before a file "a.mp4".
std::vector<Found> media_under(const fs::path& root);

// ---- job bodies ----

// What the bodies call outside; empty members use the real modules.
struct Deps {
    std::function<provider::Choice(const std::optional<std::string>&)> make_client;
    std::function<std::vector<json::Value>(const fs::path&)> pending;
    std::function<void(const fs::path& root, ark::ArkClient* client, const say::Log& log, bool with_script)>
        scan_dir;
    std::function<json::Value(const fs::path& file, ark::ArkClient* client, const fs::path& work_dir,
                              double sensitivity, const say::Log& log)>
        extract;
};

// The `provider` option: its text, else the automatic choice.
std::optional<std::string> provider_opt(const json::Value& opts);
// The `sensitivity` option as a number: false-like values give the default;
// anything that is no number throws std::invalid_argument.
double sensitivity_opt(const json::Value& opts);

// Announces the new templates below `root` (pending, not copies of analysed
// ones) and scans the library with the job's log.
void scan_templates(job::Job& job, const fs::path& root, const json::Value& opts, const Deps& deps = {});

// Parses every reference ad directly in `folder` into `_parsed/<template_id>.json`.
void parse_references(job::Job& job, const fs::path& folder, const json::Value& opts, const Deps& deps = {});

}  // namespace plinvar::jobs
