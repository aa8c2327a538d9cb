/*
 * Checks the shot review: the table and checklist built from a manifest, and the contact sheet
 * that asks for a frame of each eligible shot. The text tests compare whole strings, so a change
 * of column width or wording fails them. The sheet tests write a manifest and a source map into a
 * temporary folder, call the review's own main with a print callback and a frame maker, then look
 * at the printed lines, the recorded requests and the files left behind. A null frame maker makes
 * main extract real frames, as the last test does.
 */
#include "delivery/review.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "core/files.hpp"
#include "core/json.hpp"
#include "model/models_shots.hpp"
#include "support/media_gen.hpp"
#include "support/temp_dir.hpp"

namespace plinvar::review {
namespace {

using models::Shot;
using testing::TempDir;

Shot shot(const std::string& id, double start, double end) { return Shot(id, "a.mp4", start, end); }

// The table, the checklist count and the JSON round trip in ReviewMain depend on these five shots,
// so changing one means working out the totals again. S001 and S004 are usable, the other three
// are rejected.
ShotManifest sample() {
    Shot s1 = shot("S001", 0.0, 2.5);
    s1.shot_size = "close_up";
    s1.camera_move = "push";
    s1.has_face = true;
    s1.has_product = true;
    s1.hook_score = 0.8;
    s1.ad_role_fit = {"hook", "benefit"};
    s1.caption = "产品特写，手拿起杯子";
    // Unusable, no defects, unknown move, caption longer than 30 characters.
    Shot s2 = shot("S002", 2.5, 10.125);
    s2.usable = false;
    s2.camera_move = "unknown";
    s2.cn_elements = {"rmb_price", "qr_code"};
    s2.caption = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十多出来的";
    // Usable flag but defects: no mark, still counted as 判废.
    Shot s3 = shot("S003x_long", 10.125, 11.0);
    s3.shot_size = "giant";
    s3.defects = {"blur"};
    s3.has_face = true;
    s3.ad_role_fit = {"proof", "odd_role", "proof"};
    // A still of any size counts as a close-up; a role listed twice counts twice.
    Shot s4 = shot("S004", 11.0, 14.0);
    s4.is_still = true;
    s4.shot_size = "wide";
    s4.camera_move = "gimbal";
    s4.ad_role_fit = {"cta", "cta"};
    s4.cn_elements = {"qr_code"};
    Shot s5 = shot("S005", 14.0, 15.0);
    s5.usable = false;
    s5.defects = {"shake", "black"};
    s5.caption = "晃";
    return ShotManifest("p", {s1, s2, s3, s4, s5});
}

TEST(ReviewTable, Golden) {
    // The totals count different sets of shots. Roles, close-ups and faces cover the usable S001
    // and S004, so the face and the proof roles of S003 are left out. The warning on Chinese
    // elements includes rejected shots, which gives two, S002 and S004, with their element names
    // merged and sorted. In the rows, 10.125 prints as 10.12 and the length 7.625 as 7.6.
    const std::string want =
        "镜头    时间               时长  景别   运镜    脸  品      钩  角色        中国元素          描述\n" +
        std::string() +
        "──────────────────────────────────────────────────────────────────────────────────"
        "────────────────────────────────────\n"
        " S001   0.00-2.50     2.5  特写   推     有  有   0.80  钩/益       -             产品特写，手拿起杯子\n"
        "✗S002   2.50-10.12    7.6  ?    ?     ·  ·     -   -         rmb_price,qr_code[判废 ] "
        "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十\n"
        " S003x_long 10.12-11.00    0.9  ?    ?     有  ·     -   证/odd_role/证-             \n"
        " S004  11.00-14.00    3.0  远景   稳定器   ·  ·     -   召/召       qr_code       \n"
        "✗S005  14.00-15.00    1.0  ?    ?     ·  ·     -   -         -             [判废 shake,black] 晃\n"
        "\n"
        "共 5 镜头 · 可用 2 · 判废 3\n"
        "角色覆盖：钩=1  痛=0  益=1  证=0  召=2  空=0\n"
        "细节特写：2 个（无口播广告全靠这个讲卖点，少于 2 个「穿搭展示式」「卖点罗列式」都排不出来）\n"
        "带人脸：1 个\n"
        "⚠ 中国元素：2 个镜头 ['qr_code', 'rmb_price'] —— 投海外要遮挡或避开";
    EXPECT_EQ(render_table(sample()), want);
}

TEST(ReviewTable, EmptyManifestAndChecklist) {
    const ShotManifest empty("p");
    const std::string table = render_table(empty);
    EXPECT_NE(table.find("\n\n共 0 镜头 · 可用 0 · 判废 0\n角色覆盖：钩=0  痛=0  益=0  证=0  召=0  空=0\n"
                         "细节特写：0 个"),
              std::string::npos);
    // The warning on Chinese elements is left out when no shot has one, so the face count ends the
    // text, with no newline after it.
    EXPECT_EQ(table.substr(table.rfind('\n') + 1), "带人脸：0 个");

    const std::string want =
        "\n━━ 核对清单（对着视频看，逐镜头打勾）━━\n\n"
        "  1. 景别判对了吗？        特写/中景/远景 —— 错了会把细节镜头排到开头\n"
        "  2. 「可用/判废」判对了吗？ 有没有把好镜头误杀、把糊镜头放过\n"
        "  3. 有没有产品判对了吗？    错了整条广告的证据段就空了\n"
        "  4. 中文元素标出来了吗？    画面上的中文字、角标、二维码\n\n"
        "  2 个可用镜头，四项各自数一下错了几个。\n"
        "  错得多就先换素材或补拍再出片：镜头认不准，剪出来也不对。\n";
    EXPECT_EQ(checklist(sample()), want);
    EXPECT_NE(checklist(empty).find("\n  0 个可用镜头"), std::string::npos);
}

// Records each request and writes the frame as the media layer would.
struct FakeFrames {
    // Requests may arrive from several threads, so the list is guarded here and sorted by the
    // tests before it is compared.
    std::mutex mu;
    std::vector<std::string> calls;  // "<src>|<time>|<prefix>|<width>|<existed>"
    FrameMaker maker() {
        return [this](const fs::path& src, const std::vector<double>& times, const fs::path& dir,
                      const std::string& prefix, int width) -> std::vector<fs::path> {
            const fs::path frame = dir / (prefix + "_00.jpg");
            // Looked up before the write below, so the record tells whether the caller had left an
            // older frame in place.
            const bool existed = fs::exists(frame);
            {
                std::lock_guard lock(mu);
                calls.push_back(src.filename().string() + "|" + json::to_line(times.at(0)) + "|" + prefix + "|" +
                                std::to_string(width) + "|" + (existed ? "kept" : "made"));
            }
            if (!existed) files::write_atomic(frame, "jpg");
            return {frame};
        };
    }
};

struct Sheet {
    std::vector<std::string> lines;
    int rc = -1;
};

Sheet run_review(const fs::path& manifest, FakeFrames& fake, const std::optional<std::string>& map = std::nullopt) {
    Sheet s;
    Io io{[&](const std::string& l) { s.lines.push_back(l); }, fake.maker()};
    // This is plinvar::review::main, not the program's entry point; true asks for the contact
    // sheet. Exceptions pass through to the test.
    s.rc = main(manifest.string(), true, map, io);
    return s;
}

TEST(ReviewContactSheet, OnlySafeIdsAndExistingAbsoluteFiles) {
    TempDir tmp;
    const fs::path clip = tmp / "clip.mp4";
    files::write_atomic(clip, "x");
    // Two of the seven shots, S001 and S007, may yield a frame. The others fail on one point each:
    // a relative path, a file that is gone, an id that is a path, a source without a map entry,
    // and a path that is a folder.
    std::vector<Shot> shots{Shot("S001", "good", 1.0, 2.0), Shot("S002", "relative", 0, 1),
                            Shot("S003", "missing", 0, 1),  Shot("../x", "good", 0, 1),
                            Shot("S005", "unmapped", 0, 1), Shot("S006", "folder", 0, 1),
                            Shot("S007", "good", 4.0, 5.0)};
    files::write_atomic(tmp / "shot_manifest.json", ShotManifest("p", shots).to_json());
    json::Value map = json::Value::object();
    map["good"] = clip.string();
    map["relative"] = "clip.mp4";
    map["missing"] = (tmp / "gone.mp4").string();
    map["folder"] = tmp.path().string();
    files::write_atomic(tmp / "source_map.json", json::to_text(map));

    FakeFrames fake;
    const Sheet s = run_review(tmp / "shot_manifest.json", fake);
    EXPECT_EQ(s.rc, 0);
    std::sort(fake.calls.begin(), fake.calls.end());
    // The frame is taken from the middle of the shot: 1.0 to 2.0 gives 1.5, and 4.0 to 5.0 gives
    // 4.5.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"clip.mp4|1.5|S001|200|made", "clip.mp4|4.5|S007|200|made"}));
    ASSERT_GE(s.lines.size(), 4u);
    EXPECT_EQ(s.lines[2], "  ⚠ 镜头编号不能当文件名，跳过：\"../x\"");
    EXPECT_EQ(s.lines.back(), "⇒ 2 张核对图 → " + (tmp / "review").string());
    EXPECT_FALSE(fs::exists(tmp.path().parent_path() / "x_00.jpg"));

    // A map given explicitly replaces the default one; a missing one is empty.
    FakeFrames none;
    const Sheet missing = run_review(tmp / "shot_manifest.json", none, (tmp / "nope.json").string());
    EXPECT_TRUE(none.calls.empty());
    // The frames of the first run are still in the folder, yet the count is 0: it covers the shots
    // handled in this run, not the files found there.
    EXPECT_EQ(missing.lines.back(), "⇒ 0 张核对图 → " + (tmp / "review").string());
}

TEST(ReviewContactSheet, FramesOlderThanTheManifestAreMadeAgain) {
    TempDir tmp;
    const fs::path clip = tmp / "clip.mp4";
    files::write_atomic(clip, "x");
    files::write_atomic(tmp / "m.json",
                        ShotManifest("p", {Shot("S001", "a", 0, 1), Shot("S002", "a", 0, 1)}).to_json());
    json::Value map = json::Value::object();
    map["a"] = clip.string();
    files::write_atomic(tmp / "source_map.json", json::to_text(map));
    fs::create_directories(tmp / "review");
    files::write_atomic(tmp / "review/S001_00.jpg", "old");
    files::write_atomic(tmp / "review/S002_00.jpg", "new");
    const auto now = fs::file_time_type::clock::now();
    // The times are set after the files are written, because writing resets them. S001 ends up 30
    // minutes older than the manifest and S002 30 minutes newer.
    fs::last_write_time(tmp / "review/S001_00.jpg", now - std::chrono::hours(1));
    fs::last_write_time(tmp / "m.json", now - std::chrono::minutes(30));
    fs::last_write_time(tmp / "review/S002_00.jpg", now);

    FakeFrames fake;
    const Sheet s = run_review(tmp / "m.json", fake);
    std::sort(fake.calls.begin(), fake.calls.end());
    // The fake never overwrites an existing frame, so "made" for S001 shows that the old one was
    // removed before the maker was asked. S002 is requested too, but its frame is kept, and it
    // still counts in the final line.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"clip.mp4|0.5|S001|200|made", "clip.mp4|0.5|S002|200|kept"}));
    EXPECT_EQ(files::read_bytes(tmp / "review/S001_00.jpg"), "jpg");
    EXPECT_EQ(s.lines.back(), "⇒ 2 张核对图 → " + (tmp / "review").string());
}

TEST(ReviewMain, PrintsTableThenChecklistAndFailsOnBadInput) {
    TempDir tmp;
    files::write_atomic(tmp / "m.json", sample().to_json());
    std::vector<std::string> lines;
    Io io{[&](const std::string& l) { lines.push_back(l); }, nullptr};
    EXPECT_EQ(main((tmp / "m.json").string(), false, std::nullopt, io), 0);
    // Table and checklist are printed with one call each, and reading the manifest back from JSON
    // must lose nothing that they show.
    EXPECT_EQ(lines, (std::vector<std::string>{render_table(sample()), checklist(sample())}));
    EXPECT_FALSE(fs::exists(tmp / "review"));

    lines.clear();
    files::write_atomic(tmp / "bad.json", "{not json");
    EXPECT_ANY_THROW(main((tmp / "bad.json").string(), false, std::nullopt, io));
    EXPECT_ANY_THROW(main((tmp / "none.json").string(), false, std::nullopt, io));
    // A broken source map fails after the table, before the review folder.
    files::write_atomic(tmp / "source_map.json", "[1");
    EXPECT_ANY_THROW(main((tmp / "m.json").string(), true, std::nullopt, io));
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_FALSE(fs::exists(tmp / "review"));
}

TEST(ReviewContactSheet, RealFrameOfAGeneratedClip) {
    TempDir tmp;
    const fs::path clip = testing::make_test_video(tmp / "c.mp4", 1.0);
    // The shot covers the whole 1 s clip, so its middle, 0.5, lies well inside the video.
    files::write_atomic(tmp / "m.json", ShotManifest("p", {Shot("S001", "c", 0, 1)}).to_json());
    json::Value map = json::Value::object();
    map["c"] = clip.string();
    files::write_atomic(tmp / "source_map.json", json::to_text(map));
    std::vector<std::string> lines;
    Io io{[&](const std::string& l) { lines.push_back(l); }, nullptr};
    EXPECT_EQ(main((tmp / "m.json").string(), true, std::nullopt, io), 0);
    EXPECT_GT(fs::file_size(tmp / "review/S001_00.jpg"), 0u);
    EXPECT_EQ(lines.back(), "⇒ 1 张核对图 → " + (tmp / "review").string());
}

}  // namespace
}  // namespace plinvar::review
