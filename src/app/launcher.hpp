#pragma once
// The desktop start-up: client mode, the log file with its console tee, the
// single-instance check and hand-over, the server start and the error box.
#include <filesystem>
#include <optional>
#include <string>

namespace plinvar::launcher {

namespace fs = std::filesystem;

inline constexpr const char* APP_VERSION = "1.0.2";
inline constexpr unsigned short PORT = 8777;
inline constexpr long long LOG_ROTATE_BYTES = 2097152;  // 2 MiB: a larger log is moved aside at start

// 日志/运行.log under the user root: the one log file of the program.
fs::path log_file();
// The local date and time as the log's banners show it ("2026-12-15 21:04:05").
std::string local_time();

// The log file of this run, once it is open.
std::optional<fs::path> log_path();

// Opens 日志/运行.log under the user root (moving a log above 2 MiB aside),
// tees every console write into it and prints the start banner. Never fails.
void start_logging();

// The local address when an instance of this program answers on `port`.
std::optional<std::string> already_running(unsigned short port = PORT);

// Prints the failure, shows the error box and returns 1.
int die(const std::string& msg);

// The desktop program (no arguments read). ZORV_TEST_PORT moves it off 8777 for tests.
int main();

}  // namespace plinvar::launcher
