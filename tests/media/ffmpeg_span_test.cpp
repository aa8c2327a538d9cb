#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "media/ffmpeg.hpp"
#include "support/filter_reference.hpp"
#include "support/media_gen.hpp"

namespace ff = plinvar::ffmpeg;
namespace fs = std::filesystem;
namespace gen = plinvar::testing;
using plinvar::testing::TempDir;

namespace {
constexpr double kToEnd = std::numeric_limits<double>::infinity();
}  // namespace

TEST(SpanRead, KeyPacketsFromAListing) {
    // pts,dts,flags as ffprobe lists them; a key packet without its own time
    // shows at its decode time; lines that do not read are passed over.
    const std::string listing =
        "129600,126000,K_,\n140400,129600,__,\n133200,133200,__\nN/A,309600,K_\n\n313200,N/A,K\nx,y,K\n";
    const std::vector<std::pair<long long, long long>> keys{{129600, 126000}, {309600, 309600}, {313200, 313200}};
    EXPECT_EQ(ff::detail::parse_key_packets(listing), keys);
    EXPECT_TRUE(ff::detail::parse_key_packets("").empty());
}

// Every container the analysis takes gives exactly the pictures (and the
// sound) whose file times lie in the span, wherever the span starts within
// a group of pictures: the same pictures, with the same times, as a decode
// of the whole file cut to the span.
TEST(SpanRead, ReadsExactlyThePicturesOfTheSpan) {
    TempDir dir{"plinvar-span"};
    gen::CamcorderOptions gop250;
    gop250.gop = 250;
    gen::CamcorderOptions mpeg2;
    mpeg2.vcodec = "mpeg2video";
    mpeg2.acodec = "mp2";
    mpeg2.gop = 15;
    gen::CamcorderOptions phone;  // B-frames with AAC: the plain seek is exact in MP4
    phone.acodec = "aac";
    gen::CamcorderOptions late = phone;  // sound from 0, picture from 0.5 s
    late.picture_delay = 0.5;
    gen::CamcorderOptions photo;  // full-range MJPEG: every picture a key one
    photo.vcodec = "mjpeg";
    photo.acodec = "pcm_s16le";
    struct File {
        fs::path path;
        bool exact_seek;
    };
    const File files[] = {
        {gen::make_camcorder_clip(dir / "gop50.mts", 4.0), false},
        {gen::make_camcorder_clip(dir / "gop250.mts", 4.0, gop250), false},
        {gen::make_camcorder_clip(dir / "cam.m2ts", 4.0), false},
        {gen::make_camcorder_clip(dir / "broadcast.ts", 4.0, mpeg2), false},
        {gen::make_camcorder_clip(dir / "phone.mp4", 4.0, phone), true},
        // Matroska's and AVI's seeks are exact for the pictures only: the
        // sound starts at the first key picture's cluster (here 0.5 s in),
        // or at AVI's next stored chunk, up to 20 ms late.
        {gen::make_camcorder_clip(dir / "late.mkv", 4.0, late), false},
        {gen::make_camcorder_clip(dir / "photo.avi", 4.0, photo), false},
    };
    struct Span {
        double start, length;
        bool sound;
    };
    // From the start, within the first group of pictures and across a key
    // picture, from the middle of a group, a start off the picture grid, past
    // the end, and to the end.
    const Span spans[] = {{0.0, 1.0, true}, {1.37, 1.5, false}, {2.5, 1.0, true},
                          {3.03, 0.5, false}, {3.5, 3.0, false}, {2.1, kToEnd, true}};
    for (const auto& f : files) {
        EXPECT_EQ(ff::seek_is_exact(ff::probe(f.path)), f.exact_seek) << f.path.filename();
        const auto stored = gen::stored_pictures(f.path);
        for (const auto& s : spans) {
            const std::string label = f.path.filename().string() + " from " + std::to_string(s.start);
            const ff::SpanRead read = ff::read_span(f.path, s.start, s.length);
            EXPECT_EQ(read.seek_exact, f.exact_seek) << label;
            const auto got = gen::read_outcome(read.input, read.video, s.sound ? std::optional(read.audio) : std::nullopt);
            const auto want = gen::exact_pictures(stored, s.start, s.length);
            ASSERT_FALSE(want.empty()) << label;
            EXPECT_EQ(got.pictures, want) << label;
            if (!s.sound) continue;
            const auto heard = gen::exact_sound(stored, s.start, s.length);
            EXPECT_EQ(got.samples, heard.samples) << label;
            ASSERT_TRUE(got.rms_db && heard.rms_db) << label;
            EXPECT_NEAR(*got.rms_db, *heard.rms_db, 1e-3) << label;
        }
    }
}
