/*
 * Creates uniquely named scratch folders that are deleted with their owner, and writes files for
 * tests.
 */
#include "support/temp_dir.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace plinvar::testing {

TempDir::TempDir(const std::string& tag) {
    static std::atomic<unsigned> counter{0};
    fs::path base = fs::temp_directory_path();
    for (;;) {
        // The process id keeps parallel test programs apart, the counter the folders within one.
        fs::path p = base / (tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
        // False means the folder already exists, perhaps left by an earlier process with the same
        // id, so the next number is tried.
        if (fs::create_directory(p)) {
            path_ = p;
            break;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error code form does not throw on a failed removal, as a destructor must not.
    fs::remove_all(path_, ec);
}

fs::path put_file(const fs::path& p, std::string_view data, bool executable) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Closed before the check, so that a failed flush is noticed too.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + p.string());
    if (executable) fs::permissions(p, fs::perms::owner_all);
    return p;
}

}  // namespace plinvar::testing
