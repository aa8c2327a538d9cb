#pragma once
// The command line "zorv": ten subcommands over the same stages as the web
// page, reports in Chinese on standard output, an exit status per run
// (0 done, 1 nothing to work on or a failed check, 2 a failed validation or a
// usage error, 130 Ctrl-C), and the environment file that hands the console
// its settings.
#include <array>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/progress.hpp"
#include "core/say.hpp"
#include "media/ffmpeg_run.hpp"
#include "pipeline/pipeline.hpp"

namespace plinvar::cli {

namespace fs = std::filesystem;

struct Args;
using Command = std::function<int(const Args&)>;

// One parsed value: absent, text, whole number or flag.
using Value = std::variant<std::monostate, std::string, long long, bool>;

// The parsed options of one invocation: the subcommand, its command function
// and one value per argument, keyed by destination (`max_variants` for
// `--max-variants`, a positional by its name).
struct Args {
    std::string cmd;
    Command func;
    std::map<std::string, Value> values;

    // The text of an argument ("" when absent).
    std::string text(const std::string& dest) const;
    // The text, or nothing when the option was not given and has no default.
    std::optional<std::string> opt(const std::string& dest) const;
    long long integer(const std::string& dest) const;
    bool flag(const std::string& dest) const;
    bool has(const std::string& dest) const;  // present and not absent
};

// ---- the parser ----

// `choices` is a text joined by "," whose every part is one of `choices`.
enum class Kind { positional, text, integer, choice, flag, choices };

struct Argument {
    std::string name;  // "input" or "--max-variants"
    Kind kind = Kind::text;
    Value default_value;
    std::vector<std::string> choices;
    std::string help;
    // Bounds of an integer, both inclusive.
    long long min = std::numeric_limits<long long>::min();
    long long max = std::numeric_limits<long long>::max();
    // A path that must exist when it is given (its default may be absent).
    bool must_exist = false;
    // Shown as the default when the value is absent unless given.
    std::string default_text{};
    std::string dest() const;
};

struct Subcommand {
    std::string name;
    std::string help;
    std::vector<Argument> args;
    Command func;
};

inline constexpr std::string_view PROG = "zorv";
// Languages `dub` voices into, and the spoken languages it can transcribe,
// each with the code the speech service takes.
inline constexpr std::array<std::string_view, 1> DUB_TARGETS{"en"};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> DUB_SOURCES{
    {{"zh", "zho"}, {"en", "eng"}, {"yue", "yue"}}};
inline constexpr std::string_view DESCRIPTION = "素材驱动的自动广告剪辑 (P0)";

// The ten subcommands in definition order, each with its command function.
std::vector<Subcommand> subcommands();

// What parsing gave: the options to run with, or the end of the run
// (help or version on standard output with 0, usage and error on standard
// error with 2). Values are checked against their tables, bounds and files
// here, so a bad one ends the run before any work.
struct Parsed {
    std::optional<Args> args;
    int status = 0;
    std::string out;
    std::string err;
};
Parsed parse(const std::vector<std::string>& argv, const std::vector<Subcommand>& subs = subcommands());

// ---- the entry ----

struct Hooks {
    // Replaces the command function of a subcommand (tests).
    std::map<std::string, Command> commands;
};

// Parses argv (without the program name) and runs the chosen command:
// usage errors and help end here with 2 or 0; Ctrl-C while the command runs
// prints the interrupt message and gives 130; any other error escaping the
// command is one "✗ " line in the user's words on standard error (its kind and
// whole text, the tools' output included, go to the log file) and gives 1.
int main(const std::vector<std::string>& argv, const Hooks& hooks = {});
// The process entry: argv[0] is the program name.
int main(int argc, char** argv);

inline constexpr std::string_view INTERRUPTED = "\n已中断（中间产物已落盘，重跑会自动续跑）";

// Standard output and error carry UTF-8 whatever they are connected to.
void _force_utf8_stdout();

// ---- environment file and input ----

// Fills the environment from `path` (default ".env"), never overriding a
// variable already set; a missing file changes nothing. A byte-order mark
// and lines with an empty key are skipped. When the file sets a service
// address (*_URL) while that service's key or token came from the real
// environment, a warning naming both variables (never their values) goes to
// `warn` (default: standard output). Throws for a file that cannot be read
// or is not UTF-8.
void _load_env(const std::string& path = ".env", const say::Log& warn = {});
// The media files of `target`: the file itself when it is one, else the media
// files below the folder (folder links not followed), sorted by path
// component by component, case ignored.
// With `skipped`, the other files found (not hidden ones) are added to it,
// for the skip line.
std::vector<std::string> collect_files(const std::string& target, std::vector<fs::path>* skipped = nullptr);
// Why `target` cannot be taken as input at all, in one line ("" when it
// can): it is not there, lies in a folder that may not be entered, is no
// file (or, with `file_only`, a folder), or may not be read.
std::string input_problem(const std::string& target, bool file_only = false);
// Prints the line naming the files `collect_files` skipped, when there are any.
void print_skipped(const std::vector<fs::path>& skipped);
// The media files that `run` and `probe` take from `input`: a path that
// cannot be taken at all throws its one-line reason (never read as a folder
// without videos); the skip line is printed; when none is found the line
// saying so is printed and nothing is given.
std::optional<std::vector<std::string>> material_files(const std::string& input);

// ---- commands ----

int cmd_probe(const Args& args);
int cmd_doctor(const Args& args);
int cmd_templates(const Args& args);
int cmd_dub(const Args& args);
int cmd_run(const Args& args);
int cmd_ui(const Args& args);
int cmd_review(const Args& args);
int cmd_export(const Args& args);
int cmd_validate(const Args& args);
int cmd_render(const Args& args);

// The batch options of `run`: platform, market, the languages and aspects
// split at "," as typed, max_variants, quick and skip_render (no render).
pipeline::RunOptions run_options(const Args& args);

// The templates table: its header line and the row of one reference spec
// (fitness mark and name, length, aspect, shots, cut confidence, lines,
// sound marks, presenter beats, industry/category, note).
std::string template_header();
std::string template_row(const json::Value& spec);

// A value in the short debugging form doctor prints: {'ok': True}.
std::string debug_form(const json::Value& v);

// The console printer as a log callback.
say::Log printer();

// While it lives, a console quiet for a few seconds gets the batch's
// heartbeat line, as the page's log does: the one progress figure, the same
// on a terminal and in a pipe.
progress::Heartbeat console_heartbeat();

// The render work folder of one EDL: `_work/<12 hex>` beside `out`, the hex
// digits from SHA-256 over the EDL text and the source-map text, so two EDLs
// rendered into one folder never share segments and a re-render resumes.
fs::path render_work_dir(const std::string& out, const std::string& edl_text, const std::string& source_map_text);

// Folders whose media an EDL rendered from the command line may use: the batch
// work folder it belongs to (the folder holding `source_map.json` that also
// holds the EDL, looked for beside the source map and above the EDL's folder)
// and the program's bundle, as in the batch itself. Nothing else.
std::vector<fs::path> render_media_roots(const fs::path& edl_path, const fs::path& source_map_path);

}  // namespace plinvar::cli
