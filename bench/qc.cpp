// Quality control of one finished video (12 s, 1080x1920, 30 fps, with
// sound): the technical score against a plain decode of the same file,
// interleaved, --repeat N times (3); the score with its passes in turn; and
// the whole gate with a model that takes 2 s to answer.
#include <chrono>
#include <cstdio>
#include <string>

#include "delivery/deliver.hpp"
#include "media/ffmpeg_measure.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_run.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "support/chat_standin.hpp"
#include "support/filter_reference.hpp"
#include "support/media_gen.hpp"
#include "support/temp_dir.hpp"
#include "timing.hpp"

using namespace plinvar;
namespace fs = std::filesystem;

// The exit status is 0 only when the two scores agree, the measures match the filters' reports and
// the speed goal is met; the gate times at the end are printed and decide nothing.
int main(int argc, char** argv) {
    const int repeat = bench::repeat_count(argc, argv);
    testing::TempDir dir("bench-qc");
    testing::VideoOptions opt;
    opt.fps = 30;
    const fs::path video = testing::make_test_video(dir / "ad.mp4", 12.0, "1080x1920", opt);
    models::EDL edl("p", "V001", "T1");
    edl.output.target_duration = 12.0;
    const models::ShotManifest manifest("p");

    // A copy, so that setting one worker here leaves the tools bound to `parallel` with the worker
    // count real_tools() gives them.
    deliver::Tools serial = deliver::real_tools();
    serial.workers = 1;
    const deliver::Tools& parallel = deliver::real_tools();

    deliver::TechScore a, b;
    std::printf("runs %d\n", repeat);
    // The decode goes first because interleaved() takes the baseline before our side. `b` keeps
    // the score of the last run for the comparison below.
    const auto sides = bench::interleaved(
        repeat,
        [&] {
            ffmpeg::run({ffmpeg::FFMPEG(), "-v", "error", "-threads", "0", "-i", video.string(), "-f", "null", "-"},
                        3600);
        },
        [&] { b = deliver::tech_score(video.string(), edl, parallel); });
    const bool fast = bench::report("tech score", "decode only", sides, 3.0);

    // One run is enough here: the time is only printed, and `a` is needed for the equality check
    // against `b`.
    const auto in_turn = bench::timed([&] { a = deliver::tech_score(video.string(), edl, serial); });
    std::printf("tech score, passes in turn: %.2f s wall %.2f s cpu (score %.2f; side by side %.2f)\n", in_turn.wall,
                in_turn.cpu, a.first, b.first);
    if (!(a == b)) std::printf("FAIL: the score differs between one worker and many\n");
    // The measures behind the score are those ffmpeg's own filters give.
    const double length = ffmpeg::probe(video).duration;
    // The span is the probed duration, not the nominal 12 s, and the dictionaries must be equal
    // with no tolerance.
    const bool same =
        ffmpeg::measure_segment(video, 0.0, length).to_dict() == testing::filter_reports(video, 0.0, length).to_dict();
    std::printf("values            %s the filters' own reports\n", same ? "equal" : "FAIL: differ from");

    testing::ChatStandin chat;
    auto slow = testing::json_reply(testing::chat_completion(json::Value{{"hook_strength", 8}, {"verdict", "pass"}}));
    slow.delay = std::chrono::milliseconds(2000);
    chat.srv.set_fallback(slow);
    const fs::path frames = dir / "frames";
    auto gate = [&](const deliver::Tools& tools) {
        models::EDL e = edl;
        return bench::timed(
                   [&] { deliver::qc_gate(chat.client.get(), video.string(), e, manifest, frames, {}, true, tools); })
            .wall;
    };
    const double g_serial = gate(serial);
    const double g_parallel = gate(parallel);
    // A ratio under 1 means side by side is faster: 6 s in turn and 4 s side by side would print
    // 0.67.
    std::printf("gate with a 2 s model, in turn:     %.2f s\n", g_serial);
    std::printf("gate with a 2 s model, side by side: %.2f s  ratio %.2f\n", g_parallel, g_parallel / g_serial);

    return a == b && same && fast ? 0 : 1;
}
