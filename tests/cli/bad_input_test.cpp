// Bad input to every subcommand, through the whole program: one line that
// says what is wrong in the user's words, never a code's kind or a tool's
// own text (those go to the log file), and nothing touched.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "cli/zorv_process.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/regex.hpp"
#include "model/models_edl.hpp"
#include "support/media_gen.hpp"
#include "support/temp_dir.hpp"

namespace plinvar::cli {
namespace {

namespace fs = std::filesystem;
using plinvar::testing::TempDir;
using testing::Outcome;
using testing::run_zorv;
using testing::Spawn;

// A port taken by a listener of our own for as long as it lives.
struct BusyPort {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    BusyPort() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), n) == 0 && ::listen(fd, 4) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            port = ntohs(a.sin_port);
    }
    ~BusyPort() { ::close(fd); }
};

bool has_chinese(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xe0; });
}

// The files and folders the rows name, in a folder of their own.
struct BadInputFiles {
    TempDir tmp{"bad-input"};
    const std::string missing = (tmp / "没有这个").string();
    const fs::path own_copy = tmp / "zorv";
    const std::string edl_path = (tmp / "edl.json").string();
    std::string text_map, nomoov_map, good_map;
    const std::string out = (tmp / "out" / "v.mp4").string();
    const std::string locked = (tmp / "locked" / "in.mp4").string();
    const std::string in_a_file = (tmp / "text.mp4" / "o.mp4").string();

    BadInputFiles() {
        make_videos_and_not_videos();
        make_locked_folder_and_own_copy();
        make_output_folders();
        make_edl_and_maps();
    }

private:
    void make_videos_and_not_videos() const {
        fs::create_directories(tmp / "footage");
        plinvar::testing::make_test_video(tmp / "footage" / "a.mp4", 1.0);
        files::write_atomic(tmp / "text.mp4", "这不是视频，只是改了名字的文字");
        plinvar::testing::make_half_video(tmp / "nomoov.mp4", false);
        fs::create_directories(tmp / "templates");
        fs::copy_file(tmp / "text.mp4", tmp / "templates" / "text.mp4");
        files::write_atomic(tmp / "empty.mp4", "");
        fs::create_directories(tmp / "half_templates");
        plinvar::testing::make_half_video(tmp / "half_templates" / "half.mp4", true);
        // A workspace whose output folder is a link to a folder since removed.
        fs::create_directories(tmp / "ws_dangling");
        fs::create_directory_symlink(tmp / "gone", tmp / "ws_dangling" / "output");
    }

