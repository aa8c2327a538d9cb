// Quality control of one finished video (12 s, 1080x1920, 30 fps, with
// sound): the technical score with its passes one after the other and side by
// side, and the whole gate with a model that takes 2 s to answer.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "delivery/deliver.hpp"
#include "support/chat_standin.hpp"
#include "support/media_gen.hpp"
#include "support/temp_dir.hpp"

using namespace plinvar;
namespace fs = std::filesystem;

namespace {

double timed(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
    testing::TempDir dir("bench-qc");
    testing::VideoOptions opt;
    opt.fps = 30;
    const fs::path video = testing::make_test_video(dir / "ad.mp4", 12.0, "1080x1920", opt);
    models::EDL edl("p", "V001", "T1");
    edl.output.target_duration = 12.0;
    const models::ShotManifest manifest("p");

    deliver::Tools serial = deliver::real_tools();
    serial.workers = 1;
    const deliver::Tools& parallel = deliver::real_tools();

    deliver::TechScore a, b;
    const double t_serial = timed([&] { a = deliver::tech_score(video.string(), edl, serial); });
    const double t_parallel = timed([&] { b = deliver::tech_score(video.string(), edl, parallel); });
    std::printf("tech score, passes in turn:     %.2f s (score %.2f)\n", t_serial, a.first);
    std::printf("tech score, passes side by side: %.2f s (score %.2f)  ratio %.2f\n", t_parallel, b.first,
                t_parallel / t_serial);

    testing::ChatStandin chat;
    auto slow = testing::json_reply(testing::chat_completion(json::Value{{"hook_strength", 8}, {"verdict", "pass"}}));
    slow.delay = std::chrono::milliseconds(2000);
    chat.srv.set_fallback(slow);
    const fs::path frames = dir / "frames";
    auto gate = [&](const deliver::Tools& tools) {
        models::EDL e = edl;
        return timed([&] { deliver::qc_gate(chat.client.get(), video.string(), e, manifest, frames, {}, true, tools); });
    };
    const double g_serial = gate(serial);
    const double g_parallel = gate(parallel);
    std::printf("gate with a 2 s model, in turn:     %.2f s\n", g_serial);
    std::printf("gate with a 2 s model, side by side: %.2f s  ratio %.2f\n", g_parallel, g_parallel / g_serial);
    return a == b ? 0 : 1;
}
