// The two model layers of the understanding stage: coarse screening (one
// small frame per shot, cheap model) and fine labelling (several sharp frames,
// strong model). Replies are never taken as they stand: vocabularies are
// enforced, numbers converted, defects only added, `usable` only cleared, and
// a measured-clean shot overrules the model's veto.
#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>

#include "core/num.hpp"
#include "core/pool.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_frames.hpp"
#include "model/models_shots.hpp"
#include "model/models_vocab.hpp"
#include "services/ark.hpp"
#include "understanding/understand.hpp"

namespace plinvar::understand {

using json::Value;

namespace {

// Writes the words as a quoted list for the prompt: blooper and bystander become "['blooper',
// 'bystander']".
template <class List>
std::string vocab(const List& items) {
    std::string out = "[";
    bool first = true;
    for (std::string_view v : items) {
        if (!first) out += ", ";
        out += "'" + std::string(v) + "'";
        first = false;
    }
    return out + "]";
}

}  // namespace

const std::string COARSE_SYS =
    "你是广告素材筛选员。只判断这一帧代表的镜头能不能用于商业广告。严格只输出 JSON，不要解释。不确定就把 confidence "
    "调低，不要瞎猜。";
// The keys shown here are the ones coarse_filter looks up. Renaming one on one side only makes
// that field read as absent, without any error.
const std::string COARSE_SCHEMA = R"~~(返回：
{"results":[{"shot_id":"S001","usable":true,"reason":"",
 "has_face":false,"has_product":true,"confidence":0.0}]}
usable=false 只填这两种：**拍错了**（拍到天花板/地面/口袋里）、**路人抢镜**。
⚠ 糊、抖、黑、曝光 —— 这些**代码已经量过了，不用你判**。你只报你看得见而
   代码算不出的东西。拿不准就 usable=true。
⚠ has_product=false **不是**判废的理由。很多行业根本没有能拿在手里的商品：
   建材（地板/瓷砖/门窗/防水）卖的就是**地面、墙面、窗户本身** ——
   一整片瓷砖地面的空镜就是产品镜头，不是"没有产品"。
reason 只在 usable=false 时填，10 字以内。)~~";

// The four spliced lists come from the same tables _apply_fine checks against, so a word added to
// a table is both offered and accepted. The ad roles are written out by hand, so a change to
// models::AD_ROLES needs a matching change in this text.
const std::string FINE_SYS = R"~~(你是资深广告剪辑师，正在为**中国卖家投放海外市场**的广告片挑素材。
逐个镜头输出结构化标注。严格只输出 JSON。

硬性要求：
1. 所有枚举字段只能取给定值，不得自创。
2. **不要猜时间码** —— 时间信息已由系统给出，你只负责内容判断。
3. 判断不了的字段填 null，不要编造。
4. cn_elements 特别重要：中国卖家素材里的中文包装、二维码、微信号、
   人民币价签、国内平台水印，在海外广告里是减分项甚至违规，必须标出来。

枚举：
shot_size: )~~" + vocab(models::SHOT_SIZES) +
                             R"~~(
camera_move: )~~" + vocab(models::CAMERA_MOVES) +
                             R"~~(
defects: )~~" + vocab(MODEL_ONLY_DEFECTS) +
                             R"~~(（只报你看得见的：拍错了/路人入镜。
         时长、模糊、曝光已由系统测量，不要报）
cn_elements: )~~" + vocab(models::CN_ELEMENTS) +
                             R"~~(
ad_role_fit（可多选，说的是这个镜头**能被用来当**什么，不是唯一用途）：
  hook    = 能当开头留住人的：有动作、有人脸、或视觉冲击强
  pain    = 展示"没有这个产品时的麻烦"的场景
  benefit = 产品在被使用/被穿着的生活场景，中景为主
  proof   = 细节特写：面料、做工、五金、缝线、材质
  cta     = **产品全貌**：能看清整件东西的镜头，适合放结尾
  broll   = 都不算，但画面能用作过渡)~~";

