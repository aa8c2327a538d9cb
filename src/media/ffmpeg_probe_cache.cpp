// The process-wide probe cache: the preflight, the understanding stage and
// the renderer ask about the same files again and again.
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <tuple>

#include "media/ffmpeg.hpp"

namespace plinvar::ffmpeg {

namespace {

// What must be unchanged for a cached probe to still hold.
struct Stamp {
    long long size = 0;
    long long mtime_s = 0, mtime_ns = 0;
    long long ctime_s = 0, ctime_ns = 0;
    unsigned long long dev = 0, ino = 0;
    bool operator==(const Stamp&) const = default;
};

std::optional<Stamp> stamp_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Stamp{static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                 static_cast<long long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_ctim.tv_sec),
                 static_cast<long long>(st.st_ctim.tv_nsec), static_cast<unsigned long long>(st.st_dev),
                 static_cast<unsigned long long>(st.st_ino)};
}

std::mutex cache_mu;
std::map<std::string, std::pair<Stamp, Probe>> cache;

}  // namespace

Probe probe(const fs::path& path) {
    const std::string key = media_arg(path);
    const std::optional<Stamp> before = stamp_of(key);
    if (!before) return probe_uncached(path);  // missing file: let the prober say so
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
    if (stamp_of(key) == before) {
        std::lock_guard lock(cache_mu);
        cache[key] = {*before, p};
    }
    return p;
}

void clear_probe_cache() {
    std::lock_guard lock(cache_mu);
    cache.clear();
}

}  // namespace plinvar::ffmpeg
