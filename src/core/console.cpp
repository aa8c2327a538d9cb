/*
 * Sends each line or byte block to a standard stream and then to an attached file, under one mutex
 * that keeps the bytes of a call together. Lines meant for the file alone take a separate path,
 * which falls back to a detail log opened on first use. The attached descriptor is an atomic read
 * once per call, while the detail path and its descriptor change only under the mutex.
 */
#include "core/console.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>

namespace plinvar::console {

namespace {

std::atomic<int> g_file{-1};
std::atomic<std::size_t> g_printed{0};
std::mutex g_mu;            // keeps one call's bytes together on targets without O_APPEND
std::string g_detail_path;  // guarded by g_mu, as is the descriptor
int g_detail_fd = -1;

// Continues after short writes and interrupts; any other error silently drops the rest, so
// printing cannot fail the work being reported.
void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

void emit(int fd, std::string_view bytes) {
    g_printed.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(g_mu);
    write_all(fd, bytes);
    const int f = g_file.load();
    if (f >= 0) write_all(f, bytes);
}

}  // namespace

void print(std::string_view line) {
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line).push_back('\n');
    emit(STDOUT_FILENO, buf);
}

void print_err(std::string_view line) {
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line).push_back('\n');
    emit(STDERR_FILENO, buf);
}

// Takes the lock itself instead of going through emit, and leaves the printed count alone, since
// the console stays quiet.
bool print_file_only(std::string_view line) {
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line).push_back('\n');
    std::lock_guard lock(g_mu);
    int f = g_file.load();
    if (f < 0 && g_detail_fd < 0 && !g_detail_path.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(g_detail_path).parent_path(), ec);
        g_detail_fd = ::open(g_detail_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        // Not to be tried again on every line.
        if (g_detail_fd < 0) g_detail_path.clear();
    }
    if (f < 0) f = g_detail_fd;
    if (f < 0) return false;
    write_all(f, buf);
    return true;
}

void write_out(std::string_view bytes) { emit(STDOUT_FILENO, bytes); }
void write_err(std::string_view bytes) { emit(STDERR_FILENO, bytes); }

std::size_t printed() { return g_printed.load(std::memory_order_relaxed); }

void set_file(int fd) { g_file.store(fd); }
int file() { return g_file.load(); }

void set_detail_log(const std::string& path) {
    std::lock_guard lock(g_mu);
    // Naming the open log again keeps its descriptor. After a failed open the path was cleared, so
    // naming it again allows a new attempt.
    if (path == g_detail_path && (g_detail_fd >= 0 || path.empty())) return;
    if (g_detail_fd >= 0) ::close(g_detail_fd);
    g_detail_fd = -1;
    g_detail_path = path;
}

std::string detail_log() {
    std::lock_guard lock(g_mu);
    return g_file.load() < 0 ? g_detail_path : std::string();
}

}  // namespace plinvar::console
