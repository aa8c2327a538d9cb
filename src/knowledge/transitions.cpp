/*
 * Walks the beats of a script pair by pair and picks the transition between them from labels, cue
 * words and lengths. For each pair, plan() tries its rules in a fixed order and the first match
 * sets a kind and a wanted length. fit_duration() then shortens that length to suit the shorter
 * beat or rejects it, and a limit on consecutive soft transitions may still turn the result into a
 * cut. Slide alternation and the showy budget are counters local to one call, so calls do not
 * affect each other.
 */
#include "knowledge/transitions.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "core/num.hpp"

namespace plinvar::transitions {

namespace {

using Words = std::array<std::string_view, 8>;
constexpr Words CLOSEUP{"特写", "细节", "近景", "微距", "纹理", "质感", "局部", "手部"};
constexpr Words WIDE{"全景", "远景", "航拍", "高空", "大场面", "厂房", "空镜", "车间全景"};
// The slash counts only with a space on both sides, so "1/2" is not taken for a list.
constexpr std::array<std::string_view, 4> LIST{"｜", "|", " / ", "＋"};
constexpr Words REVEAL{"对比", "前后", "揭", "打开", "掀", "翻转", "变化", "成品"};
constexpr std::array<std::string_view, 2> SLIDE_CYCLE{"smoothleft", "smoothup"};

// Chinese names of the kinds, for the summary line only.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> CN{{
    {"cut", "硬切"},
    {"fade", "叠化"},
    {"fadeblack", "黑场"},
    {"fadewhite", "白场"},
    {"smoothleft", "左推"},
    {"smoothup", "上推"},
    {"zoomin", "推近"},
    {"hblur", "虚化"},
    {"circleopen", "圆开"},
}};

template <size_t N>
bool any_in(std::string_view t, const std::array<std::string_view, N>& words) {
    // Comparing bytes is enough for the Chinese cue words, since in valid UTF-8 one character's
    // encoding never matches inside another's.
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return t.find(w) != t.npos; });
}

// The pointer refers into `beat` and is valid only as long as that object is alive and unchanged.
const json::Value* field(const json::Value& beat, const char* key) {
    auto it = beat.find(key);
    return it == beat.end() ? nullptr : &*it;
}

// Labels are compared the way loosely typed data compares: 0 == 0.0 == false,
// but "0" != 0.
bool numeric(const json::Value& v) { return v.is_number() || v.is_boolean(); }

// long double is used because a double merges large integers such as 2^53 and 2^53 + 1. Unsigned
// values are tested first so that those above the signed range are read through the unsigned type.
long double as_long_double(const json::Value& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0L : 0.0L;
    if (v.is_number_unsigned()) return static_cast<long double>(v.get<unsigned long long>());
    if (v.is_number_integer()) return static_cast<long double>(v.get<long long>());
    return static_cast<long double>(v.get<double>());
}

// Recurses into arrays and objects, so the loose number rule also holds inside them: [1, 0] equals
// [1.0, false]. Object keys may come in different orders.
bool loose_equal(const json::Value& a, const json::Value& b) {
    if (numeric(a) && numeric(b)) return as_long_double(a) == as_long_double(b);
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!loose_equal(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (const auto& [k, v] : a.items()) {
            auto it = b.find(k);
            if (it == b.end() || !loose_equal(v, *it)) return false;
        }
        return true;
    }
    return a == b;
}

// A missing or false-like `dur` counts as 0 seconds, which fit_duration turns into a cut. True
// counts as 1, and a numeric text such as "2.5" is parsed.
double seconds_of(const json::Value& beat) {
    const json::Value* d = field(beat, "dur");
    if (!d || !json::truthy(*d)) return 0.0;
    if (d->is_boolean()) return 1.0;
    if (d->is_number()) return d->get<double>();
    if (d->is_string()) {
        if (auto v = num::parse_float(d->get<std::string>())) return *v;
    }
    throw std::invalid_argument("转场规划：beat 的 dur 不是数字：" + json::to_line(*d));
}

// A label that counts: `section` only when not false-like, `group` whenever
// present and not null.
const json::Value* section_of(const json::Value& beat) {
    const json::Value* s = field(beat, "section");
    return s && json::truthy(*s) ? s : nullptr;
}

// Unlike a section, a group of 0 or an empty text is a real label.
const json::Value* group_of(const json::Value& beat) {
    const json::Value* g = field(beat, "group");
    return g && !g->is_null() ? g : nullptr;
}

std::string text_of(const json::Value& beat, const char* key) {
    const json::Value* v = field(beat, key);
    if (!v || !json::truthy(*v)) return {};
    if (v->is_string()) return v->get<std::string>();
    // False was already returned as empty above, so a boolean here can only be true.
    if (v->is_boolean()) return "True";
    if (v->is_number_float()) return num::repr(v->get<double>());
    return json::to_line(*v);
}

}  // namespace