    // A folder the user may list but not enter; root is let in anyway, so the
    // program runs as nobody for that row, from a copy of its own that
    // nobody can reach, with a home nobody can write.
    void make_locked_folder_and_own_copy() const {
        fs::create_directories(tmp / "locked");
        fs::copy_file(tmp / "footage" / "a.mp4", tmp / "locked" / "in.mp4");
        fs::permissions(tmp / "locked", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::copy_file(Spawn().exe, own_copy);
        fs::permissions(own_copy, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::create_directories(tmp / "anyone");
        fs::permissions(tmp / "anyone", fs::perms::all);
    }

    void make_output_folders() const {
        fs::create_directories(tmp / "empty_out");
        fs::create_directories(tmp / "full_out");
        files::write_atomic(tmp / "full_out" / "keep.txt", "留着");
    }

    void make_edl_and_maps() {
        models::EDL edl("p", "V001", "problem_solution");
        edl.timeline = {models::Clip(1, "hook", "S001", "w4.mp4", 0.0, 0.8, 0.0)};
        files::write_atomic(edl_path, edl.to_json());
        text_map = map_to("text.json", tmp / "text.mp4");
        nomoov_map = map_to("nomoov.json", tmp / "nomoov.mp4");
        good_map = map_to("good.json", tmp / "footage" / "a.mp4");
    }

    // A footage map that points the EDL's one file at `file`.
    std::string map_to(const std::string& name, const fs::path& file) const {
        json::Value m = json::Value::object();
        m["w4.mp4"] = file.string();
        files::write_atomic(tmp / name, json::to_line(m));
        return (tmp / name).string();
    }
};

struct BadInputCase {
    std::vector<std::string> argv;
    std::string says;    // in the one line
    bool on_err = true;  // the line on standard error (else standard output)
    bool unprivileged = false;
};

std::vector<BadInputCase> bad_input_cases(const BadInputFiles& f, int busy_port) {
    const TempDir& tmp = f.tmp;
    const std::string& missing = f.missing;
    return {
        {{"probe", missing}, "找不到 " + missing + "：没有这个文件或文件夹"},
        {{"run", missing, "--no-model"}, "找不到 " + missing + "：没有这个文件或文件夹"},
        {{"probe", f.locked}, "读不了 " + f.locked + "：没有权限进它所在的文件夹", true, true},
        {{"dub", missing}, "找不到 " + missing},
        {{"dub", (tmp / "footage").string()}, "是文件夹"},
        {{"dub", (tmp / "text.mp4").string()}, "读不出 text.mp4：不是视频文件"},
        {{"dub", (tmp / "empty.mp4").string()}, "读不出 empty.mp4：不是视频文件"},
        {{"templates", "--dir", (tmp / "templates").string(), "--no-script"},
         "✗ text.mp4 拆解失败：不是视频文件",
         false},
        {{"templates", "--dir", (tmp / "half_templates").string(), "--no-script"},
         "✗ half.mp4 拆解失败：文件不完整：只有前 ",
         false},
        {{"templates", "--dir", missing, "--list"}, "找不到模板目录 " + missing, false},
        {{"templates", "--dir", (tmp / "text.mp4").string(), "--no-script"}, "text.mp4 不是文件夹", false},
        {{"templates", "--dir", (tmp / "text.mp4").string(), "--list"}, "text.mp4 不是文件夹", false},
        {{"render", f.edl_path, f.text_map, f.out}, "渲染失败：不是视频文件"},
        {{"render", f.edl_path, f.nomoov_map, f.out}, "渲染失败：文件不完整"},
        {{"render", f.edl_path, f.good_map, (tmp / "empty_out").string()}, "是文件夹，要写成视频文件名"},
        {{"render", f.edl_path, f.good_map, (tmp / "full_out").string()}, "是文件夹，要写成视频文件名"},
        {{"render", f.edl_path, f.good_map, (tmp / "empty_out").string() + "/"}, "是文件夹，要写成视频文件名"},
        {{"render", f.edl_path, f.good_map, f.in_a_file}, "放不进去：" + (tmp / "text.mp4").string() + " 不是文件夹"},
        {{"review", missing}, "文件不存在：" + missing},
        {{"validate", missing, f.edl_path}, "文件不存在：" + missing},
        {{"export", missing, f.good_map}, "文件不存在：" + missing},
        {{"doctor", "--env", (tmp / "footage").string()}, "是个文件夹，不是环境文件"},
        {{"ui", "--port", std::to_string(busy_port), "--no-browser", "--work", (tmp / "ws").string()},
         "已被占用",
         false},
        {{"ui", "--port", std::to_string(busy_port), "--no-browser", "--work", (tmp / "ws_dangling").string()},
         "链接指向的 " + (tmp / "gone").string() + " 已经不在了"},
    };
}

// A row runs from the folder, with it as home; an unprivileged one as nobody,
// from the program's own copy, with a home anyone may write.
Spawn spawn_for(const BadInputCase& c, const BadInputFiles& f) {
    Spawn how;
    how.cwd = f.tmp.path();
    how.env["HOME"] = f.tmp.path().string();
    if (c.unprivileged) {
        how.exe = f.own_copy;
        how.unprivileged = true;
        how.env["HOME"] = how.env["ZORV_WORK_DIR"] = (f.tmp / "anyone").string();
    }
    return how;
}

// The whole line of `said` that holds the place `at`.
std::string line_at(const std::string& said, std::size_t at) {
    const auto from = said.rfind('\n', at);
    return said.substr(from == std::string::npos ? 0 : from + 1,
                       said.find('\n', at) - (from == std::string::npos ? 0 : from + 1));
}

// A code's kind or a tool's own words, which the user never sees.
const regex::Regex& not_users() {
    static const regex::Regex words(
        R"(\b[A-Z][A-Za-z]*(Error|Exception|Timeout)\b| @ 0x|moov|Invalid data|No such file|Is a directory|)"
        R"(filesystem error|Permission denied|ffprobe|_work/[0-9a-f]{12})");
    return words;
}

// The row fails and says what is wrong in one line of the user's words.
void expect_says_what_is_wrong(const BadInputCase& c, const BadInputFiles& f) {
    const Outcome r = run_zorv(c.argv, spawn_for(c, f));
    EXPECT_NE(r.code, 0) << r.out << r.err;
    const std::string& said = c.on_err ? r.err : r.out;
    const auto at = said.find(c.says);
    ASSERT_NE(at, std::string::npos) << r.out << r.err;
    const std::string line = line_at(said, at);
    EXPECT_TRUE(has_chinese(line)) << line;
    if (c.on_err) {
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // Nothing the user sees names a kind or quotes a tool.
    EXPECT_FALSE(not_users().search(r.out + r.err).has_value()) << r.out << r.err;
}

// A folder given as the video is left as it was, and no work was done for it.
void expect_nothing_touched(const BadInputFiles& f) {
    EXPECT_TRUE(fs::is_directory(f.tmp / "empty_out"));
    EXPECT_TRUE(fs::is_empty(f.tmp / "empty_out"));
    EXPECT_EQ(files::read_text(f.tmp / "full_out" / "keep.txt"), "留着");
    EXPECT_FALSE(fs::exists(f.tmp / "_work"));
}

TEST(ZorvBadInput, EverySubcommandSaysWhatIsWrongInOneLine) {
    const BadInputFiles f;
    const BusyPort busy;
    ASSERT_NE(busy.port, 0);
    for (const auto& c : bad_input_cases(f, busy.port)) {
        std::string label;
        for (const auto& a : c.argv) label += a + " ";
        SCOPED_TRACE(label);
        ASSERT_NO_FATAL_FAILURE(expect_says_what_is_wrong(c, f));
    }
    expect_nothing_touched(f);
}

}  // namespace
}  // namespace plinvar::cli
