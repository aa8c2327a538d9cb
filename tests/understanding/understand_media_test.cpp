// The understanding steps through the real ffmpeg layer on tiny generated clips.
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/num.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_measure.hpp"
#include "media/ffmpeg_measure_detail.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_run.hpp"
#include "media/ffmpeg_scenes.hpp"
#include "media/ffmpeg_sounds.hpp"
#include "media/ffmpeg_span_detail.hpp"
#include "media/probe_comment.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "support/chat_standin.hpp"
#include "support/media_gen.hpp"
#include "support/temp_dir.hpp"
#include "understanding/contact.hpp"
#include "understanding/preflight.hpp"
#include "understanding/understand.hpp"

using namespace plinvar;
using namespace plinvar::testing;
namespace u = plinvar::understand;
using json::Value;

namespace {

struct MediaSuite : ::testing::Test {
    static inline TempDir* dir = nullptr;
    static void SetUpTestSuite() {
        dir = new TempDir("understand-media");
        VideoOptions portrait;
        portrait.rotation = 90;
        make_test_video(*dir / "portrait.mp4", 2.0, "160x90", portrait);
        make_joined_video(*dir / "cuts.mp4", {{"testsrc2", 1.5}, {"color=c=red", 1.5}, {"smptebars", 1.5}});
        run_ffmpeg({"-i", (*dir / "portrait.mp4").string(), "-c", "copy", "-metadata",
                    "comment=made by zorv-generated-ad", (*dir / "tagged.mp4").string()},
                   *dir / "tagged.mp4");
        make_still_image(*dir / "still.png");
        // Index first, so the prober still sees the whole length; then cut the file short.
        make_joined_video(*dir / "whole.mp4", {{"testsrc2", 3.0}, {"smptebars", 3.0}});
        run_ffmpeg({"-i", (*dir / "whole.mp4").string(), "-c", "copy", "-movflags", "+faststart",
                    (*dir / "indexed.mp4").string()},
                   *dir / "indexed.mp4");
        const std::string bytes = files::read_bytes(*dir / "indexed.mp4");
        files::write_atomic(*dir / "truncated.mp4", bytes.substr(0, bytes.size() / 2));
        // Cut where the picture of 4.2 s is stored: the second scene keeps 1.2 s of its 3.
        const auto listing = ffmpeg::run({ffmpeg::FFPROBE(), "-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "packet=pts_time,pos", "-of", "csv=p=0", (*dir / "indexed.mp4").string()})
                                 .out;
        for (const auto& line : text::splitlines(listing)) {
            const auto comma = line.find(',');
            if (comma == std::string::npos || std::stod(line.substr(0, comma)) < 4.2) continue;
            files::write_atomic(*dir / "partial.mp4", bytes.substr(0, std::stoul(line.substr(comma + 1))));
            break;
        }
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static std::string f(const char* name) { return (*dir / name).string(); }
    static u::Tools tools(std::size_t workers) {
        u::Tools t = u::real_tools();
        t.workers = workers;
        return t;
    }
};

}  // namespace

// The full probe keeps the container's comment tag, so the own-output check
// reads it without a tool run of its own; a file changed since, or never
// probed, has none kept and is asked directly.
TEST_F(MediaSuite, ProbeKeepsTheCommentTag) {
    TempDir own("comment");
    struct Case {
        const char* file;
        const char* from;
        bool changed_after_probe;
        std::optional<std::string> kept;
        bool tagged;
    };
    const Case cases[] = {
        {"tagged.mp4", "tagged.mp4", false, "made by zorv-generated-ad", true},
        {"plain.mp4", "portrait.mp4", false, "", false},
        {"changed.mp4", "tagged.mp4", true, std::nullopt, true},
        {"unprobed.mp4", "tagged.mp4", false, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path p = own / c.file;
        fs::copy_file(f(c.from), p);
        if (std::string(c.file) != "unprobed.mp4") (void)ffmpeg::probe(p);
        if (c.changed_after_probe) files::write_atomic(p, files::read_bytes(p));
        EXPECT_EQ(ffmpeg::probed_comment(p), c.kept);
        const auto told = u::probe_comment(p);
        ASSERT_TRUE(told.has_value());
        EXPECT_EQ(told->find(models::GENERATED_TAG) != std::string::npos, c.tagged) << *told;
    }
}

// Spans of several files heard in shared runs are heard as each file's own
// run hears them, in the order asked, also past what one run opens.
TEST_F(MediaSuite, SoundOfSeveralFilesInSharedRuns) {
    TempDir own("sounds");
    VideoOptions gap;
    gap.audio_source = "sine=frequency=440:sample_rate=48000,volume='if(between(t,1,2),0,1)':eval=frame";
    const fs::path a = own / "gap.mp4", b = own / "quiet.mp4";
    make_test_video(a, 3.0, "32x32", gap);
    VideoOptions quiet;
    quiet.audio_source = "sine=frequency=220:sample_rate=48000,volume=0.01";
    make_test_video(b, 2.0, "32x32", quiet);
    std::vector<ffmpeg::SoundSpan> many;
    for (int k = 0; k < 9; ++k) {
        many.push_back({a, {0.3 * k, 0.3 * k + 0.8}});
        many.push_back({b, {0.2 * k, 0.2 * k + 0.4}});
    }
    struct Case {
        const char* what;
        std::vector<ffmpeg::SoundSpan> spans;
    };
    const Case cases[] = {
        {"two files in turn", {{a, {0.0, 1.5}}, {b, {0.0, 2.0}}, {a, {1.0, 3.0}}, {b, {0.5, 1.0}}}},
        {"more spans than one run opens", many},
    };
    auto heard = [](const ffmpeg::Measurements& m) {
        return json::Value{
            {"silence", m.silence_ratio}, {"rms", m.rms_db.value_or(0)}, {"peak", m.peak_db.value_or(0)}};
    };
    for (const auto& c : cases) {
        const auto together = ffmpeg::measure_sounds(c.spans);
        ASSERT_EQ(together.size(), c.spans.size()) << c.what;
        for (std::size_t k = 0; k < c.spans.size(); ++k) {
            const auto& [src, span] = c.spans[k];
            const auto alone = ffmpeg::measure_sounds(src, {span});
            ASSERT_EQ(alone.size(), 1u);
            EXPECT_EQ(heard(together[k]), heard(alone[0]))
                << c.what << ": " << src.filename() << " " << span.first << "-" << span.second;
        }
    }
}

TEST_F(MediaSuite, OwnRenderRotatedClipAndStill) {
    std::vector<std::string> lines;
    say::Log log = [&](const std::string& l) { lines.push_back(l); };
    auto kept = u::reject_own_output({f("tagged.mp4"), f("portrait.mp4"), f("still.png")}, log);
    EXPECT_EQ(kept, (std::vector<std::string>{f("portrait.mp4"), f("still.png")}));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "  ⛔ 剔除 tagged.mp4 —— 元数据带本工具的生成戳");

    lines.clear();
    auto raw = u::build_raw_shots(kept, dir->path(), log);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "  portrait.mp4  2.0s  90x160  → 1 个镜头");
    EXPECT_EQ(lines[1], "  still.png  静图  160x90  → 1 个镜头");
    ASSERT_EQ(raw.shots.size(), 2u);
    const auto& still = raw.shots[1];
    EXPECT_TRUE(still.is_still);
    EXPECT_EQ(still.end, 3.0);
    EXPECT_FALSE(still.quality.shake.has_value());
    EXPECT_FALSE(still.audio_usable);
    EXPECT_TRUE(raw.shots[0].audio_usable);
}

TEST_F(MediaSuite, OneDecodePerFileGivesTheShotsOfShotByShotRuns) {
    // Cuts, a long take cut again, a slow zoom, sound with a
    // quiet part, and a file too short for the scan to help.
    VideoOptions opt;
    opt.audio_source = "sine=frequency=440:sample_rate=48000,volume='if(between(t,2,5),0,1)':eval=frame";
    const auto take = make_joined_video(*dir / "take.mp4", {{"testsrc2", 6.5}, {"smptebars", 1.5}, {"mandelbrot", 2.0}},
                                        "160x90", opt);
    const std::vector<std::string> files{take.string(), f("cuts.mp4"), f("portrait.mp4"), f("still.png")};
    u::Tools shot_by_shot = u::real_tools();
    shot_by_shot.scan_frames = nullptr;
    std::vector<std::string> ours, theirs;
    const auto a = u::build_raw_shots(files, dir->path(), [&](const std::string& l) { ours.push_back(l); });
    const auto b = u::build_raw_shots(
        files, dir->path(), [&](const std::string& l) { theirs.push_back(l); }, shot_by_shot);
    EXPECT_EQ(ours, theirs);
    ASSERT_EQ(a.shots.size(), b.shots.size());
    for (std::size_t k = 0; k < a.shots.size(); ++k)
        EXPECT_EQ(models::to_dict(a.shots[k]), models::to_dict(b.shots[k])) << a.shots[k].shot_id;
    EXPECT_GE(a.shots.size(), 6u);  // the long take was cut again
}

TEST_F(MediaSuite, TruncatedFileLeavesItsLostSpansUnusable) {
    // Cut off at half its size (pictures stop inside the first scene, none
    // left in the second) and inside the second scene (a little over a second
    // of it kept). The shot whose pictures stop keeps the pictures it has;
    // the stretches without pictures stay on record, unmeasured and never
    // used, and the file is named incomplete.
    struct Row {
        const char* file;
        double cut_start, cut_above, cut_below;  // the shot cut short
    };
    for (const Row& row : {Row{"truncated.mp4", 0.0, 0.5, 3.0}, Row{"partial.mp4", 3.0, 4.0, 4.4}}) {
        SCOPED_TRACE(row.file);
        std::vector<std::string> lines;
        auto raw = u::build_raw_shots({f(row.file)}, ".", [&](const std::string& l) { lines.push_back(l); });
        ASSERT_GE(raw.shots.size(), 3u);
        const auto cut =
            std::find_if(raw.shots.begin(), raw.shots.end(), [&](const auto& s) { return s.start == row.cut_start; });
        ASSERT_NE(cut, raw.shots.end());
        ASSERT_NE(cut + 1, raw.shots.end());
        EXPECT_GT(cut->end, row.cut_above);
        EXPECT_LT(cut->end, row.cut_below);
        // Measured (the bars of the second scene stand still: a freeze, not a loss).
        EXPECT_TRUE(cut->quality.sharpness.has_value());
        EXPECT_EQ(std::count(cut->defects.begin(), cut->defects.end(), "unmeasured"), 0);
        EXPECT_EQ((cut + 1)->start, cut->end);
        // Everything after it is without pictures, up to the end the header claims.
        for (auto s = cut + 1; s != raw.shots.end(); ++s) {
            EXPECT_FALSE(s->usable);
            EXPECT_EQ(s->defects, std::vector<std::string>{"unmeasured"});
            EXPECT_FALSE(s->quality.sharpness.has_value());
            EXPECT_FALSE(s->audio_usable);
        }
        EXPECT_EQ(raw.shots.back().end, 6.0);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_NE(lines[lines.size() - 2].find(cut->shot_id + "（" + num::fixed(row.cut_start, 2) + "–"),
                  std::string::npos);
        EXPECT_NE(lines[lines.size() - 2].find("缺了一截画面"), std::string::npos);
        EXPECT_NE(lines.back().find(raw.shots.back().shot_id), std::string::npos);
        EXPECT_NE(lines.back().find("没测到画面"), std::string::npos);
        const auto incomplete = preflight::incomplete_files(raw.source_map, raw.shots);
        ASSERT_EQ(incomplete.size(), 1u);
        EXPECT_EQ(incomplete[0].rfind(std::string(row.file) + "（", 0), 0u) << incomplete[0];
    }
}

TEST_F(MediaSuite, ParallelAndSerialRunsGiveTheSameShots) {
    std::vector<std::string> a_lines, b_lines;
    const std::vector<std::string> files{f("cuts.mp4"), f("portrait.mp4")};
    auto a = u::build_raw_shots(
        files, ".", [&](const std::string& l) { a_lines.push_back(l); }, tools(1));
    auto b = u::build_raw_shots(
        files, ".", [&](const std::string& l) { b_lines.push_back(l); }, tools(6));
    EXPECT_EQ(models::ShotManifest("p", a.shots).to_json(), models::ShotManifest("p", b.shots).to_json());
    EXPECT_EQ(a_lines, b_lines);
    EXPECT_EQ(a.source_map, b.source_map);
    EXPECT_EQ(a.shots.size(), 4u);  // three scenes in cuts.mp4
}

TEST_F(MediaSuite, ReplacedFootageNeverReusesOldFrames) {
    TempDir work;
    const fs::path clip = work / "clip.mp4";
    fs::copy_file(f("portrait.mp4"), clip);
    ChatStandin chat;
    auto sent_image = [&] {
        std::vector<models::Shot> shots{models::Shot("S001", "clip.mp4", 0.0, 2.0)};
        shots[0].quality.sharpness = 0.9;
        chat.reply(Value{{"results", Value::array()}});
        u::coarse_filter(*chat.client, shots, {{"clip.mp4", clip.string()}}, work / "frames", {});
        return chat.srv.last().json()["messages"][1]["content"][2]["image_url"]["url"].get<std::string>();
    };
    const std::string before = sent_image();
    EXPECT_EQ(sent_image(), before);  // same footage: the frame is reused
    fs::remove(clip);
    VideoOptions red;
    red.source = "color=c=red";
    make_test_video(clip, 2.0, "160x90", red);
    EXPECT_NE(sent_image(), before);
}

TEST_F(MediaSuite, StageAndScanEndToEnd) {
    TempDir work;
    ChatStandin chat;
    chat.set_fallback_empty();
    chat.reply(Value{{"results", Value::array({Value{{"shot_id", "S001"}, {"has_product", true}}})}});
    chat.reply(Value{
        {"results",
         Value::array(
             {Value{{"shot_id", "S001"}, {"shot_size", "medium"}, {"subject", {"bars"}}, {"has_product", true}}})}});
    std::vector<std::string> lines;
    say::Log log = [&](const std::string& l) { lines.push_back(l); };
    auto r = u::understand("t", {f("portrait.mp4"), f("tagged.mp4")}, work.path(), chat.client.get(), false, log);
    ASSERT_TRUE(fs::exists(work / "shot_manifest.json"));
    auto stored = models::ShotManifest::from_json(files::read_text(work / "shot_manifest.json"));
    EXPECT_EQ(stored, r.manifest);
    EXPECT_EQ(r.manifest.shots[0].pass_level, 2);
    EXPECT_EQ(r.manifest.shots[0].shot_size, "medium");
    EXPECT_EQ(r.source_map.size(), 1u);
    size_t frames = 0;
    for (const auto& e : fs::directory_iterator(work / "frames")) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name.find("_c_") != std::string::npos || name.find("_f_") != std::string::npos) << name;
        ++frames;
    }
    EXPECT_GE(frames, 3u);

