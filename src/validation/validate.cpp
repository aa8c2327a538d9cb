/*
 * Checks an edit list against the shot manifest and the options, and gathers numbered findings
 * into a Report. validate builds one Run, which the rule steps share and append to in a fixed
 * order, and then moves its issues into the Report. The Report only filters that list by level:
 * errors alone decide whether it passes, and their text becomes the feedback. The small formatting
 * helpers turn numbers and names into message text.
 */
#include "validation/validate.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/num.hpp"
#include "core/text.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "model/models_vocab.hpp"

namespace plinvar::validate {

// ---- findings and the report ----

Issue::Issue(int rule_, std::string level_, std::string message_, std::optional<int> clip_index_)
    : rule(rule_), level(std::move(level_)), message(std::move(message_)), clip_index(clip_index_) {}

// Rule 1 at level "error" on clip 3 reads "R01 ERROR [clip #3]: " and then the message; a finding
// without a clip leaves out the bracket.
std::string Issue::text() const {
    std::string r = std::to_string(rule);
    if (rule >= 0 && r.size() < 2) r = "0" + r;
    std::string out = "R" + r + " " + text::upper(level);
    if (clip_index) out += " [clip #" + std::to_string(*clip_index) + "]";
    return out + ": " + message;
}

Report::Report(std::vector<Issue> issues_) : issues(std::move(issues_)) {}

namespace {
// Returns copies in the order found, so changing the result does not change the report.
std::vector<Issue> of_level(const std::vector<Issue>& issues, std::string_view level) {
    std::vector<Issue> out;
    for (const auto& i : issues)
        if (i.level == level) out.push_back(i);
    return out;
}
}  // namespace

std::vector<Issue> Report::errors() const { return of_level(issues, ERROR); }
std::vector<Issue> Report::warnings() const { return of_level(issues, WARNING); }
std::vector<Issue> Report::fixes() const { return of_level(issues, FIXED); }
// Warnings and fixes do not count, and a report without findings passes.
bool Report::passed() const { return errors().empty(); }

// Narrower than a failed report: the rule must be in HARD_RULES and the finding must be an error,
// so a warning under a hard rule does not count.
bool Report::hard_violation() const {
    for (const auto& i : issues) {
        if (i.level != ERROR) continue;
        if (std::find(HARD_RULES.begin(), HARD_RULES.end(), i.rule) != HARD_RULES.end()) return true;
    }
    return false;
}

// The newline goes in front of every error but the first, so there is no trailing one, and no
// errors gives an empty string.
std::string Report::feedback() const {
    std::string out;
    for (const auto& i : issues) {
        if (i.level != ERROR) continue;
        if (!out.empty()) out += "\n";
        out += i.text();
    }
    return out;
}

// ---- platform tables ----

// ---- helpers ----

namespace detail {

void Run::add(int rule, std::string_view level, std::string message, std::optional<int> clip_index) {
    issues.emplace_back(rule, std::string(level), std::move(message), clip_index);
}

// Matches rule and level together, and sees only what has been added so far, so the answer depends
// on which steps have already run.
bool Run::has(int rule, std::string_view level) const {
    for (const auto& i : issues)
        if (i.rule == rule && i.level == level) return true;
    return false;
}

// Shares its name with the num namespace; lookup before :: ignores functions, so num::repr still
// reaches the namespace.
std::string num(double x) { return num::repr(x); }
std::string fixed(double x, int digits) { return num::fixed(x, digits); }

std::string quote_name(std::string_view s) {
    // A name holding a single quote (and no double quote) is shown in double
    // quotes, as a list of names would print it.
    bool has_single = s.find('\'') != std::string_view::npos;
    bool has_double = s.find('"') != std::string_view::npos;
    char q = has_single && !has_double ? '"' : '\'';
    std::string out(1, q);
    for (char c : s) {
        // Only the quote in use is escaped, and backslashes are doubled. A name with both kinds of
        // quote gets single quotes outside, so a'b"c prints as 'a\'b"c'.
        if (c == '\\' || c == q) out += '\\';
        // A line break is written as two characters to keep the name on one line of the message.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + q;
}

std::string num_list(const std::vector<double>& xs) {
    std::string out = "[";
    for (size_t i = 0; i < xs.size(); ++i) out += (i ? ", " : "") + num(xs[i]);
    return out + "]";
}

std::string name_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + quote_name(names[i]);
    return out + "]";
}

std::string int_list(const std::vector<int>& xs) {
    std::string out = "[";
    for (size_t i = 0; i < xs.size(); ++i) out += (i ? ", " : "") + std::to_string(xs[i]);
    return out + "]";
}

// A provenance that is not an object, a missing key and a falsy value all mean false.
bool clone_exact(const models::EDL& edl) {
    if (!edl.provenance.is_object()) return false;
    auto it = edl.provenance.find("clone_exact");
    return it != edl.provenance.end() && json::truthy(*it);
}

// Sorts pointers, so the timeline keeps its own order and writes through them reach the edit
// list's clips. They must not be used after clips are added or removed.
std::vector<models::Clip*> by_start(models::EDL& edl) {
    std::vector<models::Clip*> out;
    out.reserve(edl.timeline.size());
    for (auto& c : edl.timeline) out.push_back(&c);
    std::stable_sort(out.begin(), out.end(), [](const models::Clip* a, const models::Clip* b) {
        // NaN starts go last: 5, NaN, 2 becomes 2, 5, NaN. A bare < would break the strict weak
        // ordering the sort requires.
        if (std::isnan(a->timeline_start)) return false;
        if (std::isnan(b->timeline_start)) return true;
        return a->timeline_start < b->timeline_start;
    });
    return out;
}

// ---- steps 1-4: provenance, fill modes, music licence, clip bounds ----

namespace {

// Built from the same table the check uses, so the message lists exactly the accepted modes.
std::string fill_modes_text() {
    std::string out;
    for (auto m : models::FILL_MODES) out += (out.empty() ? "" : "/") + std::string(m);
    return out;
}

}  // namespace

void source_rules(Run& r) {
    auto& edl = r.edl;
    // Rule 11: every picture comes from a shot of the user's manifest.
    if (edl.timeline.empty()) r.add(11, ERROR, "timeline 为空，没有任何画面");
    for (const auto& c : edl.timeline) {
        // A blank id skips the manifest lookup, so the clip gets one finding for it instead of
        // two.
        if (text::blank(c.source_shot)) {
            r.add(11, ERROR, "source_shot 为空 —— 画面必须来自用户素材，禁止生成", c.index);
            continue;
        }
        if (!r.manifest.by_id(c.source_shot))
            r.add(11, ERROR, "source_shot '" + c.source_shot + "' 不在 Shot Manifest 中", c.index);
    }

    // Rule 12 (fill): the frame is never filled with generated picture.
    for (const auto& c : edl.timeline) {
        if (!models::in_vocab(models::FILL_MODES, c.reframe.fill))
            r.add(12, ERROR,
                  "reframe.fill='" + c.reframe.fill + "' 非法（只允许 " + fill_modes_text() + "，禁止任何生成式填充）",
                  c.index);
    }

    // Rule 13: a music file needs a licence, from the licensed set when given.
    const auto& m = edl.music;
    // An empty path counts as no music, so no licence is asked for. Without a licensed set in the
    // options, any non-empty license_id is accepted.
    if (m.path && !m.path->empty()) {
        if (!m.license_id || m.license_id->empty())
            r.add(13, ERROR, "music 缺 license_id —— 无授权曲子不允许进 EDL");
        else if (r.opt.licensed_music && !r.opt.licensed_music->count(*m.license_id))
            r.add(13, ERROR, "license_id '" + *m.license_id + "' 不在授权曲库内");
    }

    // Rule 1: points inside the shot and the file, a positive speed.
    for (const auto& c : edl.timeline) {
        // A number that is not a number compares false everywhere below and
        // would pass silently; name it instead.
        for (auto [name, v] :
             {std::pair<const char*, double>{"in", c.in_}, {"out", c.out}, {"timeline_start", c.timeline_start}}) {
            if (!std::isfinite(v)) r.add(1, ERROR, std::string(name) + "=" + num(v) + " 不是有效数字", c.index);
        }
        if (c.in_ < 0) r.add(1, ERROR, "in=" + num(c.in_) + " < 0", c.index);
        if (c.out <= c.in_) r.add(1, ERROR, "out(" + num(c.out) + ") <= in(" + num(c.in_) + ")", c.index);
        const models::Shot* shot = r.manifest.by_id(c.source_shot);
        // An unknown shot leaves the pointer null and was already reported under rule 11. Stills
        // are exempt from the range, and other clips may overrun either end by up to EPS.
        if (shot && !shot->is_still && (c.in_ < shot->start - EPS || c.out > shot->end + EPS))
            r.add(1, ERROR,
                  "[" + num(c.in_) + ", " + num(c.out) + "] 超出 shot " + shot->shot_id + " 的范围 [" +
                      num(shot->start) + ", " + num(shot->end) + "]",
                  c.index);
        auto lim = r.src_dur.find(c.source_file);
        bool still = shot && shot->is_still;
        // A duration of zero is treated as unknown and skips the check, as does a source with no
        // shots in the manifest.
        if (lim != r.src_dur.end() && lim->second != 0.0 && !still && c.out > lim->second + EPS)
            r.add(1, ERROR, "out=" + num(c.out) + " 超出源文件时长 " + num(lim->second), c.index);
        // Written as !(speed > 0) so that NaN is rejected too, which speed <= 0 would let through.
        if (!(c.speed > 0) || std::isinf(c.speed)) r.add(1, ERROR, "speed=" + num(c.speed) + " 非法", c.index);
    }
}

}  // namespace detail

// ---- the run ----

Report validate(models::EDL& edl, const models::ShotManifest& manifest, const Options& options) {
    // Filled by position, so the values must follow the order in which Run declares its fields.
    detail::Run r{edl, manifest, options, options.autofix, {}, &market::platform_spec(edl.output.platform), {}, 0.0};
    for (const auto& s : manifest.shots) {
        // A file's length is taken as its latest shot end: shots ending at 4.0, 9.5 and 7.0 give
        // 9.5. try_emplace leaves an existing entry alone, so the maximum survives.
        auto [it, fresh] = r.src_dur.try_emplace(s.source, 0.0);
        if (s.end > it->second) it->second = s.end;
        (void)fresh;
    }

    detail::source_rules(r);
    detail::continuity(r);
    detail::length_fit(r);
    detail::shot_use(r);
    detail::captions(r);
    detail::length_cap(r);
    detail::hook(r);
    detail::cn_elements(r);
    detail::framing(r);
    detail::beats_and_roles(r);
    detail::overlays(r);
    detail::transitions(r);
    detail::aspect(r);
    return Report(std::move(r.issues));
}

}  // namespace plinvar::validate
