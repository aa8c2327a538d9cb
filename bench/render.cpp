// Render speed: a 30 s 1080x1920 cut of 10 clips (3 dissolves, captions, a
// picture overlay, music) through render(), against one hand-written ffmpeg
// command that applies the renderer's own filters in the renderer's order
// (frame rate, framing, grade, exact frame counts, the blends, the overlay and
// the subtitles) and the final encoder once, with all threads. The two run
// interleaved, `--repeat N` times (default 3); each of our runs starts from an
// empty work folder and an empty grade cache, so it measures and renders
// everything. Then the finished videos are compared frame by frame: same
// frame count, SSIM of the first frame and of the whole video; `--reference`
// also compares against a render with the reference intermediate settings.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/text.hpp"
#include "media/ffmpeg_frames.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_run.hpp"
#include "model/models_edl.hpp"
#include "render/fonts.hpp"
#include "render/grade.hpp"
#include "render/overlays.hpp"
#include "render/render.hpp"
#include "render/render_captions.hpp"
#include "render/render_composite.hpp"
#include "render/render_framing.hpp"
#include "render/render_segments.hpp"
#include "support/media_gen.hpp"
#include "timing.hpp"

namespace r = plinvar::render;
namespace ff = plinvar::ffmpeg;
namespace m = plinvar::models;
namespace fs = std::filesystem;
using plinvar::testing::TempDir;

namespace {

// Adds the clip number to the framing filter's link labels, because all ten framing chains share
// one filter graph and a label may name only one link there. With k = 3, "[__bg]" becomes
// "[__bg3]". The closing bracket is part of the search, so "[__bg]" does not match inside
// "[__bgb]".
std::string replace_labels(std::string s, int k) {
    for (const char* l : {"__bgb", "__fgs", "__bg", "__fg"})
        s = plinvar::text::replace_all(s, std::string("[") + l + "]", std::string("[") + l + std::to_string(k) + "]");
    return s;
}

// SSIM values, where -1 stands for "not read". It lies below the 0.99 goal, so a comparison that
// gave no result counts as not alike.
struct Likeness {
    double all = -1, first = -1, lowest = -1;
};

// SSIM of `a` against `b`, picture n against picture n (both retimed from
// their frame numbers, so nothing is matched by a shifted timestamp).
Likeness ssim(const fs::path& a, const fs::path& b, const fs::path& stats) {
    // The log level is info, not error as elsewhere, because the ssim filter writes its summary
    // line to stderr at that level, and the summary is parsed below.
    auto res =
        ff::run({ff::FFMPEG(), "-v", "info", "-i", a.string(), "-i", b.string(), "-lavfi",
                 "[0:v]setpts=N/(30*TB)[a];[1:v]setpts=N/(30*TB)[b];[a][b]ssim=stats_file=" + r::filter_path(stats),
                 "-f", "null", "-"});
    Likeness l;
    // The number starts 4 characters after the start of "All:", and atof stops at the first
    // character that is not part of it: "All:0.9987 (28.9)" gives 0.9987.
    if (auto p = res.err.find("All:"); p != std::string::npos) l.all = std::atof(res.err.c_str() + p + 4);
    std::ifstream in(stats);
    std::string line;
    // The stats file has one line per picture. Values 0.998, 0.995, 0.997 leave `first` at 0.998
    // and `lowest` at 0.995.
    while (std::getline(in, line)) {
        auto p = line.find("All:");
        if (p == std::string::npos) continue;
        const double v = std::atof(line.c_str() + p + 4);
        if (l.first < 0) l.first = v;
        if (l.lowest < 0 || v < l.lowest) l.lowest = v;
    }
    return l;
}

}  // namespace