    const size_t before = chat.srv.request_count();
    chat.reply(Value{{"shots", Value::array({Value{{"id", "S001"}, {"contact", {"电话"}}}})}});
    auto scan = contact::scan(r.manifest, r.source_map, work / "frames", chat.client.get(), log);
    EXPECT_EQ(scan.bad, 1);
    EXPECT_EQ(r.manifest.shots[0].contact_info, std::vector<std::string>{"电话"});
    EXPECT_GT(chat.srv.request_count(), before);
    bool has_k = false;
    for (const auto& e : fs::directory_iterator(work / "frames"))
        has_k = has_k || e.path().filename().string().find("_k_") != std::string::npos;
    EXPECT_TRUE(has_k);
}

TEST_F(MediaSuite, SceneCutsInStretchesMatchOneWholeRun) {
    const auto whole = ffmpeg::split_into_shots(f("cuts.mp4"), 4.5);
    ASSERT_EQ(whole.size(), 3u);
    // Stretches of about a second put a boundary next to each cut.
    EXPECT_EQ(u::split_scenes(f("cuts.mp4"), 4.5, 4, 1.0), whole);
    EXPECT_EQ(u::split_scenes(f("cuts.mp4"), 4.5, 3, 1.4), whole);
}

// Where the bytes of a transport stream start the packet whose picture is
// the first at or after `seconds` of file time in decode order.
static long long packet_at(const fs::path& ts, double seconds) {
    const auto r = ffmpeg::run({ffmpeg::FFPROBE(), "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "packet=pts_time,pos", "-of", "csv=p=0", ts.string()},
                               60);
    std::optional<double> origin;  // the first picture, a key picture, starts the file's time line
    for (const auto& line : text::splitlines(r.out)) {
        const auto f = text::split(line, ",");
        if (f.size() < 2) continue;
        if (!origin) origin = std::stod(f[0]);
        if (std::stod(f[0]) - *origin >= seconds) return std::stoll(f[1]);
    }
    return -1;
}

// `src` without the bytes of the packets whose pictures lie from `from` to
// `to` seconds of file time, into `out`.
static void cut_out(const fs::path& src, double from, double to, const fs::path& out) {
    const std::string whole = files::read_bytes(src);
    const long long a = packet_at(src, from), b = packet_at(src, to);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, a);
    files::write_atomic(out, whole.substr(0, static_cast<size_t>(a)) + whole.substr(static_cast<size_t>(b)));
}

