// Timeline steps of the run: continuity and length (rules 2 and 3), shot use
// and word boundaries (rules 4 to 7), captions (rule 8) and the single-shot
// cap (rule 16).
#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "core/num.hpp"
#include "core/text.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "validation/validate.hpp"

namespace plinvar::validate::detail {

namespace {

double r3(double x) { return num::round_to(x, 3); }

// Speed for arithmetic on a clip: nothing for a speed no length can come
// from (zero, negative, not a number).
std::optional<double> usable_speed(const models::Clip& c) {
    if (c.speed > 0 && std::isfinite(c.speed)) return c.speed;
    return std::nullopt;
}

}  // namespace

// ---- step 5: overlaps and gaps ----

void continuity(Run& r) {
    double cursor = 0.0;
    for (models::Clip* c : by_start(r.edl)) {
        if (c->timeline_start < cursor - EPS) {
            r.add(2, ERROR, "与前一段重叠：start=" + num(c->timeline_start) + " < " + num(r3(cursor)), c->index);
        } else if (c->timeline_start > cursor + EPS) {
            double gap = r3(c->timeline_start - cursor);
            if (r.autofix) {
                c->timeline_start = r3(cursor);
                r.add(2, FIXED, "补上 " + num(gap) + "s 空洞", c->index);
            } else {
                r.add(2, ERROR, "时间轴有 " + num(gap) + "s 空洞", c->index);
            }
        }
        double end = c->timeline_end();
        if (end > cursor) cursor = end;
    }
}

// ---- step 6: total length ----

void length_fit(Run& r) {
    auto& edl = r.edl;
    double total = edl.duration();
    double tgt = edl.output.target_duration;
    if (clone_exact(edl)) {
        tgt = total;
        edl.output.target_duration = num::round_to(total, 2);
    }
    const double lo = tgt * (1 - DURATION_TOLERANCE);
    const double hi = tgt * (1 + DURATION_TOLERANCE);
    auto inside = [&](double t) { return lo <= t && t <= hi; };

    if (r.autofix && !inside(total) && std::isfinite(total) && std::isfinite(tgt)) {
        const double want = std::min(std::max(total, lo + EPS), hi - EPS);
        const double need = want - total;  // seconds of timeline
        models::Clip* last = nullptr;
        for (auto& c : edl.timeline) {
            if (!std::isfinite(c.timeline_start)) continue;
            if (!last || c.timeline_start > last->timeline_start) last = &c;
        }
        const models::Shot* shot = last ? r.manifest.by_id(last->source_shot) : nullptr;
        auto speed = last ? usable_speed(*last) : std::nullopt;
        if (last && shot && speed && std::abs(need) > EPS) {
            // A clip at speed s shows (out - in) / s, so the source moves by
            // need * s for the timeline to move by need.
            const double src_need = need * *speed;
            const double room_out = shot->end - last->out;
            const double room_in = last->in_ - shot->start;
            const double room_trim = last->out - last->in_ - MIN_CLIP_LEN;
            if (need > 0 && room_out + room_in >= src_need) {
                const double take = std::min(src_need, room_out);
                last->out = r3(last->out + take);
                if (src_need - take > EPS) last->in_ = r3(last->in_ - (src_need - take));
                r.add(3, FIXED,
                      "末段延长 " + fixed(need, 2) + "s，总时长 " + num(total) + "s → " + fixed(want, 1) + "s",
                      last->index);
                total = edl.duration();
            } else if (need < 0 && room_trim >= -src_need) {
                last->out = r3(last->out + src_need);
                r.add(3, FIXED,
                      "末段缩短 " + fixed(-need, 2) + "s，总时长 " + num(total) + "s → " + fixed(want, 1) + "s",
                      last->index);
                total = edl.duration();
            }
        }
    }

    if (!inside(total)) {
        r.add(3, ERROR,
              "总时长 " + num(total) + "s 不在目标 " + num(tgt) + "s ±" +
                  std::to_string(static_cast<int>(DURATION_TOLERANCE * 100)) + "% 区间 [" + fixed(lo, 1) + ", " +
                  fixed(hi, 1) + "]");
    }
    if (total < r.spec->min || total > r.spec->max) {
        r.add(3, ERROR,
              "总时长 " + num(total) + "s 超出 " + edl.output.platform + " 的 [" + num(r.spec->min) + ", " +
                  num(r.spec->max) + "] 限制");
    }
    r.total = total;
}

// ---- steps 7 to 10: shot use and word boundaries ----

namespace {

// Whether moving clip `c`'s end from `old_end` keeps the timeline as
// continuous as it was: out after in, and the clip that followed it flush
// still follows it flush.
bool keeps_continuity(Run& r, const models::Clip& c, double old_end) {
    if (!(c.out > c.in_) || !(c.timeline_duration() > 0)) return false;
    auto ordered = by_start(r.edl);
    for (size_t i = 0; i + 1 < ordered.size(); ++i) {
        if (ordered[i] != &c) continue;
        const double next = ordered[i + 1]->timeline_start;
        const bool flush_before = std::abs(next - old_end) <= EPS;
        const bool flush_after = std::abs(next - c.timeline_end()) <= EPS;
        return !flush_before || flush_after;
    }
    return true;
}

void word_boundaries(Run& r) {
    for (auto& c : r.edl.timeline) {
        const models::Shot* shot = r.manifest.by_id(c.source_shot);
        if (!shot || !shot->has_speech || shot->words.empty()) continue;
        const std::vector<double> bounds = shot->word_boundaries();
        if (bounds.empty()) continue;
        for (auto [name, point] :
             {std::pair<const char*, double models::Clip::*>{"in", &models::Clip::in_}, {"out", &models::Clip::out}}) {
            const double t = c.*point;
            double nearest = bounds.front();
            for (double b : bounds)
                if (std::abs(b - t) < std::abs(nearest - t)) nearest = b;
            const double delta = std::abs(nearest - t);
            const std::string off = std::string(name) + "=" + num(t) + " 落在词中间，最近词边界 " + num(nearest) +
                                    "（差 " + fixed(delta, 3) + "s）";
            if (delta <= EPS) continue;
            if (delta <= WORD_SNAP_TOLERANCE && r.autofix) {
                const double old_end = c.timeline_end();
                c.*point = nearest;
                if (keeps_continuity(r, c, old_end)) {
                    r.add(7, FIXED,
                          std::string(name) + " 吸附到词边界 " + num(nearest) + "（移动 " + fixed(delta, 3) + "s）",
                          c.index);
                } else {
                    // A snap that opens a gap, makes an overlap or empties the
                    // clip costs more than a cut inside a word.
                    c.*point = t;
                    r.add(7, WARNING, off + "，吸附会破坏时间轴连续，保留原切点", c.index);
                }
            } else if (delta > WORD_SNAP_TOLERANCE) {
                r.add(7, WARNING, off, c.index);
            }
        }
    }
}

}  // namespace

void shot_use(Run& r) {
    auto& edl = r.edl;
    // Rule 4: unusable or defective shots.
    for (const auto& c : edl.timeline) {
        const models::Shot* shot = r.manifest.by_id(c.source_shot);
        if (!shot) continue;
        if (!shot->usable) r.add(4, ERROR, "shot " + shot->shot_id + " 标记为 usable=false", c.index);
        if (!shot->defects.empty())
            r.add(4, ERROR, "shot " + shot->shot_id + " 有缺陷 " + name_list(shot->defects), c.index);
    }

    // Rule 5: one shot, one clip (an exact clone repeats shots on purpose).
    std::vector<std::pair<std::string, std::vector<int>>> seen;
    for (const auto& c : edl.timeline) {
        auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& e) { return e.first == c.source_shot; });
        if (it == seen.end()) {
            seen.emplace_back(c.source_shot, std::vector<int>{});
            it = std::prev(seen.end());
        }
        it->second.push_back(c.index);
    }
    if (!clone_exact(edl)) {
        for (const auto& [sid, clips] : seen) {
            if (clips.size() > 1)
                r.add(5, ERROR,
                      "shot " + sid + " 被重复使用 " + std::to_string(clips.size()) + " 次（clip " + int_list(clips) +
                          "）");
        }
    }

    // Rule 6: near duplicates among the used shots.
    std::set<std::string> used;
    for (const auto& e : seen) used.insert(e.first);
    for (const auto& sid : used) {
        const models::Shot* shot = r.manifest.by_id(sid);
        if (!shot) continue;
        std::set<std::string> dup;
        for (const auto& other : shot->similar_to)
            if (used.count(other)) dup.insert(other);
        if (!dup.empty())
            r.add(6, WARNING,
                  "shot " + sid + " 与已用的 " + name_list({dup.begin(), dup.end()}) + " 高度相似，成片会显得重复");
    }

    // Rule 7: cuts on word boundaries.
    word_boundaries(r);
}

