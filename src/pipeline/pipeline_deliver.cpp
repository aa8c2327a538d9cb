// Render (with one hard-cut retry), timeline export, quality gate and filing
// of each composed variant; the trial cut and the order of delivery.
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/console.hpp"
#include "core/interrupt.hpp"
#include "core/num.hpp"
#include "core/pool.hpp"
#include "core/proc.hpp"
#include "core/progress.hpp"
#include "media/ffmpeg_paths.hpp"
#include "model/models_edl.hpp"
#include "model/models_variant.hpp"
#include "pipeline/pipeline_detail.hpp"
#include "render/render.hpp"
#include "render/render_composite.hpp"

namespace plinvar::pipeline {

namespace {

// rename(2) that fails with EEXIST instead of replacing; link + unlink where
// the file system has no such rename.
bool rename_noreplace(const fs::path& from, const fs::path& to, std::error_code& ec) {
    ec.clear();
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    int err = errno;
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return true;
        }
        err = errno;
    }
    ec = std::error_code(err, std::generic_category());
    return false;
}

fs::path with_index(const fs::path& to, const std::string& suffix, int k) {
    std::string name = to.filename().string();
    std::string base = name.ends_with(suffix) ? name.substr(0, name.size() - suffix.size()) : name;
    std::string sfx = name.ends_with(suffix) ? suffix : "";
    return to.parent_path() / (base + "_" + std::to_string(k) + sfx);
}

// Onto another disk: a whole copy beside the target first, so no half file
// ever carries a delivery name, then the same moves.
fs::path copy_across(const fs::path& from, const fs::path& to, const std::string& suffix) {
    const fs::path copy = files::part_sibling(to);
    std::error_code ec;
    try {
        fs::copy_file(from, copy);
        const fs::path at = move_no_replace(copy, to, suffix);
        fs::remove(from, ec);
        return at;
    } catch (...) {
        fs::remove(copy, ec);
        throw;
    }
}

fs::path twin_of(const fs::path& out) {
    std::string name = out.filename().string();
    if (name.ends_with(".mp4")) name = name.substr(0, name.size() - 4);
    return out.parent_path() / (name + ".rejected.mp4");
}

}  // namespace

fs::path move_no_replace(const fs::path& from, const fs::path& to, const std::string& suffix) {
    std::error_code ec;
    for (int k = 1; k < 10000; ++k) {
        const fs::path dst = k == 1 ? to : with_index(to, suffix, k);
        if (rename_noreplace(from, dst, ec)) return dst;
        if (ec == std::errc::cross_device_link) return copy_across(from, to, suffix);
        if (ec != std::errc::file_exists) throw fs::filesystem_error("移动文件失败", from, dst, ec);
    }
    throw fs::filesystem_error("找不到空闲的文件名", from, to, std::make_error_code(std::errc::file_exists));
}

