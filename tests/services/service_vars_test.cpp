// Every service variable the program reads is listed in service_vars.def:
// the demo and the tests clear that list, and client mode keeps its keys away.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "core/files.hpp"
#include "core/regex.hpp"
#include "services/provider.hpp"
#include "support/source_paths.hpp"

namespace fs = std::filesystem;
using namespace plinvar;

namespace {

// Read by the program but reaching no outside service: the machine's own
// places and the program's local switches.
const std::set<std::string> LOCAL_VARS = {
    "DISPLAY",
    "HOME",
    "LOCALAPPDATA",
    "PATH",
    "TEMP",
    "USERPROFILE",
    "WAYLAND_DISPLAY",
    "XDG_CACHE_HOME",
    "ZORV_WORK_DIR",
    "ZORV_TEST_PORT",
    "ZORV_NO_APP_WINDOW",
    "ZORV_OPEN_SCRIPT_TEMPLATES",
    "ZORV_ANALYSIS_WORKERS",
    "PLINVAR_RENDER_WORKERS",
    "PLINVAR_INTERMEDIATE_PRESET",
};

// Each name the sources hand to an environment lookup (env::get, env::trimmed,
// getenv, audio's setting), directly or from a braced list a loop walks,
// with the first file that reads it.
std::map<std::string, std::string> names_read() {
    const regex::Regex lookup(R"re((?:env::(?:get|trimmed)|getenv|setting)\(\s*"([A-Z][A-Z0-9_]*)")re");
    const regex::Regex listed(R"re(for\s*\(\s*const char\s*\*\s*\w+\s*:\s*\{([^}]*)\}\))re");
    const regex::Regex name(R"re("([A-Z][A-Z0-9_]*)")re");
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(::testing::source_dir() / "src")) {
        const auto ext = e.path().extension();
        if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
        const std::string code = files::read_text(e.path());
        const std::string where = e.path().filename().string();
        for (const auto& m : lookup.find_all(code)) out.emplace(m.str(1), where);
        for (const auto& m : listed.find_all(code))
            for (const auto& n : name.find_all(m.str(1))) out.emplace(n.str(1), where);
    }
    return out;
}

}  // namespace

TEST(ServiceVars, EveryVariableReadIsListedOrLocal) {
    std::set<std::string> listed;
    for (const auto& var : provider::SERVICE_VARS) listed.emplace(var.name);
    const auto read = names_read();
    // The scan itself still sees the lookups it is meant to see.
    for (const char* known : {"ARK_API_KEY", "VOLC_TTS_APPID", "ELEVEN_VOICE_ID", "ZORV_UPDATE_URL", "HOME"})
        EXPECT_TRUE(read.contains(known)) << known;
    for (const auto& [var, file] : read) {
        EXPECT_TRUE(listed.contains(var) || LOCAL_VARS.contains(var))
            << var << " (read in " << file << ") is missing from services/service_vars.def";
        EXPECT_FALSE(listed.contains(var) && LOCAL_VARS.contains(var)) << var;
    }
}
