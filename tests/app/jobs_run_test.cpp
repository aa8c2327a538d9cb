// The batch run job and the analysis job: the page's options as the batch's
// keywords, the bodies around a counting stand-in batch, and the two jobs
// sharing one shot analysis over a real batch object with stand-in stages.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "app/jobs.hpp"
#include "app/state.hpp"
#include "core/files.hpp"
#include "core/progress.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_error.hpp"
#include "model/models_variant.hpp"
#include "pipeline/fixture.hpp"
#include "services/ark.hpp"
#include "support/media_gen.hpp"
#include "support/temp_dir.hpp"

namespace plinvar::testing {
namespace {

using J = json::Value;

void put(const fs::path& p, std::size_t size = 100) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
}

// ---- run_options ----

std::string guess(std::string_view t) { return "guess:" + std::string(t); }

// Known slugs are those starting with "v"; each maps to "id_" + slug, once.
std::vector<std::string> resolve(const J& slugs) {
    // Keeps the order of the input and compares after stripping, so ["v1", " v1 ", "zz", "v2"]
    // gives id_v1 and id_v2.
    std::vector<std::string> out;
    for (const auto& s : slugs) {
        if (!s.is_string()) continue;
        const std::string t = text::strip(s.get<std::string>());
        if (!t.empty() && t[0] == 'v' && std::find(out.begin(), out.end(), "id_" + t) == out.end())
            out.push_back("id_" + t);
    }
    return out;
}

// The keywords expected for empty options. The order of the keys matters, because the test
// compares whole serialized lines. The category is "guess:" because guess() is then called with an
// empty brief.
const J DEFAULTS = J::parse(R"({
  "platform": "tiktok", "platforms": null, "market": "US", "market_mode": "cn", "reroll": false,
  "category": "guess:", "languages": ["en"], "aspects": ["9:16"], "max_variants": 6, "quota": null,
  "product_url_text": null, "voices": null, "clone_from": "", "clone_scripts": null,
  "clone_only": false, "quick": false})");

// Each row names only what differs from DEFAULTS, so a keyword that changes by accident fails the
// row as well. Options that are not known, such as "unknown" and "provider", must leave no trace.
TEST(RunOptions, KeywordsFromThePagesOptions) {
    struct Case {
        const char* opts;
        const char* changed;  // members that differ from DEFAULTS
    };
    // Rules behind the rows: a non-empty aspects list wins over aspect. Numbers are cut, not
    // rounded (8.9 gives 8, 2.7 gives 2). In a quota null, false and empty text become 0, while an
    // empty quota stays null. Voices that resolve to nothing stay null too. The category is
    // guessed from the brief as typed, but product_url_text holds it stripped, so a blank brief
    // changes the guess and leaves the text null.
    const Case cases[] = {
        {"{}", "{}"},
        {R"({"aspects": [], "aspect": "1:1"})", R"({"aspects": ["1:1"]})"},
        {R"({"aspects": ["16:9", "1:1"], "aspect": "4:5"})", R"({"aspects": ["16:9", "1:1"]})"},
        {R"({"aspect": null})", R"({"aspects": [null]})"},
        {R"({"count": "8"})", R"({"max_variants": 8})"},
        {R"({"count": " 8 "})", R"({"max_variants": 8})"},
        {"{\"count\": \"\\u30008\\t\"}", R"({"max_variants": 8})"},  // Unicode white space
        {"{\"count\": \"\\u0668\"}", R"({"max_variants": 8})"},      // Arabic-Indic eight
        {R"({"count": "+1_2"})", R"({"max_variants": 12})"},
        {R"({"count": 8.9})", R"({"max_variants": 8})"},
        {R"({"count": true})", R"({"max_variants": 1})"},
        {R"({"count": 99})", R"({"max_variants": 99})"},
        {R"({"quota": {"a": null, "b": "3", "c": false, "d": 2.7, "e": ""}})",
         R"({"quota": {"a": 0, "b": 3, "c": 0, "d": 2, "e": 0}})"},
        {R"({"quota": {}})", "{}"},
        {R"({"quota": {"a": 99}})", R"({"quota": {"a": 99}})"},
        {R"({"voices": ["nobody", "x"]})", "{}"},
        {R"({"voices": []})", "{}"},
        {R"({"voices": ["v1", " v1 ", "zz", "v2"]})", R"({"voices": ["id_v1", "id_v2"]})"},
        {R"({"platform": null})", R"({"platform": null})"},
        {R"({"platform": "douyin", "platforms": []})", R"({"platform": "douyin"})"},
        {R"({"platforms": ["douyin", "kuaishou"], "market": "CN", "market_mode": "intl"})",
         R"({"platforms": ["douyin", "kuaishou"], "market": "CN", "market_mode": "intl"})"},
        {R"({"market": null, "market_mode": null, "language": null})",
         R"({"market": null, "market_mode": null, "languages": [null]})"},
        {R"({"language": "zh"})", R"({"languages": ["zh"]})"},
        {R"({"category": "tiles", "prompt": "防水涂料"})", R"({"category": "tiles", "product_url_text": "防水涂料"})"},
        {R"({"category": "", "prompt": "  防水涂料 \n"})",
         R"({"category": "guess:  防水涂料 \n", "product_url_text": "防水涂料"})"},
        {R"({"prompt": null})", "{}"},
        {R"({"prompt": "   "})", R"({"category": "guess:   "})"},
        {R"({"reroll": "yes", "quick": 1, "clone_only": 0})", R"({"reroll": true, "quick": true})"},
        {R"({"clone_from": [], "clone_scripts": {}})", "{}"},
        {R"({"clone_from": ["f1"], "clone_scripts": {"f1": ["a"]}, "clone_only": true})",
         R"({"clone_from": ["f1"], "clone_scripts": {"f1": ["a"]}, "clone_only": true})"},
        {R"({"unknown": 1, "provider": "relay"})", "{}"},
    };
    for (const auto& c : cases) {
        J want = DEFAULTS;
        const J changed = J::parse(c.changed);
        // Assigning to a key that exists keeps its place, so want stays in the order of DEFAULTS.
        for (auto it = changed.begin(); it != changed.end(); ++it) want[it.key()] = it.value();
        const auto args = jobs::run_options(J::parse(c.opts), "/ws/templates", guess, resolve);
        EXPECT_EQ(json::to_line(args.keywords), json::to_line(want)) << c.opts;  // key order included
        EXPECT_EQ(args.template_root, "/ws/templates");
    }
}

