// Loading a generated script library of 100 Word documents: one worker
// against the bounded pool. Prints seconds per load and the speed-up.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <thread>

#include "planning/docx_fixture.hpp"
#include "planning/script_lib.hpp"
#include "support/temp_dir.hpp"

using namespace plinvar;
namespace fs = std::filesystem;

int main() {
    testing::TempDir root{"bench-scripts"};
    const int docs = 100;
    // Each document holds 12 scripts of 17 lines, a heading and 8 pairs of caption and voice-over,
    // which makes 204 lines.
    for (int d = 0; d < docs; ++d) {
        std::vector<std::string> lines;
        for (int b = 1; b <= 12; ++b) {
            lines.push_back("脚本" + std::to_string(b) + "（30秒）：第" + std::to_string(b) + "条");
            for (int k = 0; k < 8; ++k) {
                lines.push_back("字幕：卖点" + std::to_string(k) + "说清楚");
                lines.push_back("口播：这一句口播讲的是第" + std::to_string(k) + "个卖点，说得足够长一些。");
            }
        }
        // The remainder spreads the documents evenly, 25 to a folder; document 5 goes to the
        // second one.
        const std::string folder = std::vector<std::string>{"建材/瓷砖/文案脚本", "装修", "待分类/门窗", "杂项"}[d % 4];
        // The names are UTF-8 text, hence u8path. A folder that already exists is no error here.
        fs::create_directories(root.path() / fs::u8path(folder));
        testing::write_script_doc(root.path() / fs::u8path(folder + "/文案" + std::to_string(d) + ".docx"), lines);
    }
    // Returns the seconds taken and hands the number of specs back through `specs`; the loader's
    // messages are dropped.
    auto time_load = [&](std::size_t workers, std::size_t& specs) {
        const auto t0 = std::chrono::steady_clock::now();
        specs = script_lib::load_all(
                    root.path(), [](const std::string&) {}, workers)
                    .size();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    std::size_t n1 = 0, n2 = 0;
    time_load(1, n1);  // warm the file cache
    const double serial = time_load(1, n1);
    std::printf("script library: %d documents, %zu specs\n", docs, n1);
    std::printf("  one worker: %.3f s\n", serial);
    // Zero is passed on as it is and only printed as the machine's thread count.
    for (std::size_t w : {2, 4, 0}) {
        const double t = time_load(w, n2);
        std::printf("  %zu workers: %.3f s (%.2fx)\n", w ? w : std::size_t(std::thread::hardware_concurrency()), t,
                    serial / t);
        // A different number of specs than one worker found ends the program with status 1.
        if (n2 != n1) return 1;
    }
    return 0;
}
