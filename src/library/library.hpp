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
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/say.hpp"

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

// The default progress printer: one line to standard output.
void print_line(const std::string& line);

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
std::optional<fs::path> autofile(json::Value& spec, const fs::path& root, const say::Log& log = print_line,
                                 bool dry = false);
// Renames `from` to `to` unless `to` exists, atomically (renameat2 with
// RENAME_NOREPLACE, else link + unlink). False when `to` exists; other
// failures throw std::filesystem::filesystem_error.
bool _move_noreplace(const fs::path& from, const fs::path& to);

// Library videos without a current spec: {path, name, rel, mb, file_id, dup_of}
// each, in video-list order; dup_of names the analysed copy of the same bytes.
std::vector<json::Value> pending(const fs::path& root);

}  // namespace plinvar::library