// TypeError is for a value of the wrong kind (null, a list, a quota that is no object), ValueError
// for one of a usable kind that cannot be read or is out of range. A count must be 1 to 99, so
// false, which counts as 0, is refused; a quota entry may be 0 but not -1 or 100.
TEST(RunOptions, BadCountAndQuotaEndWithANamedError) {
    // 1e300 and 18446744073709551615 do not fit a signed 64-bit integer, so they have to be
    // refused before any narrowing conversion could turn them into a plausible count.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"count": "2.5"})", "ValueError"},
        {R"({"count": "abc"})", "ValueError"},
        {R"({"count": ""})", "ValueError"},
        {R"({"count": "1 2"})", "ValueError"},
        {R"({"count": "1__2"})", "ValueError"},
        {R"({"count": null})", "TypeError"},
        {R"({"count": []})", "TypeError"},
        {R"({"count": 0})", "ValueError"},
        {R"({"count": false})", "ValueError"},
        {R"({"count": 100})", "ValueError"},
        {R"({"count": -3})", "ValueError"},
        {R"({"count": 1e300})", "ValueError"},
        {R"({"count": 18446744073709551615})", "ValueError"},
        {R"({"quota": {"a": 100}})", "ValueError"},
        {R"({"quota": {"a": -1}})", "ValueError"},
        {R"({"quota": {"a": "x"}})", "ValueError"},
        {R"({"quota": {"a": [1]}})", "TypeError"},
        {R"({"quota": [1]})", "TypeError"},
        {R"({"quota": "a"})", "TypeError"},
        {R"({"prompt": 5})", "TypeError"},
    };
    for (const auto& [opts, kind] : cases) {
        // Only KindError is caught. Any other exception type leaves the test body and fails it.
        try {
            jobs::run_options(J::parse(opts), "/t", guess, resolve);
            ADD_FAILURE() << opts << " was accepted";
        } catch (const jobs::KindError& e) {
            EXPECT_EQ(e.kind(), kind) << opts;
            const std::string msg = e.what();
            // The message has to name the option at fault, as it is what the user of the page gets
            // to read.
            const bool named = msg.find("条数（count）") != std::string::npos ||
                               msg.find("配额（quota）") != std::string::npos ||
                               msg.find("说明（prompt）") != std::string::npos;
            EXPECT_TRUE(named) << msg;
        }
    }
}

