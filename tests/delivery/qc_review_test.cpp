// The model's advertising review and the QC gate.
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "delivery/deliver.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_measure.hpp"
#include "media/ffmpeg_probe.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "support/chat_standin.hpp"
#include "support/media_gen.hpp"

namespace plinvar::deliver {
namespace {

using Lines = std::vector<std::string>;
using std::chrono::year_month_day;

// The date is fixed because the prompt prints it. The tools return it from `today`, and
// StandinRoads rebuilds the expected prompt with the same constant, so its comparison does not
// depend on the day the test runs.
constexpr year_month_day kToday{std::chrono::year(2026), std::chrono::month(3), std::chrono::day(5)};

// Media layer stand-in: a fixed probe, clean measurements, stills written as
// small files; the technical score is steered through the caption audit.
struct Fake {
    // The gate rows with weight 0 expect a technical score of exactly 10.0, so this default length
    // has to stay clear of the length deductions. `video_duration` reports the same number, which
    // keeps picture and sound equally long.
    double duration = 30.0;
    bool unreadable = false;
    std::size_t stills = 5;
    bool extract_times_out = false;
    compose::AuditProblem problem{"", "", 0.0};  // weight 0: none
    // A log of the probe and still-extraction calls in the order they happen. An empty log proves
    // that the media layer was not touched for either of them. The measuring lambdas do not write
    // to it.
    std::vector<std::string> calls;
    std::vector<double> times;

