// Crossfade join: hard-cut groups blended into each other with xfade.
#include <algorithm>

#include "core/files.hpp"
#include "core/num.hpp"
#include "core/text.hpp"
#include "media/ffmpeg.hpp"
#include "render/render.hpp"

namespace plinvar::render {

namespace {

std::string i2s(long long v) { return std::to_string(v); }

bool blended(const models::Transition& t) {
    return t.type != "cut" && t.duration > 0 && models::xfade_name(t.type).has_value();
}
bool has_tail_for(const models::Transition& t) { return t.type != "cut" && t.duration > 0; }

}  // namespace

double min_xfade_seconds(int fps) {
    return static_cast<double>(MIN_XFADE_FRAMES) / std::max(fps, 1);
}

namespace {
std::vector<const Clip*> render_order(const EDL& edl) {
    std::vector<const Clip*> clips;
    for (const auto& c : edl.timeline) clips.push_back(&c);
    std::stable_sort(clips.begin(), clips.end(), [](const Clip* a, const Clip* b) {
        return a->timeline_start < b->timeline_start;
    });
    return clips;
}
}  // namespace

JoinGraph join_graph(const EDL& edl, const std::vector<double>& seg_lens, int fps,
                     bool carry_sound) {
    const std::vector<const Clip*> clips = render_order(edl);
    auto len_of = [&](std::size_t k) { return k < seg_lens.size() ? seg_lens[k] : 0.0; };
    if (clips.empty()) return {};
    std::vector<std::vector<std::size_t>> groups{{0}};
    for (std::size_t i = 1; i < clips.size(); ++i) {
        if (blended(clips[i]->transition_in)) groups.push_back({i});
        else groups.back().push_back(i);
    }

    std::vector<std::string> filters;
    std::vector<double> group_len;
    for (std::size_t gi = 0; gi < groups.size(); ++gi) {
        const auto& g = groups[gi];
        const std::string label = "g" + i2s(gi), alabel = "ga" + i2s(gi);
        double total = 0;
        std::string vins, ains;
        for (std::size_t j = 0; j < g.size(); ++j) {
            const std::size_t k = g[j];
            std::string v = "[" + i2s(k) + ":v]", a = "[" + i2s(k) + ":a]";
            double len = len_of(k);
            // A tail meant for a blend that is joined by a cut here is cut off,
            // so the clips after it keep their places.
            if (j + 1 < g.size() && has_tail_for(clips[g[j + 1]]->transition_in)) {
                len = clips[k]->timeline_duration();
                filters.push_back(v + "trim=duration=" + sec(len) + ",setpts=PTS-STARTPTS[t" +
                                  i2s(k) + "v]");
                v = "[t" + i2s(k) + "v]";
                if (carry_sound) {
                    filters.push_back(a + "atrim=duration=" + sec(len) +
                                      ",asetpts=PTS-STARTPTS[t" + i2s(k) + "a]");
                    a = "[t" + i2s(k) + "a]";
                }
            }
            total += len;
            vins += v;
            ains += carry_sound ? v + a : v;
        }
        group_len.push_back(total);
        if (g.size() == 1) {
            filters.push_back(vins + "settb=1/90000[" + label + "]");
            if (carry_sound)
                filters.push_back("[" + i2s(g[0]) + ":a]anull[" + alabel + "]");
        } else if (carry_sound) {
            filters.push_back(ains + "concat=n=" + i2s(g.size()) + ":v=1:a=1[c" + label + "][" +
                              alabel + "];[c" + label + "]settb=1/90000[" + label + "]");
        } else {
            filters.push_back(vins + "concat=n=" + i2s(g.size()) + ":v=1:a=0,settb=1/90000[" +
                              label + "]");
        }
    }

    std::string cur = "g0", acur = "ga0";
    double acc = group_len[0];
    for (std::size_t gi = 1; gi < groups.size(); ++gi) {
        const auto& t = clips[groups[gi][0]]->transition_in;
        const std::string kind(*models::xfade_name(t.type));
        const double dur = std::max(t.duration, min_xfade_seconds(fps));
        const double off = std::max(0.0, acc - dur);
        filters.push_back("[" + cur + "][g" + i2s(gi) + "]xfade=transition=" + kind +
                          ":duration=" + sec(dur) + ":offset=" + sec(off) + "[vx" + i2s(gi) + "]");
        if (carry_sound)
            filters.push_back("[" + acur + "][ga" + i2s(gi) + "]acrossfade=d=" + sec(dur) +
                              ":c1=tri:c2=tri[ax" + i2s(gi) + "]");
        acc = off + group_len[gi];
        cur = "vx" + i2s(gi);
        acur = "ax" + i2s(gi);
    }

    return {filters, cur, carry_sound ? acur : ""};
}

std::optional<fs::path> xfade_join(EDL& edl, const std::vector<fs::path>& segments,
                                   const fs::path& work, int fps, const say::Log& log,
                                   bool carry_sound) {
    const std::vector<const Clip*> clips = render_order(edl);
    bool any = false;
    for (std::size_t i = 1; i < clips.size(); ++i) any = any || has_tail_for(clips[i]->transition_in);
    if (!any) return std::nullopt;

    std::vector<std::string> inputs;
    std::vector<double> seg_lens;
    for (const auto& s : segments) {
        inputs.insert(inputs.end(), {"-i", ffmpeg::media_arg(s)});
        auto d = ffmpeg::video_duration(s);
        seg_lens.push_back(d && *d != 0 ? *d : 0.0);
    }

    const JoinGraph jg = join_graph(edl, seg_lens, fps, carry_sound);
    const double edl_dur = edl.duration();
    std::string audio_map;
    if (carry_sound) {
        audio_map = "[" + jg.audio + "]";
    } else {
        inputs.insert(inputs.end(), {"-f", "lavfi", "-t", sec(edl_dur), "-i",
                                     "anullsrc=channel_layout=stereo:sample_rate=48000"});
        audio_map = i2s(static_cast<long long>(segments.size())) + ":a";
    }
    std::string graph;
    for (const auto& f : jg.filters) graph += (graph.empty() ? "" : ";") + f;
    std::vector<std::string> cmd{ffmpeg::FFMPEG(), "-y", "-v", "error"};
    cmd.insert(cmd.end(), inputs.begin(), inputs.end());
    cmd.insert(cmd.end(), {"-filter_complex", graph, "-map", "[" + jg.video + "]", "-map", audio_map});
    for (auto& a : intermediate_video_args()) cmd.push_back(a);
    cmd.insert(cmd.end(), {"-r", i2s(fps), "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k",
                           "-t", sec(edl_dur)});

    const fs::path joined = work / "joined.mp4";
    detail::remove_quietly(joined);
    const fs::path tmp = files::temp_sibling(joined);
    cmd.push_back(ffmpeg::media_arg(tmp));
    ffmpeg::RunResult r;
    try {
        r = ffmpeg::run(cmd, JOIN_TIMEOUT);
    } catch (...) {
        detail::remove_quietly(tmp);
        throw;
    }
    auto downgrade = [&edl] {
        if (!edl.provenance.is_object()) edl.provenance = json::Value::object();
        edl.provenance["transitions_downgraded"] = true;
    };
    if (r.code != 0 || !detail::good_file(tmp)) {
        detail::remove_quietly(tmp);
        say::emit(log, "    ⚠ 转场串联失败，退回硬切：" +
                           text::strip(detail::tail_text(r.err, 200)));
        downgrade();
        return std::nullopt;
    }
    fs::rename(tmp, joined);
    auto got = ffmpeg::video_duration(joined);
    if (got && *got < 0.9 * edl_dur) {
        detail::remove_quietly(joined);
        say::emit(log, "    ⚠ 转场拼接后画面只剩 " + num::fixed(*got, 1) + "s（应为 " +
                           num::fixed(edl_dur, 1) +
                           "s）—— 退回硬切，片子照出，只是没有溶解转场");
        downgrade();
        return std::nullopt;
    }
    return joined;
}

}  // namespace plinvar::render
