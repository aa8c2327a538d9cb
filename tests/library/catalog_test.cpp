// Template pack, catalogue, clone fitness and summary rows.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/files.hpp"
#include "library/library.hpp"
#include "library_fixture.hpp"
#include "planning/docx_fixture.hpp"
#include "support/temp_dir.hpp"

namespace plinvar::library {
namespace {

using testing::put_file;
using testing::stored_spec;
using testing::TempDir;

// Checks how the library is read: script documents, stored video specs and pack files become one
// catalogue, and entries are then judged for cloning and reduced to summary rows. The catalogue
// and pack tests write real folders under a temporary directory and pass that root and a program
// folder to the loaders. Results are flattened here to "kind:id", with "@pack" added for pack
// entries, so one list comparison covers order, identity and origin. An id that is missing or not
// a string prints as "null". The fitness and summary tests need no files and feed specs straight
// to the functions.
std::vector<std::string> labels(const std::vector<json::Value>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        std::string l = e.value("kind", std::string("?")) + ":";
        l += e.contains("file_id") && e["file_id"].is_string() ? e["file_id"].get<std::string>() : "null";
        if (e.value("from_pack", false)) l += "@pack";
        out.push_back(l);
    }
    return out;
}

// Lays the texts end to end in slots of two seconds, so two texts run 0 to 2 and 2 to 4. The chars
// value is fixed at 6 whatever the text, so don't rely on it for length checks.
json::Value spoken(std::vector<std::string> texts) {
    json::Value script = json::Value::array();
    double t = 0.0;
    for (std::size_t i = 0; i < texts.size(); ++i, t += 2.0)
        script.push_back(
            {{"index", i}, {"text", texts[i]}, {"start", t}, {"end", t + 2.0}, {"seconds", 2.0}, {"chars", 6}});
    return script;
}

void put_pack(const fs::path& dir, const json::Value& pack) {
    fs::create_directories(dir);
    files::write_atomic(dir / PACK_NAME, json::to_text(pack));
}

// The document holds two numbered scripts, each a title and three spoken lines, and both come
// first. Next come the script drawn from a video's speech, the videos themselves, and last what
// the pack adds.
TEST(Catalog, OrderAndPackEntriesNotInTheLibrary) {
    TempDir dir, program;
    const fs::path root = dir / "templates";
    testing::write_script_doc(put_file(root / "文案脚本" / "稿.docx", ""),
                              {"脚本1：开箱", "口播：这款地板很耐磨", "口播：踩上去很扎实", "口播：到店看实样",
                               "脚本2：对比", "口播：普通地板容易刮花", "口播：这款怎么刮都没事", "口播：来店里试试"});
    const auto v1 = put_file(root / "建材" / "一.mp4", "video one");
    const auto v2 = put_file(root / "建材" / "二.mp4", "video two");
    // Two spoken lines are enough for this video to yield a script entry of its own. The other
    // video has a single line and yields none.
    stored_spec(root, v1, file_id(v1), {{"script", spoken({"第一句话。", "第二句话。"})}});
    stored_spec(root, v2, file_id(v2), {{"script", spoken({"只有一句。"})}});
    // The first entry repeats the id of a video already in the library and must vanish. The second
    // has an id found nowhere else and must stay.
    put_pack(root, {{"version", "1"},
                    {"video", {{{"file_id", file_id(v1)}, {"name", "pack copy"}}}},
                    {"script", {{{"file_id", "txt_pack00000001"}, {"kind", "script"}}}}});

    const auto got = load_catalog(root, program.path());
    // Two document scripts, one speech script, two videos and one pack script make 6. A shorter
    // list has to stop the test here, because the lines below index up to got[5].
    ASSERT_EQ(got.size(), 6u) << json::to_line(json::Value(got));
    EXPECT_EQ(got[0]["source_doc"], "稿.docx");
    EXPECT_EQ(got[1]["source_doc"], "稿.docx");
    // Scripts from one document share its name, so the id is what tells them apart.
    EXPECT_NE(got[0]["file_id"], got[1]["file_id"]);
    // The id is built from the first 12 characters of the video's id, which ties the script to the
    // video it was spoken in.
    EXPECT_EQ(got[2]["file_id"], "txt_vo_" + file_id(v1).substr(0, 12));
    // Videos in spec-file order, that is by content id.
    std::string first = file_id(v1), second = file_id(v2);
    // The ids come from file content, so their order is worked out here and not written down as a
    // constant.
    if (second < first) std::swap(first, second);
    EXPECT_EQ(labels({got[3], got[4], got[5]}),
              (std::vector<std::string>{"video:" + first, "video:" + second, "script:txt_pack00000001@pack"}));
    // labels() reads an absent flag as false, so it can't tell the two apart. Library entries must
    // not carry the key at all.
    EXPECT_FALSE(got[3].contains("from_pack"));

    TempDir empty;
    // This templates folder was never created. A missing root gives an empty catalogue and not an
    // error.
    EXPECT_TRUE(load_catalog(empty / "templates", program.path()).empty());
}

// Pack entries are dropped when their id is already in the library. An entry with no id matches
// nothing there, and two such entries are not folded into one, so both x and y remain.
TEST(Catalog, PackEntriesWithoutIdsStayWhenEveryLibraryEntryHasOne) {
    TempDir dir, program;
    const fs::path root = dir / "templates";
    const auto v = put_file(root / "a.mp4", "a");
    stored_spec(root, v, file_id(v));
    put_pack(root, {{"video", {{{"name", "x"}}, {{"name", "y"}}}}});
    EXPECT_EQ(labels(load_catalog(root, program.path())),
              (std::vector<std::string>{"video:" + file_id(v), "video:null@pack", "video:null@pack"}));
}

// Packs from the root, its parent and the program folder are joined, not chosen between. A pack
// that can't be parsed or has the wrong shape adds nothing and doesn't stop the others from being
// read.
TEST(Pack, PlacesKindsAndBadFiles) {
    TempDir dir;
    const fs::path parent = dir / "ws", root = parent / "templates", program = dir / "program";
    // The v1 entry claims another kind and denies being from a pack: its kind is kept, but the
    // flag is overwritten. The v2 entry takes its kind from the list it sits in, and the bare
    // string is dropped.
    const json::Value good = {
        {"video",
         {{{"file_id", "v1"}, {"kind", "script"}, {"from_pack", false}}, {{"file_id", "v2"}}, "not an object"}},
        {"script", {{{"file_id", "s1"}}}}};
    struct Case {
        const char* label;
        std::string root_pack, parent_pack, program_pack;  // "" for none
        std::vector<std::string> expected;
    };
    const std::string g = json::to_text(good);
    // The null script list must not spoil the valid video list beside it.
    const std::string p2 = R"({"video": [{"file_id": "p"}], "script": null})";
    const Case cases[] = {
        {"kinds kept or taken from the list", g, "", "", {"script:v1@pack", "video:v2@pack", "script:s1@pack"}},
        {"invalid root pack, valid program pack", "{broken", "", p2, {"video:p@pack"}},
        {"root before parent, listed twice", p2, p2, "", {"video:p@pack", "video:p@pack"}},
        {"top level not an object", "[1]", "", p2, {"video:p@pack"}},
        {"lists of the wrong type", R"({"video": {"file_id": "x"}, "script": "s"})", "", "", {}},
        {"null script and empty video", R"({"video": [], "script": null})", "", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Everything is wiped between cases, or a pack left by one case would be read by the next.
        fs::remove_all(dir.path());
        fs::create_directories(root);
        fs::create_directories(program);
        if (!c.root_pack.empty()) put_file(root / PACK_NAME, c.root_pack);
        if (!c.parent_pack.empty()) put_file(parent / PACK_NAME, c.parent_pack);
        if (!c.program_pack.empty()) put_file(program / PACK_NAME, c.program_pack);
        EXPECT_EQ(labels(load_pack(root, program)), c.expected);
    }
}

TEST(Pack, ParentOfARelativeRootIsTakenAsText) {
    EXPECT_EQ(pack_places("templates", "/prog"), (std::vector<fs::path>{"templates", ".", "/prog"}));
    EXPECT_EQ(pack_places(".", "/prog"), (std::vector<fs::path>{".", ".", "/prog"}));
    // The parent must be "ws" although the root ends in a slash. The standard parent_path() would
    // only strip that slash and return "ws/templates", and for "templates" it would return an
    // empty path where "." is expected.
    EXPECT_EQ(pack_places("ws/templates/", "/prog"), (std::vector<fs::path>{"ws/templates/", "ws", "/prog"}));

    // A root of "." reads the same pack twice.
    TempDir dir, program;
    put_file(dir / std::string(PACK_NAME), R"({"script": [{"file_id": "s"}]})");
    const auto cwd = fs::current_path();
    fs::current_path(dir.path());
    const auto got = load_pack(".", program.path());
    // The working directory belongs to the whole process, so it is put back before anything is
    // checked.
    fs::current_path(cwd);
    EXPECT_EQ(labels(got), (std::vector<std::string>{"script:s@pack", "script:s@pack"}));
}

// Length is judged first, then the number of shots, then confidence. Low confidence only adds a
// warning: the verdict stays true but carries a message.
TEST(Fitness, VerdictsOfAReferenceVideo) {
    struct Case {
        json::Value spec;
        Verdict verdict;
    };
    // Both ends of the range are allowed: 6.0 and 90.0 pass. The exact value is compared and only
    // the message is rounded, so 90.4 is refused as "90 秒" and 5.5 as "6 秒". A number that is
    // missing or given as a string counts as 0. With 120 seconds and no shots, the length message
    // wins.
    const Case cases[] = {
        {{{"duration", 90.0}, {"shot_count", 8}, {"shot_confidence", 0.8}}, {true, ""}},
        {{{"duration", 90.4}, {"shot_count", 8}, {"shot_confidence", 0.8}}, {false, "90 秒太长了，这是长视频不是广告"}},
        {{{"duration", 95.5}, {"shot_count", 8}}, {false, "96 秒太长了，这是长视频不是广告"}},
        {{{"duration", 5.5}, {"shot_count", 8}}, {false, "只有 6 秒，撑不起一条广告的结构"}},
        {{{"duration", 6.0}, {"shot_count", 1}, {"shot_confidence", 0.5}}, {true, ""}},
        {{{"shot_count", 8}}, {false, "只有 0 秒，撑不起一条广告的结构"}},
        {{{"duration", 120}, {"shot_count", 0}}, {false, "120 秒太长了，这是长视频不是广告"}},
        {{{"duration", 30}, {"shot_count", 0}}, {false, "一个镜头都没拆出来"}},
        {{{"duration", 30}, {"shot_count", 10}, {"shot_confidence", 0.4}},
         {true, "镜头切分的把握不大（0.4），节奏可能对不上，出来先看一眼"}},
        {{{"duration", 30}, {"shot_count", 10}}, {true, "镜头切分的把握不大（0.0），节奏可能对不上，出来先看一眼"}},
        {{{"duration", "30"}, {"shot_count", "10"}, {"shot_confidence", "high"}},
         {false, "只有 0 秒，撑不起一条广告的结构"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clone_fitness(c.spec), c.verdict) << json::to_line(c.spec);
        EXPECT_EQ(fitness_any(c.spec), c.verdict);
    }
    // Script entries are judged by the script library's own rules.
    const json::Value script = {{"kind", "script"}, {"shot_count", 2}, {"duration", 30}};
    // The video rules would accept 30 seconds with 2 shots, with a warning at most, so this
    // refusal shows that the kind picked other rules.
    EXPECT_EQ(fitness_any(script), (Verdict{false, "只有 2 个节拍，撑不起一条广告"}));
}

// The name comes from the file name in the path, cut to 28 characters, and not from the name
// field. The first transition is skipped: cut, fade, cut, dissolve, fade counts fade 2, cut 1,
// dissolve 1. A script line with no chars still counts as a line but adds 0, so the sum is 12 + 9
// = 21. Missing texts become null, while missing or null lists become empty arrays.
TEST(Summary, RowOfAReferenceVideo) {
    const json::Value spec = {
        {"file_id", "0123456789abcdef"},
        {"name", "unused"},
        {"path", "/lib/建材/一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十.mp4"},
        {"duration", 30.5},
        {"aspect", "9:16"},
        {"shot_count", 5},
        {"shot_confidence", 0.9},
        {"pace", "fast"},
        {"transitions", {"cut", "fade", "cut", "dissolve", "fade"}},
        {"script", {{{"chars", 12}}, {{"chars", 9}}, {{"text", "no chars"}}}},
        {"sfx_marks", {1.2, 3.4}},
        {"presenter_slots", {0, 2}},
        {"must_ask", nullptr},
        {"industry", "building_materials"},
        {"industry_cn", "建材"},
    };
    const json::Value expected = {
        {"file_id", "0123456789abcdef"},
        {"industry", "building_materials"},
        {"industry_cn", "建材"},
        {"category", ""},
        {"name", "一二三四五六七八九十一二三四五六七八九十一二三四五六七八"},
        {"duration", 30.5},
        {"aspect", "9:16"},
        {"shots", 5},
        {"confidence", 0.9},
        {"pace", "fast"},
        {"hook_type", nullptr},
        {"one_line", nullptr},
        {"transitions", {{"fade", 2}, {"cut", 1}, {"dissolve", 1}}},
        {"lines", 3},
        {"chars", 21},
        {"sfx", 2},
        {"presenter_slots", {0, 2}},
        {"must_ask", json::Value::array()},
        {"fits_platforms", json::Value::array()},
        {"can_clone", true},
        {"why_not", ""},
    };
    EXPECT_EQ(summarize(spec), expected);
    EXPECT_EQ(json::to_line(summarize(spec)), json::to_line(expected));  // key order too

    json::Value any = summarize_any(spec);
    EXPECT_EQ(any["kind"], "video");
    // The kind is the one key added to the plain row.
    EXPECT_EQ(any.size(), expected.size() + 1);

    // No path: the name in full; one transition: nothing counted; wrong types are absent.
    const json::Value bare = {{"name", "参考：一个很长很长很长很长很长很长很长很长很长很长的名字"},
                              {"transitions", {"cut"}},
                              {"script", "not a list"},
                              {"sfx_marks", 3}};
    const auto row = summarize(bare);
    EXPECT_EQ(row["name"], bare["name"]);
    // With its single entry skipped, the count is an empty object and not null.
    EXPECT_EQ(row["transitions"], json::Value::object());
    EXPECT_EQ(row["lines"], 0);
    EXPECT_EQ(row["sfx"], 0);
    EXPECT_EQ(summarize_any({{"kind", "script"}, {"file_id", "txt_x"}})["kind"], "script");
}

}  // namespace
}  // namespace plinvar::library
