#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/files.hpp"
#include "core/text.hpp"
#include "support/wait_limit.hpp"
#include "update_fixture.hpp"

using namespace plinvar;
using json::Value;
using plinvar::testing::Reply;
using plinvar::testing::StandinServer;
using plinvar::testing::UpdateFixture;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// These texts are compared whole in several tests, so a change of wording in the update code must
// be repeated here.
const std::string TOO_BIG = "这个更新包大得不正常，停了";
const std::string MISMATCH = "下载的文件校验对不上 —— 可能传坏了，也可能被人动过手脚";
const std::string NO_DIGEST = "更新包没有校验值，不下载";

// Returns an empty string when nothing is thrown, so a test that expects a message fails if the
// call succeeds. Exceptions not derived from std::exception pass through.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(UpdateDownload, SizeLimitIsExact) {
    UpdateFixture f;
    // Set before make(), since the Updater keeps the limit it was built with.
    f.env.set("ZORV_UPDATE_MAX_MB", "1");
    auto u = f.make();
    const auto dst = f.root / "dl" / "pkg.zip";
    // Exactly 1 MiB, the largest body the limit lets through; the second half of the test sends
    // one byte more.
    std::string body(update::MIB, 'x');
    f.srv.push(plinvar::testing::text_reply(body, 200, "application/zip"));
    // The "dl" folder does not exist yet, so download() has to create it.
    EXPECT_EQ(u.download(f.url("/pkg.zip"), hash::sha256_hex(body), dst), dst);
    EXPECT_EQ(files::read_bytes(dst), body);

    body += "y";
    Reply chunked = plinvar::testing::text_reply(body, 200, "application/zip");
    chunked.chunked = true;  // no announced length: the count of received bytes decides
    f.srv.push(chunked);
    // The digest is computed from the longer body and would match, which leaves size as the only
    // ground for refusal.
    EXPECT_EQ(error_of([&] { u.download(f.url("/pkg.zip"), hash::sha256_hex(body), dst); }), TOO_BIG);
    EXPECT_EQ(files::read_bytes(dst).size(), update::MIB) << "the earlier file stays";
    EXPECT_TRUE(UpdateFixture::leftovers(dst.parent_path()).empty());
}

TEST(UpdateDownload, EveryFailureLeavesNoTemporaryFile) {
    UpdateFixture f;
    auto u = f.make();
    const std::string body = "package bytes";
    const std::string sha = hash::sha256_hex(body);
    // The connection breaks in the middle of the answer, after the transfer has begun, which is
    // when a partly written temporary file could be left behind.
    Reply cut = plinvar::testing::text_reply(std::string(200000, 'z'), 200);
    cut.drop = Reply::Drop::mid_answer;
    StandinServer gone;
    const std::string dead = gone.url() + "/p.zip";
    gone.stop();
    struct Case {
        const char* name;
        std::optional<Reply> reply;
        std::string url;
        std::string sha;
        std::string error_has;
    } cases[] = {
        {"404", plinvar::testing::text_reply("no", 404), f.url("/p.zip"), sha, "HTTP 404"},
        {"interrupted", cut, f.url("/p.zip"), sha, "下载失败"},
        {"refused", std::nullopt, dead, sha, "下载失败"},
        {"wrong digest", plinvar::testing::text_reply(body + "!"), f.url("/p.zip"), sha, MISMATCH},
        {"trailing blank", plinvar::testing::text_reply(body), f.url("/p.zip"), sha + " ", MISMATCH},
    };
    for (auto& c : cases) {
        if (c.reply) f.srv.push(*c.reply);
        const auto dst = f.root / "dl" / "p.zip";
        std::string err = error_of([&] { u.download(c.url, c.sha, dst); });
        // find() on an empty text fails for these non-empty messages, so a download that wrongly
        // succeeds is caught here as well.
        EXPECT_NE(err.find(c.error_has), std::string::npos) << c.name << ": " << err;
        EXPECT_FALSE(fs::exists(dst)) << c.name;
        EXPECT_TRUE(UpdateFixture::leftovers(dst.parent_path()).empty()) << c.name;
    }

    // An upper-case digest matches; a plain-http address elsewhere is refused before anything is made.
    f.srv.push(plinvar::testing::text_reply(body));
    // Case is the only leniency for a digest: the "trailing blank" row above shows that it is not
    // trimmed.
    EXPECT_NO_THROW(u.download(f.url("/p.zip"), text::upper(sha), f.root / "dl" / "ok.zip"));
    EXPECT_EQ(error_of([&] { u.download("http://example.com/p.zip", sha, f.root / "never" / "p.zip"); }),
              "更新地址必须是 https");
    EXPECT_FALSE(fs::exists(f.root / "never"));
}

