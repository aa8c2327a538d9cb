// Finished-video names, cleaning of hostile name parts, and the free number.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/files.hpp"
#include "delivery/naming.hpp"
#include "model/models_edl.hpp"
#include "support/temp_dir.hpp"

namespace plinvar::naming {
namespace {

// Builds an edit that lasts the given seconds, with a single clip starting at 0. With 0 seconds
// the timeline stays empty, which gives the "0s" name.
models::EDL named_edl(const std::string& platform, const std::string& aspect, const std::string& language,
                      double seconds, const std::string& category = "") {
    models::EDL e("p", "V001", "T1");
    e.output.platform = platform;
    e.output.aspect = aspect;
    e.output.language = language;
    e.output.category = category;
    if (seconds > 0) e.timeline.emplace_back(0, "hook", "S001", "a.mp4", 0.0, seconds, 0.0);
    return e;
}

TEST(Naming, Names) {
    struct Case {
        std::string product, category, platform, aspect, language;
        double seconds;
        int index;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"保温杯", "", "douyin", "9:16", "zh", 29.6, 1, "保温杯_抖音_竖版9x16_30s_01.mp4"},
        {"", "tiles", "xiaohongshu", "3:4", "zh", 15.2, 3, "瓷砖_小红书_方版3x4_15s_03.mp4"},
        {"", "", "shorts", "16:9", "en", 30.5, 12, "成片_YouTubeS_横版16x9_en_30s_12.mp4"},
        {"", "no-such", "kuaishou", "1:1", "", 29.5, 2, "成片_快手_方版1x1_30s_02.mp4"},
        {"Yoga Mat", "", "reels", "4:5", "en", 20.5, 1, "YogaMat_MetaReel_竖版4x5_en_20s_01.mp4"},
        {"???", "tiles", "tiktok", "2:3", "en", 0.0, 99, "TikTok_2x3_en_0s_99.mp4"},
        {"x", "", "snapchat_stories", "9:16", "english", 0.5, 5, "x_snapchat_竖版9x16_engl_0s_05.mp4"},
        {"../../etc/passwd", "", "../up", "9:16", "../x", 10.0, 1, "etcpasswd_up_竖版9x16_x_10s_01.mp4"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(output_name(named_edl(c.platform, c.aspect, c.language, c.seconds, c.category), c.index, c.product),
                  c.want)
            << c.want;
    // An extension with a path separator is refused, not cleaned like the other parts.
    EXPECT_THROW(output_name(named_edl("douyin", "9:16", "zh", 1.0), 1, "a", "/../x"), std::invalid_argument);
    EXPECT_EQ(rejected_twin("/o/a_01.mp4"), fs::path("/o/a_01.rejected.mp4"));
    EXPECT_EQ(trial_cut("/o/a_01.mp4"), fs::path("/o/试剪_勿投_a_01.mp4"));
}

TEST(Naming, SafePart) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string want;
    };
    // An underscore becomes a hyphen because underscores separate the parts of a name. Windows
    // device names get a hyphen at the end, and the check comes after dots are trimmed, so "nul."
    // is caught as well. White space goes even between dots, while inner dots stay. The limit
    // counts code points: two keep "x" and a whole four-byte letter.
    const std::vector<Case> cases = {
        {"  Hello World  ", 24, "HelloWorld"},
        {"a_b", 24, "a-b"},
        {"..abc..", 24, "abc"},
        {"a. .b", 24, "a..b"},
        {"a/b:c", 24, "abc"},
        {"产品\u3000名称\u00a0x", 24, "产品名称x"},
        {"con", 24, "con-"},
        {"nul.", 24, "nul-"},
        {"Lpt9", 24, "Lpt9-"},
        {"COM0", 24, "COM0"},
        {std::string(30, 'a'), 24, std::string(24, 'a')},
        {"", 24, ""},
        // Hostile input: nothing that can leave the folder or hide in a name.
        {"../x", 24, "x"},
        {"a/b", 24, "ab"},
        {"..", 24, ""},
        {std::string("a\0b", 3), 24, "ab"},
        {"....", 24, ""},
        {"a\\b\tc\nd\x7f"
         "e",
         24, "abcde"},
        {"a\u202eb\u200bc", 24, "abc"},                          // bidi override and zero-width space
        {"a\u0085b\u009fc\u200fd\u2066e\u061cf", 24, "abcdef"},  // C1 and the other bidi controls
        {"x𠀀y", 2, "x𠀀"},
        {"面霜（大瓶）+赠品", 24, "面霜（大瓶）+赠品"},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_part(c.text, c.limit), c.want) << c.text;
    EXPECT_EQ(safe_part(std::string(300, 'x')).size(), 24u);
    EXPECT_EQ(safe_value(json::Value(nullptr)), "");
    // Zero counts as no value, like null and the empty list.
    EXPECT_EQ(safe_value(json::Value(0)), "");
    EXPECT_EQ(safe_value(json::Value(42)), "42");
    EXPECT_EQ(safe_value(json::Value::array()), "");

