// Template library scan without services: N generated reference clips of
// distinct content (480x854, 8 s, a few cuts), scanned once on one worker and
// once on the default pool, each into a fresh library; then a rescan of the
// unchanged library (the reuse path). Prints wall time per clip and the ratio.
// Usage: bench_library_scan [N] (default 8).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/pool.hpp"
#include "library/library.hpp"
#include "support/media_gen.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using namespace plinvar;
namespace fs = std::filesystem;

namespace {

template <class F>
double seconds(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
    testing::TempDir src("plinvar_bench_lib");
    std::vector<std::string> clips;
    const char* sources[] = {"testsrc2", "smptebars", "mandelbrot", "rgbtestsrc"};
    for (int i = 0; i < n; ++i) {
        testing::VideoOptions opt;
        opt.audio_source = "sine=frequency=" + std::to_string(200 + 37 * i) + ":sample_rate=48000";
        const fs::path p = src / ("c" + std::to_string(i) + ".mp4");
        testing::make_joined_video(p, {{sources[i % 4], 2.5}, {sources[(i + 1) % 4], 3.0}, {sources[(i + 2) % 4], 2.5}},
                                   "480x854", opt);
        clips.push_back(files::read_bytes(p));
    }
    auto library = [&](const fs::path& root) {
        for (int i = 0; i < n; ++i) {
            fs::create_directories(root / "建材" / "瓷砖");
            files::write_atomic(root / "建材" / "瓷砖" / ("ref" + std::to_string(i) + ".mp4"), clips[i]);
        }
    };

    testing::TempDir a("plinvar_bench_seq"), b("plinvar_bench_pool");
    library(a.path());
    library(b.path());
    const double seq = seconds([&] { library::scan_dir(a.path(), nullptr, {}, false, true, 1); });
    const double pooled = seconds([&] { library::scan_dir(b.path(), nullptr, {}, false, true, 0); });
    const double rescan = seconds([&] { library::scan_dir(b.path(), nullptr, {}, false, true, 0); });

    std::printf("library scan, %d clips of 8 s (480x854), no model, no speech\n", n);
    std::printf("  one worker:      %6.2f s  (%.3f s per clip)\n", seq, seq / n);
    std::printf("  pool (%zu):        %6.2f s  (%.3f s per clip)\n", pool::default_workers(), pooled, pooled / n);
    std::printf("  speed-up:        %6.2fx\n", seq / pooled);
    std::printf("  rescan (reuse):  %6.3f s  (%.4f s per clip)\n", rescan, rescan / n);
    return 0;
}