// The sample shows the shape of one entry. The shot_id has to come back exactly as it stands in
// the shot's header line, because answers are matched by it alone.
const std::string FINE_SCHEMA = R"~~(返回：
{"results":[{
  "shot_id":"S001",
  "shot_size":"close_up","camera_move":"static",
  "subject":["hand","product"],
  "has_face":true,"face_count":1,
  "has_product":true,"product_visible_pct":0.6,"logo_legible":true,
  "usable":true,"defects":[],
  "cn_elements":[],"cn_element_boxes":[],
  "caption":"20字以内中文描述",
  "mood":"premium_calm",
  "ad_role_fit":["proof"],
  "hook_score":0.35,
  "confidence":0.8
}]}
cn_element_boxes 与 cn_elements 一一对应，格式 [x1,y1,x2,y2] 归一化 0-1。
hook_score = 这个镜头放在广告前 3 秒能留住人的程度，0-1。)~~";

namespace {

// Absent keys give a null pointer while a JSON null gives a pointer to a null value; _apply_fine
// relies on that difference for has_face and has_product. The pointer is valid only as long as obj
// is alive and unchanged.
const Value* member(const Value& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// Only a real JSON boolean counts. 1, 0 and "true" give nothing, so a loosely typed answer is
// stored as unknown and not as yes or no.
std::optional<bool> flag_or_none(const Value* v) {
    if (v && v->is_boolean()) return v->get<bool>();
    return std::nullopt;
}

// Free text from the model: texts as they are, other scalars in their JSON
// form, null and containers as nothing.
std::optional<std::string> text_or_none(const Value* v) {
    if (!v || v->is_null() || v->is_array() || v->is_object()) return std::nullopt;
    if (v->is_string()) return v->get<std::string>();
    return json::to_line(*v);
}

std::string reason_of(const Value& r) {
    auto t = text_or_none(member(r, "reason"));
    return t ? *t : std::string();
}

std::string opt_num(const std::optional<double>& v) { return v ? num::repr(*v) : "None"; }

// Model entries by id. Problems with the reply's shape are collected so the
// caller can name them; an entry with a problem is simply not there.
struct Entries {
    std::map<std::string, Value> by_id;
    std::vector<std::string> problems;
};

// Reads as much as it can: one malformed entry costs only itself, while a reply of the wrong
// overall shape gives no entries. A missing list is not reported; a null list is reported unless
// null_ok is set.
Entries index_entries(const Value& reply, const char* list_key, const char* id_key, bool null_ok) {
    Entries out;
    if (!reply.is_object()) {
        out.problems.push_back("回复不是 JSON 对象");
        return out;
    }
    const Value* list = member(reply, list_key);
    if (!list || (null_ok && list->is_null())) return out;
    if (!list->is_array()) {
        out.problems.push_back(std::string(list_key) + " 不是列表（" + text::left(json::to_line(*list), 40) + "）");
        return out;
    }
    for (const Value& e : *list) {
        if (!e.is_object()) {
            out.problems.push_back("有一条不是对象（" + text::left(json::to_line(e), 40) + "）");
            continue;
        }
        const Value* id = member(e, id_key);
        // Without an id the entry cannot be tied to a shot, so it is passed over without a report.
        if (!id || id->is_null()) continue;
        if (!id->is_string()) {
            out.problems.push_back(std::string(id_key) + " 不是文字（" + text::left(json::to_line(*id), 40) + "）");
            continue;
        }
        // When an id comes twice the later entry wins. Ids that were never sent may land here too,
        // but callers look up only the shots they sent, so such entries have no effect.
        out.by_id[id->get<std::string>()] = e;
    }
    return out;
}

// face_count as the rules read it; nothing for a value no rule can read.
std::optional<int> face_count_of(const Value* v) {
    // Clamping comes before the cast because converting a value outside the range of int is
    // undefined. A float is cut towards zero first: 2.9 gives 2, -3.0 gives 0 and 1e12 gives
    // INT_MAX.
    auto clamp = [](long double x) { return static_cast<int>(std::clamp<long double>(x, 0, INT_MAX)); };
    if (!v || v->is_null()) return 0;
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    if (v->is_number_integer()) return clamp(static_cast<long double>(v->get<long long>()));
    if (v->is_number_unsigned()) return clamp(static_cast<long double>(v->get<unsigned long long>()));
    if (v->is_number_float()) {
        double d = v->get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        return clamp(std::trunc(d));
    }
    if (v->is_string()) {
        std::string s = text::strip(v->get<std::string>());
        // Blank text means no faces, as null does; text that is not a whole number, such as "two",
        // gives nothing and gets the entry refused.
        if (s.empty()) return 0;
        if (auto i = num::parse_int(s)) return clamp(static_cast<long double>(*i));
        return std::nullopt;
    }
    if (v->empty()) return 0;  // [] or {}
    return std::nullopt;
}

// Fields that must be lists if they say anything. _fine_entry_problem refuses an entry such as
// "defects": "blooper", because items_of would otherwise read it as an empty list and the answer
// would be lost unnoticed.
constexpr const char* kFineLists[] = {"subject", "ad_role_fit", "cn_elements", "cn_element_boxes", "defects"};

// The items of a list field; absent, null, false and empty give none.
std::vector<Value> items_of(const Value& r, const char* key) {
    const Value* v = member(r, key);
    if (!v || !v->is_array()) return {};
    return std::vector<Value>(v->begin(), v->end());
}

// Frames of each shot of a batch, extracted on the pool; a shot whose source
// is not in the map gets none.
std::vector<std::vector<fs::path>> batch_frames(const std::vector<Shot*>& batch, const SourceMap& source_map,
                                                const fs::path& frames_dir, std::string_view tag, int width,
                                                const std::function<std::vector<double>(const Shot&)>& times,
                                                const Tools& tools) {
    // Results come back by index, so frames[i] belongs to batch[i] whichever run ends first. The
    // callback, times included, may run on several threads at once and therefore only reads the
    // shots.
    return pool::map_ordered<std::vector<fs::path>>(
        batch.size(),
        [&](std::size_t i, const say::Log&) -> std::vector<fs::path> {
            const Shot& s = *batch[i];
            auto path = source_path(source_map, s.source);
            if (!path) return {};
            return tools.extract_frames(*path, times(s), frames_dir, frame_prefix(s, *path, tag), width);
        },
        {}, workers(tools));
}

Value messages(const std::string& sys, const Value& parts) {
    return Value::array({ark::system(sys), ark::user(parts)});
}

}  // namespace

// ---- veto rule, clean test ----

bool _measures_clean(const Shot& s) {
    // The tests are written as "not within the limit" so that a NaN fails them. A missing
    // sharpness reads as 0 and fails, while a missing shake reads as 0 and passes. Sharpness 0.35
    // with shake 0.40 and no black or frozen part is clean; sharpness 0.29 is not.
    const auto& q = s.quality;
    if (!(q.sharpness.value_or(0.0) >= CLEAN_SHARPNESS)) return false;
    if (!(q.shake.value_or(0.0) <= CLEAN_SHAKE)) return false;
    if (!(q.black_ratio < MAX_BLACK_RATIO)) return false;
    return q.freeze_ratio < MAX_FREEZE_RATIO;
}

// True means the veto stands and the caller clears usable; false means the measures overrule it.
// The shot itself is not changed here, and the line about keeping it is written only when a log is
// given.
bool _honor_model_veto(const Shot& s, const std::string& reason, const say::Log& log) {
    if (!_measures_clean(s)) return true;
    if (log) {
        const auto& q = s.quality;
        say::emit(log, "    · " + s.shot_id + " 模型判废（" + (reason.empty() ? std::string("未说明") : reason) +
                           "），但测得清晰 " + num::fixed(q.sharpness.value_or(0.0), 3) + "、抖动 " +
                           (q.shake ? num::fixed(*q.shake, 3) : std::string("None")) + " —— 保留");
    }
    return false;
}

std::optional<double> _num(const Value& v) {
    const auto d = json::to_real(v);
    return d ? std::optional<double>(num::round_to(*d, 3)) : std::nullopt;
}

// ---- coarse screening ----

void coarse_filter(ark::ArkClient& client, std::vector<Shot>& shots, const SourceMap& source_map,
                   const fs::path& frames_dir, const say::Log& log, const Tools& tools) {
    // These point into shots, so the vector must not grow, shrink or be reordered while the
    // batches run.
    std::vector<Shot*> todo;
    for (auto& s : shots)
        if (s.usable) todo.push_back(&s);
    say::emit(log, "  粗筛 " + std::to_string(todo.size()) + " 个镜头（跳过 " +
                       std::to_string(shots.size() - todo.size()) + " 个已判废）");

    // Fourteen shots go out as batches of 6, 6 and 2, one request each, so a failed request
    // touches at most six shots.
    for (const auto& batch : _chunks(todo, BATCH_SIZE)) {
        auto frames = batch_frames(
            batch, source_map, frames_dir, "c", 384,
            [](const Shot& s) { return ffmpeg::representative_times(s.start, s.end, 1); }, tools);
        // The schema comes first, then for each shot a header with its id followed by its picture;
        // that order is what ties a picture to an id.
        Value parts = Value::array({ark::text_part(COARSE_SCHEMA)});
        std::vector<Shot*> sent;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            // A shot without a picture is not sent and stays as it was, still usable, so a failed
            // extraction does not scrap footage.
            if (frames[i].empty()) continue;
            Shot& s = *batch[i];
            parts.push_back(ark::text_part("--- " + s.shot_id + "（" + num::repr(s.duration()) + "s）---"));
            for (const auto& f : frames[i]) parts.push_back(ark::image_part(f, "low"));
            sent.push_back(&s);
        }
        if (sent.empty()) continue;

        Value reply;
        try {
            reply = client.chat_json(messages(COARSE_SYS, parts), client.model_lite, 0.2, 1200);
        } catch (const std::exception& e) {
            // The shots of this batch keep usable as it was and go on to fine labelling; the
            // remaining batches are still tried.
            say::emit(log, std::string("  ⚠ 粗筛批次失败，保守放行：") + e.what());
            continue;
        }
        Entries entries = index_entries(reply, "results", "shot_id", false);
        for (const auto& p : entries.problems) say::emit(log, "  ⚠ 粗筛回复格式不对：" + p + " —— 按没答处理");

        for (Shot* s : sent) {
            auto it = entries.by_id.find(s->shot_id);
            // A shot the model left out, or answered with {}, keeps its earlier values and its
            // pass level.
            if (it == entries.by_id.end() || it->second.empty()) continue;
            const Value& v = it->second;
            s->pass_level = 1;
            const Value* conf = member(v, "confidence");
            s->confidence = conf ? _num(*conf) : std::nullopt;
            s->has_face = flag_or_none(member(v, "has_face"));
            s->has_product = flag_or_none(member(v, "has_product"));
            const Value* usable = member(v, "usable");
            // Only a literal false is a veto. A missing key, null or the text "false" leaves the
            // shot usable.
            if (usable && usable->is_boolean() && !usable->get<bool>()) {
                const std::string reason = reason_of(v);
                if (_honor_model_veto(*s, reason, log)) {
                    s->usable = false;
                    // The defect is added only when the model gave a reason; a veto without one
                    // still drops the shot but leaves its defect list alone. The wording of the
                    // reason is not stored.
                    if (!reason.empty()) s->defects.push_back("blooper");
                }
            }
        }
    }
}

