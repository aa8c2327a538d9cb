#pragma once
// The template library: reference-ad specs filed by content, and the
// template pack that ships with the program or arrives through updates.
//
// A library root is a folder tree of reference ads. Every video content gets
// one spec file `<root>/_specs/<file_id>.json`, named by a fingerprint of its
// bytes, so videos can be moved and renamed freely. Nothing is cached: every
// call reads the disk afresh, and every operation runs on its caller's thread.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/carry.hpp"
#include "core/json.hpp"
#include "core/say.hpp"

namespace plinvar::ark {
class ArkClient;
}
namespace plinvar::reference {
struct Tools;
}

namespace plinvar::library {

namespace fs = std::filesystem;

// File name of the template pack (in the user root, the library root's
// parent or the program folder).
inline constexpr std::string_view PACK_NAME = "template_pack.json";

// ---- store ----

inline constexpr std::string_view SPEC_DIR = "_specs";
inline constexpr std::string_view WORK_DIR = "_work";
// The only stored version that is reused or loaded; others are analysed again.
inline constexpr int SPEC_VERSION = 4;
// Size of each hashed window of the content id.
inline constexpr std::uintmax_t HASH_BYTES = 1048576;
// Spec files above this size are not read (a real one is a few KiB).
inline constexpr std::uintmax_t MAX_SPEC_BYTES = 16u << 20;

// Content id: 16 lower-case hex digits of SHA-256 over the size, the first
// MiB and, above 2 MiB, the last MiB. Throws files::FileError when the file
// cannot be read.
std::string file_id(const fs::path& path);

// True for the 16 lower-case hex digits of a content id.
bool valid_file_id(std::string_view id);

// The one way to name a spec file: `<root>/_specs/<id>.json`. Throws
// std::invalid_argument for anything but a content id, so a stored or planted
// id can never point outside the spec folder.
fs::path spec_file(const fs::path& root, std::string_view id);
// The same inside a given spec folder.
fs::path spec_in(const fs::path& spec_dir, std::string_view id);

// The stored text of a spec: indent 1, non-ASCII kept, no final newline.
std::string spec_text(const json::Value& spec);
// Writes a spec file in the stored form through a temporary file and a
// rename, so a concurrent reader never sees half a file.
void write_spec(const fs::path& file, const json::Value& spec);

// Every library video below `root`: a regular file with a media suffix and no
// path component (the root's own included) starting with "_". Folder links
// are not followed; unreadable folders contribute nothing. Sorted component
// by component on the lower-case form.
std::vector<fs::path> _videos(const fs::path& root);

// Sets `path`, `name`, `industry`, `industry_cn`, `category` of `spec` (an
// object) from `path` below `root`; missing keys are appended in that order.
// True when any of them was missing or different.
bool _refresh_location(json::Value& spec, const fs::path& path, const fs::path& root);

// True when `path` (as stored in a spec) names a regular media file that lies
// below `root`, links resolved. Anything else counts as gone.
bool live_video(const fs::path& root, const std::string& path);

// ---- loading ----

// The current specs of the library (version SPEC_VERSION, JSON objects),
// in case-blind file-name order. A spec whose video is gone is relocated by
// content id (its file rewritten when the location changed) or left out.
std::vector<json::Value> load_all(const fs::path& root);

// Where load_all stores a relocated spec; by default write_spec by path.
// A reader that may write only beneath a folder it pinned sets its own for
// the calls made on its thread while the object lives.
using SpecStore = std::function<void(const fs::path& file, const json::Value& spec)>;
class ScopedSpecStore {
public:
    explicit ScopedSpecStore(SpecStore store);

private:
    carry::Set<std::shared_ptr<const void>> set_;
};

// ---- names and filing ----

// A free text made fit for a file name: bad and control characters dropped,
// separators trimmed from both ends, then cut to `limit` characters.
std::string _clean(std::optional<std::string_view> x, std::size_t limit = 14);
// The same for a JSON value: anything but a text counts as absent.
std::string _clean(const json::Value& x, std::size_t limit = 14);

// "<product>[-<angle>]-<seconds>s", or "<old stem>-<seconds>s" without a product.
std::string suggest_name(const json::Value& spec);
// root/<industry folder>/<category>, or root/待分类/<category>.
fs::path suggest_dir(const json::Value& spec, const fs::path& root);

// Moves a video lying directly in `root` into its suggested folder under its
// suggested name and refreshes the spec's location keys in memory. Returns
// the new path (with `dry`, the path it would take), or nothing when the
// video stays. Never overwrites: a target that exists, or appears during the
// move, leaves the video where it is. File-system errors propagate.
std::optional<fs::path> autofile(json::Value& spec, const fs::path& root, const say::Log& log = say::print_line,
                                 bool dry = false);
// Renames `from` to `to` unless `to` exists, atomically (renameat2 with
// RENAME_NOREPLACE, else link + unlink). False when `to` exists; other
// failures throw std::filesystem::filesystem_error.
bool _move_noreplace(const fs::path& from, const fs::path& to);

// Library videos without a current spec: {path, name, rel, mb, file_id, dup_of}
// each, in video-list order; dup_of names the analysed copy of the same bytes.
std::vector<json::Value> pending(const fs::path& root);

// ---- pack and catalogue ----

// Pack files above this size are not read.
inline constexpr std::uintmax_t MAX_PACK_BYTES = 64u << 20;

// The three places a pack is looked for: the root, its parent (as text: the
// parent of "templates" and of "." is "."), the program folder.
std::vector<fs::path> pack_places(const fs::path& root);
std::vector<fs::path> pack_places(const fs::path& root, const fs::path& program_folder);
// The entries of every pack found, place by place, `video` before `script`,
// each a shallow copy with `kind` (when missing, the list's name) and
// `from_pack` true. Unreadable packs and elements that are not objects are
// skipped.
std::vector<json::Value> load_pack(const fs::path& root);
std::vector<json::Value> load_pack(const fs::path& root, const fs::path& program_folder);
// Script documents, voice-over scripts of analysed videos, the videos, then
// pack entries whose `file_id` none of those has.
std::vector<json::Value> load_catalog(const fs::path& root);
std::vector<json::Value> load_catalog(const fs::path& root, const fs::path& program_folder);

// ---- fitness and summaries ----

// A reference that can be cloned: the length of an ad, seconds, and at least
// one shot; below the confidence its cuts are doubtful (a warning only).
inline constexpr double CLONE_MAX_SECONDS = 90.0;
inline constexpr double CLONE_MIN_SECONDS = 6.0;
inline constexpr long long CLONE_MIN_SHOTS = 1;
inline constexpr double CLONE_LOW_CONFIDENCE = 0.5;

// Whether a template can be cloned; a positive verdict may carry a warning.
struct [[nodiscard]] Verdict {
    bool ok = false;
    std::string reason;
    bool operator==(const Verdict&) const = default;
};

// Fields of the wrong type count as absent in all four, so nothing throws.
Verdict clone_fitness(const json::Value& spec);
json::Value summarize(const json::Value& spec);
// Script entries (`kind` "script") by the script library's rules, anything else as a video.
Verdict fitness_any(const json::Value& spec);
json::Value summarize_any(const json::Value& spec);

// ---- duplicates ----

inline constexpr double DUP_SIMILARITY = 0.9;     // scripts at least this alike are one ad
inline constexpr double DUP_DURATION_TOL = 0.1;   // whose lengths differ by at most this share
inline constexpr std::size_t DUP_MIN_CHARS = 40;  // shorter scripts are never compared
// A script whose last WATERMARK_WINDOW code points name a platform was
// downloaded with its watermark: the other version of the pair is kept.
inline constexpr std::string_view WATERMARK_TAIL[] = {"抖音", "快手", "小红书", "视频号"};
inline constexpr std::size_t WATERMARK_WINDOW = 12;

// One pair of versions of an ad: indexes into the list given to
// find_duplicates, and the similarity of their scripts (3 decimals).
struct DupRow {
    std::size_t keep = 0;
    std::size_t drop = 0;
    double sim = 0.0;
    bool operator==(const DupRow&) const = default;
};

// Pairs of specs whose scripts are nearly the same and whose lengths are
// within 10%, in pair order; advice only, nothing is moved.
std::vector<DupRow> find_duplicates(const std::vector<json::Value>& specs);
// The `text` of every script line, joined.
std::string script_text(const json::Value& spec);
// 1 when a platform name stands wholly in the last 12 characters.
int tainted(std::string_view text);
// True when `a` is the one to keep: the untainted one, else the larger file,
// else `a`.
bool _prefer_a(const json::Value& a, std::string_view ta, const json::Value& b, std::string_view tb);
// Size of the spec's `path` when that is a regular media file, else 0.
std::uintmax_t _size_of(const json::Value& spec);
// 2M/(|a|+|b|) over matching blocks found recursively: the longest run of
// equal characters none of which is popular in `b` (earliest in `a`, then in
// `b`), extended over equal characters on both sides. Characters count as
// code points; 1.0 for two empty texts.
double similarity(std::string_view a, std::string_view b);

// ---- sound-effect marks ----

// A mark is a sound level this many dB above the median of the last
// SFX_LOOKBACK level readings, at least SFX_MIN_GAP seconds after the last
// mark; a track of fewer than SFX_MIN_FRAMES readings gives none.
inline constexpr std::size_t SFX_LOOKBACK = 24;
inline constexpr double SFX_JUMP_DB = 12.0;
inline constexpr double SFX_MIN_GAP = 0.35;
inline constexpr std::size_t SFX_MIN_FRAMES = 20;
inline constexpr double SFX_TIMEOUT = 180;  // seconds for the level reading run

// (time, RMS level in dB) per audio frame of an astats/ametadata printout;
// frames whose level is not a number are left out. A captured number that is
// not a decimal ("1.2.3", ".") throws std::invalid_argument.
std::vector<std::pair<double, double>> _sfx_frames(std::string_view printout);
// Times (2 decimals) where the level jumps SFX_JUMP_DB over the median-ish
// level of the SFX_LOOKBACK frames before, at least SFX_MIN_GAP apart, kept
// off the first 0.15 s and the last 0.1 s. Empty below SFX_MIN_FRAMES frames.
std::vector<double> _sfx_detect(const std::vector<std::pair<double, double>>& frames, double duration);
// The log line for a detection that ran.
std::string _sfx_line(const std::vector<double>& marks);
// Parse, detect and log one printout: below SFX_MIN_FRAMES frames nothing
// is logged.
std::vector<double> _sfx_read(std::string_view printout, double duration, const say::Log& log);
// One ffmpeg pass over the sound track, then the two steps above. A failing
// run gives no marks and no line.
std::vector<double> _sfx_marks(const fs::path& path, double duration, const say::Log& log = say::print_line);

// ---- reference scan ----

// The reference spec of one library video: the stored one (location keys
// refreshed) when a current spec file holds it, else a fresh analysis
// (structure, sound-effect marks, speech, fact slots) written to
// `<spec_dir>/<file_id>.json`. `spec_dir` is `<root>/_specs`.
// `tools` replaces the analysis's media steps (tests); null: the real ones.
json::Value scan_one(const fs::path& path, const fs::path& spec_dir, ark::ArkClient* client = nullptr,
                     const say::Log& log = say::print_line, bool with_script = true,
                     const reference::Tools* tools = nullptr);
// Asks the model which fact each script line carries, once: a spec that has
// `must_ask` is left alone; without a client nothing is set (so a later scan
// with a model still asks). Rewrites the spec file when it exists.
json::Value& ensure_fact_slots(json::Value& spec, ark::ArkClient* client, const fs::path& root = "./templates",
                               const say::Log& log = say::print_line);

// The short, stable name of an error's kind in a scan's failure line.
std::string error_kind(const std::exception& e);

// Scans every library video below `root` (created when missing), files loose
// ones, and returns the specs of those that scanned. Fresh analyses of
// distinct contents run on up to `workers` threads (0: the default); lines and
// filing still come in list order, exactly as a one-at-a-time scan.
std::vector<json::Value> scan_dir(const fs::path& root, ark::ArkClient* client = nullptr,
                                  const say::Log& log = say::print_line, bool with_script = true,
                                  bool autofile_new = true, std::size_t workers = 0,
                                  const reference::Tools* tools = nullptr);

}  // namespace plinvar::library
