#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_scan.hpp"
#include "media/ffmpeg_span.hpp"
#include "support/filter_reference.hpp"
#include "support/media_gen.hpp"

namespace ff = plinvar::ffmpeg;
namespace fs = std::filesystem;
namespace gen = plinvar::testing;
using plinvar::testing::TempDir;

namespace {
constexpr double kToEnd = std::numeric_limits<double>::infinity();

// H.264 with B-pictures and AC-3 sound in a transport stream, a key picture
// every `gop` pictures.
std::vector<std::string> transport_stream(int gop) {
    const std::string g = std::to_string(gop);
    return {"-c:v", "libx264",       "-bf", "2",    "-g",  g,    "-keyint_min",
            g,      "-sc_threshold", "0",   "-c:a", "ac3", "-f", "mpegts"};
}

// A read of the span holds exactly the numbered pictures whose times
// (`times`, by number) lie in it, each timed from the span's start.
void expect_span_holds_its_pictures(const fs::path& src, const std::vector<double>& times, double start, double length,
                                    const std::string& label) {
    // Times compare as the read compares them: rounded into the stream's
    // time base (AVI's is one picture long).
    const std::string tb = ff::probe(src).time_base;
    const double tick = std::stod(tb.substr(0, tb.find('/'))) / std::stod(tb.substr(tb.find('/') + 1));
    auto ticks = [&](double t) { return std::llround(t / tick); };
    std::vector<long long> want;
    for (size_t n = 0; n < times.size(); ++n)
        if (ticks(times[n]) >= ticks(start) &&
            (!std::isfinite(length) || ticks(times[n]) - ticks(start) < ticks(length)))
            want.push_back(static_cast<long long>(n));
    const ff::SpanRead read = ff::read_span(src, start, length);
    std::vector<long long> got;
    for (const auto& p : gen::numbered_pictures(read.input, read.video)) {
        got.push_back(p.number);
        if (p.number >= 0 && static_cast<size_t>(p.number) < times.size()) {
            // Timed from the start as the seek rounds it into the time base.
            EXPECT_NEAR(p.time, times[static_cast<size_t>(p.number)] - start - read.picture_offset, 1e-3)
                << label << " picture " << p.number;
        }
    }
    EXPECT_EQ(got, want) << label;
}

// The whole-file scan sees every numbered picture in order, at its time.
void expect_scan_times_each_picture(const fs::path& src, const std::vector<double>& times, const std::string& name) {
    const auto scan = ff::scan_frames(src, ff::probe(src), 1);
    ASSERT_TRUE(scan) << name;
    ASSERT_EQ(scan->pts.size(), times.size()) << name;
    for (size_t k = 0; k < scan->pts.size(); ++k) {
        EXPECT_EQ(std::llround((scan->yavg[k] - 16) / 2), static_cast<long long>(k)) << name;
        const double at =
            static_cast<double>(scan->pts[k]) * static_cast<double>(scan->tb_num) / static_cast<double>(scan->tb_den);
        EXPECT_NEAR(at, times[k], 1e-3) << name << " picture " << k;
    }
}
}  // namespace

