// Footage with few key pictures against a plain decode: a 10-minute camcorder
// transport stream (small pictures, AC-3 sound, a cut every 7 s) with one key
// picture only, and the same with a key picture every 250, each analysed by
// build_raw_shots and decoded once by `ffmpeg -i F -f null -` (all threads),
// interleaved, --repeat N times (1). The goal is the analysis within 2x of
// the one decode in CPU time (a read that decodes from the file's start for
// every shot, or stretches that decode the same pictures again, miss it far);
// the ratio is printed with PASS or FAIL. The exit status fails only when a
// shot is not measured, so the benchmarks after this one still run.
// --minutes M sets the length (10). The analysis CPU is also split into this
// process's own part (the picture measures, reading the tools' reports) and
// the tools'.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_run.hpp"
#include "support/temp_dir.hpp"
#include "timing.hpp"
#include "understanding/understand.hpp"

using namespace plinvar;
namespace fs = std::filesystem;

namespace {

fs::path make_footage(const fs::path& dir, const std::string& name, int gop, int seconds) {
    const fs::path out = dir / name;
    const std::string len = std::to_string(seconds), g = std::to_string(gop);
    ffmpeg::run({ffmpeg::FFMPEG(),
                 "-y",
                 "-v",
                 "error",
                 "-f",
                 "lavfi",
                 "-i",
                 "testsrc2=size=320x180:rate=30:d=" + len + ",eq=brightness='0.3*mod(floor(t/7),2)':eval=frame",
                 "-f",
                 "lavfi",
                 "-i",
                 "sine=frequency=440:sample_rate=48000:d=" + len,
                 "-c:v",
                 "libx264",
                 "-preset",
                 "veryfast",
                 "-bf",
                 "2",
                 "-g",
                 g,
                 "-keyint_min",
                 g,
                 "-sc_threshold",
                 "0",
                 "-pix_fmt",
                 "yuv420p",
                 "-c:a",
                 "ac3",
                 "-f",
                 "mpegts",
                 out.string()},
                3600);
    return out;
}

// User + system time of this process alone.
double own_cpu() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

int minutes_of(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--minutes") == 0) return std::max(1, std::atoi(argv[i + 1]));
    return 10;
}

}  // namespace

int main(int argc, char** argv) {
    const int repeat = bench::repeat_count(argc, argv, 1);
    const int seconds = 60 * minutes_of(argc, argv);
    testing::TempDir dir("bench-long-gop");
    bool ok = true;
    for (const int gop : {100000, 250}) {
        const std::string name = gop == 250 ? "gop250.mts" : "one_key.mts";
        std::printf("making %s (%d s, 320x180, 30 fps, a key picture every %d)...\n", name.c_str(), seconds, gop);
        std::fflush(stdout);
        const fs::path footage = make_footage(dir.path(), name, gop, seconds);
        understand::RawShots raw;
        std::vector<double> own;
        const auto sides = bench::interleaved(
            repeat,
            [&] {
                ffmpeg::run(
                    {ffmpeg::FFMPEG(), "-v", "error", "-threads", "0", "-i", footage.string(), "-f", "null", "-"},
                    3600);
            },
            [&] {
                ffmpeg::clear_probe_cache();
                const double own0 = own_cpu();
                raw = understand::build_raw_shots({footage.string()}, dir.path(), {});
                own.push_back(own_cpu() - own0);
            });
        std::size_t measured = 0;
        for (const auto& shot : raw.shots)
            if (shot.quality.sharpness && shot.quality.exposure) ++measured;
        std::printf("shots             %zu found, %zu measured\n", raw.shots.size(), measured);
        if (raw.shots.empty() || measured != raw.shots.size()) {
            std::printf("FAIL: not every shot was measured\n");
            ok = false;
        }
        const auto median = [](const std::vector<bench::Timing>& v, bool wall) {
            std::vector<double> x;
            for (const auto& t : v) x.push_back(wall ? t.wall : t.cpu);
            return bench::stats_of(x).median;
        };
        const double cpu = median(sides.ours, false), base_cpu = median(sides.base, false);
        const double wall = median(sides.ours, true), base_wall = median(sides.base, true);
        const double ratio = base_cpu > 0 ? cpu / base_cpu : 0;
        std::printf(
            "%-12s decode once %7.2f s cpu %6.2f s wall | analysis %7.2f s cpu %6.2f s wall | cpu %.2fx wall %.2fx  "
            "goal cpu <= 2.0x: %s\n",
            name.c_str(), base_cpu, base_wall, cpu, wall, ratio, base_wall > 0 ? wall / base_wall : 0,
            ratio <= 2.0 ? "PASS" : "FAIL");
        std::vector<double> tools;
        for (size_t k = 0; k < own.size() && k < sides.ours.size(); ++k) tools.push_back(sides.ours[k].cpu - own[k]);
        std::printf("%-12s analysis cpu split: this process %.2f s, tools %.2f s\n", name.c_str(),
                    bench::stats_of(own).median, bench::stats_of(tools).median);
        std::fflush(stdout);
    }
    return ok ? 0 : 1;
}
