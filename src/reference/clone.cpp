// The clone EDL builder with its shot choice, trust beats and captions.
#include "reference/clone.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include "core/num.hpp"
#include "core/text.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"
#include "model/models_vocab.hpp"
#include "reference/reference.hpp"

namespace plinvar::clone {

// Turns a reference ad's beats into an edit list laid on the shots of a manifest. build_edl marks
// the beats whose spoken line carries a trust word, picks one shot for each beat, lays clips over
// each beat's duration, turns surplus soft joins into cuts and then times the captions. That order
// matters: the captions are scaled to the length the clips reached, and the batch counts rise only
// once the edit list exists. Picks and spares are pointers to the manifest's records, so the
// manifest must outlive them. A duration or line start that is not a number throws.
const std::array<std::string_view, 17> TRUST_WORDS{"源头", "工厂", "厂家", "国标",     "质检", "资质",
                                                   "实力", "认证", "荣誉", "送检",     "纯铜", "品牌",
                                                   "正规", "检测", "标准", "专精特新", "冠军"};
const std::array<std::string_view, 12> _DOC_WORDS{"证书", "牌匾", "奖牌", "资质", "荣誉", "检测报告",
                                                  "执照", "专利", "认证", "奖",   "会员", "企业"};

namespace {

// The result points into `obj`, so it is valid only while `obj` lives unchanged. A missing key
// gives nullptr, but a key holding null gives a pointer to that null.
const json::Value* member(const json::Value& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// The list under `key`, or an empty list when absent, null or empty.
json::Value list_at(const json::Value& obj, const char* key) {
    const json::Value* v = member(obj, key);
    return v && v->is_array() ? *v : json::Value::array();
}

// A number, or a text holding one; anything else is a malformed spec.
double as_number(const json::Value& v, const char* what) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        if (auto d = num::parse_float(v.get<std::string>())) return *d;
    }
    throw std::invalid_argument(std::string(what) + " 不是数字：" + json::to_line(v));
}

bool contains_any(std::string_view text, const auto& words) {
    for (auto w : words)
        if (text.find(w) != std::string_view::npos) return true;
    return false;
}

std::string role_of(const json::Value& beat) {
    const json::Value* r = member(beat, "role");
    if (!r || !json::truthy(*r)) return "benefit";
    return reference::text_of(*r);
}

bool fits(const models::Shot& s, std::string_view role) {
    return std::find(s.ad_role_fit.begin(), s.ad_role_fit.end(), role) != s.ad_role_fit.end();
}

// An unset has_product counts as false. The ranking of opening beats and the choice of fillers
// share this test, so a change here moves both.
bool strong_opener(const models::Shot& s) {
    return s.has_product.value_or(false) || fits(s, "pain") || fits(s, "benefit");
}

}  // namespace

// ---- trust beats and document stills ----

json::Value _trust_beats(const json::Value& spec, const json::Value& durs, const json::Value& beats) {
    const json::Value script = list_at(spec, "script");
    std::vector<std::pair<double, const json::Value*>> lines;
    for (const auto& l : script) {
        if (!l.is_object()) continue;
        const json::Value* s = member(l, "start");
        lines.emplace_back(s && json::truthy(*s) ? as_number(*s, "start") : 0.0, &l);
    }
    // Stable, so lines with the same start keep their script order and the later one wins in the
    // search below.
    std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    json::Value out = json::Value::array();
    bool any = false;
    double t = 0.0;
    const std::size_t n = durs.is_array() ? durs.size() : 0;
    for (std::size_t i = 0; i < n; ++i) {
        json::Value copy =
            beats.is_array() && i < beats.size() && beats[i].is_object() ? beats[i] : json::Value::object();
        const json::Value* current = nullptr;
        // The 0.05 s slack allows for small differences between script and cut times: with
        // durations 2.0 and 3.0 the second beat starts at 2.0, and a line starting at 2.04 still
        // belongs to it. A line stays current until the next one starts; its end is not looked at.
        for (const auto& [start, line] : lines)
            if (start <= t + 0.05) current = line;  // the last one started by now
        std::string said;
        if (current) {
            const json::Value* vt = member(*current, "voice_text");
            const json::Value* tx = member(*current, "text");
            if (vt && vt->is_string() && !vt->get<std::string>().empty())
                said = vt->get<std::string>();
            else if (tx && tx->is_string())
                said = tx->get<std::string>();
        }
        const bool trust = contains_any(said, TRUST_WORDS);
        any = any || trust;
        copy["trust"] = trust;
        out.push_back(copy);
        t += as_number(durs[i], "duration");
    }
    // Roles decide only when no beat matched a trust word. A single match turns this fallback off
    // for the whole film, so a proof beat without such a word then stays false.
    if (!any) {
        for (auto& b : out) {
            const json::Value* r = member(b, "role");
            b["trust"] = r && r->is_string() && *r == "proof";
        }
    }
    return out;
}

