// Script specs: durations spread over beats, long beats split into shots,
// the spec of a document block and the spec of a reference voice-over.
#include <cmath>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "core/num.hpp"
#include "core/text.hpp"
#include "knowledge/transitions.hpp"
#include "planning/script_lib.hpp"
#include "planning/script_lib_detail.hpp"

namespace plinvar::script_lib {

using namespace detail;

namespace {

// Rounding tolerance in seconds for _spread: an excess or slack below it counts as none, which
// also keeps the division by slack away from zero.
constexpr double EPS = 1e-6;

json::Value all_platforms() {
    return json::Value::array({"douyin", "kuaishou", "xiaohongshu", "tiktok", "reels", "shorts"});
}

// Rates the average seconds per shot; exactly 2.2 and 3.6 are both medium. 30 s over 12 shots is
// 2.5, so medium. n must not be zero, which holds for both callers because they give up below two
// beats and splitting never removes any.
std::string pace_for(double total, std::size_t n) {
    const double per = total / static_cast<double>(n);
    if (per < 2.2) return "fast";
    if (per > 3.6) return "slow";
    return "medium";
}

// Transition kinds and seconds for the working beats.
std::pair<json::Value, json::Value> plan_transitions(const json::Value& beats) {
    json::Value kinds = json::Value::array(), secs = json::Value::array();
    for (const auto& t : transitions::plan(beats)) {
        kinds.push_back(t.kind);
        secs.push_back(t.seconds);
    }
    return {kinds, secs};
}

// One line per beat with spoken text, timed by the running sum of durations.
json::Value script_lines(const json::Value& beats, const std::vector<double>& durs, bool caption_shown) {
    // With caption_shown the line is the voice, or the caption if there is no voice, and the
    // caption is what gets displayed. Without it, only the voice counts and is also displayed.
    json::Value out = json::Value::array();
    double t = 0.0;
    for (size_t i = 0; i < beats.size() && i < durs.size(); ++i) {
        const json::Value& b = beats[i];
        const double d = durs[i];
        const std::string say = caption_shown ? spoken(b) : text::strip(str_of(b, "voice"));
        if (!say.empty()) {
            std::string show = say;
            if (caption_shown) {
                const std::string cap = str_of(b, "caption");
                if (!cap.empty()) show = text::strip(cap);
            }
            out.push_back(json::Value{
                {"text", show}, {"voice_text", say}, {"start", num::round_to(t, 2)}, {"end", num::round_to(t + d, 2)}});
        }
        // Runs for silent beats as well, so the lines after them start at the right time. The sum
        // itself stays unrounded; only the stored times are rounded, which stops errors from
        // piling up.
        t += d;
    }
    return out;
}

double sum(const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x;
    return s;
}

}  // namespace

// Shares the total out by speaking time: characters over CN_CHARS_PER_SEC, at least MIN_LINE_SEC.
// Raising short beats to that floor can overshoot the total, and the excess is then taken from the
// beats above the floor. With a floor of 1 s, weights 1, 1, 4 and a total of 4.5 scale to 0.75,
// 0.75, 3, rise to 1, 1, 3, and end as 1, 1, 2.5.
std::vector<double> _spread(const json::Value& beats, double total) {
    std::vector<double> w;
    for (const auto& b : beats) {
        const double chars = static_cast<double>(text::length(spoken(b)));
        w.push_back(std::max(chars / CN_CHARS_PER_SEC, MIN_LINE_SEC));
    }
    const double s = sum(w);
    // Has to precede the scaling below, which divides by the sum of the weights.
    if (w.empty()) return {};
    std::vector<double> d;
    for (double x : w) d.push_back(std::max(x * total / s, MIN_LINE_SEC));
    const double over = sum(d) - total;
    if (over > EPS) {
        // Slack is the time held above the floor, and each beat gives in proportion to its part of
        // it. If the excess is larger than the slack, those beats fall below the floor and may
        // even turn negative, which fitness rejects. With no slack the durations stay at the floor
        // and add up to more than the total.
        double slack = 0.0;
        for (double x : d)
            if (x > MIN_LINE_SEC) slack += x - MIN_LINE_SEC;
        if (slack > EPS)
            for (double& x : d)
                if (x > MIN_LINE_SEC) x -= over * (x - MIN_LINE_SEC) / slack;
    }
    for (double& x : d) x = num::round_to(x, 3);
    return d;
}

// Cuts a beat longer than MAX_SHOT_SEC into the fewest equal pieces that fit. With a limit of 4 s,
// a 10 s beat becomes three pieces of 3.333 s. The first keeps the words; the rest are copies with
// blank texts and the _cont mark, so nothing is spoken twice.
std::pair<json::Value, std::vector<double>> split_long(const json::Value& beats, const std::vector<double>& durs) {
    json::Value nb = json::Value::array();
    std::vector<double> nd;
    const size_t n = std::min(beats.size(), durs.size());
    for (size_t i = 0; i < n; ++i) {
        const json::Value& b = beats[i];
        const double d = durs[i];
        // Must come before the cast to an integer, which is undefined for infinity and NaN.
        if (!std::isfinite(d)) throw std::invalid_argument("节拍时长不是有限数：" + num::repr(d));
        // Negating around floor rounds up: 10 / 4 is 2.5 and gives 3. Zero or negative durations
        // give 0 or less, which the next line lifts to 1 so the beat passes through whole.
        const double k_raw = -std::floor(-d / MAX_SHOT_SEC);
        const long long k = std::max<long long>(1, static_cast<long long>(k_raw));
        // A beat is also left whole, though over the limit, when its pieces would be shorter than
        // MIN_LINE_SEC.
        if (k == 1 || d / static_cast<double>(k) < MIN_LINE_SEC) {
            nb.push_back(b);
            nd.push_back(num::round_to(d, 3));
            continue;
        }
        const double each = d / static_cast<double>(k);
        for (long long j = 0; j < k; ++j) {
            json::Value x = b;
            if (j != 0) {
                x["caption"] = "";
                x["voice"] = "";
                x["text"] = "";
                x["_cont"] = true;
            }
            nb.push_back(std::move(x));
            nd.push_back(num::round_to(each, 3));
        }
    }
    return {nb, nd};
}

// Builds the spec of one block: find beats, time them, split the long ones, group them, plan
// transitions, then fill in the fields. Returns nothing for fewer than two beats.
std::optional<json::Value> to_spec(const Block& block, std::string_view source, std::string_view industry,
                                   int ordinal) {
    Beats found = split_beats(block.body);
    json::Value& beats = found.beats;
    if (beats.size() < 2) return std::nullopt;

    // The block-wide hint fills in only for beats that have no shooting instruction of their own.
    if (!found.hint.empty())
        for (auto& b : beats)
            if (str_of(b, "shoot").empty()) b["shoot"] = found.hint;

    const double heading_total = block.dur.value_or(0.0);
    std::vector<double> durs;
    if (found.shape == "timecoded") {
        for (size_t i = 0; i < beats.size(); ++i) {
            // A beat lasts until the next one starts, so gaps between time codes belong to the
            // beat before them, and the first begins at 0. Codes 1-3 and 5-8 give 5 s and 3 s.
            // Overlapping or unordered codes are held at MIN_LINE_SEC.
            const double start = i == 0 ? 0.0 : beats[i].at("start").get<double>();
            const double end =
                i + 1 < beats.size() ? beats[i + 1].at("start").get<double>() : beats[i].at("end").get<double>();
            durs.push_back(num::round_to(std::max(end - start, MIN_LINE_SEC), 3));
        }
    } else {
        // A heading that gives no duration, or gives 0, falls back to DEFAULT_TOTAL.
        durs = _spread(beats, heading_total != 0.0 ? heading_total : DEFAULT_TOTAL);
    }
    // Taken from the beats rather than the heading, because the floor on short lines can make the
    // real sum longer than the heading says.
    const double total = num::round_to(sum(durs), 2);

    const std::string section = block.section;
    for (size_t i = 0; i < beats.size(); ++i) {
        beats[i]["section"] = section;
        beats[i]["dur"] = durs[i];
    }

    auto [pieces, pdurs] = split_long(beats, durs);
    const size_t n = pieces.size();

    int group = 0;
    for (size_t i = 0; i < n; ++i) {
        // A new group opens after a piece whose spoken text matches the sentence-end pattern;
        // otherwise the piece joins the one before it.
        if (i > 0 && ENDS_SENTENCE().search(spoken(pieces[i - 1]))) ++group;
        pieces[i]["group"] = group;
        std::string t = str_of(pieces[i], "caption");
        if (t.empty()) t = str_of(pieces[i], "voice");
        pieces[i]["text"] = t;
    }
    auto [kinds, secs] = plan_transitions(pieces);
    json::Value script = script_lines(pieces, pdurs, true);

    // The id depends on the file name, the block's position, number, title and section, but not on
    // its body. Rewording lines keeps the id, while renaming the file or moving the block changes
    // it. A change to this key or its separators gives every document script a new id.
    const std::string key = std::string(source) + "|" + std::to_string(ordinal) + "|" + std::to_string(block.n) + "|" +
                            block.title + "|" + block.section;
    const std::string fid = "txt_" + hash::sha256_hex(key).substr(0, 12);
    const std::string name = text::strip(block.title.empty() ? "脚本" + std::to_string(block.n) : block.title);
    std::string name_hint;
    for (const auto& b : pieces) {
        const std::string say = spoken(b);
        if (!say.empty()) {
            name_hint = text::left(say, 8);
            break;
        }
    }

    // Both lists hold one entry per piece, in the same order as durations; keep them in step.
    json::Value roles = json::Value::array(), shoot_list = json::Value::array();
    for (size_t i = 0; i < n; ++i) {
        const std::string shoot = str_of(pieces[i], "shoot");
        roles.push_back(json::Value{{"role", _role_for(i, n)}, {"shoot", shoot}});
        shoot_list.push_back(shoot);
    }
    json::Value spec;
    spec["spec_version"] = SPEC_VERSION;
    spec["kind"] = "script";
    spec["file_id"] = fid;
    spec["template_id"] = fid;
    spec["name"] = name;
    spec["name_hint"] = name_hint;
    spec["fits_platforms"] = all_platforms();
    spec["source_doc"] = std::string(source);
    spec["industry"] = std::string(industry);
    spec["section"] = section;
    spec["shape"] = found.shape;
    spec["duration"] = total;
    spec["shot_count"] = n;
    spec["durations"] = pdurs;
    spec["transitions"] = kinds;
    spec["transition_durations"] = secs;
    spec["beats"] = roles;
    spec["script"] = script;
    spec["sfx_marks"] = json::Value::array();
    spec["presenter_slots"] = json::Value::array();
    spec["pace"] = pace_for(total, n);
    spec["hook_angle"] = _angle(section, name);
    spec["shoot_list"] = shoot_list;
    return spec;
}

namespace {

// The value of a key unless it is absent, null, empty, zero or false.
const json::Value* given(const json::Value& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !json::truthy(*it)) return nullptr;
    return &*it;
}

std::string as_text(const json::Value& v) { return v.is_string() ? v.get<std::string>() : json::to_line(v); }

// Zero, false and empty values count as missing and yield the fallback; other non-strings are
// given as their JSON text.
std::string text_or(const json::Value& obj, const char* key, const std::string& fallback = "") {
    const json::Value* v = given(obj, key);
    return v ? as_text(*v) : fallback;
}

json::Value list_or_empty(const json::Value& obj, const char* key) {
    const json::Value* v = given(obj, key);
    if (v && v->is_array()) return *v;
    return json::Value::array();
}

// A time as a number; numeric text is read like a number.
double seconds(const json::Value& line, const char* key) {
    auto it = line.find(key);
    if (it == line.end()) throw std::invalid_argument(std::string("口播句子缺少 ") + key);
    if (it->is_number()) return it->get<double>();
    if (it->is_string())
        if (auto v = num::parse_float(it->get<std::string>())) return *v;
    throw std::invalid_argument(std::string("口播句子的 ") + key + " 不是数字：" + json::to_line(*it));
}

}  // namespace