namespace detail {

namespace {

std::string score_text(const std::optional<double>& v) { return v ? num::repr(*v) : "None"; }

// A failed render as the user sees it: the first line of its message (what
// failed, in which file), without tool tags or addresses. The whole message,
// the tool's own words included, goes to the log file only.
std::string failure_line(const std::exception& e, const std::string& variant_id) {
    const std::string all = e.what();
    const std::string first = all.substr(0, all.find('\n'));
    if (first.size() < all.size()) console::print_file_only("    · " + variant_id + " 渲染失败的工具输出：\n" + all);
    return ffmpeg::user_message(first, {});
}

}  // namespace

Run::~Run() {
    if (!p.steps.release_output) return;
    try {
        for (const auto& name : held_names) p.steps.release_output(name);
    } catch (...) {
        // A hold left behind costs a running number, never a file.
    }
}

void Run::deliver(std::size_t i, models::EDL& edl, const fs::path& edl_path, bool untouched_reuse) {
    if (opt.skip_render) return;
    if (untouched_reuse && made_before(i, edl, edl_path)) return;
    std::optional<fs::path> video;
    // A clip that cannot be rendered costs its shot, not the video: the
    // variant is planned again without it while shots are left.
    for (;;) {
        std::optional<std::pair<int, std::string>> broken;
        video = render_variant(i, edl, broken);
        if (video || !broken || !replan_without(i, edl, edl_path, broken->first, broken->second)) break;
    }
    if (!video) return;
    export_timeline(i, edl);
    // Named in the stored EDL at once: a run stopped before the gate finds
    // the video made and gates it, instead of rendering it a second time.
    edl.set_provenance("video", video->filename().string());
    files::write_atomic(edl_path, edl.to_json());
    to_gate.push_back({i, edl, edl_path, *video, false});
}

bool Run::made_before(std::size_t i, const models::EDL& edl, const fs::path& edl_path) {
    // An unchanged EDL whose video an earlier run already made (for example
    // before the process was killed) is not rendered again.
    if (!edl.provenance.is_object() || !edl.provenance.contains("video") || !edl.provenance["video"].is_string())
        return false;
    const std::string name = edl.provenance["video"].get<std::string>();
    const bool gated = edl.qc.overall.has_value();
    // A video waits for its check beside its render; a checked one is in
    // the output folder (where older versions also left unchecked ones).
    std::error_code ec;
    fs::path have = render_dir(variants[i]) / name;
    const bool waiting = !gated && fs::is_regular_file(have, ec);
    if (!waiting) have = p.out_dir / name;
    if (!fs::is_regular_file(have, ec)) return false;
    say("    ↻ 成片已在：" + have.filename().string());
    if (!gated) variants[i].status = "rendered";
    // Still outside the output folder, its name is taken all the same: the
    // videos named after it must not be given it again.
    if (waiting && p.steps.hold_output) {
        p.steps.hold_output(p.out_dir / name);
        held_names.push_back(p.out_dir / name);
    }
    to_gate.push_back({i, edl, edl_path, have, gated});
    return true;
}

bool Run::replan_without(std::size_t i, models::EDL& edl, const fs::path& edl_path, int clip, const std::string& why) {
    models::Variant& v = variants[i];
    std::string shot;
    for (const auto& c : edl.timeline)
        if (c.index == clip) shot = c.source_shot;
    // Left out of the batch's manifest: later variants are planned without it too.
    bool left_out = false;
    if (manifest && !shot.empty())
        for (auto& s : manifest->shots)
            if (s.shot_id == shot && s.usable) {
                s.usable = false;
                left_out = true;
            }
    if (!left_out) {
        say("    ✗ " + render_failed(why));
        drop(v, "渲染失败: " + why);
        return false;
    }
    say("    ⚠ " + render_failed(why) + " —— 去掉这个镜头（" + shot + "），这一条重新编排");
    const models::EDL before = edl;
    std::optional<std::string> voice;
    if (!opt.voices.empty()) voice = opt.voices[i % opt.voices.size()];
    const auto spec = clone_specs.find(v.template_id);
    fresh_edit(v, edl, edl_path, spec == clone_specs.end() ? nullptr : &spec->second, voice);
    p.steps.log_edl(edl, *manifest, p.log);
    const bool again = std::any_of(edl.timeline.begin(), edl.timeline.end(),
                                   [&](const models::Clip& c) { return c.source_shot == shot; });
    if (edl.timeline.empty() || again) {
        // The edit that failed stays stored: a later run tries it again.
        edl = before;
        files::write_atomic(edl_path, edl.to_json());
        say("    ✗ " + render_failed(why));
        drop(v, "渲染失败: " + why);
        return false;
    }
    for (auto& e : edls)
        if (e.variant_id == v.variant_id) e = edl;
    if (auto b = base_edls.find(v.base_id); b != base_edls.end() && b->second.variant_id == v.variant_id)
        b->second = edl;
    return true;
}

std::optional<fs::path> Run::render_variant(std::size_t i, models::EDL& edl,
                                            std::optional<std::pair<int, std::string>>& broken) {
    models::Variant& v = variants[i];
    p._save_stage("rendering");
    const fs::path out_path = p.steps.unique_output(p.out_dir, edl, profile.product_name.value_or(""));
    held_names.push_back(out_path);
    std::error_code ec;
    if (fs::exists(out_path, ec)) {
        // Every index of the name is taken: never touch an earlier batch's file.
        say("    ✗ 这个名字的 99 个序号都占满了，清理输出目录后再跑");
        if (p.steps.release_output) p.steps.release_output(out_path);
        drop(v, "输出文件名已用尽");
        return std::nullopt;
    }
    const fs::path work = render_dir(v);
    const std::vector<fs::path> roots{p.work, proc::bundle_root()};
    // The output folder holds checked videos only: the video waits for its
    // check beside its render, under its delivery name once complete.
    const fs::path held = work / out_path.filename();
    const fs::path tmp = work / ("." + out_path.stem().string() + ".rendering.part");
    variant_band(i, EDIT_PART, EDIT_PART + RENDER_PART, out_path.filename().string() + " 渲染", true);
    auto attempt = [&] {
        std::error_code rm;
        fs::remove(tmp, rm);
        try {
            fs::create_directories(work);
            p.steps.render(edl, source_map, work, tmp, p.log, profile, roots);
            fs::rename(tmp, held);
        } catch (...) {
            fs::remove(tmp, rm);
            throw;
        }
    };
    auto failed = [&](const std::exception& e, const std::string& why) -> std::optional<fs::path> {
        if (p.steps.release_output) p.steps.release_output(out_path);
        if (const auto* c = dynamic_cast<const render::ClipFailed*>(&e)) {
            broken.emplace(c->clip, why);
            return std::nullopt;
        }
        say("    ✗ " + render_failed(why));
        drop(v, "渲染失败: " + why);
        return std::nullopt;
    };
    try {
        attempt();
        v.status = "rendered";
    } catch (const files::DiskFull&) {
        throw;  // every later video would fail the same way
    } catch (const std::exception& e1) {
        const std::string why = failure_line(e1, v.variant_id);
        // Cutting every transition changes nothing for an edit without a blend.
        if (!render::has_blend(edl)) return failed(e1, why);
        say("    ⚠ 渲染出错（" + why + "）—— 关掉转场重试一次");
        for (auto& c : edl.timeline) {
            c.transition_in.type = "cut";
            c.transition_in.duration = 0.0;
        }
        edl.set_provenance("transitions_downgraded", true);
        try {
            attempt();
            say("    ✓ 纯硬切版渲染成功");
            v.status = "rendered";
        } catch (const files::DiskFull&) {
            throw;
        } catch (const std::exception& e2) {
            return failed(e2, failure_line(e2, v.variant_id));
        }
    }
    return held;
}

void Run::export_timeline(std::size_t i, const models::EDL& edl) {
    try {
        p.steps.export_timeline(edl, source_map, p.work / "timeline", p.project_id + "_" + variants[i].variant_id);
    } catch (const std::exception& e) {
        say("    ⚠ 时间线导出失败（不影响成片）：" + std::string(e.what()));
    }
}

void Run::gate_all() {
    std::vector<Rendered> batch = std::move(to_gate);
    to_gate.clear();
    std::vector<std::size_t> fresh;
    for (std::size_t k = 0; k < batch.size(); ++k)
        if (!batch[k].gated) fresh.push_back(k);
    // Each gate decodes its own video with about one tool alive: the gates
    // run side by side, their lines and verdicts taken in the variants' order.
    struct Verdict {
        std::optional<models::EDL> edl;
        std::exception_ptr error;
    };
    std::vector<Verdict> verdicts;
    if (!fresh.empty()) {
        p._save_stage("qc");
        gate_band(batch, fresh);
        // Each check is one part of the figure: the first to end is not all of them.
        progress::Parts checks(fresh.size());
        verdicts = pool::map_ordered<Verdict>(
            fresh.size(),
            [&](std::size_t k, const say::Log& log) {
                const progress::InPart in(checks, k);
                const Rendered& r = batch[fresh[k]];
                // Verdicts no longer follow their own render: each says whose it is.
                if (fresh.size() > 1)
                    say::emit(log, "    · " + variants[r.i].variant_id + " " + r.video.filename().string() + " 质检");
                try {
                    return Verdict{p.steps.qc_gate(p.client, r.video.string(), r.edl, *manifest, p.work / "frames", log,
                                                   !opt.quick),
                                   nullptr};
                } catch (const interrupt::Interrupted&) {
                    throw;
                } catch (...) {
                    return Verdict{std::nullopt, std::current_exception()};
                }
            },
            p.log, render::default_workers());
        meter.stage("每条 · ⑦质检");
    }
    // Filed in order; a gate that failed stops the filing where a one-by-one
    // run would have stopped.
    std::size_t next = 0;
    for (auto& r : batch) {
        // Ctrl-C stops the filing between two videos: each one filed is whole.
        interrupt::check();
        if (r.gated) {
            file_earlier(r);
            continue;
        }
        Verdict& got = verdicts[next++];
        if (got.error) std::rethrow_exception(got.error);
        r.edl = std::move(*got.edl);
        file_gated(r);
    }
}

void Run::gate_band(const std::vector<Rendered>& batch, const std::vector<std::size_t>& fresh) const {
    const Rendered& last = batch[fresh.back()];
    const std::string what =
        fresh.size() == 1 ? last.video.filename().string() : std::to_string(fresh.size()) + " 条成片";
    variant_band(last.i, EDIT_PART + RENDER_PART, 1.0, what + " 质检", fresh.size() == 1);
}

void Run::file_earlier(const Rendered& r) {
    models::Variant& v = variants[r.i];
    if (r.edl.qc.delivered) {
        v.status = "qc_passed";
        delivered.emplace_back(r.edl, r.video);
        return;
    }
    const std::string n = r.video.filename().string();
    const fs::path named =
        n.ends_with(".rejected.mp4") ? r.video.parent_path() / (n.substr(0, n.size() - 13) + ".mp4") : r.video;
    drop(v, "QC 未通过");
    rejected.emplace_back(r.edl, named);
    rejected_twin.push_back(r.video);
    rejected_edl.push_back(r.edl_path);
}

void Run::file_gated(Rendered& r) {
    models::EDL& edl = r.edl;
    // Checked now: into the output folder under its name, or its rejected twin.
    const fs::path named = p.out_dir / r.video.filename();
    fs::path now_at = r.video;
    if (edl.qc.delivered) {
        variants[r.i].status = "qc_passed";
        // Moved in an earlier run that stopped before its EDL was stored.
        std::error_code ec;
        if (!fs::equivalent(r.video.parent_path(), p.out_dir, ec)) now_at = move_no_replace(r.video, named);
        delivered.emplace_back(edl, now_at);
    } else {
        detail::drop(variants[r.i], "QC 未通过");
        try {
            now_at = move_no_replace(r.video, twin_of(named), ".rejected.mp4");
        } catch (const fs::filesystem_error& e) {
            say("    ⚠ 标记淘汰文件失败（不影响其他条）：" + std::string(e.what()));
        }
        rejected.emplace_back(edl, named);
        rejected_twin.push_back(now_at);
        rejected_edl.push_back(r.edl_path);
    }
    edl.set_provenance("video", now_at.filename().string());
    files::write_atomic(r.edl_path, edl.to_json());
    if (edl.qc.delivered)
        delivered.back().first = edl;
    else
        rejected.back().first = edl;
}

void Run::finish_delivery() {
    interrupt::check();
    p._save_stage("delivered");
    if (delivered.empty() && !rejected.empty()) {
        std::vector<std::size_t> order(rejected.size());
        for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return rejected[a].first.qc.overall.value_or(0.0) > rejected[b].first.qc.overall.value_or(0.0);
        });
        const std::size_t best = order.front();
        models::EDL best_edl = rejected[best].first;
        const fs::path best_path = rejected[best].second;
        fs::path at = rejected_twin[best];
        std::error_code ec;
        fs::path src = fs::exists(at, ec) ? at : best_path;
        best_edl.qc.delivered = true;
        best_edl.qc.degraded_delivery = true;
        // Straight to the trial-cut name: never over a file of an earlier batch.
        const fs::path trial =
            move_no_replace(src, best_path.parent_path() / ("试剪_勿投_" + best_path.filename().string()));
        // The stored EDL follows its video, so a rerun finds the trial cut made.
        best_edl.set_provenance("video", trial.filename().string());
        try {
            files::write_atomic(rejected_edl[best], best_edl.to_json());
        } catch (const std::exception& e) {
            say("  [zorv] 试剪的 EDL 没存上（再跑会重出一条试剪）：" + std::string(e.what()));
        }
        delivered.emplace_back(best_edl, trial);
        say("  ⚠ 这批素材出不了能投的广告（最高 " + score_text(best_edl.qc.overall) +
            "分）—— 交一条**试剪**给你看剪辑效果");
        if (best_edl.qc.biggest_problem && !best_edl.qc.biggest_problem->empty())
            say("    质检原话：" + *best_edl.qc.biggest_problem);
        say("    想能投，照下面的补拍清单补几个镜头再跑一次");
    }
    order_by_score(delivered);
}

}  // namespace detail

}  // namespace plinvar::pipeline
