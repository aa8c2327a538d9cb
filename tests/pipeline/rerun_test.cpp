// A batch stopped at some moment and run again in the same work folder
// delivers what one run to its end does: the same names, verdicts and
// pictures; a Ctrl-C after the checks still stops the batch.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "core/interrupt.hpp"
#include "core/text.hpp"
#include "delivery/naming.hpp"
#include "media/ffmpeg_run.hpp"
#include "model/models_edl.hpp"
#include "pipeline/fixture.hpp"
#include "support/media_gen.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace plinvar::testing {
namespace {

using pipeline::Pipeline;

std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

int reused_lines(const std::vector<std::string>& lines) {
    int n = 0;
    for (const auto& l : lines) n += l.rfind("    ↻ 成片已在：", 0) == 0 ? 1 : 0;
    return n;
}

// Three variants whose videos share every part of their name but the running number.
void plan_alike(Harness& h) {
    for (const char* id : {"V001", "V002", "V003"}) {
        Variant v(id, "pain_first", "lookbook_v1");
        v.base_id = std::string("b") + id;
        h.plan.push_back(v);
    }
    h.composed.insert_or_assign("V001", make_edl(h.plan[0], {{"S001", "a.mp4", 0.0, 3.0}}));
    h.composed.insert_or_assign("V002", make_edl(h.plan[1], {{"S002", "b.mp4", 0.0, 3.0}}));
    h.composed.insert_or_assign("V003",
                                make_edl(h.plan[2], {{"S001", "a.mp4", 0.0, 1.5}, {"S002", "b.mp4", 1.5, 3.0}}));
}

// The batch's own names, as the command line gives them.
void real_naming(Pipeline& p) {
    p.steps.unique_output = [](const fs::path& dir, const EDL& e, const std::string& product) {
        return naming::unique_output(dir, e, product);
    };
}

// The names of V001's video with these running numbers (all three share them but the number).
std::vector<std::string> numbered(Harness& h, const std::vector<int>& numbers) {
    std::vector<std::string> out;
    for (int n : numbers) out.push_back(naming::output_name(h.composed.at("V001"), n));
    return out;
}

// Videos made by a stopped run keep their names and hold them: the videos
// named after them get the next numbers, as in a run to its end.
TEST(Rerun, VideosOfAStoppedRunKeepTheirNumbers) {
    struct Case {
        const char* what;
        const char* stop_render;  // the render the first run is stopped in
        bool stop_in_checks;
        int reused;
    };
    const Case cases[] = {
        {"after the first render", "V002", false, 1},
        {"after two renders", "V003", false, 2},
        {"during the checks", "", true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        plan_alike(h);
        const std::vector<std::string> all = numbered(h, {1, 2, 3});
        {
            Pipeline p = h.make();
            real_naming(p);
            auto render = p.steps.render;
            p.steps.render = [&, render](EDL& e, auto&&... rest) {
                if (e.variant_id == c.stop_render) throw interrupt::Interrupted{};
                return render(e, rest...);
            };
            if (c.stop_in_checks) p.steps.qc_gate = [](auto&&...) -> EDL { throw interrupt::Interrupted{}; };
            EXPECT_THROW(p.run(h.files), interrupt::Interrupted);
            EXPECT_EQ(files_in(p.out_dir), std::vector<std::string>{});
        }
        h.lines.clear();
        Pipeline p = h.make();
        real_naming(p);
        p.run(h.files);
        EXPECT_EQ(reused_lines(h.lines), c.reused) << text::join(h.lines, "\n");
        EXPECT_EQ(files_in(p.out_dir), all) << text::join(h.lines, "\n");
    }
}

// Ctrl-C after the checks, while the videos are filed or the report is
// written, stops the batch: the run ends as interrupted, the output folder
// holds only whole checked videos, and the next run files the rest.
TEST(Rerun, CtrlCAfterTheChecksStopsTheBatch) {
    struct Case {
        const char* what;
        bool at_last_check;  // else while the reshoot list is made
        std::vector<std::string> filed;
        int checks_again;  // verdicts not filed are made again
    };
    const std::vector<std::string> all{"V001_1.mp4", "V002_1.mp4", "V003_1.mp4"};
    const Case cases[] = {
        {"as the last check ends", true, {}, 3},
        {"in the report", false, all, 0},
    };
    ScopedEnv env;
    env.set("PLINVAR_RENDER_WORKERS", "1");  // the checks one by one: V003's is the last
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        plan_alike(h);
        {
            Pipeline p = h.make();
            if (c.at_last_check) {
                p.steps.qc_gate = [gate = p.steps.qc_gate](ark::ArkClient* cl, const std::string& video, EDL e,
                                                           auto&&... rest) {
                    const bool last = e.variant_id == "V003";
                    EDL out = gate(cl, video, std::move(e), rest...);
                    if (last) interrupt::request();
                    return out;
                };
            } else {
                p.steps.reshoot_list = [list = p.steps.reshoot_list](auto&&... a) {
                    interrupt::request();
                    return list(a...);
                };
            }
            EXPECT_THROW(p.run(h.files), interrupt::Interrupted);
            interrupt::clear();
            EXPECT_EQ(files_in(p.out_dir), c.filed);
        }
        const int checks = h.calls["qc"];
        Pipeline p = h.make();
        const auto report = p.run(h.files);
        EXPECT_EQ(h.calls["qc"] - checks, c.checks_again);
        EXPECT_EQ(files_in(p.out_dir), all);
        EXPECT_EQ(report["delivered"], 3);
    }
}

// ---- real renders ----

// What a batch delivered: each video in the output folder with the checksum
// of its decoded pictures, and each variant's verdict as stored.
struct Delivery {
    std::map<std::string, std::string> pictures;
    std::map<std::string, json::Value> verdicts;
};

Delivery delivery_of(const fs::path& work) {
    Delivery o;
    for (const auto& name : files_in(work / "output")) {
        const auto r = ffmpeg::run({ffmpeg::FFMPEG(), "-v", "error", "-i", (work / "output" / name).string(), "-map",
                                    "0:v", "-f", "framemd5", "-"});
        o.pictures[name] = hash::sha256_hex(r.out);
    }
    std::error_code ec;
    for (fs::directory_iterator it(work / "edl", ec), end; !ec && it != end; it.increment(ec)) {
        const json::Value edl = json::parse(files::read_text(it->path()));
        const json::Value& made = edl["provenance"];
        o.verdicts[edl["variant_id"].get<std::string>()] =
            json::Value{{"qc", edl["qc"]}, {"video", made.is_object() ? made.value("video", "") : ""}};
    }
    return o;
}

// Stopped after its first render, run again and stopped in its checks, then
// run to its end in the same work folder, a batch delivers the same files
// under the same names, with the same verdicts and pictures, as one run to
// its end.
TEST(Rerun, StoppedBatchDeliversWhatOneRunDoes) {
    TempDir tmp("pipeline-rerun");
    ScopedEnv env;
    env.clear_services();
    std::vector<std::string> footage;
    fs::create_directories(tmp / "in");
    // Moving pictures, or the shot is judged frozen; enough of them for two
    // cuts. A slow gradient sits on the frozen limit: which side it lands on
    // changes with the encoder's thread count.
    for (const auto& [src, vf] : {std::pair{"testsrc2", ""},
                                  {"testsrc", ""},
                                  {"mandelbrot", ""},
                                  {"testsrc2", "negate"},
                                  {"testsrc2", "hflip,hue=h=90"}}) {
        VideoOptions o;
        o.source = src;
        o.vfilter = vf;
        o.audio = false;
        footage.push_back(
            make_test_video(tmp / "in" / (std::to_string(footage.size()) + ".mp4"), 2.0, "90x160", o).string());
    }
    pipeline::RunOptions opt;
    opt.max_variants = 2;
    std::vector<std::string> lines;
    const say::Log log = [&](const std::string& l) { lines.push_back(l); };
    auto run = [&](const fs::path& work, const std::function<void(Pipeline&)>& adjust) {
        Pipeline p("rerun", work, nullptr, log);
        if (adjust) adjust(p);
        return p.run(footage, opt);
    };
    run(tmp / "whole", {});
    const Delivery whole = delivery_of(tmp / "whole");
    const std::string said = text::join(lines, "\n");
    ASSERT_EQ(whole.pictures.size(), 2u) << said;
    // Two videos alike but for their running number: the second one's is the one to keep.
    ASSERT_TRUE(std::any_of(whole.pictures.begin(), whole.pictures.end(), [](const auto& v) {
        return v.first.find("_02.") != std::string::npos;
    })) << said;

    struct Step {
        const char* what;
        std::function<void(Pipeline&)> stop;  // none: the run goes to its end
        int reused;                           // "↻ 成片已在" lines
    };
    const std::vector<Step> steps = {
        {"stopped after its first render",
         [](Pipeline& p) {
             p.steps.render = [render = p.steps.render, n = 0](auto&&... a) mutable {
                 if (++n == 2) throw interrupt::Interrupted{};
                 return render(a...);
             };
         },
         0},
        {"stopped in its checks",
         [](Pipeline& p) { p.steps.qc_gate = [](auto&&...) -> EDL { throw interrupt::Interrupted{}; }; }, 1},
        {"to its end", {}, 2},
    };
    const fs::path work = tmp / "stopped";
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        lines.clear();
        if (s.stop) {
            EXPECT_THROW(run(work, s.stop), interrupt::Interrupted);
            EXPECT_EQ(files_in(work / "output"), std::vector<std::string>{});
        } else {
            run(work, {});
        }
        EXPECT_EQ(reused_lines(lines), s.reused) << text::join(lines, "\n");
    }
    const Delivery got = delivery_of(work);
    EXPECT_EQ(got.pictures, whole.pictures);
    for (const auto& [variant, verdict] : whole.verdicts) {
        const auto it = got.verdicts.find(variant);
        EXPECT_EQ(it == got.verdicts.end() ? "" : json::to_line(it->second), json::to_line(verdict)) << variant;
    }
}

}  // namespace
}  // namespace plinvar::testing
