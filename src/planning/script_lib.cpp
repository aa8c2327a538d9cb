// Script blocks from paragraph texts, line classification, beats by script
// shape, beat roles and the hook angle.
#include "planning/script_lib.hpp"

#include <string>
#include <vector>

#include "core/num.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "planning/script_lib_detail.hpp"

namespace plinvar::script_lib {

namespace detail {

// Turns the paragraph lines of a script document into script blocks, and the lines of a block into
// beats with a shooting note, a caption and a voice text. _blocks cuts at the script headings;
// split_beats then has classify tag the body lines and picks one of three beat builders by how
// many time codes and labels it finds. The builders rely on those tags, so the order in which
// classify tries its patterns decides how a line ends up being used. The patterns are
// function-local statics, built on first use, which C++ makes safe across threads. Small helpers
// read numbers and text fields and derive a beat's role and a script's hook angle.
const regex::Regex& ENDS_SENTENCE() {
    static const regex::Regex r(R"([。！？!?…]\s*$)");
    return r;
}
// Group 1 is the Chinese numeral and group 2 the section name; a numeral without text after its
// mark does not match.
const regex::Regex& RE_SECTION() {
    static const regex::Regex r(R"(^([一二三四五六七八九十]+)\s*[、.]\s*(.+)$)");
    return r;
}
// Group 1 is the script number and group 2 the rest of the heading, possibly empty; the separator
// between them is optional.
const regex::Regex& RE_SCRIPT() {
    static const regex::Regex r(R"(^脚本\s*(\d+)\s*[：:｜|、.]?\s*(.*)$)");
    return r;
}
// Not anchored, so the bracketed seconds may stand anywhere in a heading, as in "(30s)" or
// "（12.5秒）".
const regex::Regex& RE_DUR() {
    static const regex::Regex r(R"([（(]\s*(\d+(?:\.\d+)?)\s*(?:s|S|秒)\s*[）)])");
    return r;
}
// Groups are start, end and shooting text, as in "0-3s：..."; a unit is accepted after the second
// number but not after the first.
const regex::Regex& RE_SHOT() {
    static const regex::Regex r(R"(^(\d+(?:\.\d+)?)\s*[-–~至]\s*(\d+(?:\.\d+)?)\s*[sS秒]?\s*[：:]\s*(.*)$)");
    return r;
}
const regex::Regex& RE_CAPTION() {
    static const regex::Regex r(R"(^字幕\s*[：:]\s*(.*)$)");
    return r;
}
const regex::Regex& RE_VOICE() {
    static const regex::Regex r(R"(^口播\s*[：:]\s*(.*)$)");
    return r;
}
const regex::Regex& RE_SHOTHEAD() {
    static const regex::Regex r(R"(^镜头(?:顺序)?\s*[：:]\s*(.*)$)");
    return r;
}
const regex::Regex& RE_APPENDIX() {
    static const regex::Regex r(R"((结尾话术|标题库|文案库|话术库|标题合集|选题库|钩子库|万能结尾))");
    return r;
}
const regex::Regex& RE_NUMBERED() {
    static const regex::Regex r(R"(^\d+\s*[、.)）]\s*\S)");
    return r;
}
const regex::Regex& RE_META() {
    static const regex::Regex r(
        R"(^(适用|适配|风格|适合|说明|备注|注意|提示|要点|特点|目标|人群|账号|平台|时长|节奏|拍摄|画面要求)\s*[：:])");
    return r;
}

namespace {
const regex::Regex& RE_NOT_BODY_START() {
    static const regex::Regex r(R"(^(全部|所有|每一条都|内容风格|适配门店))");
    return r;
}
const regex::Regex& RE_SENTENCE_MARK() {
    static const regex::Regex r(R"([。？！])");
    return r;
}
const regex::Regex& RE_LABEL_HEADING() {
    // A short heading that ends in its colon; with text after the colon the line does not match
    // and can still count as copy.
    static const regex::Regex r(R"(^[^，。！？]{0,8}(全文|卡点|要点|清单)\s*[：:]\s*$)");
    return r;
}

// Value of a Unicode decimal digit: its offset in the run of digits it
// belongs to (runs are whole sets of ten, some adjacent).
int digit_value(char32_t c) {
    char32_t first = c;
    while (first > 0 && text::is_digit(first - 1)) --first;
    return static_cast<int>((c - first) % 10);
}
}  // namespace

// Converts decimal digits of other scripts and leaves the remaining characters alone, so "１２"
// becomes "12" and can go to the number parsers.
std::string ascii_digits(std::string_view s) {
    std::string out;
    for (char32_t c : text::to_u32(s)) {
        if (c < 0x80)
            out += static_cast<char>(c);
        else if (text::is_digit(c))
            out += static_cast<char>('0' + digit_value(c));
        else
            text::append_utf8(out, c);
    }
    return out;
}

// Throws std::invalid_argument when the text is no number; the callers here pass groups that a
// pattern has already limited to digits and a point.
double read_number(std::string_view digits) {
    auto v = num::parse_float(ascii_digits(digits));
    if (!v) throw std::invalid_argument("不是数字：" + std::string(digits));
    return *v;
}

// The voice text has priority and the caption serves when the voice is missing, empty or not a
// string; "" when neither can be used.
std::string spoken(const json::Value& beat) {
    for (const char* key : {"voice", "caption"}) {
        auto it = beat.find(key);
        if (it != beat.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            return text::strip(it->get_ref<const std::string&>());
    }
    return "";
}

std::string str_of(const json::Value& obj, const char* key) {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

}  // namespace detail

using namespace detail;

std::string_view industry_cn(std::string_view industry) {
    for (const auto& [word, id] : INDUSTRIES)
        if (id == industry) return word;
    return "";
}

// ---- blocks ----

std::vector<Block> _blocks(const std::vector<std::string>& lines) {
    std::vector<Block> out;
    std::optional<Block> cur;
    std::string section;
    for (const auto& line : lines) {
        // Sets the section name for the script headings that follow; it neither closes the open
        // block nor joins its body.
        if (auto m = RE_SECTION().match(line)) {
            section = text::strip_chars(m->str(2), "【】 ");
            continue;
        }
        if (auto m = RE_SCRIPT().match(line)) {
            const std::string digits = ascii_digits(m->str(1));
            // A number too long for any real heading is copy, not a heading.
            if (auto n = digits.size() <= 18 ? num::parse_int(digits) : std::nullopt) {
                if (cur) out.push_back(std::move(*cur));
                Block b;
                b.section = section;
                b.n = *n;
                if (auto d = RE_DUR().search(line)) b.dur = read_number(d->str(1));
                // The duration is cut out before trimming, so separators left beside it go too:
                // "脚本3：避坑指南（30s）" gives number 3, 30 seconds and the title "避坑指南".
                b.title = text::strip_chars(RE_DUR().sub(m->str(2), ""), " ：:｜|—-");
                cur = std::move(b);
                continue;
            }
        }
        // Lines before the first script heading have no block to join and are dropped.
        if (cur) cur->body.push_back(line);
    }
    // The last block has no following heading to close it, so it is stored here.
    if (cur) out.push_back(std::move(*cur));
    return out;
}

bool _is_body(std::string_view line) {
    if (text::length(line) < MIN_LINE_CHARS) return false;
    if (RE_META().match(line) || RE_SHOTHEAD().match(line)) return false;
    if (RE_SECTION().match(line) || RE_SCRIPT().match(line)) return false;
    if (RE_NOT_BODY_START().match(line)) return false;
    return true;
}

// ---- classification ----

std::vector<Tagged> classify(const std::vector<std::string>& body) {
    std::vector<Tagged> out;
    out.reserve(body.size());
    bool appendix = false;
    for (const auto& line : body) {
        // Once a library heading is met, the rest of the body is tagged meta. The sentence marks
        // tell a heading from a spoken line that merely mentions such a word.
        if (RE_APPENDIX().search(line) && !RE_SENTENCE_MARK().search(line)) appendix = true;
        auto labelled = [&](const regex::Regex& re, const char* kind) -> std::optional<Tagged> {
            auto m = re.match(line);
            if (!m) return std::nullopt;
            std::string t = text::strip(m->str(1));
            // A label with nothing after it is kept whole as meta, so no empty caption or voice
            // reaches the beat builders.
            if (t.empty()) return Tagged{"meta", line};
            return Tagged{kind, std::move(t)};
        };
        if (appendix) {
            out.push_back({"meta", line});
        } else if (RE_SHOT().match(line)) {
            out.push_back({"time", line});
        } else if (RE_NUMBERED().match(line)) {
            out.push_back({"meta", line});
        } else if (auto c = labelled(RE_CAPTION(), "caption")) {
            out.push_back(std::move(*c));
        } else if (auto v = labelled(RE_VOICE(), "voice")) {
            out.push_back(std::move(*v));
        } else if (auto s = labelled(RE_SHOTHEAD(), "shoot")) {
            out.push_back(std::move(*s));
        } else if (RE_LABEL_HEADING().match(line) || RE_META().match(line)) {
            out.push_back({"meta", line});
        } else {
            out.push_back({_is_body(line) ? "body" : "meta", line});
        }
    }
    return out;
}

// ---- beats ----

namespace {

json::Value new_beat() { return json::Value{{"shoot", ""}, {"caption", ""}, {"voice", ""}}; }

void grow(json::Value& beat, const char* key, const std::string& add) {
    // Stripping removes the joining space when the field was still empty, so the first piece is
    // stored without a leading blank.
    beat[key] = text::strip(beat[key].get<std::string>() + " " + add);
}

}  // namespace

json::Value _beats_timecoded(const std::vector<Tagged>& rows) {
    json::Value out = json::Value::array();
    std::optional<json::Value> cur;
    for (const auto& [kind, t] : rows) {
        if (kind == "time") {
            if (cur) out.push_back(std::move(*cur));
            // classify keeps the whole line for a time row, so the same pattern is applied again
            // to get at its groups; the row has to match it.
            auto m = RE_SHOT().match(t);
            const double a = read_number(m->str(1));
            const double b = read_number(m->str(2));
            cur = json::Value{{"start", a},
                              {"end", std::max(b, a + MIN_LINE_SEC)},
                              {"shoot", text::strip(m->str(3))},
                              {"caption", ""},
                              {"voice", ""}};
            continue;
        }
        // Rows ahead of the first time code belong to no shot and are skipped.
        if (!cur) continue;
        if (kind == "caption")
            grow(*cur, "caption", t);
        else if (kind == "voice" || kind == "body")
            grow(*cur, "voice", t);
    }
    if (cur) out.push_back(std::move(*cur));
    return out;
}

json::Value _beats_paired(const std::vector<Tagged>& rows) {
    json::Value all = json::Value::array();
    std::optional<json::Value> cur;
    for (const auto& [kind, t] : rows) {
        if (kind == "caption") {
            if (cur) all.push_back(std::move(*cur));
            cur = new_beat();
            (*cur)["caption"] = t;
        } else if (kind == "voice") {
            // A voice line completes the open beat if that has no voice yet, otherwise it opens a
            // new one. Caption A, voice B, voice C gives A with B, then C without a caption.
            if (cur && (*cur)["voice"].get<std::string>().empty()) {
                (*cur)["voice"] = t;
            } else {
                if (cur) all.push_back(std::move(*cur));
                cur = new_beat();
                (*cur)["voice"] = t;
            }
        } else if (kind == "body" && cur) {
            // Unlabelled copy continues the voice of the open beat; before the first label there
            // is no such beat and the line is skipped.
            grow(*cur, "voice", t);
        }
    }
    if (cur) all.push_back(std::move(*cur));
    json::Value out = json::Value::array();
    for (auto& b : all)
        if (!b["caption"].get<std::string>().empty() || !b["voice"].get<std::string>().empty())
            out.push_back(std::move(b));
    return out;
}

json::Value _beats_script(const std::vector<Tagged>& rows) {
    json::Value out = json::Value::array();
    for (const auto& [kind, t] : rows) {
        // One line becomes one beat, with the same words spoken and shown; a caption line, handled
        // below, leaves the voice empty.
        if (kind == "voice" || kind == "body") {
            json::Value b = new_beat();
            b["caption"] = t;
            b["voice"] = t;
            out.push_back(std::move(b));
        } else if (kind == "caption") {
            json::Value b = new_beat();
            b["caption"] = t;
            out.push_back(std::move(b));
        }
    }
    return out;
}

Beats split_beats(const std::vector<std::string>& body) {
    const auto rows = classify(body);
    std::vector<std::string> shoots;
    int times = 0, marks = 0;
    for (const auto& [kind, t] : rows) {
        if (kind == "shoot") shoots.push_back(t);
        if (kind == "time") ++times;
        if (kind == "caption" || kind == "voice") ++marks;
    }
    const std::string hint = text::join(shoots, " / ");
    // Each time row opens a beat, so two are needed for a time-coded script; with a single one its
    // row is ignored by the builders below.
    if (times >= 2) {
        json::Value b = _beats_timecoded(rows);
        if (b.size() >= 2) return {"timecoded", std::move(b), hint};
    }
    // A paired beat takes at most one caption row and one voice row, so four marks are enough for
    // two beats.
    if (marks >= 4) {
        json::Value b = _beats_paired(rows);
        if (b.size() >= 2) return {"paired", std::move(b), hint};
    }
    return {"script", _beats_script(rows), hint};
}

// ---- roles and hook angle ----

std::string _role_for(std::size_t i, std::size_t n) {
    // Tested first, so a single beat is the hook and not the cta. Six beats run hook, pain,
    // benefit, proof, benefit, cta; two are just hook and cta.
    if (i == 0) return "hook";
    if (i + 1 >= n) return "cta";
    if (i == 1) return "pain";
    return i % 2 == 0 ? "benefit" : "proof";
}

std::string _angle(std::string_view section, std::string_view title) {
    // The order of ANGLE_HINTS decides, not the position in the text: "实拍避坑" gives counterintuit
    // because 避坑 comes earlier in the table.
    const std::string hay = std::string(section) + std::string(title);
    for (const auto& [word, angle] : ANGLE_HINTS)
        if (hay.find(word) != std::string::npos) return std::string(angle);
    return "pain_direct";
}

}  // namespace plinvar::script_lib
