// Contact and brand scan, and the screening verdicts built on its findings.
#include "understanding/contact.hpp"

#include <algorithm>
#include <exception>

#include "core/num.hpp"
#include "core/pool.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "model/models_shots.hpp"
#include "services/ark.hpp"

namespace plinvar::contact {

using json::Value;
using models::Shot;

// Has a vision model look at frames of the usable shots, stores its findings on those shots, and
// turns stored findings into a verdict on whether a shot may appear in an ad. scan drives the
// model side: it passes batches to _ask, which gets pictures through _frames and returns answers
// by shot id, then merges the answers of all passes into the shots. blocked_reason works from the
// stored fields without a model; without_contacts filters by it and scan reports by it. Scanning
// has to come before filtering, because a shot with empty findings gives no reason to block it.
const std::string CONTACT_SYS = R"~~(你在审抖音广告要用的素材画面。逐个镜头看图（每个镜头给了几帧，
剪辑可能用到镜头里的任何一段，所以**每一帧都要看**，包括远处背景和画面边缘）。回答四件事：

1. contact：画面里有没有**联系方式**，有就列类型，没有填 []
   · "电话"：电话号码、手机号 —— **只露出一部分也算**（「137-」「6091」「57 85」）；
     招牌、广告牌、车身、横幅上**连续 4 位以上的数字**一律算电话，
     哪怕只在画面边缘露出一截
   · "网址"：网址、域名（xxx.com）
   · "微信号" / "QQ"
   · "二维码"
   ⚠ 门牌地址「49-56号」、车牌、线盘规格（如 3×95）不算。

2. other_brands：画面上**看得清**的电线电缆**品牌名**，但**不包括我们自己的品牌**
   （我们的品牌会告诉你）。线盘、包装、招牌上印的都算。没有填 []。

3. valid_until：如果这是证书、牌匾、奖牌，读出上面的**有效期截止日期**，
   格式 YYYY-MM-DD；没有写有效期的填 null。不是证书填 null。

4. overlay_text：画面上有没有**后期加上去的字** —— 剪辑软件叠上去的标题、字幕、
   花字、带勾的卖点列表。特征：字是**平贴在画面上的**，不跟着镜头透视变形，
   常在画面角落或正中，白字 / 描边字 / 带底色。
   ⚠ 实景里本来就有的字不算：招牌、包装印字、线盘上的字、证书上的字。

只输出 JSON。)~~";
// The field names shown here are the ones _ask, answer_problem and scan look up in the reply, so
// renaming one means changing both sides. The id has to come back exactly as given, since it is
// what ties an answer to its shot.
const std::string CONTACT_SCHEMA =
    R"~~(返回：{"shots":[{"id":"S001","contact":["电话"],"other_brands":["某某电缆"],"valid_until":null,"overlay_text":false}]} —— 每个镜头一条，id 照抄，一个都不能漏)~~";

namespace {

// The value of a run of decimal digits of any script.
std::optional<long long> digits_value(const std::string& s) { return num::parse_int(s); }

}  // namespace

// Only the first match is judged, and each separator may be any one non-digit, so "2024/5/1" reads
// like "2024-05-01". The last valid day still counts as valid: with "2025-03-10" the result is
// false on 10 March 2025 and true from 11 March.
bool expired(const std::optional<std::string>& valid_until, std::optional<Date> today) {
    static const regex::Regex date(R"((\d{4})\D(\d{1,2})\D(\d{1,2}))");
    const std::string text = valid_until.value_or("");
    auto m = date.search(text);
    if (!m) return false;
    auto y = digits_value(m->str(1)), mo = digits_value(m->str(2)), d = digits_value(m->str(3));
    // The pattern limits month and day to two digits, so the casts below cannot wrap; a month of
    // 13 or a 31 February is left for ok() to turn down.
    if (!y || !mo || !d || *y < 1 || *y > 9999) return false;
    Date when{std::chrono::year{static_cast<int>(*y)}, std::chrono::month{static_cast<unsigned>(*mo)},
              std::chrono::day{static_cast<unsigned>(*d)}};
    if (!when.ok()) return false;
    const Date now = today ? *today : dates::local_today();
    return std::chrono::sys_days{when} < std::chrono::sys_days{now};
}

