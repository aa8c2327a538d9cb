#pragma once
// The scan's pictures decoded in this process by the system's own libav
// libraries (those the installed ffmpeg runs on, loaded on first use): no
// tool to start for each file and no raw pictures through a pipe. Only a
// file the tool would hand over untouched is taken: an mp4/mov file whose
// picture stream is plain 8-bit YUV, not turned; everything else goes
// through the tool.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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
    // Pictures the decoder flagged as patched over (their places in `pts`),
    // the same ones on every run whatever the decoder's threads.
    std::vector<std::size_t> damaged;
    // The decoder complained of damaged data (whether or not a picture carries it).
    bool complained = false;
};

// The three planes of one picture (luma, then two chroma planes; none for
// grey), each row `*stride` bytes after the one before.
struct PlaneSet {
    const std::uint8_t* y = nullptr;
    const std::uint8_t* u = nullptr;
    const std::uint8_t* v = nullptr;
    std::ptrdiff_t ystride = 0, cstride = 0;
};

// One decoded picture as the decoder left it (luma w x h, chroma cw x ch),
// with what keeps its memory: handed on without copying.
struct DecodedPicture {
    std::shared_ptr<const void> keep;
    PlaneSet planes;
    int w = 0, h = 0, cw = 0, ch = 0;
};
using PictureSink = std::function<void(DecodedPicture picture)>;

// Decodes every picture of `src` on `threads` decoder threads (0: the
// machine's). Ctrl-C throws interrupt::Interrupted; a run past `timeout`
// seconds fails.
DecodeRun decode_in_process(const std::filesystem::path& src, int threads, const PictureSink& sink, double timeout);

// Off sends every scan through the tool (tests compare the two roads).
void allow_in_process_decode(bool on);

}  // namespace plinvar::ffmpeg::detail
