/*
 * Checks how a voice-over is cut into pieces, fitted to the time each line has, and mixed over the
 * music of the original video. place takes lines and cuts, runs ffmpeg once per piece and returns
 * records with path and start time; mix takes those records, makes a music bed if it can, and
 * hands ffmpeg the filter text from mix_graph. FakeTools records commands and answers durations
 * from a table, so commands and rounding can be compared exactly. The closing test passes no tools
 * and runs the real ffmpeg on generated clips.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/num.hpp"
#include "core/text.hpp"
#include "dub/dub.hpp"
#include "dub_fixture.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_run.hpp"

namespace plinvar::dub {
namespace {

using json::Value;
using namespace testing;

// A runner that records argument lists and writes a byte to the output (the
// last argument) unless told to fail; durations come from a table.
struct FakeTools {
    // place may run several commands at once, so the lists are filled under this lock and the
    // order of the calls is not fixed.
    std::mutex mu;
    std::vector<std::vector<std::string>> calls;
    std::vector<double> timeouts;
    int fail_code = 0;
    bool write = true;
    // An unreadable length has different effects: place falls back to a computed one, while mix
    // treats it as a failure.
    std::map<std::string, std::optional<double>> durations;  // by file name; absent: nothing
    std::optional<int> channels = 2;

    Tools tools() {
        Tools t;
        t.run = [this](const std::vector<std::string>& cmd, double timeout) {
            std::lock_guard lock(mu);
            calls.push_back(cmd);
            timeouts.push_back(timeout);
            // This write does not depend on fail_code: a failing run leaves a file as well, which
            // lets the tests see that place and mix delete the output after an error.
            if (write) files::write_atomic(cmd.back(), "x");
            ffmpeg::RunResult r;
            r.code = fail_code;
            if (fail_code) r.err = "Error opening input\nffmpeg 退出码 " + std::to_string(fail_code);
            return r;
        };
        auto measure = [this](const fs::path& p) -> std::optional<double> {
            auto it = durations.find(p.filename().string());
            return it == durations.end() ? std::nullopt : it->second;
        };
        t.audio_duration = measure;
        t.video_duration = measure;
        t.audio_channels = [this](const fs::path&) { return channels; };
        t.workers = 3;
        return t;
    }
};

Value line(long long index, double start, const std::string& en = "Say it.", const std::string& zh = "说吧。") {
    return Value{{"index", index}, {"text", zh}, {"start", start}, {"en", en}};
}
// The index can be 0 in every cut because place pairs cuts with lines by position, whatever index
// the line has.
Value cut(double a, double b) { return Value{{"index", 0}, {"start", a}, {"end", b}}; }

struct PlaceTest : ::testing::Test {
    // tmp must be declared before the two paths, since members are initialised in order and both
    // are built from it.
    TempDir tmp{"plinvar_dub_place"};
    fs::path whole = tmp / "whole.mp3";  // never opened by the fake runner
    fs::path video = tmp / "promo.mp4";
    FakeTools fake;
    std::vector<std::string> log;
    say::Log sink = [this](const std::string& l) { log.push_back(l); };
};

TEST_F(PlaceTest, RoomsAndTempos) {
    // The room of a line starting at 1.0 with the next at 5.0 (or the end at 5.0).
    const double room = 5.0 - 1.0 - 0.12;
    struct Case {
        std::string name;
        double raw;
        bool last;         // the line is the last one: its room ends at the total
        std::string tail;  // end of the filter after asetpts
        double tempo;
    };
    // Tempo is raw / room within limits. From 0.6 of the room up to all of it (2.328 to 3.88 s)
    // the voice keeps its speed. Above that it is sped up: 4.656 s gives 1.2, while 7.76 s would
    // need 2.0 and is held at 1.35. Below 0.6 the tempo is 0.85. A change as small as 0.005 goes
    // into the record but not into the filter.
    const std::vector<Case> cases{
        {"raw equal to the room", room, false, "", 1.0},
        {"raw equal to 0.6 room", 0.6 * room, true, "", 1.0},
        {"longer: sped up", 1.2 * room, false, ",atempo=1.200", 1.2},
        {"capped at 1.35", 2 * room, true, ",atempo=1.350", 1.35},
        {"1.005: recorded, not applied", 1.005 * room, false, "", 1.005},
        {"much shorter: 0.85", 0.3 * room, false, ",atempo=0.850", 0.85},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTools f;
        Value lines = Value::array({line(7, 1.0)});
        if (!c.last) lines.push_back(line(8, 5.0, ""));  // unvoiced, still bounds the room
        const Value cuts = Value::array({cut(0.0, c.raw), cut(9, 10)});
        const Value out = place(whole, lines, cuts, tmp / "pieces", 5.0, sink, f.tools());
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(f.calls.size(), 1u);
        // Element 7 is the value of -af. asetpts follows atrim so that the piece starts at time
        // zero and not at its position in the voice-over.
        EXPECT_EQ(f.calls[0][7], "atrim=start=0.000:end=" + num::fixed(c.raw, 3) + ",asetpts=PTS-STARTPTS" + c.tail);
        EXPECT_EQ(out[0]["tempo"], c.tempo);
        EXPECT_EQ(out[0]["room"], 3.88);
        // Not measured: the length is raw / tempo.
        EXPECT_EQ(out[0]["seconds"], num::round_to(c.raw / c.tempo, 2));
    }
}

TEST_F(PlaceTest, CommandRecordAndSummary) {
    fake.durations = {{"en_007.mp3", 2.5}, {"en_1234.mp3", 0.0}, {"en_009.mp3", 3.3}};
    const Value lines =
        Value::array({line(7, 1.0, "First one."), line(8, 1.2, "Too close."),
                      line(1234, 4.0, "Second one.", "第二句。"), line(9, 6.0, "Last one."), line(10, 9.0, "No cut.")});
    const Value cuts = Value::array({cut(0.0, 2.7), cut(3.0, 3.1), cut(3.0, 3.0), cut(4.0, 7.8)});
    const Value out = place(whole, lines, cuts, tmp / "pieces", 9.5, sink, fake.tools());

    ASSERT_EQ(fake.calls.size(), 4u);
    const std::string piece = (tmp / "pieces" / "en_007.mp3").string();
    // Sorting by output path puts en_007 first, whatever order the workers finished in.
    std::sort(fake.calls.begin(), fake.calls.end(), [](const auto& a, const auto& b) { return a.back() < b.back(); });
    EXPECT_EQ(fake.calls[0],
              (std::vector<std::string>{ffmpeg::FFMPEG(), "-y", "-v", "error", "-i", whole.string(), "-af",
                                        "atrim=start=0.000:end=2.700,asetpts=PTS-STARTPTS,atempo=1.350", piece}));
    EXPECT_EQ(fake.timeouts, std::vector<double>(4, 300.0));
    EXPECT_TRUE(fs::is_directory(tmp / "pieces"));

    // Room floor 0.4 for a line whose next start is too close; a cut under
    // 0.05 s counts as 0.05.
    EXPECT_EQ(json::to_line(out[0]), "{\"index\": 7, \"path\": \"" + piece +
                                         "\", \"at\": 1.0, \"seconds\": 2.5, \"room\": 0.4, \"tempo\": 1.35, "
                                         "\"en\": \"First one.\", \"zh\": \"说吧。\"}");
    EXPECT_EQ(out[1]["room"], 2.68);
    EXPECT_EQ(out[1]["tempo"], 0.85);
    EXPECT_EQ(out[2]["index"], 1234);
    EXPECT_EQ(out[2]["path"], (tmp / "pieces" / "en_1234.mp3").string());
    EXPECT_EQ(out[2]["room"], 1.88);
    EXPECT_EQ(out[2]["seconds"], 0.06);  // a measured 0 falls back to raw / tempo: 0.05 / 0.85
    EXPECT_EQ(out[2]["zh"], "第二句。");
    EXPECT_EQ(out[3]["room"], 2.88);  // bounded by the next line, placed or not
    // 3.8 s in a room of 2.88 s gives 1.3194, kept to three decimals.
    EXPECT_EQ(out[3]["tempo"], 1.319);
    EXPECT_EQ(out[3]["seconds"], 3.3);
    EXPECT_EQ(out.size(), 4u);  // the line beyond the cuts is not placed
    EXPECT_EQ(log, std::vector<std::string>{"    排好 4 句，2 句要加速（最高 1.35×），2 句压到下一句头上"});
}

TEST_F(PlaceTest, SkippedLinesAndEmptyInput) {
    const Value lines = Value::array({line(1, 0.0), line(2, 2.0, ""), line(3, 4.0), line(4, 6.0)});
    // Each line drops out for its own reason: a null cut, no English text, a cut without start and
    // end, and no cut at that position.
    const Value cuts = Value::array({nullptr, cut(0, 1), Value::object()});
    EXPECT_TRUE(place(whole, lines, cuts, tmp / "p", 8.0, sink, fake.tools()).empty());
    EXPECT_TRUE(place(whole, Value::array(), Value::array(), tmp / "p", 8.0, sink, fake.tools()).empty());
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(log, (std::vector<std::string>{"    排好 0 句", "    排好 0 句"}));
}

TEST_F(PlaceTest, AFailedTrimRaisesAndLeavesNoPiece) {
    fs::create_directories(tmp / "pieces");
    // A leftover of the same name must not pass for the result of the failed run.
    files::write_atomic(tmp / "pieces" / "en_001.mp3", "stale");
    fake.fail_code = 1;
    const Value lines = Value::array({line(1, 0.0)});
    try {
        place(whole, lines, Value::array({cut(0, 1)}), tmp / "pieces", 3.0, sink, fake.tools());
        FAIL() << "no error";
    } catch (const ffmpeg::FfmpegError& e) {
        EXPECT_NE(std::string(e.what()).find("Error opening input"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(tmp / "pieces" / "en_001.mp3"));

    // Exit 0 without a file is no piece either.
    FakeTools silent;
    silent.write = false;
    EXPECT_THROW(place(whole, lines, Value::array({cut(0, 1)}), tmp / "pieces", 3.0, sink, silent.tools()),
                 ffmpeg::FfmpegError);
}

TEST(DubMixGraph, ChainsByteForByte) {
    auto at = [](std::vector<double> times) {
        Value out = Value::array();
        for (double t : times) out.push_back(Value{{"path", "p.mp3"}, {"at", t}});
        return out;
    };
    // The voice is split because a filter label can feed one input only: one copy drives the
    // compressor that lowers the bed during speech, the other is raised by 4 dB and heard.
    // duration=first ends the mix with the bed, and normalize=0 stops amix from scaling its inputs
    // down.
    const std::string voice_tail =
        "[vo0]asplit=2[vo_duck][vo_mix];"
        "[bed][vo_duck]sidechaincompress=threshold=0.05:ratio=6:attack=20:release=400[duck];"
        "[vo_mix]volume=4.0dB[vo];"
        "[duck][vo]amix=inputs=2:duration=first:dropout_transition=0:normalize=0[out]";
    // Input 0 is the video and input 1 the bed, so pieces start at input 2 and their labels follow
    // that number. Bed and pieces are brought to the same rate and to two channels, hence the two
    // values of adelay.
    const std::string bed = "[1:a]aformat=sample_rates=44100:channel_layouts=stereo[bed];";
    // Delays are whole milliseconds, cut off and not rounded: 12.3456 s becomes 12345.
    EXPECT_EQ(mix_graph(at({1.5, 12.3456})),
              bed +
                  "[2:a]aformat=sample_rates=44100:channel_layouts=stereo,adelay=1500|1500[v2];"
                  "[3:a]aformat=sample_rates=44100:channel_layouts=stereo,adelay=12345|12345[v3];"
                  "[v2][v3]amix=inputs=2:duration=longest:dropout_transition=0:normalize=0[vo0];" +
                  voice_tail);
    // 2.01 * 1000 falls just under 2010 in floating point, so it is cut to 2009. A single piece
    // still goes through amix, which supplies the [vo0] label that the tail expects.
    EXPECT_EQ(mix_graph(at({2.01})), bed +
                                         "[2:a]aformat=sample_rates=44100:channel_layouts=stereo,adelay=2009|2009[v2];"
                                         "[v2]amix=inputs=1:duration=longest:dropout_transition=0:normalize=0[vo0];" +
                                         voice_tail);
    // Without pieces the bed passes unchanged, but the result is still named [out], the label that
    // mix maps.
    EXPECT_EQ(mix_graph(at({})), bed + "[bed]anull[out]");
    EXPECT_NE(mix_graph(at({0.0})).find("adelay=0|0[v2]"), std::string::npos);
}

TEST_F(PlaceTest, MixCommandsAndTheBedRoad) {
    const fs::path out = tmp / "out" / "promo_en.mp4";
    fs::create_directories(out.parent_path());
    const Value placed = Value::array({Value{{"path", (tmp / "en_000.mp3").string()}, {"at", 1.5}}});
    // mix measures the finished file and rejects one without a readable duration, so the output
    // name needs an entry here.
    fake.durations = {{"promo_en.mp4", 29.996}};

    EXPECT_EQ(mix(video, placed, out, 29.996, tmp / "work", true, sink, fake.tools()), out);
    ASSERT_EQ(fake.calls.size(), 2u);
    const std::string bed = (tmp / "work" / "bed.mp3").string();
    // Half the left channel minus half the right: a sound equal in both, as a centred voice is,
    // gives 0.5x - 0.5x = 0, while sounds that differ between the sides remain. The length 29.996
    // is written with two decimals as 30.00.
    EXPECT_EQ(fake.calls[0], (std::vector<std::string>{ffmpeg::FFMPEG(), "-y", "-v", "error", "-i", video.string(),
                                                       "-af", "pan=mono|c0=0.5*c0-0.5*c1,volume=10.0dB", "-ar", "44100",
                                                       "-t", "30.00", bed}));
    EXPECT_EQ(fake.calls[1], (std::vector<std::string>{ffmpeg::FFMPEG(),
                                                       "-y",
                                                       "-v",
                                                       "error",
                                                       "-i",
                                                       video.string(),
                                                       "-i",
                                                       bed,
                                                       "-i",
                                                       (tmp / "en_000.mp3").string(),
                                                       "-filter_complex",
                                                       mix_graph(placed),
                                                       "-map",
                                                       "0:v:0",
                                                       "-map",
                                                       "[out]",
                                                       "-c:v",
                                                       "copy",
                                                       "-c:a",
                                                       "aac",
                                                       "-b:a",
                                                       "192k",
                                                       "-t",
                                                       "30.00",
                                                       out.string()}));
    EXPECT_EQ(fake.timeouts, (std::vector<double>{900, 3600}));
    EXPECT_EQ(log, (std::vector<std::string>{"    音乐床：原片中路相消（音乐和音效保留，中文人声消掉）",
                                             "    ⇒ promo_en.mp4  30.0s"}));

    // No music, a mono source, a failed bed: silence as input 1.
    const std::vector<std::string> silent{"-f",    "lavfi", "-t",
                                          "30.00", "-i",    "anullsrc=channel_layout=stereo:sample_rate=44100"};
    struct Case {
        std::string name;
        bool keep;
        std::optional<int> channels;
        int bed_code;
        size_t runs;
    };
    for (const Case& c : std::vector<Case>{{"no music", false, 2, 0, 1},
                                           {"mono source", true, 1, 0, 1},
                                           {"no audio stream", true, std::nullopt, 0, 1},
                                           {"failed bed", true, 2, 1, 2}}) {
        SCOPED_TRACE(c.name);
        FakeTools f;
        f.durations = fake.durations;
        f.channels = c.channels;
        Tools t = f.tools();
        auto real_run = t.run;
        int n = 0;
        // fail_code would fail both runs and make mix throw, so this wrapper changes the exit code
        // of the first run alone. By then the fake has already written the bed file.
        t.run = [&](const std::vector<std::string>& cmd, double timeout) {
            auto r = real_run(cmd, timeout);
            if (n++ == 0 && c.runs == 2) r.code = c.bed_code;
            return r;
        };
        files::write_atomic(bed, "old bed");
        log.clear();
        mix(video, placed, out, 29.996, tmp / "work", c.keep, sink, t);
        ASSERT_EQ(f.calls.size(), c.runs);
        const auto& cmd = f.calls.back();
        // Six elements come before input 1: the program, -y, -v, error, -i and the video.
        EXPECT_TRUE(std::equal(silent.begin(), silent.end(), cmd.begin() + 6)) << cmd[6];
        EXPECT_EQ(log.back(), "    ⇒ promo_en.mp4  30.0s");
        EXPECT_EQ(log[log.size() - 2], "    ⚠ 没有音乐床 —— 成片只有英文旁白");
        if (c.runs == 2) {
            EXPECT_FALSE(fs::exists(bed));  // a failed bed run leaves no bed behind
        }
    }
}

TEST_F(PlaceTest, AFailedMixRaisesAndLeavesNoOutput) {
    const fs::path out = tmp / "promo_en.mp4";
    // An earlier dub is not kept as a fallback: after a failed mix nothing is left at the output
    // path.
    files::write_atomic(out, "an earlier dub");
    fake.fail_code = 1;
    EXPECT_THROW(mix(video, Value::array(), out, 3.0, tmp / "work", false, sink, fake.tools()), ffmpeg::FfmpegError);
    EXPECT_FALSE(fs::exists(out));

    // Written, but without a readable duration.
    FakeTools unreadable;
    // Exit code 0 and a written file are not enough: with an empty durations table the length is
    // null, and mix deletes the output.
    EXPECT_THROW(mix(video, Value::array(), out, 3.0, tmp / "work", false, sink, unreadable.tools()),
                 ffmpeg::FfmpegError);
    EXPECT_FALSE(fs::exists(out));
}

// ---- real ffmpeg ----

std::map<std::string, std::string> stream_info(const fs::path& file, const std::string& which) {
    // nw=1 drops the section markers, so the output is key=value lines that can be split at the
    // first equals sign.
    auto r = ffmpeg::run({ffmpeg::FFPROBE(), "-v", "error", "-select_streams", which, "-show_entries",
                          "stream=codec_name,channels,sample_rate,duration", "-of", "default=nw=1", file.string()},
                         60);
    std::map<std::string, std::string> out;
    for (const auto& l : text::splitlines(r.out))
        if (auto eq = l.find('='); eq != std::string::npos) out[l.substr(0, eq)] = l.substr(eq + 1);
    return out;
}

TEST_F(PlaceTest, RealPiecesMixedOverTheBed) {
    const Value lines = Value::array({line(0, 0.2, "One."), line(1, 1.6, "Two.")});
    const Value cuts = Value::array({cut(0.0, 1.0), cut(1.0, 1.5)});
    // Both lines have 1.28 s of room: 1.6 - 0.2 - 0.12 and 3.0 - 1.6 - 0.12. The first cut, 1.0 s,
    // is above 0.6 of that (0.768) and keeps its speed; the second, 0.5 s, is below it and slows
    // to 0.85, about 0.59 s.
    const Value placed = place(whole_mp3(), lines, cuts, tmp / "work" / "pieces", 3.0, sink);
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_NEAR(placed[0]["seconds"].get<double>(), 1.0, 0.08);
    EXPECT_NEAR(placed[1]["seconds"].get<double>(), 0.5 / 0.85, 0.08);  // slowed to fill its room
    for (const auto& p : placed) EXPECT_GT(fs::file_size(p["path"].get<std::string>()), 0u);

    const fs::path out = tmp / "out" / "stereo_en.mp4";
    fs::create_directories(out.parent_path());
    log.clear();
    mix(stereo_clip(), placed, out, 3.0, tmp / "work", true, sink);
    EXPECT_EQ(log[0], "    音乐床：原片中路相消（音乐和音效保留，中文人声消掉）");
    EXPECT_GT(fs::file_size(tmp / "work" / "bed.mp3"), 0u);
    const auto video = stream_info(out, "v:0");
    EXPECT_EQ(video.at("codec_name"), stream_info(stereo_clip(), "v:0").at("codec_name"));
    const auto sound = stream_info(out, "a:0");
    EXPECT_EQ(sound.at("codec_name"), "aac");
    EXPECT_EQ(sound.at("channels"), "2");
    EXPECT_EQ(sound.at("sample_rate"), "44100");
    EXPECT_NEAR(ffmpeg::audio_duration(out).value(), 3.0, 0.1);

    // A mono source: no bed run at all.
    fs::remove(tmp / "work" / "bed.mp3");
    log.clear();
    mix(mono_clip(), placed, tmp / "out" / "mono_en.mp4", 2.0, tmp / "work", true, sink);
    EXPECT_EQ(log[0], "    ⚠ 没有音乐床 —— 成片只有英文旁白");
    EXPECT_FALSE(fs::exists(tmp / "work" / "bed.mp3"));
    EXPECT_EQ(stream_info(tmp / "out" / "mono_en.mp4", "a:0").at("channels"), "2");

    // A missing piece: the tool's complaint, and the earlier output gone.
    Value broken = placed;
    // The change is made in a copy, and out still holds the result of the first mix, so its
    // absence at the end shows that mix removed it.
    broken[1]["path"] = (tmp / "nowhere.mp3").string();
    try {
        mix(stereo_clip(), broken, out, 3.0, tmp / "work", false, sink);
        FAIL() << "no error";
    } catch (const ffmpeg::FfmpegError& e) {
        EXPECT_NE(std::string(e.what()).find("nowhere.mp3"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace plinvar::dub
