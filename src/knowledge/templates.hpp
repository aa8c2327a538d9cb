#pragma once
// Edit templates: the built-in beat sheets for short product ads with their
// material requirements, the small vocabulary tables around them, and the
// operations over the template table (lookup, eligibility, matching, shooting
// lists).
//
// A template is a JSON object whose key order is kept: its beats are handed to
// the language model as JSON. Records handed out are shared and read-only; a
// reader that needs a changed record works on its own copy.
//
// Built-in keys: template_id, name, needs_presenter, freeform (quicklook only),
// platforms, duration_range, requires {min_usable_shots, needs_closeup,
// needs_contrast, has_face_shot, has_speech}, pace_curve, beats [{role, sec,
// min_shots, need, copy_style}]. A template made from a reference ad adds
// from_reference and clone {durations, transitions, script, sfx_marks,
// presenter_slots, total, hook_type}, and per beat seconds, transition_in and
// was_presenter; its needs_presenter is false, every sec [0, 0], every
// min_shots 1. Freeform and cloned templates are checked against `requires`
// only, never beat by beat.
#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "model/models_shots.hpp"

namespace plinvar::models {
struct ShotManifest;
}

namespace plinvar::templates {

using Template = json::Value;
using TemplatePtr = std::shared_ptr<const Template>;

// A template id (or other key) the table does not hold.
struct LookupError : error::Error {
    using error::Error::Error;
    std::string kind() const override { return "ValueError"; }
};
// An argument that cannot be used (a record to register without an id).
struct InvalidValue : error::Error {
    using error::Error::Error;
    std::string kind() const override { return "ValueError"; }
};

using TextRow = std::pair<std::string_view, std::string_view>;

// Hook angle id (a variant's `hook_angle`) -> description put into the prompt.
inline constexpr std::array<TextRow, 5> HOOK_ANGLES{{
    {"pain_direct", "痛点直击：一上来就把那件烦人的事摆在眼前（画面，不是台词）"},
    {"counterintuit", "反常识：用一个和预期相反的画面制造停顿"},
    {"number_shock", "数字冲击：一个具体数字压在画面上砸开注意力"},
    {"curiosity_gap", "好奇缺口：先给一个不看完不知道答案的画面"},
    {"sensory", "感官冲击：质感、光泽、动态的极致特写，靠视觉本身留人"},
}};

// Pace id (a variant's `pace`) -> average seconds one shot is held.
inline constexpr std::array<std::pair<std::string_view, double>, 3> PACES{{
    {"fast", 1.2},
    {"medium", 2.0},
    {"slow", 3.0},
}};

// Ad role -> Chinese label shown to the user.
inline constexpr std::array<TextRow, 5> ROLE_CN{{
    {"hook", "开头钩子"},
    {"pain", "问题场景（用之前）"},
    {"benefit", "使用过程 / 效果"},
    {"proof", "细节证据（特写）"},
    {"cta", "收尾 / 行动号召"},
}};

// Ad role -> shooting advice for shooting lists and missing-shot hints.
inline constexpr std::array<TextRow, 5> ROLE_HOWTO{{
    {"hook", "4 秒。产品入画或有明显动作，光线亮，一眼能看出是什么"},
    {"pain", "5 秒，手机竖着拿。展示没有这个产品时的麻烦样子"},
    {"benefit", "8 秒。手拿产品实际用起来，中景和特写各来一遍"},
    {"proof", "5 秒。凑近拍做工、材质、logo、接缝，每个卖点单独一段"},
    {"cta", "4 秒。产品全貌，干净背景，留出放文字的空间"},
}};

// Built-in rows that need no presenter and are not freeform, in table order.
// Fixed with the built-in table: templates registered later are in neither list.
inline constexpr std::array<std::string_view, 5> NO_PRESENTER_TEMPLATE_IDS{
    "lookbook_v1", "detail_stack_v1", "unboxing_v1", "scene_switch_v1", "comparison_v1"};
// Built-in freeform rows (the trial cut), in table order.
inline constexpr std::array<std::string_view, 1> QUICKLOOK_TEMPLATE_IDS{"quicklook_v1"};

// Lookups with the fallbacks their readers use.
std::optional<std::string_view> hook_angle(std::string_view id);
double pace_seconds(std::string_view pace);     // 2.0 for a pace not in PACES
std::string role_cn(std::string_view role);     // the role itself when not in ROLE_CN
std::string role_howto(std::string_view role);  // "" when not in ROLE_HOWTO

// The eight built-in rows as one object, template id -> record, in table order.
const json::Value& builtin_templates();

// ---- the live table (built-in rows plus registered ones) ----

struct Entry {
    std::string id;
    TemplatePtr tmpl;
};
// Snapshot of the table in table order.
std::vector<Entry> table();
std::vector<std::string> ids();
bool contains(std::string_view id);

// The record stored under `id`; LookupError "未知模板 <id>，可选：['a', 'b', ...]".
TemplatePtr get(std::string_view id);
// Stores a copy of `tmpl` (without its `template_id` key) under its
// `template_id`, else its `id`; replaces in place or appends. Returns the id.
// InvalidValue "模板没有 template_id" when it has neither.
std::string register_template(const json::Value& tmpl);
// The `beats` list of a template (a copy); LookupError when it has none.
json::Value beats(std::string_view id);
// The larger of the declared `requires.min_usable_shots` and the sum of the beats' minimums.
int min_shots_for(std::string_view id);

// ---- typed readers over one record, with the documented defaults ----

// `requires.min_usable_shots`, 1 when absent.
int declared_min_usable_shots(const Template& t);
// A beat's `min_shots`, 1 when absent.
int beat_min_shots(const json::Value& beat);
// The record's shot minimum: the larger of the declared minimum and the sum of its beats' minimums.
int shot_minimum(const Template& t);
// A flag inside `requires` that is present and true.
bool requirement_on(const Template& t, std::string_view key);
// A top-level flag (`needs_presenter`, `freeform`) that is present and true.
bool flag_on(const Template& t, std::string_view key);

// ---- checks against a shot manifest ----

struct [[nodiscard]] Eligibility {
    bool ok = false;
    std::string reason;  // "ok", or one Chinese sentence naming the shortfall
};
Eligibility eligible(const models::ShotManifest& manifest, std::string_view id);

// Match record: template_id, name, ok, reason, score, have, missing (short
// beats), unmet (the other requirements a template that is not ok fails:
// usable-shot count, face, speech, close-ups, contrast; same entry shape as
// `missing` with "requirement" in place of "role" and no "why").
json::Value match(const models::ShotManifest& manifest, std::string_view id);
// Match records best first (score, then name by code point); `only` empty
// means every template; ids not in the table are skipped.
json::Value match_all(const models::ShotManifest& manifest, const std::vector<std::string>& only = {});

// Shooting-list record: template_id, name, fits, duration_range,
// min_usable_shots, needs_presenter, freeform, items, extra.
json::Value shopping_list(std::string_view id);
// Every template's shooting list, presenter-free first, then by declared minimum.
json::Value all_shopping_lists();

}  // namespace plinvar::templates
