#pragma once
// Media files by name (which suffixes are footage, which are stills) and
// on a command line. A call that reads a media file refuses a folder, pipe
// or device at once.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/carry.hpp"

namespace plinvar::ffmpeg {

namespace fs = std::filesystem;

// Every video a camera, recorder or editor writes that ffmpeg decodes:
// camcorders write transport streams as .mts and .m2ts (HDV captures as
// .m2t), broadcast and screen recorders .ts; DV tapes come as .dv or .dif,
// broadcast cameras and editors write .mxf; DVDs and SD camcorders hold
// MPEG program streams (.mpg, .mpeg, .m2p, .vob, .mod, .tod) or bare MPEG-2
// video (.m2v); Windows recorders .wmv and .asf, streaming and screen
// recorders .flv, .f4v and .ogv; phones .3gp and .3g2.
inline const std::set<std::string> VIDEO_EXT{".mp4", ".mov", ".m4v", ".avi", ".mkv", ".webm", ".mts", ".m2ts", ".m2t",
                                             ".ts",  ".3gp", ".3g2", ".dv",  ".dif", ".mxf",  ".mpg", ".mpeg", ".m2p",
                                             ".vob", ".mod", ".tod", ".m2v", ".wmv", ".asf",  ".flv", ".f4v",  ".ogv"};
inline const std::set<std::string> IMAGE_EXT{".jpg", ".jpeg", ".jfif", ".png",  ".webp", ".bmp",
                                             ".gif", ".tif",  ".tiff", ".heic", ".heif", ".avif"};
// Derived, so a suffix added to either list is material at once.
inline const std::set<std::string> MEDIA_EXT = [] {
    std::set<std::string> all = VIDEO_EXT;
    all.insert(IMAGE_EXT.begin(), IMAGE_EXT.end());
    return all;
}();
// Files that are not material, with a hint on how to turn them into pictures.
extern const std::map<std::string, std::string> NEEDS_EXPORT;

// Hidden names are what a system or a Mac leaves beside the footage: the
// AppleDouble companion "._clip.mp4" of every clip on a card, ".DS_Store",
// ".Trashes", ".Spotlight-V100", ".fseventsd". Such a file, and all a hidden
// folder holds, is passed over without a word by every road that takes
// material ("." and ".." are no names).
bool is_hidden_name(std::string_view name);
// True when a component of `rel` (a path below a material folder) is hidden.
bool is_hidden_below(const fs::path& rel);

// The file-taking rule of a material folder, in one place: a hidden file is
// passed over; a file with a MEDIA_EXT suffix is taken; any other is skipped
// with the reason this gives (NEEDS_EXPORT's hint where there is one).
// Nothing for a file that is taken or passed over.
std::optional<std::string> skip_reason(const fs::path& path);
// One line for the user naming every skipped file (by its own name) with
// its reason, files of one reason together; "" for none.
std::string skip_line(const std::vector<fs::path>& skipped);

// True when the file name's suffix (case-insensitive) is a still-picture one.
bool is_still(const fs::path& path);
// Lower-case suffix with its dot, or "" (a leading or trailing dot is no suffix).
std::string suffix_of(const fs::path& path);

// ---- media paths on a command line ----
// Every media path handed to ffmpeg or ffprobe goes through these, so a file
// name can never read as an option ("-x.mp4"), a protocol ("concat:a|b") or
// a numbered pattern ("shot%d.png").

// The path as an absolute text (a pinned input's /proc name, see below).
std::string media_arg(const fs::path& path);

// Files that child tools read through descriptors the caller holds open.
// They belong to the work that pinned them: only while a `Use` of the object
// stands on a thread (and on the pool workers that thread starts) does
// `media_arg` of a registered path give the descriptor's /proc name, so a
// tool reads exactly the file that was opened and checked, whatever the name
// leads to by then. Any other thread asking for the same path gets the path:
// it never reads a descriptor it does not own, whose number may already
// belong to another file. Everything else (kinds by suffix, labels,
// messages) still goes by the path. The caller keeps each descriptor open
// longer than the object.
class PinnedInputs {
public:
    PinnedInputs() = default;
    PinnedInputs(const PinnedInputs&) = delete;
    PinnedInputs& operator=(const PinnedInputs&) = delete;
    // False (nothing registered) when /proc does not show the descriptor.
    bool add(const fs::path& path, int fd);
    // The /proc name registered for the absolute path text `abs`.
    std::optional<std::string> link_of(const std::string& abs) const;

    // Hands the pins to this thread's work for one scope.
    class Use {
    public:
        explicit Use(const PinnedInputs& pins) : set_(&carry::Context::pins, static_cast<const void*>(&pins)) {}

    private:
        carry::Set<const void*> set_;
    };

private:
    mutable std::mutex mu_;
    std::map<std::string, std::string> links_;  // absolute path text -> /proc name
};
// Whether child tools on this thread read `path` through a pinned descriptor.
bool is_pinned(const fs::path& path);
// "-i <abs>", preceded by "-pattern_type none" when ffmpeg's image reader
// would otherwise take the name as a numbered sequence.
std::vector<std::string> input_args(const fs::path& path);
// The same for ffprobe, which takes its input without "-i".
std::vector<std::string> probe_input_args(const fs::path& path);
// "<abs>", preceded by "-update 1" when ffmpeg's image writer would otherwise
// expand %d in the name.
std::vector<std::string> output_args(const fs::path& path);

// A tool failure about `file` as one line for the user: the file's paths
// shortened to its own name, the tools' "[demuxer @ 0x...]" tags dropped,
// blank and repeated lines left out, the rest joined by "；".
std::string user_message(std::string_view message, const fs::path& file);

namespace detail {
// Raises FfmpegError "ffmpeg 读不出 <path>: 不是普通文件" for a folder, named
// pipe, device or socket (a pipe would hold the tool until its time-out); a
// missing path is left to the tool.
void refuse_special_file(const fs::path& path);
// True when ffmpeg would read `name` as a numbered-file pattern (%d, %03d...).
bool is_number_pattern(const std::string& name);
}  // namespace detail

}  // namespace plinvar::ffmpeg