bool _is_document(const models::Shot& sh) {
    if (!sh.is_still) return false;
    return contains_any(sh.caption.value_or("") + sh.source, _DOC_WORDS);
}

// ---- shot choice ----

std::vector<const models::Shot*> _pick_shots(const models::ShotManifest& manifest, const json::Value& beats,
                                             long long take, const BatchUsed* batch_used) {
    // Works beat by beat: all usable shots are ranked against what earlier beats took, one is
    // chosen, and the counters are updated for the next beat. Earlier choices are not revisited.
    const auto usable = manifest.usable();
    std::vector<const models::Shot*> picks;
    if (usable.empty()) return picks;

    std::set<std::string> files;
    for (const auto* s : usable) files.insert(s->source);
    const std::size_t nfiles = files.size();
    const BatchUsed empty;
    const BatchUsed& batch = batch_used ? *batch_used : empty;
    std::map<std::string, long long> used_shot, used_file;
    long long stills_used = 0;
    bool last_still = false;
    std::optional<std::string> last_file;

    auto count = [](const std::map<std::string, long long>& m, const std::string& k) -> long long {
        auto it = m.find(k);
        return it == m.end() ? 0 : it->second;
    };

    const std::size_t nbeats = beats.is_array() ? beats.size() : 0;
    for (std::size_t b = 0; b < nbeats; ++b) {
        const json::Value& beat = beats[b];
        const std::string role = role_of(beat);
        const bool opening = b == 0 || role == "hook";
        const json::Value* tr = member(beat, "trust");
        const bool trust = tr ? json::truthy(*tr) : role == "proof";

        using Key = std::array<long long, 10>;
        struct Ranked {
            // Compared from the left, lower is better, so a field matters only between shots that
            // tie on all fields before it. Reordering the fields changes the choice and also the
            // batch tier, which compares the first eight.
            Key key;
            const models::Shot* shot;
            long long over;
        };
        std::vector<Ranked> ranked;
        for (std::size_t pos = 0; pos < usable.size(); ++pos) {
            const models::Shot& s = *usable[pos];
            const long long opener = !opening ? 0 : s.is_still ? 1 : strong_opener(s) ? 0 : 1;
            // A still is over when the film already has two, when the beat is not a trust beat, or
            // right after another still. That ranks it down without removing it, so a manifest of
            // stills alone can fill the film.
            const long long over = s.is_still && (stills_used >= MAX_STILLS_PER_FILM || !trust || last_still) ? 1 : 0;
            const long long same = last_file && s.source == *last_file && nfiles > 1 ? 1 : 0;
            // On a trust beat a still within the limit goes ahead of moving footage, but only
            // where the three fields before this one tie.
            const long long evidence = trust && s.is_still && over == 0 ? 0 : 1;
            ranked.push_back({Key{opener, over, same, evidence, count(used_file, s.source), count(used_shot, s.shot_id),
                                  s.overlay_text ? 1 : 0, count(batch, s.source), fits(s, role) ? 0 : 1,
                                  static_cast<long long>(pos)},
                              &s, over});
        }
        std::sort(ranked.begin(), ranked.end(), [](const Ranked& x, const Ranked& y) { return x.key < y.key; });

        // Shots within the still limit from files not used yet come first, which spreads the film
        // over the files. If there are none, all shots compete. The pool points into `ranked`,
        // which must not change from here on.
        std::vector<const Ranked*> pool;
        for (const auto& r : ranked)
            if (count(used_file, r.shot->source) == 0 && r.over == 0) pool.push_back(&r);
        if (pool.empty())
            for (const auto& r : ranked) pool.push_back(&r);
        if (batch_used) {
            // Batch tier: only shots as good as the best on the first eight.
            auto first8 = [](const Ranked* r) { return std::vector<long long>(r->key.begin(), r->key.begin() + 8); };
            // `best` is a copy, so erasing from the pool does not disturb it. Role fit and
            // position are not compared; they only order the shots inside the tier.
            const auto best = first8(pool.front());  // pool is in ranked order
            std::erase_if(pool, [&](const Ranked* r) { return first8(r) != best; });
        }
        // `take` steps through the pool and wraps round. With 3 shots, takes 0 and 3 give the
        // first and take 1 the second; for -1 the remainder is -1, and adding 3 gives index 2. The
        // pool cannot be empty, because `usable` is not.
        const long long n = static_cast<long long>(pool.size());
        const models::Shot* chosen = pool[static_cast<std::size_t>(((take % n) + n) % n)]->shot;

        used_shot[chosen->shot_id] += 1;
        used_file[chosen->source] += 1;
        if (chosen->is_still) ++stills_used;
        last_still = chosen->is_still;
        last_file = chosen->source;
        picks.push_back(chosen);
    }
    return picks;
}

