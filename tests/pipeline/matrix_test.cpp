// Stage ④ with picked references, the clone road, and the files the run leaves.
#include <gtest/gtest.h>

#include "delivery/deliver.hpp"
#include "knowledge/templates.hpp"
#include "media/ffmpeg_error.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"
#include "pipeline/fixture.hpp"
#include "understanding/understand.hpp"

namespace plinvar::testing {
namespace {

using pipeline::Pipeline;
using pipeline::RunOptions;

// Three library entries: a full video reference, a script template without duration or script, and
// a bare one that the fitness check in Picks turns down.
json::Value catalogue() {
    json::Value script2 = json::Value::array({{{"text", "别家的开头"}, {"voice_text", "别家的开头"}},
                                              {{"text", "别家的结尾"}, {"voice_text", "别家的结尾"}}});
    // These values are picked to show up in the log: 12.34 is printed as 12.3s, the zero-based
    // presenter slots 0 and 3 as 1 and 4, and the transitions as cut×2 and fade×1. The second
    // entry has no duration, which is printed as 0.0s.
    return json::Value::array({
        {{"file_id", "f_ok"},
         {"name", "参考A"},
         {"kind", "video"},
         {"shot_count", 5},
         {"duration", 12.34},
         {"script", script2},
         {"aspect", "16:9"},
         {"presenter_slots", json::Value::array({0, 3})}},
        {{"file_id", "f_script"},
         {"name", "文案B"},
         {"kind", "script"},
         {"shot_count", 4},
         {"transitions", json::Value::array({"cut", "fade", "cut"})},
         {"aspect", "9:16"},
         {"shoot_list", json::Value::array({"", "拍手"})}},
        {{"file_id", "f_unfit"}, {"name", "坏的"}},
    });
}

// Replaces the steps that turn picked references into templates and records what reaches the
// planner. It keeps a reference to the harness, and wire() captures this, so both objects must
// outlive the run.
struct Picks {
    Harness& h;
    fs::path root_seen;
    plan::MatrixOptions seen;
    std::vector<std::string> registered;

