// Sound-effect marks from recorded level printouts and from a generated tone.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "core/num.hpp"
#include "library/library.hpp"
#include "support/media_gen.hpp"
#include "support/temp_dir.hpp"

namespace plinvar::library {
namespace {

// One printed frame: its time and level ("-inf" or a number's text).
struct Frame {
    double t;
    std::string level;
};

std::string printout(const std::vector<Frame>& frames) {
    std::string out;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        out += "frame:" + std::to_string(i) + "    pts:" + std::to_string(i * 1024) +
               "  pts_time:" + num::repr(frames[i].t) + "\n";
        out += "lavfi.astats.Overall.RMS_level=" + frames[i].level + "\n";
    }
    return out;
}

// `n` quiet frames (-40 dB) 0.1 s apart from t = 0, with louder ones at given positions.
std::vector<Frame> quiet(std::size_t n, std::vector<std::pair<std::size_t, std::string>> loud = {}) {
    std::vector<Frame> f;
    for (std::size_t i = 0; i < n; ++i) f.push_back({num::round_to(0.1 * static_cast<double>(i), 2), "-40.0"});
    for (const auto& [i, level] : loud) f[i].level = level;
    return f;
}

TEST(SfxMarks, DetectionOnRecordedPrintouts) {
    const std::string none = "    没测到明显的音效落点（可能本来就没配音效）";
    std::vector<Frame> inf19 = quiet(19, {{18, "-10"}});
    for (int k = 0; k < 5; ++k) inf19.push_back({2.0 + k * 0.1, "-inf"});
    std::vector<Frame> twelve = quiet(24);
    std::vector<Frame> ten = quiet(24);
    for (int k = 0; k < 12; ++k) {
        // Each burst sits in its own quiet stretch: the base stays at -40.
        for (int q = 0; q < 4; ++q) twelve.push_back({3.0 + k * 0.5 + q * 0.1, q == 0 ? "-20" : "-40"});
        if (k < 10)
            for (int q = 0; q < 4; ++q) ten.push_back({3.0 + k * 0.5 + q * 0.1, q == 0 ? "-20" : "-40"});
    }
    std::vector<Frame> edges = quiet(24);
    edges.push_back({0.15, "0"});
    edges.push_back({9.9, "0"});  // duration 10 - 0.1
    edges.push_back({0.16, "0"});
    std::vector<Frame> stored_gap = quiet(24);
    stored_gap.push_back({2.504, "0"});  // stored as 2.5
    stored_gap.push_back({2.852, "0"});  // 0.352 after 2.5, only 0.348 after 2.504
    std::vector<Frame> half = quiet(24);
    half.push_back({2.25, "0"});

    struct Case {
        const char* label;
        std::vector<Frame> frames;
        double duration;
        std::vector<double> marks;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"19 frames: nothing, no line", quiet(19, {{18, "-10"}}), 10, {}, {}},
        {"20 frames: no candidate", quiet(20, {{19, "-10"}}), 10, {}, {none}},
        {"24 frames: no candidate", quiet(24, {{23, "-10"}}), 10, {}, {none}},
        {"25 frames: the first candidate", quiet(25, {{24, "-10"}}), 10, {2.4}, {"    音效落点 1 处：2.4"}},
        {"a jump among the first 24 is never a mark", quiet(30, {{10, "0"}}), 10, {}, {none}},
        {"rise of exactly 12.0 dB", quiet(25, {{24, "-28.0"}}), 10, {2.4}, {"    音效落点 1 处：2.4"}},
        {"rise of 11.9 dB", quiet(25, {{24, "-28.1"}}), 10, {}, {none}},
        {"0.3 s apart: one mark", quiet(30, {{25, "0"}, {28, "0"}}), 10, {2.5}, {"    音效落点 1 处：2.5"}},
        {"0.4 s apart: two", quiet(30, {{25, "0"}, {29, "0"}}), 10, {2.5, 2.9}, {"    音效落点 2 处：2.5 2.9"}},
        {"-inf frames do not count", inf19, 10, {}, {}},
        {"duration 0: no candidate", quiet(30, {{25, "0"}}), 0, {}, {none}},
        {"0.15 s and the end are off limits", edges, 10, {0.16}, {"    音效落点 1 处：0.2"}},
        {"the gap counts from the stored mark", stored_gap, 10, {2.5, 2.85}, {"    音效落点 2 处：2.5 2.9"}},
        {"2.25 shows as 2.2", half, 10, {2.25}, {"    音效落点 1 处：2.2"}},
        {"twelve marks: ten shown",
         twelve,
         30,
         {3.0, 3.5, 4.0, 4.5, 5.0, 5.5, 6.0, 6.5, 7.0, 7.5, 8.0, 8.5},
         {"    音效落点 12 处：3.0 3.5 4.0 4.5 5.0 5.5 6.0 6.5 7.0 7.5 …"}},
        {"exactly ten",
         ten,
         30,
         {3.0, 3.5, 4.0, 4.5, 5.0, 5.5, 6.0, 6.5, 7.0, 7.5},
         {"    音效落点 10 处：3.0 3.5 4.0 4.5 5.0 5.5 6.0 6.5 7.0 7.5"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines;
        const auto marks = _sfx_read(printout(c.frames), c.duration, [&](const std::string& l) { lines.push_back(l); });
        EXPECT_EQ(marks, c.marks) << c.label;
        EXPECT_EQ(lines, c.lines) << c.label;
    }
}

TEST(SfxMarks, PrintoutParsing) {
    const std::string text =
        "frame:0 pts:0 pts_time:0.5\n"
        "lavfi.astats.Overall.RMS_level=-inf\n"
        "frame:1 pts:1 pts_time:0.6\n"
        "lavfi.astats.Overall.RMS_level=-12.5\n"
        "lavfi.astats.Overall.RMS_level=-3\n"  // no time pending: ignored
        "noise line\n"
        "frame:2 pts:2 pts_time:0.7\n"
        "lavfi.astats.Overall.RMS_level=nan\n"
        "frame:3 pts:3 pts_time:0.8\n"
        "lavfi.astats.Overall.RMS_level=4\n";
    EXPECT_EQ(_sfx_frames(text), (std::vector<std::pair<double, double>>{{0.6, -12.5}, {0.8, 4.0}}));
    EXPECT_THROW(_sfx_frames("pts_time:1.2.3\n"), std::invalid_argument);
    EXPECT_THROW(_sfx_frames("pts_time:1\nlavfi.astats.Overall.RMS_level=-.\n"), std::invalid_argument);
}

TEST(SfxMarks, BurstsInAGeneratedTone) {
    testing::TempDir dir;
    const fs::path clip = dir / "bursts.wav";
    testing::run_ffmpeg({"-f", "lavfi", "-i",
                         "sine=frequency=440:sample_rate=48000:duration=4,"
                         "volume='if(between(t,1.5,1.7)+between(t,3.0,3.2),1,0.01)':eval=frame",
                         "-c:a", "pcm_s16le", clip.string()},
                        clip);
    std::vector<std::string> lines;
    const auto marks = _sfx_marks(clip, 4.0, [&](const std::string& l) { lines.push_back(l); });
    ASSERT_EQ(marks.size(), 2u) << (lines.empty() ? "" : lines[0]);
    EXPECT_NEAR(marks[0], 1.5, 0.06);
    EXPECT_NEAR(marks[1], 3.0, 0.06);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("    音效落点 2 处：", 0), 0u) << lines[0];

    // No tool run possible (a file that is not media): no marks, no line.
    lines.clear();
    std::ofstream(dir / "junk.mp4") << "not media";
    EXPECT_TRUE(_sfx_marks(dir / "junk.mp4", 4.0, [&](const std::string& l) { lines.push_back(l); }).empty());
    EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace plinvar::library
