/*
 * Probes one path before and after its content is replaced, then through a relative name, then
 * once deleted, to check that answers follow the file on disk.
 */
#include <gtest/gtest.h>

#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_probe.hpp"
#include "support/media_gen.hpp"
#include "support/temp_dir.hpp"

using namespace plinvar;
using namespace plinvar::testing;
namespace ff = plinvar::ffmpeg;

TEST(ProbeCache, AChangedFileIsProbedAfresh) {
    TempDir tmp;
    const fs::path clip = tmp / "clip.mp4";
    make_test_video(clip, 1.0);
    EXPECT_EQ(ff::probe(clip).duration, 1.0);
    // Same name, other content: never the cached answer.
    fs::remove(clip);
    make_test_video(clip, 2.0, "90x160");
    auto p = ff::probe(clip);
    EXPECT_EQ(p.duration, 2.0);
    EXPECT_EQ(p.width, 90);
    // A cached answer carries the caller's own path text.
    const fs::path here = fs::current_path();
    fs::current_path(tmp.path());
    EXPECT_EQ(ff::probe("clip.mp4").path, "clip.mp4");
    fs::current_path(here);
    // Nothing was written since the relative probe, so an answer still holding that call's text
    // would show here.
    EXPECT_EQ(ff::probe(clip).path, clip.string());
    fs::remove(clip);
    EXPECT_THROW(ff::probe(clip), ff::FfmpegError);
}
