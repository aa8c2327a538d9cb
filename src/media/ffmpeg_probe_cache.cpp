// The process-wide probe cache: the preflight, the understanding stage and
// the renderer ask about the same files again and again.
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <tuple>

#include "media/ffmpeg_paths.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/probe_comment.hpp"

namespace plinvar::ffmpeg {

std::optional<detail::FileStamp> detail::file_stamp(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{static_cast<long long>(st.st_size),         static_cast<long long>(st.st_mtim.tv_sec),
                     static_cast<long long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_ctim.tv_sec),
                     static_cast<long long>(st.st_ctim.tv_nsec), static_cast<unsigned long long>(st.st_dev),
                     static_cast<unsigned long long>(st.st_ino)};
}

namespace {

std::mutex cache_mu;
std::map<std::string, std::pair<detail::FileStamp, Probe>> cache;

// One file however it is named (relative, through "." or a link, pinned):
// the stages name the same footage in different ways, and each way cost a
// run of the prober.
std::string identity(const detail::FileStamp& stamp) {
    return std::to_string(stamp.dev) + ":" + std::to_string(stamp.ino);
}

}  // namespace

Probe probe(const fs::path& path) {
    const std::optional<detail::FileStamp> before = detail::file_stamp(media_arg(path));
    if (!before) return probe_uncached(path);  // missing file: let the prober say so
    // The suffix tells a still from a video, whatever the content.
    const std::string key = identity(*before) + suffix_of(path);
    {
        std::lock_guard lock(cache_mu);
        auto it = cache.find(key);
        if (it != cache.end() && it->second.first == *before) {
            Probe p = it->second.second;
            p.path = path.string();
            return p;
        }
    }
    Probe p = probe_uncached(path);
    // A file that changed while it was probed is not remembered.
    if (detail::file_stamp(media_arg(path)) == before) {
        std::lock_guard lock(cache_mu);
        cache[key] = {*before, p};
    }
    return p;
}

namespace {

std::mutex comment_mu;
std::map<std::string, std::pair<detail::FileStamp, std::string>> comments;

}  // namespace

void detail::keep_comment(const FileStamp& stamp, std::string comment) {
    std::lock_guard lock(comment_mu);
    comments[identity(stamp)] = {stamp, std::move(comment)};
}

std::optional<std::string> probed_comment(const fs::path& path) {
    const std::optional<detail::FileStamp> now = detail::file_stamp(media_arg(path));
    if (!now) return std::nullopt;
    std::lock_guard lock(comment_mu);
    const auto it = comments.find(identity(*now));
    if (it == comments.end() || !(it->second.first == *now)) return std::nullopt;
    return it->second.second;
}

void clear_probe_cache() {
    std::lock_guard lock(cache_mu);
    cache.clear();
}

}  // namespace plinvar::ffmpeg