// Reasons are tried in a fixed order and the first one wins: contact details, then other brands,
// then an expired certificate. A shot with both a phone number and an expired certificate is
// therefore reported for the phone number alone. overlay_text plays no part, so burnt-in text does
// not block a shot.
std::string blocked_reason(const Shot& shot, const std::string& own_brand, std::optional<Date> today) {
    if (!shot.contact_info.empty()) return "露出" + text::join(shot.contact_info, "/");
    std::vector<std::string> brands;
    for (const auto& b : shot.other_brands) {
        if (b.empty()) continue;
        // A match in either direction counts as our own brand: with own brand "某某电缆", a finding of
        // "某某" is passed over because part of a name may be all the picture shows. The emptiness
        // test is needed because an empty string is found in every string, so an unknown own brand
        // would otherwise excuse every finding.
        if (!own_brand.empty() && (own_brand.find(b) != std::string::npos || b.find(own_brand) != std::string::npos))
            continue;
        brands.push_back(b);
    }
    if (!brands.empty()) return "别家品牌 " + text::join(brands, "/");
    if (expired(shot.valid_until, today)) return "证书已过期（" + shot.valid_until.value_or("") + "）";
    return "";
}

models::ShotManifest without_contacts(const models::ShotManifest& manifest, const say::Log& log,
                                      const std::string& own_brand, std::string* warning) {
    std::vector<Shot> kept;
    for (const auto& s : manifest.shots)
        if (blocked_reason(s, own_brand).empty()) kept.push_back(s);
    // Equal sizes mean nothing was blocked. An empty manifest also leaves here, without the
    // all-blocked warning.
    if (kept.size() == manifest.shots.size()) return manifest;
    bool any_usable = false;
    // A non-empty kept list is not enough, because it can consist of shots already marked unusable
    // for other reasons.
    for (const auto& s : kept) any_usable = any_usable || s.usable;
    if (!any_usable) {
        say::emit(log, std::string("    ⚠ ") + ALL_BLOCKED_WARNING);
        if (warning) *warning = ALL_BLOCKED_WARNING;
        return manifest;
    }
    return models::ShotManifest(manifest.project_id, std::move(kept));
}

// ---- the scan ----