// ---- captions ----

std::vector<PlacedCaption> _placed_captions(const json::Value& spec, double total, const models::Variant& variant,
                                            bool verbatim) {
    std::vector<PlacedCaption> out;
    const json::Value script = list_at(spec, "script");
    double ref_len = total;
    if (const json::Value* d = member(spec, "duration"); d && json::truthy(*d)) {
        if (!d->is_number()) throw std::invalid_argument("参考片时长不是数字：" + json::to_line(*d));
        ref_len = d->get<double>();
    }
    if (script.empty() || ref_len <= 0) return out;
    // Times scale in proportion: a 20 s reference cloned to 18 s gives 0.9, so a line from 10 to
    // 12 s lands at 9.0 to 10.8. The test above rules out division by zero but lets NaN through,
    // which becomes a scale of 1.
    const double scale = std::isnan(ref_len) ? 1.0 : total / ref_len;

    for (std::size_t i = 0; i < script.size(); ++i) {
        // Times are checked before short or empty lines are skipped, so one malformed line stops
        // the build, even with `verbatim` off.
        const json::Value& line = script[i];
        if (!line.is_object() || !line.contains("start") || !line.contains("end") || !line["start"].is_number() ||
            !line["end"].is_number())
            throw std::invalid_argument("口播行缺少起止时间：" + json::to_line(line));
        const double start = num::round_to(line["start"].get<double>() * scale, 2);
        const double end = num::round_to(std::min(total, line["end"].get<double>() * scale), 2);
        // The end was capped at the film's length, so a line near the close can come out too short
        // or even reversed; both are dropped here.
        if (end - start < 0.3) continue;
        std::string text, voice;
        if (verbatim) {
            const json::Value* t = member(line, "text");
            if (!t) throw std::invalid_argument("口播行缺少 text：" + json::to_line(line));
            text = t->is_string() ? t->get<std::string>() : reference::text_of(*t);
            const json::Value* v = member(line, "voice_text");
            voice = v && v->is_string() ? v->get<std::string>() : "";
        }
        if (text.empty()) continue;
        models::Caption c(text, start, end);
        c.voice_text = voice;
        c.style = "bold_bottom_safe";
        c.lang = variant.language;
        // The index is the line's place in the whole script, so skipped lines leave gaps: if the
        // middle one of three is too short, the captions carry 0 and 2.
        out.push_back({std::move(c), static_cast<long long>(i)});
    }
    return out;
}

