// The built-in template rows, the vocabulary lookups and the live table.
#include <algorithm>
#include <initializer_list>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "knowledge/templates.hpp"

namespace plinvar::templates {

namespace {

// One beat of a built-in row: its role, the seconds at which it starts and ends within the ad, the
// fewest shots it takes and two texts. The views own nothing, so they must point at text that
// outlives the definition; here that is string literals.
struct BeatDef {
    std::string_view role;
    int from, to, min_shots;
    std::string_view need, copy_style;
};

using Field = std::pair<std::string_view, json::Value>;

// Builds an object field by field. The elements of an initializer_list are const, so the values
// are copied in, and a repeated key would keep its last value.
json::Value object(std::initializer_list<Field> fields) {
    json::Value o = json::Value::object();
    for (const auto& [k, v] : fields) o[std::string(k)] = v;
    return o;
}

json::Value texts(std::initializer_list<std::string_view> items) {
    json::Value a = json::Value::array();
    for (auto s : items) a.push_back(std::string(s));
    return a;
}

// Keeps the order of the definitions and folds `from` and `to` into one two-element `sec` array:
// {"hook", 0, 3, 1, ...} becomes sec [0, 3] with min_shots 1.
json::Value beat_list(std::initializer_list<BeatDef> defs) {
    json::Value a = json::Value::array();
    for (const auto& b : defs) {
        json::Value sec = json::Value::array();
        sec.push_back(b.from);
        sec.push_back(b.to);
        a.push_back(object({{"role", std::string(b.role)},
                            {"sec", sec},
                            {"min_shots", b.min_shots},
                            {"need", std::string(b.need)},
                            {"copy_style", std::string(b.copy_style)}}));
    }
    return a;
}

// Typed form of a row before make_row turns it into JSON. build_builtin fills it by position, so a
// field added or moved here must be matched in every push_back there. The underscore in requires_
// is needed because `requires` is a C++20 keyword.
struct RowDef {
    std::string_view id, name;
    bool needs_presenter;
    bool freeform;  // written only when true
    json::Value platforms;
    int lo, hi;
    json::Value requires_;
    std::string_view pace_curve;  // written only when not empty
    json::Value beats;
};

// The id goes into the record as template_id and also becomes its key in the table.
json::Value make_row(const RowDef& d) {
    json::Value r = json::Value::object();
    r["template_id"] = std::string(d.id);
    r["name"] = std::string(d.name);
    r["needs_presenter"] = d.needs_presenter;
    // Leaving the key out reads the same as false through flag_on.
    if (d.freeform) r["freeform"] = true;
    r["platforms"] = d.platforms;
    json::Value range = json::Value::array();
    range.push_back(d.lo);
    range.push_back(d.hi);
    r["duration_range"] = range;
    r["requires"] = d.requires_;
    // The two presenter rows pass an empty curve, so their records have no pace_curve key at all.
    if (!d.pace_curve.empty()) r["pace_curve"] = std::string(d.pace_curve);
    r["beats"] = d.beats;
    return r;
}

// In these rows the first beat starts at second 0, each later one starts where the one before
// ends, and the last ends inside the duration range: lookbook_v1 ends at 28, within 22 to 32. Keep
// this when editing the seconds. min_usable_shots may differ from the sum of the beats' min_shots,
// because shot_minimum takes the larger.
json::Value build_builtin() {
    const json::Value all4 = texts({"tiktok", "reels", "shorts", "douyin"});
    const json::Value intl3 = texts({"tiktok", "reels", "shorts"});
    std::vector<RowDef> rows;
    rows.push_back(
        {"lookbook_v1", "穿搭展示式", false, false, intl3, 22, 32,
         object({{"min_usable_shots", 6}, {"needs_closeup", true}}), "slow_open_fast_details",
         beat_list({
             {"hook", 0, 5, 1, "主体入画的慢镜，光线好、有氛围；不需要说话",
              "一句话点出这是什么／给谁的，不超过 6 个词"},
             {"benefit", 5, 13, 2, "生活场景中的多角度：走动、转身、背面", "场景感，不是参数"},
             {"proof", 13, 24, 3, "面料／做工／五金／版型特写，快剪", "每个特写配一个短角标（3-5 个词），一句一个卖点"},
             {"cta", 24, 28, 1, "整体全貌 + 品牌板", "一个明确动作"},
         })});
    rows.push_back({"detail_stack_v1", "卖点罗列式", false, false, all4, 10, 26,
                    object({{"min_usable_shots", 5}, {"needs_closeup", true}}), "even_fast",
                    beat_list({
                        {"hook", 0, 3, 1, "最有冲击力的一个画面", "抛出结论"},
                        {"proof", 3, 18, 4, "4-6 个特写，每个对应一个卖点", "每镜一句短角标，✓ 开头，3-5 个词"},
                        {"cta", 18, 22, 1, "产品全貌 + 品牌板", "一个明确动作"},
                    })});
    rows.push_back({"unboxing_v1", "开箱式", false, false, all4, 15, 30, object({{"min_usable_shots", 5}}),
                    "follow_action",
                    beat_list({
                        {"hook", 0, 3, 1, "包裹／包装的第一眼，动作性强", "期待感"},
                        {"benefit", 3, 14, 3, "拆开过程，手部动作 + 产品逐步露出", "节奏跟着动作走，字幕短"},
                        {"proof", 14, 22, 2, "材质、做工、尺寸对比特写", "细节即证据"},
                        {"cta", 22, 26, 1, "产品全貌 + 品牌板", "一个明确动作"},
                    })});
    // The beats add up to 1 + 4 + 1 + 1 = 7 shots, so the declared 8 decides in shot_minimum. In
    // the other built-in rows the sum is at least the declared number.
    rows.push_back({"scene_switch_v1", "多场景式", false, false, intl3, 18, 28, object({{"min_usable_shots", 8}}),
                    "even_medium",
                    beat_list({
                        {"hook", 0, 3, 1, "第一个场景的最强画面", "点出场景"},
                        {"benefit", 3, 16, 4, "同一产品在 3 个不同场景／搭配下出现", "每换一个场景给一个短标签"},
                        {"proof", 16, 22, 1, "细节特写收束", "可验证的事实"},
                        {"cta", 22, 25, 1, "产品全貌", "一个明确动作"},
                    })});
    rows.push_back({"comparison_v1", "对比式", false, false, intl3, 20, 35,
                    object({{"min_usable_shots", 6}, {"needs_contrast", true}}), "even_medium",
                    beat_list({
                        {"hook", 0, 3, 1, "冲突感强的画面", "两者之间你选哪个"},
                        {"pain", 3, 10, 2, "旧方案的问题场景", "不点名，只说现象"},
                        {"benefit", 10, 20, 2, "本产品的对应表现", "一一对应地反驳"},
                        {"proof", 20, 27, 1, "对比图表叠加层 / 前后画面", "数据说话"},
                        {"cta", 27, 30, 1, "产品全貌", "一个明确动作"},
                    })});
    // The one built-in row marked freeform, and the least demanding: three beats of one shot each
    // match the declared 3.
    rows.push_back({"quicklook_v1", "快速试剪", false, true, all4, 8, 24, object({{"min_usable_shots", 3}}),
                    "even_medium",
                    beat_list({
                        {"hook", 0, 3, 1, "第一个能看的镜头", "一句话说清这是什么"},
                        {"benefit", 3, 12, 1, "产品/主体出现的镜头", "一句一个点"},
                        {"cta", 12, 16, 1, "收尾镜头", "一个明确动作"},
                    })});
    rows.push_back({"ugc_problem_solution_v1", "UGC 问题-解决式", true, false, intl3, 20, 35,
                    object({{"has_face_shot", true}, {"min_usable_shots", 6}}), "",
                    beat_list({
                        {"hook", 0, 3, 1, "有人脸或强视觉冲击；hook_score > 0.5", "第一人称痛点陈述，禁止品牌名开场"},
                        {"pain", 3, 8, 1, "问题场景实拍", "具体、可感、不抽象"},
                        {"benefit", 8, 18, 2, "产品使用中，中景+特写交替", "一句一个好处"},
                        {"proof", 18, 26, 2, "细节特写 / 前后对比 / logo 清晰", "可验证的事实"},
                        {"cta", 26, 30, 1, "产品全貌 + 品牌板", "一个明确动作"},
                    })});
    rows.push_back({"founder_story_v1", "创始人自述式", true, false, intl3, 25, 45,
                    object({{"has_face_shot", true}, {"has_speech", true}, {"min_usable_shots", 5}}), "",
                    beat_list({
                        {"hook", 0, 4, 1, "人脸正对镜头说话", "我为什么做这个"},
                        {"pain", 4, 12, 1, "问题场景 B-roll 盖在口播上", "真实经历"},
                        {"benefit", 12, 25, 2, "生产/设计/使用过程 B-roll", "我们怎么解决的"},
                        {"proof", 25, 33, 1, "细节 / 工厂 / 认证", "可举证的事实"},
                        {"cta", 33, 38, 1, "人脸 + 产品", "邀请式，不是命令式"},
                    })});
    // Keyed by id, so of two rows with the same id only the later would survive.
    json::Value table = json::Value::object();
    for (const auto& d : rows) table[std::string(d.id)] = make_row(d);
    return table;
}

// Linear search in which the first match wins. The result points into `rows` itself, so it is
// valid as long as that array lives; a null pointer means the key is missing.
template <size_t N>
const std::string_view* find_text(const std::array<TextRow, N>& rows, std::string_view key) {
    for (const auto& [k, v] : rows)
        if (k == key) return &v;
    return nullptr;
}

// Python-style repr of a text, for the id list in the lookup error.
std::string py_repr(std::string_view s) {
    // Double quotes are used only when the text holds a single quote and no double quote: it's
    // becomes "it's". A text with both kinds stays in single quotes and has its single quotes
    // escaped.
    const bool dq = s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos;
    const char q = dq ? '"' : '\'';
    std::string out(1, q);
    // Goes byte by byte; the bytes of a multi-byte UTF-8 character match none of the special
    // cases, so Chinese text passes through unchanged.
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == q)
            out += std::string("\\") + q;
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else
            out += c;
    }
    out += q;
    return out;
}

