#include <fstream>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_frames.hpp"
#include "media/ffmpeg_probe.hpp"
#include "support/media_gen.hpp"
#include "support/temp_dir.hpp"

namespace ff = plinvar::ffmpeg;
namespace fs = std::filesystem;
using plinvar::testing::put_file;
using plinvar::testing::TempDir;

namespace {

std::vector<std::string> names(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.filename().string());
    return out;
}

// Leftover temporary files (hidden names) would mean a write was not moved into place.
bool no_partials(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().rfind(".", 0) == 0) return false;
    }
    return true;
}

using V = std::vector<double>;

}  // namespace

TEST(SampleTimes, CountAndPlacement) {
    struct Case {
        double start, end;
        std::optional<int> n;
        V times;
    };
    const Case cases[] = {
        {0.0, 1.19, std::nullopt, {0.595}},
        {10.0, 12.0, std::nullopt, {10.16, 11.84}},
        {0.0, 3.0, std::nullopt, {0.24, 1.5, 2.76}},
        {10.0, 16.0, std::nullopt, {10.48, 12.16, 13.84, 15.52}},
        {4.0, 100.0, 1, {52.0}},
        {4.0, 5.0, 0, {}},
    };
    for (const auto& c : cases) {
        auto got = ff::representative_times(c.start, c.end, c.n);
        ASSERT_EQ(got.size(), c.times.size()) << c.start << "-" << c.end;
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.times[i], 1e-9);
    }
    struct Count {
        double dur;
        size_t n;
    };
    for (auto c : {Count{1.19, 1}, {1.2, 2}, {2.99, 2}, {3.0, 3}, {5.99, 3}, {6.0, 4}}) {
        EXPECT_EQ(ff::representative_times(0.0, c.dur).size(), c.n) << c.dur;
    }
}

class Frames : public ::testing::Test {
protected:
    // The shared clip is made on first use: under ctest every test runs in a
    // process of its own, and not every test needs it.
    static const fs::path& clip() {
        if (clip_.empty()) {
            dir_ = new TempDir("plinvar-frames");
            plinvar::testing::VideoOptions opt;
            opt.audio = false;
            clip_ = plinvar::testing::make_test_video(dir_->path() / "clip.mp4", 2.0, "160x90", opt);
        }
        return clip_;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
        clip_.clear();
    }
    static TempDir* dir_;
    static fs::path clip_;
    TempDir out{"plinvar-frames-out"};
};
TempDir* Frames::dir_ = nullptr;
fs::path Frames::clip_;

TEST_F(Frames, OnePerTimeMissingOnesKeepTheirPositions) {
    auto dest = out / "a" / "b";  // made with its parents
    auto got = ff::extract_frames(clip(), {0.5, -3.0, 99.0, 1.5}, dest, "S001", 64);
    EXPECT_EQ(names(got), (std::vector<std::string>{"S001_00.jpg", "S001_01.jpg", "S001_03.jpg"}));
    EXPECT_EQ(got[0], dest / "S001_00.jpg");
    EXPECT_FALSE(fs::exists(dest / "S001_02.jpg"));  // past the end: no file at all
    auto p = ff::probe(got[0]);
    EXPECT_EQ(p.width, 64);
    EXPECT_EQ(p.height, 36);  // aspect kept, even
    EXPECT_TRUE(no_partials(dest));

    EXPECT_TRUE(ff::extract_frames(clip(), {}, dest, "S002").empty());
}

TEST_F(Frames, CacheReusesGoodFilesAndRemakesEmptyOnes) {
    // Positions 0-99 already there (one of them empty, as a killed run leaves
    // it): only the empty one and position 100 are made.
    for (int i = 0; i < 100; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "C_%02d.jpg", i);
        put_file(out / name, i == 7 ? "" : "cached");
    }
    V times(101, 1.0);
    auto got = ff::extract_frames(clip(), times, out.path(), "C", 32);
    ASSERT_EQ(got.size(), 101u);
    EXPECT_EQ(got[10].filename(), "C_10.jpg");
    EXPECT_EQ(got[100].filename(), "C_100.jpg");
    EXPECT_EQ(plinvar::files::read_bytes(out / "C_00.jpg"), "cached");
    EXPECT_EQ(ff::probe(out / "C_07.jpg").width, 32);
    EXPECT_EQ(ff::probe(out / "C_100.jpg").width, 32);
}

