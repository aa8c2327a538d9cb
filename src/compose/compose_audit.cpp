// Caption and pace audits: what a viewer would notice about the captions
// beside the voice, and about the voice's pace. They only read the EDL.
#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>

#include "compose/compose_audit.hpp"
#include "compose/compose_screen.hpp"
#include "compose/compose_voice.hpp"
#include "core/num.hpp"
#include "core/text.hpp"
#include "model/models_edl.hpp"

namespace plinvar::compose {

namespace {

// Throws on NaN or infinity. Every comparison with NaN is false, so a bad time would slip past the
// limits below and break the ordering that by_start's sort relies on. The logging wrappers turn
// the exception into a log line.
double checked(double t, const char* what) {
    if (!std::isfinite(t)) throw std::runtime_error(std::string(what) + " 的时间不是数字");
    return t;
}

// Returns indexes in order of start time and leaves the list itself alone. The sort is stable, so
// items with equal starts keep their list order and the result is repeatable.
template <class T>
std::vector<std::size_t> by_start(const std::vector<T>& xs) {
    std::vector<std::size_t> order(xs.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return xs[a].start < xs[b].start; });
    return order;
}

}  // namespace

// First checks the captions by themselves, then against the voice lines, matching the two by
// normalised text. An EDL without captions gives no problems at all, even if it has a voiceover.
std::vector<AuditProblem> audit_captions(const models::EDL& edl) {
    std::vector<AuditProblem> out;
    const auto& caps = edl.captions;
    const auto& vos = edl.voiceover;
    if (caps.empty()) return out;
    // All times are checked before the first comparison, so a bad one stops the audit before any
    // finding is made.
    for (const auto& c : caps) checked(c.start, "字幕"), checked(c.end, "字幕");
    for (const auto& v : vos) checked(v.start, "旁白"), checked(v.end, "旁白");

    int flash = 0;
    double shortest = 0.0;
    for (const auto& c : caps) {
        // Negative when a caption ends before it starts; such a caption counts as a flash too and
        // can be the shortest one reported.
        const double on = c.end - c.start;
        if (on < AUDIT_MIN_ON_SCREEN) {
            // The first hit sets the value outright, since the initial 0.0 would otherwise win
            // every minimum.
            shortest = flash == 0 ? on : std::min(shortest, on);
            ++flash;
        }
    }
    if (flash)
        out.push_back({"caption_flash",
                       std::to_string(flash) + " 条字幕停留不到 " + num::repr(AUDIT_MIN_ON_SCREEN) + "s（最短 " +
                           num::fixed(shortest, 2) + "s）—— 观众读不完",
                       1.0});

    // Captions may be stored in any order, so neighbours are taken by start time. With 0.01 s of
    // tolerance, a caption ending at 3.005 before one starting at 3.0 passes, while one ending at
    // 3.02 counts.
    const auto order = by_start(caps);
    int overlaps = 0;
    for (std::size_t k = 0; k + 1 < order.size(); ++k)
        if (caps[order[k]].end > caps[order[k + 1]].start + 0.01) ++overlaps;
    if (overlaps)
        out.push_back({"caption_overlap", std::to_string(overlaps) + " 处字幕在时间上重叠 —— 后一条会盖住前一条", 1.5});

    // Everything below compares captions with the voice, so a silent EDL stops here and keeps the
    // findings made so far.
    if (vos.empty()) return out;
    // Holds pointers into edl.voiceover, valid because the EDL is const and outlives this call.
    std::map<std::string, const models::VoiceOver*> index;
    for (const auto& v : vos) index[text_key(v.text)] = &v;  // the later line of a text wins

    std::set<std::string> used;
    int drifting = 0;
    double worst = 0.0;
    std::vector<const models::Caption*> unvoiced;
    for (const auto& c : caps) {
        // Matched on what the caption says aloud, not on what it displays, so a caption showing
        // shortened text can still find its voice line.
        const std::string k = text_key(c.spoken());
        auto hit = index.find(k);
        if (hit == index.end()) {
            unvoiced.push_back(&c);
            continue;
        }
        used.insert(k);
        // Only the starts are compared, and early counts the same as late.
        const double drift = std::abs(c.start - hit->second->start);
        if (drift > AUDIT_MAX_DRIFT) {
            worst = drifting == 0 ? drift : std::max(worst, drift);
            ++drifting;
        }
    }
    if (!unvoiced.empty())
        out.push_back({"caption_no_audio",
                       std::to_string(unvoiced.size()) + " 条字幕没有对应的旁白（第一条:「" +
                           text::left(unvoiced.front()->text, 14) + "」）—— 屏幕上有字、没人在说",
                       1.0});
    std::vector<const models::VoiceOver*> uncaptioned;
    // Judged by text, not by line: when two voice lines share the same text, one matching caption
    // covers both.
    for (const auto& v : vos)
        if (!used.count(text_key(v.text))) uncaptioned.push_back(&v);
    if (!uncaptioned.empty())
        out.push_back({"voice_no_caption",
                       std::to_string(uncaptioned.size()) + " 句旁白没有字幕（第一句:「" +
                           text::left(uncaptioned.front()->text, 14) + "」）—— 静音看的人接收不到",
                       1.0});
    if (drifting)
        out.push_back({"caption_drift",
                       std::to_string(drifting) + " 条字幕和它那句旁白错开超过 " + num::repr(AUDIT_MAX_DRIFT) +
                           "s（最大 " + num::fixed(worst, 2) + "s）",
                       1.5});

    // Captions show the whole spoken line, so too little shown text is a fault
    // (in "key" mode they show only key clauses by design).
    if (SCREEN_TEXT_MODE != "key") {
        // Both sides are measured as text_key lengths, so they compare like with like. Captions
        // without a voice line add nothing to the shown total. With 40 characters spoken and 20
        // shown the ratio is 0.5, reported as 50%.
        std::size_t voiced = 0, shown = 0;
        for (const auto& v : vos) voiced += text::length(text_key(v.text));
        for (const auto& c : caps)
            if (index.count(text_key(c.spoken()))) shown += text::length(text_key(c.text));
        if (voiced > 0 && static_cast<double>(shown) / static_cast<double>(voiced) < AUDIT_MIN_COVERAGE)
            out.push_back(
                {"caption_coverage",
                 "念了 " + std::to_string(voiced) + " 个字,屏幕上只出现 " + std::to_string(shown) + " 个（" +
                     std::to_string(num::round_int(100.0 * static_cast<double>(shown) / static_cast<double>(voiced))) +
                     "%）—— 看着像字幕缺了",
                 2.0});
    }
    return out;
}