TEST_F(MediaSuite, JoinedRecordingsKeepTheFirstAndSayTheRestIsUnused) {
    // Camcorder files put together with cat: a red recording, then blue
    // ones whose times start over (and then jump 500 s ahead). Where times
    // only go forward, every picture can be sought and the rest is used,
    // with the stretch between named lost: bytes dropped mid-way between two
    // key pictures, a numbered recording cut from one key picture to the
    // next (8 pictures a second, so picture n lies at n/8 s), a red recording
    // followed by a blue one 500 s later.
    TempDir work;
    VideoOptions red, blue;
    red.source = "color=c=red";
    blue.source = "color=c=blue";
    make_test_video(work / "a.mts", 2.5, "160x90", red);
    make_test_video(work / "b.mts", 2.5, "160x90", blue);
    run_ffmpeg({"-i", (work / "b.mts").string(), "-c", "copy", "-output_ts_offset", "500", "-f", "mpegts",
                (work / "b500.mts").string()},
               work / "b500.mts");
    make_camcorder_clip(work / "long.mts", 8.0);  // a key picture every 2 s
    cut_out(work / "long.mts", 3.0, 5.3, work / "gap.mts");
    NumberedOptions numbered;
    numbered.fps = 8;
    numbered.size = "160x90";
    numbered.encode = {"-c:v", "libx264",       "-bf", "2",    "-g",  "16", "-keyint_min",
                       "16",   "-sc_threshold", "0",   "-c:a", "ac3", "-f", "mpegts"};
    make_numbered_clip(work / "numbered.mts", 12.0, numbered);
    cut_out(work / "numbered.mts", 4.0, 6.0, work / "keygap.mts");
    struct Lost {
        double from_lo, from_hi, to_lo, to_hi;  // where the lost stretch starts and ends
        double duration;
    };
    struct Row {
        std::vector<const char*> parts;
        const char* how;  // what the note says of the times; nullptr: one recording
        std::vector<double> later;
        Lost lost{};
    };
    const Row rows[] = {
        {{"a.mts", "b.mts"}, "时间码从头开始", {2.5}},
        {{"a.mts", "b.mts", "b500.mts"}, "时间码从头开始", {2.5, 2.5}},
        // The last pictures before the cut go with it.
        {{"gap.mts"}, nullptr, {}, {2.7, 3.05, 5.99, 6.01, 8.0}},
        {{"keygap.mts"}, nullptr, {}, {3.99, 4.01, 5.99, 6.01, 12.0}},
        {{"a.mts", "b500.mts"}, nullptr, {}, {2.45, 2.55, 499.9, 500.1, 502.5}},
    };
    for (const Row& row : rows) {
        std::string bytes, name = "joined";
        for (const char* part : row.parts) {
            bytes += files::read_bytes(work / part);
            name += std::string("_") + part;
        }
        SCOPED_TRACE(name);
        const fs::path joined = work / name;
        files::write_atomic(joined, bytes);
        const auto p = ffmpeg::probe(joined);
        EXPECT_FALSE(p.stated_duration.has_value());
        ASSERT_EQ(p.later_recordings.size(), row.later.size());
        for (size_t k = 0; k < row.later.size(); ++k) EXPECT_NEAR(p.later_recordings[k], row.later[k], 0.05);
        std::vector<std::string> lines;
        auto raw =
            u::build_raw_shots({joined.string()}, work.path(), [&](const std::string& l) { lines.push_back(l); });
        ASSERT_FALSE(raw.shots.empty());
        const auto incomplete = preflight::incomplete_files(raw.source_map, raw.shots);
        if (!row.how) {
            // The lost stretch, to the next key picture, is on record and
            // the file named incomplete; what follows is measured.
            const Lost& lost = row.lost;
            EXPECT_FALSE(p.joined_bytes.has_value());
            EXPECT_NEAR(p.duration, lost.duration, 0.1);
            ASSERT_EQ(p.gaps.size(), 1u);
            EXPECT_GE(p.gaps[0].first, lost.from_lo);
            EXPECT_LE(p.gaps[0].first, lost.from_hi);
            EXPECT_GE(p.gaps[0].second, lost.to_lo);
            EXPECT_LE(p.gaps[0].second, lost.to_hi);
            EXPECT_NEAR(raw.shots.back().end, lost.duration, 0.1);
            for (const auto& s : raw.shots) {
                const bool in_gap = s.start >= p.gaps[0].first - 0.001 && s.end <= p.gaps[0].second + 0.001;
                EXPECT_EQ(std::count(s.defects.begin(), s.defects.end(), "unmeasured") > 0, in_gap) << s.shot_id;
            }
            ASSERT_EQ(incomplete.size(), 1u);
            EXPECT_EQ(incomplete[0], name + "（" + num::fixed(p.gaps[0].second - p.gaps[0].first, 1) + "s 没有画面）");
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
                return l.find("录像中间丢了") != std::string::npos && l.find("后接着另") == std::string::npos;
            })) << text::join(lines, "\n");
            continue;
        }
        EXPECT_NEAR(p.duration, 2.5, 0.05);
        // Reads start from the first recording's key pictures, listed once
        // with the probe's own pass over the packets.
        const auto keys = ffmpeg::detail::key_picture_times(joined, p);
        ASSERT_TRUE(keys && !keys->empty());
        EXPECT_LT(keys->back(), 2'550'000);
        // Every read sees the first recording's pictures only, wherever it seeks.
        for (const double at : {0.2, 1.2, 2.0}) {
            const auto m = ffmpeg::measure_segment(joined, at, at + 0.4);
            ASSERT_TRUE(m.y_avg.has_value());
            EXPECT_NEAR(*m.y_avg, 81.0, 4.0) << at;  // red, not blue (41)
        }
        for (const auto& s : raw.shots) {
            EXPECT_EQ(std::count(s.defects.begin(), s.defects.end(), "unmeasured"), 0) << s.shot_id;
            EXPECT_LE(s.end, 2.55);
        }
        // A gap in time is no loss: nothing is named incomplete, one line
        // says what is left out, with the seconds of each recording.
        EXPECT_TRUE(incomplete.empty());
        std::size_t notes = 0;
        for (const auto& l : lines) {
            EXPECT_EQ(l.find("不完整"), std::string::npos) << l;
            if (l.find("后接着另") != std::string::npos) {
                ++notes;
                EXPECT_NE(l.find(row.how), std::string::npos) << l;
                EXPECT_NE(l.find("在 2.5s 后"), std::string::npos) << l;
                EXPECT_NE(l.find(row.later.size() > 1 ? "另外 2 段录像共 5.0s（2.5s、2.5s；" : "另一段录像 2.5s（"),
                          std::string::npos)
                    << l;
            }
        }
        EXPECT_EQ(notes, 1u) << text::join(lines, "\n");
    }
    // After the lost stretch a read holds the pictures of its own times:
    // those of 7.0 to 8.0 s, pictures 56 to 63, and the blue recording.
    const fs::path keygap = work / "joined_keygap.mts";
    const auto read = ffmpeg::read_span(keygap, 7.0, 1.0);
    std::vector<long long> got;
    for (const auto& pic : numbered_pictures(read.input, read.video)) got.push_back(pic.number);
    EXPECT_EQ(got, (std::vector<long long>{56, 57, 58, 59, 60, 61, 62, 63}));
    const auto after = ffmpeg::measure_segment(work / "joined_a.mts_b500.mts", 500.5, 501.5);
    ASSERT_TRUE(after.y_avg.has_value());
    EXPECT_NEAR(*after.y_avg, 41.0, 4.0);
}

