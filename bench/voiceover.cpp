// Voice placement with a fake speech engine that takes a fixed time per line
// (a speech request plus a probe): one line at a time against the bounded
// pool. Prints both times and the speed-up; the placed lines must match.
#include <chrono>
#include <cstdio>
#include <thread>

#include "compose/compose_voice.hpp"
#include "model/models_edl.hpp"

using namespace plinvar;
namespace fs = std::filesystem;

int main() {
    models::EDL e("p", "V001", "T1");
    e.timeline.emplace_back(0, "hook", "S001", "a.mp4", 0.0, 40.0, 0.0);
    const int n = 12;
    for (int i = 0; i < n; ++i) e.captions.emplace_back("line " + std::to_string(i), i * 3.0, i * 3.0 + 2.5);

    auto engine = [](std::size_t workers) {
        compose::SpeechEngine s;
        s.synth = [](const std::string& t, const fs::path& d, const std::optional<std::string>&, const std::string&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(120));  // speech request
            return d / (t + ".mp3");
        };
        s.measure = [](const fs::path&) -> std::optional<double> {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));  // probe
            return 2.0;
        };
        s.label = [](const std::string&, const std::optional<std::string>&) { return std::string("fake"); };
        s.workers = workers;
        return s;
    };
    auto timed = [&](std::size_t workers, std::vector<models::VoiceOver>& out) {
        const auto t0 = std::chrono::steady_clock::now();
        out = compose::build_voiceover(e, "/tmp", {}, engine(workers));
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    std::vector<models::VoiceOver> a, b;
    const double serial = timed(1, a);
    const double pooled = timed(4, b);
    std::printf("voiceover: %d lines, 150 ms per line\n", n);
    std::printf("  one at a time: %.3f s\n", serial);
    std::printf("  pool of 4:     %.3f s\n", pooled);
    std::printf("  speed-up:      %.2fx  identical: %s\n", serial / pooled, a == b ? "yes" : "NO");
    return a == b ? 0 : 1;
}