// Takes the same options through both steps, run_options and then batch_options, to show what the
// batch finally receives.
TEST(RunOptions, BatchOptionsFromKeywords) {
    const auto o = jobs::batch_options(jobs::run_options(
        J::parse(R"({"platform": null, "market_mode": null, "language": null, "aspects": ["1:1"], "count": 3,
                     "prompt": " 瓷砖 ", "voices": ["v1"], "quota": {"k": "2"}, "clone_from": "f"})"),
        "/ws/templates", guess, resolve));
    EXPECT_EQ(o.platform, "tiktok");  // null keeps the batch's own default
    EXPECT_EQ(o.market_mode, "cn");
    // run_options turned the null language into a list with a single null, and that entry is
    // dropped here instead of becoming an empty string.
    EXPECT_TRUE(o.languages.empty());
    EXPECT_EQ(o.aspects, std::vector<std::string>{"1:1"});
    EXPECT_EQ(o.max_variants, 3);
    EXPECT_EQ(o.product_url_text, std::optional<std::string>("瓷砖"));
    // The guess still has the spaces around the brief, while product_url_text above is stripped.
    EXPECT_EQ(o.category, "guess: 瓷砖 ");
    EXPECT_EQ(o.voices, std::vector<std::string>{"id_v1"});
    EXPECT_EQ(json::to_line(o.quota), R"({"k": 2})");
    EXPECT_EQ(o.clone_from, "f");
    EXPECT_EQ(o.template_root, "/ws/templates");

    for (const char* bad : {R"({"platform": 5})", R"({"aspects": [1]})", R"({"market_mode": ["cn"]})"}) {
        try {
            // Both calls stand inside the try, so the test does not fix which of the two steps
            // refuses the value.
            jobs::batch_options(jobs::run_options(J::parse(bad), "/t", guess, resolve));
            ADD_FAILURE() << bad << " was accepted";
        } catch (const jobs::KindError& e) {
            EXPECT_EQ(e.kind(), "TypeError") << bad;
        }
    }
}

// ---- the run body around a counting stand-in batch ----

struct Batch {
    // Has to stay the first member: the paths below are built from it, and members are initialized
    // in the order they are declared.
    TempDir tmp{"jobs-run"};
    fs::path material = tmp / "in";
    fs::path work = tmp / "work";
    fs::path out = tmp / "out";
    fs::path templates = tmp / "templates";
    // Counts calls to make_client, also those that throw for a missing key, so 0 proves that the
    // job never asked for a client.
    int clients = 0;
    bool key_missing = false;
    bool with_client = false;
    // One entry for each batch call, with the file list it was given; options grows in step with
    // it.
    std::vector<std::vector<std::string>> runs;
    std::vector<pipeline::RunOptions> options;
    J report = J::object();
    bool batch_throws = false;

    // The lambdas point back to this object, so it must outlive the job's run.
    jobs::Deps deps() {
        jobs::Deps d;
        d.make_client = [this](const std::optional<std::string>&) {
            ++clients;
            if (key_missing) throw ark::ArkError("provider=relay 但没有 RELAY_API_KEY");
            provider::Choice c{nullptr, "none", {}};
            // Without this the choice has no client, and the job is expected to log NO_KEY in
            // place of the provider line.
            if (with_client) {
                c.client = std::make_shared<ark::ArkClient>(std::string("k"));
                c.provider = "relay";
                c.caps.vision = true;
            }
            return c;
        };
        d.run_batch = [this](pipeline::Pipeline& p, const std::vector<std::string>& files,
                             const pipeline::RunOptions& opt) {
            runs.push_back(files);
            options.push_back(opt);
            // Logged through the pipeline, not the job, so finding this line in job.lines() proves
            // that the two are connected.
            p.log("  批处理中");
            if (batch_throws) throw ffmpeg::FfmpegError("渲染失败");
            return report;
        };
        return d;
    }

    void run(job::Job& job, const J& opts) { jobs::run_pipeline(job, material, work, opts, out, templates, deps()); }

    // Null when no index file exists, which lets a test tell "nothing was written" from an index
    // without entries.
    J index() const {
        const fs::path p = out / std::string(state::OUT_INDEX);
        return fs::exists(p) ? json::parse(files::read_text(p)) : J();
    }
};

// Expected word for word: this line when the choice has no client, the next one when the brief is
// empty. With both a client and a brief neither appears.
const std::string NO_KEY = "⚠ 没有配置 API key —— 不调模型（只出保守剪法，无理解）";
const std::string NO_BRIEF =
    "⚠ 没填「想要什么感觉」—— 工具只能从画面猜你在卖什么。混合素材（产品镜 + 场景空镜）很容易猜偏，建议填一句。";

