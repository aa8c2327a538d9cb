#pragma once
// The scan's pictures decoded in this process by the system's own libav
// libraries (those the installed ffmpeg runs on, loaded on first use): no
// tool to start for each file and no raw pictures through a pipe. Only a
// file the tool would hand over untouched is taken: an mp4/mov file whose
// picture stream is plain 8-bit YUV, not turned; everything else goes
// through the tool.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <vector>

namespace plinvar::ffmpeg::detail {

enum class Decoded {
    refused,  // not taken (nothing reached the sink): ask the tool
    failed,   // broke off after pictures reached the sink, as a failed run
    done,
};

struct DecodeRun {
    Decoded outcome = Decoded::refused;
    // Each picture's time in the stream's ticks, as the tool's metadata printer prints it.
    std::vector<long long> pts;
    // Pictures the decoder patched over, counted as damaged_pictures counts the tool's report.
    std::vector<std::size_t> damaged;
};

// One whole picture: luma w x h, then two chroma planes cw x ch (none for
// grey), as the tool's yuv4mpegpipe carries it. The sink may swap in another
// buffer for the next picture.
using PictureSink = std::function<void(std::vector<char>& picture, int w, int h, int cw, int ch)>;

// Decodes every picture of `src` on `threads` decoder threads (0: the
// machine's). Ctrl-C throws interrupt::Interrupted; a run past `timeout`
// seconds fails.
DecodeRun decode_in_process(const std::filesystem::path& src, int threads, const PictureSink& sink, double timeout);

// Off sends every scan through the tool (tests compare the two roads).
void allow_in_process_decode(bool on);

}  // namespace plinvar::ffmpeg::detail
