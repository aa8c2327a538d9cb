// The QC gate: the three judges of one rendered video, the verdict kept in
// the EDL, and the verdict line.
#include "core/console.hpp"
#include "core/num.hpp"
#include "core/progress.hpp"
#include "delivery/deliver.hpp"
#include "delivery/deliver_detail.hpp"
#include "media/ffmpeg_paths.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"

namespace plinvar::deliver {

namespace {

// Only wording can be fixed by changing the caption copy; a watermark, a QR
// code or unlicensed music needs the picture or the music changed.
bool is_copy_rule(const json::Value& f) {
    const auto rule = f.value("rule", std::string());
    return rule == "cn_ad_law" || rule == "absolute_claim" || rule == "health_claim";
}

std::optional<std::string> entry_text(const json::Value& detail, const char* key) {
    auto it = detail.find(key);
    if (it == detail.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    return json::to_line(*it);
}

std::string number(std::optional<double> x) { return x ? num::repr(*x) : "None"; }

}  // namespace

models::EDL& qc_gate(ark::ArkClient* client, const std::string& video_path, models::EDL& edl,
                     const models::ShotManifest& manifest, const fs::path& work_dir, const say::Log& log, bool enforce,
                     const Tools& tools) {
    // One probe serves both the measurement and the review.
    const Probed probed = probe_video(video_path, tools);
    const std::vector<json::Value> compliance = compliance_check(edl, manifest);
    progress::fraction(0.1);

    TechScore tech;
    Review review{std::nullopt, json::Value::object()};
    std::vector<std::function<void()>> judges{[&] { tech = tech_score(probed, video_path, edl, tools); }};
    // The review waits on the network while the measurement decodes.
    if (enforce) judges.push_back([&] { review = ad_quality_score(client, probed, video_path, edl, work_dir, tools); });
    detail::run_all(judges, tools.workers);
    progress::fraction(1.0);

    const auto& [tech_value, tech_flags] = tech;
    const auto& [ad_score, review_detail] = review;
    std::vector<const json::Value*> blocking;
    for (const auto& f : compliance)
        if (f.value("level", std::string()) == "block") blocking.push_back(&f);
    const double overall = ad_score ? num::round_to(0.4 * tech_value + 0.6 * *ad_score, 2) : tech_value;

    auto& qc = edl.qc;
    qc.tech_score = tech_value;
    qc.ad_score = ad_score;
    qc.overall = overall;
    qc.compliance_flags = compliance;
    for (const auto& t : tech_flags)
        qc.compliance_flags.push_back({{"level", "warn"}, {"rule", "tech"}, {"detail", t}});
    qc.note = entry_text(review_detail, "one_line");
    qc.biggest_problem = entry_text(review_detail, "biggest_problem");
    qc.enforced = enforce;
    auto verdict = review_detail.find("verdict");
    const bool pass =
        overall >= OVERALL_PASS && tech_value >= TECH_PASS && !(verdict != review_detail.end() && *verdict == "reject");
    qc.delivered = enforce ? pass : true;
    qc.needs_copy_fix.clear();
    std::size_t other_blocks = 0;
    for (const auto* f : blocking) {
        if (is_copy_rule(*f))
            qc.needs_copy_fix.push_back({{"detail", (*f)["detail"]}, {"fix", (*f)["fix"]}});
        else
            ++other_blocks;
    }

    std::string mark = qc.delivered ? std::string("✓ 交付") + (enforce ? "" : "（试剪）") : "✗ 淘汰";
    if (qc.delivered && !qc.needs_copy_fix.empty())
        mark += "  ⚠ " + std::to_string(qc.needs_copy_fix.size()) + " 处文案要改才能投";
    if (qc.delivered && other_blocks > 0)
        mark += "  ⚠ " + std::to_string(other_blocks) + " 处画面/配乐问题要处理才能投";
    // Without a review there is no ad score to show: the overall is the tech score.
    std::string line = "    " + mark + "  tech=" + num::repr(tech_value) +
                       (ad_score ? " ad=" + number(ad_score) : std::string()) + " overall=" + num::repr(overall);
    if (!blocking.empty()) line += " 合规拦截:" + std::to_string(blocking.size());
    if (log) log(line);

    if (!qc.delivered) {
        std::string reason = "综合分不够";
        if (qc.biggest_problem && !qc.biggest_problem->empty())
            reason = *qc.biggest_problem;
        else if (!blocking.empty())
            reason = blocking.front()->value("detail", std::string());
        else if (!tech_flags.empty())
            reason = tech_flags.front();
        // One line with the video's own name; tool tags and addresses left out.
        if (log) log("      原因：" + ffmpeg::user_message(reason, video_path));
    }
    return edl;
}

}  // namespace plinvar::deliver
