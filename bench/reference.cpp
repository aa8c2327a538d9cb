// Reference extraction of a generated eight-shot ad without a model: the
// five detector passes and the per-cut transition windows on one worker
// against the bounded pool. Prints seconds per extraction and the speed-up.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "reference/reference.hpp"
#include "support/media_gen.hpp"
#include "support/temp_dir.hpp"

using namespace plinvar;
namespace fs = std::filesystem;

int main() {
    testing::TempDir root{"bench-reference"};
    std::vector<std::pair<std::string, double>> parts;
    const char* colours[] = {"white", "red", "blue", "green", "yellow", "gray", "orange", "purple"};
    for (const char* c : colours) parts.emplace_back(std::string("color=c=") + c, 1.5);
    testing::VideoOptions opt;
    opt.audio = false;
    const fs::path clip = testing::make_joined_video(root / "ad.mp4", parts, "320x180", opt);

    auto time_extract = [&](std::size_t workers, json::Value& spec) {
        reference::Tools tools;
        tools.workers = workers;
        const auto t0 = std::chrono::steady_clock::now();
        spec = reference::extract(clip, nullptr, root.path(), 0.1, {}, tools);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    json::Value a, b;
    const double serial = time_extract(1, a);
    std::printf("reference extraction: %zu shots, 12 s clip\n", a["durations"].size());
    std::printf("  one worker: %.3f s\n", serial);
    for (std::size_t w : {2, 0}) {
        const double t = time_extract(w, b);
        std::printf("  %zu workers: %.3f s (%.2fx)\n", w ? w : std::size_t(std::thread::hardware_concurrency()), t,
                    serial / t);
        if (b != a) return 1;  // same spec whatever the worker count
    }
    return 0;
}
