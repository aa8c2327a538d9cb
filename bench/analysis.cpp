// Footage analysis against a plain decode: about 60 s of 1080x1920 30 fps
// footage with known cuts, timed through `ffmpeg -i F -f null -` (decode only,
// all threads) and through build_raw_shots (one decode of the file for the
// scene cuts and every shot's pictures, the shots' sound, the rescue of soft
// shots), interleaved, --repeat N times (3). Fails
// unless every known scene starts a shot, every shot is measured and every
// shot's measures equal what ffmpeg's own filters report for it. Pass
// --serial to also time the one-worker run.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/pool.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_run.hpp"
#include "support/filter_reference.hpp"
#include "support/temp_dir.hpp"
#include "timing.hpp"
#include "understanding/understand.hpp"

using namespace plinvar;
namespace fs = std::filesystem;

namespace {

// Scenes of known length; one is soft all over so the rescue runs.
const std::vector<std::pair<std::string, double>> kScenes{
    {"testsrc2", 4.0},
    {"smptebars", 3.0},
    {"mandelbrot", 6.5},
    {"rgbtestsrc", 2.5},
    {"testsrc2", 7.0},
    {"smptehdbars", 3.5},
    {"testsrc2|gblur=sigma=12", 4.0},
    {"mandelbrot", 5.0},
    {"smptebars", 2.0},
    {"rgbtestsrc", 8.0},
    {"testsrc2", 3.0},
    {"smptehdbars", 5.5},
    {"mandelbrot", 6.0},
};

fs::path make_footage(const fs::path& dir) {
    const fs::path out = dir / "footage.mp4";
    std::vector<std::string> cmd{ffmpeg::FFMPEG(), "-y", "-v", "error"};
    std::string graph;
    double total = 0;
    for (size_t i = 0; i < kScenes.size(); ++i) {
        std::string src = kScenes[i].first, filter;
        if (auto bar = src.find('|'); bar != std::string::npos) {
            filter = src.substr(bar + 1);
            src = src.substr(0, bar);
        }
        char len[32];
        std::snprintf(len, sizeof len, "%g", kScenes[i].second);
        cmd.insert(cmd.end(), {"-t", len, "-f", "lavfi", "-i", src + "=size=1080x1920:rate=30"});
        graph += "[" + std::to_string(i) + ":v]" + (filter.empty() ? "null" : filter) + ",setsar=1[p" +
                 std::to_string(i) + "];";
        total += kScenes[i].second;
    }
    for (size_t i = 0; i < kScenes.size(); ++i) graph += "[p" + std::to_string(i) + "]";
    graph += "concat=n=" + std::to_string(kScenes.size()) + ":v=1:a=0[v]";
    char len[32];
    std::snprintf(len, sizeof len, "%g", total);
    cmd.insert(cmd.end(), {"-f",
                           "lavfi",
                           "-t",
                           len,
                           "-i",
                           "sine=frequency=440:sample_rate=48000",
                           "-filter_complex",
                           graph,
                           "-map",
                           "[v]",
                           "-map",
                           std::to_string(kScenes.size()) + ":a",
                           "-c:v",
                           "libx264",
                           "-preset",
                           "veryfast",
                           "-g",
                           "60",
                           "-pix_fmt",
                           "yuv420p",
                           "-c:a",
                           "aac",
                           out.string()});
    ffmpeg::run(cmd, 3600);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const bool serial = bench::has_flag(argc, argv, "--serial");
    const int repeat = bench::repeat_count(argc, argv);
    testing::TempDir dir("bench-analysis");
    std::printf("making footage (%zu scenes, 1080x1920, 30 fps)...\n", kScenes.size());
    const fs::path footage = make_footage(dir.path());
    const auto probe = ffmpeg::probe(footage);
    std::printf("footage           %.1f s, %zu known scenes\n", probe.duration, kScenes.size());
    std::printf("workers           %zu, runs %d\n", understand::workers(understand::real_tools()), repeat);

    understand::RawShots raw;
    const auto sides = bench::interleaved(
        repeat,
        [&] {
            ffmpeg::run({ffmpeg::FFMPEG(), "-v", "error", "-threads", "0", "-i", footage.string(), "-f", "null", "-"},
                        3600);
        },
        [&] { raw = understand::build_raw_shots({footage.string()}, dir.path(), {}); });
    // A run that found or measured nothing must not read as fast.
    std::size_t measured = 0;
    for (const auto& shot : raw.shots) {
        if (shot.quality.sharpness && shot.quality.exposure) ++measured;
    }
    // Every known scene border must start a shot (the moving sources may add
    // cuts of their own).
    std::size_t borders_found = 0;
    double border = 0;
    for (const auto& scene : kScenes) {
        for (const auto& shot : raw.shots) {
            if (std::abs(shot.start - border) < 0.1) {
                ++borders_found;
                break;
            }
        }
        border += scene.second;
    }
    std::printf("shots             %zu found, %zu measured; %zu of %zu known scene starts found\n", raw.shots.size(),
                measured, borders_found, kScenes.size());
    const bool shots_ok = borders_found == kScenes.size() && measured == raw.shots.size();
    if (!shots_ok) std::printf("FAIL: the shots do not match the known scenes\n");
    // The stored values must be those the filters give, shot by shot.
    const auto same = pool::map_ordered<bool>(raw.shots.size(), [&](std::size_t i, const say::Log&) {
        const auto& shot = raw.shots[i];
        const auto ref = testing::filter_reports(footage, shot.start, shot.end);
        const auto sharp =
            shot.quality.shallow_dof ? testing::filter_region_report(footage, shot.start, shot.end, 3) : ref.sharpness;
        const bool ok = shot.quality.sharpness == sharp && shot.quality.exposure == ref.exposure &&
                        shot.quality.shake == ref.shake && shot.quality.black_ratio == ref.black_ratio &&
                        shot.quality.freeze_ratio == ref.freeze_ratio;
        if (!ok) {
            std::printf(
                "  differs: shot %.3f-%.3f sharpness %.3f/%.3f shake %.3f/%.3f black %.3f/%.3f freeze %.3f/%.3f\n",
                shot.start, shot.end, shot.quality.sharpness.value_or(-1), sharp.value_or(-1),
                shot.quality.shake.value_or(-1), ref.shake.value_or(-1), shot.quality.black_ratio, ref.black_ratio,
                shot.quality.freeze_ratio, ref.freeze_ratio);
        }
        return ok;
    });
    const auto agree = static_cast<std::size_t>(std::count(same.begin(), same.end(), true));
    std::printf("values            %zu of %zu shots equal the filters' own reports\n", agree, raw.shots.size());
    const bool values_ok = agree == raw.shots.size();
    if (!values_ok) std::printf("FAIL: measured values differ from the filters'\n");
    const bool fast = bench::report("build_raw_shots", "decode only", sides, 3.0);
    if (serial) {
        understand::Tools one = understand::real_tools();
        one.workers = 1;
        const auto s = bench::timed([&] { understand::build_raw_shots({footage.string()}, dir.path(), {}, one); });
        std::printf("one worker        %6.2f s wall  %7.2f s cpu\n", s.wall, s.cpu);
    }
    return shots_ok && values_ok && fast ? 0 : 1;
}
