#include "model/dist.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace dist = plinvar::dist;

namespace {

// Sets or clears environment variables and puts the old values back.
class EnvGuard {
public:
    ~EnvGuard() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }
    void set(const std::string& name, const std::string& value) {
        save(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        save(name);
        ::unsetenv(name.c_str());
    }

private:
    void save(const std::string& name) {
        const char* v = std::getenv(name.c_str());
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class CwdGuard {
public:
    explicit CwdGuard(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
    ~CwdGuard() { fs::current_path(old_); }

private:
    fs::path old_;
};

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "plinvar-dist-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void touch(const fs::path& p, bool executable = false) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, executable ? fs::perms(0755) : fs::perms(0644));
}

}  // namespace

TEST(DistTool, BundledLookupOrderAndExistence) {
    struct Case {
        const char* what;
        std::vector<std::string> files;  // under bin/; a trailing "/" makes a folder
        std::optional<std::string> want;  // relative to bin/
    };
    const std::vector<Case> cases = {
        {"nothing in bin", {}, std::nullopt},
        {"bare name", {"ffmpeg"}, "ffmpeg"},
        {".exe wins over bare", {"ffmpeg", "ffmpeg.exe"}, "ffmpeg.exe"},
        {"a folder counts", {"ffmpeg/"}, "ffmpeg"},
        {"other tools do not", {"ffprobe", "ffmpeg-old"}, std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir root;
        fs::create_directories(root.path() / "bin");
        for (const auto& f : c.files) {
            if (f.back() == '/') fs::create_directories(root.path() / "bin" / f);
            else touch(root.path() / "bin" / f);  // not executable: existence is enough
        }
        auto got = dist::bundled_tool("ffmpeg", root.path());
        if (c.want) {
            ASSERT_TRUE(got) << c.what;
            EXPECT_EQ(*got, (root.path() / "bin" / *c.want).string()) << c.what;
            EXPECT_EQ(dist::tool("ffmpeg", root.path()), *got) << c.what;
        } else {
            EXPECT_FALSE(got) << c.what;
        }
    }
}

TEST(DistTool, SearchPathNeedsExecutableFileAndSkipsCurrentFolder) {
    TempDir tmp;
    const fs::path prog = tmp.path() / "prog";  // empty program folder
    const fs::path a = tmp.path() / "a", b = tmp.path() / "b", cwd = tmp.path() / "cwd";
    touch(a / "mytool", false);                  // not executable: skipped
    fs::create_directories(a / "otherdir" / "x");  // a folder: skipped
    touch(b / "mytool", true);
    fs::create_directories(b / "otherdir");
    touch(cwd / "mytool", true);
    touch(cwd / "onlyhere", true);

    EnvGuard env;
    CwdGuard in(cwd);
    // Empty and relative entries would mean the current folder.
    env.set("PATH", ":.:cwd:" + a.string() + ":" + b.string());
    EXPECT_EQ(dist::tool("mytool", prog), (b / "mytool").string());
    EXPECT_EQ(dist::tool("onlyhere", prog), "onlyhere");
    EXPECT_EQ(dist::tool("otherdir", prog), "otherdir");
    EXPECT_EQ(dist::tool("./mytool", prog), "./mytool");

    // The bundled copy wins over the search path.
    touch(prog / "bin" / "mytool");
    EXPECT_EQ(dist::tool("mytool", prog), (prog / "bin" / "mytool").string());
}

TEST(DistTool, DevelopmentProgramFolderIsSourceTree) {
    if (dist::frozen()) GTEST_SKIP() << "packaged build";
    EXPECT_EQ(dist::bundle_root(), fs::canonical(PLINVAR_SOURCE_DIR));
    EXPECT_TRUE(fs::exists(dist::bundle_root() / "CMakeLists.txt"));
}
