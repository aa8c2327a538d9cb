/*
 * Builds a run's set of steps on top of the real ones, then overwrites groups of them with lambdas
 * that read and write the fields of one harness object. Tests fill the public fields first, run
 * the pipeline that make() hands out, and then check counters, log lines and files in a temporary
 * folder. The lambdas hold a pointer to the harness and read its fields at call time, so a field
 * may still change after make() but before run(). For the same reason the harness must outlive its
 * pipelines and stay at one address.
 */
#pragma once
// A batch run with every outside stage replaced by a scripted stand-in:
// counted calls, recorded log lines, shots and EDLs made from small tables.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "media/ffmpeg_probe.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"
#include "pipeline/pipeline.hpp"
#include "support/temp_dir.hpp"

namespace plinvar::testing {

namespace fs = std::filesystem;
using models::EDL;
using models::Shot;
using models::ShotManifest;
using models::Variant;

// The defaults give a usable three-second shot; pass false last for one that the filters should
// treat as rejected.
inline Shot make_shot(const std::string& id, const std::string& source, double start = 0.0, double end = 3.0,
                      bool usable = true) {
    Shot s(id, source, start, end);
    s.usable = usable;
    return s;
}

// A one-clip-per-shot EDL for the variant over the given shots.
inline EDL make_edl(const Variant& v, const std::vector<std::tuple<std::string, std::string, double, double>>& clips) {
    // The project id "t" is the same one that make() gives the pipeline.
    EDL e("t", v.variant_id, v.template_id);
    e.output.aspect = v.aspect;
    e.output.language = v.language;
    e.output.platform = v.platform;
    // Running position on the timeline: two clips of 3 s each are placed at 0 and 3, whatever
    // their in points in the source are.
    double t = 0.0;
    int i = 0;
    for (const auto& [shot, src, in, out] : clips) {
        models::Clip c(i++, "broll", shot, src, in, out, t);
        t += out - in;
        e.timeline.push_back(c);
    }
    return e;
}

// Member order matters here: tmp is declared before work because work's initialiser uses it.
struct Harness {
    TempDir tmp{"pipeline"};
    fs::path work = tmp / "work";
    std::vector<std::string> lines;
    std::map<std::string, int> calls;
    // Full paths, while shots name their source by file name alone. The member shares its name
    // with the files namespace, but lookup before :: ignores variables, so files::write_atomic
    // still compiles inside the struct.
    std::vector<std::string> files;
    // Shots the stand-in understanding returns (sources are file names).
    std::vector<Shot> shots;
    // Empty by default, so a test that wants any video must add its variants here.
    std::vector<Variant> plan;
    // EDL the stand-in composition returns per variant id (default: one clip per usable shot).
    std::map<std::string, EDL> composed;
    bool scan_throws = false;
    int scan_checked = 0;
    // When left empty the profile's product name is not set at all, which differs from setting it
    // to an empty string.
    std::string product_name;
    // Quality verdicts by variant id (overall, delivered); default 8.0 delivered.
    std::map<std::string, std::pair<double, bool>> verdicts;
    // Render attempts that fail, by variant id.
    std::map<std::string, int> render_failures;
    // One entry per gate call, in the order the calls took the lock, which need not be the order
    // of the variants.
    std::vector<bool> enforced;
    std::mutex gate_mu;  // the gates of several videos run side by side

    Harness() {
        fs::create_directories(tmp / "src");
        for (const char* name : {"a.mp4", "b.mp4"}) {
            const fs::path p = tmp / "src" / name;
            // A hundred letters, not decodable video: a step that opens these files for real would
            // fail, so probing has to stay replaced.
            files::write_atomic(p, std::string(100, 'x'));
            files.push_back(p.string());
        }
        // The sources match the names of the two files above, which is how shots and source map
        // find each other.
        shots = {make_shot("S001", "a.mp4", 0, 3), make_shot("S002", "b.mp4", 0, 3)};
    }

    say::Log log() {
        // Appends without a lock, so lines keep the order in which they were logged.
        return [this](const std::string& l) { lines.push_back(l); };
    }

