/*
 * Runs jobs::parse_references on temporary folders with its two outside dependencies replaced,
 * then checks the job's state, its log lines and the files left under _parsed. Refs builds the
 * Deps: make_client returns a choice without a client, and extract looks the file name up in a
 * table and either returns a small spec or throws. Both record what they were given, so a test can
 * tell afterwards how often, in what order and with which values the job called them. Their
 * lambdas capture the Refs object itself, so it has to live until the job returns.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "app/jobs.hpp"
#include "core/files.hpp"
#include "core/num.hpp"
#include "services/ark.hpp"
#include "support/temp_dir.hpp"

namespace plinvar {
namespace {

namespace fs = std::filesystem;
using testing::put_file;
using testing::TempDir;

struct Call {
    std::string name;
    fs::path work;
    double sensitivity;
};

// A stand-in analysis: the id for each file name, or a failure when none.
struct Refs {
    // File name to template_id. A name left out makes extract throw, which is how d.mp4 fails in
    // the order test.
    std::map<std::string, std::string> ids;
    std::vector<Call> calls;
    // One entry for each make_client call, pushed before the key check, so a call that throws is
    // recorded too.
    std::vector<std::optional<std::string>> providers;
    bool key_missing = false;

    jobs::Deps deps() {
        jobs::Deps d;
        d.make_client = [this](const std::optional<std::string>& p) {
            providers.push_back(p);
            if (key_missing) throw ark::ArkError("provider=ark 但没有 ARK_API_KEY");
            return provider::Choice{nullptr, "none", {}};
        };
        d.extract = [this](const fs::path& file, ark::ArkClient* client, const fs::path& work, double s,
                           const say::Log& log) {
            EXPECT_EQ(client, nullptr);
            const std::string name = file.filename().string();
            // Recorded before the lookup, so a file that cannot be read still shows up in calls.
            calls.push_back({name, work, s});
            log("  分析 " + name);
            const auto it = ids.find(name);
            if (it == ids.end()) throw std::runtime_error("读不了这个文件");
            json::Value spec = json::Value::object();
            spec["template_id"] = it->second;
            spec["source"] = name;
            spec["节奏"] = "快";
            return spec;
        };
        return d;
    }
};

// In the first case nothing creates ws/templates, so finding _parsed afterwards proves that the
// job makes the whole path, parents included.
TEST(ParseReferences, NoInputsFailAfterCreatingFolders) {
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases{
        {"missing", [](const fs::path&) {}},
        {"only sub-folders and other files",
         [](const fs::path& f) {
             // Media one level down does not count, neither in a user's folder nor in the job's
             // own _parsed and _work.
             put_file(f / "美妆" / "a.mp4");
             put_file(f / "_parsed" / "b.mp4");
             put_file(f / "_work" / "c.mp4");
             put_file(f / "notes.txt");
             // A name that is only a dot and letters has an empty extension under
             // std::filesystem's rules, so it is not taken for a video.
             put_file(f / ".mp4");
             // A folder with a media name: the extension alone must not make it an input.
             fs::create_directories(f / "folder.mp4");
         }},
    };
    for (const auto& [what, setup] : cases) {
        TempDir t;
        const fs::path folder = t / "ws" / "templates";
        setup(folder);
        Refs refs;
        job::Job job;
        jobs::parse_references(job, folder, json::Value::object(), refs.deps());
        EXPECT_TRUE(fs::is_directory(folder / "_parsed")) << what;
        // canonical() needs an existing path, so the text can only be built after the job has
        // created the folder.
        const std::string text = "参考片文件夹是空的：" + fs::canonical(folder).string() +
                                 "\n把你自己拿到的参考广告放进去 —— 本工具不替你去平台抓。";
        EXPECT_EQ(job.state(), "error") << what;
        EXPECT_EQ(job.snapshot()["error"], text) << what;
        EXPECT_EQ(job.lines(), std::vector<std::string>{"✗ " + text}) << what;
        EXPECT_TRUE(refs.calls.empty()) << what;
        // The folder is checked before a client is made, so an empty folder costs no provider
        // lookup.
        EXPECT_TRUE(refs.providers.empty()) << what;
    }
}

// One failing file costs one warning line and the loop goes on: d.mp4 has no id, e to h have ids
// that cannot be file names, yet the job ends as done and i.png is still written.
TEST(ParseReferences, EachFileInOrderFailuresLoggedNothingOutsideParsed) {
    TempDir t;
    const fs::path folder = t / "templates";
    for (const char* name : {"B.MP4", "a.mp4", "c.mov", "c.mp4", "d.mp4", "e.mp4", "f.mp4", "g.mp4", "h.mp4", "i.png"})
        put_file(folder / name);
    Refs refs;
    // c.mov and c.mp4 share an id on purpose. c.mp4 comes later in the order, so its spec replaces
    // the first one.
    refs.ids = {{"a.mp4", "ref_a"}, {"B.MP4", "ref_b"}, {"c.mov", "ref_c"}, {"c.mp4", "ref_c"}, {"e.mp4", "../x"},
                {"f.mp4", "a/b"},   {"g.mp4", ".."},    {"h.mp4", ""},      {"i.png", "ref_i"}};
    // A result from an earlier time, which the new spec for B.MP4 has to replace.
    put_file(folder / "_parsed" / "ref_b.json", "old");
    json::Value opts{{"provider", "relay"}};
    job::Job job;
    jobs::parse_references(job, folder, opts, refs.deps());

    EXPECT_EQ(job.state(), "done");
    // One client serves all ten files, and the provider option reaches make_client unchanged.
    EXPECT_EQ(refs.providers, (std::vector<std::optional<std::string>>{"relay"}));
    std::vector<std::string> order;
    for (const auto& c : refs.calls) {
        order.push_back(c.name);
        EXPECT_EQ(c.work, folder / "_work");
        EXPECT_EQ(c.sensitivity, 0.1);
    }
    // Letter case is ignored when sorting: by byte value "B.MP4" would come before "a.mp4".
    EXPECT_EQ(order, (std::vector<std::string>{"a.mp4", "B.MP4", "c.mov", "c.mp4", "d.mp4", "e.mp4", "f.mp4", "g.mp4",
                                               "h.mp4", "i.png"}));
    const auto lines = job.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "拆解 10 条参考片（灵敏度 0.1）");
    EXPECT_EQ(lines.back(), "参考片拆解完成");
    std::vector<std::string> failures;
    for (const auto& l : lines)
        if (l.rfind("  ⚠ ", 0) == 0) failures.push_back(l);
    EXPECT_EQ(failures,
              (std::vector<std::string>{
                  "  ⚠ d.mp4 拆不了：读不了这个文件", "  ⚠ e.mp4 拆不了：template_id 不能当文件名：../x",
                  "  ⚠ f.mp4 拆不了：template_id 不能当文件名：a/b", "  ⚠ g.mp4 拆不了：template_id 不能当文件名：..",
                  "  ⚠ h.mp4 拆不了：template_id 不能当文件名："}));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "  分析 a.mp4"), lines.end());

    std::vector<std::string> written;
    for (const auto& e : fs::directory_iterator(folder / "_parsed")) written.push_back(e.path().filename().string());
    // directory_iterator promises no order, so the names are sorted before they are compared.
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"ref_a.json", "ref_b.json", "ref_c.json", "ref_i.json"}));
    // Joined to _parsed, the id "../x" would land in the templates folder. That place and the one
    // above it must both stay empty, and "a/b" must not leave a folder a.
    EXPECT_FALSE(fs::exists(t / "x.json"));
    EXPECT_FALSE(fs::exists(folder / "x.json"));
    EXPECT_FALSE(fs::exists(folder / "_parsed" / "a"));
    EXPECT_EQ(files::read_text(folder / "_parsed" / "ref_c.json"),
              "{\n  \"template_id\": \"ref_c\",\n  \"source\": \"c.mp4\",\n  \"节奏\": \"快\"\n}");
    EXPECT_NE(files::read_text(folder / "_parsed" / "ref_b.json"), "old");
}

// Null, 0, false and empty text all mean the default 0.1. Text is stripped and read as a number,
// and true counts as 1.0.
TEST(ParseReferences, Sensitivity) {
    const std::vector<std::pair<json::Value, std::string>> cases{
        {json::Value::object(), "0.1"},    {{{"sensitivity", nullptr}}, "0.1"},   {{{"sensitivity", 0}}, "0.1"},
        {{{"sensitivity", false}}, "0.1"}, {{{"sensitivity", ""}}, "0.1"},        {{{"sensitivity", " 0.3 "}}, "0.3"},
        {{{"sensitivity", "0.3"}}, "0.3"}, {{{"sensitivity", 1}}, "1.0"},         {{{"sensitivity", true}}, "1.0"},
        {{{"sensitivity", 2.0}}, "2.0"},   {{{"sensitivity", 0.00001}}, "1e-05"},
    };
    for (const auto& [opts, shown] : cases) {
        TempDir t;
        put_file(t / "a.mp4");
        Refs refs;
        refs.ids = {{"a.mp4", "ref_a"}};
        job::Job job;
        jobs::parse_references(job, t.path(), opts, refs.deps());
        EXPECT_EQ(job.state(), "done") << opts.dump();
        ASSERT_FALSE(job.lines().empty());
        EXPECT_EQ(job.lines().front(), "拆解 1 条参考片（灵敏度 " + shown + "）") << opts.dump();
        ASSERT_EQ(refs.calls.size(), 1u);
        // Compared through num::repr, so one expected string covers both the header and the value
        // handed to extract: the integer 1 has to arrive as 1.0.
        EXPECT_EQ(num::repr(refs.calls[0].sensitivity), shown);
    }
}

// A sensitivity that is no number, or a missing key, ends the job before any file is analysed. The
// error is the only line, so the header with the file count must not have been logged yet.
TEST(ParseReferences, FailuresBeforeTheHeader) {
    const std::vector<std::tuple<json::Value, bool, std::string>> cases{
        {{{"sensitivity", "abc"}}, false, "灵敏度不是数字：abc"},
        {{{"sensitivity", json::Value::array({1})}}, false, "灵敏度不是数字：[1]"},
        {json::Value::object(), true, "provider=ark 但没有 ARK_API_KEY"},
    };
    for (const auto& [opts, key_missing, error] : cases) {
        TempDir t;
        put_file(t / "a.mp4");
        Refs refs;
        refs.key_missing = key_missing;
        job::Job job;
        jobs::parse_references(job, t.path(), opts, refs.deps());
        EXPECT_EQ(job.state(), "error");
        EXPECT_EQ(job.lines(), std::vector<std::string>{"✗ " + error});
        EXPECT_TRUE(refs.calls.empty());
    }
}

}  // namespace
}  // namespace plinvar
