#pragma once
// Job bodies started from the page (batch run, analysis, template scan,
// reference parsing) and the material walk shared by the page's listing, the
// picker and the batch jobs.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/job.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/say.hpp"
#include "pipeline/pipeline.hpp"
#include "services/ark.hpp"
#include "services/provider.hpp"

namespace plinvar::jobs {

namespace fs = std::filesystem;

// ---- material walk ----

// A name's extension is its part from the last dot, unless that dot is the
// first or the last character; material when it is a media extension in any
// letter case. A hidden name is never material.
bool is_media_name(std::string_view name);

// One entry below a walked folder: its components and whether it is a
// regular file (links followed for files, never for folders).
struct WalkEntry {
    std::vector<std::string> parts;
    fs::path path;
    bool file = false;
    bool link = false;              // the entry itself is a link
    long long size = 0, mtime = 0;  // filled by the walk of an open folder
};
// Every entry below `root`, at any depth, ordered component by component,
// each lower-cased and compared by code point (a prefix first). Hidden
// entries and all a hidden folder holds are left out; folder links are not
// descended into; a missing or unreadable folder gives nothing.
std::vector<WalkEntry> walk_sorted(const fs::path& root);
// The same below the open folder `dirfd` (shown as `root`), following no
// link at all: a link, to a file or a folder, is never a file here.
std::vector<WalkEntry> walk_sorted(int dirfd, const fs::path& root);

struct Found {
    fs::path path;  // root / rel
    fs::path rel;   // below the walked folder
};
// Every media file below `root` at any depth: the name test first, then the
// regular-file test (file links followed, folder links never descended into).
// Ordered component by component, each lower-cased and compared by code
// point, so the contents of a folder "a" come before a file "a.mp4".
std::vector<Found> media_under(const fs::path& root);

// The material of a run: like media_under, but a link is never material,
// as neither the page's listing nor its check takes one; the links with a
// media name go to `links` (their paths below `root`, "/"-joined).
std::vector<Found> material_under(const fs::path& root, std::vector<std::string>& links);
// One line naming material links that were left out; "" for none.
std::string link_line(const std::vector<std::string>& links);

// ---- job bodies ----

// An error whose kind the job names as given ("ValueError", "TypeError").
struct KindError : error::Error {
    KindError(std::string kind, const std::string& message) : error::Error(message), kind_(std::move(kind)) {}
    std::string kind() const override { return kind_; }

private:
    std::string kind_;
};

// What the bodies call outside; empty members use the real modules.
struct Deps {
    std::function<provider::Choice(const std::optional<std::string>&)> make_client;
    std::function<std::vector<json::Value>(const fs::path&)> pending;
    std::function<void(const fs::path& root, ark::ArkClient* client, const say::Log& log, bool with_script)> scan_dir;
    std::function<json::Value(const fs::path& file, ark::ArkClient* client, const fs::path& work_dir,
                              double sensitivity, const say::Log& log)>
        extract;
    // Batch jobs: called on the batch object once it is made (tests put
    // stand-in stages on it), and the batch run itself.
    std::function<void(pipeline::Pipeline&)> prepare;
    std::function<json::Value(pipeline::Pipeline&, const std::vector<std::string>& files,
                              const pipeline::RunOptions& opt)>
        run_batch;
    job::Linker link;
};

// The `provider` option: its text, else the automatic choice.
std::optional<std::string> provider_opt(const json::Value& opts);
// The `sensitivity` option as a number: false-like values give the default;
// anything that is no number throws std::invalid_argument.
double sensitivity_opt(const json::Value& opts);

// ---- batch options ----

using Guess = std::function<std::string(std::string_view text)>;
using Resolve = std::function<std::vector<std::string>(const json::Value& slugs)>;

// The page's options as the batch's keywords: a JSON object with exactly
// platform, platforms, market, market_mode, reroll, category, languages,
// aspects, max_variants, quota, product_url_text, voices, clone_from,
// clone_scripts, clone_only, quick (in this order; null where the batch gets
// none), and the template root: always the workspace's templates folder.
// `count` must come out in 1..99 and each quota value in 0..99; anything
// else throws KindError (ValueError or TypeError) naming the option.
struct RunArgs {
    json::Value keywords;
    std::string template_root;
};
RunArgs run_options(const json::Value& opts, const fs::path& templates, const Guess& guess, const Resolve& resolve);
// The keywords as the batch's options: a null text keeps the batch's
// default; a value of the wrong type throws KindError (TypeError).
pipeline::RunOptions batch_options(const RunArgs& args);

// The option `prompt` trimmed ("" when absent, null or empty).
std::string brief_text(const json::Value& opts);
// The extra text the batch signs the material with for these options: brief,
// "|", market mode, "|", the category option or the guess from the prompt.
// The analysis signs the same, so either job reuses the other's shot analysis.
std::string signature_extra(const json::Value& opts, const Guess& guess);

// The batch run: collects and freezes the material, runs one batch with the
// job's log, stores its report and records the delivered files in the
// output index (`out_dir`, else work/output).
void run_pipeline(job::Job& job, const fs::path& material, const fs::path& work, const json::Value& opts,
                  const std::optional<fs::path>& out_dir, const fs::path& templates, const Deps& deps = {});

// The analysis alone: the shot manifest of the material (read in place),
// reused while the batch's signature holds, and the must-shoot coverage of
// the category option as the job's analysis.
void run_analyze(job::Job& job, const fs::path& material, const fs::path& work, const json::Value& opts,
                 const Deps& deps = {});

// Announces the new templates below `root` (pending, not copies of analysed
// ones) and scans the library with the job's log.
void scan_templates(job::Job& job, const fs::path& root, const json::Value& opts, const Deps& deps = {});

// Parses every reference ad directly in `folder` into `_parsed/<template_id>.json`.
void parse_references(job::Job& job, const fs::path& folder, const json::Value& opts, const Deps& deps = {});

}  // namespace plinvar::jobs
