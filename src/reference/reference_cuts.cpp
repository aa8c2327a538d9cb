// Stable cuts from five detector passes, aspect, pace, slug and the
// transition rule.
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "core/num.hpp"
#include "core/pool.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_measure.hpp"
#include "media/ffmpeg_scenes.hpp"
#include "reference/reference.hpp"

namespace plinvar::reference {

// Built on the first call and kept for the whole run, so references and views into it stay valid.
// _aspect_of splits each key at its colon and reads both halves as numbers, so a new row needs
// that form. Row order matters too, because the earlier row wins there when two are equally near.
const std::vector<AspectRow>& ASPECT_PLATFORMS() {
    static const std::vector<AspectRow> rows{
        {"9:16", {"douyin", "kuaishou", "xiaohongshu", "tiktok", "reels", "shorts"}},
        {"3:4", {"xiaohongshu", "douyin"}},
        {"1:1", {"reels", "kuaishou"}},
        {"4:5", {"reels"}},
        {"16:9", {"shorts"}},
    };
    return rows;
}

std::vector<std::string> platforms_for(std::string_view aspect) {
    for (const auto& row : ASPECT_PLATFORMS())
        if (row.aspect == aspect) return {row.platforms.begin(), row.platforms.end()};
    return {};
}

std::string text_of(const json::Value& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
    if (v.is_number_float()) return num::repr(v.get<double>());
    // Arrays and objects have no plain text form and fall through to their JSON.
    return json::to_line(v);
}

// ---- stable cuts ----

std::pair<std::vector<double>, double> detect_scenes_stable(const fs::path& path, const say::Log& log,
                                                            const Tools& tools) {
    const std::string src = path.string();
    SceneDetector detect = tools.detect;
    if (!detect) {
        detect = [](const std::string& p, double th) { return ffmpeg::detect_scenes_checked(p, th); };
    }
    // Each pass decodes the whole file; they are independent, so they run side
    // by side. A failed pass answers nothing and leaves the vote.
    using Pass = std::optional<std::vector<double>>;
    auto passes = pool::map_ordered<Pass>(
        SENSITIVITY_LADDER.size(),
        [&](std::size_t i, const say::Log&) -> Pass {
            try {
                return detect(src, SENSITIVITY_LADDER[i]);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        },
        {}, tools.workers);

    // Holds pointers into `passes`, which must stay unmoved while `counts` is in use. Failed
    // passes are absent, so its size is the number of votes cast and the denominator of the
    // confidence.
    std::vector<std::pair<double, const std::vector<double>*>> counts;  // ladder order
    for (std::size_t i = 0; i < passes.size(); ++i)
        if (passes[i]) counts.emplace_back(SENSITIVITY_LADDER[i], &*passes[i]);
    if (counts.empty()) return {{}, 0.0};

    // Passes agree when they find the same number of cuts; the cut times are not compared. With 3,
    // 4, 4, 4 and 6 cuts down the ladder, the group for 4 holds 0.12, 0.08 and 0.05, so it wins
    // with confidence 3/5 = 0.6 and the list found at 0.05 is returned.
    std::map<std::size_t, std::vector<double>> tally;
    for (const auto& [th, cuts] : counts) tally[cuts->size()].push_back(th);
    // Longest agreeing list wins; on equal length the fewest cuts.
    std::size_t best_n = 0, best_len = 0;
    bool first = true;
    for (const auto& [n, ths] : tally) {  // ascending n: a later n wins only when longer
        if (first || ths.size() > best_len) {
            best_n = n;
            best_len = ths.size();
            first = false;
        }
    }
    const auto& agree = tally[best_n];
    double conf = num::round_to(static_cast<double>(agree.size()) / static_cast<double>(counts.size()), 2);
    double chosen = *std::min_element(agree.begin(), agree.end());
    std::vector<double> result;
    // Exact comparison of reals holds here because `chosen` is a copy of one of these same
    // thresholds.
    for (const auto& [th, cuts] : counts)
        if (th == chosen) result = *cuts;
    if (log) {
        // n cuts part the video into n + 1 spans. extract may later drop or merge some, so its
        // shot count can be lower than the one logged here.
        log("    镜头切分：" + std::to_string(best_n + 1) + " 段（" + std::to_string(agree.size()) + "/" +
            std::to_string(counts.size()) + " 个灵敏度一致，置信度 " + num::repr(conf) + "）");
    }
    return {result, conf};
}

// ---- aspect, pace, slug ----

std::string _aspect_of(int w, int h) {
    // A size with a zero side has no usable ratio and takes the portrait default before the
    // division.
    if (w == 0 || h == 0) return "9:16";
    const double r = static_cast<double>(w) / static_cast<double>(h);
    std::string best = "9:16";
    double gap = 999.0;
    for (const auto& row : ASPECT_PLATFORMS()) {
        auto colon = row.aspect.find(':');
        double a = std::stod(std::string(row.aspect.substr(0, colon)));
        double b = std::stod(std::string(row.aspect.substr(colon + 1)));
        // Nearest ratio by absolute difference: 720x1000 gives 0.72, which is 0.03 from 3:4 and
        // 0.08 from 4:5, so the answer is 3:4.
        double d = std::fabs(r - a / b);
        if (d < gap) {
            best = std::string(row.aspect);
            gap = d;
        }
    }
    return best;
}

std::string _pace_of(const std::vector<double>& durs) {
    if (durs.empty()) return "medium";
    double sum = 0.0;
    for (double d : durs) sum += d;
    const double avg = sum / static_cast<double>(durs.size());
    // Both limits are inclusive: shots of 1.0, 2.0 and 1.8 s average 1.6 and count as fast, while
    // an average of exactly 2.8 is slow.
    if (avg <= 1.6) return "fast";
    if (avg >= 2.8) return "slow";
    return "medium";
}

std::string _slug(std::string_view text) {
    std::u32string kept;
    for (char32_t c : text::to_u32(text)) kept.push_back(text::is_alnum(c) || c == U'-' || c == U'_' ? c : U'_');
    // Cut by code points, before the UTF-8 conversion, so a multi-byte character is never split.
    // Trimming follows the cut, so the result can be shorter than 24.
    if (kept.size() > 24) kept.resize(24);
    std::string out = text::strip_chars(text::from_u32(kept), "_");
    return out.empty() ? "ref" : out;
}

// ---- transitions ----

std::string classify_profile(const std::vector<std::pair<double, double>>& pr) {
    const std::size_t n = pr.size();
    // Fewer than five frames give no usable median, so the stretch counts as a plain cut.
    if (n < 5) return "cut";
    std::vector<double> difs, lums;
    for (const auto& [d, l] : pr) {
        difs.push_back(d);
        lums.push_back(l);
    }
    std::vector<double> sorted = difs;
    std::sort(sorted.begin(), sorted.end());
    double base = sorted[n / 2];  // upper middle for an even count
    // In a still scene the median can be 0, and then the slightest change would count as a spike.
    // With 1.0 in its place a frame must change by more than 4.0.
    if (base == 0) base = 1.0;
    std::vector<std::size_t> hot;
    for (std::size_t i = 0; i < n; ++i)
        if (difs[i] > base * TRANSITION_SPIKE) hot.push_back(i);
    if (hot.empty()) return "cut";
    // Counted from the first hot frame to the last, calm frames between them included: hot frames
    // 3 and 6 give a span of 4, hence a dissolve unless the stretch is dark.
    const std::size_t span = hot.back() - hot.front() + 1;
    // Tested before the span, and over all frames of the stretch, so a dark frame makes even a
    // short spike a fade.
    if (*std::min_element(lums.begin(), lums.end()) < FADE_LUMA) return "fade";
    return span <= static_cast<std::size_t>(CUT_MAX_SPAN) ? "cut" : "dissolve";
}

std::string classify_transition(const std::string& path, double at) {
    // Measuring errors pass through to the caller; extract turns them into "cut".
    return classify_profile(ffmpeg::frame_profile(path, at - TRANSITION_WINDOW, TRANSITION_WINDOW * 2));
}

}  // namespace plinvar::reference
