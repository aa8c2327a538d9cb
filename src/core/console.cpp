#include "core/console.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace plinvar::console {

namespace {

std::atomic<int> g_file{-1};
std::mutex g_mu;  // keeps one call's bytes together on targets without O_APPEND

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

void print_file_only(std::string_view line) {
    const int f = g_file.load();
    if (f < 0) return;
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line).push_back('\n');
    std::lock_guard lock(g_mu);
    write_all(f, buf);
}

void write_out(std::string_view bytes) { emit(STDOUT_FILENO, bytes); }
void write_err(std::string_view bytes) { emit(STDERR_FILENO, bytes); }

void set_file(int fd) { g_file.store(fd); }
int file() { return g_file.load(); }

}  // namespace plinvar::console