    // Matches whole lines, including leading spaces and symbols; use has_prefix when the tail of
    // the line varies.
    int count(const std::string& line) const { return static_cast<int>(std::count(lines.begin(), lines.end(), line)); }
    bool has_prefix(const std::string& prefix) const {
        for (const auto& l : lines)
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }

    // Understanding returns `shots`; the contact scan may be told to throw.
    void understanding_steps(pipeline::Steps& s) {
        s.check_tools = [this] { ++calls["check_tools"]; };
        s.understand = [this](const std::string& pid, const std::vector<std::string>& fs_, const fs::path& work_,
                              ark::ArkClient*, bool, const say::Log&) {
            ++calls["understand"];
            // Copies the shots at the moment of the call, so shots pushed after make() are still
            // seen.
            understand::Result r{ShotManifest(pid, shots), {}};
            // The map is built from the files passed in and not from the shots, so a file without
            // any shot gets an entry too.
            for (const auto& f : fs_) r.source_map.emplace_back(fs::path(f).filename().string(), f);
            files::write_atomic(work_ / "shot_manifest.json", r.manifest.to_json());
            return r;
        };
        s.build_profile = [this](ark::ArkClient*, const ShotManifest&, const std::optional<std::string>&,
                                 const say::Log&) {
            ++calls["profile"];
            models::ProductProfile p;
            if (!product_name.empty()) p.product_name = product_name;
            return p;
        };
        s.scan = [this](ShotManifest&, const pipeline::SourceMap&, const fs::path&, ark::ArkClient*, const say::Log&,
                        const std::string& brand) {
            ++calls["scan"];
            // The brand becomes part of the key, so a test can check which brand the scan received
            // as well as how often it ran.
            calls["brand:" + brand]++;
            // Thrown after counting, so a failed scan still shows up in calls.
            if (scan_throws) throw std::runtime_error("模型挂了");
            return contact::ScanResult{scan_checked, 0};
        };
    }

    // The matrix is `plan`; every source probes as 1080x1920 and no speech service is up.
    void planning_steps(pipeline::Steps& s) {
        s.plan_matrix = [this](const ShotManifest&, plan::MatrixOptions) {
            ++calls["plan"];
            plan::Matrix m;
            m.variants = plan;
            return m;
        };
        s.probe = [](const fs::path&) {
            ffmpeg::Probe p;
            p.width = 1080;
            p.height = 1920;
            return p;
        };
        s.speech_available = [] { return false; };
        s.tts_engine = [](const std::optional<std::string>&, const std::optional<std::string>&) {
            return std::string("eleven_v3");
        };
    }

    // Composition returns `composed` or one clip per usable shot; validation always passes.
    void editing_steps(pipeline::Steps& s) {
        s.attach_audio = [this](EDL& e, const json::Value&, const fs::path&, const ShotManifest&,
                                const models::ProductProfile&, ark::ArkClient*, const say::Log&) {
            ++calls["attach_audio"];
            // Sets a path only; this step creates no such file.
            e.music.path = "music.mp3";
        };
        s.validate = [this](EDL&, const ShotManifest&, const std::optional<json::Value>& beats) {
            // Two keys tell the calls apart: with template beats the count goes to validate_beats,
            // without them to validate.
            ++calls[beats ? "validate_beats" : "validate"];
            models::Validation v;
            v.passed = true;
            v.attempts = 1;
            return v;
        };
        s.without_contacts = [](const ShotManifest& m, const say::Log&, const std::string&, std::string*) { return m; };
        s.compose = [this](ark::ArkClient*, const json::Value&, const ShotManifest& m, const Variant& v,
                           const say::Log&) {
            ++calls["compose"];
            // A prepared EDL goes out exactly as stored, without a check against the manifest that
            // was passed in.
            if (auto it = composed.find(v.variant_id); it != composed.end()) return it->second;
            std::vector<std::tuple<std::string, std::string, double, double>> clips;
            for (const auto* s : m.usable()) clips.emplace_back(s->shot_id, s->source, s->start, s->end);
            return make_edl(v, clips);
        };
        s.log_edl = [](const EDL&, const ShotManifest&, const say::Log&) {};
    }