// The search for media comes before everything else: no header, no client and no batch, only the
// one error line, and a material folder that does not exist is treated like one without media.
TEST(RunJob, NoMediaEndsBeforeAnythingIsSaid) {
    const std::vector<std::vector<std::string>> layouts{
        {},                                                  // no material folder at all
        {"notes.txt", ".mp4", "clip.mp4/inner.txt", "mp4"},  // only other things
    };
    // In the second layout "clip.mp4" is a folder, ".mp4" has no extension and "mp4" has no dot,
    // so none of them is a media file.
    for (const auto& layout : layouts) {
        Batch b;
        for (const auto& f : layout) put(b.material / f);
        job::Job job;
        b.run(job, J::object());
        EXPECT_EQ(job.state(), "error");
        EXPECT_EQ(job.snapshot()["error"], "没有找到素材文件");
        EXPECT_EQ(job.lines(), std::vector<std::string>{"✗ 没有找到素材文件"});
        EXPECT_EQ(b.clients, 0);
        EXPECT_TRUE(b.runs.empty());
    }
}

// Sub-folders are searched at any depth and extensions match in either case, while hidden names,
// folders with a media name and names ending in a dot are left out.
TEST(RunJob, CollectsSortsAndFreezesTheMaterial) {
    Batch b;
    for (const char* f : {"B.mov", "a.mp4", "a/x.mp4", "a/Y.JPG", ".mp4", "notes.txt", "clip.mp4/inner.txt",
                          "sub/deep/Z.WEBM", "trail."})
        put(b.material / f);
    put(b.tmp / "elsewhere" / "e.mp4");
    // A link to a folder that does hold a video. It must not be followed, so e.mp4 is missing from
    // the list below.
    fs::create_directory_symlink(b.tmp / "elsewhere", b.material / "linked");
    job::Job job;
    b.run(job, J::object());
    ASSERT_EQ(job.state(), "done") << text::join(job.lines(), "\n");
    ASSERT_EQ(b.runs.size(), 1u);
    std::vector<std::string> rel;
    // The batch is given paths under work/_src, not the material itself. Taking that prefix off
    // shows that the sub-folders are kept there.
    for (const auto& f : b.runs[0]) rel.push_back(fs::path(f).lexically_relative(b.work / "_src").string());
    // Sorted part by part and without regard to case: the folder "a" comes before the file
    // "a.mp4". Compared as plain strings "a.mp4" would be first, because '.' is below '/'.
    EXPECT_EQ(rel, (std::vector<std::string>{"a/x.mp4", "a/Y.JPG", "a.mp4", "B.mov", "sub/deep/Z.WEBM"}));
    EXPECT_EQ(job.lines(), (std::vector<std::string>{"素材 5 个文件", NO_KEY, NO_BRIEF, "  批处理中", "完成"}));
    // Empty options: the batch gets six variants and the workspace's templates.
    EXPECT_EQ(b.options[0].max_variants, 6);
    EXPECT_EQ(b.options[0].template_root, b.templates.string());
    EXPECT_FALSE(b.options[0].product_url_text.has_value());
}