std::vector<models::Caption> _captions(const json::Value& spec, double total, const models::Variant& variant,
                                       bool verbatim) {
    std::vector<models::Caption> out;
    for (auto& p : _placed_captions(spec, total, variant, verbatim)) out.push_back(std::move(p.caption));
    return out;
}

// ---- the builder ----

namespace {

// Moving shots nobody picked, to fill a beat whose pick runs out: other
// files first, then without burnt-in text, less used in the batch, longest.
std::vector<const models::Shot*> spare_shots(const std::vector<const models::Shot*>& usable,
                                             const std::vector<const models::Shot*>& picks,
                                             const BatchUsed* batch_used) {
    std::set<std::string> pick_ids, pick_sources;
    for (const auto* p : picks) {
        pick_ids.insert(p->shot_id);
        pick_sources.insert(p->source);
    }
    auto batch_count = [&](const std::string& src) -> long long {
        if (!batch_used) return 0;
        auto it = batch_used->find(src);
        return it == batch_used->end() ? 0 : it->second;
    };
    std::vector<const models::Shot*> spare;
    for (const auto* s : usable)
        if (!pick_ids.count(s->shot_id) && !s->is_still) spare.push_back(s);
    // Tuples compare from the left, and false sorts before true. The last entry is the negative
    // length, so a 4 s shot gives -4 and comes before a 2 s shot with -2.
    std::stable_sort(spare.begin(), spare.end(), [&](const models::Shot* a, const models::Shot* b) {
        auto key = [&](const models::Shot* s) {
            return std::make_tuple(pick_sources.count(s->source) > 0, s->overlay_text, batch_count(s->source),
                                   s->start - s->end);
        };
        return key(a) < key(b);
    });
    return spare;
}

// The reference's beats laid one after another on the picked shots: one clip
// a beat, more where the shot runs out before the beat does.
class BeatLayer {
public:
    // `picks` must not be empty, since lay and filler take remainders by a list size; build_edl
    // returns before this point if it is. The manifest is held by reference and must outlive the
    // layer.
    BeatLayer(const models::ShotManifest& manifest, std::vector<const models::Shot*> picks,
              std::vector<const models::Shot*> spare, long long take)
        : manifest_(manifest), picks_(std::move(picks)), spare_(std::move(spare)), take_(take) {
        for (const auto* p : picks_)
            if (!p->is_still) moving_picks_.push_back(p);
        if (moving_picks_.empty()) moving_picks_ = picks_;
    }

    // Uses the beat's own pick first and fillers after it, cutting a window from each. Beats must
    // be laid in order, because `cursor` and `clips` carry on from the beat before. A duration of
    // zero or less lays nothing.
    void lay(std::size_t i, double want, const std::string& transition, const std::string& role) {
        double left = want;
        std::size_t k = 0;
        while (left > 0.001) {
            const models::Shot* shot = k == 0 ? picks_[i % picks_.size()] : filler(i, k, role);
            used_ids_.insert(shot->shot_id);
            auto [in, got] = slice(*shot, left);
            if (got < MIN_FILL && !clips.empty() && k > 0) {
                // Too short to cut: the beat's previous clip covers the rest.
                stretch_last(got);
                cursor += got;
                break;
            }
            // A first beat of 0.2 s becomes a clip of 0.35 s; `left` then turns negative, which
            // ends the loop.
            if (clips.empty()) got = std::max(got, MIN_SLOT);
            add_clip(*shot, in, got, i, k, want, transition, role);
            cursor += got;
            left -= got;
            ++k;
            // Bounds the loop: with 2 picks a beat gets at most 7 clips, and time still wanted
            // after that stays unfilled.
            if (k > 3 * picks_.size()) break;
        }
    }

