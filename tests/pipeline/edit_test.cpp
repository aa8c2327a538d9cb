// The per-variant edit: reuse, sibling, clone and compose roads, drops.
#include <gtest/gtest.h>

#include "knowledge/templates.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"
#include "pipeline/fixture.hpp"
#include "services/ark.hpp"

namespace plinvar::testing {
namespace {

using pipeline::Pipeline;
using pipeline::RunOptions;

Variant variant(const std::string& id, const std::string& base, const std::string& aspect = "9:16",
                const std::string& tmpl = "lookbook_v1") {
    Variant v(id, "pain_first", tmpl);
    v.base_id = base;
    v.aspect = aspect;
    return v;
}

RunOptions compose_only() {
    RunOptions o;
    o.skip_render = true;
    return o;
}

// A missing edl folder gives an empty list instead of an exception. Directory order is
// unspecified, so the sort keeps at(0) and the lookup in stored_edl stable.
std::vector<fs::path> edl_files(const fs::path& work) {
    std::vector<fs::path> out;
    if (fs::exists(work / "edl"))
        for (const auto& e : fs::directory_iterator(work / "edl")) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// Matches on the id plus an underscore, so V001 can't pick up a file of V0010. Throwing when
// nothing matches makes the test fail there rather than go on with a default EDL.
EDL stored_edl(const fs::path& work, const std::string& vid) {
    for (const auto& p : edl_files(work))
        if (p.filename().string().rfind(vid + "_", 0) == 0) return EDL::from_json(files::read_text(p));
    throw std::runtime_error("no EDL file for " + vid);
}

// Without a client no brief is asked for; with one, the brief is handed to compose. A brief that
// throws costs one warning, and compose still runs with the client but with an empty brief.
TEST(Edit, ComposeRoadWithAndWithoutClient) {
    struct Case {
        bool client;
        bool brief_fails;
        int briefs;
        bool warn;
    };
    for (const auto& c : {Case{false, false, 0, false}, Case{true, false, 1, false}, Case{true, true, 1, true}}) {
        Harness h;
        h.plan = {variant("V001", "b1")};
        // The replaced build_brief and compose send nothing through this client; compose only
        // checks whether its pointer is null.
        ark::ArkClient client("k", "http://127.0.0.1:9");
        pipeline::Pipeline p("t", h.work, c.client ? &client : nullptr, h.log());
        // Must come before the overrides below, since assigning the whole set would wipe them.
        p.steps = h.steps();
        int briefs = 0;
        json::Value brief_seen;
        p.steps.build_brief = [&](ark::ArkClient&, const models::ProductProfile&, const ShotManifest&,
                                  const Variant&) -> json::Value {
            // Counted before the throw, so the failing case still expects one call.
            ++briefs;
            if (c.brief_fails) throw std::runtime_error("超时");
            return json::Value{{"hook", "x"}};
        };
        p.steps.compose = [&](ark::ArkClient* cl, const json::Value& brief, const ShotManifest& m, const Variant& v,
                              const say::Log&) {
            EXPECT_EQ(cl != nullptr, c.client);
            brief_seen = brief;
            return make_edl(v, {{"S001", m.shots[0].source, 0.0, 3.0}});
        };
        auto report = p.run(h.files, compose_only());
        EXPECT_EQ(briefs, c.briefs);
        EXPECT_EQ(h.count("    ⚠ Brief 失败，走保守剪法：超时"), c.warn ? 1 : 0);
        // No client and a failed brief look the same to compose: an empty object, not a null
        // value.
        const json::Value want_brief = c.briefs && !c.brief_fails ? json::Value{{"hook", "x"}} : json::Value::object();
        EXPECT_EQ(brief_seen, want_brief);
        EXPECT_EQ(
            h.count("\n▸ V001  " + templates::get("lookbook_v1")->value("name", "") + " / pain_first / 9:16 / en"), 1);
        EXPECT_EQ(report["composed"], 1);
        EXPECT_EQ(h.calls["attach_audio"], 1);
        EXPECT_EQ(edl_files(h.work).size(), 1u);
    }
}

// A first run leaves a genuine EDL, which is then altered by hand and met by a second run. Each
// case states which console lines the repair prints and whether the file's bytes change.
TEST(Edit, ReuseRoadVoiceAndMusic) {
    struct Case {
        const char* what;
        std::string stored_model;  // tts_model of the stored voice line
        bool speech;
        bool music;  // the stored EDL has music
        bool music_fails;
        std::vector<std::string> lines;
        bool rewritten;
        bool no_music_service = false;  // finishing runs but brings no music
    };
    const Case cases[] = {
        {"current voice", "eleven_v3", true, true, false, {}, false},
        {"stale voice", "eleven_v2", true, true, false, {"    ♪ TTS 模型已换成 eleven_v3，重新配音 1 句"}, true},
        {"stale voice, no speech engine", "eleven_v2", false, true, false, {}, false},
        {"missing music", "eleven_v3", true, false, false, {}, true},
        {"missing music, finishing fails", "eleven_v3", true, false, true, {"    ⚠ 补配乐失败：没有网"}, false},
        {"missing music, no music service", "eleven_v3", true, false, false, {}, false, true},
    };
    for (const auto& c : cases) {
        Harness h;
        h.plan = {variant("V001", "b1")};
        {
            // The inner scope ends the first pipeline before another one opens the same work
            // folder.
            Pipeline p = h.make();
            p.run(h.files, compose_only());
        }
        // Doctor the stored EDL.
        const fs::path file = edl_files(h.work).at(0);
        EDL e = EDL::from_json(files::read_text(file));
        models::VoiceOver vo("你好", 0.0, 1.0);
        vo.tts_model = c.stored_model;
        e.voiceover = {vo};
        // With the music path gone, the second run has to call attach_audio again, although the
        // cut itself is reused.
        if (!c.music) e.music.path.reset();
        files::write_atomic(file, e.to_json());
        // Read after the alteration, so a later difference can only come from the second run.
        const std::string before = files::read_text(file);

        // Drops the first run's console output; h.calls is left alone, which is why compose is
        // still expected at 1 below.
        h.lines.clear();
        Pipeline p = h.make();
        p.steps.speech_available = [&] { return c.speech; };
        p.steps.build_voiceover = [](const EDL&, const fs::path&, const say::Log&) {
            models::VoiceOver n("你好", 0.0, 1.0);
            n.tts_model = "eleven_v3";
            return std::vector<models::VoiceOver>{n};
        };
        int synced = 0;
        p.steps.sync_captions = [&](EDL&, const say::Log&) { ++synced; };
        if (c.no_music_service)
            p.steps.attach_audio = [](EDL& e, const json::Value&, const fs::path&, const ShotManifest&,
                                      const models::ProductProfile&, ark::ArkClient*, const say::Log&) {
                // The extra caption makes the finished EDL differ from the stored one. As this
                // case expects the file unchanged, a finishing pass that brings no music must not
                // be saved.
                e.captions.emplace_back("改了别的", 0.0, 1.0);  // what finishing may touch besides
            };
        if (c.music_fails)
            p.steps.attach_audio = [](EDL&, const json::Value&, const fs::path&, const ShotManifest&,
                                      const models::ProductProfile&, ark::ArkClient*,
                                      const say::Log&) { throw std::runtime_error("没有网"); };
        p.run(h.files, compose_only());
        EXPECT_EQ(h.count("    ↻ 复用已有 EDL"), 1) << c.what;
        EXPECT_EQ(h.calls["compose"], 1) << c.what;
        std::vector<std::string> got;
        // Keeps just the repair and warning lines, in order, so an unexpected extra warning fails
        // the case too.
        for (const auto& l : h.lines)
            if (l.rfind("    ♪", 0) == 0 || l.rfind("    ⚠", 0) == 0) got.push_back(l);
        EXPECT_EQ(got, c.lines) << c.what;
        EXPECT_EQ(files::read_text(file) != before, c.rewritten) << c.what;
        EXPECT_EQ(edl_files(h.work).size(), 1u);
    }
}

TEST(Edit, UnreadableStoredEdlIsEditedAgain) {
    Harness h;
    h.plan = {variant("V001", "b1")};
    {
        Pipeline p = h.make();
        p.run(h.files, compose_only());
    }
    // JSON cut off before its closing brace, so parsing fails. The second run must warn and
    // compose anew, giving two compose calls in total, instead of ending the batch.
    files::write_atomic(edl_files(h.work).at(0), "{\"timeline\": 3");
    Pipeline p = h.make();
    auto report = p.run(h.files, compose_only());
    EXPECT_TRUE(h.has_prefix("    ⚠ 已有 EDL 读不出来，重新剪："));
    EXPECT_EQ(h.calls["compose"], 2);
    EXPECT_EQ(report["composed"], 1);
}

TEST(Edit, ChangedTemplateIsNotReused) {
    Harness h;
    h.plan = {variant("V001", "b1", "9:16", "lookbook_v1")};
    {
        Pipeline p = h.make();
        p.run(h.files, compose_only());
    }
    // Id, base and aspect stay the same and only the template differs, which alone must be enough
    // to turn down the stored cut.
    h.plan = {variant("V001", "b1", "9:16", "detail_stack_v1")};
    Pipeline p = h.make();
    p.run(h.files, compose_only());
    EXPECT_EQ(h.calls["compose"], 2);
    EXPECT_EQ(h.count("    ↻ 复用已有 EDL"), 0);
}

// Both variants share base b1 and differ in aspect, so only V001 is composed and V002 is derived
// from its EDL. A sibling that fails validation still counts as composed; one that can't be made
// is skipped, leaving a count of 1.
TEST(Edit, SiblingRoad) {
    struct Case {
        const char* what;
        bool derive_fails;
        bool invalid;
        int composed;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"valid sibling", false, false, 2, {}},
        {"sibling failing validation",
         false,
         true,
         2,
         {"    ⚠ 派生条校验没过（1 个错误），仍然渲染 —— 交付页会标出来"}},
        {"no sibling made", true, false, 1, {"    ✗ 派生条没做出来，跳过"}},
    };
    for (const auto& c : cases) {
        Harness h;
        h.plan = {variant("V001", "b1", "9:16"), variant("V002", "b1", "16:9")};
        Pipeline p = h.make();
        std::string base_of;
        p.steps.derive_sibling = [&](const EDL& base, const Variant& v, ark::ArkClient*, const fs::path&,
                                     const say::Log&) -> std::optional<EDL> {
            base_of = base.variant_id;
            if (c.derive_fails) return std::nullopt;
            EDL e = base;
            e.variant_id = v.variant_id;
            e.output.aspect = v.aspect;
            return e;
        };
        // Calls with beats are counted under their own key. The expected count is 1 with a sibling
        // and 0 without, which shows that the derived cut is checked against beats and the
        // composed one is not.
        p.steps.validate = [&](EDL&, const ShotManifest&, const std::optional<json::Value>& beats) {
            ++h.calls[beats ? "validate_beats" : "validate"];
            models::Validation val;
            val.passed = !c.invalid;
            // One entry here gives the error count of 1 in the expected console line.
            if (c.invalid) val.errors = {"R03 ERROR: 太长"};
            return val;
        };
        auto report = p.run(h.files, compose_only());
        EXPECT_EQ(base_of, "V001") << c.what;
        EXPECT_EQ(h.calls["compose"], 1) << c.what;
        EXPECT_EQ(h.calls["validate_beats"], c.derive_fails ? 0 : 1) << c.what;
        EXPECT_EQ(report["composed"], c.composed) << c.what;
        for (const auto& l : c.lines) EXPECT_EQ(h.count(l), 1) << c.what;
        // Without a sibling there is no V002 cut to look up, and stored_edl would throw. Otherwise
        // the verdict must have been saved in the EDL itself.
        if (!c.derive_fails) {
            EXPECT_EQ(stored_edl(h.work, "V002").validation.passed, !c.invalid) << c.what;
        }
    }
}

TEST(Edit, VoicesRotateOverThePlan) {
    Harness h;
    h.plan = {variant("V001", "b1"), variant("V002", "b2"), variant("V003", "b3")};
    // Distinct cuts, so none is a duplicate.
    h.composed.insert_or_assign("V001", make_edl(h.plan[0], {{"S001", "a.mp4", 0.0, 3.0}}));
    h.composed.insert_or_assign("V002", make_edl(h.plan[1], {{"S002", "b.mp4", 0.0, 3.0}}));
    h.composed.insert_or_assign("V003", make_edl(h.plan[2], {{"S001", "a.mp4", 0.5, 3.0}}));
    Pipeline p = h.make();
    RunOptions o = compose_only();
    // Two voices over three variants wrap around: V001 gets A, V002 gets B and V003 gets A again,
    // hence two console lines for A and one for B.
    o.voices = {"A", "B"};
    p.run(h.files, o);
    EXPECT_EQ(stored_edl(h.work, "V001").provenance["voice"], "A");
    EXPECT_EQ(stored_edl(h.work, "V002").provenance["voice"], "B");
    EXPECT_EQ(stored_edl(h.work, "V003").provenance["voice"], "A");
    EXPECT_EQ(h.count("    ♪ 音色：A"), 2);
    EXPECT_EQ(h.count("    ♪ 音色：B"), 1);
}

// V002 starts at 1.21 against 1.23 in V001, with the same shot, source and aspect, and still
// counts as the same cut, so the comparison tolerates small shifts. V004 repeats V001's numbers
// exactly but is kept because its aspect is 1:1. V003 has no clips.
TEST(Edit, EmptyAndDuplicateCutsAreDropped) {
    Harness h;
    h.plan = {variant("V001", "b1"), variant("V002", "b2"), variant("V003", "b3"), variant("V004", "b4", "1:1")};
    h.composed.insert_or_assign("V001", make_edl(h.plan[0], {{"S001", "a.mp4", 1.23, 3.0}}));
    h.composed.insert_or_assign("V002", make_edl(h.plan[1], {{"S001", "a.mp4", 1.21, 3.0}}));
    h.composed.insert_or_assign("V003", make_edl(h.plan[2], {}));
    h.composed.insert_or_assign("V004", make_edl(h.plan[3], {{"S001", "a.mp4", 1.23, 3.0}}));
    Pipeline p = h.make();
    auto report = p.run(h.files, compose_only());
    EXPECT_EQ(h.count("    ✗ 与 V001 剪法完全相同，丢弃"), 1);
    EXPECT_EQ(h.count("    ✗ EDL 为空，跳过"), 1);
    // V001 and V004 remain; the duplicate and the empty cut are left out of the count.
    EXPECT_EQ(report["composed"], 2);
    EXPECT_EQ(edl_files(h.work).size(), 4u);  // every EDL that reached the tail stays on disk
}

}  // namespace
}  // namespace plinvar::testing
