// The variant matrix: aspects the footage can fill, the templates the
// material carries in fit order, and the combinations that become variants.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <tuple>

#include "core/files.hpp"
#include "core/num.hpp"
#include "core/text.hpp"
#include "knowledge/templates.hpp"
#include "model/market.hpp"
#include "model/models_aspects.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"
#include "planning/plan.hpp"

namespace plinvar::plan {

// Plans which ad variants to produce from a shot manifest and the user's options, and records
// which templates were dropped and why. plan_matrix first completes its own copy of the options
// (aspects, languages, paces, hooks, candidate templates), then filters the templates by what the
// footage carries and orders them by the user's picks and the category fit. The ordered templates
// are crossed with platforms, hooks and paces, and VariantPlanner turns those combinations into
// numbered variants until a limit stops it. One Matrix is passed through the steps, so the
// filtering steps add to its dropped list and the planner to its variants. The options must be
// complete before the later steps run, because those read them without defaults of their own.
json::Value Dropped::to_json() const {
    return json::Value{{"template_id", template_id}, {"name", name}, {"reason", reason}};
}

json::Value Matrix::to_json() const {
    json::Value vs = json::Value::array(), ds = json::Value::array();
    for (const auto& v : variants) vs.push_back(v.to_dict());
    for (const auto& d : dropped) ds.push_back(d.to_json());
    return json::Value{{"variants", vs}, {"dropped", ds}};
}

void write_matrix(const std::filesystem::path& path, const Matrix& matrix) {
    files::write_atomic(path, json::to_text(matrix.to_json(), 2));
}

models::AspectDecision templates_aspects_for(const std::vector<models::SourceSize>& sizes) {
    return models::aspects_for(sizes);
}

namespace {

// Seconds one shot holds at the named pace, found by a linear search of templates::PACES. An
// unknown name throws instead of falling back, so a misspelt pace stops the plan.
double pace_per_shot(const std::string& pace) {
    for (const auto& [name, secs] : templates::PACES)
        if (name == pace) return secs;
    throw std::out_of_range("未知节奏 " + pace);
}

// The id must be one that templates::get finds, since the result is dereferenced directly.
std::string name_of(const std::string& tid) { return templates::get(tid)->value("name", ""); }

// Integers are tested first so that a count prints as "3" without a decimal part; strings come out
// bare, without JSON quotes, and other values as one line of JSON.
std::string num_text(const json::Value& v) {
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    if (v.is_number()) return num::repr(v.get<double>());
    return v.is_string() ? v.get<std::string>() : json::to_line(v);
}

std::string whole(double x) { return std::to_string(num::round_int(x)); }

// A quota value as a whole number: nothing, null, 0 and "" are 0; numbers are
// truncated; text must spell a whole number.
long long quota_value(const json::Value& quota, const std::string& plat) {
    auto it = quota.find(plat);
    // A platform without an entry leaves here with 0, so once a quota is in force it gets no
    // variants.
    if (it == quota.end() || !json::truthy(*it)) return 0;
    // False has already left through the truthy test, so a boolean here is true and counts as one
    // variant.
    if (it->is_boolean()) return 1;
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_number()) {
        const double d = it->get<double>();
        // Converting NaN or an infinity to an integer is undefined in C++, so both are refused
        // before the cast; 2.9 passes and becomes 2.
        if (!std::isfinite(d)) throw std::invalid_argument("配额不是整数：" + json::to_line(*it));
        return static_cast<long long>(d);
    }
    // Text that does not parse falls through to the throw below, so "3" gives 3 and "three" is an
    // error, not a silent zero.
    if (it->is_string())
        if (auto v = num::parse_int(it->get<std::string>())) return *v;
    throw std::invalid_argument("配额不是整数：" + json::to_line(*it));
}

// Expects a two-element array, low end first; at() throws when the key or an element is absent.
std::pair<double, double> range_of(const templates::Template& t) {
    const json::Value& r = t.at("duration_range");
    return {r.at(0).get<double>(), r.at(1).get<double>()};
}

bool contains(const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

// The languages and aspects asked for (one each by default), without the
// aspects the footage cannot fill; the footage's own when it fills none.
void settle_aspects(MatrixOptions& opt) {
    const say::Log& log = opt.log;
    if (opt.languages.empty()) opt.languages = {"en"};
    if (opt.aspects.empty()) opt.aspects = {"9:16"};
    // With no source sizes there is nothing to judge by, so the requested aspects stand as they
    // are.
    if (opt.source_sizes.empty()) return;
    const auto [good, bad] = templates_aspects_for(opt.source_sizes);
    std::vector<std::string> kept;
    bool dropped_any = false;
    // Walks the request rather than the list of fitting aspects, so the survivors keep the order
    // the user gave them.
    for (const auto& a : opt.aspects) {
        if (contains(good, a)) {
            kept.push_back(a);
            continue;
        }
        dropped_any = true;
        // Stands in when the aspect is in neither list; a specific reason from the rejected ones
        // replaces it.
        std::string why = "素材撑不起这个画幅";
        for (const auto& [asp, reason] : bad)
            if (asp == a) why = reason;
        say::emit(log, "  ✂ 不出 " + a + "：" + why);
    }
    if (!dropped_any) return;
    if (kept.empty()) {
        // Keeps the list from ending up empty: the first aspect the footage fits, or the first one
        // requested when it fits none at all. The front() of the request exists because the
        // default was filled in above.
        kept = {good.empty() ? opt.aspects.front() : good.front()};
        say::emit(log,
                  "  ⇒ 勾的画幅这批素材都撑不起 —— 改出 " + kept.front() + "（素材本身就是这个画幅，不裁不缩最清楚）");
    }
    opt.aspects = kept;
}

// Paces, hook angles (turned by one on a reroll) and candidate templates
// when none are given.
void fill_defaults(MatrixOptions& opt) {
    if (opt.paces.empty()) opt.paces = {"medium", "slow"};
    if (opt.hook_angles.empty())
        for (const auto& [id, desc] : templates::HOOK_ANGLES) opt.hook_angles.emplace_back(id);
    // Turns the caller's own angles as well as the default ones, so a, b, c becomes b, c, a and a
    // reroll opens with another hook. The size test keeps begin() + 1 within the list.
    if (opt.reroll && opt.hook_angles.size() > 1)
        std::rotate(opt.hook_angles.begin(), opt.hook_angles.begin() + 1, opt.hook_angles.end());
    // Quick mode changes just the default candidates; template ids given by the caller are kept in
    // either mode.
    if (opt.template_ids.empty()) {
        if (opt.quick)
            opt.template_ids.assign(templates::QUICKLOOK_TEMPLATE_IDS.begin(), templates::QUICKLOOK_TEMPLATE_IDS.end());
        else
            opt.template_ids.assign(templates::NO_PRESENTER_TEMPLATE_IDS.begin(),
                                    templates::NO_PRESENTER_TEMPLATE_IDS.end());
    }
}

// One line a candidate: what the material lacks for it, and no share beside
// it ("100%" next to a gap reads as a contradiction).
void log_matches(const models::ShotManifest& manifest, const std::vector<std::string>& ids, const say::Log& log) {
    say::emit(log, "  模板对照（缺什么）：");
    for (const auto& m : templates::match_all(manifest, ids)) {
        std::vector<std::string> miss;
        // "unmet" may be absent, while "missing" is read with at() and has to be there. Both give
        // entries of the form "label have/need", such as 1/3 for one shot out of three.
        for (const auto& r : m.value("unmet", json::Value::array()))
            miss.push_back(num_text(r.at("label")) + " " + num_text(r.at("have")) + "/" + num_text(r.at("need")));
        for (const auto& r : m.at("missing"))
            miss.push_back(num_text(r.at("label")) + " " + num_text(r.at("have")) + "/" + num_text(r.at("need")));
        const std::string state = miss.empty() ? "齐了" : "缺：" + text::join(miss, "、");
        say::emit(log, std::string("    ") + (m.value("ok", false) ? "✓" : "·") + " " +
                           text::ljust(m.value("name", ""), 12) + " " + state);
    }
}

// The candidates the material carries, the others dropped with their reason;
// the trial cut when it carries none; nothing when not even that.
std::optional<std::vector<std::string>> carried_templates(const models::ShotManifest& manifest,
                                                          const MatrixOptions& opt, Matrix& out) {
    const say::Log& log = opt.log;
    std::vector<std::string> ok_templates;
    // Keeps the order of the candidates, which remains the order of the unpinned templates when no
    // ranking takes place.
    for (const auto& tid : opt.template_ids) {
        const auto e = templates::eligible(manifest, tid);
        if (e.ok) {
            ok_templates.push_back(tid);
        } else {
            const std::string name = name_of(tid);
            out.dropped.push_back({tid, name, e.reason});
            say::emit(log, "  ✂ 砍掉「" + name + "」：" + e.reason);
        }
    }
    if (!ok_templates.empty()) return ok_templates;

    // Tries the quick-look templates even if they were not among the candidates, so a request for
    // full structures can still end in a trial cut.
    std::vector<std::string> fallback;
    for (auto tid : templates::QUICKLOOK_TEMPLATE_IDS)
        if (templates::eligible(manifest, tid).ok) fallback.emplace_back(tid);
    if (fallback.empty()) {
        int need = 0;
        bool first = true;
        for (auto tid : templates::QUICKLOOK_TEMPLATE_IDS) {
            const int n = templates::min_shots_for(tid);
            // The flag lets the first value replace the initial 0, which would otherwise win every
            // comparison and report a need of zero shots.
            need = first ? n : std::min(need, n);
            first = false;
        }
        say::emit(log, "  ⚠ 可用镜头不足 " + std::to_string(need) + " 个 —— 连试剪都排不出，进补拍清单");
        return std::nullopt;
    }
    say::emit(log, "  ⚠ 没有一套完整结构撑得起来 —— 退到「快速试剪」，片子照出，但别指望能直接投");
    // One trial template is enough here, so the first that fits is taken and the others are left
    // out.
    return std::vector<std::string>{fallback.front()};
}

// The user's picks first, as they are; the rest ranked for the category by
// the model, those that do not fit dropped.
std::vector<std::string> ordered_templates(const std::vector<std::string>& carried, const MatrixOptions& opt,
                                           Matrix& out) {
    const say::Log& log = opt.log;
    std::vector<std::string> pinned, judged;
    // Keeps the user's order, ignores repeats and skips picks the footage does not carry. With A,
    // B, C carried and C, C, X pinned, pinned becomes C and judged becomes A, B.
    for (const auto& p : opt.pinned)
        if (contains(carried, p) && !contains(pinned, p)) pinned.push_back(p);
    for (const auto& t : carried)
        if (!contains(pinned, t)) judged.push_back(t);

    // Ranking needs a profile to judge against and at least two templates to compare; a single one
    // goes through without being scored.
    if (opt.profile && judged.size() > 1) {
        const auto fits = rank_templates(opt.client, *opt.profile, judged, log);
        std::vector<std::pair<double, std::string>> kept;
        for (const auto& tid : judged) {
            // A template the ranking does not mention counts as 10, so a gap in the answer cannot
            // drop it.
            Fit f{10, ""};
            if (auto it = fits.find(tid); it != fits.end()) f = it->second;
            if (f.fit < FIT_THRESHOLD) {
                const std::string name = name_of(tid);
                out.dropped.push_back({tid, name, "不适合这个品类（" + whole(f.fit) + "/10）：" + f.why});
                say::emit(log, "  ✂ 砍掉「" + name + "」：" + f.why);
            } else {
                kept.emplace_back(f.fit, tid);
            }
        }
        // Sorting has to be stable so that equal scores keep the carried order: A 7, B 9, C 7
        // becomes B, A, C.
        std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        // judged is replaced just when something passed the threshold. If nothing did, it still
        // holds the full list in its old order, and planning goes on with that.
        if (!kept.empty()) {
            judged.clear();
            std::vector<std::string> items;
            for (const auto& [fit, tid] : kept) {
                judged.push_back(tid);
                items.push_back(name_of(tid) + "(" + whole(fit) + ")");
            }
            say::emit(log, "  ⇒ 模板适配排序：" + text::join(items, "、"));
        } else {
            say::emit(log, "  ⚠ 没有一套模板适合这个品类 —— 保留原顺序，照样出片");
        }
    }

    std::vector<std::string> ordered = pinned;
    ordered.insert(ordered.end(), judged.begin(), judged.end());
    if (!pinned.empty())
        say::emit(log, "  ⇒ 勾选的 " + std::to_string(pinned.size()) + " 套模板锁定在前（不参加品类适配淘汰）");
    return ordered;
}

// One choice of platform, template, hook and pace; aspect and language are multiplied in later by
// VariantPlanner::add.
struct Combo {
    std::string plat, tid, hook, pace;
};

// Every platform with every (hook, pace) pair, the templates taking the pairs
// in turn so that neighbouring templates start on different pairs.
std::vector<Combo> combinations(const std::vector<std::string>& templates_in_order, const MatrixOptions& opt) {
    std::vector<std::string> platforms = opt.platforms;
    if (platforms.empty()) platforms = {opt.platform};
    std::vector<std::pair<std::string, std::string>> pairs;  // (hook, pace)
    // Paces form the outer loop, so all hooks appear at the first pace before the second begins:
    // h1 medium, h2 medium, h1 slow, h2 slow.
    for (const auto& pc : opt.paces)
        for (const auto& h : opt.hook_angles) pairs.emplace_back(h, pc);
    std::vector<Combo> combos;
    for (const auto& plat : platforms)
        for (size_t k = 0; k < pairs.size(); ++k)
            for (size_t j = 0; j < templates_in_order.size(); ++j) {
                // With templates A and B and pairs 0 to 3, the first round gives A0, B1, the next
                // A1, B2, and the last wraps round to A3, B0. Over all rounds each template meets
                // each pair once, while an early stop at the cap still leaves a mix of templates
                // and hooks.
                const auto& [h, pc] = pairs[(k + j) % pairs.size()];
                combos.push_back({plat, templates_in_order[j], h, pc});
            }
    return combos;
}

// The variants of the combinations, in order, within the quota per platform
// and the overall cap.
class VariantPlanner {
public:
    // Keeps references to the options and the matrix and holds shots by pointer, so all of these
    // must outlive the planner. An empty quota object counts as no quota.
    VariantPlanner(const models::ShotManifest& manifest, const MatrixOptions& opt, Matrix& out)
        : opt_(opt),
          out_(out),
          usable_(manifest.usable()),
          once_(opt.once.begin(), opt.once.end()),
          has_quota_(opt.quota.is_object() && !opt.quota.empty()),
          max_variants_(opt.max_variants) {
        if (has_quota_) {
            long long sum = 0;
            // Reads every entry, including those of platforms not being planned, so a malformed
            // quota throws before any variant is made.
            for (auto it = opt.quota.begin(); it != opt.quota.end(); ++it) sum += quota_value(opt.quota, it.key());
            // The quotas can lift the overall cap but not lower it: 5 and 7 with a cap of 10 allow
            // 12 variants, while with a cap of 20 it stays 20.
            max_variants_ = std::max(max_variants_, sum);
        }
    }

    void add(const Combo& c) {
        if (full()) return;
        if (has_quota_ && per_plat_[c.plat] >= quota_value(opt_.quota, c.plat)) return;
        const auto aspects = aspects_of(c.tid);
        // Checked before the length is worked out, so a template that is already finished causes
        // no further log lines.
        if (once_.count(c.tid) && all_made_once(c, aspects)) return;
        // The length is settled before anything is marked as made. A combination that is too short
        // therefore leaves its keys free for a later one at a pace the footage can carry.
        const auto target = target_length(c);
        if (!target) return;
        for (const auto& aspect : aspects) {
            for (const auto& lang : opt_.languages) {
                // Leaves the language loop alone; the aspect loop then meets the same condition on
                // its next pass and adds nothing.
                if (full()) break;
                // The insert both tests and records. For a template listed in once, the first hook
                // and pace to arrive take the slot for this platform, aspect and language.
                if (once_.count(c.tid) && !made_once_.insert({c.plat, c.tid, aspect, lang}).second) continue;
                // Quick mode leaves the template out of the key, so one variant is made per
                // platform, aspect and language, whichever template comes first.
                if (opt_.quick && !seen_combo_.insert({c.plat, aspect, lang}).second) continue;
                add_variant(c, aspect, lang, *target);
            }
        }
    }

    bool full() const { return static_cast<long long>(out_.variants.size()) >= max_variants_; }

private:
    std::vector<std::string> aspects_of(const std::string& tid) const {
        // A template's own aspect replaces the whole requested list; an empty string counts as not
        // set.
        auto it = opt_.template_aspect.find(tid);
        if (it != opt_.template_aspect.end() && !it->second.empty()) return {it->second};
        return opt_.aspects;
    }

    bool all_made_once(const Combo& c, const std::vector<std::string>& aspects) const {
        for (const auto& a : aspects)
            for (const auto& lg : opt_.languages)
                if (!made_once_.count({c.plat, c.tid, a, lg})) return false;
        return true;
    }

    // The length to aim for: what the usable shots carry at this pace, kept
    // within the template's range narrowed to the platform's; down to the
    // template's own floor (with one line per platform) when the shots carry
    // less; nothing when they do not carry even that.
    std::optional<double> target_length(const Combo& c) {
        const auto t = templates::get(c.tid);
        const auto [t_lo_own, t_hi_own] = range_of(*t);
        const auto style = market::style(c.plat);
        // Overlap of the two ranges: a template of 15 to 30 s on a platform preferring 20 to 60 s
        // gives 20 to 30 s.
        double lo = std::max(t_lo_own, style.duration.first), hi = std::min(t_hi_own, style.duration.second);
        // Ranges that do not meet give lo above hi, as with 10 to 15 s against 20 to 30 s; the
        // template's own range then wins over the platform's preference.
        if (lo > hi) std::tie(lo, hi) = std::make_pair(t_lo_own, t_hi_own);

        const double per = pace_per_shot(c.pace);
        const double cap = market::max_clip_seconds(c.plat);
        double supportable = 0.0;
        // A still can be held for the full pace, while a clip gives no more than its own length or
        // the platform's limit. At a pace of 2 s and a limit of 5 s, three stills and a 9 s clip
        // carry 11 s.
        for (const models::Shot* s : usable_) supportable += s->is_still ? per : std::min(s->duration(), cap);

        double t_lo = lo;
        if (supportable < lo) {
            const double floor = t_lo_own;
            if (supportable < floor) {
                // Said, so a plan left empty never reads as one that goes on.
                if (too_short_.insert(c.tid).second)
                    say::emit(opt_.log, "  ✂ 可用镜头一共只撑得住 " + num::repr(num::round_to(supportable, 1)) +
                                            "s，不够「" + name_of(c.tid) + "」最短的 " + whole(floor) +
                                            "s —— 这套出不了");
                return std::nullopt;
            }
            if (floor_warned_.insert(c.plat).second)
                say::emit(opt_.log, "    · 素材只撑得住 " + whole(supportable) + "s，低于" + style.name + "偏好的 " +
                                        whole(lo) + "s —— 按模板下限 " + whole(floor) + "s 出，短一点也比不出强");
            t_lo = floor;
        }
        // With 20 to 30 s allowed and a template floor of 15 s, footage for 50 s gives 30, for 25
        // s gives 25, and for 17.34 s gives 17.3 through the lowered floor.
        return num::round_to(std::min(hi, std::max(supportable, t_lo)), 1);
    }

    void add_variant(const Combo& c, const std::string& aspect, const std::string& lang, double target) {
        ++per_plat_[c.plat];
        char id[32];
        // Numbered from the current size, so this has to run before the push below. The width is a
        // minimum: V001 up to V999, then V1000, and the buffer has room for the largest size_t.
        std::snprintf(id, sizeof id, "V%03zu", out_.variants.size() + 1);
        models::Variant v(id, c.hook, c.tid);
        v.aspect = aspect;
        v.language = lang;
        v.pace = c.pace;
        v.platform = c.plat;
        v.market = opt_.market;
        v.market_mode = opt_.market_mode;
        v.category = opt_.category;
        v.target_duration = target;
        // Leaves out aspect and language, so the variants that one combination yields share the
        // same base_id.
        v.base_id = c.plat + "|" + c.tid + "|" + c.hook + "|" + c.pace;
        out_.variants.push_back(std::move(v));
    }

    const MatrixOptions& opt_;
    Matrix& out_;
    const std::vector<const models::Shot*> usable_;
    const std::set<std::string> once_;
    const bool has_quota_;
    // Overall limit, raised in the constructor when the quotas add up to more.
    long long max_variants_;
    // Platform, template, aspect and language already used by templates listed in once.
    std::set<std::tuple<std::string, std::string, std::string, std::string>> made_once_;
    std::set<std::tuple<std::string, std::string, std::string>> seen_combo_;
    // Platforms for which the shorter-than-preferred notice has been logged.
    std::set<std::string> floor_warned_;
    std::set<std::string> too_short_;
    // Variants made so far per platform, counted in add_variant and compared with the quota in
    // add.
    std::map<std::string, long long> per_plat_;
};

// "⇒ 规划 N 条变体 · 用到 M 套模板：name×count、..." in order of first use.
void log_plan(const Matrix& out, const say::Log& log) {
    std::vector<std::string> used;
    std::map<std::string, int> count;
    for (const auto& v : out.variants) {
        // The old count is zero just at a template's first variant, which is what puts the names
        // in order of first use.
        if (!count[v.template_id]++) used.push_back(v.template_id);
    }
    std::vector<std::string> items;
    for (const auto& tid : used) items.push_back(name_of(tid) + "×" + std::to_string(count[tid]));
    say::emit(log, "  ⇒ 规划 " + std::to_string(out.variants.size()) + " 条变体 · 用到 " + std::to_string(used.size()) +
                       " 套模板：" + text::join(items, "、"));
}

}  // namespace

// Takes the options by value because the first two steps rewrite them; the caller's copy stays as
// it was.
Matrix plan_matrix(const models::ShotManifest& manifest, MatrixOptions opt) {
    Matrix out;
    settle_aspects(opt);
    fill_defaults(opt);
    log_matches(manifest, opt.template_ids, opt.log);
    const auto carried = carried_templates(manifest, opt, out);
    if (!carried) return out;  // not even a trial cut: the reshoot list says why
    const auto ordered = ordered_templates(*carried, opt, out);

    // Created after the options have their final form, since the planner reads them by reference
    // while it runs.
    VariantPlanner planner(manifest, opt, out);
    for (const auto& c : combinations(ordered, opt)) {
        // Spares walking the remaining combinations; add makes the same test itself, so stopping
        // here does not change the result.
        if (planner.full()) break;
        planner.add(c);
    }
    log_plan(out, opt.log);
    return out;
}

}  // namespace plinvar::plan