// Follows one successful run from the log to the report and the index in the output folder.
TEST(RunJob, LogReportAndOutputIndex) {
    Batch b;
    put(b.material / "a.mp4");
    b.with_client = true;
    // 200 characters, in turn one and three bytes long in UTF-8. That is longer than both cuts,
    // 120 for the log line and 40 for the index, while the batch must get the whole brief.
    std::string prompt;
    for (int i = 0; i < 200; ++i) prompt += i % 2 ? "好" : "x";
    // Of the five entries two can be indexed. The others have no file, an empty one, or a path
    // ending in a slash, which has no file name. v1.mp4 is indexed without its sub-folder, and the
    // null template of v3.mp4 becomes empty text.
    b.report = J{{"deliverables",
                  J::array({J{{"file", (b.out / "sub" / "v1.mp4").string()}, {"template", "t1"}}, J{{"template", "t2"}},
                            J{{"file", ""}, {"template", "t3"}}, J{{"file", (b.out / "dir/").string()}},
                            J{{"file", (b.out / "v3.mp4").string()}, {"template", nullptr}}})},
                 {"delivered", 2}};
    job::Job job;
    // A fixed clock with a fraction: the index must hold whole seconds, so 1700000000.75 is stored
    // as 1700000000.
    job.set_clock([] { return 1700000000.75; });
    b.run(job, J{{"prompt", "  " + prompt + "  "}, {"count", "2"}});
    ASSERT_EQ(job.state(), "done") << text::join(job.lines(), "\n");
    EXPECT_EQ(job.lines(), (std::vector<std::string>{"素材 1 个文件", "provider=relay  vision=True",
                                                     "用户说明：" + text::left(prompt, 120), "  批处理中", "完成"}));
    EXPECT_EQ(b.options[0].product_url_text, std::optional<std::string>(prompt));
    EXPECT_EQ(b.options[0].max_variants, 2);
    // The report is kept as the batch returned it, including the entries that the index leaves
    // out.
    EXPECT_EQ(json::to_line(job.snapshot()["report"]), json::to_line(b.report));

    const J idx = b.index();
    ASSERT_TRUE(idx.is_object());
    EXPECT_EQ(idx.size(), 2u);
    for (const auto& [name, tmpl] :
         std::vector<std::pair<std::string, std::string>>{{"v1.mp4", "t1"}, {"v3.mp4", ""}}) {
        ASSERT_TRUE(idx.contains(name)) << name;
        const J& e = idx[name];
        EXPECT_EQ(e["kind"], "make");
        EXPECT_EQ(e["template"], tmpl);
        EXPECT_EQ(e["batch"], 1700000000);
        EXPECT_EQ(e["prompt"], text::left(prompt, 40));
    }
}

// However the run fails, the job must end in error with the reason as its last line, hold no
// report and write no index file.
TEST(RunJob, FailuresEndInErrorAndIndexNothing) {
    struct Case {
        const char* what;
        J opts;
        bool key_missing = false;
        bool batch_throws = false;
        std::string error;
        // Only the case where the batch itself throws gets that far; a missing key or a bad count
        // stops the job earlier.
        bool batch_called = false;
    };
    const Case cases[] = {
        {"missing key", J::object(), true, false, "provider=relay 但没有 RELAY_API_KEY"},
        {"count of letters", J{{"count", "abc"}}, false, false, "条数（count）不是整数：abc"},
        {"count too large", J{{"count", 100}}, false, false, "条数（count）必须是 1 到 99 之间的整数：100"},
        {"batch raises", J::object(), false, true, "渲染失败", true},
    };
    for (const auto& c : cases) {
        Batch b;
        put(b.material / "a.mp4");
        b.key_missing = c.key_missing;
        b.batch_throws = c.batch_throws;
        // Offers a deliverable, so the missing index cannot be explained by there being nothing to
        // list.
        b.report = J{{"deliverables", J::array({J{{"file", "v.mp4"}}})}};
        job::Job job;
        b.run(job, c.opts);
        EXPECT_EQ(job.state(), "error") << c.what;
        EXPECT_EQ(job.snapshot()["error"], c.error) << c.what;
        EXPECT_EQ(job.lines().back(), "✗ " + c.error) << c.what;
        EXPECT_TRUE(job.snapshot()["report"].is_null()) << c.what;
        EXPECT_EQ(b.runs.size(), c.batch_called ? 1u : 0u) << c.what;
        EXPECT_TRUE(b.index().is_null()) << c.what;
    }
}