// The live table: read by request threads and the job thread at once, so
// every access goes through the lock and records are immutable once stored.
struct LiveTable {
    // Guards both `order` and `rows`: shared for reading, exclusive for register_template.
    std::shared_mutex mu;
    // Ids in the order they were first stored, which the map loses by sorting its keys. Each id
    // here has an entry in `rows`, and table() relies on that.
    std::vector<std::string> order;
    // std::less<> lets find() take a string_view without building a string first.
    std::map<std::string, TemplatePtr, std::less<>> rows;

    // Takes no lock, because it runs while live() initialises its static, before another thread
    // can reach the object.
    LiveTable() {
        for (const auto& [id, rec] : builtin_templates().items()) {
            order.push_back(id);
            rows.emplace(id, std::make_shared<const Template>(rec));
        }
    }
};

// The table is created on the first call. C++ lets one thread construct a local static while
// others wait, so concurrent first calls are fine.
LiveTable& live() {
    static LiveTable t;
    return t;
}

}  // namespace

std::optional<std::string_view> hook_angle(std::string_view id) {
    if (auto p = find_text(HOOK_ANGLES, id)) return *p;
    return std::nullopt;
}

// An unknown pace gives 2.0 seconds rather than an error.
double pace_seconds(std::string_view pace) {
    for (const auto& [k, v] : PACES)
        if (k == pace) return v;
    return 2.0;
}

