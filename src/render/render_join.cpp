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
    if (clips.empty()) return {};
    // Everything is counted in whole frames, so each blend starts on the
    // frame its clip starts on and no join gains or loses a frame.
    auto frames_of = [&](std::size_t k) {
        return k < seg_lens.size() ? frames_in(seg_lens[k], fps) : 0LL;
    };
    auto fr = [fps](long long frames) { return real(static_cast<double>(frames) / std::max(fps, 1)); };
    std::vector<std::vector<std::size_t>> groups{{0}};
    for (std::size_t i = 1; i < clips.size(); ++i) {
        if (blended(clips[i]->transition_in)) groups.push_back({i});
        else groups.back().push_back(i);
    }

    std::vector<std::string> filters;
    std::vector<long long> group_len;
    for (std::size_t gi = 0; gi < groups.size(); ++gi) {
        const auto& g = groups[gi];
        const std::string label = "g" + i2s(gi), alabel = "ga" + i2s(gi);
        long long total = 0;
        std::string vins, ains;
        for (std::size_t j = 0; j < g.size(); ++j) {
            const std::size_t k = g[j];
            std::string v = "[" + i2s(k) + ":v]", a = "[" + i2s(k) + ":a]";
            long long len = frames_of(k);
            // A tail meant for a blend that is joined by a cut here is cut off,
            // so the clips after it keep their places.
            if (j + 1 < g.size() && has_tail_for(clips[g[j + 1]]->transition_in)) {
                len = std::max(0LL, len - frames_in(clips[g[j + 1]]->transition_in.duration, fps));
                filters.push_back(v + "trim=end_frame=" + i2s(len) + ",setpts=PTS-STARTPTS[t" +
                                  i2s(k) + "v]");
                v = "[t" + i2s(k) + "v]";
                if (carry_sound) {
                    filters.push_back(a + "atrim=duration=" + fr(len) +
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
    long long acc = group_len[0];
    for (std::size_t gi = 1; gi < groups.size(); ++gi) {
        const auto& t = clips[groups[gi][0]]->transition_in;
        const std::string kind(*models::xfade_name(t.type));
        const long long dur = std::max<long long>(frames_in(t.duration, fps), MIN_XFADE_FRAMES);
        const long long off = std::max(0LL, acc - dur);
        filters.push_back("[" + cur + "][g" + i2s(gi) + "]xfade=transition=" + kind +
                          ":duration=" + fr(dur) + ":offset=" + fr(off) + "[vx" + i2s(gi) + "]");
        if (carry_sound)
            filters.push_back("[" + acur + "][ga" + i2s(gi) + "]acrossfade=d=" + fr(dur) +
                              ":c1=tri:c2=tri[ax" + i2s(gi) + "]");
        acc = off + group_len[gi];
        cur = "vx" + i2s(gi);
        acur = "ax" + i2s(gi);
    }
    // Frame times rebuilt from the frame count: an exact constant rate that
    // the encoder's rate step neither pads nor thins.
    filters.push_back("[" + cur + "]trim=end_frame=" + i2s(acc) + ",setpts=N/(" + i2s(fps) +
                      "*TB)[vout]");

    return {filters, "vout", carry_sound ? acur : "", acc};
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
        auto n = ffmpeg::video_frames(s);
        seg_lens.push_back(n ? static_cast<double>(*n) / std::max(fps, 1) : 0.0);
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
    cmd.insert(cmd.end(), {"-fps_mode", "passthrough", "-r", i2s(fps), "-pix_fmt", "yuv420p",
                           "-c:a", "aac", "-b:a", "128k", "-t", sec(edl_dur)});

    const fs::path joined = work / "joined.mp4";
    const long long want = jg.frames;
    auto [why, err] = detail::produce(cmd, joined, "mp4", JOIN_TIMEOUT, [want](const fs::path& f) {
        return detail::check_frames(f, want);
    });
    auto downgrade = [&edl] {
        if (!edl.provenance.is_object()) edl.provenance = json::Value::object();
        edl.provenance["transitions_downgraded"] = true;
    };
    if (!why.empty()) {
        const std::string tool = text::strip(detail::tail_text(err, 200));
        say::emit(log, "    ⚠ 转场串联失败，退回硬切：" + (tool.empty() ? why : why + "；" + tool));
        downgrade();
        return std::nullopt;
    }
    return joined;
}

}  // namespace plinvar::render
