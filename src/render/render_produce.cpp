// One ffmpeg step of the renderer: run into a temporary, check, move into place.
#include "core/files.hpp"
#include "media/ffmpeg_paths.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_run.hpp"
#include "render/render_detail.hpp"

namespace plinvar::render::detail {

std::string check_frames(const fs::path& p, long long frames) {
    // Counting the packets reads the whole file, so a count is proof enough
    // that it is a video; the full check (and its reason) only without one.
    // Each tool run costs a noticeable share of a short render.
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    const auto got = ec || size < 1024 ? std::nullopt : ffmpeg::video_frames(p);
    // What the user can act on: the tool wrote no picture (the reason is in
    // its own words, kept for the log), not which reader failed on the result.
    if (!got || *got == 0) return "一帧画面也没写出来";
    if (*got != frames) {
        const long long diff = *got - frames;
        return "画面 " + std::to_string(*got) + " 帧，本该 " + std::to_string(frames) + " 帧（差 " +
               (diff > 0 ? "+" : "") + std::to_string(diff) + " 帧）";
    }
    return "";
}

Produced produce(std::vector<std::string> cmd, const fs::path& out_path, const char* format, double timeout,
                 const std::function<std::string(const fs::path&)>& check, int in_fd) {
    remove_quietly(out_path);
    // The pid in the temporary's name lets a later run clear it after a kill.
    const ffmpeg::ProgressLabel label(out_path.string());
    const ffmpeg::Written w = ffmpeg::write_via_temporary(
        out_path,
        [&](const fs::path& tmp) {
            cmd.insert(cmd.end(), {"-f", format, ffmpeg::media_arg(tmp)});
            return cmd;
        },
        [&](const ffmpeg::RunResult& r, const fs::path& tmp) {
            std::string why = check(tmp);
            if (why.empty() && r.code != 0) why = "ffmpeg 没有正常结束";
            return why;
        },
        timeout, [&](const std::vector<std::string>& c, double t) { return ffmpeg::run_fed(c, in_fd, t); });
    return {w.why, w.result.err, w.result.code};
}

}  // namespace plinvar::render::detail
