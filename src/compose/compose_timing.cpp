// Timing steps that re-lay clips: the picture re-timed to a packed voice,
// and the silent tail trimmed. Censor patches follow their clips.
#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include "compose/compose_timing.hpp"
#include "compose/compose_voice.hpp"
#include "core/num.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"

namespace plinvar::compose {

// Returns positions instead of sorting the clips, because PatchTies refers to clips by their place
// in the vector. Starts of 4, 0 and 2 give 1, 2, 0; equal starts keep their vector order.
std::vector<std::size_t> start_order(const std::vector<models::Clip>& clips) {
    std::vector<std::size_t> order(clips.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return clips[a].timeline_start < clips[b].timeline_start; });
    return order;
}

// Must be built before any clip moves, since it stores each patch's offsets from its clip's
// current edges. A patch at 2.5 to 4.0 on a clip at 2.0 to 5.0 stores 0.5 and -1.0; if the clip
// becomes 1.0 to 6.0, apply puts the patch at 1.5 to 5.0.
PatchTies::PatchTies(const models::EDL& edl) {
    for (std::size_t o = 0; o < edl.overlays.size(); ++o) {
        const auto& ov = edl.overlays[o];
        if (ov.type != "censor_patch") continue;
        // The clip sharing the most time with the patch; a patch touching no
        // clip stays where it is.
        double best = 0.0;
        // The size of the timeline stands for "no clip found yet".
        std::size_t clip = edl.timeline.size();
        for (std::size_t i = 0; i < edl.timeline.size(); ++i) {
            const auto& c = edl.timeline[i];
            const double shared = std::min(ov.end, c.timeline_end()) - std::max(ov.start, c.timeline_start);
            // A patch of zero length shares no time with any clip, so it is tied to the first clip
            // that contains its moment.
            const bool inside = ov.start == ov.end && ov.start >= c.timeline_start && ov.start <= c.timeline_end();
            if (shared > best || (inside && clip == edl.timeline.size())) {
                best = std::max(shared, 0.0);
                clip = i;
            }
        }
        if (clip == edl.timeline.size()) continue;
        const auto& c = edl.timeline[clip];
        ties_.push_back({o, clip, ov.start - c.timeline_start, ov.end - c.timeline_end()});
    }
}

// Call once for each erased clip, with its position at that moment. Removing clip 2 turns a tie to
// clip 4 into one to clip 3; ties to clip 2 itself go dead, and apply deletes their patches.
void PatchTies::clip_removed(std::size_t pos) {
    for (auto& t : ties_) {
        if (t.dead) continue;
        if (t.clip == pos)
            t.dead = true;
        else if (t.clip > pos)
            --t.clip;
    }
}

// Overlays are addressed by the positions they had at construction, so none may be inserted or
// erased before this runs.
void PatchTies::apply(models::EDL& edl) const {
    std::vector<std::size_t> gone;
    for (const auto& t : ties_) {
        if (t.dead) {
            gone.push_back(t.overlay);
            continue;
        }
        const auto& c = edl.timeline[t.clip];
        auto& ov = edl.overlays[t.overlay];
        ov.start = num::round_to(c.timeline_start + t.off_start, 3);
        ov.end = num::round_to(c.timeline_end() + t.off_end, 3);
    }
    // Sorted from high to low, so that each erase leaves the positions still to be erased
    // unchanged.
    std::sort(gone.rbegin(), gone.rend());
    for (std::size_t o : gone) edl.overlays.erase(edl.overlays.begin() + static_cast<std::ptrdiff_t>(o));
}

