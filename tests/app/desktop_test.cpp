/*
 * Tests how the program shows itself on a Linux desktop: finding a browser for its window, keeping
 * that window's profile folders, judging what the end of the window means, and calling outside
 * tools for dialogs, addresses and focus. The outside programs are small shell scripts in
 * temporary folders that log their arguments to a file beside them, and environment variables lead
 * the code there. Messages are compared as captured console text. The job, the installed desktop
 * and the environment belong to the whole process, so a test that changes them must not leave them
 * changed for the next.
 */
#include "app/desktop.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app/job.hpp"
#include "core/console.hpp"
#include "core/files.hpp"
#include "support/console_capture.hpp"
#include "support/fake_desktop.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_limit.hpp"

using namespace plinvar;
using plinvar::testing::FakeDesktop;
using plinvar::testing::put_file;
using plinvar::testing::ScopedEnv;
using plinvar::testing::TempDir;
namespace fs = std::filesystem;

namespace {

using plinvar::testing::Captured;

// A missing file reads as "", so a script that never ran shows up as a plain mismatch in the
// comparison.
std::string read_or_empty(const fs::path& p) { return fs::exists(p) ? files::read_bytes(p) : ""; }

// The child leaves through _exit, which skips the exit handlers and buffers copied from the test
// program. waitpid is needed as well: until it is reaped, an ended child still holds its process
// number and would look alive.
pid_t dead_pid() {
    const pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    int st;
    ::waitpid(p, &st, 0);
    return p;
}

}  // namespace

TEST(AppWindow, SwitchAndBrowserChoice) {
    struct Env {
        const char* value;
        bool off;
    };
    // Spaces around the value are ignored, but the rest must be exactly "1": "01" and "true" leave
    // the window on.
    for (const auto& e :
         std::vector<Env>{{" 1 ", true}, {"1", true}, {"01", false}, {"true", false}, {"", false}, {"0", false}}) {
        ScopedEnv env;
        env.set("ZORV_NO_APP_WINDOW", e.value);
        EXPECT_EQ(desktop::window_off(), e.off) << "'" << e.value << "'";
    }
    {
        ScopedEnv env;
        env.unset("ZORV_NO_APP_WINDOW");
        EXPECT_FALSE(desktop::window_off());
    }

    TempDir d("br");
    std::vector<fs::path> list;
    for (int i = 0; i < 6; ++i) list.push_back(d / ("b" + std::to_string(i)));
    struct Case {
        std::vector<int> present;
        std::vector<int> folders;
        int want;  // -1: none
    };
    // The first path present wins, so {1, 5} gives 1. With a folder at 0 and a program at 4 the
    // answer is 4: a folder bearing a browser's name is passed over.
    const std::vector<Case> cases = {
        {{}, {}, -1}, {{3}, {}, 3}, {{0, 1, 2}, {}, 0}, {{1, 5}, {}, 1}, {{4}, {0}, 4}, {{5}, {}, 5},
    };
    for (const auto& c : cases) {
        TempDir scratch("br");
        std::vector<fs::path> paths;
        for (int i = 0; i < 6; ++i) paths.push_back(scratch / ("b" + std::to_string(i)));
        for (int i : c.present) put_file(paths[i], "#!/bin/sh\n", true);
        for (int i : c.folders) fs::create_directories(paths[i]);
        const auto got = desktop::pick_browser(paths);
        if (c.want < 0)
            EXPECT_FALSE(got.has_value());
        else
            EXPECT_EQ(got, paths[c.want]);
    }
    // As the first path present is taken, the order of the real list is an order of preference;
    // these two lines pin its ends.
    EXPECT_EQ(desktop::app_browsers().front(), fs::path("/usr/bin/microsoft-edge-stable"));
    EXPECT_EQ(desktop::app_browsers().back(), fs::path("/usr/bin/chromium-browser"));
}

