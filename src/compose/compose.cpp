// The brief and edit requests to the language model.
#include "compose/compose.hpp"

#include "knowledge/categories.hpp"
#include "knowledge/templates.hpp"
#include "model/market.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"
#include "services/ark.hpp"

namespace plinvar::compose {

// Sent by build_brief as the system message. The JSON-only rule is needed because the reply is
// read through chat_json. The material list in rule 1 is the shot digest that _brief_prompt adds
// to the user message.
const std::string BRIEF_SYS =
    "你是效果广告脚本撰稿人。为**中国卖家投放海外市场**写一条短视频广告脚本。\n"
    "\n"
    "铁律：\n"
    "1. 只用给定素材清单里真实存在的画面，不要写素材里没有的镜头。\n"
    "2. 文案是**目标语种**，不是中文。写给当地人看，不是翻译腔。\n"
    "3. 禁止绝对化用语（best / #1 / guaranteed / 100%）和未经证实的功效宣称。\n"
    "4. 默认**静音观看**：信息要能只靠字幕读懂。\n"
    "5. 只输出 JSON。";

// The template whose beats must be matched is the one _brief_prompt places under 结构模板. This text
// goes first in the user message, ahead of that data.
const std::string BRIEF_SCHEMA =
    "返回：\n"
    "{\"beats\":[{\"role\":\"hook\",\"caption\":\"字幕文案（目标语种）\",\n"
    "           \"want\":\"想要什么画面（中文，给排片用）\",\"seconds\":3.0}]}\n"
    "role 必须与给定模板的 beats 顺序一致、数量一致。";

// The rules name keys that the payload must really contain: shot_id, start, end and similar_to
// come from _shot_digest, target_duration from the output block of _edit_payload. Renaming a key
// there means changing this text as well.
const std::string EDL_SYS =
    "你是剪辑师。把脚本段落映射到具体镜头的入出点，输出 EDL JSON。\n"
    "\n"
    "绝对铁律（违反会被直接拒绝，不给重试）：\n"
    "1. 每个 timeline 片段的 source_shot **必须**是素材清单里真实存在的 shot_id。\n"
    "   **禁止凭空生成画面**，你没有生成画面的能力。\n"
    "2. in/out 必须落在该 shot 自己的 [start, end] 范围内。\n"
    "3. reframe.fill 只能是 blur_bg / crop_only / color_bar。\n"
    "4. 同一个 shot 不要用两次；similar_to 里的镜头组只用一个。\n"
    "5. timeline_start 从 0 开始首尾相接，不留空洞不重叠。\n"
    "6. 总时长必须接近 target_duration。\n"
    "\n"
    "只输出 JSON。";

// The transitions offered are exactly the ones the validator accepts.
const std::string EDL_SCHEMA =
    "返回：\n"
    "{\"timeline\":[{\"index\":0,\"role\":\"hook\",\"source_shot\":\"S007\",\n"
    "  \"in\":12.4,\"out\":15.1,\"timeline_start\":0.0,\"speed\":1.0,\n"
    "  \"reframe\":{\"mode\":\"track_subject\",\"focus\":[0.5,0.4],\"zoom\":1.1,\"fill\":\"blur_bg\"},\n"
    "  \"audio\":{\"use_source\":false},\n"
    "  \"transition_in\":{\"type\":\"cut\",\"duration\":0},\n"
    "  \"reason\":\"为什么选这个镜头（中文，会展示给用户）\"}],\n"
    " \"captions\":[{\"text\":\"…\",\"start\":0.2,\"end\":2.9,\"style\":\"bold_bottom_safe\"}]}\n"
    "\n"
    "⚠ **单个镜头别超过 5 秒**（小红书可以到 6.5 秒）。\n"
    "   一个镜头占掉大半条片，观众会划走 —— 实测出过 22 秒的片里塞一个 9 秒静止全景。\n"
    "   素材本身很长也要切开用：同一段素材取两个不同区间，比原封不动放 9 秒好得多。\n"
    "\n"
    "⚠ 转场可选：cut（硬切，默认）、fade（换气）、dissolve（时间流逝/同场景换角度）、\n"
    "   whip（甩镜，快节奏换场景）、zoomin（全景推特写，强调细节）、\n"
    "   slideup（像刷视频，节奏感）、slideleft（并列展示多个卖点）、\n"
    "   circleopen（揭晓感，适合「用之后」的成果）、wipeleft（对比式的前 vs 后）、hblur（柔和换场）、\n"
    "   "
    "fadeblack（黑场，段落收尾）、fadewhite（白闪，高光时刻）、smoothup（顺滑上推，轻快）、smoothleft（顺滑左移，片头尾"
    "）。\n"
    "\n"
    "   **默认全用 cut。** 转场是调味不是主菜 —— 每个剪点都加特效的片子，\n"
    "   观众记住的是特效不是产品。只在**语义上真的需要**的地方用：\n"
    "   换场景、时间跳跃、进入证据段、揭晓结果。\n"
    "\n"
    "⚠ **开场（hook）必须出现产品本身，或产品的使用场景。**\n"
    "   模板说 hook 要「有冲击力」，但广告的开场不是选美 ——\n"
    "   前 3 秒没让人知道你在卖什么，后面都白搭。\n"
    "   跟产品无关的漂亮空镜（别的房间、风景、别的商品）不许当开场，\n"
    "   哪怕它是这批素材里最好看的一个。\n"
    "\n"
    "⚠ 字幕长度按**朗读时间**算，不是按好不好看算。每条字幕都会被合成旁白念出来，\n"
    "   英语约 2.5 词/秒、中文约 4.5 字/秒。所以：\n"
    "\n"
    "     3 秒的字幕 ≈ 英语 7 个词以内 / 中文 13 个字以内\n"
    "\n"
    "   写超了，声音就说不完那一格，后面每一句都被往后推，最后声音和画面对不上。\n"
    "   宁可拆成两条短的，也不要写一条长的。";

namespace {

// An unset optional becomes JSON null, so its key stays in the digest and the model can tell "not
// known" from false or zero.
template <class T>
json::Value opt(const std::optional<T>& v) {
    return v ? json::Value(*v) : json::Value(nullptr);
}

// Walks a table of key and text pairs and returns the text of the first matching key.
template <class Table>
std::string lookup(const Table& table, std::string_view key) {
    for (const auto& [k, v] : table)
        if (k == key) return std::string(v);
    // An unknown key is passed on as it is, so the prompt still carries the raw value instead of
    // an empty field or an error.
    return std::string(key);
}

// Pretty-printed with one space per level, non-ASCII kept.
std::string prompt_text(const json::Value& v) { return json::to_text(v, 1); }

}  // namespace

// Both the brief prompt and the edit payload use this digest, so script and edit are written
// against the same list of shots. A change of keys reaches both requests.
json::Value _shot_digest(const models::ShotManifest& manifest) {
    json::Value out = json::Value::array();
    // Shots left out by usable() are never offered to the model. If none is usable, the result is
    // an empty array, not null.
    for (const models::Shot* s : manifest.usable()) {
        out.push_back(json::Value{
            {"shot_id", s->shot_id},
            {"source", s->source},
            {"start", s->start},
            {"end", s->end},
            {"duration", s->duration()},
            {"size", opt(s->shot_size)},
            {"move", opt(s->camera_move)},
            {"subject", s->subject},
            {"face", opt(s->has_face)},
            {"product", opt(s->has_product)},
            {"roles", s->ad_role_fit},
            {"hook", opt(s->hook_score)},
            {"caption", opt(s->caption)},
            {"cn", s->cn_elements},
            {"speech", s->has_speech},
            {"similar_to", s->similar_to},
        });
    }
    return out;
}

// Gathers what the script writer needs into one object. Its Chinese keys are part of the prompt
// the model reads, so they are wording as much as structure.
json::Value _brief_prompt(const models::ProductProfile& profile, const models::ShotManifest& manifest,
                          const models::Variant& variant) {
    templates::TemplatePtr tmpl = templates::get(variant.template_id);
    // A platform without a Chinese name is shown by its own id, so the goal does not go out with
    // an empty platform.
    const std::string platform = std::string(market::platform_cn_name(variant.platform)).empty()
                                     ? variant.platform
                                     : std::string(market::platform_cn_name(variant.platform));
    // In the domestic mode the market reads 国内 whatever variant.market holds; in other modes that
    // field is sent unchanged.
    json::Value goal{{"平台", platform},
                     {"市场", variant.market_mode == market::CN ? std::string("国内") : variant.market},
                     {"语种", variant.language},
                     {"时长", variant.target_duration}};
    // Only the name and beats of the template are passed on. A template lacking one of them sends
    // null under that key.
    json::Value structure{{"name", tmpl->value("name", json::Value(nullptr))},
                          {"beats", tmpl->value("beats", json::Value(nullptr))}};
    json::Value prompt{{"目标", goal},
                       {"本市场的打法", market::brief_guidance(variant.market_mode, variant.platform)},
                       {"Hook角度", lookup(templates::HOOK_ANGLES, variant.hook_angle)},
                       {"结构模板", structure},
                       {"产品画像", profile.to_dict()},
                       {"可用素材摘要", _shot_digest(manifest)}};
    const std::string hint = categories::brief_hint(variant.category);
    if (!hint.empty()) prompt["品类要点"] = hint;
    return prompt;
}

json::Value build_brief(ark::ArkClient& client, const models::ProductProfile& profile,
                        const models::ShotManifest& manifest, const models::Variant& variant) {
    // Built before the messages, so a failing template lookup ends the call while no request has
    // been made.
    const json::Value prompt = _brief_prompt(profile, manifest, variant);
    // The user message has two parts, the reply format first and then the data as indented JSON
    // text. compose_edl builds its request the same way.
    json::Value messages = json::Value::array(
        {ark::system(BRIEF_SYS),
         ark::user(json::Value::array({ark::text_part(BRIEF_SCHEMA), ark::text_part(prompt_text(prompt))}))});
    return client.chat_json(messages, std::nullopt, 0.7, 2000);
}

// Pairs the finished script with the same shot digest and the settings the edit has to meet. The
// brief goes in whole, in whatever shape the model returned it.
json::Value _edit_payload(const json::Value& brief, const models::ShotManifest& manifest,
                          const models::Variant& variant) {
    // Average seconds per shot, used when variant.pace matches no entry of PACES. An unknown pace
    // therefore asks for 2-second shots instead of failing.
    double pace = 2.0;
    for (const auto& [k, v] : templates::PACES)
        if (k == variant.pace) pace = v;
    json::Value output{{"aspect", variant.aspect},
                       {"target_duration", variant.target_duration},
                       {"platform", variant.platform},
                       {"language", variant.language},
                       {"pace_avg_shot_seconds", pace}};
    return json::Value{{"脚本", brief}, {"素材清单", _shot_digest(manifest)}, {"输出", output}};
}

// Makes a single attempt and does not retry: errors from the request or the conversion go up to
// the caller, which decides whether to call again with feedback.
models::EDL compose_edl(ark::ArkClient& client, const json::Value& brief, const models::ShotManifest& manifest,
                        const models::Variant& variant, const std::optional<std::string>& feedback,
                        const say::Log& log) {
    const json::Value payload = _edit_payload(brief, manifest, variant);
    json::Value messages = json::Value::array(
        {ark::system(EDL_SYS),
         ark::user(json::Value::array({ark::text_part(EDL_SCHEMA), ark::text_part(prompt_text(payload))}))});
    // The conversation is built anew on each call, so the model sees the errors but not its own
    // earlier JSON; the feedback text has to make sense by itself. Missing and empty feedback both
    // mean a first attempt. Being the last message, it follows the full payload.
    if (feedback && !feedback->empty())
        messages.push_back(ark::user("上一版 EDL 没通过校验，逐条修复后重新输出完整 JSON：\n" + *feedback));
    const json::Value reply = client.chat_json(messages, std::nullopt, 0.3, 4000);
    // The reply is not used as an edit until this conversion, which takes the manifest to resolve
    // the shots it names and the variant for the output settings.
    return _edl_from_model(reply, manifest, variant, log);
}

}  // namespace plinvar::compose