// Pairs each caption's old start with the start of the voice line that has the same text, then
// stretches or shrinks the time between those pairs linearly. Returns the seconds saved, negative
// when the picture grew.
double retime_to_voice(models::EDL& edl, const models::ShotManifest* manifest, const say::Log& log) {
    if (edl.voiceover.empty() || edl.timeline.empty()) return 0.0;
    std::map<std::string, double> caption_start;
    for (const auto& c : edl.captions) caption_start.emplace(text_key(c.spoken()), c.start);  // first one wins

    const double old_T = edl.duration();
    std::vector<std::pair<double, double>> anchors{{0.0, 0.0}};
    std::vector<std::size_t> vo(edl.voiceover.size());
    std::iota(vo.begin(), vo.end(), 0);
    std::stable_sort(vo.begin(), vo.end(),
                     [&](std::size_t a, std::size_t b) { return edl.voiceover[a].start < edl.voiceover[b].start; });
    for (std::size_t i : vo) {
        const auto& line = edl.voiceover[i];
        auto hit = caption_start.find(text_key(line.text));
        if (hit == caption_start.end()) continue;
        const double t = hit->second;
        const auto [a, n] = anchors.back();
        // Anchors must advance by more than 0.2 in both old and new time, which keeps the map from
        // running backwards. Captions near the old end are left to the closing anchor.
        if (t > a + 0.2 && t < old_T - 0.2 && line.start > n + 0.2) anchors.emplace_back(t, line.start);
    }
    double last_end = edl.voiceover.front().end;
    for (const auto& v : edl.voiceover) last_end = std::max(last_end, v.end);
    const double new_T = last_end + MAX_TAIL_SILENCE;
    // The old end lands a short silence after the last voice line, but at least 0.5 after the
    // previous anchor so that the final stretch keeps some length.
    anchors.emplace_back(old_T, std::max(new_T, anchors.back().second + 0.5));

    // With anchors (0,0), (4,3) and (10,8), time 7 is halfway through the second stretch and maps
    // to 5.5. Times beyond the last anchor give its new time.
    auto warp = [&](double t) {
        for (std::size_t k = 0; k + 1 < anchors.size(); ++k) {
            const auto [o0, n0] = anchors[k];
            const auto [o1, n1] = anchors[k + 1];
            if (t <= o1 + 1e-9) {
                if (o1 - o0 < 1e-9) return n1;
                return n0 + (std::max(t, o0) - o0) * (n1 - n0) / (o1 - o0);
            }
        }
        return anchors.back().second;
    };

    PatchTies ties(edl);
    // Clips are laid end to end from 0: only their ends are warped, and each starts where the
    // previous one actually finished, so rounding or a shortened clip opens no gap.
    double cursor = 0.0;
    int slowed = 0;
    for (std::size_t i : start_order(edl.timeline)) {
        auto& c = edl.timeline[i];
        const double end = warp(c.timeline_end());
        const double nd = std::max(MIN_RETIME_CLIP, end - cursor);
        double spd = c.play_speed();
        // Timeline seconds become source seconds: 2 seconds at speed 1.5 use 3 seconds of the
        // shot.
        double need = nd * spd;
        const models::Shot* shot = manifest ? manifest->by_id(c.source_shot) : nullptr;
        if (shot && !shot->is_still) {
            // Too little source after the in point is first met by starting earlier: in a shot
            // from 0 to 5, an in point of 4 needing 2 seconds moves to 3.
            if (c.in_ + need > shot->end) c.in_ = num::round_to(std::max(shot->start, shot->end - need), 3);
            const double have = shot->end - c.in_;
            if (have < need - 0.001) {
                // If the whole shot is still too short, the clip is slowed: 3 seconds of source
                // over 4 give 0.75. Where the minimum speed stops that, need is capped at the
                // source there is and the clip runs shorter than planned.
                spd = std::max(MIN_RETIME_SPEED, have / nd);
                c.speed = num::round_to(spd, 3);
                ++slowed;
                need = std::min(nd * spd, have);
            }
        }
        c.out = num::round_to(c.in_ + need, 3);
        c.timeline_start = num::round_to(cursor, 3);
        cursor = c.timeline_end();
    }
    ties.apply(edl);
    const double now = edl.duration();
    edl.output.target_duration = num::round_to(now, 2);
    std::string line = "    ⇄ 画面跟着口播重排：" + num::fixed(old_T, 1) + "s → " + num::fixed(now, 1) +
                       "s（句间停顿 " + num::repr(VO_PACK_GAP) + "s，参考片节奏按比例保留";
    if (slowed > 0) line += "，" + std::to_string(slowed) + " 片素材不够长轻微放慢";
    line += "）";
    if (log) log(line);
    return num::round_to(old_T - now, 2);
}

