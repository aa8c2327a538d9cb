// Render speed: a 30 s 1080x1920 cut of 10 clips (3 dissolves, captions, a
// picture overlay, music) through render(), against one hand-written ffmpeg
// command applying the same filters and final encoder settings once. Also
// renders the cut with the reference intermediate settings (preset medium,
// CRF 18) and prints the SSIM of the two finished videos.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/text.hpp"
#include "media/ffmpeg.hpp"
#include "render/grade.hpp"
#include "render/render.hpp"
#include "support/media_gen.hpp"

namespace r = plinvar::render;
namespace ff = plinvar::ffmpeg;
namespace m = plinvar::models;
namespace fs = std::filesystem;
using plinvar::testing::TempDir;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string replace_labels(std::string s, int k) {
    for (const char* l : {"__bgb", "__fgs", "__bg", "__fg"})
        s = plinvar::text::replace_all(s, std::string("[") + l + "]",
                                       std::string("[") + l + std::to_string(k) + "]");
    return s;
}

}  // namespace

int main() {
    TempDir dir("bench-render");
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("making sources...\n");
    std::map<std::string, std::string> sources;
    const char* kinds[] = {"testsrc2", "mandelbrot", "smptebars", "testsrc"};
    for (int i = 0; i < 4; ++i) {
        plinvar::testing::VideoOptions opt;
        opt.source = kinds[i];
        opt.fps = 30;
        const std::string name = "src" + std::to_string(i);
        sources[name] = plinvar::testing::make_test_video(dir / (name + ".mp4"), 8.0, "1280x720", opt)
                            .string();
    }
    const fs::path music = plinvar::testing::make_sine_audio(dir / "music.wav", 10.0, 220.0);
    const fs::path badge = plinvar::testing::make_still_image(dir / "badge.png", "300x120");

    m::EDL e("bench", "V001", "t");
    e.output.platform = "douyin";
    for (int k = 0; k < 10; ++k) {
        m::Clip c(k, "broll", "S", "src" + std::to_string(k % 4), 1.0 + (k % 3), 4.0 + (k % 3), k * 3.0);
        if (k == 2 || k == 5 || k == 8) c.transition_in = {"dissolve", 0.5};
        c.reframe.fill = (k % 2) ? "crop_only" : "blur_bg";
        e.timeline.push_back(c);
    }
    for (int i = 0; i < 5; ++i)
        e.captions.push_back(m::Caption("Caption line " + std::to_string(i), i * 6.0, i * 6.0 + 5.0));
    m::Overlay ov("badge", 1.0, 29.0);
    ov.asset.path = badge.string();
    e.overlays.push_back(ov);
    e.music.path = music.string();

    r::RenderOptions opt;
    opt.media_roots = {dir.path()};

    // ---- the renderer ----
    plinvar::grade::clear_measure_cache();
    auto t0 = std::chrono::steady_clock::now();
    const fs::path fast = r::render(e, sources, dir / "work", dir / "render.mp4", {}, opt);
    const double t_render = seconds_since(t0);

    // ---- one hand-written command with the same filters ----
    const int ow = 1080, oh = 1920, fps = 30;
    std::vector<std::string> cmd{ff::FFMPEG(), "-y", "-v", "error"};
    std::vector<std::string> graph;
    std::vector<double> tails(10, 0.0);
    for (int k = 0; k + 1 < 10; ++k)
        if (e.timeline[k + 1].transition_in.type != "cut") tails[k] = 0.5;
    for (int k = 0; k < 10; ++k) {
        const auto& c = e.timeline[k];
        cmd.insert(cmd.end(), {"-ss", r::sec(c.in_), "-t", r::sec(c.src_duration() + tails[k]), "-i",
                               sources[c.source_file]});
        auto [sat, yavg] = plinvar::grade::measure_cached(sources[c.source_file]);
        const std::string grade =
            plinvar::grade::filter_chain(plinvar::grade::plan("douyin", sat, yavg));
        graph.push_back("[" + std::to_string(k) + ":v]" +
                        replace_labels(r::build_reframe_filter(c, 1280, 720, ow, oh), k) + "," +
                        grade + ",fps=30,setsar=1,format=yuv420p[s" + std::to_string(k) + "]");
    }
    std::vector<double> lens;
    for (int k = 0; k < 10; ++k) lens.push_back(e.timeline[k].timeline_duration() + tails[k]);
    auto jg = r::join_graph(e, lens, fps, false);
    for (auto f : jg.filters) {
        for (int k = 0; k < 10; ++k)
            f = plinvar::text::replace_all(f, "[" + std::to_string(k) + ":v]", "[s" + std::to_string(k) + "]");
        graph.push_back(f);
    }
    cmd.insert(cmd.end(), {"-loop", "1", "-framerate", "30", "-t", "30.000", "-i", badge.string(),
                           "-stream_loop", "-1", "-i", music.string()});
    const fs::path ass = dir / "bench.ass";
    {
        std::FILE* f = std::fopen(ass.c_str(), "w");
        std::string doc = r::build_ass(e, ow, oh);
        std::fwrite(doc.data(), 1, doc.size(), f);
        std::fclose(f);
    }
    graph.push_back("[10:v]scale=324:-1[ov]");
    graph.push_back("[" + jg.video + "][ov]overlay=W-w-54:96:enable='between(t,1.000,29.000)',subtitles=" +
                    r::filter_path(ass) + "[vout]");
    graph.push_back("[11:a]aresample=48000,atrim=0:30.000,asetpts=PTS-STARTPTS,volume=-18.0dB,"
                    "afade=t=out:st=28.500:d=1.5,loudnorm=I=-14.0:TP=-1.5:LRA=11,aresample=48000[aout]");
    std::string g;
    for (const auto& s : graph) g += (g.empty() ? "" : ";") + s;
    cmd.insert(cmd.end(), {"-filter_complex", g, "-map", "[vout]", "-map", "[aout]", "-t", "30.000",
                           "-c:v", "libx264", "-preset", "medium", "-crf", "20", "-pix_fmt", "yuv420p",
                           "-r", "30", "-c:a", "aac", "-b:a", "192k", "-ar", "48000", "-ac", "2", "-movflags",
                           "+faststart", (dir / "single.mp4").string()});
    t0 = std::chrono::steady_clock::now();
    auto res = ff::run(cmd, 3600);
    const double t_single = seconds_since(t0);
    if (res.code != 0) {
        std::printf("single command failed: %s\n", res.err.c_str());
        return 1;
    }

    // ---- quality against the reference intermediate settings ----
    setenv("PLINVAR_INTERMEDIATE_PRESET", "reference", 1);
    t0 = std::chrono::steady_clock::now();
    const fs::path ref = r::render(e, sources, dir / "work_ref", dir / "reference.mp4", {}, opt);
    const double t_ref = seconds_since(t0);
    unsetenv("PLINVAR_INTERMEDIATE_PRESET");
    auto ssim = ff::run({ff::FFMPEG(), "-v", "info", "-i", fast.string(), "-i", ref.string(),
                         "-lavfi", "[0:v][1:v]ssim", "-f", "null", "-"});
    std::string all = "?";
    if (auto p = ssim.err.find("All:"); p != std::string::npos)
        all = ssim.err.substr(p + 4, ssim.err.find(' ', p + 4) - p - 4);

    std::printf("render (%zu segment workers): %.1f s\n", r::default_workers(), t_render);
    std::printf("single ffmpeg command:        %.1f s\n", t_single);
    std::printf("ratio render / single:        %.2f (goal <= 1.5)\n", t_render / t_single);
    std::printf("render with reference intermediates: %.1f s (ratio %.2f)\n", t_ref, t_ref / t_single);
    std::printf("SSIM fast vs reference intermediates: %s (goal >= 0.99)\n", all.c_str());
    return 0;
}