    void wire(Pipeline& p) {
        p.steps.load_catalog = [this](const fs::path& root, const say::Log&) {
            // Stays an empty path unless the catalogue is loaded, which lets a test prove that a
            // run without picks does not look for one.
            root_seen = root;
            std::vector<json::Value> out;
            for (const auto& e : catalogue()) out.push_back(e);
            return out;
        };
        // The reason text is what the log later shows in brackets after the name of the skipped
        // reference.
        p.steps.fitness_any = [](const json::Value& e) {
            return e["file_id"] == "f_unfit" ? std::pair<bool, std::string>{false, "太长了"}
                                             : std::pair<bool, std::string>{true, ""};
        };
        p.steps.to_template = [](const json::Value& e) {
            // The id follows from the file id, f_ok giving ref_f_ok, so the expected ids can be
            // written out by hand.
            return json::Value{{"template_id", "ref_" + e["file_id"].get<std::string>()}, {"name", e["name"]}};
        };
        p.steps.register_template = [this](const json::Value& t) {
            // Only notes the id; nothing enters the real template registry, so a test that needs a
            // lookup by id must register the template itself.
            registered.push_back(t["template_id"]);
            return t["template_id"].get<std::string>();
        };
        // Takes the place of the harness's own planner, so calls["plan"] is not counted once
        // wire() has run. The options are kept as received, after the pipeline has adjusted them.
        p.steps.plan_matrix = [this](const ShotManifest&, plan::MatrixOptions o) {
            seen = o;
            plan::Matrix m;
            m.variants = h.plan;
            // One dropped template with its name and reason, so the run also handles a matrix that
            // is not complete.
            m.dropped = {{"comparison_v1", "对比", "素材不够"}};
            return m;
        };
    }
};

TEST(Matrix, PickedReferencesAndTheRaise) {
    Harness h;
    Picks k{h};
    Pipeline p = h.make();
    k.wire(p);
    RunOptions o;
    // One pick of each sort: a good one, an unknown one with spaces around it, an unfit one, a
    // script, and the first one again. The spaces are gone when the name is logged, and the repeat
    // is kept as a pick of its own.
    o.clone_from = json::Value::array({"f_ok", " nope ", "f_unfit", "f_script", "f_ok"});
    // Two lines of which one is empty, so the log counts a single spoken sentence instead of the
    // two in the catalogue.
    o.clone_scripts = {{"f_ok", json::Value::array({"我家的开头", ""})}};
    // Below the three picks that survive (f_ok, f_script and f_ok again), so the limit has to rise
    // to 3 to give each at least one video.
    o.max_variants = 2;
    o.skip_render = true;
    p.run(h.files, o);
    const std::vector<std::string> want{
        "④ 变体矩阵",
        "    ✎ 用你改过的稿子（1 句）",
        "  ⇒ 照《参考A》（视频参考片）剪：5 镜 · 12.3s · 口播 1 句",
        "    参考片是 16:9 → 这一条按 16:9 出（照搬构图就不能改画幅）",
        "    第 1, 4 格原片是真人出镜 → 换成产品镜头",
        "  ⚠ 找不到模板 nope —— 跳过这一套",
        "  ⚠《坏的》不适合复刻（太长了）—— 跳过这一套",
        "  ⇒ 照《文案B》（文案模板）剪：4 镜 · 0.0s · 口播 0 句",
        "    转场：cut×2、fade×1",
        "    这条文案写了每镜拍什么 —— 见交付页的拍摄清单",
        "    ✎ 用你改过的稿子（1 句）",
        "  ⇒ 照《参考A》（视频参考片）剪：5 镜 · 12.3s · 口播 1 句",
        "    参考片是 16:9 → 这一条按 16:9 出（照搬构图就不能改画幅）",
        "    第 1, 4 格原片是真人出镜 → 换成产品镜头",
        "  · 勾了 3 套模板但只要 2 条 —— 条数抬到 3，每套至少出一条",
    };
    // Earlier stages log lines too, so the comparison starts at the heading of this stage and
    // covers an unbroken run of lines.
    auto from = std::find(h.lines.begin(), h.lines.end(), "④ 变体矩阵");
    ASSERT_NE(from, h.lines.end());
    EXPECT_EQ(std::vector<std::string>(from, from + static_cast<long>(want.size())), want);
    // No template root is set in the options, so the library is looked for in a folder named
    // templates beside the work folder.
    EXPECT_EQ(k.root_seen, h.work.parent_path() / "templates");
    EXPECT_EQ(k.seen.max_variants, 3);
    // Pinned ids keep the order of the picks, and the repeated one appears twice.
    EXPECT_EQ(k.seen.pinned, (std::vector<std::string>{"ref_f_ok", "ref_f_script", "ref_f_ok"}));
    // The pinned ids come first, then the five other templates that fill up the matrix.
    EXPECT_EQ(k.seen.template_ids,
              (std::vector<std::string>{"ref_f_ok", "ref_f_script", "ref_f_ok", "lookbook_v1", "detail_stack_v1",
                                        "unboxing_v1", "scene_switch_v1", "comparison_v1"}));
    // Only the 16:9 reference forces an aspect; the script's 9:16 leaves no entry.
    EXPECT_EQ(k.seen.template_aspect, (std::map<std::string, std::string>{{"ref_f_ok", "16:9"}}));
    // One size for each of the harness's two source files.
    EXPECT_EQ(k.seen.source_sizes.size(), 2u);
}

TEST(Matrix, CountsOptionsAndNoPicks) {
    // Picks holds a plain string here, not an array: an empty string means no picks, and any other
    // is taken as a single file id. The want_ fields are what the planner should receive.
    struct Case {
        const char* what;
        std::vector<std::string> platforms, aspects;
        int max_variants;
        bool quick, clone_only;
        json::Value picks;
        int want_max;
        size_t want_ids;
        bool only_line;
    };
    // Quick mode needs one video per platform and aspect: 2 × 3 = 6 raises a limit of 4 to 6 but
    // leaves 8 alone. With clone_only the list holds just the surviving picks, so an unknown pick
    // leaves it empty; without it one pick plus the five other templates makes 6.
    const Case cases[] = {
        {"quick raise", {"tiktok", "reels"}, {"9:16", "1:1", "16:9"}, 4, true, false, "", 6, 0, false},
        {"quick, already enough", {"tiktok", "reels"}, {"9:16", "1:1", "16:9"}, 8, true, false, "", 8, 0, false},
        {"quick, one platform, default aspect", {}, {}, 4, true, false, "", 4, 0, false},
        {"clone only, nothing kept", {}, {}, 12, false, true, "nope", 12, 0, false},
        {"clone only", {}, {}, 12, false, true, "f_ok", 12, 1, true},
        {"custom root", {}, {}, 12, false, false, "f_ok", 12, 6, false},
    };
    for (const auto& c : cases) {
        // A new harness for each case, since log lines and recorded options would otherwise carry
        // over.
        Harness h;
        Picks k{h};
        Pipeline p = h.make();
        k.wire(p);
        RunOptions o;
        o.platforms = c.platforms;
        o.aspects = c.aspects;
        o.max_variants = c.max_variants;
        o.quick = c.quick;
        o.clone_only = c.clone_only;
        o.clone_from = c.picks;
        o.template_root = "/lib/tpl";
        p.run(h.files, o);
        EXPECT_EQ(k.seen.max_variants, c.want_max) << c.what;
        EXPECT_EQ(k.seen.template_ids.size(), c.want_ids) << c.what;
        // The line must appear exactly once, and only if a pick survived: with the unknown pick
        // there is no template to announce.
        EXPECT_EQ(h.count("  ⇒ 只用勾选的 1 套模板 —— 12 条都照同一份稿子，只换画面组合"), c.only_line ? 1 : 0)
            << c.what;
        // With picks the given root is used as it is; without them the recorded path is still
        // empty, because the catalogue was not loaded.
        EXPECT_EQ(k.root_seen, c.picks == "" ? fs::path() : fs::path("/lib/tpl")) << c.what;
        if (c.picks == "") {
            EXPECT_TRUE(k.seen.pinned.empty()) << c.what;
        }
    }
}

// Two variants share one reference. The first clone attempt gives nothing and falls back to normal
// composition; the second succeeds, and its failing content swap must not lose the clone.
TEST(Matrix, CloneRoadFallsBackAndRaisesTheTake) {
    Harness h;
    Picks k{h};
    // Both use the same template, which is what makes the take number go up from the first variant
    // to the second.
    Variant a("V001", "pain_first", "ref_f_ok"), b("V002", "pain_first", "ref_f_ok");
    a.base_id = "x1";
    b.base_id = "x2";
    h.plan = {a, b};
    Pipeline p = h.make();
    k.wire(p);
    std::vector<long long> takes;
    // Captures the test's locals by reference, so they are declared before the run and live past
    // it.
    p.steps.clone_build = [&](const json::Value&, const ShotManifest&, const Variant& v, bool verbatim, const say::Log&,
                              long long take, std::map<std::string, long long>* used) {
        EXPECT_TRUE(verbatim);
        EXPECT_NE(used, nullptr);
        takes.push_back(take);
        // An empty optional means the material cannot carry the clone; it is an ordinary result
        // and not an error, so nothing is thrown.
        if (take == 0) return std::optional<EDL>();
        return std::optional<EDL>(make_edl(v, {{"S002", "b.mp4", 0.0, 3.0}}));
    };
    int swaps = 0;
    p.steps.swap_entities = [&](EDL&, const json::Value&, const models::ProductProfile&, const std::string&,
                                ark::ArkClient*, const say::Log&) {
        ++swaps;
        // Thrown after counting: the run must catch this, log the message and go on with the clone
        // as it was built.
        throw std::runtime_error("模型不在");
    };
    // The planner's templates are registered by the stand-in only: give the
    // loop a name for them.
    templates::register_template(
        json::Value{{"template_id", "ref_f_ok"}, {"name", "参考A"}, {"beats", json::Value::array()}});
    RunOptions o;
    // A single id may be given as a bare string instead of an array.
    o.clone_from = "f_ok";
    o.skip_render = true;
    auto report = p.run(h.files, o);
    // The take advances even though the first attempt gave no EDL, so the second variant does not
    // repeat take 0.
    EXPECT_EQ(takes, (std::vector<long long>{0, 1}));
    EXPECT_EQ(h.count("    ⚠ 素材撑不起这条复刻 —— 退回常规剪法"), 1);
    // Only the variant whose clone failed is composed; the other one is swapped, which is why
    // swaps is 1 as well.
    EXPECT_EQ(h.calls["compose"], 1);
    EXPECT_EQ(swaps, 1);
    EXPECT_EQ(h.count("    ⚠ 换内容失败：模型不在"), 1);
    EXPECT_EQ(h.calls["validate"], 1);  // the clone, without template beats
    // Fallback and clone both count as composed, in spite of the failed swap.
    EXPECT_EQ(report["composed"], 2);
}

// Follows one variant through a run that stops short of rendering and checks the content and key
// order of the files in the work folder.
TEST(Matrix, FilesLeftByTheRun) {
    Harness h;
    Variant a("V001", "pain_first", "lookbook_v1");
    a.base_id = "x1";
    h.plan = {a};
    // insert_or_assign puts the EDL in directly, whereas operator[] would first need a
    // default-constructed one. The clip uses a.mp4 alone, which leaves b.mp4 unused.
    h.composed.insert_or_assign("V001", make_edl(a, {{"S001", "a.mp4", 0.0, 3.0}}));
    h.shots.push_back(make_shot("S003", "b.mp4", 3, 6));
    // Not usable, so c.mp4 must stay off the list of unused sources: it had nothing to offer.
    h.shots.push_back(make_shot("S004", "c.mp4", 0, 3, false));
    Pipeline p = h.make();
    RunOptions o;
    o.skip_render = true;
    auto report = p.run(h.files, o);

    auto matrix = json::parse(files::read_text(h.work / "matrix.json"));
    std::vector<std::string> keys;
    for (auto it = matrix.begin(); it != matrix.end(); ++it) keys.push_back(it.key());
    // Sorted keys would put dropped first, so this also checks that the order of writing survives
    // in the file.
    EXPECT_EQ(keys, (std::vector<std::string>{"variants", "dropped"}));
    EXPECT_EQ(matrix["variants"][0], a.to_dict());

    auto stored = json::parse(files::read_text(h.work / "report.json"));
    // The returned report and the stored one must be the same, so the checks below can use either.
    EXPECT_EQ(stored, report);
    keys.clear();
    for (auto it = stored.begin(); it != stored.end(); ++it) keys.push_back(it.key());
    // The exact list also shows that material_losses is left out when nothing was lost; a new key
    // in the report has to be added here.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"project_id", "elapsed_sec", "shots", "usable_shots", "planned", "composed",
                                        "delivered", "model_usage", "usage_breakdown", "deliverables"}));
    EXPECT_EQ(report["shots"], 4);
    EXPECT_EQ(report["usable_shots"], 3);
    // The key is present with a JSON null, not missing.
    EXPECT_EQ(report["model_usage"], nullptr);
    EXPECT_EQ(report["deliverables"], json::Value::array());
    // b.mp4 has two usable shots and is listed once; c.mp4 has none usable.
    auto reshoot = json::parse(files::read_text(h.work / "reshoot.json"));
    EXPECT_EQ(reshoot["never_used"], json::Value::array({"b.mp4"}));
    EXPECT_EQ(reshoot["planned"], 1);
    EXPECT_EQ(files::read_text(h.work / "RESHOOT.txt"), "补拍清单");
    // The final stage is reached even though rendering was skipped.
    EXPECT_EQ(json::parse(files::read_text(h.work / "state.json"))["stage"], "delivered");
}

