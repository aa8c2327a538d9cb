/*
 * Checks how footage becomes a numbered list of raw shots, and how the tool's own finished ads are
 * kept out of it. FakeMedia stands in for the media tools: a test first describes its files there,
 * with their spans, measurements and failures, then passes the tools to the function under test.
 * The driver cuts long spans into pieces, measures them, judges defects and sound, and labels each
 * source. Results are read from the returned shots, from the log lines collected in Lines, and
 * from the calls FakeMedia recorded, which show what work was done or spared.
 */
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "media/ffmpeg_measure.hpp"
#include "support/temp_dir.hpp"
#include "understanding/fake_tools.hpp"
#include "understanding/understand.hpp"

using namespace plinvar;
using namespace plinvar::testing;
namespace u = plinvar::understand;

namespace {

// Collects log lines in the order they are said. The logger keeps a pointer to this object, so the
// object must outlive the call it is passed to and must not be moved meanwhile.
struct Lines {
    std::vector<std::string> got;
    say::Log log() {
        return [this](const std::string& l) { got.push_back(l); };
    }
};

}  // namespace

// One shot per row, with a reading at a limit or just past it. The limits are strict: 0.5 s,
// sharpness 0.2, black 0.5, freeze 0.6 and shake 0.75 all pass, and a defect begins beyond them.
TEST(RawShots, DefectRulesAtEveryLimit) {
    struct Row {
        const char* name;
        double end;  // shots start at 0
        ffmpeg::Measurements m;
        std::optional<double> region;
        std::vector<std::string> defects;
        std::optional<double> sharpness;
        bool shallow;
    };
    // Defects are listed in the order of the rules, not by severity, and the comparison depends on
    // that order. When a cell is sharp enough to rescue a soft frame, its value replaces the
    // sharpness of the whole frame: 0.1 with a cell at 0.25 is recorded as 0.25. Where no cell is
    // reported the 0.1 stays. A missing reading is not a bad one, so without a blur report there
    // is no blur defect.
    const std::vector<Row> rows{
        {"exactly half a second is long enough", 0.5, measured(0.8), {}, {}, 0.8, false},
        {"just under half a second", 0.499, measured(0.8), {}, {"too_short"}, 0.8, false},
        {"sharpness 0.2 is not soft", 2, measured(0.2), {}, {}, 0.2, false},
        {"soft, rescued by a sharp cell", 2, measured(0.1), 0.25, {}, 0.25, true},
        {"soft, a cell at exactly 0.2 rescues", 2, measured(0.19), 0.2, {}, 0.2, true},
        {"soft, cells too soft", 2, measured(0.19), 0.19, {"blur"}, 0.19, false},
        {"soft, no cell reported", 2, measured(0.1), std::nullopt, {"blur"}, 0.1, false},
        {"no blur report: not judged", 2, measured(std::nullopt), {}, {}, std::nullopt, false},
        {"over-exposed", 2, measured(0.8, "over"), {}, {"overexposed"}, 0.8, false},
        {"under-exposed", 2, measured(0.8, "under"), {}, {"underexposed"}, 0.8, false},
        {"black ratio 0.5 is fine", 2, measured(0.8, "good", 0.1, 0.5), {}, {}, 0.8, false},
        {"black ratio above 0.5", 2, measured(0.8, "good", 0.1, 0.51), {}, {"black"}, 0.8, false},
        {"freeze ratio 0.6 is fine", 2, measured(0.8, "good", 0.1, 0, 0.6), {}, {}, 0.8, false},
        {"freeze ratio above 0.6", 2, measured(0.8, "good", 0.1, 0, 0.61), {}, {"freeze"}, 0.8, false},
        {"shake 0.75 is fine", 2, measured(0.8, "good", 0.75), {}, {}, 0.8, false},
        {"shake above 0.75", 2, measured(0.8, "good", 0.76), {}, {"shake"}, 0.8, false},
        {"nothing decoded: no verdict, never usable",
         2,
         ffmpeg::Measurements::unmeasured(),
         {},
         {"unmeasured"},
         std::nullopt,
         false},
        {"short and nothing decoded",
         0.4,
         ffmpeg::Measurements::unmeasured(),
         {},
         {"too_short", "unmeasured"},
         std::nullopt,
         false},
        {"every fault in rule order",
         0.4,
         measured(0.1, "over", 0.9, 0.9, 0.9),
         std::nullopt,
         {"too_short", "blur", "overexposed", "black", "freeze", "shake"},
         0.1,
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeMedia media;
        auto& f = media.file("a.mp4");
        f.spans = {{0.0, row.end}};
        // Measurements and regions are filed under the start time of the span, which is 0.0 for
        // these shots.
        f.measures[0.0] = row.m;
        f.region[0.0] = row.region;
        Lines lines;
        auto raw = u::build_raw_shots({"a.mp4"}, ".", lines.log(), media.tools());
        ASSERT_EQ(raw.shots.size(), 1u);
        const auto& s = raw.shots[0];
        EXPECT_EQ(s.defects, row.defects);
        // A shot is usable exactly when its defect list is empty; a shallow depth of field is a
        // note on quality, not a defect.
        EXPECT_EQ(s.usable, row.defects.empty());
        EXPECT_EQ(s.quality.sharpness, row.sharpness);
        EXPECT_EQ(s.quality.shallow_dof, row.shallow);
        const bool asked_region = std::count_if(media.calls.begin(), media.calls.end(),
                                                [](const std::string& c) { return c.rfind("region", 0) == 0; }) > 0;
        // The search for a sharp region is an extra run, so it is made just for frames measured
        // below 0.2. A frame at exactly 0.2, or one without a reading, must not cause it.
        EXPECT_EQ(asked_region, row.m.sharpness && *row.m.sharpness < 0.2);
        if (row.shallow) {
            EXPECT_EQ(lines.got.back(),
                      "    · S001 整帧偏糊但有实焦区域（" + num::repr(*row.sharpness) + "）→ 判为浅景深，保留");
        }
    }
}

// Pictures that stop short of the span by more than two pictures (a file
// cut off while copying, a gap in a recording): the shot is cut to the
// pictures it has and measured again over them; a lost stretch of half a
// second or more stays on record as an unmeasured shot, like the span
// without any picture above. Where the picture stream itself ends early
// (sound runs on after it) nothing is lost: the shot is cut quietly.
TEST(RawShots, ShotsAreCutToThePicturesTheyHave) {
    using Want = std::vector<std::pair<u::Segment, std::vector<std::string>>>;
    struct Row {
        const char* name;
        double first, last;                              // picture times in the span [0, 4), 25 per second
        std::optional<double> stream_start, stream_end;  // the picture stream's, as the container states them
        Want shots;
        bool lost;
    };
    // Pictures last 0.04 s here, so pictures whose last one starts at 2.96 end at 3.0. A last
    // picture at 3.88 ends at 3.92, which is 0.08 s or two pictures short, and the span is kept
    // whole. One at 3.66 ends at 3.7: the shot is cut, but the missing 0.3 s is under half a
    // second and gets no shot of its own, though the loss is still logged. With one picture left
    // nothing is cut, so the log line about a lost stretch is not expected.
    const std::vector<Row> rows{
        {"pictures fill the span", 0.0, 3.96, {}, {}, {{{0.0, 4.0}, {}}}, false},
        {"two pictures short: kept whole", 0.0, 3.88, {}, {}, {{{0.0, 4.0}, {}}}, false},
        {"pictures end at 3.7 s: the rest is too short to keep", 0.0, 3.66, {}, {}, {{{0.0, 3.7}, {}}}, true},
        {"pictures end at 3 s", 0.0, 2.96, {}, {}, {{{0.0, 3.0}, {}}, {{3.0, 4.0}, {"unmeasured"}}}, true},
        {"pictures end at 3 s of a stream said to run to 10 s",
         0.0,
         2.96,
         0.0,
         10.0,
         {{{0.0, 3.0}, {}}, {{3.0, 4.0}, {"unmeasured"}}},
         true},
        {"a few pictures left", 0.0, 0.36, {}, {}, {{{0.0, 0.4}, {"too_short"}}, {{0.4, 4.0}, {"unmeasured"}}}, true},
        // A sliver of pictures is no shot: it goes with the stretch lost after it.
        {"one picture left", 0.0, 0.0, {}, {}, {{{0.0, 4.0}, {"unmeasured"}}}, false},
        {"pictures start late", 1.2, 3.96, {}, {}, {{{0.0, 1.2}, {"unmeasured"}}, {{1.2, 4.0}, {}}}, true},
        {"the sound runs on after the picture stream", 0.0, 2.96, 0.0, 3.0, {{{0.0, 3.0}, {}}}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeMedia media;
        auto& f = media.file("a.mp4");
        f.spans = {{0.0, 4.0}};
        f.picture_start = row.stream_start;
        f.picture_end = row.stream_end;
        ffmpeg::Measurements m = measured(0.8);
        // Counts both end pictures: from 0 to 2.96 is 74 steps, so 75 pictures. Rounding is needed
        // because the product can land just under a whole number, and plain truncation would then
        // lose a picture.
        m.frames = static_cast<std::size_t>(std::lround((row.last - row.first) * 25)) + 1;
        m.first_picture = row.first;
        m.last_picture = row.last;
        f.measures[0.0] = m;
        Lines lines;
        auto raw = u::build_raw_shots({"a.mp4"}, ".", lines.log(), media.tools());
        Want got;
        for (const auto& s : raw.shots) got.push_back({{s.start, s.end}, s.defects});
        EXPECT_EQ(got, row.shots);
        // One shot can still mean a cut, as when [0, 4) becomes [0, 3.7), so the span is compared
        // as well as the number of shots.
        const bool cut = row.shots.size() > 1 || row.shots[0].first != u::Segment{0.0, 4.0};
        // Measured again over the pictures it has, unless the stream's own
        // bounds cut the span before it was measured at all.
        const bool bounded = row.stream_end && *row.stream_end < 4.0;
        const auto runs = std::count_if(media.calls.begin(), media.calls.end(),
                                        [](const std::string& c) { return c.rfind("measure", 0) == 0; });
        // At most two runs even where two shots come out: the lost stretch is recorded as
        // unmeasured without a run of its own.
        EXPECT_EQ(runs, cut && !bounded ? 2 : 1);
        const bool noted = std::any_of(lines.got.begin(), lines.got.end(), [](const std::string& l) {
            return l.find("缺了一截画面") != std::string::npos;
        });
        EXPECT_EQ(noted, row.lost);
    }
}

// A stretch without pictures that has pictures after it lies inside the
// file: bad data there, not a file cut off at its end or missing its start.
TEST(RawShots, LossesInsideTheFileAreCalledBadData) {
    // Two shots of four seconds fill an eight-second file, and one of them loses pictures at one
    // end. What counts is whether the gap touches an end of the file: a gap from 3 to 4 s has the
    // second shot after it, while one from 7 to 8 s has nothing.
    struct Row {
        const char* name;
        double start;        // the shot whose pictures stop short: [start, start + 4)
        double first, last;  // its pictures, from its start
        const char* said;    // the words on the loss
    };
    const Row rows[] = {
        {"the first shot's pictures end at 3 s", 0.0, 0.0, 2.96, "（文件里有坏数据）"},
        {"the second shot's pictures start late", 4.0, 1.2, 3.96, "（文件里有坏数据）"},
        {"the last shot's pictures end at 7 s", 4.0, 0.0, 2.96, "（文件可能不完整）"},
        {"the first shot's pictures start late", 0.0, 1.2, 3.96, "（文件可能不完整）"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeMedia media;
        auto& f = media.file("a.mp4");
        f.duration = 8.0;
        f.spans = {{0.0, 4.0}, {4.0, 8.0}};
        ffmpeg::Measurements m = measured(0.8);
        m.frames = static_cast<std::size_t>(std::lround((row.last - row.first) * 25)) + 1;
        // Picture times count from the start of the shot, not of the file: 2.96 in the shot
        // starting at 4.0 means pictures up to 7.0.
        m.first_picture = row.first;
        m.last_picture = row.last;
        f.measures[row.start] = m;
        Lines lines;
        u::build_raw_shots({"a.mp4"}, ".", lines.log(), media.tools());
        // Adds 1 for a line on the loss with the right words and 100 for one with other words. A
        // sum of 2 therefore proves that there are exactly two such lines and that both give the
        // same cause.
        std::size_t said = 0;
        for (const auto& l : lines.got)
            if (l.find("缺了一截画面") != std::string::npos || l.find("没测到画面") != std::string::npos)
                said += l.find(row.said) != std::string::npos ? 1 : 100;
        EXPECT_EQ(said, 2u) << text::join(lines.got, "\n");
    }
}

// Sound is usable below a silence share of 0.85; at 0.85 itself it is not. A file without an audio
// stream fails even with no silence measured, and so does a still, even when its file claims
// audio.
TEST(RawShots, SoundVerdicts) {
    struct Row {
        const char* file;
        bool audio;
        double silence;
        bool usable_sound;
    };
    for (const Row& row : std::vector<Row>{{"a.mp4", true, 0.84, true},
                                           {"a.mp4", true, 0.85, false},
                                           {"a.mp4", false, 0.0, false},
                                           {"a.png", true, 0.0, false}}) {
        SCOPED_TRACE(std::string(row.file) + " " + std::to_string(row.silence));
        FakeMedia media;
        auto& f = media.file(row.file);
        f.audio = row.audio;
        f.spans = {{0.0, 2.0}};
        f.measures[0.0] = measured(0.8, "good", 0.1, 0, 0, row.silence);
        // The empty log is deliberate: the driver must also run with no one listening.
        auto raw = u::build_raw_shots({row.file}, ".", {}, media.tools());
        ASSERT_EQ(raw.shots.size(), 1u);
        EXPECT_EQ(raw.shots[0].audio_usable, row.usable_sound);
    }
}

TEST(RawShots, LongTakesAreCutIntoEvenPieces) {
    using Segs = std::vector<u::Segment>;
    struct Row {
        double len;
        Segs want;
    };
    // Cuts are rounded to three decimals from their exact place, not added up from rounded pieces.
    // For 12.25 the exact cuts are 3.0625, 6.125 and 9.1875, wanted as 3.062, 6.125 and 9.188;
    // three times 3.062 would give 9.186. Neighbours share the same value, so no gap or overlap
    // appears.
    const std::vector<Row> rows{
        {5.0, {{0, 5.0}}},
        {5.01, {{0, 2.505}, {2.505, 5.01}}},
        {6.0, {{0, 3.0}, {3.0, 6.0}}},
        {8.75, {{0, 4.375}, {4.375, 8.75}}},
        {12.0, {{0, 4.0}, {4.0, 8.0}, {8.0, 12.0}}},
        {12.25, {{0, 3.062}, {3.062, 6.125}, {6.125, 9.188}, {9.188, 12.25}}},
        {20.0, {{0, 3.333}, {3.333, 6.667}, {6.667, 10.0}, {10.0, 13.333}, {13.333, 16.667}, {16.667, 20.0}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.len);
        EXPECT_EQ(u::split_long_takes({{0.0, row.len}}), row.want);
    }
    // Pieces start where the take starts, not at zero.
    EXPECT_EQ(u::split_long_takes({{10.0, 16.0}}), (Segs{{10.0, 13.0}, {13.0, 16.0}}));
}

// Two files of the same name in different folders must get different labels, since shots name
// their source by label.
TEST(RawShots, LabelsStayUniqueAcrossFolders) {
    TempDir tmp;
    const fs::path day1 = tmp / "shoot/day1/clip.mp4", day2 = tmp / "shoot/day2/clip.mp4";
    fs::create_directories(day1.parent_path());
    fs::create_directories(day2.parent_path());
    const std::string b = day2.string();

    std::vector<std::string> parts;
    // The wanted labels are taken from the canonical path, because the temporary folder may be
    // reached through a symbolic link and its components would then differ.
    for (const auto& c : fs::weakly_canonical(day2)) parts.push_back(c.string());
    auto tail = [&](size_t k) {
        std::string out;
        for (size_t i = parts.size() - k; i < parts.size(); ++i) out += (out.empty() ? "" : "/") + parts[i];
        return out;
    };
    u::SourceMap taken{{u::_label_for(day1.string(), {}), day1.string()}};
    EXPECT_EQ(taken[0].first, "clip.mp4");
    // A taken label grows by one parent folder at a time, up to five components; after that a
    // number is put on the bare file name, starting at 2.
    std::vector<std::string> want{tail(2), tail(3), tail(4), tail(5), "clip~2.mp4", "clip~3.mp4"};
    for (const auto& w : want) {
        std::string got = u::_label_for(b, taken);
        EXPECT_EQ(got, w);
        // Each answer is marked as taken before the next question, which forces the following
        // form. The path is the same throughout, so it is the label, not the path, that decides
        // whether a name is free.
        taken.emplace_back(got, b);
    }
    EXPECT_EQ(tail(2), "day2/clip.mp4");
    // The anchor counts as a component; without an extension the number goes last.
    EXPECT_EQ(u::_label_for("/clip", {{"clip", "/a"}}), "//clip");
    // The path has two components, the root and the name, so after the joined form is taken there
    // is no longer one to try and numbering begins.
    EXPECT_EQ(u::_label_for("/clip", {{"clip", "/a"}, {"//clip", "/b"}}), "clip~2");
}

// One run over seven files that covers good, broken, stuck, slow and still input together. A file
// that fails is skipped with a line saying so, and the rest of the batch goes on.
TEST(RawShots, DriverLinesNumberingAndSkippedFiles) {
    FakeMedia media;
    media.file("d1/clip.mp4").spans = {{0.0, 2.0}, {2.0, 8.0}};
    media.file("d1/clip.mp4").duration = 8.0;
    media.file("bad.mp4").unreadable = true;
    media.file("d2/clip.mp4").spans = {{0.0, 3.0}};
    media.file("d2/clip.mp4").duration = 3.04;
    media.file("d2/clip.mp4").width = 1920;
    media.file("d2/clip.mp4").height = 1080;
    media.file("p.png");
    media.file("stuck.mp4").measure_fails = true;
    media.file("slow.mp4").measure_timeouts = 1;  // one time-out: the retry measures it
    media.file("slow.mp4").duration = 3.0;
    // Probed, but the whole-file decode finds no picture the tool's filters take.
    media.file("aspect.mp4");
    auto tools = media.tools(4);
    // Returning nothing means there is no whole-file scan, and the spans are then measured one by
    // one, which the counts of measuring runs below rely on. The throw makes one file fail after
    // its probe has succeeded.
    tools.scan_frames = [](const fs::path& p, const ffmpeg::Probe&) -> std::optional<ffmpeg::FrameScan> {
        if (p.filename() == "aspect.mp4") throw ffmpeg::UnreadableError("ffmpeg 读不出画面 aspect.mp4", p.string());
        return std::nullopt;
    };
    Lines lines;
    auto raw =
        u::build_raw_shots({"d1/clip.mp4", "bad.mp4", "stuck.mp4", "d2/clip.mp4", "p.png", "slow.mp4", "aspect.mp4"},
                           ".", lines.log(), tools);
    std::vector<std::string> ids;
    for (const auto& s : raw.shots) ids.push_back(s.shot_id + "@" + s.source);
    // Numbers run on across files and leave no gaps for skipped ones. The 6 s span of the first
    // file becomes two pieces, hence three shots from two spans.
    EXPECT_EQ(ids, (std::vector<std::string>{"S001@clip.mp4", "S002@clip.mp4", "S003@clip.mp4", "S004@d2/clip.mp4",
                                             "S005@p.png", "S006@slow.mp4"}));
    // Four workers may finish in a different order, but the lines must follow the order of the
    // input.
    EXPECT_EQ(lines.got, (std::vector<std::string>{
                             "  clip.mp4  8.0s  1080x1920  → 3 个镜头（长镜头再切出 1 段）",
                             "  ⚠ 跳过 bad.mp4：读不出画面（文件坏了或没传完，换原片再放进来）",
                             "  ⚠ 跳过 stuck.mp4：ffmpeg 超时",
                             "  · clip.mp4 重名 → 记作 d2/clip.mp4",
                             "  d2/clip.mp4  3.0s  1920x1080  → 1 个镜头",
                             "  p.png  静图  1080x1920  → 1 个镜头",
                             "  slow.mp4  3.0s  1080x1920  → 1 个镜头",
                             "  ⚠ 跳过 aspect.mp4：读不出画面（文件坏了或没传完，换原片再放进来）",
                         }));
    // Two runs each: the first attempt and a single retry. The stuck file fails both and is
    // skipped; the slow one succeeds on the second.
    EXPECT_EQ(std::count(media.calls.begin(), media.calls.end(), "measure stuck.mp4 " + std::to_string(0.0)), 2);
    EXPECT_EQ(std::count(media.calls.begin(), media.calls.end(), "measure slow.mp4 " + std::to_string(0.0)), 2);
    // Four of the seven files gave shots, and the skipped three must not appear in the map.
    ASSERT_EQ(raw.source_map.size(), 4u);
    EXPECT_EQ(raw.source_map[1].first, "d2/clip.mp4");
    // The inputs were relative; the stored path must not depend on the current folder.
    EXPECT_TRUE(fs::path(raw.source_map[1].second).is_absolute());
    const auto& still = raw.shots.at(4);
    EXPECT_TRUE(still.is_still);
    // A still has no length of its own and gets 3 s. It also has no shake reading, rather than a
    // reading of zero.
    EXPECT_EQ(still.end, 3.0);
    EXPECT_FALSE(still.quality.shake.has_value());
    EXPECT_FALSE(still.audio_usable);

    auto none = u::build_raw_shots({}, ".", lines.log(), media.tools());
    EXPECT_TRUE(none.shots.empty());
    EXPECT_TRUE(none.source_map.empty());
}

// The number of workers may change the timing but not the shots, the source map or the order of
// the log.
TEST(RawShots, ParallelRunMatchesSerialRun) {
    FakeMedia media;
    for (int k = 0; k < 5; ++k) {
        auto& f = media.file("f" + std::to_string(k) + ".mp4");
        f.spans = {{0.0, 1.0}, {1.0, 2.5}, {2.5, 9.0}};
        f.measures[1.0] = measured(0.1);
        // Sharpness 0.1 sends each file to the region search, and each has a different answer from
        // 0.30 to 0.34, so a result credited to the wrong file would show.
        f.region[1.0] = 0.3 + 0.01 * k;
    }
    std::vector<std::string> names{"f0.mp4", "f1.mp4", "f2.mp4", "f3.mp4", "f4.mp4"};
    Lines serial, parallel;
    auto a = u::build_raw_shots(names, ".", serial.log(), media.tools(1));
    auto b = u::build_raw_shots(names, ".", parallel.log(), media.tools(8));
    EXPECT_EQ(a.shots, b.shots);
    EXPECT_EQ(a.source_map, b.source_map);
    EXPECT_EQ(serial.got, parallel.got);
    // The last span of 6.5 s is cut in two, which makes four shots per file and twenty in all.
    EXPECT_EQ(a.shots.size(), 20u);
}

// A file is refused for a finished ad's name or for the tool's tag in its comment. The name test
// ignores the case of the extension but needs it to be mp4 at the very end, so .MP4 is refused
// while .mov and .mp4.bak stay.
TEST(OwnOutput, RefusedByNameOrCommentTag) {
    FakeMedia media;
    media.file("ad_V001_1080x1920_en_v01.MP4").comment = "";
    media.file("ad_V001_1080x1920_en_v01.mov");
    media.file("ad_V001_1080x1920_en_v01.mp4.bak");
    media.file("tagged.mp4").comment = "made by zorv-generated-ad v2\n";
    media.file("other.mp4").comment = "phone\n";
    media.file("photo.jpg");
    Lines lines;
    auto kept = u::reject_own_output(
        {"in/./ad_V001_1080x1920_en_v01.MP4", "ad_V001_1080x1920_en_v01.mov", "ad_V001_1080x1920_en_v01.mp4.bak",
         "tagged.mp4", "other.mp4", "photo.jpg", "unknown.mp4", "other.mp4"},
        lines.log(), media.tools());
    // Input order is kept and so are repeats: other.mp4 was given twice and comes back twice. A
    // file with no comment to read is kept.
    EXPECT_EQ(kept, (std::vector<std::string>{"ad_V001_1080x1920_en_v01.mov", "ad_V001_1080x1920_en_v01.mp4.bak",
                                              "other.mp4", "photo.jpg", "unknown.mp4", "other.mp4"}));
    // Each refusal has its own line, and the advice follows once at the end, however many files
    // were refused.
    EXPECT_EQ(lines.got, (std::vector<std::string>{
                             "  ⛔ 剔除 ad_V001_1080x1920_en_v01.MP4 —— 文件名是本工具的成片命名",
                             "  ⛔ 剔除 tagged.mp4 —— 元数据带本工具的生成戳",
                             "     成片里已经烧死了字幕、混好了旁白，再剪一次会字幕重叠、人声打架。",
                             "     要重剪请拖**原始素材**，不是导出的广告。",
                         }));
    // A name that gives itself away costs no probe.
    for (const auto& c : media.calls) EXPECT_EQ(c.find("ad_V001"), std::string::npos);

    Lines quiet;
    EXPECT_EQ(u::reject_own_output({"other.mp4"}, quiet.log(), media.tools()).size(), 1u);
    EXPECT_TRUE(u::reject_own_output({}, quiet.log(), media.tools()).empty());
    // With nothing refused, the advice must not be printed either.
    EXPECT_TRUE(quiet.got.empty());
}

TEST(RawShots, ShotCapCountsThePiecesAfterLongTakes) {
    // Twelve-second spans become three pieces each once long takes are cut.
    struct Row {
        int spans;
        std::size_t shots;  // 0: the file is refused
    };
    // The limit is 2000 pieces: 666 x 3 = 1998 passes, while 667 x 3 = 2001 is refused although
    // 667 spans alone are far below it.
    for (const Row& row : std::vector<Row>{{666, 1998}, {667, 0}, {750, 0}}) {
        SCOPED_TRACE(row.spans);
        FakeMedia media;
        auto& f = media.file("long.mp4");
        f.duration = 12.0 * row.spans;
        for (int k = 0; k < row.spans; ++k) f.spans.emplace_back(12.0 * k, 12.0 * (k + 1));
        Lines lines;
        auto raw = u::build_raw_shots({"long.mp4"}, ".", lines.log(), media.tools(4));
        EXPECT_EQ(raw.shots.size(), row.shots);
        if (row.shots == 0) {
            EXPECT_EQ(lines.got, std::vector<std::string>{
                                     "  ⚠ 跳过 long.mp4：long.mp4 会切出超过 2000 个镜头，超过单个文件的上限，已拒绝"});
            // The limit is checked before any measuring, so a refused file costs no runs.
            EXPECT_TRUE(media.calls.empty());  // nothing measured
        }
    }
}