    std::vector<models::Clip> clips;
    double cursor = 0.0;

private:
    // A spare shot not used yet (a strong opener for the first beat or a
    // hook), else the picks again in turn.
    const models::Shot* filler(std::size_t i, std::size_t k, const std::string& role) const {
        // Spares arrive ranked, so the first unused one is the best. Narrowing to strong openers
        // keeps that order and applies only if it leaves a shot.
        std::vector<const models::Shot*> cands;
        for (const auto* s : spare_)
            if (!used_ids_.count(s->shot_id)) cands.push_back(s);
        if (role == "hook" || i == 0) {
            std::vector<const models::Shot*> strong;
            for (const auto* s : cands)
                if (strong_opener(*s)) strong.push_back(s);
            if (!strong.empty()) cands = strong;
        }
        return !cands.empty() ? cands.front() : moving_picks_[(i + k) % moving_picks_.size()];
    }

    // The window of a shot for a need: in-point and length got. Each use of a
    // shot starts a stride after the last one, from the take's own offset.
    std::pair<double, double> slice(const models::Shot& s, double need) {
        const double span = std::max(0.0, s.end - s.start);
        // A still cannot run out, so it covers the whole need in one piece. A shot without a
        // positive span is treated alike, which avoids a window of zero length.
        if (s.is_still || span <= 0) return {s.start, need};
        auto it = offsets_.find(s.shot_id);
        double off = it != offsets_.end() ? it->second : static_cast<double>(take_) * REUSE_STRIDE;
        // Goes back to the shot's start when the window no longer fits. For a shot from 10 to 14,
        // take 1 and a need of 1.5, the first window is 10.6 to 12.1 and the stored offset 2.7;
        // 12.7 + 1.5 passes 14, so the second window starts at 10.
        if (s.start + off + std::min(need, span) > s.end) off = 0.0;
        const double in = s.start + off;
        const double got = std::min(need, s.end - in);
        offsets_[s.shot_id] = off + got + REUSE_STRIDE;
        return {in, got};
    }

    // The last clip made `got` seconds longer: an earlier in-point, slowed
    // down (to 0.8 at most) where its shot has too little before it.
    void stretch_last(double got) {
        models::Clip& c = clips.back();
        const models::Shot* p = manifest_.by_id(c.source_shot);
        const double s = c.speed != 0 ? c.speed : 1.0;
        // Length on the timeline, not in the source: the source span is divided by the speed
        // before `got` is added.
        const double L = (c.out - c.in_) / s + got;
        if (p && !p->is_still) {
            // Moves the in-point back only as far as needed, and not before the shot's start. With
            // a shot from 0 to 4.5, a clip from 0.5 to 4.5 and 0.4 s to add, L is 4.4 and the clip
            // becomes 0.1 to 4.5.
            c.in_ = num::round_to(std::max(p->start, std::min(c.in_, p->end - L)), 3);
            const double have = p->end - c.in_;
            // The footage is shorter than L: a clip using all of a 4 s shot, with 0.4 s to add,
            // has L 4.4, so the speed becomes 4 / 4.4 = 0.909 and the out-point stays at 4.
            if (have < L - 0.001) {
                c.speed = num::round_to(std::max(0.8, have / L), 3);
                c.out = num::round_to(c.in_ + std::min(have, L * c.speed), 3);
            } else {
                c.out = num::round_to(c.in_ + L, 3);
            }
        } else {
            c.out = num::round_to(c.out + got, 3);
        }
    }

    void add_clip(const models::Shot& shot, double in, double got, std::size_t i, std::size_t k, double want,
                  const std::string& t, const std::string& role) {
        models::Clip clip(static_cast<int>(clips.size()), role, shot.shot_id, shot.source, num::round_to(in, 3),
                          num::round_to(in + got, 3), num::round_to(cursor, 3));
        clip.reframe.mode = "center";
        clip.reframe.focus = {0.5, 0.45};
        clip.reframe.zoom = 1.0;
        clip.reframe.fill = _is_document(shot) ? "document" : "blur_bg";
        clip.audio.use_source = false;
        // Only the first clip of a beat takes the reference's transition. Continuations cut in, so
        // a soft join is not repeated inside the beat.
        if (k == 0) {
            clip.transition_in = {t, t == "cut" ? 0.0 : 0.4};
            clip.reason =
                "1:1 复刻第 " + std::to_string(i + 1) + " 格（参考片 " + num::fixed(want, 2) + "s · " + t + "）";
        } else {
            clip.transition_in = {"cut", 0.0};
            clip.reason = "第 " + std::to_string(i + 1) + " 格补空 " + num::fixed(got, 2) + "s（素材不够，接着放）";
        }
        clips.push_back(std::move(clip));
    }

