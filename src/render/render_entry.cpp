// The render entry: sources, grades, segments on a bounded pool, graphics,
// join and the final composite.
#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <thread>

#include "core/console.hpp"
#include "core/env.hpp"
#include "core/files.hpp"
#include "core/num.hpp"
#include "core/pool.hpp"
#include "core/progress.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_paths.hpp"
#include "model/models_aspects.hpp"
#include "model/models_edl.hpp"
#include "render/fonts.hpp"
#include "render/grade.hpp"
#include "render/overlays.hpp"
#include "render/render.hpp"
#include "render/render_composite.hpp"
#include "render/render_detail.hpp"
#include "render/render_segments.hpp"

namespace plinvar::render {

std::size_t default_workers() {
    // x264 threads itself, so half the cores keeps the machine busy without thrashing.
    if (auto n = num::parse_int(env::trimmed("PLINVAR_RENDER_WORKERS")); n && *n > 0)
        return static_cast<std::size_t>(*n);
    return std::max<std::size_t>(1, pool::usable_cores() / 2);
}

namespace {

// The direct composite's share of the video's figure.
constexpr double DIRECT_SHARE = 0.9;

// The clips in the order they play.
std::vector<const Clip*> in_play_order(const EDL& edl) {
    std::vector<const Clip*> ordered;
    for (const auto& c : edl.timeline) ordered.push_back(&c);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Clip* a, const Clip* b) { return a->timeline_start < b->timeline_start; });
    return ordered;
}

// Every source is checked before any work starts: only files the batch
// mapped, as absolute paths. A clip that cannot be rendered stops the render
// before any segment is made.
std::vector<fs::path> checked_sources(const std::vector<const Clip*>& ordered,
                                      const std::map<std::string, std::string>& source_map) {
    std::vector<fs::path> srcs;
    for (const Clip* c : ordered) {
        auto it = source_map.find(c->source_file);
        std::error_code ec;
        if (it == source_map.end() || it->second.empty() || !fs::is_regular_file(it->second, ec))
            throw ffmpeg::FfmpegError("找不到源文件 " + c->source_file + "（clip #" + std::to_string(c->index) + "）");
        srcs.push_back(fs::absolute(it->second));
    }
    for (std::size_t i = 0; i < ordered.size(); ++i) detail::check_clip(*ordered[i], srcs[i]);
    return srcs;
}

// One grade per source label, from measurements cached for the batch.
std::map<std::string, grade::Plan> grades(const EDL& edl, const std::vector<const Clip*>& ordered,
                                          const std::vector<fs::path>& srcs, std::size_t workers, const say::Log& log) {
    std::vector<std::string> labels;
    std::vector<fs::path> label_src;
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        if (std::find(labels.begin(), labels.end(), ordered[i]->source_file) != labels.end()) continue;
        labels.push_back(ordered[i]->source_file);
        label_src.push_back(srcs[i]);
    }
    auto measured = pool::map_ordered<grade::Measured>(
        labels.size(), [&](std::size_t i, const say::Log&) { return grade::measure_cached(label_src[i]); }, log,
        workers);
    std::map<std::string, grade::Plan> grade_cache;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        auto [sat, yavg] = measured[i];
        grade::Plan g = grade::plan(edl.output.platform, sat, yavg);
        if (g.too_dark)
            say::emit(log, "    ⚠ " + labels[i] + " 暗到 YAVG=" + real(*yavg) +
                               " —— 只做了有限提亮，暗部没记录到的细节调色补不回来，建议重拍");
        grade_cache[labels[i]] = g;
    }
    return grade_cache;
}

// Each clip's tail: the length of the blend into the next clip.
std::vector<double> blend_tails(const std::vector<const Clip*>& ordered) {
    std::vector<double> tails(ordered.size(), 0.0);
    for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
        const auto& nt = ordered[i + 1]->transition_in;
        if (nt.type != "cut" && nt.duration > 0) tails[i] = nt.duration;
    }
    return tails;
}

