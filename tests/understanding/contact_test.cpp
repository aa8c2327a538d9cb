/*
 * Checks how shots with contact details, other companies' brands or expired certificates are found
 * and kept out. The first tests call the date, reason and filter functions directly. The ScanTest
 * cases run the whole scan against a scripted chat server and fake media tools, then compare the
 * requests sent, the fields merged into the manifest and the exact report lines. Scripted replies
 * are used up in order, so each list of replies must follow the order in which the scan asks:
 * batches of a pass, then its retries, then the next pass.
 */
#include "understanding/contact.hpp"

#include <gtest/gtest.h>

#include "model/models_shots.hpp"
#include "support/chat_standin.hpp"
#include "support/temp_dir.hpp"
#include "understanding/fake_tools.hpp"

using namespace plinvar;
using namespace plinvar::testing;
using json::Value;
using models::Shot;
using models::ShotManifest;
using namespace std::chrono;

namespace {

// A fixed day, so that the rows around the expiry limit do not change with the calendar.
constexpr contact::Date kToday{year{2024}, month{6}, day{15}};

Shot contact_shot(const std::string& id, const std::string& source = "a.mp4") {
    Shot s(id, source, 0.0, 2.0);
    return s;
}

}  // namespace

TEST(Contact, ExpiryDates) {
    struct Row {
        std::optional<std::string> text;
        bool expired;
    };
    // A date counts as expired from the day after it. Text without a four-digit year and
    // separators, or naming a day that does not exist, is taken as no date and so never as
    // expired.
    const std::vector<Row> rows{
        {"2023年5月1日", true},
        {"2023.05.01", true},
        {"2023-5-1", true},
        {"有效期至2023/05/01，请核对", true},
        {"２０２３－０５－０１", true},  // full-width digits and dash
        {"20230501", false},
        {"23-05-01", false},
        {"2023-02-30", false},
        {"2023-13-01", false},
        {"2024-02-29", true},  // a real leap day
        {"2023-02-29", false},
        {"2024-06-15", false},  // valid until today
        {"2024-06-14", true},   // yesterday
        {"2030-01-01", false},
        {"", false},
        {std::nullopt, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text.value_or("<none>"));
        EXPECT_EQ(contact::expired(row.text, kToday), row.expired);
    }
    EXPECT_TRUE(contact::expired("2000-01-01"));  // against the machine's own date
}