namespace {

// The pointer refers into obj and is good only while obj lives unchanged. A null result covers
// both a missing key and a value that is not an object, so callers need no type check first.
const Value* member(const Value& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::string as_text(const Value& v) { return v.is_string() ? v.get<std::string>() : json::to_line(v); }

// Why an answer cannot be taken ("" when it can).
std::string answer_problem(const Value& a) {
    // A value that is neither a list nor falsy, such as the text "电话" in place of ["电话"], makes
    // the whole answer unusable. Reading it through _items would give an empty set, and the shot
    // would pass as screened with nothing found.
    for (const char* key : {"contact", "other_brands"}) {
        const Value* v = member(a, key);
        if (v && !v->is_array() && json::truthy(*v))
            return std::string(key) + " 不是列表（" + text::left(json::to_line(*v), 40) + "）";
    }
    return "";
}

}  // namespace

std::set<std::string> _items(const Value& answer, const char* key) {
    std::set<std::string> out;
    const Value* v = member(answer, key);
    if (!v || !v->is_array()) return out;
    for (const Value& item : *v) {
        // A bare number is kept as its text, so 6091 becomes "6091" and a phone fragment survives
        // a model that forgets the quotes.
        if (item.is_null() || item.is_array() || item.is_object()) continue;
        std::string t = text::strip(as_text(item));
        if (!t.empty()) out.insert(t);
    }
    return out;
}

// Returns no frames when the shot's source is not in the map, which _ask takes as a shot it cannot
// ask about.
std::vector<std::filesystem::path> _frames(const Shot& shot, const understand::SourceMap& source_map,
                                           const std::filesystem::path& frames_dir, const understand::Tools& tools) {
    auto path = understand::source_path(source_map, shot.source);
    if (!path) return {};
    std::vector<double> times;
    if (shot.is_still) {
        times = {0.0};
    } else {
        const double span = shot.end - shot.start;
        // The samples sit just inside both ends of the shot and at two points between: a shot from
        // 10 s to 20 s is read at 10.3, 13.5, 16.5 and 19.7 s. A still has a single picture, hence
        // the one time of 0.
        for (double f : {0.03, 0.35, 0.65, 0.97}) times.push_back(shot.start + span * f);
    }
    return tools.extract_frames(*path, times, frames_dir, understand::frame_prefix(shot, *path, "k"), 768);
}

std::map<std::string, Value> _ask(ark::ArkClient& client, const std::vector<Shot*>& shots,
                                  const understand::SourceMap& source_map, const std::filesystem::path& frames_dir,
                                  const std::string& own_brand, const say::Log& log, const understand::Tools& tools) {
    // The results are used by index, so frames[i] must belong to shots[i] whatever order the
    // workers finish in.
    auto frames = pool::map_ordered<std::vector<std::filesystem::path>>(
        shots.size(), [&](std::size_t i, const say::Log&) { return _frames(*shots[i], source_map, frames_dir, tools); },
        {}, understand::workers(tools));
    Value parts =
        Value::array({ark::text_part(CONTACT_SCHEMA),
                      ark::text_part("我们自己的品牌：" + (own_brand.empty() ? std::string("（未知）") : own_brand))});
    bool asked = false;
    for (std::size_t i = 0; i < shots.size(); ++i) {
        // A shot without pictures gets no heading either, so the model is not invited to answer
        // for something it was not shown. When this holds for the whole batch, no request is sent.
        if (frames[i].empty()) continue;
        parts.push_back(ark::text_part("--- " + shots[i]->shot_id + " ---"));
        for (const auto& f : frames[i]) parts.push_back(ark::image_part(f, "high"));
        asked = true;
    }
    if (!asked) return {};

    Value reply;
    try {
        reply =
            client.chat_json(Value::array({ark::system(CONTACT_SYS), ark::user(parts)}), client.model_lite, 0.1, 1200);
    } catch (const std::exception& e) {
        // A failed request looks to scan like a batch nobody answered, so its shots get their
        // single retry and the remaining batches go on.
        say::emit(log, std::string("    ⚠ 这一批没查成：") + e.what());
        return {};
    }
    auto warn = [&](const std::string& problem) {
        say::emit(log, "    ⚠ 查画面回复格式不对：" + problem + " —— 按没查处理");
    };
    std::map<std::string, Value> out;
    if (!reply.is_object()) {
        warn("回复不是 JSON 对象");
        return out;
    }
    const Value* list = member(reply, "shots");
    if (!list || list->is_null()) return out;
    if (!list->is_array()) {
        if (json::truthy(*list)) warn("shots 不是列表（" + text::left(json::to_line(*list), 40) + "）");
        return out;
    }
    for (const Value& e : *list) {
        if (!e.is_object()) {
            warn("有一条不是对象（" + text::left(json::to_line(e), 40) + "）");
            continue;
        }
        const Value* id = member(e, "id");
        if (!id || id->is_null()) continue;
        // Converting to text lets an id sent as a number still be compared. Ids outside this batch
        // are dropped below, so an invented id cannot reach another shot, and if an id occurs
        // twice the later accepted entry replaces the earlier.
        const std::string key = as_text(*id);
        bool ours = false;
        for (const Shot* s : shots) ours = ours || s->shot_id == key;
        if (!ours) continue;
        if (std::string problem = answer_problem(e); !problem.empty()) {
            warn(key + " 的 " + problem);
            continue;
        }
        out[key] = e;
    }
    return out;
}

ScanResult scan(models::ShotManifest& manifest, const understand::SourceMap& source_map,
                const std::filesystem::path& frames_dir, ark::ArkClient* client, const say::Log& log,
                const std::string& own_brand, const understand::Tools& tools) {
    if (!client) {
        say::emit(log, "  ⚠ 没有可用的模型 —— 联系方式 / 别家品牌 / 证书有效期 / 后期贴字都没查，交付前请人工检查画面");
        return {};
    }
    std::vector<Shot*> todo;
    // Shots already stamped with the current CONTACT_VERSION are skipped, which makes a repeated
    // scan cheap. Raising that constant is what makes earlier results be screened again, for
    // instance after a change to the prompt.
    for (Shot* s : manifest.usable())
        if (s->contact_checked < CONTACT_VERSION && understand::source_path(source_map, s->source)) todo.push_back(s);
    const std::size_t n = todo.size();
    if (n > 0)
        say::emit(log, "  🔎 查画面里的联系方式 / 别家品牌 / 证书有效期 / 后期贴字：" + std::to_string(n) +
                           " 个镜头 × " + std::to_string(PASSES) + " 遍");

    std::map<std::string, std::vector<Value>> answers;
    for (Shot* s : todo) answers[s->shot_id];
    for (int p = 0; p < PASSES; ++p) {
        // The second pass starts half a batch further on, so shots are grouped with different
        // neighbours. With 6 shots and BATCH 4, pass one asks {1,2,3,4} and {5,6}; pass two
        // rotates by 2 and asks {3,4,5,6} and {1,2}. The max keeps the remainder from dividing by
        // zero when there is nothing to do.
        const std::size_t k = (static_cast<std::size_t>(p) * (BATCH / 2)) % std::max<std::size_t>(n, 1);
        std::vector<Shot*> order(todo.begin() + static_cast<std::ptrdiff_t>(k), todo.end());
        order.insert(order.end(), todo.begin(), todo.begin() + static_cast<std::ptrdiff_t>(k));
        for (const auto& batch : understand::_chunks(order, BATCH))
            for (auto& [id, a] : _ask(*client, batch, source_map, frames_dir, own_brand, log, tools))
                answers[id].push_back(a);
        for (Shot* s : todo) {
            // After pass p a shot should hold p + 1 answers; one that is behind is asked again by
            // itself. A shot that got nothing in pass 0 and one answer from the batch in pass 1
            // still has only 1, so it is asked once more.
            if (answers[s->shot_id].size() > static_cast<std::size_t>(p)) continue;
            for (auto& [id, a] : _ask(*client, {s}, source_map, frames_dir, own_brand, log, tools))
                answers[id].push_back(a);
        }
    }

    ScanResult result;
    for (Shot* s : todo) {
        const auto& got = answers[s->shot_id];
        // With no answer at all the shot keeps its old fields and old version stamp, so the next
        // scan picks it up again.
        if (got.empty()) continue;
        // Starting from the findings already stored means contacts and brands only grow: one pass
        // seeing a number is enough, and a later scan does not clear it. The sets also remove
        // duplicates between passes.
        std::set<std::string> contacts(s->contact_info.begin(), s->contact_info.end());
        std::set<std::string> brands(s->other_brands.begin(), s->other_brands.end());
        std::optional<std::string> date;
        bool overlay = false;
        for (const Value& a : got) {
            for (auto& c : _items(a, "contact")) contacts.insert(c);
            for (auto& b : _items(a, "other_brands")) brands.insert(b);
            const Value* v = member(a, "valid_until");
            // The first answer that gives a date wins. Unlike the two lists, the date and the
            // overlay flag are replaced by this scan's result, even when that is no date and
            // false.
            if (!date && v && json::truthy(*v)) date = text::strip(as_text(*v));
            const Value* o = member(a, "overlay_text");
            overlay = overlay || (o && json::truthy(*o));
        }
        s->contact_info.assign(contacts.begin(), contacts.end());
        s->other_brands.assign(brands.begin(), brands.end());
        s->valid_until = date;
        s->overlay_text = overlay;
        s->contact_checked = CONTACT_VERSION;
        ++result.checked;
    }

    // Covers the whole manifest, including shots screened in earlier runs, so result.bad can
    // exceed result.checked. The pairs point into manifest.shots, which must not grow or shrink
    // while they are in use.
    std::vector<std::pair<const Shot*, std::string>> bad;
    for (const auto& s : manifest.shots)
        if (std::string why = blocked_reason(s, own_brand); !why.empty()) bad.emplace_back(&s, why);
    result.bad = static_cast<int>(bad.size());

    if (n > 0) {
        if (!bad.empty()) {
            say::emit(log, "    ✗ " + std::to_string(bad.size()) + " 个镜头不会用进成片：");
            for (const auto& [s, why] : bad) {
                const std::string name = s->caption && !s->caption->empty() ? *s->caption : s->source;
                say::emit(log, "        " + s->shot_id + " " + text::left(name, 22) + " —— " + why);
            }
        }
        std::vector<std::string> expired_sources;
        // Recognises the case by the opening words of blocked_reason's text, so that wording and
        // this literal have to change together.
        for (const auto& [s, why] : bad)
            if (why.rfind("证书已过期", 0) == 0) expired_sources.push_back(s->source);
        if (!expired_sources.empty())
            say::emit(log, "    ⚠ 过期证书请让客户换新证再拖进来：" + text::join(expired_sources, "、"));
        std::vector<std::string> overlays;
        for (const auto& s : manifest.shots)
            if (s.overlay_text) overlays.push_back(s.shot_id);
        if (!overlays.empty())
            say::emit(log, "    · " + std::to_string(overlays.size()) + " 个镜头素材自带后期贴字，排后用：" +
                               text::join(overlays, "、"));
        if (static_cast<std::size_t>(result.checked) < n)
            say::emit(log, "    ⚠ " + std::to_string(n - static_cast<std::size_t>(result.checked)) +
                               " 个镜头模型一直没答上，下次跑再查");
    }
    return result;
}

}  // namespace plinvar::contact
