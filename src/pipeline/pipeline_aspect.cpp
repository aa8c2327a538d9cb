// Keeping the shots whose source has the output's orientation.
#include "core/pool.hpp"
#include "media/ffmpeg_probe.hpp"
#include "model/models_aspects.hpp"
#include "model/models_shots.hpp"
#include "pipeline/pipeline.hpp"

namespace plinvar::pipeline {

// Sorts a frame size into land, port or square with a 5% tolerance: 1000x1040 is square because
// 1040 does not exceed 1050, while 1080x1920 is port. A size that is not positive gives "", which
// callers read as unknown.
std::string _orientation(int w, int h) {
    if (w <= 0 || h <= 0) return "";
    if (w > h * 1.05) return "land";
    if (h > w * 1.05) return "port";
    return "square";
}

models::ShotManifest manifest_for_aspect(const models::ShotManifest& manifest, const SourceMap& source_map,
                                         const std::string& aspect, const say::Log& log, const Prober& probe) {
    // An aspect that is not found is treated as 9:16, so the wanted orientation becomes port.
    const auto size = models::find_aspect(aspect).value_or(models::AspectSize{"9:16", 1080, 1920});
    const std::string want = _orientation(size.width, size.height);
    if (want.empty()) return manifest;

    // One probe per source (cached by the media layer), run side by side.
    const auto found = pool::map_ordered<std::string>(
        source_map.size(),
        [&](std::size_t i, const say::Log&) -> std::string {
            try {
                const auto& path = source_map[i].second;
                const auto [w, h] = (probe ? probe(path) : ffmpeg::probe(path)).display_size();
                return _orientation(w, h);
            } catch (const std::exception&) {
                // A source that cannot be probed counts as unknown instead of ending the run, and
                // its shots are kept below.
                return "";
            }
        },
        {});
    std::map<std::string, std::string> orient;
    // Results line up with source_map by index; for a repeated source name the first entry wins.
    for (std::size_t i = 0; i < source_map.size(); ++i) orient.emplace(source_map[i].first, found[i]);
    std::vector<models::Shot> keep;
    for (const auto& s : manifest.shots) {
        auto it = orient.find(s.source);
        const std::string o = it == orient.end() ? "" : it->second;
        // Only a known, conflicting orientation drops a shot; for a square output that means both
        // land and port sources.
        if (s.is_still || o == want || o == "square" || o.empty()) keep.push_back(s);
    }
    // Only usable shots are counted, so losing unusable ones alone returns the manifest whole.
    int n_ok = 0, total = 0;
    for (const auto& s : keep) n_ok += s.usable ? 1 : 0;
    for (const auto& s : manifest.shots) total += s.usable ? 1 : 0;
    // Every shot already fits: nothing to filter and nothing to say.
    if (n_ok == total) return manifest;
    if (n_ok < MIN_SHOTS_AFTER_ORIENT) {
        say::emit(log, "    · " + aspect + " 同朝向只有 " + std::to_string(n_ok) +
                           " 个可用镜头 —— 不过滤（宁可有模糊边，也不能没画面）");
        return manifest;
    }
    if (n_ok < total)
        say::emit(log, "    · " + aspect + " 只用同朝向的素材：" + std::to_string(n_ok) + "/" + std::to_string(total) +
                           " 个可用镜头");
    // The caller's manifest stays unchanged; the kept shots go into a new one in their original
    // order.
    return models::ShotManifest(manifest.project_id, std::move(keep));
}

}  // namespace plinvar::pipeline
