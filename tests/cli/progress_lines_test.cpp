// The progress lines of a whole batch read from a pipe: one figure per piece
// of work, never going back, and never a tool's own figure beside it.
#include <gtest/gtest.h>

#include <map>

#include "cli/zorv_process.hpp"
#include "core/files.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "support/media_gen.hpp"
#include "support/temp_dir.hpp"

namespace plinvar::cli {
namespace {

namespace fs = std::filesystem;
using plinvar::testing::TempDir;
using testing::Outcome;
using testing::run_zorv;
using testing::Spawn;

TEST(ZorvProgress, APipedRunsFiguresNeverGoBackPerFile) {
    TempDir tmp("zorv-progress");
    fs::create_directories(tmp / "footage");
    int i = 0;
    // Long enough footage that the render of a full-size video takes a while.
    for (const char* src : {"testsrc2", "mandelbrot", "testsrc"}) {
        plinvar::testing::VideoOptions o;
        o.source = src;
        plinvar::testing::make_test_video(tmp / "footage" / ("clip" + std::to_string(i++) + ".mp4"), 8.0, "180x320", o);
    }
    files::write_atomic(tmp / ".env", "");
    Spawn how;
    how.cwd = tmp.path();
    how.timeout = std::chrono::seconds(900);
    testing::clear_services(how);
    how.env["ZORV_WORK_DIR"] = std::nullopt;
    how.env["HOME"] = tmp.path().string();
    // Standard output is a file here, as in a pipe: plain lines.
    const Outcome r = run_zorv({"run", "footage", "--max-variants", "1", "--quick", "--no-model"}, how);
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    // "    ⏳ <piece> <stage> N%" with an optional note in full-width brackets.
    static const regex::Regex beat(R"(^    ⏳ (\S+)(?: \S+)* (\d+)%(（[^）]*）)?$)");
    std::map<std::string, int> last;  // per piece (a file, or the batch's stage)
    std::size_t seen = 0;
    for (const auto& line : text::splitlines(r.out)) {
        if (line.find("⏳") == std::string::npos) continue;
        ++seen;
        const auto m = beat.match(line);
        ASSERT_TRUE(m.has_value()) << line;
        const std::string piece = m->str(1);
        const int figure = std::stoi(m->str(2));
        // Never a tool's own run: a temporary's name or a nameless analysis.
        EXPECT_EQ(piece.find(".part"), std::string::npos) << line;
        EXPECT_EQ(piece.find(".tmp"), std::string::npos) << line;
        EXPECT_NE(piece, "分析") << line;
        if (const auto it = last.find(piece); it != last.end()) {
            EXPECT_GE(figure, it->second) << "went back: " << line << "\n" << r.out;
        }
        last[piece] = figure;
    }
    EXPECT_GE(seen, 1u) << "a run this long says how far it is\n" << r.out;
}

}  // namespace
}  // namespace plinvar::cli