TEST_F(MediaSuite, LossesAreNamedAndSoundBeforeThePictureIsNoLoss) {
    // A Matroska file cut at 60 % of its bytes states a length its packets
    // do not reach: the missing stretch is on record and the file named
    // incomplete. Sound 5 s ahead of the picture is no loss and no shot: the
    // file's time line starts at its first picture.
    TempDir work;
    make_joined_video(work / "whole.mkv", {{"testsrc2", 6.0}, {"smptebars", 6.0}});
    const std::string bytes = files::read_bytes(work / "whole.mkv");
    files::write_atomic(work / "cut.mkv", bytes.substr(0, bytes.size() * 6 / 10));
    CamcorderOptions late;
    late.picture_delay = 5.0;
    make_camcorder_clip(work / "late.mts", 9.0, late);
    run_ffmpeg({"-i", (work / "late.mts").string(), "-c:v", "copy", "-c:a", "aac", (work / "late.mp4").string()},
               work / "late.mp4");
    // A screen recording stores a picture only when the screen changes:
    // 2 s of steady pictures, then bursts of six every 0.75 s, the last
    // picture at 7.40 s; each is held until the next. It is whole.
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30", "-f", "lavfi", "-i",
                "sine=frequency=440:sample_rate=48000", "-vf",
                "trim=end_frame=108,setpts='if(lt(N,60),N/30,2+floor((N-60)/6)*0.75+mod(N-60,6)/30)/TB'", "-fps_mode",
                "passthrough", "-c:v", "libx264", "-c:a", "aac", "-t", "7.417", (work / "screen.mp4").string()},
               work / "screen.mp4");
    struct Row {
        const char* file;
        bool incomplete;
        const char* line;  // a line the log must hold, if any
        double end = 4.0;  // where the shots end, when whole
    };
    for (const Row& row : {Row{"cut.mkv", true, "没测到画面（文件可能不完整）"}, Row{"late.mts", false, nullptr},
                           Row{"late.mp4", false, nullptr}, Row{"screen.mp4", false, nullptr, 7.43}}) {
        SCOPED_TRACE(row.file);
        std::vector<std::string> lines;
        auto raw = u::build_raw_shots({(work / row.file).string()}, work.path(),
                                      [&](const std::string& l) { lines.push_back(l); });
        ASSERT_FALSE(raw.shots.empty()) << text::join(lines, "\n");
        bool said = !row.line;
        for (const auto& l : lines) said = said || l.find(row.line) != std::string::npos;
        EXPECT_TRUE(said) << text::join(lines, "\n");
        const auto incomplete = preflight::incomplete_files(raw.source_map, raw.shots);
        std::size_t lost = 0;
        for (const auto& s : raw.shots) lost += std::count(s.defects.begin(), s.defects.end(), "unmeasured");
        if (row.incomplete) {
            ASSERT_EQ(incomplete.size(), 1u);
            EXPECT_EQ(incomplete[0].rfind(std::string(row.file) + "（", 0), 0u) << incomplete[0];
            EXPECT_NEAR(raw.shots.back().end, 12.0, 0.1);
            EXPECT_EQ(raw.shots.back().defects, std::vector<std::string>{"unmeasured"});
        } else {
            EXPECT_TRUE(incomplete.empty());
            EXPECT_EQ(lost, 0u);
            EXPECT_NEAR(raw.shots.front().start, 0.0, 0.05);
            EXPECT_NEAR(raw.shots.back().end, row.end, 0.1);
            for (const auto& l : lines) EXPECT_EQ(l.find("缺了一截画面"), std::string::npos) << l;
        }
    }
}

