// Where a tool is: the program folder, bundled tools and the search path.
#include "core/proc.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace plinvar::proc {

namespace {

bool exists_any(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Folders of the executable search path. Empty and relative entries would
// mean the current folder, which must never supply a tool.
std::vector<fs::path> search_path() {
    std::string path;
    if (const char* v = std::getenv("PATH")) {
        path = v;
    } else {
        size_t n = confstr(_CS_PATH, nullptr, 0);
        if (n > 0) {
            std::string buf(n, '\0');
            confstr(_CS_PATH, buf.data(), n);
            path = buf.c_str();
        }
    }
    std::vector<fs::path> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        fs::path dir = path.substr(start, end - start);
        if (dir.is_absolute()) out.push_back(dir);
        start = end + 1;
    }
    return out;
}

bool is_executable_file(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

bool frozen() { return PLINVAR_PACKAGED != 0; }

fs::path bundle_root() {
    std::error_code ec;
    if (frozen()) {
        fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        if (!ec) {
            fs::path canon = fs::weakly_canonical(exe, ec);
            return (ec ? exe : canon).parent_path();
        }
        // No /proc: fall back to the current folder rather than fail.
        return fs::current_path(ec);
    }
    fs::path src = PLINVAR_SOURCE_DIR;
    fs::path canon = fs::weakly_canonical(src, ec);
    return ec ? src : canon;
}

std::optional<std::string> bundled_tool(std::string_view name, const fs::path& program_folder) {
    fs::path bin = program_folder / "bin";
    for (const fs::path& cand : {bin / (std::string(name) + ".exe"), bin / std::string(name)}) {
        if (exists_any(cand)) return cand.string();
    }
    return std::nullopt;
}

std::optional<std::string> bundled_tool(std::string_view name) { return bundled_tool(name, bundle_root()); }

std::optional<std::string> which(std::string_view name) {
    // A name with a folder part is not looked up on the search path.
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    for (const fs::path& dir : search_path()) {
        fs::path cand = dir / std::string(name);
        if (is_executable_file(cand)) return cand.string();
    }
    return std::nullopt;
}

std::string tool(std::string_view name, const fs::path& program_folder) {
    if (auto b = bundled_tool(name, program_folder)) return *b;
    if (auto w = which(name)) return *w;
    return std::string(name);
}

std::string tool(std::string_view name) { return tool(name, bundle_root()); }

}  // namespace plinvar::proc