    // Four-byte letters everywhere still leave room for the twin and the trial prefix.
    std::string four;
    for (int i = 0; i < 40; ++i) four += "𠀀";
    const std::string ext = ".mp4abcdefghijkl";
    const std::string name = output_name(named_edl(four, four, four, 1e17), 1, four, ext);
    // The product would be allowed 24 letters but loses one more so that the whole name fits the
    // byte limit. The cut falls between letters, so no character is split.
    EXPECT_EQ(name.substr(0, 23 * 4 + 1), four.substr(0, 23 * 4) + "_");
    EXPECT_EQ(name.size(), MAX_NAME_BYTES - 2);  // one four-byte letter less fits with two bytes to spare
    // Many file systems allow 255 bytes for a name. The twin's ".rejected" takes 9 and the trial
    // prefix 14, so the name itself must leave 23 bytes free.
    EXPECT_LE(trial_cut(rejected_twin("/o/" + name, ext)).filename().string().size(), 255u);
}

TEST(Naming, FreeNumber) {
    const auto edl = named_edl("douyin", "9:16", "zh", 30.0);
    const std::string n1 = output_name(edl, 1, "杯"), n2 = output_name(edl, 2, "杯"), n3 = output_name(edl, 3, "杯");
    struct Case {
        std::string name;
        std::vector<std::string> present;
        std::string want;
    };
    // The lowest free number wins, so a gap is filled. A rejected twin keeps its number taken and
    // a trial cut does not. A trailing slash in present asks for a folder instead of a file.
    const std::vector<Case> cases = {
        {"empty folder", {}, n1},
        {"01 taken", {n1}, n2},
        {"only the twin of 01", {rejected_twin(n1).string()}, n2},
        {"only the trial cut of 01", {trial_cut(n1).string()}, n1},
        {"01 and 03", {n1, n3}, n2},
        {"a folder counts", {n1 + "/"}, n2},
    };
    testing::TempDir dir("naming");
    int k = 0;
    for (const auto& c : cases) {
        // A folder for each case, because a name once handed out stays held in the process and
        // would shift the result of the next case.
        const fs::path out = dir / std::to_string(k++);
        fs::create_directories(out);
        for (const auto& p : c.present) {
            if (p.back() == '/')
                fs::create_directories(out / p);
            else
                files::write_atomic(out / p, "x");
        }
        EXPECT_EQ(unique_output(out, edl, "杯"), out / c.want) << c.name;
    }

    // Every number taken, by names or twins: number 99, which exists.
    const fs::path full = dir / "full";
    fs::create_directories(full);
    for (int i = 1; i <= 99; ++i) {
        const std::string n = output_name(edl, i, "杯");
        // Odd numbers are taken by plain names and even ones by twins, so both kinds must be seen
        // to find the folder full.
        files::write_atomic(i % 2 ? full / n : rejected_twin(full / n), "x");
    }
    EXPECT_EQ(unique_output(full, edl, "杯"), full / output_name(edl, 99, "杯"));

    // Numbers count per combination of the other parts.
    const fs::path mixed = dir / "mixed";
    fs::create_directories(mixed);
    EXPECT_EQ(unique_output(mixed, named_edl("douyin", "9:16", "zh", 30.0), "杯").filename(), n1);
    // The length in seconds is part of the name, so the 15 s cut starts at 1 again.
    EXPECT_EQ(unique_output(mixed, named_edl("douyin", "9:16", "zh", 15.0), "杯").filename(),
              output_name(named_edl("douyin", "9:16", "zh", 15.0), 1, "杯"));
}

// Two callers of one process never get the same name before either writes it.
TEST(Naming, HoldsNamesWithinTheProcess) {
    testing::TempDir dir("naming");
    const auto edl = named_edl("douyin", "9:16", "zh", 30.0);
    // Sized before the threads start, so each writes to its own element and the vector never
    // moves.
    std::vector<fs::path> got(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = unique_output(dir.path(), edl, "杯"); });
    for (auto& t : threads) t.join();
    std::set<fs::path> distinct(got.begin(), got.end());
    // Nothing has been written yet, so only the names held in memory can keep the eight results
    // apart.
    EXPECT_EQ(distinct.size(), got.size());

    // A released name is free again; one whose file came and went is free too.
    const fs::path first = dir / output_name(edl, 1, "杯");
    release(first);
    // Numbers 2 to 8 are still held, which leaves the released 1 as the lowest.
    EXPECT_EQ(unique_output(dir.path(), edl, "杯"), first);
    files::write_atomic(first, "x");
    // Number 1 now exists as a file and 2 to 8 are held, so the next is 9.
    EXPECT_EQ(unique_output(dir.path(), edl, "杯"), dir / output_name(edl, 9, "杯"));
    // Renaming to the trial cut takes the file away, and a trial cut does not count, so number 1
    // is free again without a call to release.
    fs::rename(first, trial_cut(first));
    EXPECT_EQ(unique_output(dir.path(), edl, "杯"), first);
}

}  // namespace
}  // namespace plinvar::naming