// An unknown role is returned as it came, so there is still something to show; role_howto returns
// an empty text instead.
std::string role_cn(std::string_view role) {
    auto p = find_text(ROLE_CN, role);
    return std::string(p ? *p : role);
}

std::string role_howto(std::string_view role) {
    auto p = find_text(ROLE_HOWTO, role);
    return p ? std::string(*p) : std::string();
}

// Built once, on first use, and constant from then on. Registered templates go into the live table
// and never show up here.
const json::Value& builtin_templates() {
    static const json::Value table = build_builtin();
    return table;
}

// Returns a snapshot: ids are copied and records shared by pointer, so the caller can walk it
// without the lock and a later registration does not change it.
std::vector<Entry> table() {
    auto& t = live();
    std::shared_lock lock(t.mu);
    std::vector<Entry> out;
    out.reserve(t.order.size());
    // The result of find() is used unchecked because `order` and `rows` are changed together under
    // the exclusive lock.
    for (const auto& id : t.order) out.push_back({id, t.rows.find(id)->second});
    return out;
}

std::vector<std::string> ids() {
    auto& t = live();
    std::shared_lock lock(t.mu);
    return t.order;
}

bool contains(std::string_view id) {
    auto& t = live();
    std::shared_lock lock(t.mu);
    return t.rows.find(id) != t.rows.end();
}

