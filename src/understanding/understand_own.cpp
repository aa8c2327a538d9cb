// The refusal of the system's own finished videos: by their name, or by the
// stamp their metadata carries.
#include "core/pool.hpp"
#include "core/regex.hpp"
#include "media/ffmpeg_paths.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_run.hpp"
#include "media/probe_comment.hpp"
#include "model/models_edl.hpp"
#include "understanding/understand.hpp"

namespace plinvar::understand {

std::optional<std::string> probe_comment(const fs::path& path) {
    // The full probe already read the tags: no second tool run.
    if (auto kept = ffmpeg::probed_comment(path)) return kept;
    try {
        std::vector<std::string> cmd{ffmpeg::FFPROBE(),  "-v", "error", "-show_entries", "format_tags=comment", "-of",
                                     "default=nw=1:nk=1"};
        const std::vector<std::string> in = ffmpeg::probe_input_args(path);
        cmd.insert(cmd.end(), in.begin(), in.end());
        return ffmpeg::run(cmd, 60).out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<std::string> reject_own_output(const std::vector<std::string>& files, const say::Log& log,
                                           const Tools& tools) {
    static const regex::Regex own_name(R"(_V\d{3}_\d+x\d+_[a-z]{2}_v\d{2}\.mp4$)", regex::ICASE);
    // Each file whose name does not give it away gets the probe the next
    // pass starts with (it is cached); its comment tag comes with it, so the
    // start costs one tool run per file.
    const auto named_own = [&](std::size_t i) {
        return own_name.search(fs::path(files[i]).lexically_normal().filename().string()).has_value();
    };
    const std::vector<std::string> reasons = pool::map_ordered<std::string>(
        files.size(),
        [&](std::size_t i, const say::Log&) -> std::string {
            const fs::path p = fs::path(files[i]).lexically_normal();
            if (named_own(i)) return "文件名是本工具的成片命名";
            try {
                (void)tools.probe(p);
            } catch (const std::exception&) {
            }
            std::optional<std::string> comment;
            try {
                comment = tools.comment(p);
            } catch (const std::exception&) {
                comment.reset();
            }
            if (comment && comment->find(models::GENERATED_TAG) != std::string::npos) return "元数据带本工具的生成戳";
            return "";
        },
        {}, workers(tools));
    std::vector<std::string> kept;
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const fs::path p = fs::path(files[i]).lexically_normal();
        if (reasons[i].empty())
            kept.push_back(p.string());
        else
            lines.push_back("  ⛔ 剔除 " + p.filename().string() + " —— " + reasons[i]);
    }
    for (const auto& l : lines) say::emit(log, l);
    if (!lines.empty()) {
        say::emit(log, "     成片里已经烧死了字幕、混好了旁白，再剪一次会字幕重叠、人声打架。");
        say::emit(log, "     要重剪请拖**原始素材**，不是导出的广告。");
    }
    return kept;
}

}  // namespace plinvar::understand
