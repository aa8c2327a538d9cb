/*
 * Runs jobs::scan_templates on a made-up template library and checks the job's state, its log
 * lines and the calls it makes. Library feeds the scan through the callbacks of jobs::Deps and
 * records what they are asked for. A test sets its fields first, passes lib.deps() to the scan and
 * reads the records afterwards. The callbacks hold a pointer to the Library, so it has to outlive
 * the scan.
 */
#include <gtest/gtest.h>

#include "app/jobs.hpp"
#include "services/ark.hpp"

namespace plinvar {
namespace {

namespace fs = std::filesystem;

// An empty or null dup_of marks a template as new. A name there, such as "a.mp4", marks a copy of
// that template, which the scan leaves out of its count.
json::Value entry(const std::string& name, json::Value dup_of = "") {
    return json::Value{{"path", "/lib/" + name},     {"name", name}, {"rel", name}, {"mb", 1.0}, {"file_id", "id"},
                       {"dup_of", std::move(dup_of)}};
}

struct Library {
    std::vector<json::Value> pending;
    bool key_missing = false;
    bool has_client = false;
    std::vector<bool> scans;  // with_script of each scan
    std::vector<std::optional<std::string>> providers;

    jobs::Deps deps() {
        jobs::Deps d;
        d.pending = [this](const fs::path& root) {
            EXPECT_EQ(root, fs::path("/lib"));
            return pending;
        };
        d.make_client = [this](const std::optional<std::string>& p) {
            // Noted before the throw, so a request that fails for want of a key is still recorded.
            providers.push_back(p);
            if (key_missing) throw ark::ArkError("provider=relay 但没有 RELAY_API_KEY");
            provider::Choice c{nullptr, "none", {}};
            // Without this the choice carries a null client. That is no error: the scan goes on
            // and logs WARN first.
            if (has_client) c.client = std::make_shared<ark::ArkClient>(std::string("k"));
            return c;
        };
        d.scan_dir = [this](const fs::path&, ark::ArkClient* client, const say::Log& log, bool with_script) {
            // The scan must receive the very state make_client reported: a null pointer without a
            // client, a real one with it.
            EXPECT_EQ(client != nullptr, has_client);
            scans.push_back(with_script);
            log("  扫描中");
        };
        return d;
    }
};

const std::string WARN = "⚠ 没有配置 API key —— 只能拆出镜头节奏，认不出产品、也拆不出口播稿";
const std::string DONE = "扫完了。刷新一下模板列表就能选了 —— 每条会同时出现两样：视频参考片 + 它的口播稿。";

TEST(ScanTemplates, NothingNew) {
    // There are two ways to have nothing to do: no entries at all, or nothing but copies.
    const std::vector<std::vector<json::Value>> cases{
        {},
        {entry("copy.mp4", "orig.mp4"), entry("copy2.mov", "orig2.mov")},
    };
    for (const auto& pending : cases) {
        Library lib;
        lib.pending = pending;
        job::Job job;
        jobs::scan_templates(job, "/lib", json::Value::object(), lib.deps());
        EXPECT_EQ(job.state(), "done");
        EXPECT_EQ(job.lines(), std::vector<std::string>{"没有需要扫的新模板。"});
        EXPECT_TRUE(lib.scans.empty());
        // No client is asked for when there is nothing to scan, so a missing key cannot fail such
        // a job.
        EXPECT_TRUE(lib.providers.empty());
    }
}

TEST(ScanTemplates, HeaderNamesAndScan) {
    // Names are cut to 24 characters, not bytes. This one has 30 and loses "yz1234"; the Chinese
    // one also keeps 24 characters, which are 72 bytes in UTF-8.
    const std::string long30 = "abcdefghijklmnopqrstuvwxyz1234";
    const std::string zh = "夏季新品防晒霜真人实测对比种草视频第一版最终确认版本二零二六.mp4";
    // The header counts the new templates and names at most five. Five new ones and a copy give
    // "5" with no ellipsis, while seven give "7", five names and "…".
    const std::vector<std::pair<std::vector<json::Value>, std::string>> cases{
        {{entry("a.mp4"), entry("b.mov", nullptr), entry("dup.mp4", "a.mp4")}, "要扫 2 条新模板：a.mp4、b.mov"},
        {{entry("1.mp4"), entry("2.mp4"), entry("3.mp4"), entry("4.mp4"), entry("5.mp4"), entry("d.mp4", "x")},
         "要扫 5 条新模板：1.mp4、2.mp4、3.mp4、4.mp4、5.mp4"},
        {{entry("1.mp4"), entry("2.mp4"), entry("3.mp4"), entry("4.mp4"), entry("5.mp4"), entry("6.mp4"),
          entry("7.mp4")},
         "要扫 7 条新模板：1.mp4、2.mp4、3.mp4、4.mp4、5.mp4…"},
        {{entry(long30), entry(zh)},
         "要扫 2 条新模板：abcdefghijklmnopqrstuvwx、夏季新品防晒霜真人实测对比种草视频第一版最终确认"},
    };
    for (const auto& [pending, header] : cases) {
        Library lib;
        lib.pending = pending;
        job::Job job;
        jobs::scan_templates(job, "/lib", json::Value::object(), lib.deps());
        EXPECT_EQ(job.state(), "done");
        EXPECT_EQ(job.lines(), (std::vector<std::string>{header, WARN, "  扫描中", DONE}));
        EXPECT_EQ(lib.scans, std::vector<bool>{true});
    }
}

TEST(ScanTemplates, ScriptOptionAndProvider) {
    // A missing with_script means true. A present one goes by its truthiness, so null, 0 and ""
    // turn the script off while "yes" and 1 turn it on.
    const std::vector<std::pair<json::Value, bool>> cases{
        {json::Value::object(), true},     {{{"with_script", true}}, true},
        {{{"with_script", false}}, false}, {{{"with_script", nullptr}}, false},
        {{{"with_script", 0}}, false},     {{{"with_script", ""}}, false},
        {{{"with_script", "yes"}}, true},  {{{"provider", "ark"}, {"with_script", 1}}, true},
    };
    for (const auto& [opts, with_script] : cases) {
        Library lib;
        lib.pending = {entry("a.mp4")};
        lib.has_client = true;
        job::Job job;
        jobs::scan_templates(job, "/lib", opts, lib.deps());
        EXPECT_EQ(lib.scans, std::vector<bool>{with_script}) << opts.dump();
        EXPECT_EQ(job.lines(), (std::vector<std::string>{"要扫 1 条新模板：a.mp4", "  扫描中", DONE}));
        ASSERT_EQ(lib.providers.size(), 1u);
        // Without the option the callback gets nullopt rather than an empty string, which leaves
        // the choice of provider to the callee.
        EXPECT_EQ(lib.providers[0], opts.contains("provider") ? std::optional<std::string>("ark") : std::nullopt);
    }
}

TEST(ScanTemplates, MissingKeyFailsAfterHeader) {
    Library lib;
    lib.pending = {entry("a.mp4")};
    lib.key_missing = true;
    job::Job job;
    jobs::scan_templates(job, "/lib", json::Value{{"provider", "relay"}}, lib.deps());
    EXPECT_EQ(job.state(), "error");
    EXPECT_EQ(job.snapshot()["error"], "provider=relay 但没有 RELAY_API_KEY");
    // The header is logged before the client is asked for, so the user sees what was about to be
    // scanned and then the reason it stopped.
    EXPECT_EQ(job.lines(),
              (std::vector<std::string>{"要扫 1 条新模板：a.mp4", "✗ provider=relay 但没有 RELAY_API_KEY"}));
    EXPECT_TRUE(lib.scans.empty());
}

}  // namespace
}  // namespace plinvar