    // The lambdas that read settings or write logs capture `this`, not a copy. The `Fake`
    // therefore has to outlive the returned tools, and a field changed after this call still
    // changes what they report.
    Tools tools() {
        Tools t;
        // One worker keeps the fake calls in a fixed sequence, and the plain vectors that log them
        // have no lock.
        t.workers = 1;
        t.today = [] { return kToday; };
        t.probe = [this](const fs::path&) {
            // The call is logged before the throw, so a failed probe leaves its trace too.
            calls.push_back("probe");
            if (unreadable) throw ffmpeg::FfmpegError("ffprobe 读不出");
            ffmpeg::Probe p;
            p.duration = duration;
            return p;
        };
        // Only the sharpness is set, well above the 0.6 at which a picture counts as soft. The
        // other figures keep their defaults, so a row's technical score moves through `problem`
        // and not through the picture.
        t.measure_segment = [](const fs::path&, double, double) {
            ffmpeg::Measurements m;
            m.sharpness = 0.9;
            return m;
        };
        t.loudness = [](const fs::path&) { return std::optional<double>(-14.0); };
        t.video_duration = [this](const fs::path&) { return std::optional<double>(duration); };
        t.audit_captions = [this](const models::EDL&) {
            std::vector<compose::AuditProblem> out;
            // A weight above zero becomes the deduction: 4.5 gives a technical score of 10 - 4.5 =
            // 5.5. With weight 0 the list stays empty, so there is neither a deduction nor a flag.
            if (problem.weight > 0) out.push_back(problem);
            return out;
        };
        t.audit_pace = [](const models::EDL&) { return std::vector<compose::AuditProblem>{}; };
        t.extract_frames = [this](const fs::path&, const std::vector<double>& ts, const fs::path& dir,
                                  const std::string& prefix, int width) {
            calls.push_back("extract " + prefix + " " + std::to_string(width));
            // The requested times are stored before the possible time-out, so they can be compared
            // whatever the extraction then does.
            times = ts;
            if (extract_times_out) throw ffmpeg::ToolTimeout("ffmpeg 超时（120 秒）");
            std::vector<fs::path> out;
            for (std::size_t i = 0; i < stills; ++i) {
                // The names follow the pattern `qc_V001_00.jpg`, the same one the real extraction
                // leaves behind in the fresh-stills test. The literal 0 before the index keeps two
                // digits as long as fewer than ten stills are asked for.
                fs::path p = dir / (prefix + "_0" + std::to_string(i) + ".jpg");
                files::write_atomic(p, "jpeg" + std::to_string(i));
                out.push_back(p);
            }
            return out;
        };
        return t;
    }
};

// The variant id V001 ends up in the still names, and the mode picks both the prompt's rules and
// the compliance tables. The gate tests pass "intl" so that English copy can raise flags.
models::EDL review_edl(const std::string& mode = "cn") {
    models::EDL e("p", "V001", "T1");
    e.output.market_mode = mode;
    return e;
}

// The arguments follow the order hook, narrative, selling point, cta, feels-like-an-ad. The
// verdict is a pass without a complaint, so a test that wants a rejection has to overwrite those
// keys itself.
json::Value scores(double h, double n, double s, double c, double f) {
    return json::Value{{"hook_strength", h}, {"narrative_coherence", n},  {"selling_point_clarity", s},
                       {"cta_clarity", c},   {"feels_like_an_ad", f},     {"verdict", "pass"},
                       {"one_line", "还行"}, {"biggest_problem", nullptr}};
}

// The review's prompt: today's date for the certificates, the domestic
// platforms' rules in the domestic mode only (in any letter case), an answer
// form that asks for every weighted score, and the captions with what is said.
TEST(Review, PromptCarriesTheDateTheModeRulesAndEveryScore) {
    // The "intl" prompt has no domestic rules, which makes it the baseline that the mode table
    // below compares against.
    const std::string general = _qc_sys(review_edl("intl"), kToday);
    EXPECT_NE(general.find("今天是 2026-03-05。"), std::string::npos) << general;
    // A second date in another year shows that the date comes from the argument: the first date
    // must be gone, not merely joined by the new one.
    constexpr year_month_day kNewYearsEve{std::chrono::year(2025), std::chrono::month(12), std::chrono::day(31)};
    const std::string earlier = _qc_sys(review_edl("intl"), kNewYearsEve);
    EXPECT_NE(earlier.find("今天是 2025-12-31。"), std::string::npos) << earlier;
    EXPECT_EQ(earlier.find("2026-03-05"), std::string::npos) << earlier;

    struct Case {
        std::string mode;
        bool domestic;
    };
    // "cnx" guards against a prefix match, and the empty mode shows that a missing setting does
    // not switch the domestic rules on.
    for (const auto& c : std::vector<Case>{{"cn", true}, {"CN", true}, {"intl", false}, {"", false}, {"cnx", false}}) {
        const std::string sys = _qc_sys(review_edl(c.mode), kToday);
        // `rfind` with position 0 can match only at the very start, so this is a test that the
        // general prompt is a prefix. It holds for the domestic modes too, where text follows it.
        EXPECT_EQ(sys.rfind(general, 0), 0u) << c.mode;  // the rules only add to the general prompt
        EXPECT_EQ(sys.find("禁止引导站外联系") != std::string::npos, c.domestic) << c.mode;
        EXPECT_EQ(sys.find("cta_clarity 一律按 10 分") != std::string::npos, c.domestic) << c.mode;
    }

    auto e = review_edl();
    // With no stills the message has just two text parts, the answer form and the captions. Stills
    // come after them, which is why later tests count 2 plus the number of images.
    auto user = _qc_user(e, {});
    ASSERT_EQ(user["content"].size(), 2u);
    const std::string form = user["content"][0]["text"];
    for (const auto& s : SCORE_WEIGHTS)
        EXPECT_NE(form.find("\"" + std::string(s.key) + "\""), std::string::npos) << s.key;
    for (const char* key : {"\"verdict\"", "\"one_line\"", "\"biggest_problem\""})
        EXPECT_NE(form.find(key), std::string::npos) << key;
    // Without captions the heading is still sent and nothing follows it, so the second part keeps
    // its place.
    EXPECT_EQ(user["content"][1]["text"], "字幕文案（屏幕字｜口播）：\n");

    e.captions.emplace_back("省电", 0.0, 2.4);
    // The padding around the voice text must be trimmed in the prompt. The second caption has no
    // voice text, so its shown text is repeated after the bar.
    e.captions.back().voice_text = "  一晚只要一度电 ";
    // The end time 12.35 must be printed in full and not cut to one decimal, while a whole number
    // such as 0.0 keeps its decimal.
    e.captions.emplace_back("静音", 2.4, 12.35);
    user = _qc_user(e, {});
    EXPECT_EQ(user["content"][1]["text"],
              "字幕文案（屏幕字｜口播）：\n[0.0-2.4] 省电｜一晚只要一度电\n[2.4-12.35] 静音｜静音");
}

TEST(Review, AnswerTable) {
    struct Case {
        std::string name;
        json::Value answer;
        // When set, the edit is marked as having no call to action. The cta score is then held at
        // 10 and complaints about a missing ending no longer count.
        bool no_cta;
        double score;
        json::Value detail;  // null: the answer unchanged
    };
    // The answer is taken by value, so `base` and the two rejected answers stay unchanged while
    // rows derive variants from them. An existing key is overwritten and a new one is added.
    auto with = [](json::Value a, const json::Value& more) {
        for (auto& [k, v] : more.items()) a[k] = v;
        return a;
    };
    // The rows pin down the weights. A 6 for the hook alone gives 2.1, so its weight is 0.35; the
    // others come out as 0.15, 0.2, 0.1 and 0.2. This answer is then 2.8 + 1.05 + 1.2 + 0.5 + 1.8
    // = 7.35.
    const json::Value base = scores(8, 7, 6, 5, 9);
    // This complaint is about the ending, so an edit without a call to action may turn it into a
    // pass. The next one is about the light, which such an edit does not excuse.
    const json::Value reject_cta = with(base, {{"verdict", "reject"}, {"biggest_problem", "结尾没有号召"}});
    const json::Value reject_light = with(base, {{"verdict", "reject"}, {"biggest_problem", "光线太暗"}});
    // Where the edit has no call to action, the cta score rises from 5 to 10 and adds 5 × 0.1,
    // taking 7.35 to 7.85. In the text row `true` counts as 1: 7.5 × 0.2 + 1 × 0.1 + 10 × 0.2 =
    // 3.6. The stored detail keeps the text and the boolean as they came but shows a number held
    // to the range.
    const std::vector<Case> cases = {
        {"weights", base, false, 7.35, nullptr},
        {"all tens", scores(10, 10, 10, 10, 10), false, 10.0, nullptr},
        {"another mix", scores(9, 8, 8, 10, 9), false, 8.75, nullptr},
        {"a missing score counts 0", {{"verdict", "pass"}, {"hook_strength", 6}}, false, 2.1, nullptr},
        {"a zero is a score", {{"verdict", "pass"}, {"hook_strength", 0}}, false, 0.0, nullptr},
        {"text and out-of-range scores",
         {{"selling_point_clarity", " 7.5 "}, {"feels_like_an_ad", 12}, {"cta_clarity", true}},
         false,
         3.6,
         {{"selling_point_clarity", " 7.5 "}, {"feels_like_an_ad", 10.0}, {"cta_clarity", true}}},
        {"huge and negative scores are held to 0-10",
         {{"hook_strength", 1e308}, {"narrative_coherence", -5}, {"feels_like_an_ad", "1e300"}},
         false,
         5.5,
         {{"hook_strength", 10.0}, {"narrative_coherence", 0.0}, {"feels_like_an_ad", 10.0}}},
        {"false-like values count 0",
         {{"hook_strength", ""},
          {"narrative_coherence", json::Value::array()},
          {"selling_point_clarity", false},
          {"cta_clarity", nullptr},
          {"feels_like_an_ad", 5}},
         false,
         1.0,
         nullptr},
        {"complaint about the ending turns into a pass", reject_cta, true, 7.85,
         with(reject_cta, {{"cta_clarity", 10}, {"verdict", "pass"}, {"biggest_problem", nullptr}})},
        {"complaint in one_line, upper-case CTA", with(reject_light, {{"one_line", "缺 CTA"}}), true, 7.85,
         with(reject_light,
              {{"one_line", "缺 CTA"}, {"cta_clarity", 10}, {"verdict", "pass"}, {"biggest_problem", nullptr}})},
        {"mixed-case Cta is no match", with(reject_light, {{"one_line", "缺 Cta"}}), true, 7.85,
         with(reject_light, {{"one_line", "缺 Cta"}, {"cta_clarity", 10}})},
        {"other complaints stay rejected", reject_light, true, 7.85, with(reject_light, {{"cta_clarity", 10}})},
        {"a pass only gets the full cta score", base, true, 7.85, with(base, {{"cta_clarity", 10}})},
        {"Reject is not reject", with(reject_cta, {{"verdict", "Reject"}}), true, 7.85,
         with(reject_cta, {{"verdict", "Reject"}, {"cta_clarity", 10}})},
        {"cta other than none leaves the answer alone", reject_cta, false, 7.35, nullptr},
    };
    for (const auto& c : cases) {
        auto e = review_edl();
        // The choice hangs on the exact value "none" in the provenance. The other value stands for
        // an edit that does have a call to action.
        e.provenance["cta"] = c.no_cta ? "none" : "点关注";
        const auto [score, detail] = _score_answer(c.answer, e);
        // The comparison is exact, without a tolerance, so the weighted sum must come out as the
        // very double written in the row and carry no trailing noise.
        EXPECT_EQ(score, c.score) << c.name;
        EXPECT_EQ(detail, c.detail.is_null() ? c.answer : c.detail) << c.name;
    }
}

// A reply that scores nothing is no review, whatever else it holds: never a
// row of zeros that rejects the video.
TEST(Review, ReplyWithoutScoresIsNoReview) {
    const std::vector<std::pair<std::string, json::Value>> cases = {
        {"empty object", json::Value::object()},
        {"nested keys only", {{"category", {{"a", json::Value::array()}}}}},
        {"a verdict alone", {{"verdict", "reject"}, {"biggest_problem", "素材太差"}}},
        {"only empty values", {{"hook_strength", ""}, {"cta_clarity", nullptr}, {"feels_like_an_ad", false}}},
    };
    for (const auto& [name, answer] : cases) {
        // Both settings are tried because "none" fills in a cta score of 10. That filled-in score
        // must not make an otherwise empty answer look like a review worth 1.0.
        for (const bool no_cta : {false, true}) {
            auto e = review_edl();
            e.provenance["cta"] = no_cta ? "none" : "点关注";
            // The exception is what lets the callers tell "no review" from a real score of zero:
            // `ad_quality_score` reports it as an error without a score, and the gate falls back
            // to the technical score.
            EXPECT_THROW(_score_answer(answer, e), std::runtime_error) << name << " no_cta=" << no_cta;
        }
    }
}

TEST(Review, StandinRoads) {
    testing::TempDir dir("review");
    testing::ChatStandin chat;
    const std::string video = (dir / "out.mp4").string();
    struct Case {
        std::string name;
        // Prepares the row before the call: it may change the fake media layer, queue replies or
        // failures, and edit the EDL.
        std::function<void(Fake&, testing::ChatStandin&, models::EDL&)> set;
        std::optional<double> score;
        json::Value detail;    // null: only an "error" key is checked
        std::size_t requests;  // chat requests the case makes
        // The default matches the number of stills `Fake` writes. A row that lowers `stills` has
        // to lower this as well.
        std::size_t images = 5;
    };
    const std::vector<Case> cases = {
        {"answer scored", [](Fake&, testing::ChatStandin& c, models::EDL&) { c.reply(scores(8, 7, 6, 5, 9)); }, 7.35,
         scores(8, 7, 6, 5, 9), 1},
        {"repair turn",
         [](Fake&, testing::ChatStandin& c, models::EDL&) {
             // Text that is not JSON earns one repair turn, hence two requests. The second reply
             // is then scored like a first one, and the failed attempt leaves no mark in the
             // detail.
             c.reply("不是 JSON");
             c.reply(scores(10, 10, 10, 10, 10));
         },
         10.0, scores(10, 10, 10, 10, 10), 2},
        {"two bad replies",
         [](Fake&, testing::ChatStandin& c, models::EDL&) {
             // After a second unreadable reply there is no third request. The result has no score
             // and a fixed error text.
             c.reply("不是 JSON");
             c.reply("还不是");
         },
         std::nullopt,
         {{"error", "模型两次都没返回合法 JSON"}},
         2},
        {"service error", [](Fake&, testing::ChatStandin& c, models::EDL&) { c.fail(500); }, std::nullopt, nullptr, 1},
        {"reply not an object",
         [](Fake&, testing::ChatStandin& c, models::EDL&) {
             // The array is valid JSON of the wrong shape. That does not lead to a repair turn, so
             // the count stays at one request.
             c.reply(json::Value::array({1, 2}));
         },
         std::nullopt, nullptr, 1},
        {"reply without scores", [](Fake&, testing::ChatStandin& c, models::EDL&) { c.reply(json::Value::object()); },
         std::nullopt, nullptr, 1},
        {"score not a number",
         [](Fake&, testing::ChatStandin& c, models::EDL&) {
             // Text that cannot be read as a number makes the whole answer an error. Compare " 7.5
             // " in the answer table, which is accepted.
             c.reply({{"hook_strength", "很好"}});
         },
         std::nullopt, nullptr, 1},
        {"two stills",
         [](Fake& f, testing::ChatStandin& c, models::EDL&) {
             // Fewer stills than positions is no failure: the review goes ahead with the two it
             // has.
             f.stills = 2;
             c.reply(scores(1, 1, 1, 1, 1));
         },
         1.0, scores(1, 1, 1, 1, 1), 1, 2},
        {"still extraction times out",
         [](Fake& f, testing::ChatStandin&, models::EDL&) { f.extract_times_out = true; },
         std::nullopt,
         {{"error", "ffmpeg 超时（120 秒）"}},
         0},
        {"unprobeable video", [](Fake& f, testing::ChatStandin&, models::EDL&) { f.unreadable = true; }, std::nullopt,
         json::Value::object(), 0},
        {"id that cannot name a file", [](Fake&, testing::ChatStandin&, models::EDL& e) { e.variant_id = "../V001"; },
         std::nullopt, nullptr, 0},
    };
    for (const auto& c : cases) {
        Fake fake;
        auto e = review_edl();
        c.set(fake, chat, e);
        const std::size_t before = chat.srv.request_count();
        const auto [score, detail] = ad_quality_score(chat.client.get(), video, e, dir.path(), fake.tools());
        EXPECT_EQ(score, c.score) << c.name;
        if (c.detail.is_null()) {
            // The wording of these errors is left open. What matters is that the detail holds a
            // single key with a message that is not empty.
            EXPECT_TRUE(detail.is_object() && detail.size() == 1 && detail.contains("error") &&
                        !detail["error"].get<std::string>().empty())
                << c.name << " " << detail;
        } else {
            EXPECT_EQ(detail, c.detail) << c.name;
        }
        // This has to stop the test, because the lines below index into the recorded requests.
        // With a wrong count they would look at another row's request or past the end.
        ASSERT_EQ(chat.srv.request_count() - before, c.requests) << c.name;
        if (c.requests > 0) {
            // The last request of the row, which for a repair turn is the second one. It must
            // carry the same limits, model and system prompt as the first.
            const auto body = chat.bodies().back();
            EXPECT_EQ(body["max_tokens"], 800) << c.name;
            EXPECT_EQ(body["model"], "m-pro") << c.name;
            // The review's own prompt and answer form, as built for this video.
            EXPECT_EQ(body["messages"][0], ark::system(_qc_sys(e, kToday))) << c.name;
            // The parts are counted on the row's first request, the one that carries the stills,
            // and not on a repair turn.
            const auto parts = testing::ChatStandin::user_parts(chat.bodies()[before]);
            ASSERT_EQ(parts.size(), 2 + c.images) << c.name;
            EXPECT_EQ(parts[0], _qc_user(e, {})["content"][0]["text"]);
            EXPECT_EQ(parts.back(), c.images ? "<image low>" : parts[1]);
        }
    }
}

TEST(Review, NoClientAndStillTimes) {
    Fake fake;
    testing::TempDir dir("review");
    // Without a client the function returns before it touches the video, so the path need not
    // exist and the call log stays empty.
    const auto [score, detail] = ad_quality_score(nullptr, "/x.mp4", review_edl(), dir.path(), fake.tools());
    EXPECT_EQ(score, std::nullopt);
    EXPECT_EQ(detail, json::Value({{"note", "--no-model，跳过广告质量打分"}}));
    EXPECT_TRUE(fake.calls.empty());

    testing::ChatStandin chat;
    chat.set_fallback_empty();
    // The results are dropped, since these calls are made for the times they pass on. The
    // positions are fractions of the probed length, so a length of 0.0 turns them all into 0.0 and
    // the extraction is still asked for.
    for (double duration : {10.0, 0.0}) {
        fake.duration = duration;
        ad_quality_score(chat.client.get(), "/x.mp4", review_edl(), dir.path(), fake.tools());
        std::vector<double> want;
        for (double p : STILL_POSITIONS) want.push_back(duration * p);
        EXPECT_EQ(fake.times, want);
    }
    // The prefix is built from the variant id, and 512 is the width asked for.
    EXPECT_EQ(fake.calls.back(), "extract qc_V001 512");
}

// A re-rolled batch numbers its variants from V001 again: the review of the
// new video must never be shown the old video's stills.
TEST(Review, NewVideoWithTheSameIdGetsFreshStills) {
    testing::TempDir dir("review");
    // Two plain colours guarantee different image data, so a still left over from the first run
    // would be noticed.
    const fs::path red = testing::make_still_image(dir / "red.png", "160x90", "color=c=red");
    const fs::path blue = testing::make_still_image(dir / "blue.png", "160x90", "color=c=blue");
    testing::ChatStandin chat;
    chat.set_fallback_empty();
    const fs::path frames = dir / "frames";
    // No tools are passed, so the real media layer runs. Both calls share the frames directory and
    // the id V001, which makes them write to the same file name.
    ad_quality_score(chat.client.get(), red.string(), review_edl(), frames);
    ad_quality_score(chat.client.get(), blue.string(), review_edl(), frames);
    const auto bodies = chat.bodies();
    ASSERT_EQ(bodies.size(), 2u);
    const auto& first = bodies[0]["messages"][1]["content"];
    const auto& second = bodies[1]["messages"][1]["content"];
    // Two text parts and one still, so index 2 is the picture in both requests.
    ASSERT_EQ(second.size(), 3u);
    EXPECT_NE(first[2], second[2]);
    EXPECT_EQ(second[2], ark::image_part(frames / "qc_V001_00.jpg"));

    // Stills of positions the new extraction does not make are gone too.
    Fake fake;
    fake.stills = 2;
    // Index 3 lies beyond the two stills the fake makes, so nothing overwrites this file. It goes
    // away only if the review clears old stills of this id first; otherwise it could be sent along
    // as a fifth part.
    files::write_atomic(frames / "qc_V001_03.jpg", "old");
    ad_quality_score(chat.client.get(), "/x.mp4", review_edl(), frames, fake.tools());
    EXPECT_EQ(testing::ChatStandin::user_parts(chat.bodies().back()).size(), 4u);
    EXPECT_FALSE(fs::exists(frames / "qc_V001_03.jpg"));
}

// ---- the gate ----

TEST(Gate, DecisionTable) {
    const std::string cover = "遮挡、重构图避开，或换镜头";
    struct Case {
        std::string name;
        double tech_weight;                // caption audit weight: tech = 10 - weight
        std::optional<json::Value> reply;  // none: no client
        bool enforce = true;
        std::vector<std::string> captions;  // intl copy
        bool music = false;
        Lines lines;
        bool delivered = true;
        // Counts the copy problems alone. A blocking flag about music raises the total in the
        // printed line but not this number.
        std::size_t copy_fixes = 0;
    };
    // The weights add up to 1, so giving every score the same value makes the review score equal
    // to that value.
    auto reply = [](double s, const char* verdict = "pass", json::Value problem = nullptr) {
        auto a = scores(s, s, s, s, s);
        a["verdict"] = verdict;
        a["biggest_problem"] = problem;
        return a;
    };
    // With a review, overall is 0.4 × tech + 0.6 × ad: 8.0 and 7.0 give 3.2 + 4.2 = 7.4. At 6.04
    // the video passes and at 5.8 it fails, while a tech score of 5.5 fails although overall is
    // 6.4. The reason named is the model's problem first, then a blocking flag, then a technical
    // flag, and last a general sentence.
    const std::vector<Case> cases = {
        {"pass", 2.0, reply(7.0), true, {}, false, {"    ✓ 交付  tech=8.0 ad=7.0 overall=7.4"}},
        {"tech below its bar",
         4.5,
         reply(7.0),
         true,
         {},
         false,
         {"    ✗ 淘汰  tech=5.5 ad=7.0 overall=6.4", "      原因：字幕：问题"},
         false},
        {"weak review carried by tech",
         0.0,
         reply(3.4),
         true,
         {},
         false,
         {"    ✓ 交付  tech=10.0 ad=3.4 overall=6.04"}},
        {"no client: tech alone, bounds inclusive",
         4.0,
         std::nullopt,
         true,
         {},
         false,
         {"    ✓ 交付  tech=6.0 overall=6.0"}},
        {"reject with a problem",
         1.0,
         reply(9.0, "reject", "开头太弱"),
         true,
         {},
         false,
         {"    ✗ 淘汰  tech=9.0 ad=9.0 overall=9.0", "      原因：开头太弱"},
         false},
        {"an odd reply is no review",
         1.0,
         json::Value::array({1}),
         true,
         {},
         false,
         {"    ✓ 交付  tech=9.0 overall=9.0"}},
        {"a reply without scores is no review",
         1.0,
         json::Value::object(),
         true,
         {},
         false,
         {"    ✓ 交付  tech=9.0 overall=9.0"}},
        {"a reply of empty keys is no review",
         1.0,
         json::Value{{"category", {{"a", json::Value::array()}}}},
         true,
         {},
         false,
         {"    ✓ 交付  tech=9.0 overall=9.0"}},
        {"trial: no review, delivered",
         8.0,
         std::nullopt,
         false,
         {},
         false,
         {"    ✓ 交付（试剪）  tech=2.0 overall=2.0"}},
        {"trial with a copy fix",
         0.0,
         std::nullopt,
         false,
         {"the best"},
         false,
         {"    ✓ 交付（试剪）  ⚠ 1 处文案要改才能投  tech=10.0 overall=10.0 合规拦截:1"},
         true,
         1},
        {"two copy fixes",
         0.0,
         reply(8.0),
         true,
         {"the best", "guaranteed"},
         false,
         {"    ✓ 交付  ⚠ 2 处文案要改才能投  tech=10.0 ad=8.0 overall=8.8 合规拦截:2"},
         true,
         2},
        {"unlicensed music is no copy fix",
         0.0,
         reply(8.0),
         true,
         {"the best"},
         true,
         {"    ✓ 交付  ⚠ 1 处文案要改才能投  ⚠ 1 处画面/配乐问题要处理才能投  tech=10.0 ad=8.0 overall=8.8 合规拦截:2"},
         true,
         1},
        {"rejected: a blocking flag before tech flags",
         1.0,
         reply(2.0, "pass", ""),
         true,
         {"the best"},
         false,
         {"    ✗ 淘汰  tech=9.0 ad=2.0 overall=4.8 合规拦截:1", "      原因：最高级断言：「the best」"},
         false,
         1},
        {"rejected with nothing to name",
         0.0,
         reply(3.0, "pass", ""),
         true,
         {},
         false,
         {"    ✗ 淘汰  tech=10.0 ad=3.0 overall=5.8", "      原因：综合分不够"},
         false},
    };
    testing::TempDir dir("gate");
    testing::ChatStandin chat;
    for (const auto& c : cases) {
        Fake fake;
        fake.problem = {"caption_drift", "问题", c.tech_weight};
        // A reply is queued only when the row also passes a client; without one it would stay in
        // the queue for a later row.
        if (c.reply) chat.reply(*c.reply);
        const std::size_t before = chat.srv.request_count();
        models::EDL e = review_edl("intl");
        for (const auto& t : c.captions) e.captions.emplace_back(t, 0.0, 1.0);
        if (c.music) e.music.path = "bgm.mp3";
        // A leftover from an earlier run of the gate. The gate has to replace the list and not add
        // to it, or the rows that expect no copy fix would count one.
        e.qc.needs_copy_fix.push_back({{"detail", "old"}});
        Lines lines;
        auto& out = qc_gate(
            c.reply ? chat.client.get() : nullptr, "/x/out.mp4", e, models::ShotManifest("p"), dir.path(),
            [&](const std::string& l) { lines.push_back(l); }, c.enforce, fake.tools());
        // The gate works on the caller's EDL in place and returns a reference to that same object.
        EXPECT_EQ(&out, &e);
        EXPECT_EQ(lines, c.lines) << c.name;
        EXPECT_EQ(e.qc.delivered, c.delivered) << c.name;
        EXPECT_EQ(e.qc.enforced, c.enforce) << c.name;
        EXPECT_EQ(e.qc.needs_copy_fix.size(), c.copy_fixes) << c.name;
        EXPECT_EQ(chat.srv.request_count() - before, c.reply && c.enforce ? 1u : 0u) << c.name;
        // A trial run must leave the review fields unset, so that nobody takes a missing review
        // for a score of zero.
        if (!c.enforce) {
            EXPECT_EQ(e.qc.ad_score, std::nullopt);
            EXPECT_EQ(e.qc.note, std::nullopt);
            EXPECT_EQ(e.qc.biggest_problem, std::nullopt);
        }
    }
}

TEST(Gate, RecordsFlagsAndCopyFixes) {
    Fake fake;
    // One point for this problem and one for the length, 30 seconds against a target of 60, leave
    // a technical score of 8.0. Overall is then 0.4 × 8 + 0.6 × 7 = 7.4.
    fake.problem = {"caption_drift", "漂移", 1.0};
    testing::ChatStandin chat;
    auto answer = scores(7, 7, 7, 7, 7);
    answer["one_line"] = "节奏不错";
    chat.reply(answer);
    models::EDL e = review_edl("intl");
    e.captions.emplace_back("the best", 0.0, 1.0);
    e.output.target_duration = 60.0;  // a second technical flag
    testing::TempDir dir("gate");
    qc_gate(chat.client.get(), "/x/out.mp4", e, models::ShotManifest("p"), dir.path(), {}, true, fake.tools());
    const auto& qc = e.qc;
    EXPECT_EQ(qc.tech_score, 8.0);
    EXPECT_EQ(qc.ad_score, 7.0);
    EXPECT_EQ(qc.overall, 7.4);
    EXPECT_EQ(qc.note, "节奏不错");
    EXPECT_EQ(qc.biggest_problem, std::nullopt);
    // The order is part of the result: compliance flags come first, then the technical ones as
    // warnings, in the order `tech_score` lists them, with the length before the captions.
    EXPECT_EQ(qc.compliance_flags,
              (std::vector<json::Value>{{{"level", "block"},
                                         {"rule", "absolute_claim"},
                                         {"detail", "最高级断言：「the best」"},
                                         {"fix", "改写为可验证的具体表述"}},
                                        {{"level", "warn"}, {"rule", "tech"}, {"detail", "成片 30.0s 偏离目标 60.0s"}},
                                        {{"level", "warn"}, {"rule", "tech"}, {"detail", "字幕：漂移"}}}));
    // A copy fix keeps just the detail and the fix of the blocking flag. Warnings such as the two
    // technical ones do not get in.
    EXPECT_EQ(qc.needs_copy_fix,
              (std::vector<json::Value>{{{"detail", "最高级断言：「the best」"}, {"fix", "改写为可验证的具体表述"}}}));
    EXPECT_TRUE(qc.delivered);
    EXPECT_FALSE(qc.degraded_delivery);
}

}  // namespace
}  // namespace plinvar::deliver