TEST(AppWindow, ProfileBase) {
    struct Case {
        const char *local, *temp, *xdg, *home;
        std::string want;
    };
    // The order is LOCALAPPDATA, TEMP, XDG_CACHE_HOME, then HOME with "/.cache" added, and at last
    // the current folder. An empty value is passed over like an unset one, as the second and
    // fourth rows show.
    const std::vector<Case> cases = {
        {"/la", "/t", "/x", "/h", "/la"},          {"", "/t", "/x", "/h", "/t"},
        {nullptr, nullptr, "/x", "/h", "/x"},      {"", "", "", "/h", "/h/.cache"},
        {nullptr, nullptr, nullptr, nullptr, "."},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        // nullptr removes the variable while "" sets it to an empty value; the table needs both.
        auto set = [&](const char* n, const char* v) { v ? env.set(n, v) : env.unset(n); };
        set("LOCALAPPDATA", c.local);
        set("TEMP", c.temp);
        set("XDG_CACHE_HOME", c.xdg);
        set("HOME", c.home);
        EXPECT_EQ(desktop::profile_base(), fs::path(c.want));
    }
    EXPECT_EQ(desktop::window_home("/b"), fs::path("/b/Quennic/Plinvar/window"));
}

TEST(AppWindow, SweepKeepsLiveAndOwnProfiles) {
    TempDir d("sweep");
    const fs::path home = d / "window";
    const std::string own = std::to_string(::getpid());
    const std::string gone = std::to_string(dead_pid());
    // The parent is a process sure to be running that is not this one, which makes its folder a
    // profile still in use.
    const std::string live = std::to_string(::getppid());
    put_file(home / gone / "Default/Prefs", "x");
    put_file(d / "outside/keep.txt", "keep");
    fs::create_directory_symlink(d / "outside", home / gone / "link");  // inside a profile being deleted
    put_file(home / own / "p", "x");
    put_file(home / live / "p", "x");
    put_file(home / "notes.txt", "x");
    put_file(home / "stray/p", "x");
    fs::create_directory_symlink(d / "outside", home / "12");  // a link at the top is no profile

    // Folders named after a live process stay, and the others go, whether the name is a dead
    // process or no number at all ("stray"). Plain files and links at the top level are left
    // alone.
    desktop::sweep_old_profiles(home, ::getpid());
    EXPECT_FALSE(fs::exists(home / gone));
    EXPECT_FALSE(fs::exists(home / "stray"));
    EXPECT_TRUE(fs::exists(home / own / "p"));
    EXPECT_TRUE(fs::exists(home / live / "p"));
    EXPECT_TRUE(fs::exists(home / "notes.txt"));
    EXPECT_TRUE(fs::is_symlink(home / "12"));
    // Deleting the dead profile must remove the link inside it without entering it, so the file
    // behind the link has to survive.
    EXPECT_EQ(files::read_bytes(d / "outside/keep.txt"), "keep");
    desktop::sweep_old_profiles(d / "missing", ::getpid());  // nothing to sweep
}