bool is_closeup(std::string_view t) { return any_in(t, CLOSEUP); }
bool is_wide(std::string_view t) { return any_in(t, WIDE); }
bool is_list(std::string_view t) { return any_in(t, LIST); }
bool is_reveal(std::string_view t) { return any_in(t, REVEAL); }

// With beats of 1.2 and 3 seconds the room is 0.33 * 1.2 = 0.396, so a wanted 0.4 becomes 0.396.
// With a beat of 0.9 seconds the result is 0.0.
double fit_duration(double want, double prev_len, double next_len) {
    const double shorter = std::min(prev_len, next_len);
    const double room = MAX_FRAC * shorter;
    if (shorter < NO_TRANS_BELOW || room <= 0.08) return 0.0;
    return num::round_to(std::min(want, room), 3);
}

std::vector<Transition> plan(const json::Value& beats, const std::function<void(const std::string&)>& log) {
    if (!beats.is_array() && !beats.is_null()) throw std::invalid_argument("转场规划：beats 不是列表");
    // Entry 0 is set before the loop, so an empty list still yields this one cut.
    std::vector<Transition> out{{"cut", 0.0}};
    int showy = 0, slide = 0;
    for (size_t i = 1; i < beats.size(); ++i) {
        const json::Value& a = beats[i - 1];
        const json::Value& b = beats[i];
        if (!a.is_object() || !b.is_object()) throw std::invalid_argument("转场规划：beat 不是对象");
        const double la = seconds_of(a), lb = seconds_of(b);
        const json::Value* seca = section_of(a);
        const json::Value* secb = section_of(b);
        const json::Value* ga = group_of(a);
        const json::Value* gb = group_of(b);
        const std::string sa = text_of(a, "shoot"), sb = text_of(b, "shoot");
        const std::string ta = text_of(a, "text"), tb = text_of(b, "text");

        std::string kind = "cut";
        double want = 0.0;
        // The order of the tests is the priority: a section change wins over a shared group, and
        // both win over cue words. Labels must be present on both sides, otherwise the next rule
        // is tried.
        if (seca && secb && !loose_equal(*seca, *secb)) {
            kind = "fadeblack", want = SECTION;
        } else if (ga && gb && loose_equal(*ga, *gb)) {
            kind = "fade", want = STD;
        } else if (is_closeup(sb) && !is_closeup(sa)) {
            kind = "zoomin", want = STD;
        } else if (is_wide(sb) && is_closeup(sa)) {
            kind = "hblur", want = STD;
        } else if ((is_list(sa) && is_list(sb)) || (is_list(ta) && is_list(tb))) {
            // `slide` counts list transitions over the whole plan, so they alternate left, up,
            // left even with other kinds in between.
            kind = std::string(SLIDE_CYCLE[slide % 2]), want = STD;
            ++slide;  // the slot is used even if the slide ends as a cut
        } else if (showy < SHOWY_BUDGET && is_reveal(sb)) {
            kind = "circleopen", want = STD;
            // Counted when chosen, so a "circleopen" that ends as a cut below has still spent the
            // budget.
            ++showy;
        }

        double secs = kind == "cut" ? 0.0 : fit_duration(want, la, lb);
        // Keeps kind and length in step: a cut has 0 seconds and every other kind more than 0.
        if (secs <= 0.0) kind = "cut", secs = 0.0;
        if (kind != "cut") {
            int run = 0;
            // Counts back to the last cut. After two soft transitions a third candidate becomes a
            // cut and the count starts again, so four candidates in a row give soft, soft, cut,
            // soft.
            for (auto it = out.rbegin(); it != out.rend() && it->kind != "cut"; ++it) ++run;
            if (run >= MAX_SOFT_RUN) kind = "cut", secs = 0.0;
        }
        out.push_back({kind, secs});
    }

    if (log) {
        std::vector<std::pair<std::string, int>> counts;  // first-seen order
        for (const auto& t : out) {
            auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == t.kind; });
            if (it == counts.end())
                counts.emplace_back(t.kind, 1);
            else
                ++it->second;
        }
        // The most frequent kind comes first; a stable sort leaves equal counts in first-seen
        // order.
        std::stable_sort(counts.begin(), counts.end(),
                         [](const auto& x, const auto& y) { return x.second > y.second; });
        std::string line = "    转场：";
        for (size_t i = 0; i < counts.size(); ++i) {
            if (i) line += "、";
            // Starts as the raw kind, so one without an entry in CN is still printed.
            std::string_view name = counts[i].first;
            for (const auto& [k, cn] : CN)
                if (k == counts[i].first) name = cn;
            line += std::string(name) + "×" + std::to_string(counts[i].second);
        }
        log(line);
    }
    return out;
}

}  // namespace plinvar::transitions
