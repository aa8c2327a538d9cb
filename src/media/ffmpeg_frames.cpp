// Sample frames, sample times, verification of rendered files and proxies.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "core/files.hpp"
#include "core/num.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_frames.hpp"
#include "media/ffmpeg_paths.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_run.hpp"
#include "media/ffmpeg_span.hpp"

namespace plinvar::ffmpeg {

namespace {

// Removes the temporary file on every way out.
struct TempFile {
    fs::path path;
    ~TempFile() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing. After a successful rename
        // the path no longer exists, and the removal does nothing.
        fs::remove(path, ec);
    }
};

std::string position_name(const std::string& prefix, size_t i) {
    char digits[32];
    // Two digits is a minimum, not a limit: position 7 gives "_07" and position 123 gives "_123".
    std::snprintf(digits, sizeof digits, "%02zu", i);
    return prefix + "_" + digits + ".jpg";
}

}  // namespace

// Runs the command against a temporary name and renames the result to `target` only once `check`
// returns an empty string. An empty `why` in the result therefore means the target is in place;
// otherwise it holds the reason.
Written write_via_temporary(const fs::path& target,
                            const std::function<std::vector<std::string>(const fs::path&)>& command,
                            const std::function<std::string(const RunResult&, const fs::path&)>& check, double timeout,
                            const Runner& runner) {
    // Held before the command is built and run, so an exception from either still removes the
    // temporary file.
    TempFile tmp{files::part_sibling(target)};
    const std::vector<std::string> cmd = command(tmp.path);
    Written w;
    w.result = runner ? runner(cmd, timeout) : run(cmd, timeout);
    w.why = check(w.result, tmp.path);
    // An existing target is left as it was when the check fails.
    if (!w.why.empty()) return w;
    std::error_code ec;
    fs::rename(tmp.path, target, ec);
    if (ec) w.why = "写不到 " + target.filename().string() + "：" + ec.message();
    return w;
}

namespace detail {

// A failed or killed run never leaves a partial file under the name (which
// every later call would reuse).
bool write_through(std::vector<std::string> cmd, const fs::path& target, const char* format, double timeout) {
    files::remove_stale_parts(target.parent_path());
    const Written w = write_via_temporary(
        target,
        [&](const fs::path& tmp) {
            // The format is stated because the muxer cannot be relied on to guess it from a
            // temporary name. This appends to the captured `cmd`, so the callback must run only
            // once per call.
            cmd.insert(cmd.end(), {"-f", format, media_arg(tmp)});
            return cmd;
        },
        [](const RunResult& r, const fs::path& tmp) {
            // Exit code 0 alone is not enough: ffmpeg can end normally without having written a
            // picture, for instance when the seek lies past the end.
            return r.code == 0 && files::is_nonempty_file(tmp) ? "" : "没写出来";
        },
        timeout);
    return w.why.empty();
}

}  // namespace detail

std::vector<fs::path> extract_frames(const fs::path& src, const std::vector<double>& times, const fs::path& out_dir,
                                     const std::string& prefix, int width) {
    detail::refuse_special_file(src);
    fs::create_directories(out_dir);
    // -2 derives the height from the aspect ratio and keeps it even: 1080x1920 at width 512
    // becomes 512x910.
    const std::string scale = "scale=" + std::to_string(width) + ":-2:flags=bilinear";
    std::vector<fs::path> frames;

    // One frame at `seek` (none for a still), scaled; kept only when non-empty.
    auto grab = [&](const fs::path& frame, std::optional<double> seek) {
        // Reuse goes by file name alone, so a call with other times or another width needs its own
        // prefix or directory to get new pictures.
        if (!files::is_nonempty_file(frame)) {
            std::vector<std::string> cmd{FFMPEG(), "-y", "-v", "error"};
            std::string vf = scale;
            if (seek) {
                // The first picture at or after the time, whatever the container.
                const SpanRead read =
                    picture_read(src, num::round_to(std::max(*seek, 0.0), 3), std::numeric_limits<double>::infinity());
                cmd.insert(cmd.end(), read.input.begin(), read.input.end());
                // The chain from picture_read comes first, so deinterlacing and tone mapping see
                // whole source pictures before they are shrunk.
                vf = chain({read.video, scale});
            } else {
                for (auto& a : input_args(src)) cmd.push_back(std::move(a));
            }
            for (const char* a : {"-map", "0:v:0", "-frames:v", "1", "-vf"}) cmd.push_back(a);
            cmd.push_back(vf);
            cmd.push_back("-q:v");
            cmd.push_back("4");
            detail::write_through(std::move(cmd), frame, "mjpeg", 120);
        }
        // The outcome of the write is judged here, for new and reused files alike. A time that
        // yields no picture is left out, so the result can be shorter than `times`; the number in
        // the name still gives the position.
        if (files::is_nonempty_file(frame)) frames.push_back(frame);
    };

    // A still ignores `times`, and gives its one frame even when that list is empty.
    if (is_still(src)) {
        grab(out_dir / (prefix + "_00.jpg"), std::nullopt);
        return frames;
    }
    for (size_t i = 0; i < times.size(); ++i) grab(out_dir / position_name(prefix, i), times[i]);
    return frames;
}