TEST(AppWindow, PlantedLinksAndForeignFoldersStopTheWindow) {
    TempDir d("plant");
    // The browser itself is present and would start, so a null result below comes from the folders
    // and not from a missing program.
    put_file(d / "browser", "#!/bin/sh\nexit 0\n", true);
    put_file(d / "victim/precious", "data");
    struct Case {
        const char* name;
        std::function<void(const fs::path& base)> plant;
    };
    const std::vector<Case> cases = {
        {"linked level",
         [&](const fs::path& base) {
             // The link sits in the middle of the path. Following it would put the profile inside
             // "victim".
             fs::create_directories(base / "Quennic");
             fs::create_directory_symlink(d / "victim", base / "Quennic/Plinvar");
         }},
        {"someone else's folder",
         [&](const fs::path& base) {
             // The foreign owner is set one level above the window folder, so looking at the last
             // folder alone would not notice it.
             fs::create_directories(base / "Quennic/Plinvar/window");
             ::chown((base / "Quennic/Plinvar").c_str(), 12345, 12345);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir base("base");
        c.plant(base.path());
        ScopedEnv env;
        // LOCALAPPDATA comes first in the order that ProfileBase checks, so this moves the whole
        // profile path into `base`.
        env.set("LOCALAPPDATA", base.path().string()).unset("ZORV_NO_APP_WINDOW");
        Captured cap;
        EXPECT_EQ(desktop::open_app_window("http://127.0.0.1:1/", {{d / "browser"}}), nullptr);
        // rfind with position 0 can match only at the very start, so this asks whether the text
        // begins with the line; the reason that follows differs from case to case.
        EXPECT_EQ(cap.text().rfind("（独立窗口没开起来，改用浏览器：", 0), 0u) << cap.text();
        EXPECT_EQ(files::read_bytes(d / "victim/precious"), "data");
    }
}

TEST(AppWindow, Judge) {
    struct Case {
        double life, limit;
        const char* job;
        desktop::WindowEnd want;
    };
    using E = desktop::WindowEnd;
    // A life below the limit means a handoff, even while a job runs; a life equal to the limit
    // already counts as a real window (4.999 against 5.0). From there on, only the state "running"
    // keeps the program going, so "error" closes it just as "done" does.
    const std::vector<Case> cases = {
        {0.43, 5.0, "idle", E::handoff},       {4.999, 5.0, "running", E::handoff}, {5.0, 5.0, "idle", E::closed},
        {5.0, 5.0, "running", E::job_running}, {60.0, 5.0, "done", E::closed},      {60.0, 5.0, "error", E::closed},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop::judge(c.life, c.limit, c.job), c.want) << c.life << c.job;
}

TEST(AppWindow, WatcherWithAFakeBrowser) {
    TempDir d("watch");
    // The browser records its arguments, then lives as long as the file "life" says.
    put_file(d / "browser",
             "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n"
             "read s < \"$(dirname \"$0\")/life\"\nsleep \"$s\"\n",
             true);
    ScopedEnv env;
    env.set("LOCALAPPDATA", (d / "local").string()).unset("ZORV_NO_APP_WINDOW");
    // Wide margins: the machine may be busy, and a sanitizer build starts
    // the browser several times slower.
    const double slow = plinvar::testing::build_slowness();
    // At a slowness of 1 the limit is 1.5 s: the life of 0 s falls below it and the 2.5 s lie
    // above. All three grow together on slower builds.
    const desktop::WindowConfig cfg{{d / "browser"}, 1.5 * slow};
    struct Case {
        double life;
        bool job_running;
        std::string line_start;
        int shutdowns;
    };
    // One row for each outcome of judge(): handoff, job still running, closed. Just the last may
    // call the shutdown function.
    const std::vector<Case> cases = {
        {0.0, false, "（窗口进程 ", 0},
        {2.5 * slow, true, "（窗口关了，但批次还在跑 —— 继续跑完。想看进度就再双击一次图标。）\n", 0},
        {2.5 * slow, false, "（窗口关了，收工。）\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line_start);
        // Written before the window opens, because the script reads it as soon as it starts.
        put_file(d / "life", std::to_string(c.life) + "\n");
        if (c.job_running)
            ASSERT_TRUE(job::JOB.claim("run"));
        else
            job::JOB.reset_if_not_running();
        std::atomic<int> shutdowns{0};
        Captured cap;
        auto p = desktop::open_app_window("http://127.0.0.1:9/", cfg);
        // An ASSERT, because the pointer is dereferenced in the next step.
        ASSERT_NE(p, nullptr);
        desktop::watch(
            *p, [&] { ++shutdowns; }, cfg);
        // Waits up to 2 s for the expected number of shutdowns. With 0 expected it ends at once,
        // so the message must be out by the time watch() returns.
        for (int i = 0; i < 100 && shutdowns.load() < c.shutdowns; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(cap.text().rfind(c.line_start, 0), 0u) << cap.text();
        if (c.life == 0.0) {
            // The seconds in this message are measured and vary, so just the fixed text after them
            // is searched for.
            EXPECT_NE(cap.text().find(
                          "s 就退了 —— 大概是交给了已有的浏览器实例，不当关窗处理。要退出请用界面上的「退出」。）\n"),
                      std::string::npos);
        }
        EXPECT_EQ(shutdowns.load(), c.shutdowns);
        // Ends the job claimed above. The next round calls reset_if_not_running(), which would
        // leave a running job as it is.
        job::JOB.set_state("done");
    }
    // The profile folder is named after this process, the same naming that the sweep uses to tell
    // live profiles from dead ones.
    const std::string profile = (d / "local/Quennic/Plinvar/window" / std::to_string(::getpid())).string();
    // The script rewrites its log at each start, so this shows the last of the three launches, one
    // argument to a line.
    EXPECT_EQ(read_or_empty(d / "browser.args"),
              "--app=http://127.0.0.1:9/\n--user-data-dir=" + profile +
                  "\n--window-size=1440,900\n--no-first-run\n--no-default-browser-check\n");
    // Masked to the permission bits, the mode must be exactly the owner's read, write and enter,
    // with nothing for group or others.
    EXPECT_EQ(fs::status(profile).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(AppWindow, DefaultBrowserWhenNoWindow) {
    auto fake = std::make_shared<FakeDesktop>();
    desktop::install(fake);
    ScopedEnv env;
    // Switches the app window off, which sends open_and_watch to the installed desktop, here the
    // fake.
    env.set("ZORV_NO_APP_WINDOW", "1");
    int shutdowns = 0;
    desktop::open_and_watch("http://127.0.0.1:7/", [&] { ++shutdowns; });
    ASSERT_EQ(fake->calls().size(), 1u);
    EXPECT_EQ(fake->calls()[0].what, "open_url");
    EXPECT_EQ(fake->calls()[0].args, std::vector<std::string>{"http://127.0.0.1:7/"});

    // Now the browser cannot be opened either. The address is printed for the user, and the
    // shutdown function is still not called, as there is no window whose end could mean quitting.
    fake->fail_open = true;
    Captured cap;
    desktop::open_and_watch("http://127.0.0.1:7/", [&] { ++shutdowns; });
    EXPECT_EQ(cap.text(), "（打不开浏览器，请手动打开 http://127.0.0.1:7/）\n");
    EXPECT_EQ(shutdowns, 0);
    // Takes the fake out again, so later tests do not reach it through the global desktop.
    desktop::install(nullptr);
}

TEST(DesktopLayer, WindowList) {
    // The columns are window id, desktop number, host and title; the last line has no title at
    // all.
    const std::string list =
        "0x01000003  0 host Plinvar - Chromium\n"
        "0x02000004  0 host  Plinvar \n"
        "0x03000001 -1 host Plinvar\n"
        "0x04000001  0 N/A\n";
    // Titles must match as a whole and in case. "Plinvar" passes over "Plinvar - Chromium" and
    // takes the second line once the spaces around its title are cut.
    EXPECT_EQ(desktop::find_window(list, "Plinvar"), std::optional<std::string>("0x02000004"));
    EXPECT_EQ(desktop::find_window(list, "Plinvar - Chromium"), std::optional<std::string>("0x01000003"));
    EXPECT_EQ(desktop::find_window(list, "plinvar"), std::nullopt);
    EXPECT_EQ(desktop::find_window("", "Plinvar"), std::nullopt);
    // Each pattern gives its lower-case form and then its upper-case form, whichever way it was
    // written: "*.JPG" becomes "*.jpg", "*.JPG".
    EXPECT_EQ(desktop::both_cases({"*.mp4", "*.JPG"}), (std::vector<std::string>{"*.mp4", "*.MP4", "*.jpg", "*.JPG"}));
}

class FakeTools : public ::testing::Test {
protected:
    // PATH holds nothing but `bin`, so a tool exists exactly when the test has made it, whatever
    // is installed on the machine. The scripts still work because they name /bin/sh in full and
    // use shell built-ins.
    void SetUp() override { env.set("PATH", bin.path().string()).set("DISPLAY", ":9").unset("WAYLAND_DISPLAY"); }
    // A tool that records its arguments and answers with `out` and `code`.
    void tool(const std::string& name, const std::string& out, int code = 0) {
        // `out` becomes the format string of printf inside single quotes: a backslash and n turn
        // into a line break there, and it must contain no quote or percent sign.
        put_file(bin / name,
                 "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done > \"$0.args\"\nprintf '" + out + "'\nexit " +
                     std::to_string(code) + "\n",
                 true);
    }
    std::string args(const std::string& name) {
        // Waits up to 1 s for the log, since a tool may be started without being waited for. The
        // shell creates the file before the loop fills it, hence the further 20 ms.
        for (int i = 0; i < 50 && !fs::exists(bin / (name + ".args")); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return read_or_empty(bin / (name + ".args"));
    }
    TempDir bin{"bin"};
    ScopedEnv env;
    desktop::LinuxDesktop d;
    const std::vector<desktop::FileFilter> filters{{"视频", {"*.mp4", "*.mov"}}};
};

TEST_F(FakeTools, Chooser) {
    tool("zenity", "/a/一.mp4\\n/b/two.mov\\n");
    EXPECT_EQ(d.choose(desktop::ChooseKind::files, "选素材", filters),
              (std::vector<std::string>{"/a/一.mp4", "/b/two.mov"}));
    // The log puts "|" after each argument, so the one between the label and the patterns, with
    // spaces around it, belongs to the filter argument itself.
    EXPECT_EQ(
        args("zenity"),
        "--file-selection|--title=选素材|--multiple|--separator=\n|--file-filter=视频 | *.mp4 *.MP4 *.mov *.MOV|");
    // No output and exit code 1 is how a dismissed dialog answers; it must give an empty list and
    // not an exception.
    tool("zenity", "", 1);
    EXPECT_TRUE(d.choose(desktop::ChooseKind::folder, "t", {}).empty());  // cancelled

    // With zenity gone from PATH, the same call has to go to kdialog, which takes other arguments.
    fs::remove(bin / "zenity");
    tool("kdialog", "/k/x.mp4\\n");
    EXPECT_EQ(d.choose(desktop::ChooseKind::files, "t", filters), std::vector<std::string>{"/k/x.mp4"});
    EXPECT_EQ(args("kdialog"),
              "--title|t|--getopenfilename|.|*.mp4 *.MP4 *.mov *.MOV|视频|--multiple|--separate-output|");

    // kdialog is still there, so the missing display alone causes the exception. Afterwards the
    // display is back and the tool is gone, which checks the other cause by itself.
    env.unset("DISPLAY");
    EXPECT_THROW(d.choose(desktop::ChooseKind::folder, "t", {}), desktop::Unavailable);
    env.set("DISPLAY", ":9");
    fs::remove(bin / "kdialog");
    EXPECT_THROW(d.choose(desktop::ChooseKind::folder, "t", {}), desktop::Unavailable);
}

TEST_F(FakeTools, OpenAndFocus) {
    // No xdg-open has been made yet, so opening must fail with an error the caller can catch.
    EXPECT_THROW(d.open_url("http://x/"), desktop::DesktopError);
    tool("xdg-open", "");
    d.open_url("http://127.0.0.1:8777/");
    EXPECT_EQ(args("xdg-open"), "http://127.0.0.1:8777/|");

    EXPECT_FALSE(d.focus_window("Plinvar"));  // no wmctrl
    tool("wmctrl", "0x01 0 h Plinvar - Chromium\\n0x02 0 h  Plinvar \\n");
    EXPECT_TRUE(d.focus_window("Plinvar"));
    // wmctrl runs twice, once to list and once to activate, and the second run overwrites the log.
    // The id is the one whose trimmed title matches, not the first in the list.
    EXPECT_EQ(args("wmctrl"), "-i|-a|0x02|");
    EXPECT_FALSE(d.focus_window("Other"));
    // wmctrl still lists the window, so the refusal comes from the Wayland variable alone.
    env.set("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_FALSE(d.focus_window("Plinvar"));
    // Without a display of either kind the answer is again false and not an exception.
    env.unset("WAYLAND_DISPLAY").unset("DISPLAY");
    EXPECT_FALSE(d.focus_window("Plinvar"));
}