// The returned pointer shares ownership, so the record stays valid after the lock is released,
// even if the id is registered again meanwhile. An unknown id throws LookupError with the known
// ids listed in the form ['a', 'b'].
TemplatePtr get(std::string_view id) {
    auto& t = live();
    std::shared_lock lock(t.mu);
    if (auto it = t.rows.find(id); it != t.rows.end()) return it->second;
    std::string known = "[";
    for (size_t i = 0; i < t.order.size(); ++i) {
        if (i) known += ", ";
        known += py_repr(t.order[i]);
    }
    known += "]";
    throw LookupError("未知模板 " + std::string(id) + "，可选：" + known);
}

// Adds a template or replaces the one with the same id, and returns the id it was stored under.
std::string register_template(const json::Value& tmpl) {
    // Gives an empty text for a non-object, a missing key or a value that is not a string. All of
    // these end in the same InvalidValue, so the copy loop below only sees an object.
    auto id_of = [&](const char* key) -> std::string {
        if (!tmpl.is_object()) return {};
        auto it = tmpl.find(key);
        if (it == tmpl.end() || !it->is_string()) return {};
        return it->get<std::string>();
    };
    std::string id = id_of("template_id");
    // `id` is consulted only when template_id yields nothing, an empty text included.
    if (id.empty()) id = id_of("id");
    if (id.empty()) throw InvalidValue("模板没有 template_id");

    // template_id is dropped because the id is kept as the table key; an `id` field stays in the
    // record.
    json::Value rec = json::Value::object();
    for (const auto& [k, v] : tmpl.items())
        if (k != "template_id") rec[k] = v;
    // The record is finished before the lock is taken, so readers are held up only for the
    // insertion.
    auto ptr = std::make_shared<const Template>(std::move(rec));

    auto& t = live();
    std::unique_lock lock(t.mu);
    // Replacing swaps the pointer and leaves the old record to whoever still holds it. The id
    // keeps its place in `order`; only a new one is appended.
    auto [it, fresh] = t.rows.insert_or_assign(id, std::move(ptr));
    if (fresh) t.order.push_back(id);
    return id;
}

// Returns a copy; the local pointer keeps the record alive until it is made. An unknown id and a
// record without beats both throw LookupError.
json::Value beats(std::string_view id) {
    auto t = get(id);
    auto it = t->find("beats");
    if (it == t->end()) throw LookupError("beats");
    return *it;
}

// A missing or malformed declaration counts as 1 shot.
int declared_min_usable_shots(const Template& t) {
    auto r = t.find("requires");
    if (r == t.end() || !r->is_object()) return 1;
    auto m = r->find("min_usable_shots");
    if (m == r->end() || !m->is_number()) return 1;
    return m->get<int>();
}

int beat_min_shots(const json::Value& beat) {
    auto m = beat.find("min_shots");
    if (m == beat.end() || !m->is_number()) return 1;
    return m->get<int>();
}

// The value is tested for truth, so a requirement that is present but false counts as off.
bool requirement_on(const Template& t, std::string_view key) {
    auto r = t.find("requires");
    if (r == t.end() || !r->is_object()) return false;
    auto f = r->find(key);
    return f != r->end() && json::truthy(*f);
}

bool flag_on(const Template& t, std::string_view key) {
    auto f = t.find(key);
    return f != t.end() && json::truthy(*f);
}

// The larger of the declared number and the sum over the beats. lookbook_v1 declares 6, but its
// beats need 1 + 2 + 3 + 1 = 7, so the result is 7.
int shot_minimum(const Template& t) {
    int sum = 0;
    if (auto b = t.find("beats"); b != t.end() && b->is_array())
        for (const auto& beat : *b) sum += beat_min_shots(beat);
    return std::max(declared_min_usable_shots(t), sum);
}

// The temporary pointer from get() lives until the call has finished, so the reference stays valid
// throughout.
int min_shots_for(std::string_view id) { return shot_minimum(*get(id)); }

}  // namespace plinvar::templates
