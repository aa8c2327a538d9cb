#pragma once
// Where the program's own files are, which executable to start for an
// outside tool, where per-user data live, and whether this is the desktop
// client. Nothing is cached: every call reads the environment and the file
// system afresh, so changes take effect at the next call.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plinvar::dist {

namespace fs = std::filesystem;

// The per-user work folder inside the documents folder.
inline constexpr std::string_view WORK_DIR_NAME = "Plinvar";
// Names used by earlier versions; an existing one wins over WORK_DIR_NAME.
inline constexpr std::array<std::string_view, 1> LEGACY_WORK_DIR_NAMES{"Brenvik"};

// True in a packaged release build (the PLINVAR_PACKAGED build option).
bool frozen();

// Packaged builds: the folder of the running executable (links resolved).
// Development builds: the source tree's root, so demo/, bin/ and
// voice_previews/ resolve the same way in tests.
fs::path bundle_root();

// `bin/<name>.exe`, then `bin/<name>` in the program folder; existence alone
// counts (a folder of that name is returned too).
std::optional<std::string> bundled_tool(std::string_view name);
std::optional<std::string> bundled_tool(std::string_view name, const fs::path& program_folder);

// The bundled tool; else the first regular, executable `name` in an absolute
// PATH folder (never the current folder); else `name` unchanged.
std::string tool(std::string_view name);
std::string tool(std::string_view name, const fs::path& program_folder);

}  // namespace plinvar::dist
