#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/proc.hpp"
#include "support/console_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace proc = plinvar::proc;

namespace {

using plinvar::testing::Captured;
using plinvar::testing::ScopedEnv;
using plinvar::testing::TempDir;

class InFolder {
public:
    explicit InFolder(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
    ~InFolder() { fs::current_path(old_); }

private:
    fs::path old_;
};

// A stand-in opener that notes who it is and what it was given, and talks.
void plant(const fs::path& dir, const std::string& who, const fs::path& marks) {
    fs::create_directories(dir);
    const fs::path p = dir / "xdg-open";
    std::ofstream(p) << "#!/bin/sh\necho \"" << who << " $1\" >> '" << marks.string() << "'\necho opened by " << who
                     << "\n";
    fs::permissions(p, fs::perms::owner_all);
}

// The opener is looked up in the absolute folders of PATH only: a planted
// one in a relative or empty entry never runs, and its output goes to the log.
TEST(ShowFolder, OnlyAbsolutePathEntriesSupplyTheOpener) {
    TempDir tmp("opener");
    const fs::path marks = tmp.path() / "marks.txt";
    const fs::path good = tmp.path() / "good";
    plant(tmp.path() / "bin", "planted", marks);
    plant(tmp.path(), "planted-cwd", marks);
    plant(good, "good", marks);
    InFolder in(tmp.path());
    struct Case {
        std::string path;
        bool starts;
    };
    const std::vector<Case> cases = {
        {"bin:/nonexistent", false},
        {":/nonexistent", false},
        {".:/nonexistent", false},
        {"bin::" + good.string(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ScopedEnv env;
        env.set("PATH", c.path);
        Captured log;
        if (!c.starts) {
            try {
                proc::show_folder(tmp.path());
                ADD_FAILURE() << "an opener was started";
            } catch (const proc::ToolStartError& e) {
                EXPECT_EQ(e.error_code, ENOENT);
            }
            continue;
        }
        proc::show_folder(tmp.path() / "out");
        // Detached: wait (bounded) for its line in the log.
        for (int i = 0; i < 400 && log.text().find("opened by") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        EXPECT_NE(log.text().find("[xdg-open] opened by good"), std::string::npos) << log.text();
    }
    EXPECT_EQ(plinvar::files::read_text(marks), "good " + (tmp.path() / "out").string() + "\n");
}

}  // namespace