TEST_F(MediaSuite, ShotsWithDecodeErrorsAreNamedDamaged) {
    // A transport stream with a run of garbage bytes every 60 KB: the
    // decoder patches over them and says so; those shots are damaged, in the
    // whole-file decode and shot by shot alike. The clean twin has none.
    TempDir work;
    CamcorderOptions opt;
    opt.acodec = "";
    make_camcorder_clip(work / "clean.ts", 6.0, opt);
    std::string bytes = files::read_bytes(work / "clean.ts");
    for (std::size_t at = 60000; at + 1000 < bytes.size(); at += 60000)
        for (std::size_t i = 0; i < 1000; ++i) bytes[at + i] = static_cast<char>((i * 37 + at) % 256);
    files::write_atomic(work / "garbled.ts", bytes);
    u::Tools shot_by_shot = u::real_tools();
    shot_by_shot.scan_frames = nullptr;
    for (const auto* tools : {&u::real_tools(), static_cast<const u::Tools*>(&shot_by_shot)}) {
        for (const char* name : {"clean.ts", "garbled.ts"}) {
            SCOPED_TRACE(std::string(name) + (tools == &shot_by_shot ? " shot by shot" : " one decode"));
            const auto raw = u::build_raw_shots(
                {(work / name).string()}, work.path(), [](const std::string&) {}, *tools);
            std::size_t damaged = 0;
            for (const auto& s : raw.shots) {
                const bool hit = std::count(s.defects.begin(), s.defects.end(), "damaged") > 0;
                damaged += hit ? 1 : 0;
                if (hit) {
                    EXPECT_FALSE(s.usable);
                }
            }
            if (std::string(name) == "clean.ts") {
                EXPECT_EQ(damaged, 0u);
            } else {
                EXPECT_GE(damaged, 1u);
            }
        }
    }
}

