// Product profile inference and template fit ranking.
#include "planning/plan.hpp"

#include <algorithm>
#include <cmath>

#include "core/num.hpp"
#include "core/text.hpp"
#include "knowledge/template_fits.hpp"
#include "knowledge/templates.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"
#include "services/ark.hpp"

namespace plinvar::plan {

// The prompt asks for null over a guess and for evidence behind each claim. build_profile relies
// on the first: reply_text turns a null into an unset field instead of a text.
const std::string PROFILE_SYS =
    "你是电商运营。根据一批广告素材的镜头描述和口播文本，\n"
    "反推这是什么产品、卖点是什么、给谁用。\n"
    "\n"
    "要求：\n"
    "1. 每条结论都要在 evidence 里注明来自哪个 shot_id 或哪段口播 —— 用户要能核对。\n"
    "2. 拿不准就填 null，**不要编造卖点**。编错的卖点会让整批广告全废。\n"
    "3. 只输出 JSON。";

// build_profile reads these same key names. A key renamed only here raises no error; its field
// just comes back empty. The price_band choices are not checked either, so other text is stored as
// it arrives.
const std::string PROFILE_SCHEMA =
    "返回：\n"
    "{\"category\":\"品类\",\"product_name\":\"品名\",\"brand_name\":null,\n"
    " \"selling_points\":[\"卖点1\",\"卖点2\"],\"pain_points\":[\"痛点1\"],\n"
    " \"target_audience\":\"目标人群\",\"use_scenarios\":[\"场景1\"],\n"
    " \"price_band\":\"low|mid|premium|null\",\n"
    " \"evidence\":[{\"claim\":\"卖点1\",\"from\":\"S007 的产品特写 / 口播「…」\"}]}";

// Scores are meant to judge product against structure only, which is why the payload in
// rank_templates carries no shots or footage counts.
const std::string FIT_SYS =
    "你在帮一个跨境广告剪辑工具挑模板。给定商品画像和一组候选模板，\n"
    "判断每套模板**配不配这个商品**。只看「这种商品适不适合用这种广告结构」，\n"
    "不要考虑素材够不够（那是另一层在管）。严格一点：配不上的直接给 0 分，\n"
    "让它别被选中，好过剪出一条驴唇不对马嘴的广告。只输出 JSON。";

// The "6 is usable" line matches FIT_THRESHOLD in plan.hpp, so the two have to change together.
const std::string FIT_SCHEMA =
    "返回：\n"
    "{\"ranking\":[{\"template_id\":\"…\",\"fit\":0-10,\"why\":\"一句话中文理由\"}]}\n"
    "fit=0 表示完全不配（例如给烤箱用「穿搭展示式」）；\n"
    "fit>=6 表示可以用；10 表示这个品类的首选结构。";

namespace {

// An unset field is sent as an explicit null, so each row of the payload keeps the same keys.
json::Value opt_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

json::Value text_list(const std::vector<std::string>& v) {
    json::Value out = json::Value::array();
    for (const auto& s : v) out.push_back(s);
    return out;
}

// A reply value stored in a text field: texts as they are, null as nothing,
// anything else as its JSON text (the readers expect texts).
std::optional<std::string> reply_text(const json::Value& data, const char* key) {
    auto it = data.find(key);
    // An empty string is not treated as null and comes back as an empty text, so callers test with
    // none_or_empty rather than has_value.
    if (it == data.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    return json::to_line(*it);
}

// The list rule: nothing, null, false, 0 or empty gives an empty list; a list
// is copied; a single value becomes a list of one (not split into characters).
std::vector<json::Value> reply_items(const json::Value& data, const char* key) {
    auto it = data.find(key);
    if (it == data.end() || !json::truthy(*it)) return {};
    if (it->is_array()) return std::vector<json::Value>(it->begin(), it->end());
    // For example, "selling_points": "防水" gives one item holding the whole text.
    return {*it};
}

std::vector<std::string> reply_texts(const json::Value& data, const char* key) {
    std::vector<std::string> out;
    for (const auto& v : reply_items(data, key)) {
        // Only null is skipped inside a list: ["a", null, 3] gives "a" and "3".
        if (v.is_null()) continue;
        out.push_back(v.is_string() ? v.get<std::string>() : json::to_line(v));
    }
    return out;
}

}  // namespace

models::ProductProfile build_profile(ark::ArkClient* client, const models::ShotManifest& manifest,
                                     const std::optional<std::string>& product_url_text, const say::Log& log) {
    // Run::profiling also takes this path, with a null client, after a model call has failed, so
    // it must go on working without any request.
    if (!client) {
        say::emit(log, "  跳过模型，用占位画像");
        models::ProductProfile p;
        p.category = "unknown";
        p.evidence = {json::Value{{"claim", "占位"}, {"from", "--no-model"}}};
        return p;
    }
    json::Value digest = json::Value::array();
    for (const models::Shot* s : manifest.usable())
        digest.push_back(json::Value{{"shot_id", s->shot_id},
                                     {"caption", opt_text(s->caption)},
                                     {"subject", text_list(s->subject)},
                                     {"size", opt_text(s->shot_size)},
                                     {"transcript", opt_text(s->transcript)}});
    json::Value payload = json::Value::object();
    payload["镜头描述"] = std::move(digest);
    // The key itself tells the model that the user's words outrank the footage. It is left out
    // when there is no text, so the model never sees an empty authority.
    if (product_url_text && !product_url_text->empty())
        payload["用户说明（权威，优先于画面推断）"] = text::left(*product_url_text, MAX_USER_TEXT);

    const json::Value msgs = json::Value::array(
        {ark::system(PROFILE_SYS),
         ark::user(json::Value::array({ark::text_part(PROFILE_SCHEMA), ark::text_part(json::to_text(payload, 1))}))});
    const json::Value data = client->chat_json(msgs, std::nullopt, 0.3, 1500);
    // Run::profiling catches this and carries on with the placeholder profile, which it does not
    // store. Accepting a list or bare text here would instead yield an empty profile that gets
    // cached.
    if (!data.is_object()) throw ark::ArkError("模型返回的商品画像不是 JSON 对象");

    models::ProductProfile p;
    // From here on nothing is mandatory: a missing key leaves its field unset or its list empty.
    p.category = reply_text(data, "category");
    p.product_name = reply_text(data, "product_name");
    p.brand_name = reply_text(data, "brand_name");
    p.selling_points = reply_texts(data, "selling_points");
    p.pain_points = reply_texts(data, "pain_points");
    p.target_audience = reply_text(data, "target_audience");
    p.use_scenarios = reply_texts(data, "use_scenarios");
    p.price_band = reply_text(data, "price_band");
    // Evidence stays as raw JSON because its rows are objects with claim and from, which
    // reply_texts would flatten to text.
    p.evidence = reply_items(data, "evidence");

    say::emit(log, "  ⇒ " + (text::none_or_empty(p.category) ? std::string("?") : *p.category) + " / " +
                       (text::none_or_empty(p.product_name) ? std::string("?") : *p.product_name) + " / " +
                       std::to_string(p.selling_points.size()) + " 个卖点（待用户确认一次）");
    // All three must be missing for the warning; a single selling point is enough to silence it.
    // The profile is returned either way.
    if (text::none_or_empty(p.category) && text::none_or_empty(p.product_name) && p.selling_points.empty()) {
        say::emit(log, "  ⚠ 没能从素材里认出任何在卖的商品。");
        say::emit(log, "    这批素材看起来是空镜/场景素材，不是商品素材。");
        say::emit(log, "    做广告至少要有：产品本身的镜头 + 至少一个细节特写。");
    }
    return p;
}

namespace {

std::map<std::string, Fit> all_pass(const std::vector<std::string>& candidates, const std::string& why) {
    // The result is keyed by id, so repeated candidates collapse into one entry. A score of 10
    // clears FIT_THRESHOLD whatever the reason text says.
    std::map<std::string, Fit> out;
    for (const auto& c : candidates) out[c] = Fit{10, why};
    return out;
}

// A row's fit: nothing, null, false, 0 or "" are 0; numbers and numeric text
// are read; anything else (or a value that is not finite) is unreadable.
std::optional<double> row_fit(const json::Value& row) {
    auto it = row.find("fit");
    // Zero and unreadable lead to opposite ends. {"fit": null} returns 0, which is below the
    // threshold, while {"fit": "high"} returns nothing and the template later passes with 10.
    if (it == row.end() || !json::truthy(*it)) return 0.0;
    std::optional<double> v;
    if (it->is_boolean())
        v = 1.0;
    else if (it->is_number())
        v = it->get<double>();
    else if (it->is_string())
        v = num::parse_float(it->get<std::string>());
    // Range is not enforced: a finite 12 or -3 is returned unchanged.
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

}  // namespace

std::map<std::string, Fit> rank_templates(ark::ArkClient* client, const models::ProductProfile& profile,
                                          const std::vector<std::string>& candidates, const say::Log& log) {
    if (!client || candidates.empty()) return all_pass(candidates, "未评估");

    json::Value rows = json::Value::array();
    for (const auto& tid : candidates) {
        // The lookup stands outside the try block below, so an unknown id reaches the caller
        // instead of being turned into a pass.
        const auto t = templates::get(tid);
        rows.push_back(json::Value{
            {"template_id", tid}, {"name", t->value("name", "")}, {"适合", std::string(template_fits::fits_for(tid))}});
    }
    json::Value payload = json::Value::object();
    payload["商品画像"] = json::Value{{"category", opt_text(profile.category)},
                                      {"product_name", opt_text(profile.product_name)},
                                      {"selling_points", text_list(profile.selling_points)},
                                      {"use_scenarios", text_list(profile.use_scenarios)}};
    payload["候选模板"] = std::move(rows);

    json::Value data;
    // Everything thrown in here ends in all_pass, a rejected login included, whereas
    // Run::profiling rethrows that one.
    try {
        const json::Value msgs = json::Value::array(
            {ark::system(FIT_SYS),
             ark::user(json::Value::array({ark::text_part(FIT_SCHEMA), ark::text_part(json::to_text(payload, 1))}))});
        data = client->chat_json(msgs, client->model_lite, 0.2, 900);
        if (!data.is_object()) throw ark::ArkError("模型返回的不是 JSON 对象");
        auto r = data.find("ranking");
        // A missing ranking is tolerated and every candidate is filled in at the end; one that is
        // present but not a list, null included, counts as a failed reply.
        if (r != data.end() && !r->is_array()) throw ark::ArkError("模型返回的 ranking 不是列表");
    } catch (const std::exception& e) {
        say::emit(log, std::string("  ⚠ 模板适配打分失败，全部放行：") + e.what());
        return all_pass(candidates, "打分失败，放行");
    }

    std::map<std::string, Fit> out;
    if (auto r = data.find("ranking"); r != data.end() && r->is_array()) {
        for (const auto& row : *r) {
            if (!row.is_object()) continue;  // unreadable rows count as absent
            auto id = row.find("template_id");
            if (id == row.end() || !id->is_string()) continue;
            const std::string tid = id->get<std::string>();
            // Ids the model made up are ignored, so the map holds candidates only.
            if (std::find(candidates.begin(), candidates.end(), tid) == candidates.end()) continue;
            const auto fit = row_fit(row);
            if (!fit) continue;
            std::string why;
            if (auto w = row.find("why"); w != row.end() && json::truthy(*w))
                why = w->is_string() ? w->get<std::string>() : json::to_line(*w);
            // If the model lists a template twice, the last readable row wins.
            out[tid] = Fit{*fit, why};
        }
    }
    // With candidates A, B and C and a reply scoring A 8 and B 0, C is added here with 10, so the
    // caller finds an entry for each candidate.
    for (const auto& c : candidates)
        if (!out.count(c)) out[c] = Fit{10, "模型未提及，放行"};
    return out;
}

}  // namespace plinvar::plan