TEST(UpdateTemplates, InstallsAVerifiedPackOnOneLine) {
    UpdateFixture f;
    auto u = f.make();
    const auto target = f.root / "template_pack.json";
    struct Case {
        const char* name;
        std::string pack;
        // Null stands for an entry without a version. A version is filled in only when the pack
        // has no "version" key at all, so an empty one of its own is kept.
        Value entry_version;
        std::string file;  // bytes written
        Value version;
        // The number of templates in the pack's lists: one in "video" for the first row, two in
        // "script" for the second. Other keys such as "x" add nothing.
        int count;
    } cases[] = {
        {"version filled from the entry", R"({"video":[{"name":"瓷砖"}],"x":1})", "3.1",
         R"({"video": [{"name": "瓷砖"}], "x": 1, "version": "3.1"})", "3.1", 1},
        {"no version anywhere", R"({"script":[1,2]})", nullptr, R"({"script": [1, 2], "version": "自定义"})", "自定义",
         2},
        {"pack keeps its own", R"({"version":"","video":[1,2,3]})", "4", R"({"version": "", "video": [1, 2, 3]})", "",
         3},
    };
    for (auto& c : cases) {
        f.srv.push(plinvar::testing::text_reply(c.pack, 200, "application/json"));
        Value entry = f.entry("/pack.json", c.pack, c.entry_version);
        // entry() always writes the key, so it is removed here to test a missing version and not a
        // null one.
        if (c.entry_version.is_null()) entry.erase("version");
        Value got = u.update_templates(entry);
        Value want{{"ok", true}, {"version", c.version}, {"count", c.count}, {"path", target.string()}};
        EXPECT_EQ(got.dump(), want.dump()) << c.name;
        // Compared byte for byte: the pack is written again on one line, with a blank after each
        // colon and comma and non-ASCII text unescaped.
        EXPECT_EQ(files::read_bytes(target), c.file) << c.name;
        EXPECT_FALSE(fs::exists(f.root / "template_pack.json.new"));
    }
}

TEST(UpdateTemplates, ABadPackKeepsTheInstalledOne) {
    UpdateFixture f;
    auto u = f.make();
    const auto target = f.root / "template_pack.json";
    const std::string old = R"({"version": "3", "video": [1]})";
    files::write_atomic(target, old);
    // entry() hashes the same bytes that are served, so the digest matches in all rows and it is
    // the content that gets the pack refused. Empty lists, or an object where a list belongs, do
    // not make a pack.
    struct Case {
        std::string pack;
        std::string error_has;
    } cases[] = {
        {"[1, 2]", "这个文件不像模板包"},
        {R"({"video": [], "script": []})", "这个文件不像模板包"},
        {R"({"video": {"a": 1}})", "这个文件不像模板包"},
        {"{oops", "JSON"},
        {"\xff\xfe{}", "UTF-8"},
    };
    for (const auto& c : cases) {
        f.srv.push(plinvar::testing::text_reply(c.pack));
        Value got = u.update_templates(f.entry("/pack.json", c.pack));
        EXPECT_EQ(got["ok"], false) << c.pack;
        EXPECT_NE(got["error"].get<std::string>().find(c.error_has), std::string::npos) << got["error"];
        // The installed pack must be unchanged to the byte, so the new one has to be checked
        // before it replaces anything.
        EXPECT_EQ(files::read_bytes(target), old);
        EXPECT_FALSE(fs::exists(f.root / "template_pack.json.new"));
        EXPECT_TRUE(UpdateFixture::leftovers(f.root.path()).empty());
    }
}

