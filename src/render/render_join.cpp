// Crossfade join: hard-cut groups blended into each other with xfade.
#include <algorithm>

#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_paths.hpp"
#include "media/ffmpeg_run.hpp"
#include "model/models_edl.hpp"
#include "model/models_vocab.hpp"
#include "render/render_composite.hpp"
#include "render/render_detail.hpp"
#include "render/render_segments.hpp"

namespace plinvar::render {

namespace {

std::string i2s(long long v) { return std::to_string(v); }

// A transition whose type has no xfade name fails here yet passes has_tail_for. Such a pair is
// joined as a hard cut, and join_graph trims off the tail.
bool blended(const models::Transition& t) {
    return t.type != "cut" && t.duration > 0 && models::xfade_name(t.type).has_value();
}
bool has_tail_for(const models::Transition& t) { return t.type != "cut" && t.duration > 0; }

}  // namespace

// Taking at least 1 for fps keeps the division defined when fps is 0.
double min_xfade_seconds(int fps) { return static_cast<double>(MIN_XFADE_FRAMES) / std::max(fps, 1); }

namespace {
// The pointers refer into edl.timeline, so they hold only while the EDL lives unchanged. The
// stable sort keeps clips with equal starts in timeline order, so repeated calls number the clips
// alike.
std::vector<const Clip*> render_order(const EDL& edl) {
    std::vector<const Clip*> clips;
    for (const auto& c : edl.timeline) clips.push_back(&c);
    std::stable_sort(clips.begin(), clips.end(),
                     [](const Clip* a, const Clip* b) { return a->timeline_start < b->timeline_start; });
    return clips;
}
}  // namespace

// Works in two passes: runs of hard-cut clips are concatenated into groups labelled gN and gaN,
// then the groups are folded left to right with xfade and acrossfade. A clip's place in render
// order serves as its ffmpeg input number and its index into seg_lens, so inputs and lengths must
// come in that order.
JoinGraph join_graph(const EDL& edl, const std::vector<double>& seg_lens, int fps, bool carry_sound, bool picture) {
    const std::vector<const Clip*> clips = render_order(edl);
    if (clips.empty() || (!picture && !carry_sound)) return {};
    // Everything is counted in whole frames, so each blend starts on the
    // frame its clip starts on and no join gains or loses a frame.
    auto frames_of = [&](std::size_t k) { return k < seg_lens.size() ? frames_in(seg_lens[k], fps) : 0LL; };
    auto fr = [fps](long long frames) { return real(static_cast<double>(frames) / std::max(fps, 1)); };
    // Clip 0 opens the first group whatever its own transition_in says, since nothing precedes it
    // to blend with.
    std::vector<std::vector<std::size_t>> groups{{0}};
    for (std::size_t i = 1; i < clips.size(); ++i) {
        if (blended(clips[i]->transition_in))
            groups.push_back({i});
        else
            groups.back().push_back(i);
    }

    std::vector<std::string> filters;
    std::vector<long long> group_len;
    for (std::size_t gi = 0; gi < groups.size(); ++gi) {
        const auto& g = groups[gi];
        const std::string label = "g" + i2s(gi), alabel = "ga" + i2s(gi);
        long long total = 0;
        std::string vins, ains, avins;
        for (std::size_t j = 0; j < g.size(); ++j) {
            const std::size_t k = g[j];
            std::string v = "[" + i2s(k) + ":v]", a = "[" + i2s(k) + ":a]";
            long long len = frames_of(k);
            // A tail meant for a blend that is joined by a cut here is cut off,
            // so the clips after it keep their places.
            if (j + 1 < g.size() && has_tail_for(clips[g[j + 1]]->transition_in)) {
                // With a 100-frame segment and a following transition that counts as 15 frames, 85
                // frames are kept. The clamp stops a tail longer than the segment from giving a
                // negative length.
                len = std::max(0LL, len - frames_in(clips[g[j + 1]]->transition_in.duration, fps));
                if (picture) {
                    filters.push_back(v + "trim=end_frame=" + i2s(len) + ",setpts=PTS-STARTPTS[t" + i2s(k) + "v]");
                    v = "[t" + i2s(k) + "v]";
                }
                if (carry_sound) {
                    filters.push_back(a + "atrim=duration=" + fr(len) + ",asetpts=PTS-STARTPTS[t" + i2s(k) + "a]");
                    a = "[t" + i2s(k) + "a]";
                }
            }
            total += len;
            vins += v;
            ains += a;
            // With both kinds of stream, concat takes its inputs segment by segment, picture then
            // sound, so the pads are interleaved here.
            avins += carry_sound ? v + a : v;
        }
        group_len.push_back(total);
        if (!picture) {
            filters.push_back(g.size() == 1 ? ains + "anull[" + alabel + "]"
                                            : ains + "concat=n=" + i2s(g.size()) + ":v=0:a=1[" + alabel + "]");
        } else if (g.size() == 1) {
            // xfade refuses inputs whose time bases differ, so every group is brought to the same
            // one.
            filters.push_back(vins + "settb=1/90000[" + label + "]");
            if (carry_sound) filters.push_back("[" + i2s(g[0]) + ":a]anull[" + alabel + "]");
        } else if (carry_sound) {
            // This concat has two outputs, so its picture goes through an intermediate label
            // before settb.
            filters.push_back(avins + "concat=n=" + i2s(g.size()) + ":v=1:a=1[c" + label + "][" + alabel + "];[c" +
                              label + "]settb=1/90000[" + label + "]");
        } else {
            filters.push_back(vins + "concat=n=" + i2s(g.size()) + ":v=1:a=0,settb=1/90000[" + label + "]");
        }
    }

    std::string cur = "g0", acur = "ga0";
    long long acc = group_len[0];
    for (std::size_t gi = 1; gi < groups.size(); ++gi) {
        const auto& t = clips[groups[gi][0]]->transition_in;
        // The dereference holds because a later group starts only where blended() found an xfade
        // name.
        const std::string kind(*models::xfade_name(t.type));
        const long long dur = std::max<long long>(frames_in(t.duration, fps), MIN_XFADE_FRAMES);
        // The blend overlaps the end of what is joined so far. Groups of 100 and 80 frames with a
        // 15-frame blend give offset 85 and a new total of 165.
        const long long off = std::max(0LL, acc - dur);
        if (picture)
            filters.push_back("[" + cur + "][g" + i2s(gi) + "]xfade=transition=" + kind + ":duration=" + fr(dur) +
                              ":offset=" + fr(off) + "[vx" + i2s(gi) + "]");
        if (carry_sound)
            filters.push_back("[" + acur + "][ga" + i2s(gi) + "]acrossfade=d=" + fr(dur) + ":c1=tri:c2=tri[ax" +
                              i2s(gi) + "]");
        acc = off + group_len[gi];
        cur = "vx" + i2s(gi);
        acur = "ax" + i2s(gi);
    }
    // Frame times rebuilt from the frame count: an exact constant rate that
    // the encoder's rate step neither pads nor thins.
    if (picture) filters.push_back("[" + cur + "]trim=end_frame=" + i2s(acc) + ",setpts=N/(" + i2s(fps) + "*TB)[vout]");

    // With a single group no crossfade is added, so the sound label is still ga0.
    return {filters, picture ? "vout" : "", carry_sound ? acur : "", acc};
}

// Tests has_tail_for rather than blended, so a transition without an xfade name counts too. The
// first clip's transition is ignored, as in join_graph.
bool has_blend(const EDL& edl) {
    const std::vector<const Clip*> clips = render_order(edl);
    for (std::size_t i = 1; i < clips.size(); ++i)
        if (has_tail_for(clips[i]->transition_in)) return true;
    return false;
}

fs::path join_sound(const EDL& edl, const std::vector<fs::path>& segments, const std::vector<double>& seg_lens,
                    const fs::path& work, int fps) {
    const JoinGraph jg = join_graph(edl, seg_lens, fps, true, false);
    // Only the sound streams are read: no picture is decoded.
    std::vector<std::string> cmd{ffmpeg::FFMPEG(), "-y", "-v", "error"};
    // Input order fixes the numbers the graph refers to, so segments must be in render order,
    // matching seg_lens.
    for (const auto& s : segments) cmd.insert(cmd.end(), {"-i", ffmpeg::media_arg(s)});
    std::string graph;
    for (const auto& f : jg.filters) graph += (graph.empty() ? "" : ";") + f;
    cmd.insert(cmd.end(), {"-filter_complex", graph, "-map", "[" + jg.audio + "]", "-vn", "-c:a", "pcm_s16le", "-ar",
                           "48000", "-ac", "2"});
    const fs::path out = work / "joined_sound.wav";
    auto [why, err, code] = detail::produce(cmd, out, "wav", MIX_TIMEOUT, [](const fs::path& f) {
        return detail::good_file(f) ? std::string() : std::string("文件没生成");
    });
    // A failure is thrown with the last 600 characters of ffmpeg's error text; tail_text steps
    // over whole UTF-8 characters, so none is split.
    if (!why.empty()) throw ffmpeg::FfmpegError("转场音轨拼接失败：" + why + "\n" + detail::tail_text(err, 600));
    return out;
}

}  // namespace plinvar::render
