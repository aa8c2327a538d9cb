// The vision model's review of a rendered video as an advertisement: five
// stills and the caption text in, five weighted scores and a verdict out.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "core/error.hpp"
#include "core/num.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "delivery/deliver.hpp"
#include "delivery/deliver_detail.hpp"
#include "model/models_edl.hpp"
#include "services/ark.hpp"

namespace plinvar::deliver {

// Has a vision model judge a rendered video and turns its JSON reply into one weighted score.
// ad_quality_score first settles the cases that need no model call, then clears old stills,
// extracts new ones, and builds the system text with _qc_sys and the user message with _qc_user.
// The reply goes to _score_answer, which checks it, adjusts it for videos made without a call to
// action, and sums the weighted scores. From the stills step on, an exception becomes a Review
// with no score and an error text.
const std::string AD_QC_SYS = std::string(R"txt(你是投放优化师，正在审片。看这条广告的几个关键帧和字幕文案，)txt") +
                              "\n" +
                              R"txt(判断它能不能直接投放。严格、挑剔 —— 宁可拒掉也不要放烂片过去。只输出 JSON。)txt";
// The key names are a contract with _score_answer, which looks up cta_clarity, verdict,
// biggest_problem, one_line and the keys of SCORE_WEIGHTS. A score key renamed here alone would
// read as absent and count as 0.
const std::string AD_QC_SCHEMA =
    std::string(R"txt(返回：)txt") + "\n" +
    std::string(R"txt({"hook_strength":0-10,"narrative_coherence":0-10,"selling_point_clarity":0-10,)txt") + "\n" +
    std::string(R"txt( "cta_clarity":0-10,"feels_like_an_ad":0-10,)txt") + "\n" +
    std::string(R"txt( "verdict":"pass|reject","one_line":"一句话点评（中文）",)txt") + "\n" +
    std::string(R"txt( "biggest_problem":"最大的问题（中文，没有就填 null）"})txt") + "\n" +
    std::string(R"txt(feels_like_an_ad = 10 表示像一条完整广告，0 表示像一堆素材拼在一起。)txt");

namespace {

// Starts with a full stop because _qc_sys appends it directly to the date.
const std::string DATE_RULE =
    R"txt(。证书、检测报告上的⚠ **证书上的日期不用你判**：有效期系统已经逐张核对过，过期的根本不会进片子。你看到的证书都是有效的 —— 不许以日期为由提问题或 reject。（实测你把 2026年3月 判成「未来日期」、把有效期至 2028 年读成已过期，连着误杀了好几条。）日期不晚于今天就是正常的；「有效期至 2029 年」这种**截止日期在未来**是正常的有效期；颁发年份和荣誉年度不一样也正常。只有**截止日期早于今天**（真的过期了）才算问题，其他日期情况不许作为造假或 reject 的理由。)txt";
// These rules only instruct the model. _score_answer enforces the 10 for cta_clarity in code, and
// does so by the EDL's provenance, not by market mode.
const std::string CN_RULES =
    std::string(
        R"txt(国内平台（抖音/快手）**禁止引导站外联系**：私信、加微信、电话、联系方式、链接、看下方都会被判脱离平台、限流。结尾是「点关注 / 看主页 / 进直播间 / 评论区聊 / 欢迎实地考察」就是完整的行动号召，cta_clarity 按合格打分，不许因为没留联系方式扣分。)txt") +
    "\n" +
    R"txt(屏幕上只打口播里的核心词是**刻意的**（合作方要求文字少、和口播一致），评卖点和叙事时看「口播」那一栏，不要因为屏幕字短判断句不完整。)txt" +
    std::string("\n") +
    R"txt(⚠⚠ 这批片子**刻意不加任何行动号召**（客户明确要求，也是平台导流规则）：结尾停在卖点上就是完整的广告。cta_clarity 一律按 10 分，不许因为没有号召 / 没收尾 / 没引导下一步而扣分或 reject，更不许建议加关注、直播间、主页、评论区这类话。)txt";

}  // namespace

namespace {

std::string date_text(std::chrono::year_month_day d) {
    char buf[32];
    // Zero-padded, so 5 March 2026 reads 2026-03-05.
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(d.year()), unsigned(d.month()), unsigned(d.day()));
    return buf;
}

// A value as a complaint reads it: false-like values are empty.
std::string text_form(const json::Value& v) {
    if (!json::truthy(v)) return "";
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return "True";
    if (v.is_number_float()) return num::repr(v.get<double>());
    return json::to_line(v);
}

// One score of the answer as a number; unreadable values raise.
double score_value(const json::Value& answer, std::string_view key) {
    auto it = answer.find(std::string(key));
    // A missing or false-like value counts as 0 instead of raising. _score_answer has by then made
    // sure that the reply holds at least one score.
    if (it == answer.end() || !json::truthy(*it)) return 0.0;
    const json::Value& v = *it;
    std::optional<double> x;
    if (v.is_boolean())
        x = 1.0;
    else if (v.is_number())
        x = v.get<double>();
    else if (v.is_string())
        x = num::parse_float(v.get<std::string>());
    // The finite check keeps NaN and infinity out of the sum, where a single one would spoil the
    // whole score.
    if (!x || !std::isfinite(*x))
        throw std::runtime_error("模型给的 " + std::string(key) + " 不是分数：" + text::left(json::to_line(v), 80));
    return *x;
}

// A score the model gave: 0 is a score, an absent or empty value is none.
bool score_given(const json::Value& answer, std::string_view key) {
    auto it = answer.find(std::string(key));
    // The number test comes first because a plain 0 is false-like and would otherwise look like a
    // missing score.
    return it != answer.end() && (it->is_number() || json::truthy(*it));
}

bool made_without_cta(const models::EDL& edl) {
    const auto& p = edl.provenance;
    if (!p.is_object()) return false;
    auto it = p.find("cta");
    // The exact string "none" is required; a missing key, null or another type means the normal
    // scoring applies.
    return it != p.end() && it->is_string() && it->get<std::string>() == "none";
}

// Removes the stills an earlier review left under this prefix, so a new
// video with the same variant id is never judged on old pictures.
void clear_stills(const fs::path& work_dir, const std::string& prefix) {
    for (std::size_t i = 0; i < STILL_POSITIONS.size(); ++i) {
        char name[16];
        // Gives names such as qc_v1_00.jpg for the prefix qc_v1. The pattern has to stay in step
        // with the names extract_frames uses, or old stills survive.
        std::snprintf(name, sizeof name, "_%02zu.jpg", i);
        std::error_code ec;
        // A file that is not there is no error for this overload, so a first review passes; ec is
        // set when an existing still cannot be removed.
        fs::remove(work_dir / (prefix + name), ec);
        if (ec) throw std::runtime_error("旧的审片截图删不掉：" + ec.message());
    }
}

}  // namespace