TEST(UpdateTemplates, DigestIsRequiredAndTakenFromTheManifest) {
    UpdateFixture f;
    auto u = f.make();
    const std::string pack = R"({"video": [1]})";
    Value no_digest{{"version", "4"}, {"url", f.url("/pack.json")}};
    // A digest that is too short is treated like a missing one, not as a mismatch after the
    // download.
    Value short_digest{{"version", "4"}, {"url", f.url("/pack.json")}, {"sha", "abc"}};
    EXPECT_EQ(u.update_templates(no_digest)["error"], NO_DIGEST);
    EXPECT_EQ(u.update_templates(short_digest)["error"], NO_DIGEST);
    // Both refusals come before any request is sent.
    EXPECT_EQ(f.srv.request_count(), 0u);

    // "sha" stands in for a missing "sha256".
    Value sha_only{{"url", f.url("/pack.json")}, {"sha", hash::sha256_hex(pack)}};
    f.srv.push(plinvar::testing::text_reply(pack));
    EXPECT_EQ(u.update_templates(sha_only)["ok"], true);

    // Without an entry the manifest's own digest decides.
    for (const auto& [digest, ok] :
         {std::pair{hash::sha256_hex("other"), false}, std::pair{hash::sha256_hex(pack), true}}) {
        // Each round starts without an installed pack, so a file from an earlier step can neither
        // influence the offer nor pass for this round's result.
        fs::remove(f.root / "template_pack.json");
        // Two replies are needed, in this order: update_templates() without an entry first fetches
        // the manifest and then the pack it names.
        f.srv.push(plinvar::testing::json_reply(
            Value{{"templates", {{"version", "5"}, {"url", f.url("/pack.json")}, {"sha256", digest}}}}));
        f.srv.push(plinvar::testing::text_reply(pack));
        Value got = u.update_templates();
        EXPECT_EQ(got["ok"], ok) << got.dump();
        // The pack carries no version, so on success the manifest's "5" is filled in.
        EXPECT_EQ(ok ? got["version"] : got["error"], ok ? Value("5") : Value(MISMATCH));
    }

    // Nothing offered (here: the service is offline).
    f.srv.push(plinvar::testing::text_reply("down", 503));
    EXPECT_EQ(u.update_templates().dump(), R"({"ok":false,"error":"没有可更新的模板包"})");
}

TEST(UpdateTemplates, ASecondUpdateWhileOneRunsIsRefused) {
    UpdateFixture f;
    auto u = f.make();
    const std::string pack = R"({"video": [1]})";
    Reply slow = plinvar::testing::text_reply(pack);
    // Holds the first update open long enough for the second call to meet it; the delay is scaled
    // so that this also works on slow builds.
    slow.delay = plinvar::testing::scaled(600ms);
    f.srv.push(slow);
    // std::launch::async is required: a deferred call would not start until first.get(), and the
    // wait below would run out.
    auto first = std::async(std::launch::async, [&] { return u.update_templates(f.entry("/pack.json", pack)); });
    // The first is under way once the stand-in holds its request.
    ASSERT_TRUE(plinvar::testing::wait_until([&] { return f.srv.request_count() >= 1; }));
    // No reply is queued for this call, so it has to be turned away before it sends a request.
    EXPECT_EQ(u.update_templates(f.entry("/pack.json", pack))["error"], "已经在更新了，等这一次完成");
    EXPECT_EQ(first.get()["ok"], true);
    // The app package is a separate kind and is not held up.
    f.srv.push(plinvar::testing::text_reply("zip"));
    EXPECT_EQ(u.download_app(f.entry("/a.zip", "zip"))["ok"], true);
}

// The name is the last part of the path, without query or fragment, and is judged after
// percent-decoding: "%2F.." becomes "/.." and "a%5C.." becomes "a\..", both of which could point
// outside the folder. An empty name, a leading dot, a separator, a NUL or invalid UTF-8 leads to
// the fixed fallback name.
TEST(UpdateApp, PackageNameFromTheAddress) {
    struct Case {
        const char* url;
        const char* want;
    } cases[] = {
        {"https://h/dl/Plinvar-1.0.3.zip", "Plinvar-1.0.3.zip"},
        {"https://h/dl/Plinvar-1.0.3.zip?token=abc#x", "Plinvar-1.0.3.zip"},
        {"https://h/dl/", "Plinvar-新版.zip"},
        {"https://h", "Plinvar-新版.zip"},
        {"https://h/dl/..", "Plinvar-新版.zip"},
        {"https://h/dl/%2E%2E", "Plinvar-新版.zip"},
        {"https://h/dl/%2F..", "Plinvar-新版.zip"},
        {"https://h/dl/a%5C..", "Plinvar-新版.zip"},
        {"https://h/dl/.hidden.zip", "Plinvar-新版.zip"},
        {"https://h/dl/a%00b.zip", "Plinvar-新版.zip"},
        {"https://h/dl/%E6%96%B0%E7%89%88%201.zip", "新版 1.zip"},
        {"https://h/dl/%FF.zip", "Plinvar-新版.zip"},
    };
    for (const auto& c : cases) EXPECT_EQ(update::app_package_name(c.url), c.want) << c.url;
    // 128 characters is the longest name kept. One more gives the fallback, not a shortened name.
    EXPECT_EQ(update::app_package_name("https://h/" + std::string(129, 'a')), "Plinvar-新版.zip");
    EXPECT_EQ(update::app_package_name("https://h/" + std::string(128, 'a')), std::string(128, 'a'));
}

