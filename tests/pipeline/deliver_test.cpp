// Render with its hard-cut retry, quality gate, rejected twins and the trial cut.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include <fcntl.h>

#include "core/console.hpp"
#include "core/interrupt.hpp"
#include "core/text.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"
#include "pipeline/fixture.hpp"
#include "support/media_gen.hpp"
#include "support/scoped_env.hpp"
#include "support/wait_limit.hpp"

namespace plinvar::testing {
namespace {

using pipeline::Pipeline;
using pipeline::RunOptions;

Variant variant(const std::string& id) {
    Variant v(id, "pain_first", "lookbook_v1");
    v.base_id = "b" + id;
    return v;
}

// Three variants with distinct cuts; the first has a crossfade.
void plan_three(Harness& h) {
    h.plan = {variant("V001"), variant("V002"), variant("V003")};
    auto e1 = make_edl(h.plan[0], {{"S001", "a.mp4", 0.0, 3.0}, {"S002", "b.mp4", 0.0, 3.0}});
    e1.timeline[1].transition_in.type = "fade";
    e1.timeline[1].transition_in.duration = 0.4;
    h.composed.insert_or_assign("V001", e1);
    h.composed.insert_or_assign("V002", make_edl(h.plan[1], {{"S002", "b.mp4", 0.0, 3.0}}));
    h.composed.insert_or_assign("V003", make_edl(h.plan[2], {{"S001", "a.mp4", 0.5, 3.0}}));
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

EDL stored(const fs::path& work, const std::string& vid) {
    for (const auto& e : fs::directory_iterator(work / "edl"))
        if (e.path().filename().string().rfind(vid + "_", 0) == 0) return EDL::from_json(files::read_text(e.path()));
    throw std::runtime_error("no EDL for " + vid);
}

// The hard-cut retry runs only for an edit with a blend: V001 has one and
// succeeds the second time; V002 (one clip) is dropped after its one try.
TEST(Deliver, RetryWithCutsThenDropOnSecondFailure) {
    Harness h;
    plan_three(h);
    h.render_failures = {{"V001", 1}, {"V002", 2}};
    Pipeline p = h.make();
    auto report = p.run(h.files);
    EXPECT_EQ(h.count("    ⚠ 渲染出错（boom）—— 关掉转场重试一次"), 1);
    EXPECT_EQ(h.count("    ✓ 纯硬切版渲染成功"), 1);
    EXPECT_EQ(h.count("    ✗ 渲染失败：boom"), 1);
    EXPECT_EQ(h.calls["render"], 4);
    const EDL e1 = stored(h.work, "V001");
    for (const auto& c : e1.timeline) {
        EXPECT_EQ(c.transition_in.type, "cut");
        EXPECT_EQ(c.transition_in.duration, 0.0);
    }
    EXPECT_EQ(e1.provenance["transitions_downgraded"], true);
    // Nothing half-made stands in the output folder; the failed variant left nothing.
    EXPECT_EQ(names_in(p.out_dir), (std::vector<std::string>{"V001_1.mp4", "V003_1.mp4"}));
    EXPECT_EQ(files::read_text(p.out_dir / "V001_1.mp4"), "video V001");
    EXPECT_EQ(report["delivered"], 2);
    EXPECT_EQ(report["composed"], 3);
    EXPECT_EQ(h.calls["qc"], 2);
    EXPECT_EQ(h.calls["export:t_V001"], 1);
    EXPECT_EQ(h.calls["export:t_V002"], 0);
}

TEST(Deliver, RejectedTwinsAndTheTrialCut) {
    struct Case {
        const char* what;
        std::map<std::string, std::pair<double, bool>> verdicts;
        bool earlier_trial;  // a trial cut of an earlier batch holds the name
        std::vector<std::string> files;
        std::vector<std::string> order;  // deliverables
    };
    const Case cases[] = {
        {"one rejected, others delivered",
         {{"V001", {6.5, true}}, {"V002", {5.0, false}}, {"V003", {8.0, true}}},
         false,
         {"V001_1.mp4", "V002_1.rejected.mp4", "V003_1.mp4"},
         {"V003", "V001"}},
        {"nothing passed: the better 5.8 becomes the trial cut",
         {{"V001", {5.2, false}}, {"V002", {5.8, false}}, {"V003", {5.8, false}}},
         false,
         {"V001_1.rejected.mp4", "V003_1.rejected.mp4", "试剪_勿投_V002_1.mp4"},
         {"V002"}},
        {"an earlier trial cut keeps its name",
         {{"V001", {5.2, false}}, {"V002", {5.8, false}}, {"V003", {5.8, false}}},
         true,
         {"V001_1.rejected.mp4", "V003_1.rejected.mp4", "试剪_勿投_V002_1.mp4", "试剪_勿投_V002_1_2.mp4"},
         {"V002"}},
    };
    for (const auto& c : cases) {
        Harness h;
        plan_three(h);
        h.verdicts = c.verdicts;
        Pipeline p = h.make();
        if (c.earlier_trial) files::write_atomic(p.out_dir / "试剪_勿投_V002_1.mp4", "earlier");
        auto report = p.run(h.files);
        EXPECT_EQ(names_in(p.out_dir), c.files) << c.what;
        std::vector<std::string> order;
        for (const auto& d : report["deliverables"]) order.push_back(d["variant_id"]);
        EXPECT_EQ(order, c.order) << c.what;
        if (c.earlier_trial) {
            EXPECT_EQ(files::read_text(p.out_dir / "试剪_勿投_V002_1.mp4"), "earlier");
        }
        if (c.order.size() == 1) {
            const auto& d = report["deliverables"][0];
            EXPECT_EQ(d["trial_only"], true) << c.what;
            EXPECT_EQ(fs::path(d["file"].get<std::string>()).filename().string().rfind("试剪_勿投_", 0), 0u);
            EXPECT_EQ(h.count("  ⚠ 这批素材出不了能投的广告（最高 5.8分）—— 交一条**试剪**给你看剪辑效果"), 1);
            EXPECT_EQ(h.count("    质检原话：开头太慢"), 1);
            EXPECT_EQ(h.count("    想能投，照下面的补拍清单补几个镜头再跑一次"), 1);
        } else {
            EXPECT_FALSE(h.has_prefix("  ⚠ 这批素材出不了能投的广告"));
        }
    }
}

TEST(Deliver, SkipRenderAndQuick) {
    {
        Harness h;
        plan_three(h);
        Pipeline p = h.make();
        RunOptions o;
        o.skip_render = true;
        auto report = p.run(h.files, o);
        EXPECT_EQ(h.calls["render"], 0);
        EXPECT_EQ(h.calls["qc"], 0);
        EXPECT_EQ(report["composed"], 3);
        EXPECT_EQ(report["delivered"], 0);
        EXPECT_TRUE(names_in(p.out_dir).empty());
        EXPECT_EQ(json::parse(files::read_text(h.work / "state.json"))["stage"], "delivered");
    }
    {
        Harness h;
        plan_three(h);
        h.verdicts = {{"V001", {3.0, false}}, {"V002", {3.0, false}}, {"V003", {3.0, false}}};
        Pipeline p = h.make();
        RunOptions o;
        o.quick = true;
        auto report = p.run(h.files, o);
        EXPECT_EQ(h.enforced, (std::vector<bool>{false, false, false}));
        EXPECT_EQ(report["delivered"], 3);
        EXPECT_FALSE(h.has_prefix("  ⚠ 这批素材出不了能投的广告"));
    }
}

TEST(Deliver, SecondRunKeepsDeliveredVideos) {
    Harness h;
    plan_three(h);
    h.verdicts = {{"V002", {4.0, false}}};
    {
        Pipeline p = h.make();
        p.run(h.files);
    }
    const int renders = h.calls["render"];
    Pipeline p = h.make();
    auto report = p.run(h.files);
    EXPECT_EQ(h.calls["render"], renders);
    EXPECT_EQ(h.count("    ↻ 成片已在：V001_1.mp4"), 1);
    EXPECT_EQ(names_in(p.out_dir), (std::vector<std::string>{"V001_1.mp4", "V002_1.rejected.mp4", "V003_1.mp4"}));
    EXPECT_EQ(report["delivered"], 2);
}

// A video reaches the output folder only once checked (a rejected one as
// its twin): a batch stopped in its checks leaves the folder empty, and the
// next run checks the videos made before without rendering them again.
TEST(Deliver, OutputHoldsOnlyCheckedVideos) {
    Harness h;
    plan_three(h);
    h.verdicts = {{"V002", {4.0, false}}};
    std::mutex mu;
    std::vector<std::string> at_gates;  // what the output folder held at any gate
    auto watched = [&](Pipeline& p, bool stop) {
        p.steps.qc_gate = [&, stop, real = p.steps.qc_gate](auto&&... a) {
            {
                std::lock_guard lock(mu);
                for (auto& n : names_in(p.out_dir)) at_gates.push_back(n);
            }
            if (stop) throw interrupt::Interrupted{};
            return real(std::forward<decltype(a)>(a)...);
        };
    };
    {
        Pipeline p = h.make();
        watched(p, true);
        EXPECT_THROW(p.run(h.files), interrupt::Interrupted);
        EXPECT_EQ(names_in(p.out_dir), std::vector<std::string>{});
    }
    const int renders = h.calls["render"];
    EXPECT_EQ(renders, 3);
    Pipeline p = h.make();
    watched(p, false);
    auto report = p.run(h.files);
    EXPECT_EQ(h.calls["render"], renders);
    EXPECT_EQ(at_gates, std::vector<std::string>{});
    EXPECT_EQ(names_in(p.out_dir), (std::vector<std::string>{"V001_1.mp4", "V002_1.rejected.mp4", "V003_1.mp4"}));
    EXPECT_EQ(report["delivered"], 2);
}

// The gates of several videos run side by side: the first gate finishes
// only after the last one has, yet the run says, files and delivers what a
// one-at-a-time run does, in the same order.
TEST(Deliver, GatesSideBySideAsOneByOne) {
    struct Case {
        const char* what;
        std::map<std::string, std::pair<double, bool>> verdicts;
    };
    const Case cases[] = {
        {"all delivered", {{"V001", {6.5, true}}, {"V002", {9.0, true}}, {"V003", {8.0, true}}}},
        {"one rejected", {{"V001", {7.0, true}}, {"V002", {5.0, false}}, {"V003", {7.0, true}}}},
        {"nothing passed: a trial cut", {{"V001", {5.8, false}}, {"V002", {5.2, false}}, {"V003", {5.8, false}}}},
    };
    struct Outcome {
        std::vector<std::string> lines, names, order;
        std::map<std::string, std::string> stored;
    };
    auto run = [](const Case& c, bool side_by_side) {
        ScopedEnv env;
        env.set("PLINVAR_RENDER_WORKERS", side_by_side ? "3" : "1");
        Harness h;
        plan_three(h);
        h.verdicts = c.verdicts;
        Pipeline p = h.make();
        std::atomic<bool> last_done{false}, waited{false};
        auto gate = p.steps.qc_gate;
        p.steps.qc_gate = [&, gate](ark::ArkClient* client, const std::string& video, EDL e, const ShotManifest& m,
                                    const fs::path& frames, const say::Log& log, bool enforce) {
            if (side_by_side && e.variant_id == "V001") waited = wait_until([&] { return last_done.load(); });
            say::emit(log, "    gate", e.variant_id);
            EDL out = gate(client, video, std::move(e), m, frames, log, enforce);
            say::emit(log, "    gated", out.variant_id);
            if (out.variant_id == "V003") last_done = true;
            return out;
        };
        auto report = p.run(h.files);
        if (side_by_side) {
            EXPECT_TRUE(waited.load()) << c.what << ": the gates did not overlap";
        }
        Outcome o;
        for (const auto& l : h.lines) o.lines.push_back(text::replace_all(l, h.tmp.path().string(), "<tmp>"));
        o.names = names_in(p.out_dir);
        for (const auto& d : report["deliverables"]) o.order.push_back(d["variant_id"]);
        for (const char* vid : {"V001", "V002", "V003"}) {
            o.stored[vid] = text::replace_all(stored(h.work, vid).to_json(), h.tmp.path().string(), "<tmp>");
        }
        return o;
    };
    for (const auto& c : cases) {
        const Outcome serial = run(c, false), parallel = run(c, true);
        EXPECT_EQ(parallel.lines, serial.lines) << c.what;
        EXPECT_EQ(parallel.names, serial.names) << c.what;
        EXPECT_EQ(parallel.order, serial.order) << c.what;
        EXPECT_EQ(parallel.stored, serial.stored) << c.what;
        EXPECT_EQ(serial.names.size(), 3u) << c.what;
        // Each verdict is named, as it no longer follows its own render.
        const auto named = std::find(parallel.lines.begin(), parallel.lines.end(), "    · V002 V002_1.mp4 质检");
        ASSERT_NE(named, parallel.lines.end()) << c.what;
        ASSERT_NE(named + 1, parallel.lines.end()) << c.what;
        EXPECT_EQ(*(named + 1), "    gate V002") << c.what;
    }
}

// One way a video fails, and what the run must say about it.
struct FailureCase {
    const char* what;
    std::vector<std::tuple<std::string, std::string, double, double>> clips;
    bool blend;         // the second clip comes in by a dissolve
    bool real_render;   // else a stand-in writes an unreadable video
    std::string line;   // the line that tells (prefix)
    std::string names;  // the file it names
    bool retried;
    bool tool_words_logged;
    std::string last;  // the run's last word (prefix); "" when it hands a trial cut
};

std::vector<FailureCase> failure_cases() {
    return {
        {"bad segment: the source's data ends early",
         {{"S001", "a.mp4", 0.0, 1.0}, {"S001", "a.mp4", 1.0, 3.5}},
         true,
         true,
         "    ✗ 片段 #1（a.mp4，1.00–3.50s）渲染失败：画面 ",
         "a.mp4",
         true,
         true,
         "剪出的 1 条都没能交付：V001 片段 #1（a.mp4"},
        {"undecodable source",
         {{"S002", "b.mp4", 0.0, 2.0}},
         false,
         true,
         "    ✗ 片段 #0（b.mp4，0.00–2.00s）渲染失败：不是视频文件",
         "b.mp4",
         false,
         true,
         "剪出的 1 条都没能交付：V001 片段 #0（b.mp4"},
        {"quality gate refuses an unreadable video",
         {{"S001", "a.mp4", 0.0, 2.0}},
         false,
         false,
         "      原因：探针失败: ffprobe 读不出 V001_1.mp4",
         "V001_1.mp4",
         false,
         false,
         ""},
    };
}

// One variant over a source whose data ends early, checked by the real gate
// and rendered by the real render or by a stand-in that writes an unreadable video.
Pipeline failing_batch(Harness& h, const FailureCase& c) {
    plinvar::testing::make_half_video(h.files[0], true);
    const fs::path unreadable = plinvar::testing::make_half_video(h.tmp / "nomoov.mp4", false);
    h.plan = {variant("V001")};
    EDL e = make_edl(h.plan[0], c.clips);
    if (c.blend) e.timeline[1].transition_in = {"dissolve", 0.4};
    h.composed.insert_or_assign("V001", e);
    Pipeline p = h.make();
    const pipeline::Steps real = pipeline::real_steps();
    p.steps.qc_gate = real.qc_gate;
    p.steps.attach_audio = [](EDL&, const json::Value&, const fs::path&, const ShotManifest&,
                              const models::ProductProfile&, ark::ArkClient*, const say::Log&) {};
    if (c.real_render)
        p.steps.render = real.render;
    else
        p.steps.render = [unreadable](EDL&, const pipeline::SourceMap&, const fs::path&, const fs::path& out,
                                      const say::Log&, const models::ProductProfile&, const std::vector<fs::path>&) {
            fs::copy_file(unreadable, out, fs::copy_options::overwrite_existing);
        };
    return p;
}

// Runs the batch with the console's second target, the log file, open.
void run_logging_to(Pipeline& p, Harness& h, const fs::path& log_file, json::Value& report) {
    const int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    console::set_file(fd);
    try {
        report = p.run(h.files);
    } catch (...) {
        console::set_file(-1);
        ::close(fd);
        throw;
    }
    console::set_file(-1);
    ::close(fd);
}

// Every line is one line, with no addresses, error kinds or working folder.
void expect_plain_lines(const Harness& h) {
    for (const auto& l : h.lines) {
        EXPECT_EQ(text::strip(l).find('\n'), std::string::npos) << l;
        EXPECT_EQ(l.find("@ 0x"), std::string::npos) << l;
        EXPECT_EQ(l.find("Error"), std::string::npos) << l;
        EXPECT_EQ(l.find(h.tmp.path().string()), std::string::npos) << l;
    }
}

// Nothing made: the last word says which video failed, and where. A refused
// video is still handed over as a trial cut.
void expect_last_word(const json::Value& report, const FailureCase& c, const std::string& all) {
    const std::string why = report.value("nothing_made", std::string());
    if (c.last.empty()) {
        EXPECT_EQ(why, "") << all;
    } else {
        EXPECT_EQ(why.rfind(c.last, 0), 0u) << why << "\n" << all;
    }
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
}

// What a failed render or a refused video says: one line each, naming the
// file by its own name, with no tool tags or addresses and no error kind;
// the tool's own words reach only the log file. The hard-cut retry runs only
// for an edit with a blend, and the run's last word names the video.
TEST(Deliver, FailuresSayWhatHappenedInOneLine) {
    for (const auto& c : failure_cases()) {
        SCOPED_TRACE(c.what);
        Harness h;
        Pipeline p = failing_batch(h, c);
        const fs::path log_file = h.tmp / "run.log";
        json::Value report;
        ASSERT_NO_FATAL_FAILURE(run_logging_to(p, h, log_file, report));

        const std::string all = text::join(h.lines, "\n");
        expect_plain_lines(h);
        bool told = false;
        for (const auto& l : h.lines) told = told || (l.rfind(c.line, 0) == 0 && l.find(c.names) != std::string::npos);
        EXPECT_TRUE(told) << all;
        EXPECT_EQ(h.has_prefix("    ⚠ 渲染出错（"), c.retried) << all;
        const std::string logged = files::read_bytes(log_file);
        EXPECT_EQ(logged.find("@ 0x") != std::string::npos, c.tool_words_logged) << logged;
        expect_last_word(report, c, all);
    }
}

// Without a music service the reuse road's music retry brings nothing: a
// rerun delivers no new file, also after a run stopped after two deliveries.
TEST(Deliver, RerunWithoutMusicServiceDeliversNothingNew) {
    struct Case {
        const char* what;
        bool stop_after_two;  // the first run is interrupted while it renders V003
        bool all_rejected;    // the batch hands over a trial cut
        int renders_on_rerun;
        int already_there;  // "↻ 成片已在" lines of the rerun
        std::vector<std::string> names;
        int delivered;
    };
    const std::vector<std::string> three{"V001_1.mp4", "V002_1.mp4", "V003_1.mp4"};
    const Case cases[] = {
        {"finished batch", false, false, 0, 3, three, 3},
        {"stopped after two deliveries", true, false, 1, 2, three, 3},
        {"trial cut", false, true, 0, 3, {"V002_1.rejected.mp4", "V003_1.rejected.mp4", "试剪_勿投_V001_1.mp4"}, 1},
    };
    for (const auto& c : cases) {
        Harness h;
        plan_three(h);
        if (c.all_rejected) h.verdicts = {{"V001", {3.0, false}}, {"V002", {3.0, false}}, {"V003", {3.0, false}}};
        auto no_music = [&](pipeline::Pipeline& p) {
            p.steps.attach_audio = [&](EDL&, const json::Value&, const fs::path&, const ShotManifest&,
                                       const models::ProductProfile&, ark::ArkClient*,
                                       const say::Log&) { ++h.calls["attach_audio"]; };
        };
        {
            Pipeline p = h.make();
            no_music(p);
            if (c.stop_after_two) {
                auto real = p.steps.render;
                p.steps.render = [real](EDL& e, const pipeline::SourceMap& m, const fs::path& w, const fs::path& out,
                                        const say::Log& l, const models::ProductProfile& pr,
                                        const std::vector<fs::path>& r) {
                    if (e.variant_id == "V003") throw interrupt::Interrupted{};
                    return real(e, m, w, out, l, pr, r);
                };
                EXPECT_THROW(p.run(h.files), interrupt::Interrupted) << c.what;
            } else {
                p.run(h.files);
            }
        }
        const fs::path out = h.work / "output";
        std::map<std::string, std::pair<std::string, fs::file_time_type>> before;
        for (const auto& n : names_in(out)) before[n] = {files::read_text(out / n), fs::last_write_time(out / n)};
        const int renders = h.calls["render"];
        h.lines.clear();

        Pipeline p = h.make();
        no_music(p);
        auto report = p.run(h.files);
        EXPECT_EQ(h.calls["render"] - renders, c.renders_on_rerun) << c.what;
        int there = 0;
        for (const auto& l : h.lines) there += l.rfind("    ↻ 成片已在：", 0) == 0 ? 1 : 0;
        EXPECT_EQ(there, c.already_there) << c.what;
        EXPECT_EQ(names_in(out), c.names) << c.what;
        for (const auto& [n, old] : before) {
            EXPECT_EQ(files::read_text(out / n), old.first) << c.what << " " << n;
            EXPECT_EQ(fs::last_write_time(out / n), old.second) << c.what << " " << n;
        }
        EXPECT_EQ(report["delivered"], c.delivered) << c.what;
    }
}

// A video is checked from its file whichever run checks it: the check
// right after its render and the check of a rerun that finds it waiting (the
// first run stopped once its check was done, before the filing) give one
// verdict. A grainy still comes out of the encoder frozen: both say so.
TEST(Deliver, OneVerdictWhicheverRunChecks) {
    Harness h;
    VideoOptions grainy;
    grainy.vfilter = "loop=loop=-1:size=1,noise=alls=3:allf=t";
    grainy.encoder_args = {"-qp", "0"};
    make_test_video(h.files[0], 1.0, "320x180", grainy);
    h.plan = {variant("V001")};
    h.composed.insert_or_assign("V001", make_edl(h.plan[0], {{"S001", "a.mp4", 0.0, 1.0}}));
    std::vector<models::QC> verdicts;
    auto real = [&](Pipeline& p, bool stop) {
        const pipeline::Steps steps = pipeline::real_steps();
        p.steps.render = steps.render;
        p.steps.qc_gate = [&, stop, gate = steps.qc_gate](auto&&... a) {
            EDL e = gate(a...);
            verdicts.push_back(e.qc);
            if (stop) throw interrupt::Interrupted{};
            return e;
        };
        p.steps.attach_audio = [](EDL&, const json::Value&, const fs::path&, const ShotManifest&,
                                  const models::ProductProfile&, ark::ArkClient*, const say::Log&) {};
    };
    {
        Pipeline p = h.make();
        real(p, true);
        EXPECT_THROW(p.run(h.files), interrupt::Interrupted);
    }
    Pipeline p = h.make();
    real(p, false);
    p.run(h.files);
    EXPECT_TRUE(h.has_prefix("    ↻ 成片已在："));
    ASSERT_EQ(verdicts.size(), 2u);
    const models::QC &fresh = verdicts[0], &waited = verdicts[1];
    ASSERT_TRUE(fresh.tech_score && waited.tech_score);
    EXPECT_EQ(*waited.tech_score, *fresh.tech_score);
    EXPECT_EQ(json::Value(waited.compliance_flags), json::Value(fresh.compliance_flags));
    EXPECT_TRUE(waited == fresh);
    EXPECT_TRUE(stored(h.work, "V001").qc == fresh);
    bool frozen = false;
    for (const auto& f : fresh.compliance_flags)
        frozen = frozen || f.value("detail", std::string()).starts_with("冻帧占比 ");
    EXPECT_TRUE(frozen) << json::Value(fresh.compliance_flags).dump();
}

// The batch process is killed while it renders the second variant; a second
// run finishes the batch without touching the first video.
TEST(Deliver, SurvivesAKillDuringRendering) {
    Harness h;
    plan_three(h);
    const fs::path flag = h.tmp / "rendering_V002";
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Pipeline p = h.make();
        auto real = p.steps.render;
        p.steps.render = [&](EDL& e, const pipeline::SourceMap& m, const fs::path& w, const fs::path& out,
                             const say::Log& l, const models::ProductProfile& pr, const std::vector<fs::path>& r) {
            if (e.variant_id == "V002") {
                files::write_atomic(out, "half a video");
                files::write_atomic(flag, "");
                for (;;) pause();
            }
            return real(e, m, w, out, l, pr, r);
        };
        p.run(h.files);
        _exit(0);
    }
    plinvar::testing::wait_until([&] { return fs::exists(flag); }, std::chrono::seconds(30),
                                 std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(flag));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // The first video waits for its check beside its render: the output
    // folder holds no video that was not checked.
    const fs::path out = h.work / "output";
    const fs::path held = h.work / "render" / "V001" / "V001_1.mp4";
    EXPECT_TRUE(names_in(out).empty());
    const std::string first = files::read_text(held);
    const auto first_time = fs::last_write_time(held);

    Pipeline p = h.make();
    auto report = p.run(h.files);
    EXPECT_EQ(files::read_text(out / "V001_1.mp4"), first);
    EXPECT_EQ(fs::last_write_time(out / "V001_1.mp4"), first_time);
    EXPECT_EQ(h.calls["render"], 2);  // V002 and V003 only, in this process
    EXPECT_EQ(report["delivered"], 3);
    // No partial file under a delivery name.
    for (const auto& name : names_in(out)) {
        if (name[0] == '.') continue;
        EXPECT_NE(files::read_text(out / name), "half a video") << name;
    }
    EXPECT_EQ(names_in(out).size(), 3u);
}

// A full disk stops the whole batch at the first sign, before the analysis
// when the room is already short, with one line; no video fails in its turn.
// What killed runs left in the output folder is swept first.
TEST(Deliver, AFullDiskStopsTheBatchOnce) {
    struct Case {
        const char* what;
        std::uintmax_t free_mb;
        bool render_meets_it;
        int understood, rendered;
    };
    const std::vector<Case> cases = {
        {"short before the start", 10, false, 0, 0},
        {"met by the first render", 100000, true, 1, 1},
    };
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string stale = ".plinvar-" + std::to_string(gone) + "-3.part";
    const std::string alive = ".plinvar-1-3.part";  // init always runs
    for (const auto& c : cases) {
        Harness h;
        plan_three(h);
        const fs::path out = h.work / "output";
        fs::create_directories(out);
        for (const auto& n : {stale, alive}) files::write_atomic(out / n, "half");
        files::set_free_space_reader([&](const fs::path&) { return c.free_mb << 20; });
        Pipeline p = h.make();
        if (c.render_meets_it)
            p.steps.render = [&](EDL&, const pipeline::SourceMap&, const fs::path&, const fs::path& o, const say::Log&,
                                 const models::ProductProfile&, const std::vector<fs::path>&) {
                ++h.calls["render"];
                throw files::DiskFull(o.parent_path(), std::uintmax_t{1} << 20);
            };
        try {
            p.run(h.files);
            ADD_FAILURE() << c.what << ": the batch went on";
        } catch (const files::DiskFull& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("磁盘满了：")) << e.what();
        }
        files::set_free_space_reader({});
        EXPECT_EQ(h.calls["understand"], c.understood) << c.what;
        EXPECT_EQ(h.calls["render"], c.rendered) << c.what;
        EXPECT_FALSE(h.has_prefix("    ✗ 渲染失败")) << c.what;
        EXPECT_FALSE(h.has_prefix("    ⚠ 渲染出错")) << c.what;
        EXPECT_FALSE(fs::exists(out / stale)) << c.what;
        EXPECT_TRUE(fs::exists(out / alive)) << c.what;
    }
}

}  // namespace
}  // namespace plinvar::testing
