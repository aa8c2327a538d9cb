#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/pool.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_paths.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_run.hpp"
#include "support/media_gen.hpp"

namespace ff = plinvar::ffmpeg;
namespace fs = std::filesystem;
using plinvar::testing::TempDir;

namespace {

ff::RunResult sh(const std::string& script, double timeout = 30, std::size_t cap = ff::DEFAULT_OUTPUT_CAP) {
    return ff::run({"/bin/sh", "-c", script}, timeout, cap);
}

}  // namespace

TEST(Runner, ExitStatusAndStreams) {
    struct Case {
        const char* script;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        // Warnings after a clean exit come back untouched, blanks and all.
        {"printf 'o1'; printf '  warn\\n\\n' >&2; exit 0", "o1", "  warn\n\n"},
        // A failed exit with no error text gives the status line alone.
        {"exit 1", "", "ffmpeg 退出码 1"},
        {"printf 'bad\\n\\n' >&2; exit 3", "", "bad\n\n\nffmpeg 退出码 3"},
        // A signal death after "x\n": the text, a blank line, the crash line.
        {"printf 'x\\n' >&2; kill -9 $$", "", "x\n\nffmpeg 崩溃（信号 9）"},
        // Standard input is the null device, so a reader ends at once.
        {"cat; printf done", "done", ""},
    };
    for (const auto& c : cases) {
        auto r = sh(c.script);
        EXPECT_EQ(r.out, c.out) << c.script;
        EXPECT_EQ(r.err, c.err) << c.script;
    }
}