TEST(Contact, BlockedReasonPrecedence) {
    struct Row {
        const char* name;
        std::vector<std::string> contacts, brands;
        std::optional<std::string> until;
        std::string own;
        std::string reason;
    };
    // One reason is given at a time: contacts before brands before the date, as the first row with
    // all three shows. Empty brand names are skipped. A brand does not block when it is part of
    // our own name or contains it, so with 远东电缆 as our own, 远东, 东 and 远东电缆集团 all pass. The
    // comparison is case-sensitive.
    const std::vector<Row> rows{
        {"contacts first", {"电话", "网址"}, {"远东"}, "2020-01-01", "", "露出电话/网址"},
        {"then brands", {}, {"远东", "", "熊猫"}, "2020-01-01", "", "别家品牌 远东/熊猫"},
        {"own brand and its parts do not block", {}, {"远东", "远东电缆集团", "东"}, std::nullopt, "远东电缆", ""},
        {"other letter case blocks", {}, {"ACME"}, std::nullopt, "acme", "别家品牌 ACME"},
        {"empty names only", {}, {"", ""}, std::nullopt, "", ""},
        {"expired certificate", {}, {}, " 2020-01-01 ", "", "证书已过期（ 2020-01-01 ）"},
        {"valid certificate", {}, {}, "2024-06-15", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Shot s = contact_shot("S001");
        s.contact_info = row.contacts;
        s.other_brands = row.brands;
        s.valid_until = row.until;
        EXPECT_EQ(contact::blocked_reason(s, row.own, kToday), row.reason);
    }
}

TEST(Contact, FilteringKeepsTheLastUsableShots) {
    ShotManifest m("p", {contact_shot("S001"), contact_shot("S002"), contact_shot("S003")});
    std::vector<std::string> lines;
    say::Log log = [&](const std::string& l) { lines.push_back(l); };
    EXPECT_EQ(contact::without_contacts(m, log), m);

    m.shots[1].contact_info = {"电话"};
    ShotManifest kept = contact::without_contacts(m, log);
    EXPECT_EQ(kept.shots.size(), 2u);
    EXPECT_EQ(kept.project_id, "p");
    EXPECT_TRUE(lines.empty());

    // Only shots marked unusable would be left (defects do not matter): the manifest as it is, with the warning.
    m.shots[0].usable = false;
    // Now S002 and S003 are blocked and S001 is marked unusable, so filtering would leave nothing
    // to cut with. The whole manifest comes back instead, and the warning goes both to the log and
    // to the caller's string.
    m.shots[2].other_brands = {"熊猫"};
    m.shots[0].defects = {"blur"};
    std::string warning;
    EXPECT_EQ(contact::without_contacts(m, log, "", &warning), m);
    EXPECT_EQ(lines,
              std::vector<std::string>{"    ⚠ 所有镜头都有不能进广告的内容 —— 没法过滤，交付前务必人工检查画面"});
    EXPECT_EQ(warning, contact::ALL_BLOCKED_WARNING);
    m.shots[0].usable = true;  // a kept shot marked usable counts even with defects
    // S001 alone remains. The empty log shows that a caller may pass none.
    EXPECT_EQ(contact::without_contacts(m, {}).shots.size(), 1u);
}

// The pieces a scan needs: a scripted chat, fake media tools, a source map with one file and a log
// that collects its lines. Tests queue replies on `chat` before calling run().
struct ScanTest : ::testing::Test {
    TempDir tmp;
    ChatStandin chat;
    FakeMedia media;
    std::vector<std::string> lines;
    say::Log log = [this](const std::string& l) { lines.push_back(l); };
    understand::SourceMap map{{"a.mp4", "/m/a.mp4"}};

    void SetUp() override { media.file("a.mp4"); }
    ShotManifest five() {
        std::vector<Shot> shots;
        for (int i = 1; i <= 5; ++i) shots.push_back(contact_shot("S00" + std::to_string(i)));
        return ShotManifest("p", shots);
    }
    contact::ScanResult run(ShotManifest& m, const std::string& own = "") {
        return contact::scan(m, map, tmp / "frames", chat.client.get(), log, own, media.tools(2));
    }
    // The shot ids asked in each request, in order.
    std::vector<std::string> asked() const {
        std::vector<std::string> out;
        for (const auto& b : chat.bodies()) {
            std::string ids;
            // Each shot's pictures follow a text part such as "--- S001 ---", where four
            // characters from position 4 are the id. Every id gets a blank after it, hence the
            // trailing blanks in the expected strings.
            for (const auto& p : ChatStandin::user_parts(b))
                if (p.rfind("--- S", 0) == 0) ids += p.substr(4, 4) + " ";
            out.push_back(ids);
        }
        return out;
    }
};

// One shot's entry in a model reply. The defaults describe a shot with nothing to object to, so a
// test names just what differs.
Value answer(const std::string& id, Value contact = Value::array(), Value brands = Value::array(),
             Value until = nullptr, bool overlay = false) {
    return Value{
        {"id", id}, {"contact", contact}, {"other_brands", brands}, {"valid_until", until}, {"overlay_text", overlay}};
}
Value shots_reply(std::vector<Value> answers) {
    Value list = Value::array();
    for (auto& a : answers) list.push_back(a);
    return Value{{"shots", list}};
}

TEST_F(ScanTest, RequestRotationAndRetries) {
    // Five shots in batches of four, asked twice. The second pass starts at the third shot, so the
    // shots are grouped differently each time.
    ShotManifest m = five();
    // Pass 1: (1 2 3 4) (5); pass 2: (3 4 5 1) (2). S002's second-pass batch fails, so it is asked alone.
    chat.reply(shots_reply({answer("S001"), answer("S002"), answer("S003"), answer("S004")}));
    chat.reply(shots_reply({answer("S005")}));
    chat.reply(shots_reply({answer("S003"), answer("S004"), answer("S005"), answer("S001")}));
    // Answers the second-pass batch that holds only S002; the next reply serves its retry, whose
    // finding still has to reach the shot.
    chat.fail(500);
    chat.reply(shots_reply({answer("S002", {"电话"})}));
    auto r = run(m, "远东");
    EXPECT_EQ(asked(),
              (std::vector<std::string>{"S001 S002 S003 S004 ", "S005 ", "S003 S004 S005 S001 ", "S002 ", "S002 "}));
    // Five shots checked, though there were five requests and two passes: shots are counted, not
    // answers.
    EXPECT_EQ(r.checked, 5);
    EXPECT_EQ(r.bad, 1);
    Value first = chat.bodies()[0];
    EXPECT_EQ(first["model"], "m-lite");
    EXPECT_EQ(first["max_tokens"], 1200);
    EXPECT_EQ(first["temperature"], 0.1);
    EXPECT_EQ(first["messages"][0]["content"], contact::CONTACT_SYS);
    auto parts = ChatStandin::user_parts(first);
    EXPECT_EQ(parts[0], contact::CONTACT_SCHEMA);
    EXPECT_EQ(parts[1], "我们自己的品牌：远东");
    // After the schema and our own brand, each shot brings its id line and then four pictures in
    // high detail.
    EXPECT_EQ(
        std::vector<std::string>(parts.begin() + 2, parts.begin() + 7),
        (std::vector<std::string>{"--- S001 ---", "<image high>", "<image high>", "<image high>", "<image high>"}));
    // The second line carries the error text of the failed request, so it is compared with itself
    // here and only its beginning is checked below.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "  🔎 查画面里的联系方式 / 别家品牌 / 证书有效期 / 后期贴字：5 个镜头 × 2 遍",
                         lines[1],
                         "    ✗ 1 个镜头不会用进成片：",
                         "        S002 a.mp4 —— 露出电话",
                     }));
    EXPECT_EQ(lines[1].rfind("    ⚠ 这一批没查成：", 0), 0u);
    // The version stamp is what lets the next run skip these shots.
    for (const auto& s : m.shots) EXPECT_EQ(s.contact_checked, contact::CONTACT_VERSION);

    // Everything stamped: no request and no line; blocked shots are still counted.
    lines.clear();
    auto again = run(m);
    EXPECT_EQ(again.checked, 0);
    EXPECT_EQ(again.bad, 1);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(chat.srv.request_count(), 5u);
}