// What the composite is made of.
struct Pieces {
    std::vector<const Clip*> ordered;
    std::vector<fs::path> srcs;
    std::vector<double> tails;
    std::vector<fs::path> segments;
    std::optional<fs::path> audio;  // the mixed track, when mixed beside the segments
    bool carry_sound = false;       // some clip keeps its own sound
    int ow = 1080, oh = 1920, fps = 30;
};

// The segments on the pool, a file left by an earlier run used only when
// it still checks out; without the clips' own sound the track needs no
// picture and is mixed beside them, as the pool's first item.
void render_segments(const EDL& edl, Pieces& p, const std::map<std::string, grade::Plan>& grade_cache,
                     const fs::path& work, const MediaRoots& all_roots, std::size_t workers, progress::Parts& parts,
                     const say::Log& log) {
    const std::size_t n = p.ordered.size();
    // Each segment is one part of the video's figure; its tool's own reports
    // move it on the way.
    auto segment_done = [&](std::size_t i, fs::path seg) {
        parts.set(i, 1.0);
        return seg;
    };
    const std::size_t lead = p.carry_sound ? 0 : 1;
    std::vector<fs::path> items = pool::map_ordered<fs::path>(
        n + lead,
        [&](std::size_t item, const say::Log&) {
            if (item < lead) return build_audio(edl, silence(edl.duration()), work, all_roots);
            const std::size_t i = item - lead;
            const progress::InPart in(parts, i);
            const Clip& c = *p.ordered[i];
            const std::string chain = grade::filter_chain(grade_cache.at(c.source_file));
            const fs::path seg = work / segment_name(c, p.srcs[i], p.ow, p.oh, p.fps, p.tails[i], chain);
            if (detail::good_file(seg)) {
                if (detail::check_frames(seg, segment_frames(c, p.srcs[i], p.tails[i], p.fps)).empty())
                    return segment_done(i, seg);
                detail::remove_quietly(seg);
            }
            return segment_done(i, render_clip(c, p.srcs[i], seg, p.ow, p.oh, p.fps, p.tails[i], chain));
        },
        log, workers);
    if (lead) p.audio = items.front();
    p.segments.assign(items.begin() + static_cast<std::ptrdiff_t>(lead), items.end());
}

// drawtext draws a text in one face (index 0 of the graphics' font file);
// the captions name that face's family, so both show a line at one size.
// What a renderer cannot draw leaves the texts before any filter is built:
// returns the graphics and the EDL whose captions are drawn.
std::pair<Graphics, EDL> drawable_texts(const EDL& edl, const RenderOptions& opt, const fs::path& work, int ow, int oh,
                                        const say::Log& log) {
    const auto catalog = fonts::system_catalog();
    std::optional<fonts::Face> face;
    if (const std::string file = overlays::default_font(); !file.empty()) face = catalog->face_of(file, 0);
    std::set<char32_t> dropped;
    Graphics gfx;
    try {
        overlays::PlanOptions plan_opt;
        plan_opt.text_dir = work;  // the graphics' text files live with the render
        plan_opt.drawable = [&](const std::string& s) {
            auto kept = face ? fonts::drawable_in(s, *face) : fonts::drawable_anywhere(s, *catalog);
            dropped.insert(kept.dropped.begin(), kept.dropped.end());
            return kept.text;
        };
        auto planned = overlays::plan_overlays(edl, opt.profile, nullptr, ow, oh, plan_opt);
        gfx.filters = std::move(planned.first);
        gfx.suppress = std::move(planned.second);
    } catch (const std::exception&) {
        gfx = {};  // no graphics; every caption stays
    }
    if (face) gfx.caption_font = face->family;

    EDL drawn = edl;
    for (auto& c : drawn.captions) {
        auto kept = fonts::drawable_anywhere(c.text, *catalog, face ? &*face : nullptr);
        dropped.insert(kept.dropped.begin(), kept.dropped.end());
        c.text = std::move(kept.text);
    }
    if (!dropped.empty()) say::emit(log, "    ⚠ 字体里没有这些字符，已从字幕或图形里去掉：" + fonts::listing(dropped));
    return {std::move(gfx), std::move(drawn)};
}