TEST(Runner, FailedFfprobeReportsItsOwnStatusLine) {
    TempDir dir;
    auto r = ff::run({ff::FFPROBE(), "-v", "error", (dir / "missing.mp4").string()}, 60);
    EXPECT_NE(r.err.find("\nffprobe 退出码 1"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ffmpeg 退出码"), std::string::npos) << r.err;
}

TEST(Runner, StartFailureIsItsOwnKind) {
    for (const std::string prog : {"/nonexistent/ffmpeg", "no-such-tool-plinvar-test"}) {
        try {
            ff::run({prog, "-version"});
            FAIL() << prog;
        } catch (const ff::ToolStartError& e) {
            EXPECT_EQ(e.error_code, ENOENT);
        } catch (const ff::FfmpegError&) {
            FAIL() << "start failure reported as FfmpegError";
        }
    }
    EXPECT_THROW(ff::run({}), ff::ToolStartError);
}

TEST(ToolCheck, FindsOrRejectsTheProgram) {
    TempDir dir;
    auto plain = dir / "not-executable";
    std::ofstream(plain) << "x";
    auto here = dir / "plinvar-ffmpeg-here";
    std::ofstream(here) << "#!/bin/sh\n";
    std::filesystem::permissions(here, std::filesystem::perms::owner_all);
    EXPECT_NO_THROW(ff::check_tool("sh"));       // on the search path
    EXPECT_NO_THROW(ff::check_tool("/bin/sh"));  // a program file
    EXPECT_NO_THROW(ff::check_tool(here.string()));
    struct Cwd {
        std::filesystem::path old = std::filesystem::current_path();
        ~Cwd() { std::filesystem::current_path(old); }
    } restore;
    std::filesystem::current_path(dir.path());
    // Neither a file that cannot run nor a bare name found only in the
    // current folder: the runner would start neither.
    for (const std::string& exe :
         std::vector<std::string>{"no-such-ffmpeg-plinvar-test", "not-executable", "plinvar-ffmpeg-here",
                                  plain.string(), dir.path().string() + "/"}) {
        try {
            ff::check_tool(exe);
            ADD_FAILURE() << exe << ": no error";
        } catch (const ff::FfmpegError& e) {
            EXPECT_STREQ(e.what(), "找不到 ffmpeg，请先安装并加入 PATH") << exe;
        }
    }
    EXPECT_NO_THROW(ff::check_tools());
}

TEST(FileKinds, IsStillByLastSuffix) {
    struct Case {
        const char* path;
        bool still;
    };
    const Case cases[] = {
        {"PHOTO.JPG", true},   {"a.b.heic", true}, {"clip.tar.png", true}, {"x/y.AVIF", true},
        {"clip.MP4", false},   {".jpg", false},    {"photo.", false},      {"stills.png/clip.mov", false},
        {"noext", false},      {"", false},        {"x/y.png/", true},     {"x/y.png/.", true},
        {"x/y.png/..", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ff::is_still(c.path), c.still) << c.path;
    EXPECT_EQ(ff::VIDEO_EXT.size(), 27u);
    EXPECT_EQ(ff::IMAGE_EXT.size(), 12u);
    EXPECT_EQ(ff::MEDIA_EXT.size(), 39u);
    for (const auto& e : ff::VIDEO_EXT) EXPECT_TRUE(ff::MEDIA_EXT.count(e)) << e;
    for (const auto& e : ff::IMAGE_EXT) EXPECT_TRUE(ff::MEDIA_EXT.count(e)) << e;
    EXPECT_EQ(ff::NEEDS_EXPORT.size(), 23u);
}

// Every video a camera, recorder or editor writes is taken; any other file
// is skipped with its reason, hidden ones without a word.
TEST(FileKinds, OtherFilesAreSkippedWithTheirReason) {
    struct Case {
        const char* path;
        const char* reason;  // nullptr: taken or passed over
    };
    const Case cases[] = {
        {"tape.dv", nullptr},
        {"cam.MXF", nullptr},
        {"dvd/VTS_01_1.VOB", nullptr},
        {"MOV001.MOD", nullptr},
        {"screen.flv", nullptr},
        {"photo.jpg", nullptr},
        {".DS_Store", nullptr},
        {"._clip.mp4", nullptr},
        {"notes.txt", "不是视频也不是图片"},
        {"README", "不是视频也不是图片"},
        {"brief.PDF", "PDF 请先导出成 PNG 或 JPG 图片，再放进素材文件夹"},
        {"A001.R3D", "RAW 视频请先在相机厂家的软件里导出成 MP4 或 MOV，再放进素材文件夹"},
        {"GL010042.LRV", "相机存的低清预览副本，用同名的 MP4"},
        {"voice.mp3", "只有声音，素材要视频或图片"},
    };
    for (const auto& c : cases) {
        const auto got = ff::skip_reason(c.path);
        if (!c.reason)
            EXPECT_FALSE(got) << c.path << ": " << got.value_or("");
        else
            EXPECT_EQ(got.value_or("(taken)"), c.reason) << c.path;
    }
    // One line: files of one reason together, in the order met; taken and
    // hidden ones left out.
    EXPECT_EQ(ff::skip_line({"a/notes.txt", "tape.dv", "b.pdf", "todo.txt", ".DS_Store"}),
              "跳过 3 个不是素材的文件：notes.txt、todo.txt（不是视频也不是图片）；b.pdf（PDF 请先导出成 PNG 或 JPG "
              "图片，再放进素材文件夹）");
    EXPECT_EQ(ff::skip_line({"tape.dv", ".hidden"}), "");
    std::vector<std::filesystem::path> many;
    for (int i = 0; i < 8; ++i) many.push_back("t" + std::to_string(i) + ".xml");
    EXPECT_EQ(ff::skip_line(many),
              "跳过 8 个不是素材的文件：t0.xml、t1.xml、t2.xml、t3.xml、t4.xml、t5.xml 等 8 个（不是视频也不是图片）");
}

TEST(MediaArgs, PathsNeverReadAsOptionsProtocolsOrPatterns) {
    using ff::input_args;
    using ff::output_args;
    using ff::detail::is_number_pattern;
    const auto cwd = std::filesystem::current_path().string();
    EXPECT_EQ(ff::media_arg("-i.mp4"), cwd + "/-i.mp4");
    EXPECT_EQ(ff::media_arg("concat:a.mp4|b.mp4"), cwd + "/concat:a.mp4|b.mp4");
    EXPECT_EQ(ff::media_arg("/abs/x.mp4"), "/abs/x.mp4");

    struct Case {
        const char* name;
        bool pattern;
    };
    const Case cases[] = {
        {"a%d.png", true},    {"a%03d.png", true}, {"a%%%d.png", true}, {"100% pure.png", false},
        {"a%d%d.png", false}, {"a%%.png", false},  {"end%", false},     {"plain.png", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_number_pattern(c.name), c.pattern) << c.name;

    using V = std::vector<std::string>;
    EXPECT_EQ(input_args("/m/a%d.png"), (V{"-pattern_type", "none", "-i", "/m/a%d.png"}));
    // Video readers never expand %d, and unused reader options make ffmpeg fail.
    EXPECT_EQ(input_args("/m/a%d.mp4"), (V{"-i", "/m/a%d.mp4"}));
    EXPECT_EQ(input_args("/m/a%d.gif"), (V{"-i", "/m/a%d.gif"}));
    EXPECT_EQ(input_args("/m/100% pure.jpg"), (V{"-i", "/m/100% pure.jpg"}));
    EXPECT_EQ(output_args("/m/f%02d/a.jpg"), (V{"-update", "1", "/m/f%02d/a.jpg"}));
    EXPECT_EQ(output_args("/m/f%02d/a.mp4"), (V{"/m/f%02d/a.mp4"}));
    EXPECT_EQ(output_args("out.mp4"), (V{cwd + "/out.mp4"}));
}

// A pinned file belongs to the work that pinned it. Another thread asking
// for the same path gets the path, never the descriptor: once the pin ends,
// that descriptor's number goes to the next file opened (here b.mp4), and a
// tool handed the number would read b.mp4 for a.mp4.
TEST(PinnedInputs, OnlyThePinningWorkReadsThroughTheDescriptor) {
    TempDir dir("pins");
    const fs::path a = plinvar::testing::make_test_video(dir / "a.mp4", 0.5, "320x180");
    const fs::path b = plinvar::testing::make_test_video(dir / "b.mp4", 0.5, "640x360");
    const std::string a_abs = fs::absolute(a).string();
    std::string asked_meanwhile, mine;
    std::vector<std::string> on_workers;
    int number = -1;
    {
        const int fd = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        number = fd;
        ff::PinnedInputs pins;
        ASSERT_TRUE(pins.add(a, fd));
        const ff::PinnedInputs::Use use(pins);
        // The pinning thread and the pool workers it starts read the descriptor.
        mine = ff::media_arg(a);
        EXPECT_NE(mine, a_abs);
        const std::function<std::string(std::size_t, const plinvar::say::Log&)> ask =
            [&](std::size_t, const plinvar::say::Log&) { return ff::media_arg(a); };
        on_workers = plinvar::pool::map_ordered<std::string>(4, ask, {}, 4);
        std::thread([&] { asked_meanwhile = ff::media_arg(a); }).join();
        ::close(fd);
    }
    for (const auto& w : on_workers) EXPECT_EQ(w, mine);
    EXPECT_EQ(asked_meanwhile, a_abs) << "another thread never gets the descriptor";
    EXPECT_EQ(ff::media_arg(a), a_abs) << "nor anyone once the pin ended";

    // The number is given to b.mp4 now; a.mp4 probed from another thread is still a.mp4.
    const int reused = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(reused, number);
    ff::PinnedInputs other;
    ASSERT_TRUE(other.add(b, reused));
    const ff::PinnedInputs::Use use(other);
    ff::Probe seen;
    ff::RunResult read;
    std::thread([&] {
        seen = ff::probe_uncached(a);
        // What the other thread was handed while a.mp4 was pinned, read now.
        read = ff::run({ff::FFPROBE(), "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                        "-of", "csv=p=0", asked_meanwhile});
    }).join();
    EXPECT_EQ(seen.width, 320);
    EXPECT_EQ(seen.height, 180);
    EXPECT_EQ(read.out, "320,180\n");
    ::close(reused);
}

// The threads a share of the cores asks for hold for the pool's workers too:
// work split over workers does not run each tool with every core.
TEST(ThreadShare, HoldsOnThePoolsWorkers) {
    const ff::ThreadShare share(2);
    const std::vector<std::string> mine = ff::thread_args();
    ASSERT_FALSE(mine.empty());
    const std::function<std::vector<std::string>(std::size_t, const plinvar::say::Log&)> ask =
        [](std::size_t, const plinvar::say::Log&) { return ff::thread_args(); };
    for (const auto& got : plinvar::pool::map_ordered<std::vector<std::string>>(3, ask, {}, 3)) EXPECT_EQ(got, mine);
}

TEST(Progress, ReaderTakesReportsAsTheyArrive) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<double> reports;
    };
    const std::vector<Case> cases = {
        {{"frame=3\nout_time_us=100000\nprogress=continue\n"}, {0.1}},
        // Split anywhere, CR LF line ends, the older key with the same microseconds.
        {{"out_time_", "ms=1500000\r\nprogr", "ess=continue\r\nout_time_us=2000000\nprogress=end\n"}, {1.5, 2.0}},
        // "N/A" before the first frame keeps the last value; a report waits for its line end.
        {{"out_time_us=N/A\nprogress=continue\n", "out_time_us=500000\nprogress=cont"}, {0.0}},
        {{"no report here\n"}, {}},
    };
    for (const auto& c : cases) {
        ff::ProgressReader reader;
        std::vector<double> got;
        for (const auto& chunk : c.chunks)
            for (double d : reader.feed(chunk)) got.push_back(d);
        EXPECT_EQ(got, c.reports) << c.chunks.front();
    }
    EXPECT_EQ((ff::Progress{"a.mp4", 1.0, 4.0}).percent(), 25);
    EXPECT_EQ((ff::Progress{"a.mp4", 5.0, 4.0}).percent(), 100);
    EXPECT_EQ((ff::Progress{"a.mp4", 1.0, 0.0}).percent(), 0);
}

TEST(Progress, HookHearsRunsThatNameALengthOnly) {
    TempDir tmp("progress");
    std::mutex m;
    std::vector<ff::Progress> heard;
    const ff::ProgressScope scope([&](const ff::Progress& p) {
        std::lock_guard lock(m);
        heard.push_back(p);
    });
    const std::string out = (tmp / "tone.wav").string();
    const auto r =
        ff::run({ff::FFMPEG(), "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440", "-t", "1.5", out});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back().output, out);
    EXPECT_DOUBLE_EQ(heard.back().total, 1.5);
    EXPECT_EQ(heard.back().percent(), 100);
    // The tool's own output streams are untouched by the report.
    EXPECT_EQ(r.out, "");

    // A run writing a temporary reports under the name its file will have.
    heard.clear();
    {
        const ff::ProgressLabel label((tmp / "final.wav").string());
        ASSERT_EQ(ff::run({ff::FFMPEG(), "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440", "-t", "0.5",
                           "-f", "wav", (tmp / ".plinvar-1-1.part").string()})
                      .code,
                  0);
    }
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back().output, (tmp / "final.wav").string());

    // No length, or not ffmpeg: nothing heard, and the command runs as given.
    heard.clear();
    EXPECT_EQ(ff::run({ff::FFMPEG(), "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=0.2",
                       (tmp / "b.wav").string()})
                  .code,
              0);
    EXPECT_EQ(ff::run({"/bin/echo", "-t", "1", "x"}).out, "-t 1 x\n");
    EXPECT_TRUE(heard.empty());
}

// A tool that meets a full disk stops the caller with the one line that says
// so, naming the folder it wrote to and the room left there; other failures
// come back as results.
TEST(Runner, AFullDiskIsNamed) {
    namespace files = plinvar::files;
    struct Reader {
        Reader() {
            files::set_free_space_reader([](const std::filesystem::path&) { return std::uintmax_t{3} << 20; });
        }
        ~Reader() { files::set_free_space_reader({}); }
    } reader;
    struct Case {
        std::vector<std::string> cmd;
        std::string folder;  // named in the message; empty: no DiskFull
    };
    const std::vector<Case> cases = {
        // The kernel's own full device: ffmpeg meets ENOSPC writing it.
        {{ff::FFMPEG(), "-v", "error", "-y", "-f", "lavfi", "-i", "sine", "-t", "1", "-f", "wav", "/dev/full"}, "/dev"},
        {{"/bin/sh", "-c", "echo 'x.mp4: Disk quota exceeded' >&2; exit 1"}, std::filesystem::current_path().string()},
        // Even with an exit status of 0 (ffmpeg's after a failed trailer).
        {{"/bin/sh", "-c", "echo 'No space left on device' >&2"}, std::filesystem::current_path().string()},
        // A failure of another kind comes back as a result.
        {{"/bin/sh", "-c", "echo 'Invalid data found' >&2; exit 1"}, ""},
    };
    for (const auto& c : cases) {
        try {
            const auto r = ff::run(c.cmd, 60);
            EXPECT_EQ(c.folder, "") << c.cmd.back() << ": " << r.err;
        } catch (const files::DiskFull& e) {
            EXPECT_EQ(std::string(e.what()),
                      "磁盘满了：" + c.folder + " 所在的盘只剩 3 MB，请清出空间或换一个空间够的工作文件夹，再重新运行");
            EXPECT_EQ(e.folder, c.folder);
        }
    }
}