std::string _qc_sys(const models::EDL& edl, std::chrono::year_month_day today) {
    // The model is told today's date because the date rule compares expiry dates with it.
    std::string s = AD_QC_SYS + "\n\n今天是 " + date_text(today) + DATE_RULE;
    if (text::lower(edl.output.market_mode) == "cn") s += "\n" + CN_RULES;
    return s;
}

json::Value _qc_user(const models::EDL& edl, const std::vector<fs::path>& stills) {
    std::vector<std::string> lines;
    for (const auto& c : edl.captions)
        lines.push_back("[" + num::repr(c.start) + "-" + num::repr(c.end) + "] " + c.text + "｜" + c.spoken());
    json::Value parts = json::Value::array();
    parts.push_back(ark::text_part(AD_QC_SCHEMA));
    // Each line pairs the on-screen text with the spoken text, since the two may differ and the
    // rules tell the model to judge the story by the spoken column.
    parts.push_back(ark::text_part("字幕文案（屏幕字｜口播）：\n" + text::join(lines, "\n")));
    for (const auto& s : stills) parts.push_back(ark::image_part(s, "low"));
    return ark::user(parts);
}

Review _score_answer(json::Value answer, const models::EDL& edl) {
    if (!answer.is_object())
        throw std::runtime_error("模型返回的不是 JSON 对象：" + text::left(json::to_line(answer), 80));
    // A reply that scores nothing reviewed nothing: counting its gaps as
    // zeros would reject every video and blame the footage.
    const bool scored = std::any_of(SCORE_WEIGHTS.begin(), SCORE_WEIGHTS.end(),
                                    [&](const auto& kw) { return score_given(answer, kw.key); });
    // Has to run before the override below, which writes a number of its own into the answer and
    // would make an empty reply look scored.
    if (!scored) throw std::runtime_error("模型的审片回复里没有分数：" + text::left(json::to_line(answer), 80));
    if (made_without_cta(edl)) {
        // Replaces whatever the model gave: the missing call to action was chosen when the video
        // was made, so it must not cost points.
        answer["cta_clarity"] = 10;
        static const regex::Regex about_ending("号召|CTA|cta|收尾|戛然|转化|下一步|引导|关注|直播间|主页");
        auto text_of = [&](const char* key) {
            auto it = answer.find(key);
            return it == answer.end() ? std::string() : text_form(*it);
        };
        const std::string complaint = text_of("biggest_problem") + text_of("one_line");
        auto verdict = answer.find("verdict");
        // A reject is turned into a pass when the complaint mentions the ending or a call to
        // action. Other rejects stand, and so do the remaining scores.
        if (verdict != answer.end() && *verdict == "reject" && about_ending.search(complaint)) {
            answer["verdict"] = "pass";
            answer["biggest_problem"] = nullptr;
        }
    }
    double sum = 0.0;
    for (const auto& [key, weight] : SCORE_WEIGHTS) {
        const double raw = score_value(answer, key);
        // Scores are 0-10; a reply of 1e308 must not outweigh every other measure.
        const double x = std::clamp(raw, 0.0, 10.0);
        // Written back so that the stored answer agrees with the total: a 12 becomes 10 in both.
        // Values in range keep the form the model gave them.
        if (x != raw) answer[std::string(key)] = x;
        // With a weight of 0.25, a score of 8 would add 2.0.
        sum += x * weight;
    }
    return {num::round_to(sum, 2), std::move(answer)};
}

