#pragma once
// Generated media the measuring tests share, made in a folder of the test's own.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/media_gen.hpp"
#include "support/temp_dir.hpp"

class MeasureFiles : public ::testing::Test {
protected:
    plinvar::testing::TempDir dir{"plinvar-measure"};
    // `name` in the test's folder, encoded from the lavfi graph with the `codec` options.
    std::filesystem::path coded(const std::string& name, const std::string& graph,
                                const std::vector<std::string>& codec) {
        std::vector<std::string> args{"-f", "lavfi", "-i", graph};
        args.insert(args.end(), codec.begin(), codec.end());
        args.push_back((dir / name).string());
        plinvar::testing::run_ffmpeg(args, dir / name);
        return dir / name;
    }
    // Six parts at 25 fps: black, a grey card frozen, a freeze running into the end.
    std::filesystem::path events_clip() {
        plinvar::testing::VideoOptions opt;
        opt.fps = 25;
        return plinvar::testing::make_joined_video(dir / "ev.mp4",
                                                   {{"testsrc2", 1.0},
                                                    {"color=c=black", 1.0},
                                                    {"testsrc2", 0.6},
                                                    {"color=c=gray", 1.4},
                                                    {"mandelbrot", 1.0},
                                                    {"color=c=white", 0.8}},
                                                   "160x90", opt);
    }
};