TEST_F(ScanTest, MergeRulesAndReportArithmetic) {
    std::vector<Shot> shots;
    for (int i = 1; i <= 6; ++i) shots.push_back(contact_shot("S00" + std::to_string(i)));
    // Findings from an earlier run. The scan must replace the old date and the overlay mark with
    // what the new answers say.
    shots[0].contact_info = {"电话"};
    shots[0].valid_until = "2020-01-01";
    shots[0].overlay_text = true;
    // 24 characters, of which the report shows the first 22. Shots without a caption are listed by
    // their source name.
    shots[0].caption = "一二三四五六七八九十一二三四五六七八九十一二三四";
    shots[5].source = "b.mp4";  // not in the source map: never screened
    ShotManifest m("p", shots);
    map.emplace_back("c.mp4", "/m/c.mp4");
    m.shots[4].source = "c.mp4";
    media.file("c.mp4");

    // Pass 1 batch: S001 S002 S003 S004, then S005.
    chat.reply(shots_reply({answer("S001", {"网址", " 电话 ", ""}, Value::array(), nullptr),
                            answer("S002", Value::array(), Value::array(), " 2021-03-04 ", true), Value("junk"),
                            answer("s003"), Value{{"id", "S004"}, {"contact", "电话"}}}));
    chat.reply(shots_reply({answer("S005", Value::array(), {"熊猫"}, "2099-01-01")}));
    // Retries of pass 1: S003 and S004 alone, unanswered.
    chat.reply(Value{{"shots", nullptr}});
    chat.reply(Value::object());
    // Pass 2: S003 S004 S005 S001, then S002.
    chat.reply(shots_reply({answer("S001", Value::array(), Value::array(), "2022-02-02"), answer("S005")}));
    chat.reply(shots_reply({answer("S002")}));
    // The second pass leaves S003 and S004 out again, and their retries find the script used up.
    chat.set_fallback_empty();
    auto r = run(m);

    const Shot& s1 = m.shots[0];
    // 电话 appears once although it was stored before and came back with blanks around it.
    EXPECT_EQ(s1.contact_info, (std::vector<std::string>{"电话", "网址"}));
    // The first pass gave no date for S001, so the one from the second pass is used.
    EXPECT_EQ(s1.valid_until, "2022-02-02");
    EXPECT_FALSE(s1.overlay_text);
    EXPECT_EQ(m.shots[1].valid_until, "2021-03-04");
    // One pass reporting added text is enough; the second answer for S002 did not mention it.
    EXPECT_TRUE(m.shots[1].overlay_text);
    // Never properly answered, so it keeps no stamp and will be asked again in a later run.
    EXPECT_EQ(m.shots[2].contact_checked, 0);
    EXPECT_EQ(m.shots[4].other_brands, std::vector<std::string>{"熊猫"});
    EXPECT_EQ(m.shots[4].valid_until, "2099-01-01");  // the first answer with a date counts
    // S001, S002 and S005 were answered and all three are blocked. S003 and S004 stayed open, and
    // S006 has no mapped source, so it is missing even from the five shots in the first line.
    EXPECT_EQ(r.checked, 3);
    EXPECT_EQ(r.bad, 3);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "  🔎 查画面里的联系方式 / 别家品牌 / 证书有效期 / 后期贴字：5 个镜头 × 2 遍",
                         "    ⚠ 查画面回复格式不对：有一条不是对象（\"junk\"） —— 按没查处理",
                         "    ⚠ 查画面回复格式不对：S004 的 contact 不是列表（\"电话\"） —— 按没查处理",
                         "    ✗ 3 个镜头不会用进成片：",
                         "        S001 一二三四五六七八九十一二三四五六七八九十一二 —— 露出电话/网址",
                         "        S002 a.mp4 —— 证书已过期（2021-03-04）",
                         "        S005 c.mp4 —— 别家品牌 熊猫",
                         "    ⚠ 过期证书请让客户换新证再拖进来：a.mp4",
                         "    · 1 个镜头素材自带后期贴字，排后用：S002",
                         "    ⚠ 2 个镜头模型一直没答上，下次跑再查",
                     }));
}

TEST_F(ScanTest, NoClientScreensNothingAndSaysSo) {
    ShotManifest m = five();
    m.shots[0].contact_info = {"电话"};
    // Without a client the manifest must stay exactly as it is, and the contact already stored on
    // S001 is not counted as bad either.
    auto before = m;
    auto r = contact::scan(m, map, tmp / "frames", nullptr, log);
    EXPECT_EQ(r.checked, 0);
    EXPECT_EQ(r.bad, 0);
    EXPECT_EQ(m, before);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("  ⚠ 没有可用的模型", 0), 0u);
}
