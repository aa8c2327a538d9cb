#pragma once
// Where the program's own files are, where per-user data live, and whether
// this is the desktop client. Nothing is cached: every call reads the
// environment and the file system afresh, so changes take effect at the next
// call. Which executable to start for an outside tool, whether this is a
// packaged build and the program folder are proc's.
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

// Packaged: always. Development: ZORV_CLIENT_MODE, trimmed, is exactly "1".
bool client_mode();
// Service keys from the environment may be used: never in client mode.
bool keys_allowed();
// Reference clips may be served to the page: never in client mode.
bool ships_reference_clips();

// "built" of build_stamp.json in the program folder, else in its packaging/
// folder; "未知" when that file has no usable "built"; "开发机" when neither
// file is a readable JSON object.
std::string build_stamp();
std::string build_stamp(const fs::path& program_folder);

// The home folder: USERPROFILE when set and not empty, else HOME, else the
// account's home from the password database.
fs::path home_dir();

// ZORV_WORK_DIR (trimmed, a leading "~" expanded) when set; else a legacy work
// folder in the documents folder when one exists; else
// <documents>/WORK_DIR_NAME. Documents is home/Documents, else home/文档,
// else home. Nothing is created or made absolute.
fs::path user_root();

// `cli_value` unchanged unless it is ".", empty or absent; then the user root
// in client mode and "." otherwise.
std::string default_workspace(std::optional<std::string_view> cli_value = ".");

}  // namespace plinvar::dist