    // Renders fail as `render_failures` says; the gate gives the `verdicts`.
    void delivery_steps(pipeline::Steps& s) {
        s.unique_output = [](const fs::path& dir, const EDL& e, const std::string& product) {
            // Counts up until neither the delivered nor the rejected name is taken: with
            // V001_1.rejected.mp4 in the folder and no product, the next name is V001_2.mp4.
            for (int i = 1;; ++i) {
                const std::string stem =
                    e.variant_id + (product.empty() ? "" : "_" + product) + "_" + std::to_string(i);
                if (!fs::exists(dir / (stem + ".mp4")) && !fs::exists(dir / (stem + ".rejected.mp4")))
                    return dir / (stem + ".mp4");
            }
        };
        s.render = [this](EDL& e, const pipeline::SourceMap&, const fs::path& work_dir, const fs::path& out,
                          const say::Log&, const models::ProductProfile&, const std::vector<fs::path>&) {
            ++calls["render"];
            fs::create_directories(work_dir);
            // Written before the failure check, so a failing attempt leaves a partial file at the
            // output path, as a broken render can.
            files::write_atomic(out, "partial");
            // A value of 2 makes the first two attempts throw and the third succeed. A variant
            // without an entry gets a zero from operator[] and never fails.
            if (render_failures[e.variant_id] > 0) {
                --render_failures[e.variant_id];
                throw std::runtime_error("boom");
            }
            files::write_atomic(out, "video " + e.variant_id);
        };
        s.export_timeline = [this](const EDL&, const pipeline::SourceMap&, const fs::path&, const std::string& stem) {
            ++calls["export:" + stem];
        };
        s.qc_gate = [this](ark::ArkClient*, const std::string& video, EDL e, const ShotManifest&, const fs::path&,
                           const say::Log&, bool enforce) {
            // Held until the lambda returns, so the counter and the list of flags are updated
            // together for each video.
            std::lock_guard lock(gate_mu);
            ++calls["qc"];
            enforced.push_back(enforce);
            // The video must already be on disk when the gate is called.
            EXPECT_TRUE(fs::exists(video)) << video;
            auto it = verdicts.find(e.variant_id);
            const auto [overall, ok] = it == verdicts.end() ? std::pair<double, bool>{8.0, true} : it->second;
            e.qc.overall = overall;
            // A failing verdict blocks delivery only when enforced: {5.0, false} with enforce off
            // still counts as delivered, and then no problem text is set.
            e.qc.delivered = ok || !enforce;
            e.qc.enforced = enforce;
            if (!e.qc.delivered) e.qc.biggest_problem = "开头太慢";
            return e;
        };
    }

    // The reshoot list echoes what it is given.
    void reporting_steps(pipeline::Steps& s) {
        s.reshoot_list = [this](const ShotManifest&, const json::Value& dropped, int planned, int delivered,
                                const json::Value& copy_fixes, const json::Value& never_used, const json::Value&,
                                const std::string&, const json::Value&, const json::Value&) {
            ++calls["reshoot"];
            // Returning the arguments under plain keys lets a test read from reshoot.json what the
            // pipeline passed in.
            return json::Value{{"planned", planned},
                               {"delivered", delivered},
                               {"dropped", dropped},
                               {"copy_fixes", copy_fixes},
                               {"never_used", never_used}};
        };
        s.reshoot_text = [](const json::Value&) { return std::string("补拍清单"); };
    }

    pipeline::Steps steps() {
        // Starts from the real steps, so a step that none of the groups below replaces keeps its
        // real behaviour. Tests that reach one, such as the clone build, must replace it
        // themselves.
        pipeline::Steps s = pipeline::real_steps();
        understanding_steps(s);
        planning_steps(s);
        editing_steps(s);
        delivery_steps(s);
        reporting_steps(s);
        return s;
    }

    pipeline::Pipeline make(const std::optional<fs::path>& out = std::nullopt) {
        pipeline::Pipeline p("t", work, nullptr, log(), out);
        // Assigned after construction; a test can then override single steps on the returned
        // pipeline before it calls run().
        p.steps = steps();
        return p;
    }
};

}  // namespace plinvar::testing