TEST(UpdateApp, DownloadRememberAndReveal) {
    UpdateFixture f;
    auto u = f.make();
    const auto dir = f.root / "更新包";
    EXPECT_EQ(u.run_installer().dump(), R"({"ok":false,"error":"还没下好新版 —— 先点「下载新版」"})");

    f.srv.push(plinvar::testing::text_reply("old"));
    ASSERT_EQ(u.download_app(f.entry("/dl/Plinvar.zip?sig=1", "old"))["ok"], true);
    f.srv.push(plinvar::testing::text_reply("new"));
    // The addresses differ in their query alone, so both downloads end up as Plinvar.zip.
    Value got = u.download_app(f.entry("/dl/Plinvar.zip?sig=2", "new", "1.0.3"));
    // canonical() needs an existing folder, so this comes after the downloads. The answer holds
    // the resolved path, which can differ from f.root if the temporary folder lies behind a
    // symlink.
    const std::string path = (fs::canonical(dir) / "Plinvar.zip").string();
    Value want{{"ok", true}, {"path", path}, {"version", "1.0.3"}, {"can_install", true}, {"howto", update::howto()}};
    EXPECT_EQ(got.dump(), want.dump());
    EXPECT_NE(update::howto().find(f.root.path().string()), std::string::npos);
    EXPECT_EQ(files::read_bytes(path), "new") << "the same name is replaced";
    // The package is stored without the owner's execute permission.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(u.installer_ready(), fs::path(path));

    // A failed download keeps what was remembered.
    f.srv.push(plinvar::testing::text_reply("bad"));
    // The server sends "bad" while the entry carries the digest of "good".
    EXPECT_EQ(u.download_app(f.entry("/dl/Other.zip", "good"))["error"], MISMATCH);
    EXPECT_EQ(u.installer_ready(), fs::path(path));

    // Despite its name this starts no program: it has the shell show the folder that holds the
    // package, as the recorded call confirms.
    Value ran = u.run_installer();
    EXPECT_EQ(ran.dump(), (Value{{"ok", true}, {"path", path}, {"name", "Plinvar.zip"}}).dump());
    ASSERT_EQ(f.shell->shown.size(), 1u);
    EXPECT_EQ(f.shell->shown[0], fs::canonical(dir));

    fs::remove(path);
    // The remembered path is checked against the disk again, so deleting the package withdraws it.
    EXPECT_FALSE(u.installer_ready());
    EXPECT_EQ(u.run_installer()["ok"], false);
    // A fresh process knows nothing of earlier downloads.
    f.srv.push(plinvar::testing::text_reply("new"));
    ASSERT_EQ(u.download_app(f.entry("/dl/Plinvar.zip", "new"))["ok"], true);
    // The file is still on disk, but the memory of it belongs to one Updater, and make() builds a
    // new one.
    EXPECT_FALSE(f.make().installer_ready());
}

TEST(UpdateApp, OpenDownloadDirCreatesAndShowsIt) {
    UpdateFixture f;
    auto u = f.make();
    u.open_download_dir();
    EXPECT_TRUE(fs::is_directory(f.root / "更新包"));
    ASSERT_EQ(f.shell->shown.size(), 1u);
    // Here the folder is shown as the settings give it, not in the canonical form that
    // run_installer passes on.
    EXPECT_EQ(f.shell->shown[0], f.root / "更新包");
}