int main(int argc, char** argv) {
    const int repeat = bench::repeat_count(argc, argv);
    TempDir dir("bench-render");
    // Line buffering shows each progress line at once even when the output goes to a pipe or a
    // file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("making sources...\n");
    std::map<std::string, std::string> sources;
    const char* kinds[] = {"testsrc2", "mandelbrot", "smptebars", "testsrc"};
    for (int i = 0; i < 4; ++i) {
        plinvar::testing::VideoOptions opt;
        opt.source = kinds[i];
        opt.fps = 30;
        const std::string name = "src" + std::to_string(i);
        sources[name] = plinvar::testing::make_test_video(dir / (name + ".mp4"), 8.0, "1280x720", opt).string();
    }
    const fs::path music = plinvar::testing::make_sine_audio(dir / "music.wav", 10.0, 220.0);
    const fs::path badge = plinvar::testing::make_still_image(dir / "badge.png", "300x120");

    m::EDL e("bench", "V001", "t");
    e.output.platform = "douyin";
    for (int k = 0; k < 10; ++k) {
        // Every clip takes 3 s and they lie end to end, 30 s in all. Clip 5 reads src1 from 3.0 to
        // 6.0 s and starts at 15.0 s. No clip reads past 6 s of its 8 s source, which leaves
        // material for the half second a dissolve needs on top.
        m::Clip c(k, "broll", "S", "src" + std::to_string(k % 4), 1.0 + (k % 3), 4.0 + (k % 3), k * 3.0);
        if (k == 2 || k == 5 || k == 8) c.transition_in = {"dissolve", 0.5};
        c.reframe.fill = (k % 2) ? "crop_only" : "blur_bg";
        e.timeline.push_back(c);
    }
    // Captions run 0 to 5 s, 6 to 11 s and so on up to 24 to 29 s, with one second free between
    // them.
    for (int i = 0; i < 5; ++i)
        e.captions.push_back(m::Caption("Caption line " + std::to_string(i), i * 6.0, i * 6.0 + 5.0));
    m::Overlay ov("badge", 1.0, 29.0);
    ov.asset.path = badge.string();
    e.overlays.push_back(ov);
    e.music.path = music.string();

    r::RenderOptions opt;
    opt.media_roots = {dir.path()};

    // ---- one hand-written command: the renderer's filters, once ----
    const int ow = 1080, oh = 1920, fps = 30, n = 10;
    // The picture count that the single command is trimmed to and that both finished videos must
    // have; 900 for 30 s at 30 fps.
    const long long frames = r::frames_in(e.duration(), fps);
    std::vector<std::string> cmd{ff::FFMPEG(), "-y", "-v", "error", "-threads", "0"};
    std::vector<std::string> graph;
    // A clip's extra tail comes from the transition into the clip after it. The dissolves into
    // clips 2, 5 and 8 give clips 1, 4 and 7 a tail of 0.5 s; the last clip has no successor and
    // keeps 0.
    std::vector<double> tails(n, 0.0);
    for (int k = 0; k + 1 < n; ++k)
        if (e.timeline[k + 1].transition_in.type != "cut") tails[k] = e.timeline[k + 1].transition_in.duration;
    std::vector<double> lens;
    for (int k = 0; k < n; ++k) {
        const auto& c = e.timeline[k];
        const fs::path src = sources[c.source_file];
        // Placed before -i, the seek and the length limit apply to this input alone, so ffmpeg
        // reads just the span used, tail included.
        cmd.insert(cmd.end(), {"-ss", r::sec(c.in_), "-t", r::sec(r::source_span(c, tails[k])), "-i", src.string()});
        // The colour measure is taken while the command is built, outside the timed runs. Our side
        // clears the cache in each run and so pays for it there.
        auto [sat, yavg] = plinvar::grade::measure_cached(src);
        const std::string grade = plinvar::grade::filter_chain(plinvar::grade::plan("douyin", sat, yavg));
        const long long seg = r::segment_frames(c, src, tails[k], fps);
        // Lengths are taken back from whole frames, so the joins are placed by what the trim below
        // really leaves: 105 frames give 3.5 s.
        lens.push_back(static_cast<double>(seg) / fps);
        const long long hold = r::frames_in(tails[k] + ff::SEG_DURATION_TOL, fps);
        // The order matters: tpad first repeats the last picture up to `hold` times, then trim
        // cuts to exactly `seg` pictures, so a source that ends slightly early still gives the
        // full count. setpts then numbers the pictures from zero for the join.
        graph.push_back("[" + std::to_string(k) + ":v]fps=30," +
                        replace_labels(r::build_reframe_filter(c, 1280, 720, ow, oh), k) + "," + grade +
                        ",setsar=1,format=yuv420p,tpad=stop_mode=clone:stop=" + std::to_string(hold) +
                        ",trim=end_frame=" + std::to_string(seg) + ",setpts=N/(30*TB)[s" + std::to_string(k) + "]");
    }
    auto jg = r::join_graph(e, lens, fps, false);
    for (auto f : jg.filters) {
        // The join graph names its inputs "[0:v]", "[1:v]" and so on; here they are pointed at the
        // filtered streams "[s0]", "[s1]" instead of the raw files.
        for (int k = 0; k < n; ++k)
            f = plinvar::text::replace_all(f, "[" + std::to_string(k) + ":v]", "[s" + std::to_string(k) + "]");
        graph.push_back(f);
    }
    // These two inputs must follow the ten clips, since the graph below calls the badge [10:v] and
    // the music [11:a]. The still is repeated at 30 fps for the whole cut; the 10 s of music loop
    // without end and are cut by atrim.
    cmd.insert(cmd.end(), {"-loop", "1", "-framerate", "30", "-t", r::sec(e.duration()), "-i", badge.string(),
                           "-stream_loop", "-1", "-i", music.string()});
    const fs::path ass = dir / "bench.ass";
    {
        // The inner block closes the stream, so the subtitles are completely on disk before ffmpeg
        // opens them.
        std::ofstream f(ass, std::ios::binary);
        // The face the renderer names for captions (that of its graphics).
        std::string font = "Arial";
        if (const std::string file = plinvar::overlays::default_font(); !file.empty())
            if (auto face = plinvar::fonts::system_catalog()->face_of(file, 0)) font = face->family;
        f << r::build_ass(e, ow, oh, {}, font);
    }
    // Lives until the end of main, because the planned filters may refer to files in this folder
    // during every timed run.
    TempDir gfx_dir("bench-render-gfx");
    plinvar::overlays::PlanOptions plan_opt;
    plan_opt.text_dir = gfx_dir.path();
    const auto gfx = plinvar::overlays::plan_overlays(e, nullptr, nullptr, ow, oh, plan_opt).first;
    std::string gfx_chain;
    // Each filter brings its own leading comma, so an empty plan adds nothing to the chain it is
    // put into.
    for (const auto& f : gfx) gfx_chain += "," + f;
    graph.push_back("[10:v]scale=324:-1[ov]");
    // With a time base of 1/30, picture N gets timestamp N. Up to 18 repeated pictures (0.6 s)
    // make up for a short join, and trim sets the exact total.
    graph.push_back("[" + jg.video + "]settb=1/30,setpts=N,tpad=stop_mode=clone:stop=18,trim=end_frame=" +
                    std::to_string(frames) + "[vj]");
    // The badge is 324 wide and sits 54 from the right edge, so its left side is at 1080 - 324 -
    // 54 = 702. The times repeat those of the EDL's overlay and must change with them.
    graph.push_back("[vj][ov]overlay=W-w-54:96:enable='between(t,1.000,29.000)'" + gfx_chain +
                    ",subtitles=" + r::filter_path(ass) + "[vfinal]");
    // The times are written for a 30 s cut: the fade starts at 28.5 s and ends at 30 s. The second
    // aresample is needed because loudnorm can put out a higher sample rate than it was given.
    graph.push_back(
        "[11:a]aresample=48000,atrim=0:30.000,asetpts=PTS-STARTPTS,volume=-18.0dB,"
        "afade=t=out:st=28.500:d=1.5,loudnorm=I=-14.0:TP=-1.5:LRA=11,aresample=48000[aout]");
    std::string g;
    for (const auto& s : graph) g += (g.empty() ? "" : ";") + s;
    const fs::path single = dir / "single.mp4";
    // Passthrough stops ffmpeg from repeating or dropping pictures to even out the rate, so the
    // count set by trim reaches the encoder.
    cmd.insert(cmd.end(), {"-filter_complex",
                           g,
                           "-map",
                           "[vfinal]",
                           "-map",
                           "[aout]",
                           "-t",
                           r::sec(e.duration()),
                           "-c:v",
                           "libx264",
                           "-preset",
                           "medium",
                           "-crf",
                           "20",
                           "-pix_fmt",
                           "yuv420p",
                           "-fps_mode",
                           "passthrough",
                           "-r",
                           "30",
                           "-c:a",
                           "aac",
                           "-b:a",
                           "192k",
                           "-ar",
                           "48000",
                           "-ac",
                           "2",
                           "-movflags",
                           "+faststart",
                           single.string()});
    std::printf("graphics filters in the baseline: %zu\n", gfx.size());

    // ---- interleaved runs ----
    bool failed = false;
    int run = 0;
    const fs::path ours = dir / "render.mp4";
    double load[3] = {0, 0, 0};
    // The load is printed before and after the runs, so timings taken on a busy machine can be
    // recognised.
    getloadavg(load, 3);
    std::printf("load average before: %.1f %.1f %.1f; %d runs each, %zu segment workers\n", load[0], load[1], load[2],
                repeat, r::default_workers());
    auto sides = bench::interleaved(
        repeat,
        [&] {
            // Each run overwrites the same file (-y), so the comparison below sees the last one. A
            // failure only sets the flag; the remaining runs go on and main ends after them.
            auto res = ff::run(cmd, 3600);
            if (res.code != 0) {
                std::printf("single command failed: %s\n", res.err.c_str());
                failed = true;
            }
        },
        [&] {
            // A new folder name per run, so no intermediate of an earlier run can be reused.
            const fs::path work = dir / ("work" + std::to_string(run++));
            plinvar::grade::clear_measure_cache();
            m::EDL cut = e;
            try {
                r::render(cut, sources, work, ours, {}, opt);
            } catch (const std::exception& err) {
                std::printf("render failed: %s\n", err.what());
                failed = true;
            }
            // Reached after a caught failure as well. It is inside the timed function, so deleting
            // the folder counts towards our time.
            fs::remove_all(work);
        });
    getloadavg(load, 3);
    std::printf("load average after: %.1f %.1f %.1f\n", load[0], load[1], load[2]);
    if (failed) return 1;
    const bool fast_enough = bench::report("render", "single command", sides, 1.5);

    // ---- the finished picture against the single command's ----
    const auto ours_frames = ff::video_frames(ours), single_frames = ff::video_frames(single);
    std::printf("frames: render %lld, single command %lld, EDL %lld\n", ours_frames.value_or(-1),
                single_frames.value_or(-1), frames);
    // The first test also guards the dereference at the end: two missing counts would compare
    // equal to each other.
    if (!ours_frames || ours_frames != single_frames || *ours_frames != frames) {
        std::printf("FAIL: the frame counts differ\n");
        return 1;
    }
    const Likeness l = ssim(ours, single, dir / "ssim.log");
    // Only the overall value and the first picture decide; the lowest picture is printed for
    // information.
    bool alike = l.all >= 0.99 && l.first >= 0.99;
    std::printf("SSIM render vs single command: all %.4f, first frame %.4f, lowest frame %.4f (goal >= 0.99): %s\n",
                l.all, l.first, l.lowest, alike ? "PASS" : "FAIL");
    if (bench::has_flag(argc, argv, "--reference")) {
        // The same render with the slow reference settings for the intermediates.
        setenv("PLINVAR_INTERMEDIATE_PRESET", "reference", 1);
        // The timed runs have filled the cache again, so it is cleared to make this render measure
        // its sources too.
        plinvar::grade::clear_measure_cache();
        m::EDL cut = e;
        const fs::path ref = r::render(cut, sources, dir / "work_ref", dir / "reference.mp4", {}, opt);
        unsetenv("PLINVAR_INTERMEDIATE_PRESET");
        const Likeness lr = ssim(ours, ref, dir / "ssim_ref.log");
        std::printf("SSIM render vs reference-settings render: all %.4f, first frame %.4f, lowest frame %.4f\n", lr.all,
                    lr.first, lr.lowest);
        // Against the reference render only the overall value counts, and it can turn a pass into
        // a failure but not the reverse.
        alike = alike && lr.all >= 0.99;
    }
    return fast_enough && alike ? 0 : 1;
}