Review ad_quality_score(ark::ArkClient* client, const std::string& video_path, const models::EDL& edl,
                        const fs::path& work_dir, const Tools& tools) {
    // Checked before probing, so that no tool runs when there is no model to ask.
    if (!client) return {std::nullopt, json::Value{{"note", NO_MODEL_NOTE}}};
    return ad_quality_score(client, probe_video(video_path, tools), video_path, edl, work_dir, tools);
}

Review ad_quality_score(ark::ArkClient* client, const Probed& probed, const std::string& video_path,
                        const models::EDL& edl, const fs::path& work_dir, const Tools& tools) {
    if (!client) return {std::nullopt, json::Value{{"note", NO_MODEL_NOTE}}};
    // An unreadable video gives no score and an empty object; the probe's error text is reported
    // by tech_score.
    if (!probed.probe) return {std::nullopt, json::Value::object()};
    auto failed = [](const std::string& message) { return Review{std::nullopt, json::Value{{"error", message}}}; };
    // The id names the still files.
    if (!is_file_id(edl.variant_id))
        return failed("变体编号「" + text::left(edl.variant_id, 40) + "」不能用作文件名，跳过审片");
    try {
        std::vector<double> times;
        // Positions are fractions of the length: 0.5 of a 20 s video is the still at 10 s.
        for (double pos : STILL_POSITIONS) times.push_back(probed.probe->duration * pos);
        const std::string prefix = "qc_" + edl.variant_id;
        fs::create_directories(work_dir);
        // Must come before extract_frames, which writes under the same prefix.
        clear_stills(work_dir, prefix);
        const auto stills = tools.extract_frames(video_path, times, work_dir, prefix, STILL_WIDTH);
        const json::Value messages =
            json::Value::array({ark::system(_qc_sys(edl, tools.today())), _qc_user(edl, stills)});
        json::Value answer = client->chat_json(messages, std::nullopt, 0.2, REVIEW_MAX_TOKENS);
        return _score_answer(std::move(answer), edl);
    } catch (...) {
        return failed(error::message_of(std::current_exception()));
    }
}

}  // namespace plinvar::deliver