// What of the material went unused reaches every record of the run in the
// user's words: recordings left out of a joined file with their seconds,
// and the file with damaged pictures, in report.json, reshoot.json and
// RESHOOT.txt.
TEST(Matrix, LostMaterialReachesTheReportAndTheReshootList) {
    Harness h;
    // Unusable because of its damage mark, which makes b.mp4 a lossy source although another shot
    // of it, S002, is fine.
    Shot damaged = make_shot("S003", "b.mp4", 3, 6, false);
    damaged.defects = {"damaged"};
    h.shots.push_back(damaged);
    Pipeline p = h.make();
    p.steps.probe = [](const fs::path& path) {
        ffmpeg::Probe pr;
        pr.width = 1920;
        pr.height = 1080;
        pr.duration = 5.0;
        // Two later recordings of 8 s and 14 s follow the first 5 s. The expected text sums them
        // to 22.0s; the byte count and the time jump do not appear in it.
        if (path.filename() == "a.mp4") {
            pr.joined_bytes = 1000;
            pr.time_jump = 495.0;
            pr.later_recordings = {8.0, 14.0};
        }
        return pr;
    };
    p.steps.reshoot_list = deliver::reshoot_list;
    p.steps.reshoot_text = deliver::render_reshoot_text;
    RunOptions o;
    o.skip_render = true;
    const auto report = p.run(h.files, o);
    const std::string joined = "a.mp4（5.0s 后接着另外 2 段录像共 22.0s：8.0s、14.0s，没有用上）";
    // The report puts a label before each loss, and joined recordings come before damaged
    // pictures.
    EXPECT_EQ(
        report["material_losses"],
        json::Value::array({"有录像没用上：" + joined, "画面损坏：b.mp4 1 个（文件里有坏数据，换原片或重新拷一遍）"}));
    const auto reshoot = json::parse(files::read_text(h.work / "reshoot.json"));
    // The same sentence without the label: the summary stores bare entries, and its key says what
    // kind of loss it is.
    EXPECT_EQ(reshoot["summary"]["joined_files"], json::Value::array({joined}));
    EXPECT_EQ(reshoot["summary"]["damaged_files"], json::Value::array({"b.mp4"}));
    const std::string text = files::read_text(h.work / "RESHOOT.txt");
    // Both files count as read although each lost something: loss and failure to read are counted
    // apart.
    EXPECT_NE(text.find("素材文件 2 个，读出 2 个；有录像没用上 1 个：" + joined + "。"), std::string::npos) << text;
    EXPECT_NE(text.find("画面损坏 1 个（b.mp4 里有坏数据，换原片或重新拷一遍）"), std::string::npos) << text;
}

