// The render entry: sources, grades, segments on a bounded pool, graphics,
// join and the final composite.
#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <thread>

#include "core/env.hpp"
#include "core/num.hpp"
#include "core/pool.hpp"
#include "core/text.hpp"
#include "core/progress.hpp"
#include "media/ffmpeg.hpp"
#include "render/fonts.hpp"
#include "render/grade.hpp"
#include "render/overlays.hpp"
#include "render/render.hpp"

namespace plinvar::render {

std::size_t default_workers() {
    // x264 threads itself, so half the cores keeps the machine busy without thrashing.
    if (auto n = num::parse_int(env::trimmed("PLINVAR_RENDER_WORKERS")); n && *n > 0)
        return static_cast<std::size_t>(*n);
    return std::max<std::size_t>(1, std::thread::hardware_concurrency() / 2);
}

fs::path render(EDL& edl, const std::map<std::string, std::string>& source_map,
                const fs::path& work_dir, const fs::path& out_path, const say::Log& log_in,
                const RenderOptions& opt) {
    const say::Log log = log_in ? log_in : say::Log([](const std::string& l) {
        std::printf("%s\n", l.c_str());
        std::fflush(stdout);
    });
    const fs::path work = work_dir;
    fs::create_directories(work);
    if (out_path.has_parent_path()) fs::create_directories(out_path.parent_path());
    // Half-written files of earlier runs that were killed.
    detail::remove_stale_temporaries(work);
    if (out_path.has_parent_path()) detail::remove_stale_temporaries(out_path.parent_path());

    int ow = 1080, oh = 1920;
    if (auto a = models::find_aspect(edl.output.aspect)) {
        ow = a->width;
        oh = a->height;
    }
    if (opt.size) std::tie(ow, oh) = *opt.size;
    const int fps = edl.output.fps > 0 ? edl.output.fps : 30;

    std::vector<const Clip*> ordered;
    for (const auto& c : edl.timeline) ordered.push_back(&c);
    std::stable_sort(ordered.begin(), ordered.end(), [](const Clip* a, const Clip* b) {
        return a->timeline_start < b->timeline_start;
    });
    const std::size_t n = ordered.size();

    // Every source is checked before any work starts: only files the batch
    // mapped, as absolute paths.
    std::vector<fs::path> srcs;
    for (const Clip* c : ordered) {
        auto it = source_map.find(c->source_file);
        std::error_code ec;
        if (it == source_map.end() || it->second.empty() || !fs::is_regular_file(it->second, ec))
            throw ffmpeg::FfmpegError("找不到源文件 " + c->source_file + "（clip #" +
                                      std::to_string(c->index) + "）");
        srcs.push_back(fs::absolute(it->second));
    }
    // A clip that cannot be rendered stops the render before any segment is made.
    for (std::size_t i = 0; i < ordered.size(); ++i) detail::check_clip(*ordered[i], srcs[i]);

    // One grade per source label, from measurements cached for the batch.
    std::vector<std::string> labels;
    std::vector<fs::path> label_src;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::find(labels.begin(), labels.end(), ordered[i]->source_file) != labels.end())
            continue;
        labels.push_back(ordered[i]->source_file);
        label_src.push_back(srcs[i]);
    }
    const std::size_t workers = opt.workers ? opt.workers : default_workers();
    auto measured = pool::map_ordered<grade::Measured>(
        labels.size(),
        [&](std::size_t i, const say::Log&) { return grade::measure_cached(label_src[i]); }, log,
        workers);
    std::map<std::string, std::string> grade_cache;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        auto [sat, yavg] = measured[i];
        grade::Plan g = grade::plan(edl.output.platform, sat, yavg);
        if (g.too_dark)
            say::emit(log, "    ⚠ " + labels[i] + " 暗到 YAVG=" + real(*yavg) +
                               " —— 只做了有限提亮，暗部没记录到的细节调色补不回来，建议重拍");
        grade_cache[labels[i]] = grade::filter_chain(g);
    }

    std::vector<double> tails(n, 0.0);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const auto& nt = ordered[i + 1]->transition_in;
        if (nt.type != "cut" && nt.duration > 0) tails[i] = nt.duration;
    }

    bool carry_sound = false;
    for (const Clip* c : ordered) carry_sound = carry_sound || c->audio.use_source;
    MediaRoots all_roots = opt.media_roots;
    all_roots.push_back(work);

    // The video's share done, for the progress figure: one unit per segment
    // and one for the composite. The renderer's commands report errors only,
    // so the units are counted here.
    const double units = static_cast<double>(n + 1);
    std::atomic<std::size_t> segments_done{0};
    auto segment_done = [&](fs::path seg) {
        progress::fraction(static_cast<double>(++segments_done) / units);
        return seg;
    };
    // Without the clips' own sound the track needs no picture: it is mixed
    // on the pool beside the segments, as its first item.
    const std::size_t lead = carry_sound ? 0 : 1;
    std::vector<fs::path> items = pool::map_ordered<fs::path>(
        n + lead,
        [&](std::size_t item, const say::Log&) {
            if (item < lead) return build_audio(edl, silence(edl.duration()), work, all_roots);
            const std::size_t i = item - lead;
            const Clip& c = *ordered[i];
            const std::string& chain = grade_cache[c.source_file];
            const fs::path seg =
                work / segment_name(c, srcs[i], ow, oh, fps, tails[i], chain);
            if (detail::good_file(seg)) {
                // A file left by an earlier run is used only when it still checks out.
                if (detail::check_frames(seg, segment_frames(c, srcs[i], tails[i], fps)).empty())
                    return segment_done(seg);
                detail::remove_quietly(seg);
            }
            return segment_done(render_clip(c, srcs[i], seg, ow, oh, fps, tails[i], chain));
        },
        log, workers);
    std::optional<fs::path> audio;
    if (lead) audio = items.front();
    const std::vector<fs::path> segments(items.begin() + static_cast<std::ptrdiff_t>(lead), items.end());

    // drawtext draws a text in one face (index 0 of the graphics' font file);
    // the captions name that face's family, so both show a line at one size.
    // What a renderer cannot draw leaves the texts before any filter is built.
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
    if (has_blend(edl)) {
        // Every segment was checked to hold exactly its frames.
        std::vector<double> lens;
        for (std::size_t i = 0; i < n; ++i) lens.push_back(segment_length(*ordered[i], srcs[i], tails[i], fps));
        try {
            if (carry_sound)
                audio = build_audio(edl, {"-i", ffmpeg::media_arg(join_sound(edl, segments, lens, work, fps))},
                                    work, all_roots);
            const fs::path done = compose_final(drawn, segments, work, out_path, ow, oh, fps, gfx,
                                                opt.media_roots, {}, lens, audio);
            progress::fraction(1.0);
            return done;
        } catch (const ffmpeg::FfmpegError& err) {
            // The video still comes out, with hard cuts, and the EDL says so.
            say::emit(log, "    ⚠ 转场串联失败，退回硬切：" + text::strip(detail::tail_text(err.what(), 200)));
            if (!edl.provenance.is_object()) edl.provenance = json::Value::object();
            edl.provenance["transitions_downgraded"] = true;
            if (carry_sound) audio.reset();  // mixed again from the cut segments' own sound
        }
    }
    // Without the blend a tail would push every later clip off its place.
    std::vector<double> outpoints;
    for (std::size_t i = 0; i < n; ++i)
        outpoints.push_back(tails[i] > 0 ? segment_length(*ordered[i], srcs[i], 0.0, fps) : 0.0);
    fs::path done = compose_final(drawn, segments, work, out_path, ow, oh, fps, gfx, opt.media_roots, outpoints,
                                  {}, audio);
    progress::fraction(1.0);
    return done;
}

}  // namespace plinvar::render
