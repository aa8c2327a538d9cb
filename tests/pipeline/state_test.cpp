// The work folder: stage record, material signature, guarded clean-up.
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"
#include "pipeline/fixture.hpp"

namespace plinvar::testing {
namespace {

using pipeline::Pipeline;

// Makes the parent folders first, since the tests place files in folders that no run has made yet.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    files::write_atomic(p, text);
}

TEST(PipelineObject, FreshFolderGetsWorkAndOutputOnly) {
    Harness h;
    // With an empty path the output folder falls back to "output" inside the work folder. Making
    // the object creates that folder but no state.json; until a stage is saved the record lives in
    // memory, with a null stage.
    Pipeline p = h.make(fs::path(""));
    EXPECT_EQ(p.out_dir, h.work / "output");
    EXPECT_TRUE(fs::is_directory(h.work / "output"));
    EXPECT_FALSE(fs::exists(h.work / "state.json"));
    EXPECT_EQ(p.state["stage"], nullptr);
    EXPECT_EQ(p.state["project_id"], "t");
}

TEST(PipelineObject, SignatureCases) {
    Harness h;
    Pipeline p = h.make();
    // A copy, taken before a later case reverses the file list, so that the size case still writes
    // to the same file.
    const auto a = h.files[0];
    // First call on a fresh folder: stored, no change.
    EXPECT_FALSE(p._material_changed(h.files, "x"));
    EXPECT_EQ(files::read_text(h.work / "material.sig").size(), 16u);
    struct Case {
        const char* what;
        std::function<void()> change;
        std::string extra;
        bool changed;
    };
    // The cases run in order on one stored signature, and each starts from what the one before
    // left. A change is stored as it is reported: "y" counts as changed once and then no more.
    // File content is not part of the signature, so 100 other bytes pass and 101 do not. A
    // signature file with only blanks counts as none, so even the new extra "z" is no change.
    const Case cases[] = {
        {"same files, same extra", [] {}, "x", false},
        {"same name and size, other content", [&] { write(a, std::string(100, 'y')); }, "x", false},
        {"order of files", [&] { std::reverse(h.files.begin(), h.files.end()); }, "x", false},
        {"another size", [&] { write(a, std::string(101, 'y')); }, "x", true},
        {"another extra", [] {}, "y", true},
        {"that extra again", [] {}, "y", false},
        {"emptied signature file", [&] { write(h.work / "material.sig", "  \n"); }, "z", false},
    };
    for (const auto& c : cases) {
        c.change();
        EXPECT_EQ(p._material_changed(h.files, c.extra), c.changed) << c.what;
    }
    // A source that does not exist throws rather than being signed as something.
    EXPECT_THROW(p._material_changed({(h.tmp / "missing.mp4").string()}), fs::filesystem_error);
}

TEST(PipelineObject, AnalysisAndRunSignSeparately) {
    Harness h;
    Pipeline p = h.make();
    // The analysis signs with its own text; a later run of the same material reuses its manifest.
    EXPECT_FALSE(p._material_changed(h.files, "analysis", pipeline::ANALYSIS_SIG));
    // Stands for what an analysis leaves behind. The label map is needed too, because a manifest
    // without it is built again.
    write(h.work / "shot_manifest.json", models::ShotManifest("t", h.shots).to_json());
    write(h.work / "source_map.json", json::to_text(json::Value{{"a.mp4", h.files[0]}, {"b.mp4", h.files[1]}}));
    p.run(h.files);
    // The run signs with a text of its own, for the first time here. Were both kept in one file,
    // that would look like changed material and the manifest would be thrown away.
    EXPECT_EQ(h.calls["understand"], 0);
    EXPECT_EQ(h.count("  ↻ 复用已有 shot_manifest.json"), 1);
    // The run left the analysis's signature alone, so repeating the analysis sees no change
    // either.
    EXPECT_FALSE(p._material_changed(h.files, "analysis", pipeline::ANALYSIS_SIG));
}

TEST(PipelineObject, StateKeepsUnknownKeysAndFirstOwner) {
    Harness h;
    write(h.work / "state.json",
          R"({"project_id": "old", "stage": "qc", "started": 12.5, "extra": [1, 2], "plinvar_work": true})");
    Pipeline p = h.make();
    // Saving a stage rewrites the record but keeps what it read: the project id stays "old"
    // although the harness makes the pipeline as "t", and the start time and the unknown key
    // survive.
    p._save_stage("planning");
    auto s = json::parse(files::read_text(h.work / "state.json"));
    EXPECT_EQ(s["project_id"], "old");
    EXPECT_EQ(s["started"], 12.5);
    EXPECT_EQ(s["extra"], json::Value::array({1, 2}));
    EXPECT_EQ(s["stage"], "planning");
}

// The entries a reset leaves, for each combination of a material change and a re-roll.
TEST(PipelineObject, ResetAndRerollDeleteSets) {
    const std::vector<std::string> all_files{"shot_manifest.json", "profile.json", "matrix.json",    "report.json",
                                             "reshoot.json",       "RESHOOT.txt",  "source_map.json"};
    // The audio and timeline folders are in no case's set below: neither a reset nor a re-roll may
    // touch them.
    const std::vector<std::string> all_dirs{"edl", "output", "render", "frames", "audio", "timeline"};
    struct Case {
        bool changed, reroll;
        std::set<std::string> gone;
    };
    // A re-roll alone drops only what the planning and rendering made; the manifest, profile,
    // label map and frames stay, so the material need not be analysed again. When the material
    // changed as well, the change decides, and the set is the same as without the re-roll.
    const Case cases[] = {
        {false, false, {}},
        {true,
         false,
         {"shot_manifest.json", "profile.json", "matrix.json", "report.json", "reshoot.json", "RESHOOT.txt",
          "source_map.json", "edl", "output", "render", "frames"}},
        {false, true, {"matrix.json", "edl", "output", "render"}},
        {true,
         true,
         {"shot_manifest.json", "profile.json", "matrix.json", "report.json", "reshoot.json", "RESHOOT.txt",
          "source_map.json", "edl", "output", "render", "frames"}},
    };
    for (const auto& c : cases) {
        Harness h;
        Pipeline p = h.make();
        p._save_stage("understanding");  // first use marks the folder
        for (const auto& f : all_files) write(h.work / f, "{}");
        for (const auto& d : all_dirs) write(h.work / d / "x.bin", "x");
        // A link inside a deleted folder is removed, never followed.
        write(h.tmp / "keep" / "precious.txt", "keep");
        // The link sits in the render folder, which three of the four cases delete, and points
        // outside the work folder. Following it would delete the file kept there.
        fs::create_directory_symlink(h.tmp / "keep", h.work / "render" / "link");
        p.reset_work(c.changed, c.reroll);
        // Checked both ways: an entry in the set must be gone, and one outside it must still be
        // there.
        for (const auto& f : all_files) EXPECT_EQ(fs::exists(h.work / f), !c.gone.count(f)) << f;
        for (const auto& d : all_dirs) EXPECT_EQ(fs::exists(h.work / d), !c.gone.count(d)) << d;
        EXPECT_TRUE(fs::exists(h.tmp / "keep" / "precious.txt"));
        EXPECT_TRUE(fs::exists(h.work / "state.json"));
        // Each message depends on its own flag, so with both set both are logged, even though the
        // re-roll deletes nothing more.
        EXPECT_EQ(h.has_prefix("  素材或说明已更换"), c.changed);
        EXPECT_EQ(h.has_prefix("  ↻ 换一批"), c.reroll);
    }
}

// Deleting needs the mark in state.json that the pipeline sets on first use of a folder. A record
// without it, or one that can't be read, means the files may belong to someone else.
TEST(PipelineObject, FolderWithoutMarkIsNeverEmptied) {
    struct Case {
        const char* what;
        std::optional<std::string> state;  // state.json text before the object is made
    };
    const Case cases[] = {
        {"state of another program", R"({"project_id": "x", "stage": null})"},
        {"unreadable state", "{not json"},
    };
    for (const auto& c : cases) {
        Harness h;
        write(h.work / "state.json", *c.state);
        write(h.work / "output" / "mine.mp4", "x");
        write(h.work / "shot_manifest.json", models::ShotManifest("t", h.shots).to_json());
        Pipeline p = h.make();
        // Saving a stage must not add the mark to a folder that already held a foreign record;
        // otherwise the reset in the next line would empty it.
        p._save_stage("understanding");
        // Both flags are set, the widest clean-up there is, and still the video and the manifest
        // stay.
        p.reset_work(true, true);
        EXPECT_TRUE(fs::exists(h.work / "output" / "mine.mp4")) << c.what;
        EXPECT_TRUE(fs::exists(h.work / "shot_manifest.json")) << c.what;
        // ...and its stale caches are not trusted either.
        EXPECT_FALSE(p._cached<models::ShotManifest>(
                          "shot_manifest.json", [](const std::string& t) { return models::ShotManifest::from_json(t); })
                         .has_value())
            << c.what;
    }
}

TEST(PipelineObject, UnreadableCacheCountsAsMissing) {
    Harness h;
    Pipeline p = h.make();
    // The folder has no state.json yet, and its cache is still opened, as the warning shows; only
    // a record without the mark rules caches out. A parse error becomes a warning and an empty
    // result, so the caller builds the profile again.
    write(h.work / "profile.json", "{broken");
    auto got = p._cached<models::ProductProfile>(
        "profile.json", [](const std::string& t) { return models::ProductProfile::from_json(t); });
    EXPECT_FALSE(got.has_value());
    EXPECT_TRUE(h.has_prefix("  ⚠ profile.json 读不出来"));
    // A file that is not there gives the same empty result, and no line claims that it was reused.
    EXPECT_FALSE(p._cached<models::ProductProfile>("nothing.json", [](const std::string& t) {
                      return models::ProductProfile::from_json(t);
                  }).has_value());
    EXPECT_EQ(h.count("  ↻ 复用已有 nothing.json"), 0);
}

}  // namespace
}  // namespace plinvar::testing
