// The understanding stage: the order of the steps, the choice of road and the
// manifest file.
#include "understanding/understand.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "core/files.hpp"
#include "media/ffmpeg_paths.hpp"
#include "model/models_shots.hpp"
#include "services/ark.hpp"

namespace plinvar::understand {

std::string source_path_of(const std::string& file) {
    return ffmpeg::is_pinned(file) ? file : files::real_absolute(file);
}

// The linear search keeps files in the order they first appear, which a map sorted by name would
// lose. A shot counts once for its file whatever other defects it carries: damaged shots from
// b.mts, a.ts and b.mts again give "b.mts 2 个、a.ts 1 个".
std::string damaged_files_text(const std::vector<Shot>& shots) {
    std::vector<std::pair<std::string, int>> files;
    for (const auto& s : shots) {
        if (std::find(s.defects.begin(), s.defects.end(), DAMAGED) == s.defects.end()) continue;
        auto it = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == s.source; });
        // Inserting may move the vector's storage, so the iterator is taken anew from insert; the
        // count below then works for a found and a new file alike.
        if (it == files.end()) it = files.insert(files.end(), {s.source, 0});
        ++it->second;
    }
    std::string out;
    for (const auto& [name, n] : files) out += (out.empty() ? "" : "、") + name + " " + std::to_string(n) + " 个";
    return out;
}

Result understand(const std::string& project_id, const std::vector<std::string>& files, const fs::path& work_dir,
                  ark::ArkClient* client, bool skip_model, const say::Log& log, const Tools& tools) {
    const fs::path frames_dir = work_dir / "frames";
    say::emit(log, "① 摄取 + ⓪ 确定性测量（0 token）");
    std::vector<std::string> kept = reject_own_output(files, log, tools);
    if (kept.empty()) throw std::invalid_argument("素材全被剔除了 —— 拖进来的都是本工具导出的成片，请改拖原始拍摄素材");

    // A batch stopped during the analysis goes on where it stopped.
    RawShots raw = build_raw_shots(kept, work_dir, log, tools, true);
    // A reference, not a copy: the steps below change raw.shots in place, until it is moved into
    // the manifest.
    std::vector<Shot>& shots = raw.shots;
    std::size_t scrapped = 0;
    // Counted before any model call, so the figure covers only shots scrapped by measurement.
    for (const auto& s : shots)
        if (!s.usable) ++scrapped;
    const std::string damaged = damaged_files_text(shots);
    say::emit(log, "  共 " + std::to_string(shots.size()) + " 个镜头，其中 " + std::to_string(scrapped) +
                       " 个被确定性指标直接判废" + (damaged.empty() ? "" : "（画面损坏：" + damaged + "）"));

    if (!skip_model) {
        // Holds the default client through both layers. After this block client may point to a
        // destroyed object, so nothing below may use it.
        std::unique_ptr<ark::ArkClient> own;
        if (!client) {
            own = std::make_unique<ark::ArkClient>();
            client = own.get();
        }
        say::emit(log, "② 理解 · 第 1 层粗筛");
        // Must come before fine_label, which takes only shots still usable: each one dropped here
        // saves several large frames there.
        coarse_filter(*client, shots, raw.source_map, frames_dir, log, tools);
        say::emit(log, "② 理解 · 第 2 层精标");
        fine_label(*client, shots, raw.source_map, frames_dir, log, tools);
        const ark::Usage u = client->usage();
        say::emit(log, "  模型用量：{'prompt_tokens': " + std::to_string(u.prompt_tokens) + ", 'completion_tokens': " +
                           std::to_string(u.completion_tokens) + ", 'calls': " + std::to_string(u.calls) + "}");
    } else {
        say::emit(log, "② 理解 · 没有模型，不看画面内容，只用测量结果");
        assign_heuristic_roles(shots);
        say::emit(log, "  · 镜头用途按测量结果粗分（开头、卖点、收尾）");
    }

    // Both roads meet here, so shots labelled by the model and shots given roles from measures
    // pass through the same rules.
    for (auto& s : shots)
        if (s.usable) augment_roles(s);
    ensure_hook_candidates(shots);
    mark_similar(shots);

    // The shots are moved out here, so the counts logged below are read from the manifest and not
    // from shots.
    models::ShotManifest manifest(project_id, std::move(shots));
    const fs::path out = work_dir / "shot_manifest.json";
    // Atomic: a killed run leaves the earlier manifest, never a torn one.
    files::write_atomic(out, manifest.to_json());
    say::emit(log, "  ⇒ " + out.string() + "  可用 " + std::to_string(manifest.usable().size()) + "/" +
                       std::to_string(manifest.shots.size()));
    return Result{std::move(manifest), std::move(raw.source_map)};
}

}  // namespace plinvar::understand