// The composite with its blends; nothing when joining them failed (the EDL
// then says the transitions were downgraded).
std::optional<fs::path> composite_blended(EDL& edl, const EDL& drawn, Pieces& p, const Graphics& gfx,
                                          const fs::path& work, const fs::path& out_path, const RenderOptions& opt,
                                          const MediaRoots& all_roots, const say::Log& log) {
    // Every segment was checked to hold exactly its frames.
    std::vector<double> lens;
    for (std::size_t i = 0; i < p.ordered.size(); ++i)
        lens.push_back(segment_length(*p.ordered[i], p.srcs[i], p.tails[i], p.fps));
    try {
        if (p.carry_sound)
            p.audio = build_audio(edl, {"-i", ffmpeg::media_arg(join_sound(edl, p.segments, lens, work, p.fps))}, work,
                                  all_roots);
        return compose_final(drawn, p.segments, work, out_path, p.ow, p.oh, p.fps, gfx, opt.media_roots, {}, lens,
                             p.audio);
    } catch (const ffmpeg::FfmpegError& err) {
        // The video still comes out, with hard cuts, and the EDL says so.
        say::emit(log, "    ⚠ 转场串联失败，退回硬切：" + text::strip(detail::tail_text(err.what(), 200)));
        edl.set_provenance("transitions_downgraded", true);
        if (p.carry_sound) p.audio.reset();  // mixed again from the cut segments' own sound
        return std::nullopt;
    }
}

// The composite with hard cuts: without the blend a tail would push every
// later clip off its place.
fs::path composite_cut(const EDL& drawn, const Pieces& p, const Graphics& gfx, const fs::path& work,
                       const fs::path& out_path, const RenderOptions& opt) {
    std::vector<double> outpoints;
    for (std::size_t i = 0; i < p.ordered.size(); ++i)
        outpoints.push_back(p.tails[i] > 0 ? segment_length(*p.ordered[i], p.srcs[i], 0.0, p.fps) : 0.0);
    return compose_final(drawn, p.segments, work, out_path, p.ow, p.oh, p.fps, gfx, opt.media_roots, outpoints, {},
                         p.audio);
}

// The composite straight from the sources: no segment is encoded and decoded
// again. Only for hard cuts (a blend's join is made on the segments) without
// the clips' own sound and without stabilisation (its analysis and retry
// belong to the segment). Nothing when the run failed: the segments then make
// the video, and name the clip that broke it.
std::optional<fs::path> composite_from_sources(const EDL& edl, const EDL& drawn, Pieces& p,
                                               const std::map<std::string, grade::Plan>& grade_cache,
                                               const Graphics& gfx, const fs::path& work, const fs::path& out_path,
                                               const RenderOptions& opt, const MediaRoots& all_roots,
                                               const say::Log& log) {
    if (p.carry_sound || has_blend(edl)) return std::nullopt;
    for (const Clip* c : p.ordered)
        if (c->stabilize.on) return std::nullopt;
    std::vector<ClipFeed> feeds;
    for (std::size_t i = 0; i < p.ordered.size(); ++i) {
        const Clip& c = *p.ordered[i];
        const grade::Plan& g = grade_cache.at(c.source_file);
        // The sharpening is done between two runs where it gives the same
        // pictures: in the graph it is the run's slowest step.
        const double amount = grade::sharpening(g);
        const bool after = amount > 0 && sharpened_after_join(p.srcs[i], p.ow, p.oh);
        feeds.push_back(clip_feed(c, p.srcs[i], p.ow, p.oh, p.fps, 0.0, grade::filter_chain(g, !after)));
        if (after) feeds.back().sharpen = amount;
    }
    p.audio = build_audio(edl, silence(edl.duration()), work, all_roots);
    try {
        return compose_fed(drawn, feeds, work, out_path, p.ow, p.oh, p.fps, gfx, opt.media_roots, *p.audio);
    } catch (const ffmpeg::FfmpegError& err) {
        // The user hears which step failed and why the video takes longer;
        // the tools' own words go to the log file.
        std::string what = err.what();
        console::print_file_only("    · 直接合成没成，改走分段：" + what);
        what = what.substr(0, what.find('\n'));
        if (what.starts_with(COMPOSITE_FAILED)) what.erase(0, COMPOSITE_FAILED.size());
        say::emit(log, "    ⚠ 直接合成没成：" + what + " —— 改走分段渲染（慢一些，照常出片）");
        return std::nullopt;
    }
}

}  // namespace