TEST(SpanRead, KeyPacketsFromAListing) {
    // stream_index,pts,dts,duration,pos,flags as ffprobe lists them; a key
    // packet without its own time shows at its decode time; lines that do
    // not read are passed over.
    const std::string listing =
        "0,129600,126000,3600,564,K_\n1,129000,129000,2880,752,K_\n0,140400,129600,3600,1128,__\n"
        "0,N/A,309600,3600,N/A,K_\n\n0,313200,N/A,,,K\nx,1,2,3,4,K\n0,y,z,,,K\n";
    const auto packets = ff::detail::parse_packets(listing);
    ASSERT_EQ(packets.size(), 5u);
    EXPECT_EQ(packets[2].pos, 1128);
    EXPECT_EQ(packets[2].duration, 3600);
    EXPECT_FALSE(packets[2].key);
    using Keys = std::vector<std::pair<long long, long long>>;
    const struct {
        std::optional<long long> stream;
        std::size_t upto;
        Keys keys;
    } rows[] = {
        {0, std::string::npos, {{129600, 126000}, {309600, 309600}, {313200, 313200}}},
        {std::nullopt, std::string::npos, {{129000, 129000}, {129600, 126000}, {309600, 309600}, {313200, 313200}}},
        {0, 3, {{129600, 126000}}},  // the first recording of a joined file
    };
    for (const auto& r : rows) EXPECT_EQ(ff::detail::key_packets_of(packets, r.stream, r.upto), r.keys);
    EXPECT_TRUE(ff::detail::parse_packets("").empty());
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
    const Span spans[] = {{0.0, 1.0, true},   {1.37, 1.5, false}, {2.5, 1.0, true},
                          {3.03, 0.5, false}, {3.3, 3.0, false},  {2.1, kToEnd, true}};
    for (const auto& f : files) {
        EXPECT_EQ(ff::seek_is_exact(ff::probe(f.path)), f.exact_seek) << f.path.filename();
        const auto stored = gen::stored_pictures(f.path);
        for (const auto& s : spans) {
            const std::string label = f.path.filename().string() + " from " + std::to_string(s.start);
            const ff::SpanRead read = ff::read_span(f.path, s.start, s.length);
            EXPECT_EQ(read.seek_exact, f.exact_seek) << label;
            const auto got =
                gen::read_outcome(read.input, read.video, s.sound ? std::optional(read.audio) : std::nullopt);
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

// Reads and the whole-file scan place each picture at its time on the
// file's own time line, which starts at the first picture: in every
// container, with the sound leading the picture by a few ms as every
// transport stream with sound does (or by 20 ms in Matroska and WebM), or
// with times that start late, a read of a span holds exactly the pictures
// whose times lie in it, timed from its start, and the scan times each
// picture where it lies.
TEST(SpanRead, PicturesByNumberOnEveryContainer) {
    TempDir dir{"plinvar-span-numbered"};
    struct File {
        const char* name;
        std::vector<std::string> encode;
        double picture_delay = 0.0;
        bool vfr = false;
    };
    std::vector<std::string> m2ts = transport_stream(50);
    m2ts.insert(m2ts.end(), {"-mpegts_m2ts_mode", "1"});
    const File files[] = {
        {"gop50.mts", transport_stream(50)},
        {"gop250.mts", transport_stream(250)},
        {"cam.m2ts", m2ts},
        {"broadcast.ts", {"-c:v", "mpeg2video", "-q:v", "2", "-g", "15", "-c:a", "mp2", "-f", "mpegts"}},
        {"late.mkv", {"-c:v", "libx264", "-bf", "2", "-g", "30", "-c:a", "aac"}, 0.02},
        {"late.webm",
         {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-g", "30", "-c:a", "libopus"},
         0.02},
        {"cam.avi", {"-c:v", "mpeg4", "-q:v", "2", "-g", "30", "-c:a", "libmp3lame"}},
        {"hevc.mp4", {"-c:v", "libx265", "-x265-params", "log-level=none", "-g", "30", "-c:a", "aac"}},
        {"vfr.mp4", {"-c:v", "libx264", "-c:a", "aac"}, 0.0, true},
        {"tb30.mp4", {"-c:v", "libx264", "-c:a", "aac", "-video_track_timescale", "30"}},
        {"late.mp4", {"-c:v", "libx264", "-bf", "2", "-c:a", "aac"}, 0.02},
        // Times from 10 s on: an empty edit ahead of the MP4's pictures, a
        // Matroska segment that states its length from 0.
        {"offset.mp4", {"-c:v", "libx264", "-bf", "2", "-c:a", "aac", "-output_ts_offset", "10"}},
        {"offset.mkv", {"-c:v", "libx264", "-bf", "2", "-c:a", "aac", "-output_ts_offset", "10"}},
        // A bare MPEG-2 stream states neither start nor length.
        {"bare.m2v", {"-c:v", "mpeg2video", "-q:v", "2", "-g", "15", "-an", "-f", "mpeg2video"}},
    };
    // From the start; 1.37 s (within picture 41 at 30 fps, so 42 comes
    // first); across the key picture at 1.667 s; mid-group; to the end.
    const std::pair<double, double> spans[] = {{0.0, 0.5}, {1.37, 1.0}, {0.53, 0.6}, {2.03, kToEnd}};
    for (const auto& f : files) {
        gen::NumberedOptions opt;
        opt.encode = f.encode;
        opt.picture_delay = f.picture_delay;
        opt.vfr = f.vfr;
        const fs::path src = gen::make_numbered_clip(dir / f.name, 3.3, opt);
        const auto times = gen::picture_times(src);
        // Measured from the first picture to the end of the last, whole.
        const auto probed = ff::probe(src);
        EXPECT_NEAR(probed.duration, times.back() + 1.0 / opt.fps, 0.04) << f.name;
        EXPECT_FALSE(probed.stated_duration) << f.name;
        for (const auto& [start, length] : spans)
            expect_span_holds_its_pictures(src, times, start, length,
                                           std::string(f.name) + " from " + std::to_string(start));
        expect_scan_times_each_picture(src, times, f.name);
    }
}

// Later spans of a source taken from an earlier span's read give each span
// exactly the pictures, at exactly the times, of its own read; a span joins
// only where decoding on from the read's end is shorter than from its own key
// picture, and only in containers whose seek is exact.
TEST(SpanRead, JointReadsGiveEachSpanItsOwnPictures) {
    TempDir dir("joint-reads");
    using Groups = std::vector<std::vector<std::size_t>>;
    const struct {
        const char* name;
        std::vector<std::string> encode;
        Groups groups;
    } files[] = {
        {"one-key.mp4", {"-c:v", "libx264", "-g", "1000", "-c:a", "aac"}, {{0, 1, 3, 4}}},
        // Key pictures at 0, 1.5 and 3 s: the last span is nearer its own.
        {"keys.mp4", {"-c:v", "libx264", "-g", "45", "-sc_threshold", "0", "-c:a", "aac"}, {{0, 1, 3}}},
        // Seeks rounded to whole pictures, each its own way.
        {"tb30.mp4", {"-c:v", "libx264", "-g", "1000", "-c:a", "aac", "-video_track_timescale", "30"}, {{0, 1, 3, 4}}},
        {"bframes.mov", {"-c:v", "libx264", "-g", "1000", "-bf", "3", "-c:a", "aac"}, {{0, 1, 3, 4}}},
        {"cut.mkv", {"-c:v", "libx264", "-g", "1000", "-c:a", "aac"}, {}},
    };
    // Wanted in this order: the third starts inside the first read and the
    // fifth past the key picture at 3 s.
    const std::vector<std::pair<double, double>> spans = {
        {0.217, 0.483}, {1.37, 0.4}, {0.5, 0.3}, {2.03, 0.6}, {3.1, 0.5}};
    for (const auto& f : files) {
        gen::NumberedOptions opt;
        opt.encode = f.encode;
        const fs::path src = gen::make_numbered_clip(dir / f.name, 4.0, opt);
        const auto joint = ff::joint_reads(src, spans);
        Groups groups;
        for (const auto& r : joint) groups.push_back(r.spans);
        EXPECT_EQ(groups, f.groups) << f.name;
        auto pictures = [](const std::vector<std::string>& input, const std::string& video) {
            std::vector<std::pair<long long, double>> out;
            for (const auto& p : gen::numbered_pictures(input, video)) out.emplace_back(p.number, p.time);
            return out;
        };
        for (const auto& r : joint) {
            ASSERT_EQ(r.onto.size(), r.spans.size()) << f.name;
            EXPECT_EQ(r.onto.front(), "") << f.name;
            for (std::size_t p = 0; p < r.spans.size(); ++p) {
                const auto [start, length] = spans[r.spans[p]];
                const ff::SpanRead own = ff::read_span(src, start, length);
                const auto want = pictures(own.input, own.video);
                EXPECT_FALSE(want.empty()) << f.name << " span " << r.spans[p];
                EXPECT_EQ(pictures(r.input, ff::chain({r.onto[p], own.video})), want)
                    << f.name << " span " << r.spans[p];
            }
        }
    }
}
