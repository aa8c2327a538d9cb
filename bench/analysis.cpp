// Footage analysis against a plain decode: about 60 s of 1080x1920 30 fps
// footage with known cuts, timed through `ffmpeg -i F -f null -` (decode only)
// and through build_raw_shots (scene cuts, one measuring run per shot, the
// rescue of soft shots) in the same run. Pass --serial to also time the
// one-worker run.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "media/ffmpeg.hpp"
#include "support/temp_dir.hpp"
#include "understanding/understand.hpp"

using namespace plinvar;
namespace fs = std::filesystem;

namespace {

struct Timing {
    double wall = 0, cpu = 0;  // seconds; cpu is the children's user + system time
};

double children_cpu() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

template <class F>
Timing timed(F&& f) {
    const double cpu0 = children_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    f();
    Timing t;
    t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    t.cpu = children_cpu() - cpu0;
    return t;
}

// Scenes of known length; one is soft all over so the rescue runs.
const std::vector<std::pair<std::string, double>> kScenes{
    {"testsrc2", 4.0},   {"smptebars", 3.0}, {"mandelbrot", 6.5},        {"rgbtestsrc", 2.5},
    {"testsrc2", 7.0},   {"smptehdbars", 3.5}, {"testsrc2|gblur=sigma=12", 4.0}, {"mandelbrot", 5.0},
    {"smptebars", 2.0},  {"rgbtestsrc", 8.0}, {"testsrc2", 3.0},         {"smptehdbars", 5.5},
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
    cmd.insert(cmd.end(), {"-f", "lavfi", "-t", len, "-i", "sine=frequency=440:sample_rate=48000", "-filter_complex",
                           graph, "-map", "[v]", "-map", std::to_string(kScenes.size()) + ":a", "-c:v", "libx264",
                           "-preset", "veryfast", "-g", "60", "-pix_fmt", "yuv420p", "-c:a", "aac", out.string()});
    ffmpeg::run(cmd, 3600);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const bool serial = argc > 1 && std::strcmp(argv[1], "--serial") == 0;
    testing::TempDir dir("bench-analysis");
    std::printf("making footage (%zu scenes, 1080x1920, 30 fps)...\n", kScenes.size());
    const fs::path footage = make_footage(dir.path());
    const auto probe = ffmpeg::probe(footage);

    const Timing decode = timed([&] {
        ffmpeg::run({ffmpeg::FFMPEG(), "-v", "error", "-i", footage.string(), "-f", "null", "-"}, 3600);
    });
    std::size_t shots = 0;
    const Timing analysis = timed([&] {
        shots = understand::build_raw_shots({footage.string()}, dir.path(), {}).shots.size();
    });
    std::printf("footage           %.1f s, %zu known scenes\n", probe.duration, kScenes.size());
    std::printf("workers           %zu\n", understand::workers(understand::real_tools()));
    std::printf("decode only       %6.2f s wall  %7.2f s cpu\n", decode.wall, decode.cpu);
    std::printf("build_raw_shots   %6.2f s wall  %7.2f s cpu  (%zu shots)\n", analysis.wall, analysis.cpu, shots);
    std::printf("ratio             %6.2fx wall   %6.2fx cpu\n", analysis.wall / decode.wall, analysis.cpu / decode.cpu);
    if (serial) {
        understand::Tools one = understand::real_tools();
        one.workers = 1;
        const Timing s = timed([&] { understand::build_raw_shots({footage.string()}, dir.path(), {}, one); });
        std::printf("one worker        %6.2f s wall  %7.2f s cpu  (%.2fx decode)\n", s.wall, s.cpu, s.wall / decode.wall);
    }
    return 0;
}
