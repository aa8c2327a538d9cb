#include "support/temp_dir.hpp"

#include <unistd.h>

#include <atomic>
#include <system_error>

namespace plinvar::testing {

TempDir::TempDir(const std::string& tag) {
    static std::atomic<unsigned> counter{0};
    fs::path base = fs::temp_directory_path();
    for (;;) {
        fs::path p = base / (tag + "-" + std::to_string(::getpid()) + "-" +
                             std::to_string(counter.fetch_add(1)));
        if (fs::create_directory(p)) {
            path_ = p;
            break;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

}  // namespace plinvar::testing
