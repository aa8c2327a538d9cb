// The demo's sample footage passes the deterministic screen, so the demo's
// variants have distinct shots to choose from.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "cli/cli.hpp"
#include "cli/zorv_process.hpp"
#include "core/files.hpp"
#include "media/ffmpeg_probe.hpp"
#include "services/provider.hpp"
#include "support/media_gen.hpp"
#include "support/source_paths.hpp"
#include "support/standin_server.hpp"
#include "support/temp_dir.hpp"
#include "understanding/understand.hpp"

namespace plinvar::cli {
namespace {

using plinvar::testing::TempDir;
using testing::Outcome;
using testing::run_zorv;
using testing::Spawn;

// The demo's clips as its own script makes them, `seconds` each: made once
// a build and copied from there by each test that reads them.
void demo_clips(const fs::path& dir, const std::string& seconds) {
    const std::string script = ::testing::source_dir().string() + "/tools/demo_clips.sh";
    plinvar::testing::cached_folder(dir, files::read_text(script) + "\n" + seconds, [&](const fs::path& out) {
        const Outcome made = run_zorv({script, out.string(), seconds}, Spawn{"/bin/sh"});
        if (made.code != 0) throw std::runtime_error("demo_clips.sh: " + made.err);
    });
}

TEST(DemoFootage, TheScreenKeepsEveryClip) {
    TempDir tmp;
    const fs::path clips = tmp / "clips";
    // Short clips keep the test quick; the screen measures them the same way.
    ASSERT_NO_THROW(demo_clips(clips, "1"));
    const std::vector<std::string> files = collect_files(clips.string());
    ASSERT_GE(files.size(), 8u);

    const auto raw = understand::build_raw_shots(files, tmp / "work");
    std::map<std::string, std::vector<std::string>> defects;  // file name -> defects of its shots
    std::set<std::string> usable;
    int stills = 0, landscape = 0, heard = 0;
    for (const auto& s : raw.shots) {
        const std::string path =
            fs::path(understand::source_path(raw.source_map, s.source).value_or(s.source)).filename().string();
        if (s.usable) usable.insert(path);
        for (const auto& d : s.defects) defects[path].push_back(d);
        stills += s.is_still;
        heard += s.audio_usable;
    }
    for (const auto& f : files) {
        const std::string name = fs::path(f).filename().string();
        EXPECT_TRUE(usable.count(name)) << name << " scrapped: " << ::testing::PrintToString(defects[name]);
        const ffmpeg::Probe p = ffmpeg::probe(f);
        landscape += !p.is_portrait();
    }
    EXPECT_EQ(stills, 1) << "one still image";
    EXPECT_GE(landscape, 2) << "landscape beside portrait";
    EXPECT_GE(heard, 1) << "one clip carries sound the screen hears";

    // A second run keeps what is there.
    const auto before = fs::last_write_time(files.front());
    ASSERT_EQ(
        run_zorv({::testing::source_dir().string() + "/tools/demo_clips.sh", clips.string(), "1"}, Spawn{"/bin/sh"})
            .code,
        0);
    EXPECT_EQ(fs::last_write_time(files.front()), before);
    EXPECT_EQ(collect_files(clips.string()), files);
}

// Whatever the user's shell holds, the demo reaches no service: every key set
// and every address pointed at a stand-in that counts what arrives.
TEST(Demo, EveryServiceVariableSetStillNoRequest) {
    TempDir tmp;
    const std::string src = ::testing::source_dir().string();
    // Short clips made beforehand under the demo's names; the demo keeps them.
    ASSERT_NO_THROW(demo_clips(tmp / "clips", "1"));

    plinvar::testing::StandinServer standin;
    Spawn how{"/bin/sh"};
    how.timeout = std::chrono::seconds(900);
    for (const auto& var : provider::SERVICE_VARS) {
        const std::string name(var.name);
        std::string value = var.secret() ? "sk-real-key-1234" : "x";
        if (name.ends_with("_URL")) value = standin.url();
        if (name == "ZORV_CLIENT_MODE") value = "1";
        if (name == "ZORV_PROVIDER") value = "ark";
        if (name == "VOLC_TTS_SPEED" || name == "ZORV_UPDATE_TIMEOUT" || name == "ZORV_UPDATE_MAX_MB") value = "1";
        how.env[name] = value;
    }
    how.env["DEMO_DIR"] = tmp.path().string();
    how.env["HOME"] = (tmp / "home").string();
    const fs::path build = fs::path(PLINVAR_ZORV_EXE).parent_path();
    const Outcome r = run_zorv({src + "/tools/demo.sh", build.string()}, how);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(standin.request_count(), 0u) << standin.last().path;
    EXPECT_NE(r.out.find("演示完成"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("· 配音和音乐也不用（--no-model）"), std::string::npos) << r.out;
    EXPECT_FALSE(collect_files((tmp / "work" / "output").string()).empty()) << r.out;
}

}  // namespace
}  // namespace plinvar::cli