// ---- fine labelling ----

std::string _fine_entry_problem(const Value& r) {
    if (!r.is_object()) return "不是对象";
    // Absent and null both read as 0, so getting nothing here proves the key is present, which the
    // lookup on the const object in the message depends on.
    if (!face_count_of(member(r, "face_count")))
        return "face_count 不是整数（" + text::left(json::to_line(r["face_count"]), 40) + "）";
    for (const char* key : kFineLists) {
        const Value* v = member(r, key);
        // Null, false and other empty values pass although they are not lists, because items_of
        // reads them as no items.
        if (v && !v->is_array() && json::truthy(*v))
            return std::string(key) + " 不是列表（" + text::left(json::to_line(*v), 40) + "）";
    }
    return "";
}

// Expects an entry that _fine_entry_problem has passed. Most fields are replaced outright, so a
// field the model left out is cleared, while defects only grow and usable can only go from true to
// false.
void _apply_fine(Shot& s, const Value& r) {
    if (r.is_null() || !r.is_object() || r.empty()) return;
    s.pass_level = 2;
    s.shot_size = _enum(r.value("shot_size", Value()), models::SHOT_SIZES);
    s.camera_move = _enum(r.value("camera_move", Value()), models::CAMERA_MOVES);

    s.subject.clear();
    for (const Value& item : items_of(r, "subject"))
        if (auto t = text_or_none(&item)) s.subject.push_back(*t);

    // An absent key keeps the coarse layer's answer, but an explicit null clears it. After a
    // coarse true, {"has_face": null} leaves the field unknown, and an entry without the key
    // leaves it true.
    if (const Value* v = member(r, "has_face")) s.has_face = flag_or_none(v);
    s.face_count = face_count_of(member(r, "face_count")).value_or(0);
    if (const Value* v = member(r, "has_product")) s.has_product = flag_or_none(v);
    const Value* pct = member(r, "product_visible_pct");
    s.product_visible_pct = pct ? _num(*pct) : std::nullopt;
    s.logo_legible = flag_or_none(member(r, "logo_legible"));
    s.caption = text_or_none(member(r, "caption"));
    s.mood = text_or_none(member(r, "mood"));
    const Value* hook = member(r, "hook_score");
    s.hook_score = hook ? _num(*hook) : std::nullopt;
    const Value* conf = member(r, "confidence");
    s.confidence = conf ? _num(*conf) : std::nullopt;

    s.ad_role_fit.clear();
    // Words outside the vocabulary are dropped one by one, so ["proof", "intro"] keeps only
    // "proof" if "intro" is not a known role.
    for (const Value& item : items_of(r, "ad_role_fit"))
        if (auto role = _enum(item, models::AD_ROLES)) s.ad_role_fit.push_back(*role);
    s.cn_elements.clear();
    for (const Value& item : items_of(r, "cn_elements"))
        if (auto el = _enum(item, models::CN_ELEMENTS)) s.cn_elements.push_back(*el);
    // Boxes reach the renderer's filters: only four finite numbers, held to the frame.
    s.cn_element_boxes.clear();
    // A bad coordinate ends the inner loop early, which leaves the box with fewer than four
    // numbers, and the size check then discards it whole. [0.1, 0.2, 1.3, 0.9] is kept as [0.1,
    // 0.2, 1.0, 0.9]; [0.1, null, 0.5, 0.9] is dropped.
    for (const Value& item : items_of(r, "cn_element_boxes")) {
        if (!item.is_array() || item.size() != 4) continue;
        models::Box box;
        for (const Value& x : item) {
            if (!x.is_number() || !std::isfinite(x.get<double>())) break;
            box.push_back(std::clamp(x.get<double>(), 0.0, 1.0));
        }
        if (box.size() == 4) s.cn_element_boxes.push_back(std::move(box));
    }
    // Only the words in MODEL_ONLY_DEFECTS are taken from the model, so it cannot add a measured
    // defect such as "damaged". A word already present is not added again.
    for (const Value& item : items_of(r, "defects")) {
        auto d = _enum(item, MODEL_ONLY_DEFECTS);
        if (d && std::find(s.defects.begin(), s.defects.end(), *d) == s.defects.end()) s.defects.push_back(*d);
    }
    const Value* usable = member(r, "usable");
    if (usable && usable->is_boolean() && !usable->get<bool>() && _honor_model_veto(s, reason_of(r), {}))
        s.usable = false;
    // Comes after the defects are merged: a listed defect drops the shot by itself, without the
    // clean test that a bare usable=false has to pass.
    if (!s.defects.empty()) s.usable = false;
    // Left to the end so that the fallback sees the fields just written. It also covers the case
    // where every role the model named was dropped as unknown.
    if (s.ad_role_fit.empty()) s.ad_role_fit = _fallback_roles(s);
}