TEST_F(MediaSuite, FilesThatGiveNoShotAreNamedForWhatTheyHold) {
    // A timing table whose first delta is 2^32-1 squeezes the pictures of a
    // 2 s clip into its first milliseconds: no shot comes of it, and it is
    // named unreadable like a broken file. An .mp4 of sound alone is named
    // for its sound, not as broken.
    TempDir work;
    VideoOptions opt;
    opt.fps = 30;
    make_test_video(work / "whole.mp4", 2.0, "320x240", opt);
    std::string bytes = files::read_bytes(work / "whole.mp4");
    const auto stts = bytes.find("stts");  // the picture track's: it is written first
    ASSERT_NE(stts, std::string::npos);
    // After the name: version and flags, the entry count, the first entry's count, then its delta.
    bytes.replace(stts + 16, 4, std::string(4, '\xff'));
    files::write_atomic(work / "squeezed.mp4", bytes);
    make_sine_audio(work / "voice.mp4", 2.0);
    const std::vector<std::string> files{(work / "squeezed.mp4").string(), (work / "voice.mp4").string(),
                                         f("portrait.mp4")};
    const std::string unreadable_line = "  ⚠ 跳过 squeezed.mp4：读不出画面（" + std::string(u::UNREADABLE_HINT) + "）";
    u::Tools shot_by_shot = u::real_tools();
    shot_by_shot.scan_frames = nullptr;
    for (const auto* tools : {&u::real_tools(), static_cast<const u::Tools*>(&shot_by_shot)}) {
        SCOPED_TRACE(tools == &shot_by_shot ? "shot by shot" : "one decode");
        std::vector<std::string> lines;
        const auto raw = u::build_raw_shots(
            files, work.path(), [&](const std::string& l) { lines.push_back(l); }, *tools);
        EXPECT_EQ(raw.source_map, (u::SourceMap{{"portrait.mp4", u::source_path_of(f("portrait.mp4"))}}));
        ASSERT_FALSE(raw.shots.empty());
        for (const auto& s : raw.shots) EXPECT_EQ(s.source, "portrait.mp4");
        EXPECT_NE(std::find(lines.begin(), lines.end(), unreadable_line), lines.end()) << text::join(lines, "\n");
        const auto unread = preflight::unread_files(files, raw.source_map, raw.shots, ffmpeg::probe);
        EXPECT_EQ(unread.unreadable, std::vector<std::string>{"squeezed.mp4"});
        EXPECT_EQ(unread.sound_only, std::vector<std::string>{"voice.mp4"});
    }
    const Value warnings = preflight::preflight(files, work.path())["warnings"];
    for (const std::string& want : {"1 个文件读不出画面：squeezed.mp4（" + std::string(u::UNREADABLE_HINT) + "）",
                                    std::string("1 个文件只有声音：voice.mp4（素材要视频或图片）")})
        EXPECT_NE(std::find(warnings.begin(), warnings.end(), Value(want)), warnings.end()) << want << warnings;
}