// Walks back from the last clip, removing or shortening until the surplus silence or MAX_TAIL_TRIM
// is used up. Returns the seconds really cut, or 0.0 when there is too little to trim.
double trim_tail_silence(models::EDL& edl, const say::Log& log) {
    if (edl.voiceover.empty() || edl.timeline.empty()) return 0.0;
    double last_vo = edl.voiceover.front().end;
    for (const auto& v : edl.voiceover) last_vo = std::max(last_vo, v.end);
    const double before = edl.duration();
    double left = std::min(before - (last_vo + MAX_TAIL_SILENCE), MAX_TAIL_TRIM);
    if (left < 0.3) return 0.0;

    PatchTies ties(edl);
    // No cut goes back past this point, so the last spoken words keep their picture.
    const double P = last_vo + VO_TAIL;
    const auto order = start_order(edl.timeline);
    // Clips are only marked in the loop, because erasing them there would invalidate the positions
    // in order.
    std::vector<char> removed(edl.timeline.size(), 0);
    std::size_t remaining = edl.timeline.size();
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        auto& c = edl.timeline[*it];
        if (left < 0.05 || c.timeline_end() <= P) break;
        const double d = c.timeline_duration();
        double cut;
        // A clip goes entirely only if it fits the remaining budget, starts after the protected
        // point and is not the last one left.
        if (remaining > 1 && d <= left + 1e-06 && c.timeline_start >= P) {
            removed[*it] = 1;
            --remaining;
            cut = d;
        } else {
            // At least a second of the clip stays. With 2.5 to cut from a 3-second clip ending 4
            // seconds past P, the cut is 2.0.
            cut = std::min({left, d - 1.0, c.timeline_end() - P});
            if (cut < 0.05) continue;
            c.out = num::round_to(c.out - cut * c.play_speed(), 3);
        }
        // Clips that start later move left by the same amount, closing the hole.
        for (std::size_t j = 0; j < edl.timeline.size(); ++j)
            if (!removed[j] && edl.timeline[j].timeline_start > c.timeline_start + 1e-06)
                edl.timeline[j].timeline_start = num::round_to(edl.timeline[j].timeline_start - cut, 3);
        left -= cut;
    }
    // From the back, so each j is still the right position for both the erase and the ties.
    for (std::size_t j = edl.timeline.size(); j-- > 0;)
        if (removed[j]) {
            edl.timeline.erase(edl.timeline.begin() + static_cast<std::ptrdiff_t>(j));
            ties.clip_removed(j);
        }
    int index = 0;
    for (std::size_t i : start_order(edl.timeline)) edl.timeline[i].index = index++;
    ties.apply(edl);

    const double end = edl.duration();
    // Measured from the timeline, since rounding makes it differ slightly from the sum of the
    // cuts.
    const double cut_total = num::round_to(before - end, 2);
    if (cut_total < 0.05) return 0.0;
    for (auto& cap : edl.captions)
        if (cap.end > end) cap.end = num::round_to(end, 2);
    std::erase_if(edl.captions, [](const models::Caption& cap) { return cap.end - cap.start < 0.3; });
    edl.output.target_duration = num::round_to(end, 2);
    if (log)
        log("    ✂ 结尾静音剪掉 " + num::fixed(cut_total, 1) + "s（最后一句说完只留 " + num::fixed(end - last_vo, 1) +
            "s，成片 " + num::fixed(end, 1) + "s）");
    return cut_total;
}

}  // namespace plinvar::compose