fs::path render(EDL& edl, const std::map<std::string, std::string>& source_map, const fs::path& work_dir,
                const fs::path& out_path, const say::Log& log_in, const RenderOptions& opt) {
    const say::Log log = log_in ? log_in : say::Log(say::print_line);
    const fs::path work = work_dir;
    fs::create_directories(work);
    if (out_path.has_parent_path()) fs::create_directories(out_path.parent_path());
    // Half-written files of earlier runs that were killed.
    files::remove_stale_parts(work);
    if (out_path.has_parent_path()) files::remove_stale_parts(out_path.parent_path());

    Pieces p;
    if (auto a = models::find_aspect(edl.output.aspect)) {
        p.ow = a->width;
        p.oh = a->height;
    }
    if (opt.size) std::tie(p.ow, p.oh) = *opt.size;
    p.fps = edl.output.fps > 0 ? edl.output.fps : 30;
    // A full disk is named before the work, not by a write that fails halfway.
    {
        const double area = std::clamp(static_cast<double>(p.ow) * p.oh / (1080.0 * 1920.0), 0.25, 4.0);
        const double length = edl.duration();
        const double seconds = (std::isfinite(length) ? std::clamp(length, 1.0, 1e6) : 1.0) * area;
        auto mb = [](double n) { return static_cast<std::uintmax_t>(n * 1024 * 1024); };
        files::require_space(work, mb(ROOM_FLOOR_MB + WORK_MB_PER_SECOND * seconds));
        if (out_path.has_parent_path())
            files::require_space(out_path.parent_path(), mb(ROOM_FLOOR_MB + OUTPUT_MB_PER_SECOND * seconds));
    }
    p.ordered = in_play_order(edl);
    p.srcs = checked_sources(p.ordered, source_map);

    const std::size_t workers = opt.workers ? opt.workers : default_workers();
    const auto grade_cache = grades(edl, p.ordered, p.srcs, workers, log);
    p.tails = blend_tails(p.ordered);
    for (const Clip* c : p.ordered) p.carry_sound = p.carry_sound || c->audio.use_source;
    MediaRoots all_roots = opt.media_roots;
    all_roots.push_back(work);

    const auto [gfx, drawn] = drawable_texts(edl, opt, work, p.ow, p.oh, log);
    std::optional<fs::path> done;
    // The one run is the whole video's figure, short of its top: the figure
    // reaches the top only when the video is made, and a fallback after a
    // run that failed at its end still has a share to move through.
    progress::Parts whole(1, 0.0, DIRECT_SHARE);
    {
        const progress::InPart in(whole, 0);
        done = composite_from_sources(edl, drawn, p, grade_cache, gfx, work, out_path, opt, all_roots, log);
    }
    if (done) {
        progress::fraction(1.0);
        return *done;
    }
    // One part per segment and one for the composite, from where the failed
    // run left the figure: it holds there, then moves on.
    progress::Parts parts(p.ordered.size() + 1, whole.reached(), 1.0);
    render_segments(edl, p, grade_cache, work, all_roots, workers, parts, log);
    {
        const progress::InPart in(parts, p.ordered.size());
        if (has_blend(edl)) done = composite_blended(edl, drawn, p, gfx, work, out_path, opt, all_roots, log);
        if (!done) done = composite_cut(drawn, p, gfx, work, out_path, opt);
    }
    progress::fraction(1.0);
    return *done;
}

}  // namespace plinvar::render
