/*
 * Points the console's file target at a file in a temporary directory for as long as the object
 * lives.
 */
#pragma once
// Catches the console's lines through its second target, a file.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "core/console.hpp"
#include "core/files.hpp"
#include "support/temp_dir.hpp"

namespace plinvar::testing {

class Captured {
public:
    Captured() : dir_("cap") {
        fd_ = ::open((dir_ / "out.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        console::set_file(fd_);
    }
    ~Captured() {
        // Replaces the descriptor before closing it, so the console does not keep a number the
        // system may hand out again.
        console::set_file(-1);
        ::close(fd_);
    }
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;
    std::string text() const { return files::read_bytes(dir_ / "out.txt"); }

private:
    TempDir dir_;
    int fd_;
};

}  // namespace plinvar::testing