// Files that gave no shot are named in every record of the run: a broken
// one as unreadable, one of sound alone for its sound.
TEST(Matrix, FilesWithoutAShotAreNamedInEveryRecord) {
    Harness h;
    // These files exist on disk and are passed to the run, but no shot in the harness refers to
    // them.
    for (const char* name : {"broken.mp4", "voice.mp4"}) {
        files::write_atomic(h.tmp / "src" / name, "x");
        h.files.push_back((h.tmp / "src" / name).string());
    }
    Pipeline p = h.make();
    p.steps.understand = [understand = p.steps.understand](const std::string& pid,
                                                           const std::vector<std::string>& given, const fs::path& work,
                                                           ark::ArkClient* client, bool quick, const say::Log& log) {
        std::vector<std::string> read;
        for (const auto& f : given)
            if (fs::path(f).filename() == "a.mp4" || fs::path(f).filename() == "b.mp4") read.push_back(f);
        // Passing on just the two good files keeps the others out of the source map, as if
        // understanding had got nothing from them.
        return understand(pid, read, work, client, quick, log);
    };
    // The type of the exception decides the group: no video track puts a file under sound only, an
    // unreadable one under broken files.
    p.steps.probe = [](const fs::path& path) {
        if (path.filename() == "voice.mp4") throw ffmpeg::NoVideoError("voice.mp4 没有视频轨", true);
        if (path.filename() == "broken.mp4")
            throw ffmpeg::UnreadableError("ffprobe 读不出 broken.mp4: moov atom not found");
        ffmpeg::Probe pr;
        pr.width = 1920;
        pr.height = 1080;
        pr.duration = 5.0;
        return pr;
    };
    p.steps.reshoot_list = deliver::reshoot_list;
    p.steps.reshoot_text = deliver::render_reshoot_text;
    RunOptions o;
    o.skip_render = true;
    const auto report = p.run(h.files, o);
    // The user sees the fixed hint, not ffprobe's message about the moov atom, and unreadable
    // files are listed before those with sound alone.
    EXPECT_EQ(report["material_losses"],
              json::Value::array({"读不出画面：broken.mp4（" + std::string(understand::UNREADABLE_HINT) + "）",
                                  "只有声音：voice.mp4（素材要视频或图片）"}));
    const auto summary = json::parse(files::read_text(h.work / "reshoot.json"))["summary"];
    // Four files given and two read; the two that are missing are named in the lists below, one in
    // each.
    EXPECT_EQ(summary["files"], 4);
    EXPECT_EQ(summary["files_read"], 2);
    EXPECT_EQ(summary["unreadable_files"], json::Value::array({"broken.mp4"}));
    EXPECT_EQ(summary["sound_only_files"], json::Value::array({"voice.mp4"}));
    const std::string text = files::read_text(h.work / "RESHOOT.txt");
    // Counts, names and reasons of both groups have to stand in one unbroken piece of text.
    EXPECT_NE(
        text.find("素材文件 4 个，读出 2 个；读不出 1 个：broken.mp4（文件坏了或没传完）；只有声音 1 个：voice.mp4"
                  "（素材要视频或图片）。"),
        std::string::npos)
        << text;
}

}  // namespace
}  // namespace plinvar::testing