// ---- step 11: captions ----

void captions(Run& r) {
    for (auto& cap : r.edl.captions) {
        if (!(cap.end > cap.start)) r.add(8, ERROR, "字幕时间非法：" + num(cap.start) + "->" + num(cap.end));
        if (cap.end > r.total + EPS) {
            if (r.autofix) {
                cap.end = r.total;
                r.add(8, FIXED, "字幕超出片尾，已截断");
            } else {
                r.add(8, ERROR, "字幕超出片尾");
            }
        }
        const auto lines = std::count(cap.text.begin(), cap.text.end(), '\n') + 1;
        if (lines > 2) r.add(8, WARNING, "字幕 " + std::to_string(lines) + " 行，超过 2 行会挡画面");
        const size_t chars = text::length(cap.text);
        if (chars > 90) r.add(8, WARNING, "字幕 " + std::to_string(chars) + " 字符，静音观看下读不完");
    }
}

// ---- step 12: single-shot cap ----

namespace {

// Speed for the cap: zero or not-a-number counts as 1.0.
double cap_speed(const models::Clip& c) { return (c.speed == 0 || std::isnan(c.speed)) ? 1.0 : c.speed; }
double shown(const models::Clip& c) { return (c.out - c.in_) / std::max(cap_speed(c), 0.001); }

}  // namespace

void length_cap(Run& r) {
    auto& edl = r.edl;
    const std::string& platform = edl.output.platform;
    const double cap = market::max_clip_seconds(platform);
    for (auto& c : edl.timeline) {
        const models::Shot* shot = r.manifest.by_id(c.source_shot);
        if (shot && shot->is_still) continue;
        // A negative speed is already an error of the bounds rule; cutting on
        // it would put the out point before the in point.
        if (c.speed < 0) continue;
        const double len = shown(c);
        if (!(len > cap)) continue;
        if (r.autofix) {
            c.out = r3(c.in_ + cap * cap_speed(c));
            r.add(16, FIXED,
                  "单镜头 " + fixed(len, 1) + "s 超过 " + platform + " 的上限 " + num(cap) + "s，已截到 " + num(cap) +
                      "s",
                  c.index);
        } else {
            r.add(16, ERROR,
                  "单镜头 " + fixed(len, 1) + "s 太长（" + platform + " 上限 " + num(cap) +
                      "s）—— 一个镜头占掉大半条片，观众会划走",
                  c.index);
        }
    }
    if (!r.has(16, FIXED)) return;
    double t = 0.0;
    for (models::Clip* c : by_start(edl)) {
        c->timeline_start = r3(t);
        t += shown(*c);
    }
}

}  // namespace plinvar::validate::detail