// Makes a script spec from a reference's spoken lines, going through the same splitting, planning
// and line timing as to_spec. Throws on malformed input and returns nothing when fewer than two
// lines have text.
std::optional<json::Value> from_video_spec(const json::Value& vspec) {
    if (!vspec.is_object()) throw std::invalid_argument("参考规格不是对象");
    // Pointers into vspec, so they hold only while it is alive and unchanged.
    std::vector<const json::Value*> kept;
    if (const json::Value* lines = given(vspec, "script"); lines && lines->is_array())
        for (const auto& x : *lines) {
            if (!x.is_object()) throw std::invalid_argument("口播句子不是对象");
            auto it = x.find("text");
            // Null is tested on its own because as_text would turn it into non-empty JSON text and
            // the line would be kept.
            if (it != x.end() && !it->is_null() && !text::strip(as_text(*it)).empty()) kept.push_back(&x);
        }
    if (kept.size() < 2) return std::nullopt;

    json::Value beats = json::Value::array();
    std::vector<double> durs;
    for (size_t i = 0; i < kept.size(); ++i) {
        // As with time codes, each line runs to the next kept start, which absorbs pauses and
        // dropped lines. The first line's start and the end of all but the last are never read, so
        // they may be missing. Starts of 0.4 and 3.1 with a final end of 7 give 3.1 s and 3.9 s.
        const double a = i == 0 ? 0.0 : seconds(*kept[i], "start");
        const double b = i + 1 < kept.size() ? seconds(*kept[i + 1], "start") : seconds(*kept[i], "end");
        const std::string t = text::strip(as_text(kept[i]->at("text")));
        beats.push_back(json::Value{{"shoot", ""}, {"caption", t}, {"voice", t}, {"text", t}, {"section", ""}});
        durs.push_back(num::round_to(std::max(b - a, MIN_LINE_SEC), 3));
    }
    // Groups are set before the split here, so the pieces of a long line copy its group.
    int g = 0;
    for (size_t i = 0; i < beats.size(); ++i) {
        if (i > 0 && ENDS_SENTENCE().search(str_of(beats[i - 1], "voice"))) ++g;
        beats[i]["group"] = g;
    }
    auto [pieces, pdurs] = split_long(beats, durs);
    for (size_t i = 1; i < pieces.size(); ++i)
        if (pieces[i].value("_cont", false)) pieces[i]["group"] = pieces[i - 1]["group"];
    for (size_t i = 0; i < pieces.size(); ++i) pieces[i]["dur"] = pdurs[i];
    auto [kinds, secs] = plan_transitions(pieces);
    json::Value script = script_lines(pieces, pdurs, false);

    // Summed over the rounded pieces, so the total agrees with the durations list stored beside
    // it.
    const double total = num::round_to(sum(pdurs), 2);
    const std::string base = text::replace_all(text_or(vspec, "name", text_or(vspec, "file_id")), "参考：", "");
    // Built from the start of the reference's own id, so converting it again gives the same
    // result. The "vo" also keeps it apart from document ids, where hexadecimal digits follow
    // "txt_".
    const std::string fid = "txt_vo_" + text::left(text_or(vspec, "file_id"), 12);
    const size_t n = pieces.size();

    json::Value roles = json::Value::array(), shoot_list = json::Value::array();
    for (size_t i = 0; i < n; ++i) {
        roles.push_back(json::Value{{"role", _role_for(i, n)}, {"shoot", ""}});
        shoot_list.push_back("");
    }
    auto fv = vspec.find("file_id");
    json::Value spec;
    spec["spec_version"] = SPEC_VERSION;
    spec["kind"] = "script";
    spec["file_id"] = fid;
    spec["template_id"] = fid;
    spec["name"] = base + " 的口播稿";
    spec["source_doc"] = text_or(vspec, "source_file", base);
    spec["industry"] = text_or(vspec, "industry");
    spec["industry_cn"] = text_or(vspec, "industry_cn");
    spec["category"] = text_or(vspec, "category");
    spec["section"] = text_or(vspec, "one_line");
    spec["shape"] = "asr";
    // Keeps the reference's id uncut and in its own type, or null, since file_id above holds only
    // its first 12 characters.
    spec["from_video"] = fv == vspec.end() ? json::Value(nullptr) : *fv;
    spec["duration"] = total;
    spec["shot_count"] = n;
    spec["durations"] = pdurs;
    spec["transitions"] = kinds;
    spec["transition_durations"] = secs;
    spec["beats"] = roles;
    spec["script"] = script;
    spec["sfx_marks"] = list_or_empty(vspec, "sfx_marks");
    spec["presenter_slots"] = json::Value::array();
    spec["pace"] = pace_for(total, n);
    // There is no section heading to judge by, so the name and the one-line summary are joined as
    // the text.
    spec["hook_angle"] = _angle("", base + text_or(vspec, "one_line"));
    spec["fits_platforms"] = list_or_empty(vspec, "fits_platforms");
    spec["shoot_list"] = shoot_list;
    // These lists come from the reference; a missing value or one that is not a list becomes an
    // empty list.
    spec["must_ask"] = list_or_empty(vspec, "must_ask");
    spec["fact_slots"] = list_or_empty(vspec, "fact_slots");
    return spec;
}

}  // namespace plinvar::script_lib