    const models::ShotManifest& manifest_;
    const std::vector<const models::Shot*> picks_;
    const std::vector<const models::Shot*> spare_;
    std::vector<const models::Shot*> moving_picks_;
    const long long take_;
    std::map<std::string, double> offsets_;
    std::set<std::string> used_ids_;
};

// Keeps the platform's number of soft joins, spread evenly; the first clip
// always cuts in.
void cap_soft_joins(std::vector<models::Clip>& clips, const std::string& platform, const say::Log& log) {
    // Done before the count, so the first clip takes no share of the limit.
    if (!clips.empty()) clips.front().transition_in = {"cut", 0.0};
    std::vector<std::size_t> soft;
    for (std::size_t c = 1; c < clips.size(); ++c)
        if (clips[c].transition_in.type != "cut") soft.push_back(c);
    const int lim = models::max_transitions(platform);
    if (static_cast<long long>(soft.size()) <= lim) return;
    // Keeps evenly spaced entries: 7 soft joins with a limit of 3 give a step of 2.33, so entries
    // 0, 2 and 4 stay. With a limit of 0 the divisor becomes 1, which avoids dividing by zero, and
    // nothing is kept.
    const double step = static_cast<double>(soft.size()) / std::max(lim, 1);
    std::set<std::size_t> keep;
    for (int j = 0; j < lim; ++j) keep.insert(soft[static_cast<std::size_t>(std::floor(j * step))]);
    for (std::size_t c : soft)
        if (!keep.count(c)) clips[c].transition_in = {"cut", 0.0};
    if (log) {
        log("      参考片 " + std::to_string(soft.size()) + " 处特效转场，超过 " + platform + " 上限 " +
            std::to_string(lim) + " —— 多出的 " + std::to_string(soft.size() - lim) + " 处改硬切");
    }
}

// The EDL of the laid clips with the reference's captions and where it came from.
models::EDL clone_edl(const json::Value& spec, const models::Variant& variant, std::vector<models::Clip> clips,
                      double length, bool verbatim, long long take) {
    // `length` is what the clips reached, not the reference's own duration, so the captions fit
    // the film as laid.
    auto placed = _placed_captions(spec, length, variant, verbatim);

    const std::string& vid = variant.variant_id;
    std::string project = vid.substr(0, vid.find('_'));
    if (project.empty()) project = "clone";
    const json::Value* file_id = member(spec, "file_id");
    const std::string tid =
        "ref_" + (file_id && json::truthy(*file_id) ? text::left(reference::text_of(*file_id), 12) : "");
    models::EDL edl(project, vid, tid);
    edl.output.aspect = variant.aspect;
    edl.output.language = variant.language;
    edl.output.platform = variant.platform;
    edl.output.market = variant.market;
    edl.output.market_mode = variant.market_mode;
    edl.output.target_duration = num::round_to(length, 2);
    edl.timeline = std::move(clips);
    json::Value caption_lines = json::Value::array();
    // Both lists grow together and so have the same size; the swap uses the recorded line numbers
    // only while the sizes match.
    for (auto& p : placed) {
        edl.captions.push_back(p.caption);
        caption_lines.push_back(p.script_line);
    }
    edl.music = models::Music{};

    const json::Value* dur = member(spec, "duration");
    const json::Value* pace = member(spec, "pace");
    edl.provenance["clone_of"] = file_id ? *file_id : json::Value(nullptr);
    edl.provenance["clone_exact"] = true;
    edl.provenance["clone_verbatim"] = verbatim;
    edl.provenance["clone_take"] = take;
    edl.provenance["clone_sfx_marks"] = list_at(spec, "sfx_marks");
    edl.provenance["clone_total"] = dur ? *dur : json::Value(nullptr);
    edl.provenance["hook_angle"] = variant.hook_angle;
    edl.provenance["pace"] = pace ? *pace : json::Value("medium");
    // Which script line each caption shows: the swap matches fact slots by it,
    // since short and empty lines are left out of the captions.
    edl.provenance["clone_caption_lines"] = caption_lines;
    return edl;
}

void log_clone(const say::Log& log, const json::Value& spec, const models::EDL& edl, double length,
               std::size_t usable_shots, bool verbatim) {
    const json::Value durations = list_at(spec, "durations");
    const json::Value transitions = list_at(spec, "transitions");
    const std::size_t clips = edl.timeline.size();
    long long soft_ref = 0;
    for (std::size_t i = 1; i < transitions.size(); ++i)
        if (reference::text_of(transitions[i]) != "cut") ++soft_ref;
    log("    ⧉ 1:1 复刻：" + std::to_string(clips) + " 格 · " + num::fixed(length, 1) + "s · " +
        std::to_string(soft_ref) + " 处非硬切 · 口播 " + std::to_string(edl.captions.size()) + " 句" +
        (verbatim ? "（逐字照搬参考片）" : "（按形状重写）"));
    const json::Value slots = list_at(spec, "presenter_slots");
    if (!slots.empty()) {
        std::vector<std::string> nums;
        for (const auto& s : slots) nums.push_back(std::to_string(s.get<long long>() + 1));
        log("      第 " + text::join(nums, ", ") + " 格原片是真人出镜 → 换成产品镜头（时长和转场不变）");
    }
    // More clips than durations means that some beats needed continuations. The test also keeps
    // the unsigned subtraction below from wrapping.
    if (clips > durations.size()) {
        const json::Value* dur = member(spec, "duration");
        const double ref_len = dur && json::truthy(*dur) && dur->is_number() ? dur->get<double>() : length;
        log("      素材比参考片短 —— 把 " + std::to_string(clips - durations.size()) +
            " 处空缺用已有镜头接上了，总长对齐到 " + num::fixed(length, 1) + "s（参考片 " + num::fixed(ref_len, 1) +
            "s）");
    }
    if (usable_shots < durations.size()) {
        log("      素材只有 " + std::to_string(usable_shots) + " 个镜头、要填 " + std::to_string(durations.size()) +
            " 格 —— 会重复使用，每次取不同的时间段");
    }
}

}  // namespace

