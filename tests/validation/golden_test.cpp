// Whole runs over complete edits, compared with stored reports.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/files.hpp"
#include "fixture.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "support/source_paths.hpp"

namespace plinvar::validate {
namespace {

using testing::clip;

// One line per finding in report order, then a summary line, so a golden file also notices a
// change in order, in counts or in the two verdicts.
std::string report_text(const Report& rep) {
    std::string out;
    for (const auto& i : rep.issues) out += i.text() + "\n";
    out += "errors=" + std::to_string(rep.errors().size()) + " warnings=" + std::to_string(rep.warnings().size()) +
           " fixes=" + std::to_string(rep.fixes().size()) + " passed=" + (rep.passed() ? "true" : "false") +
           " hard=" + (rep.hard_violation() ? "true" : "false") + "\n";
    return out;
}

// A missing golden file is created from the current run, but the test still fails, so a new case
// can't pass before someone has looked at its text. The next run compares against that file.
void expect_golden(const std::string& name, const Report& rep) {
    const std::string path = ::testing::test_data_dir().string() + "/validation/" + name + ".txt";
    const std::string got = report_text(rep);
    if (!std::filesystem::exists(path)) {
        files::write_atomic(path, got);  // written for review; the run still fails
        ADD_FAILURE() << "no golden " << path << "; written from this run:\n" << got;
        return;
    }
    EXPECT_EQ(got, files::read_text(path)) << name;
}

// The captions stay inside the 12 s timeline: the first within the hook (0 to 3), the second
// across clips 1 and 2 (3 to 9), the third within the cta (9 to 12).
models::EDL base() {
    auto e = testing::edl();
    e.output.platform = "tiktok";
    e.captions = {models::Caption("Tired of tangled cables?", 0.2, 2.9), models::Caption("One clip, done.", 3.1, 8.8),
                  models::Caption("Shop now", 9.2, 11.8)};
    e.timeline[2].transition_in = {"fade", 0.4};
    e.music.path = "music/calm.mp3";
    e.music.license_id = "LIB-7";
    return e;
}

// The licence matches the one in base() and the beats match its four roles in order. Tests add
// their own damage to the edit and leave these shared options alone.
const Options opts{
    .autofix = true,
    .licensed_music = std::set<std::string>{"LIB-7"},
    .template_beats = json::parse(R"([{"role":"hook"},{"role":"benefit"},{"role":"proof"},{"role":"cta"}])")};

TEST(Golden, Clean) {
    auto e = base();
    auto m = testing::manifest();
    auto rep = validate(e, m, opts);
    expect_golden("clean", rep);
}

TEST(Golden, Fixable) {
    auto e = base();
    auto m = testing::manifest();
    e.output.market_mode = "intl";
    // Clips 1 to 3 move together, so the single gap runs from 3.0 to 3.4 and the picture now ends
    // at 12.4.
    for (int i = 1; i < 4; ++i) e.timeline[i].timeline_start += 0.4;  // a gap after the hook
    // Above the 1.2 s limit for a transition; the caption end on the next line lies past the end
    // of the picture.
    e.timeline[2].transition_in.duration = 1.5;
    e.captions.back().end = 13.0;
    m.shots[1].cn_elements = {"cn_text_on_pack", "qr_code"};
    m.shots[1].cn_element_boxes = {{0.05, 0.7, 0.3, 0.95}, {0.7, 0.05, 0.9, 0.2}};
    m.shots[1].has_speech = true;
    // Clip 1 enters its source at 5.5, in the middle of this word (5.45 to 6.0).
    m.shots[1].words = {models::Word("clip", 5.45, 6.0)};
    // S003 is on the timeline in clip 2, while S005, its near twin, is not used.
    m.shots[4].similar_to = {"S003"};
    e.timeline[1].reframe.zoom = 3.0;
    e.timeline[1].reframe.focus = {0.6, 0.4};
    auto rep = validate(e, m, opts);
    expect_golden("fixable", rep);
}

TEST(Golden, Failing) {
    auto e = base();
    auto m = testing::manifest();
    // No shot has this id; the manifest stops at S006.
    e.timeline[0].source_shot = "S099";
    e.timeline[1].reframe.fill = "outpaint";
    e.timeline[2].role = "demo";
    // Clip 2 runs until 9.0, so the two clips overlap by one second.
    e.timeline[3].timeline_start = 8.0;
    e.music.license_id = "PIRATE-1";
    // S004 is the shot that clip 3 plays.
    m.shots[3].usable = false;
    e.overlays.push_back(models::Overlay("sparkle", 2.0, 1.0));
    // Repairs are switched off here, so findings that autofix could mend are reported against the
    // edit as it stands.
    auto rep = validate(
        e, m, {.autofix = false, .licensed_music = opts.licensed_music, .template_beats = opts.template_beats});
    expect_golden("failing", rep);
}

}  // namespace
}  // namespace plinvar::validate