void fine_label(ark::ArkClient& client, std::vector<Shot>& shots, const SourceMap& source_map,
                const fs::path& frames_dir, const say::Log& log, const Tools& tools) {
    // Collected afresh, so shots the coarse layer dropped are not labelled. As there, the pointers
    // need shots to keep its size and order.
    std::vector<Shot*> todo;
    for (auto& s : shots)
        if (s.usable) todo.push_back(&s);
    say::emit(log, "  精标 " + std::to_string(todo.size()) + " 个幸存镜头");

    // With BATCH_SIZE 6 this gives 3, so seven shots go out as 3, 3 and 1. Batches are smaller
    // than in screening because each shot can bring several frames at high detail; the floor of 2
    // holds if BATCH_SIZE is lowered.
    const std::size_t batch_size = std::max(2, BATCH_SIZE / 2);
    for (const auto& batch : _chunks(todo, batch_size)) {
        auto frames = batch_frames(
            batch, source_map, frames_dir, "f", 640,
            [](const Shot& s) { return ffmpeg::representative_times(s.start, s.end); }, tools);
        Value parts = Value::array({ark::text_part(FINE_SCHEMA)});
        std::vector<Shot*> asked;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (frames[i].empty()) continue;
            Shot& s = *batch[i];
            const auto& q = s.quality;
            // The measured values are handed over as facts, matching the prompt, which tells the
            // model not to judge length, blur or exposure itself. A missing value is written as
            // "None".
            parts.push_back(ark::text_part("--- " + s.shot_id + " | 时长 " + num::repr(s.duration()) + "s | 清晰度 " +
                                           opt_num(q.sharpness) + " | 曝光 " + q.exposure.value_or("None") +
                                           " | 运动量 " + opt_num(q.shake) + " | " + std::to_string(frames[i].size()) +
                                           " 帧 ---"));
            for (const auto& f : frames[i]) parts.push_back(ark::image_part(f, "high"));
            asked.push_back(&s);
        }
        if (asked.empty()) continue;

        Value reply;
        try {
            reply = client.chat_json(messages(FINE_SYS, parts), std::nullopt, 0.2, 3000);
        } catch (const std::exception& e) {
            // These shots stay usable with whatever the coarse layer gave them, and the next batch
            // is still tried.
            say::emit(log, std::string("  ⚠ 精标批次失败：") + e.what());
            continue;
        }
        Entries entries = index_entries(reply, "results", "shot_id", false);
        for (const auto& p : entries.problems) say::emit(log, "  ⚠ 精标回复格式不对：" + p + " —— 按没答处理");
        for (Shot* s : asked) {
            auto it = entries.by_id.find(s->shot_id);
            if (it == entries.by_id.end()) continue;
            // One unreadable field rejects the whole entry before anything is written, so a shot
            // never ends up half labelled; it keeps its coarse values and pass level.
            if (std::string problem = _fine_entry_problem(it->second); !problem.empty()) {
                say::emit(log, "  ⚠ 精标回复格式不对：" + s->shot_id + " 的 " + problem + " —— 按没答处理");
                continue;
            }
            _apply_fine(*s, it->second);
        }
    }
}

}  // namespace plinvar::understand