TEST_F(Frames, StillGivesOneFrameWhateverTheTimes) {
    auto still = plinvar::testing::make_still_image(out / "pack%d.png", "200x100");
    // Folder and source names that ffmpeg would read as numbered patterns.
    auto dest = out / "frames%02d";
    for (const V& times : {V{}, V{0.5, 1.0, 2.0}}) {
        auto got = ff::extract_frames(still, times, dest, "P", 100);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], dest / "P_00.jpg");
    }
    EXPECT_EQ(ff::probe(dest / "P_00.jpg").height, 50);
    EXPECT_TRUE(no_partials(dest));

    // A picture ffmpeg cannot read gives no frame and no file.
    put_file(out / "broken.jpg", "not a picture");
    EXPECT_TRUE(ff::extract_frames(out / "broken.jpg", {1.0}, dest, "B").empty());
    EXPECT_FALSE(fs::exists(dest / "B_00.jpg"));
    EXPECT_TRUE(no_partials(dest));
}

TEST_F(Frames, VerifyClipVerdicts) {
    EXPECT_EQ(ff::verify_clip(out / "none.mp4", 2.0), "文件没生成");
    put_file(out / "small.mp4", std::string(1023, 'x'));
    EXPECT_EQ(ff::verify_clip(out / "small.mp4", 2.0), "只有 1023 字节 —— ffmpeg 崩了，这不是视频");
    put_file(out / "junk.mp4", std::string(1024, 'x'));  // big enough, but no video
    EXPECT_EQ(ff::verify_clip(out / "junk.mp4", 2.0), "解不开（FfmpegError）—— 文件是坏的");

    // A render cut short: the index at the end of the file is missing.
    std::string whole = plinvar::files::read_bytes(clip());
    put_file(out / "cut.mp4", whole.substr(0, whole.size() * 6 / 10));
    EXPECT_EQ(ff::verify_clip(out / "cut.mp4", 2.0), "解不开（FfmpegError）—— 文件是坏的");

    EXPECT_EQ(ff::verify_clip(clip(), 2.0), "");
    EXPECT_EQ(ff::verify_clip(clip(), 0.0), "");   // no length test
    EXPECT_EQ(ff::verify_clip(clip(), 2.25), "");  // off by exactly the tolerance
    EXPECT_EQ(ff::verify_clip(clip(), 5.0), "时长 2.00s，本该 5.00s（差 -3.00s）");
    EXPECT_EQ(ff::verify_clip(clip(), 1.5), "时长 2.00s，本该 1.50s（差 +0.50s）");
    EXPECT_EQ(ff::verify_clip(clip(), 1.9, 0.05), "时长 2.00s，本该 1.90s（差 +0.10s）");
}

TEST_F(Frames, ProxyIsMadeOnceAndNeverHalfWritten) {
    auto dst = out / "proxies" / "clip_proxy.mp4";
    EXPECT_EQ(ff::make_proxy(clip(), dst, 72), dst);
    auto p = ff::probe(dst);
    EXPECT_EQ(p.height, 72);
    EXPECT_EQ(p.width, 128);
    auto stamp = fs::last_write_time(dst);
    EXPECT_EQ(ff::make_proxy(clip(), dst, 72), dst);  // existing copy kept
    EXPECT_EQ(fs::last_write_time(dst), stamp);

    // An empty file left by a killed run is remade.
    auto empty = out / "empty_proxy.mp4";
    put_file(empty, "");
    ff::make_proxy(clip(), empty, 72);
    EXPECT_EQ(ff::probe(empty).height, 72);

    put_file(out / "junk.mov", "not a video");
    auto bad = out / "bad_proxy.mp4";
    try {
        ff::make_proxy(out / "junk.mov", bad);
        FAIL();
    } catch (const ff::FfmpegError& e) {
        EXPECT_EQ(std::string(e.what()), "代理片生成失败: " + (out / "junk.mov").string());
    }
    EXPECT_FALSE(fs::exists(bad));
    EXPECT_TRUE(no_partials(out.path()));
}
