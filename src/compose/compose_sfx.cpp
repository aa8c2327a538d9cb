// Sound effects on the cuts (kept off the voice), and cuts pulled onto the
// music's beat with the clip points kept inside their source shots.
#include <algorithm>
#include <cmath>
#include <set>

#include "compose/compose_sfx.hpp"
#include "compose/compose_timing.hpp"
#include "core/num.hpp"
#include "core/text.hpp"
#include "knowledge/templates.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "model/models_vocab.hpp"
#include "services/audio.hpp"

namespace plinvar::compose {

namespace {

// Kinds the sound service knows; anything else never reaches a file name.
bool known_kind(std::string_view kind) {
    for (const auto& p : audio::SFX_PROMPTS)
        if (p.name == kind) return true;
    for (auto k : audio::SFX_SILENT)
        if (k == kind) return true;
    for (auto k : models::TRANSITIONS)
        if (k == kind) return true;
    return false;
}

// Entries that are not numbers are skipped, and anything but an array gives an empty list.
std::vector<double> number_list(const json::Value& v) {
    std::vector<double> out;
    if (!v.is_array()) return out;
    for (const auto& x : v)
        if (x.is_number()) out.push_back(x.get<double>());
    return out;
}

double number_or_zero(const json::Value* v) { return v && v->is_number() ? v->get<double>() : 0.0; }

}  // namespace

// Keeps effects that are clear of the voice, moves the others to the nearest free time within
// SFX_NUDGE, and drops those without one. An EDL without voice lines gets its picks back
// unchanged.
std::vector<SfxPick> _keep_off_the_voice(const models::EDL& edl, const std::vector<SfxPick>& picks,
                                         const say::Log& log) {
    if (edl.voiceover.empty()) return picks;
    // The bounds are strict, so a time exactly on the edge of the margin counts as free.
    auto hits_voice = [&](double t) {
        for (const auto& v : edl.voiceover)
            if (v.start - SFX_VOICE_MARGIN < t && t < v.end + SFX_VOICE_MARGIN) return true;
        return false;
    };
    std::vector<SfxPick> out;
    int moved = 0, dropped = 0;
    for (const auto& [t, kind] : picks) {
        if (!hits_voice(t)) {
            out.emplace_back(t, kind);
            continue;
        }
        std::optional<double> free;
        // Searches outwards in 0.05 s steps and tries the earlier side first. With a voice line at
        // 2.0-4.0 and a margin of 0.1, for instance, an effect at 1.93 is blocked and moves to
        // 1.88.
        for (double k = 0.05; k <= SFX_NUDGE && !free; k += 0.05)
            for (double cand : {t - k, t + k})
                if (cand >= 0.0 && !hits_voice(cand)) {
                    free = cand;
                    break;
                }
        if (free) {
            ++moved;
            out.emplace_back(num::round_to(*free, 2), kind);
        } else {
            ++dropped;
        }
    }
    if ((moved || dropped) && log) {
        std::vector<std::string> parts;
        if (moved) parts.push_back(std::to_string(moved) + " 个挪开了");
        if (dropped) parts.push_back(std::to_string(dropped) + " 个没地方放，不配了");
        log("    ♪ 音效避让旁白：" + text::join(parts, "、"));
    }
    return out;
}

// Collects the cuts first, then chooses among them. With reference marks, each mark is scaled to
// this cut and takes the nearest cut; without them, the transitions other than a plain "cut" get
// an effect.
std::vector<SfxPick> _sfx_positions(const models::EDL& edl, const say::Log& log) {
    std::vector<SfxPick> cuts;
    // Goes by start time, because the order in which the clips are stored need not be the order in
    // which they play.
    for (std::size_t i : start_order(edl.timeline)) {
        const auto& c = edl.timeline[i];
        if (c.index == 0) continue;
        if (!known_kind(c.transition_in.type)) {
            if (log) log("    ⚠ 转场类型不认识，不配音效：" + text::left(c.transition_in.type, 24));
            continue;
        }
        cuts.emplace_back(c.timeline_start, c.transition_in.type);
    }

    std::vector<double> marks;
    double total = 0.0;
    if (edl.provenance.is_object()) {
        if (auto it = edl.provenance.find("clone_sfx_marks"); it != edl.provenance.end()) marks = number_list(*it);
        if (auto it = edl.provenance.find("clone_total"); it != edl.provenance.end()) total = number_or_zero(&*it);
    }
    // Marks recorded on the EDL come first. Without them both the marks and the total come from
    // the template, so the two always describe the same reference.
    if (marks.empty()) {
        json::Value section = json::Value::object();
        try {
            const auto t = templates::get(edl.template_id);
            if (t && t->is_object() && t->contains("clone") && (*t)["clone"].is_object()) section = (*t)["clone"];
        } catch (const std::exception&) {
            // a template missing from the table means no reference marks
        }
        marks = section.contains("sfx_marks") ? number_list(section["sfx_marks"]) : std::vector<double>{};
        total = section.contains("total") ? number_or_zero(&section["total"]) : 0.0;
    }

    if (marks.empty() || total <= 0.0) {
        std::vector<SfxPick> picks;
        for (const auto& c : cuts)
            if (c.second != "cut") picks.push_back(c);
        if (!picks.empty() && log) log("    ♪ 转场音效 " + std::to_string(picks.size()) + " 个（只配非硬切）");
        return picks;
    }

    const double d = edl.duration();
    // Maps reference time to this cut: a mark at 8 s in a 20 s reference lands at 4 s in a 10 s
    // cut. An EDL of zero length keeps the reference times.
    const double scale = (d == 0.0 ? total : d) / total;
    std::vector<SfxPick> taken;
    std::set<double> taken_times;
    for (double m : marks) {
        const double at = m * scale;
        if (cuts.empty()) continue;
        const SfxPick* nearest = &cuts.front();
        for (const auto& c : cuts)
            if (std::abs(c.first - at) < std::abs(nearest->first - at)) nearest = &c;
        // A mark with no cut close enough is dropped, as is one whose cut is already taken, so two
        // effects never share a cut time.
        if (std::abs(nearest->first - at) > SFX_SNAP_SECONDS || taken_times.count(nearest->first)) continue;
        taken_times.insert(nearest->first);
        taken.emplace_back(nearest->first, nearest->second == "cut" ? std::string(SFX_HARDCUT_KIND) : nearest->second);
    }
    const std::size_t dropped = marks.size() - taken.size();
    // Marks may arrive in any order, and the limit below keeps the front of the list, so the picks
    // must be sorted by time first.
    std::sort(taken.begin(), taken.end());
    // Runs before the limit so that effects lost to the voice do not use up places.
    auto kept = _keep_off_the_voice(edl, taken, log);
    if (kept.size() > SFX_MAX) kept.resize(SFX_MAX);
    std::string line = "    ♪ 照参考片配音效 " + std::to_string(kept.size()) + " 个";
    if (dropped)
        line +=
            "（参考片 " + std::to_string(marks.size()) + " 处，" + std::to_string(dropped) + " 处对不上剪点已丢弃）";
    if (taken.size() > SFX_MAX) line += "，超过 " + std::to_string(SFX_MAX) + " 个的没配（密度过高会显廉价）";
    if (log) log(line);
    return kept;
}

// Moves the border between two neighbouring clips onto the nearest beat. What one clip gains the
// other loses, so later clips and the total length stay where they are. Returns the number of cuts
// moved.
int snap_to_beats(models::EDL& edl, const models::ShotManifest& manifest, int bpm, const say::Log& log) {
    const auto order = start_order(edl.timeline);
    if (order.size() < 2 || bpm <= 0) return 0;
    const auto grid = audio::beat_grid(bpm, edl.duration());
    if (grid.size() < 2) return 0;

    // Built before any clip moves and applied after the last one, so it has to stay ahead of the
    // loop.
    PatchTies ties(edl);
    // The reach shrinks with the tempo: at 120 BPM a beat lasts 0.5 s, so it is 0.5 times
    // BEAT_SNAP_RATIO unless BEAT_SNAP_TOLERANCE is smaller.
    const double tol = std::min(BEAT_SNAP_TOLERANCE, 60.0 / bpm * BEAT_SNAP_RATIO);
    int moved = 0;
    // Starts at the second clip, since the first has no cut before it.
    for (std::size_t i = 1; i < order.size(); ++i) {
        auto& prev = edl.timeline[order[i - 1]];
        auto& cur = edl.timeline[order[i]];
        double want = grid.front();
        for (double b : grid)
            if (std::abs(b - cur.timeline_start) < std::abs(want - cur.timeline_start)) want = b;
        const double delta = want - cur.timeline_start;
        // A cut within 0.01 s counts as on the beat, and one beyond the tolerance stays where it
        // is.
        if (std::abs(delta) < 0.01 || std::abs(delta) > tol) continue;
        if (prev.timeline_duration() + delta < MIN_CLIP_AFTER_SNAP ||
            cur.timeline_duration() - delta < MIN_CLIP_AFTER_SNAP)
            continue;
        // Moving the cut later makes the previous clip use more of its source. The extra is in
        // source time: 0.1 s at speed 1.5 needs 0.15 s. Stills have no end to run past.
        if (delta > 0) {
            const auto* s = manifest.by_id(prev.source_shot);
            if (s && !s->is_still && prev.out + delta * prev.play_speed() > s->end + 0.01) continue;
        }
        // Moving the cut earlier makes the current clip start earlier in its source, so here the
        // start of the shot is the limit.
        if (delta < 0) {
            const auto* s = manifest.by_id(cur.source_shot);
            if (s && !s->is_still && cur.in_ + delta * cur.play_speed() < s->start - 0.01) continue;
        }
        // All three values must change together. For a cut at 4.10 and a beat at 4.00 at normal
        // speed, out and in both drop by 0.1 and the clip starts at 4.00, which leaves no gap and
        // no overlap.
        prev.out = num::round_to(prev.out + delta * prev.play_speed(), 3);
        cur.in_ = num::round_to(cur.in_ + delta * cur.play_speed(), 3);
        cur.timeline_start = num::round_to(want, 3);
        ++moved;
    }
    ties.apply(edl);
    if (moved > 0 && log)
        log("    ♪ 卡点：" + std::to_string(moved) + "/" + std::to_string(order.size() - 1) + " 个剪点吸附到 " +
            std::to_string(bpm) + "BPM 的节拍上");
    return moved;
}

// Pulls clip points back inside their source shots and returns how many clips changed. The
// timeline starts are not touched, so a clip that gets shorter does not shift the ones after it.
int _clamp_to_sources(models::EDL& edl, const models::ShotManifest& manifest, const say::Log& log) {
    PatchTies ties(edl);
    int fixed = 0;
    // Indexed by storage position, because the second pass visits the clips in start order.
    std::vector<char> changed(edl.timeline.size(), 0);
    for (std::size_t i = 0; i < edl.timeline.size(); ++i) {
        auto& c = edl.timeline[i];
        const auto* s = manifest.by_id(c.source_shot);
        // There is no range to hold to when the shot is unknown or a still.
        if (!s || s->is_still) continue;
        const double in = std::max(c.in_, s->start);
        const double out = std::min(c.out, s->end);
        if (std::abs(in - c.in_) > 1e-06 || std::abs(out - c.out) > 1e-06) {
            // A clip of 1.96-5.03 in a shot of 2.0-5.0 becomes 2.0-5.0.
            c.in_ = num::round_to(in, 3);
            c.out = num::round_to(std::max(out, in + 0.1), 3);
            changed[i] = 1;
            ++fixed;
        }
    }
    // The 0.1 s floor may lengthen a clip; it must not run into the next one.
    const auto order = start_order(edl.timeline);
    for (std::size_t k = 0; k + 1 < order.size(); ++k) {
        auto& c = edl.timeline[order[k]];
        const double next = edl.timeline[order[k + 1]].timeline_start;
        // Only clips changed above are shortened, so other overlaps stay as they were. The free
        // timeline span times the play speed gives the source length: 0.06 s before the next clip
        // at speed 2 allows 0.12 s of source.
        if (changed[order[k]] && c.timeline_end() > next + 1e-06)
            c.out = num::round_to(c.in_ + (next - c.timeline_start) * c.play_speed(), 3);
    }
    ties.apply(edl);
    if (fixed > 0 && log) log("    ⚠ " + std::to_string(fixed) + " 段被吸附推出了源镜头范围，已夹回");
    return fixed;
}

}  // namespace plinvar::compose
