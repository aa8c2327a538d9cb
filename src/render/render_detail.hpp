#pragma once
// Helpers shared by the renderer's source files.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "render/render_base.hpp"

namespace plinvar::render {

namespace detail {
// The blurred-background chain on a w x h frame with the foreground scaled to
// fg_w; the background is blurred `reduce` times smaller where that leaves
// it large enough.
std::string blur_background(long long w, long long h, int radius, long long fg_w, int reduce = 1);
// The foreground scaled to fg_w and cropped to w x h where it covers the
// whole frame exactly; "" where a background would show.
std::string covering_foreground(long long sw, long long sh, long long fg_w, long long w, long long h);
// Absolute path, size and modification time of a file, one per line.
std::string file_identity(const fs::path& p);
// 16 hex digits of the SHA-256 of `what`.
std::string short_hash(const std::string& what);
std::string index3(int index);
// Throws the segment's ffmpeg::FfmpegError when the clip cannot be rendered
// from its source as it stands (clip_fault, or a source that does not probe).
void check_clip(const Clip& clip, const fs::path& src_path);
bool good_file(const fs::path& p, std::uintmax_t min_bytes = 1);
// "" when `p` is a good video of exactly `frames` pictures, else the reason.
std::string check_frames(const fs::path& p, long long frames);
// Runs ffmpeg `cmd` (without its output) into a temporary name beside
// out_path that carries no media suffix (the muxer is named by `format`, so
// no listing of videos shows it), checks the file with `check` and moves it
// onto out_path. An old file under out_path is removed first, so it never
// passes for this run's. Returns the reason of a failure ("" when done; a
// failed exit counts) and the tool's error text; the temporary never
// survives the call.
struct [[nodiscard]] Produced {
    std::string why;
    std::string err;
    int code = 0;  // the tool's exit status (RunResult::code)
};
// `in_fd`, when not -1, is the tool's standard input (the caller's pipe,
// which the caller closes).
Produced produce(std::vector<std::string> cmd, const fs::path& out_path, const char* format, double timeout,
                 const std::function<std::string(const fs::path&)>& check, int in_fd = -1);
void remove_quietly(const fs::path& p);
using text::blank;
// The last n characters (code points) of a UTF-8 text.
std::string tail_text(const std::string& s, std::size_t n);
// A motion analysis file (the stabiliser's text form) with each picture's
// field motions sorted; nothing when the text is not of that form.
std::optional<std::string> motions_in_order(std::string_view listing);
}  // namespace detail

}  // namespace plinvar::render