std::vector<double> representative_times(double start, double end, std::optional<int> n) {
    const double dur = end - start;
    int count;
    if (n)
        count = *n;
    else if (dur < 1.2)
        count = 1;
    else if (dur < 3.0)
        count = 2;
    else if (dur < 6.0)
        count = 3;
    else
        count = 4;

    std::vector<double> times;
    if (count <= 0) return times;
    // Handled apart because the spread below divides by count - 1.
    if (count == 1) {
        times.push_back(start + dur * 0.5);
        return times;
    }
    for (int i = 0; i < count; ++i) {
        // Spreads the samples evenly from 8% to 92% of the span, away from its edges. From 10 to
        // 14 s the length picks three: 10.32, 12.0 and 13.68.
        times.push_back(start + dur * (0.08 + 0.84 * i / (count - 1)));
    }
    return times;
}

// Checks run from cheapest to dearest: existence, size, a probe, then the length. A probe that
// throws becomes a reason instead of reaching the caller.
std::string verify_clip(const fs::path& path, double want_seconds, double tol) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "文件没生成";
    if (st.st_size < 1024) {
        return "只有 " + std::to_string(static_cast<long long>(st.st_size)) + " 字节 —— ffmpeg 崩了，这不是视频";
    }
    Probe p;
    try {
        p = probe(path);
    } catch (const std::exception& e) {
        return "解不开（" + detail::error_kind(e) + "）—— 文件是坏的";
    }
    // Written as a negation so that a NaN duration is rejected too.
    if (!(p.duration > 0)) return "读不出时长 —— 文件是坏的";
    // A wanted length of zero or less skips the comparison, and any positive duration passes.
    if (want_seconds > 0) {
        double diff = p.duration - want_seconds;
        if (std::fabs(diff) > tol) {
            std::string signed_diff = num::fixed(diff, 2);
            // Only negative numbers bring their own sign: 10.40 s against 10.00 s reads "+0.40",
            // and 9.60 s reads "-0.40".
            if (signed_diff.empty() || signed_diff[0] != '-') signed_diff = "+" + signed_diff;
            return "时长 " + num::fixed(p.duration, 2) + "s，本该 " + num::fixed(want_seconds, 2) + "s（差 " +
                   signed_diff + "s）";
        }
    }
    return "";
}

fs::path make_proxy(const fs::path& src, const fs::path& dst, int height, int crf) {
    detail::refuse_special_file(src);
    // A bare file name has an empty parent path, which must not be passed to create_directories.
    if (dst.has_parent_path()) fs::create_directories(dst.parent_path());
    // An existing copy is returned whatever `height` and `crf` it was made with.
    if (files::is_nonempty_file(dst)) return dst;
    std::vector<std::string> cmd{FFMPEG(), "-y", "-v", "error"};
    for (auto& a : input_args(src)) cmd.push_back(std::move(a));
    // The width follows from the height and stays even, as 4:2:0 H.264 needs: 1920x1080 at 720
    // becomes 1280x720. faststart puts the index at the front, so playback can begin before the
    // whole file is read.
    for (std::string a :
         {std::string("-vf"), "scale=-2:" + std::to_string(height) + ":flags=fast_bilinear", std::string("-c:v"),
          std::string("libx264"), std::string("-preset"), std::string("veryfast"), std::string("-crf"),
          std::to_string(crf), std::string("-c:a"), std::string("aac"), std::string("-b:a"), std::string("64k"),
          std::string("-movflags"), std::string("+faststart")}) {
        cmd.push_back(std::move(a));
    }
    // False covers a failing exit code, an empty output and a failed rename; in each case nothing
    // new stands under `dst`.
    if (!detail::write_through(std::move(cmd), dst, "mp4", DEFAULT_TIMEOUT)) {
        throw FfmpegError("代理片生成失败: " + src.string());
    }
    return dst;
}

}  // namespace plinvar::ffmpeg