// Reads the counts of earlier clones while choosing and adds its own at the end. A malformed
// duration, start or script line throws before that, so `batch_used` then stays as it was.
std::optional<models::EDL> build_edl(const json::Value& spec, const models::ShotManifest& manifest,
                                     const models::Variant& variant, bool verbatim, const say::Log& log, long long take,
                                     BatchUsed* batch_used) {
    const json::Value durations = list_at(spec, "durations");
    const json::Value transitions = list_at(spec, "transitions");
    const json::Value beats = list_at(spec, "beats");
    const auto usable = manifest.usable();
    if (durations.empty() || usable.empty()) return std::nullopt;

    const auto picks = _pick_shots(manifest, _trust_beats(spec, durations, beats), take, batch_used);
    if (picks.empty()) return std::nullopt;

    BeatLayer layer(manifest, picks, spare_shots(usable, picks, batch_used), take);
    for (std::size_t i = 0; i < durations.size(); ++i) {
        layer.lay(i, as_number(durations[i], "duration"),
                  i < transitions.size() ? reference::text_of(transitions[i]) : "cut",
                  i < beats.size() ? role_of(beats[i]) : "benefit");
    }
    cap_soft_joins(layer.clips, variant.platform, log);

    models::EDL edl = clone_edl(spec, variant, std::move(layer.clips), layer.cursor, verbatim, take);
    // Counted per clip, so continuations weigh too. The next clone given the same map ranks these
    // files lower among otherwise equal shots.
    if (batch_used)
        for (const auto& c : edl.timeline) (*batch_used)[c.source_file] += 1;
    if (log) log_clone(log, spec, edl, layer.cursor, usable.size(), verbatim);
    return edl;
}

}  // namespace plinvar::clone
