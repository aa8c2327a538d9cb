// Freezing the material of a job into work/_src.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "app/job.hpp"
#include "core/files.hpp"

namespace plinvar::job {

namespace {

// The path of `file` below `material`, or nothing when it lies outside.
std::optional<fs::path> inside(const fs::path& file, const fs::path& material) {
    std::error_code ec;
    const fs::path f = fs::absolute(file, ec).lexically_normal();
    const fs::path m = fs::absolute(material, ec).lexically_normal();
    auto fi = f.begin();
    for (auto mi = m.begin(); mi != m.end(); ++mi) {
        if (mi->empty()) continue;  // trailing separator
        if (fi == f.end() || *fi != *mi) return std::nullopt;
        ++fi;
    }
    fs::path rel;
    for (; fi != f.end(); ++fi) rel /= *fi;
    if (rel.empty()) return std::nullopt;
    return rel;
}

// Copies `file` to a fresh temporary beside `entry` with its mode and times,
// then renames it onto `entry`: an entry already present is replaced, never
// written through (it may be a hard link of another file).
bool copy_onto(const fs::path& file, const fs::path& entry) {
    const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return false;
    }
    const fs::path tmp = files::temp_sibling(entry);
    const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    std::vector<char> buf(1 << 20);
    while (ok) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        for (ssize_t off = 0; ok && off < n;) {
            const ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0)
                ok = false;
            else
                off += w;
        }
    }
    ::close(in);
    if (ok) ok = ::fchmod(out, st.st_mode & 07777) == 0;
    if (ok) {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ok = ::futimens(out, times) == 0;
    }
    if (::close(out) != 0) ok = false;
    if (ok) ok = ::rename(tmp.c_str(), entry.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

bool same_file(const fs::path& a, const fs::path& b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// `entry`, or stem~2.ext, stem~3.ext ... when an earlier file of this call took it.
fs::path free_entry(const fs::path& entry, const std::set<fs::path>& made) {
    if (!made.count(entry)) return entry;
    for (int n = 2;; ++n) {
        fs::path alt =
            entry.parent_path() / (entry.stem().string() + "~" + std::to_string(n) + entry.extension().string());
        if (!made.count(alt)) return alt;
    }
}

}  // namespace

std::vector<fs::path> snapshot_material(const std::vector<fs::path>& files, const fs::path& material,
                                        const fs::path& work, const say::Log& log, const Linker& link) {
    const fs::path root = work / "_src";
    files::remove_tree(root);
    fs::create_directories(root);  // a failure here ends the job

    std::vector<fs::path> out;
    out.reserve(files.size());
    std::set<fs::path> made;
    long linked = 0, copied = 0;
    for (const auto& file : files) {
        const auto rel = inside(file, material);
        const fs::path entry = free_entry(root / (rel ? *rel : file.filename()), made);
        std::error_code ec;
        fs::create_directories(entry.parent_path(), ec);
        if (ec) {
            out.push_back(file);
            continue;
        }
        const std::error_code lec = link ? link(file, entry) : [&] {
            std::error_code e;
            fs::create_hard_link(file, entry, e);
            return e;
        }();
        if (!lec || same_file(file, entry)) {
            // A leftover link of this very file is as good as a new one.
            ++linked;
        } else if (copy_onto(file, entry)) {
            ++copied;
        } else {
            out.push_back(file);
            continue;
        }
        made.insert(entry);
        out.push_back(entry);
    }
    if (copied > 0) {
        const std::string line = say::line("  素材定格：" + std::to_string(linked) + " 个链接 + " +
                                           std::to_string(copied) + " 个复制（跨卷只能复制，慢一些）");
        if (log)
            log(line);
        else
            JOB.say_line(line);
    }
    return out;
}

}  // namespace plinvar::job