// Looks at speaking speed, pauses between lines and forced speed-up. With fewer than two lines
// none of the three is checked.
std::vector<AuditProblem> audit_pace(const models::EDL& edl) {
    std::vector<AuditProblem> out;
    const auto& vos = edl.voiceover;
    if (vos.size() < 2) return out;
    for (const auto& v : vos) checked(v.start, "旁白"), checked(v.end, "旁白");

    // A prefix test, so "zh" and "zh-CN" both count as Chinese. The speed limits are in characters
    // per second and are applied to no other language.
    const bool zh = edl.output.language.rfind("zh", 0) == 0;
    std::size_t chars = 0;
    double voice_time = 0.0;
    for (const auto& v : vos) {
        chars += text::length(text_key(v.text));
        // A line that ends before it starts adds zero time instead of shortening the total.
        voice_time += std::max(0.0, v.end - v.start);
    }
    if (zh && voice_time > 0.5 && chars > 0) {
        // Speed over the spoken time alone, pauses left out: 60 characters in 12 s of voice is 5
        // per second. The condition above keeps the divisor over half a second.
        const double speed = static_cast<double>(chars) / voice_time;
        const std::string range = num::repr(PACE_OK_ZH_LOW) + "~" + num::repr(PACE_OK_ZH_HIGH);
        if (speed > PACE_OK_ZH_HIGH)
            out.push_back(
                {"pace_too_fast",
                 "旁白 " + num::fixed(speed, 1) + " 字/秒,偏快（舒服区间 " + range + "）—— 听着像赶通告,字幕也会被挤短",
                 1.5});
        else if (speed < PACE_OK_ZH_LOW)
            out.push_back(
                {"pace_too_slow", "旁白 " + num::fixed(speed, 1) + " 字/秒,偏慢（舒服区间 " + range + "）", 0.5});
    }

    const auto order = by_start(vos);
    // Cannot wrap below zero, as at least two lines are present by now.
    const std::size_t pauses = order.size() - 1;
    std::size_t short_pauses = 0;
    // Lines that overlap give a negative gap, which also counts as a short pause.
    for (std::size_t k = 0; k < pauses; ++k)
        if (vos[order[k + 1]].start - vos[order[k]].end < PACE_MIN_BREATH) ++short_pauses;
    // Needs half the pauses, rounded down, and at least two: 3 of 7, 5 of 10, 2 of 2. An EDL of
    // two lines has one pause and so cannot trigger it.
    if (short_pauses >= std::max<std::size_t>(2, pauses / 2))
        out.push_back({"pace_no_breath",
                       std::to_string(short_pauses) + "/" + std::to_string(pauses) + " 处句间停顿不到 " +
                           num::repr(PACE_MIN_BREATH) + "s —— 整条像一口气念完,字幕跟着没有喘息的地方",
                       1.0});

    int forced = 0;
    double top = 0.0;
    for (const auto& v : vos) {
        // A tempo of exactly 0 is read as unset, meaning normal speed.
        const double tempo = v.tempo == 0.0 ? 1.0 : v.tempo;
        if (tempo > 1.15) {
            top = forced == 0 ? tempo : std::max(top, tempo);
            ++forced;
        }
    }
    if (forced)
        out.push_back({"pace_forced",
                       std::to_string(forced) + " 句被加速到 " + num::fixed(top, 2) +
                           "× 才放得下 —— script 对这个片长来说太长了,该减字不该提速",
                       1.5});
    return out;
}

namespace {

// Runs one audit and logs its findings. An exception gives one log line and an empty list, so a
// failing audit does not stop the caller. Callers therefore cannot tell a failed audit from one
// without findings by the result alone.
std::vector<AuditProblem> logged(std::vector<AuditProblem> (*audit)(const models::EDL&), const models::EDL& edl,
                                 const say::Log& log, const std::string& failed, const std::string& prefix) {
    std::vector<AuditProblem> problems;
    try {
        problems = audit(edl);
    } catch (const std::exception& e) {
        if (log) log(failed + e.what());
        return {};
    }
    // An empty log is allowed: the findings are still returned, just not written.
    if (log)
        for (const auto& p : problems) log(prefix + p.detail);
    return problems;
}

}  // namespace

std::vector<AuditProblem> log_caption_audit(const models::EDL& edl, const say::Log& log) {
    return logged(audit_captions, edl, log, "    ⚠ 字幕体检本身出错了（不影响出片）：", "    ⚠ 字幕：");
}

std::vector<AuditProblem> log_pace_audit(const models::EDL& edl, const say::Log& log) {
    return logged(audit_pace, edl, log, "    ⚠ 语速体检本身出错了（不影响出片）：", "    ⚠ 语速：");
}

}  // namespace plinvar::compose