// Here the batch returns normally but gives a reason in nothing_made. The job turns that into an
// error with its own prefix, and unlike after an exception the report is still kept.
TEST(RunJob, NothingMadeEndsInErrorWithTheBatchsReason) {
    struct Case {
        const char* what;
        J report;
        std::string state, last;
    };
    const Case cases[] = {
        {"nothing delivered", J{{"deliverables", J::array()}, {"nothing_made", "可用镜头只有 1 个，连试剪都排不出"}},
         "error", "✗ 没有出片：可用镜头只有 1 个，连试剪都排不出"},
        {"no shot read", J{{"deliverables", J::array()}, {"nothing_made", "一个镜头都没读出来 —— 读不出的文件：a.mp4"}},
         "error", "✗ 没有出片：一个镜头都没读出来 —— 读不出的文件：a.mp4"},
        {"delivered", J{{"deliverables", J::array({J{{"file", "v.mp4"}}})}}, "done", "完成"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Batch b;
        put(b.material / "a.mp4");
        b.report = c.report;
        job::Job job;
        b.run(job, J::object());
        EXPECT_EQ(job.state(), c.state);
        EXPECT_EQ(job.lines().back(), c.last);
        // The report, and with it the reshoot list's counts, stays for the page.
        EXPECT_EQ(job.snapshot()["report"], c.report);
    }
}

// ---- the analysis and the batch over one work folder ----

struct Shared {
    Harness h;
    fs::path material = h.tmp / "in";
    fs::path out = h.tmp / "out";

    Shared() { h.plan = {Variant("V001", "pain_first", "lookbook_v1")}; }

    jobs::Deps deps() {
        jobs::Deps d;
        d.make_client = [](const std::optional<std::string>&) { return provider::Choice{nullptr, "none", {}}; };
        // run_batch is not replaced here: only the steps of the pipeline are swapped, so the code
        // that decides about reuse is the real one.
        d.prepare = [this](pipeline::Pipeline& p) { p.steps = h.steps(); };
        return d;
    }
    // Material of the given names and size; shots over them.
    void footage(const std::vector<std::string>& names, std::size_t size) {
        // Removes the old files first, so that a second call swaps the footage instead of adding
        // to it.
        fs::remove_all(material);
        h.shots.clear();
        int i = 0;
        for (const auto& n : names) {
            put(material / n, size);
            // Numbering starts again at S001 on each call, so old and new footage share shot ids.
            // Edits left over from the old batch would therefore still seem to match.
            h.shots.push_back(make_shot("S00" + std::to_string(++i), n, 0, 3));
        }
    }
    job::Job& analyse(const J& opts) {
        // The same job serves several calls. The reset makes lines() and snapshot() speak of the
        // latest call alone, which the exact comparisons of the log rely on.
        job.reset();
        jobs::run_analyze(job, material, h.work, opts, deps());
        EXPECT_EQ(job.state(), "done") << text::join(job.lines(), "\n");
        return job;
    }
    job::Job& run(const J& opts) {
        job.reset();
        // Uses the same work folder as analyse(), the only place through which one job can find
        // the other's results.
        jobs::run_pipeline(job, material, h.work, opts, out, h.tmp / "templates", deps());
        EXPECT_EQ(job.state(), "done") << text::join(job.lines(), "\n");
        return job;
    }
    bool said(const std::string& line) const {
        const auto l = job.lines();
        // Compares whole lines, so the text passed in needs its leading spaces and marks.
        return std::find(l.begin(), l.end(), line) != l.end();
    }
    job::Job job;
};

TEST(AnalysisJob, NoMediaLeavesTheWorkFolderAlone) {
    Shared s;
    put(s.material / "notes.txt");
    // A job of its own, because analyse() expects the run to succeed.
    job::Job job;
    jobs::run_analyze(job, s.material, s.h.work, J::object(), s.deps());
    EXPECT_EQ(job.state(), "error");
    EXPECT_EQ(job.lines(), std::vector<std::string>{"✗ 没有找到素材文件"});
    // Nothing has created the work folder before, so its absence proves that the job stopped
    // before writing there.
    EXPECT_FALSE(fs::exists(s.h.work));
    EXPECT_TRUE(job.snapshot()["analysis"].is_null());
}

// The second call with equal options must not run the understand stage again and must give the
// same analysis. After that each change of a setting costs exactly one new run.
TEST(AnalysisJob, ReusesUntilTheSettingsChange) {
    Shared s;
    s.footage({"a.mp4", "b.MOV"}, 100);
    const J opts{{"prompt", "防水涂料"}, {"category", "waterproof"}};
    s.analyse(opts);
    EXPECT_EQ(s.h.calls["understand"], 1);
    // A copy, as the next analyse() resets the job.
    const J first = s.job.snapshot()["analysis"];
    EXPECT_EQ(first["total_shots"], 2);
    EXPECT_EQ(s.job.lines().back(), "分析完成");

    s.analyse(opts);
    EXPECT_EQ(s.h.calls["understand"], 1);
    EXPECT_EQ(s.job.lines(), (std::vector<std::string>{"素材没变，沿用上次的分析结果", "分析完成"}));
    EXPECT_EQ(json::to_line(s.job.snapshot()["analysis"]), json::to_line(first));

    // Each setting is part of the signature; no category measures the default list.
    const J changes[] = {J{{"prompt", "防水涂料 新款"}, {"category", "waterproof"}},
                         J{{"prompt", "防水涂料 新款"}, {"category", "waterproof"}, {"market_mode", "intl"}},
                         J{{"prompt", "防水涂料 新款"}, {"market_mode", "intl"}, {"category", "tiles"}}};
    // Each entry changes one setting against the one before: the brief, then the market mode, then
    // the category. The count therefore has to go to 2, 3 and 4.
    int expected = 1;
    for (const auto& o : changes) {
        s.analyse(o);
        EXPECT_EQ(s.h.calls["understand"], ++expected) << o;
    }
    // No category given: the total comes from the default list, and the category is reported as
    // null instead of a guess.
    s.analyse(J{{"prompt", "x"}});
    EXPECT_EQ(s.job.snapshot()["analysis"]["total"], 5);
    EXPECT_TRUE(s.job.snapshot()["analysis"]["category"].is_null());
}

// Both jobs sign the material the same way: an analysis, a run with the same
// settings and another analysis make one shot analysis between them, also
// when the run guesses the category from the brief.
TEST(AnalysisJob, AnalyseRunAnalyseShareOneUnderstanding) {
    // With an empty brief there is nothing to guess from; with the second one the run may guess a
    // category that the analysis was not given, and the two must still agree.
    for (const char* prompt : {"", "防水涂料"}) {
        Shared s;
        s.footage({"a.mp4", "b.mp4"}, 100);
        const J opts{{"prompt", prompt}};
        s.analyse(opts);
        s.run(opts);
        // Proof from the run's own log that it took over the shots of the analysis; the count of 1
        // below confirms it for all three calls.
        EXPECT_TRUE(s.said("  ↻ 复用已有 shot_manifest.json")) << text::join(s.job.lines(), "\n");
        s.analyse(opts);
        EXPECT_TRUE(s.said("素材没变，沿用上次的分析结果")) << prompt;
        EXPECT_EQ(s.h.calls["understand"], 1) << prompt;
        // The batch's labels point at its frozen copies, not at the material folder.
        const J map = json::parse(files::read_text(s.h.work / "source_map.json"));
        for (auto it = map.begin(); it != map.end(); ++it)
            EXPECT_NE(it.value().get<std::string>().find("/_src/"), std::string::npos) << it.value();
    }
}

// Footage swapped between runs: the analysis of the new footage clears the
// old batch's edits, frames and report, so the next run reuses none of them.
TEST(AnalysisJob, SwappedFootageLeavesNothingOfTheOldBatch) {
    Shared s;
    s.footage({"a.mp4", "b.mp4"}, 100);
    s.run(J::object());
    EXPECT_EQ(s.h.calls["compose"], 1);
    // These must exist now, or their absence after the swap would prove nothing.
    ASSERT_TRUE(fs::exists(s.h.work / "report.json"));
    ASSERT_FALSE(fs::is_empty(s.h.work / "edl"));
    // Put there by hand, so that the check on the frames folder has something to find.
    put(s.h.work / "frames" / "S001_c.jpg");

    // Both the names and the sizes differ from the first footage.
    s.footage({"c.mp4", "d.mp4"}, 120);
    s.analyse(J::object());
    // Once for the run on the old footage and once for this analysis.
    EXPECT_EQ(s.h.calls["understand"], 2);
    for (const char* gone : {"edl", "frames", "render", "report.json", "profile.json", "matrix.json"})
        EXPECT_FALSE(fs::exists(s.h.work / gone)) << gone;

    s.run(J::object());
    // The run after the swap takes over the new analysis, so understand stays at 2, while compose
    // and profile have to be done again because their old results are gone.
    EXPECT_EQ(s.h.calls["understand"], 2);
    EXPECT_EQ(s.h.calls["compose"], 2);
    EXPECT_EQ(s.h.calls["profile"], 2);
    const std::string report = files::read_text(s.h.work / "report.json");
    EXPECT_EQ(report.find("a.mp4"), std::string::npos);
    for (const auto& e : fs::directory_iterator(s.h.work / "edl")) {
        const std::string edl = files::read_text(e.path());
        // The quotes are part of the search, so only a complete JSON string counts and a longer
        // path that ends in the same name does not.
        EXPECT_EQ(edl.find("\"a.mp4\""), std::string::npos) << e.path();
        EXPECT_NE(edl.find("\"c.mp4\""), std::string::npos) << e.path();
    }
}

// ---- one real batch ----

// Passes the figures on to the job and keeps the percentage it shows after each.
class Watch final : public progress::Sink {
public:
    // Installs itself as the progress sink for as long as it lives and leaves none installed
    // afterwards, so keep it in a scope around the run and do not nest two of them.
    explicit Watch(job::Job& job) : job_(job) { progress::install(this); }
    ~Watch() override { progress::install(nullptr); }
    // Passed on and read under one lock: segments finish on several threads.
    void overall(double f) override {
        std::lock_guard lock(mu_);
        job_.overall(f);
        seen();
    }
    // Returns a copy made under the lock, so the caller can go through it while figures may still
    // come in.
    std::vector<double> percents() {
        std::lock_guard lock(mu_);
        return percents_;
    }

private:
    // Called with mu_ already held. The mutex is not recursive, so locking it again here would be
    // an error.
    void seen() {
        const J st = json::parse(job_.status_text(false));
        // The status may not carry any progress yet; such a moment adds no figure.
        if (!st.contains("progress")) return;
        percents_.push_back(st["progress"]["percent"].get<double>());
    }
    job::Job& job_;
    std::mutex mu_;
    std::vector<double> percents_;
};

// The whole way with real stages: three generated clips and one file that is no video go in, and
// at least one delivered file with its index entry has to come out.
TEST(RunJob, RealBatchWithoutModelOnGeneratedFootage) {
    TempDir tmp("jobs-smoke");
    const fs::path material = tmp / "input_assets", work = tmp / "work", out = tmp / "output";
    fs::create_directories(material);
    int i = 0;
    for (const char* src : {"testsrc2", "testsrc", "mandelbrot"}) {
        VideoOptions o;
        o.source = src;
        // Only the first clip has sound, so the batch meets footage with and without an audio
        // track. The counter is raised further down, where the file name is built.
        o.audio = i == 0;
        make_test_video(material / ("clip" + std::to_string(i++) + ".mp4"), 3.0, "90x90", o);
    }
    // Its extension gets it collected as material, but it cannot be decoded. The job must skip it
    // and still finish.
    files::write_atomic(material / "broken.mp4", "a text file, renamed");
    jobs::Deps deps;
    deps.make_client = [](const std::optional<std::string>&) { return provider::Choice{nullptr, "none", {}}; };
    job::Job job;
    ASSERT_TRUE(job.claim("run"));
    {
        Watch watch(job);
        jobs::run_pipeline(job, material, work, J{{"count", 1}, {"quick", true}, {"aspect", "1:1"}, {"prompt", "测试"}},
                           out, tmp / "templates", deps);
        const auto p = watch.percents();
        // With fewer than two figures the comparison of first and last would say nothing.
        ASSERT_GE(p.size(), 2u);
        EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
        EXPECT_LT(p.front(), p.back());
        // The delivery's share is reached, and 100 is left for the job's end.
        EXPECT_GE(p.back(), 97.0);
        EXPECT_LT(p.back(), 100.0);
    }
    ASSERT_EQ(job.state(), "done") << text::join(job.lines(), "\n");
    EXPECT_EQ(job.lines().back(), "完成");
    // The unreadable file: one plain line with its own name, none of the
    // tool's words; and no command-line advice anywhere.
    std::vector<std::string> skipped;
    for (const auto& l : job.lines()) {
        if (l.rfind("  ⚠ 跳过 broken.mp4：", 0) == 0) skipped.push_back(l);
        EXPECT_EQ(l.find("走 --no-model"), std::string::npos) << l;
    }
    ASSERT_EQ(skipped.size(), 1u) << text::join(job.lines(), "\n");
    EXPECT_EQ(skipped[0], "  ⚠ 跳过 broken.mp4：读不出画面（文件坏了或没传完，换原片再放进来）");
    for (const std::string& bad :
         {std::string("\n"), std::string("_src"), std::string("@ 0x"), std::string("ffmpeg 退出码")})
        EXPECT_EQ(skipped[0].find(bad), std::string::npos) << bad << " in " << skipped[0];
    const J report = job.snapshot()["report"];
    ASSERT_TRUE(report.is_object());
    // An ASSERT, because the next step reads the first entry.
    ASSERT_GE(report["deliverables"].size(), 1u) << text::join(job.lines(), "\n");
    // The index is keyed by the bare file name, and looking that name up in out also shows that
    // the file lies directly in the output folder.
    const std::string name = fs::path(report["deliverables"][0]["file"].get<std::string>()).filename().string();
    EXPECT_TRUE(fs::is_regular_file(out / name));
    const J idx = json::parse(files::read_text(out / std::string(state::OUT_INDEX)));
    EXPECT_EQ(idx[name]["prompt"], "测试");
}

}  // namespace
}  // namespace plinvar::testing
