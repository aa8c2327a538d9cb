/*
 * Checks the export of an edit decision list to two documents, xmeml and OTIO, from the in-memory
 * timeline to the files on disk. Tests build an EDL and a map from source label to path, render
 * them, and either compare the whole text or parse it back. Seconds become frames and paths become
 * URLs through helpers that also have tables of their own here. The later tests cover the file
 * stem, the written files, sources with pixels that are not square, and control characters.
 */
#include "delivery/exchange.hpp"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <functional>
#include <string>

#include "core/files.hpp"
#include "core/json.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_run.hpp"
#include "model/models_edl.hpp"
#include "support/temp_dir.hpp"

namespace plinvar::exchange {
namespace {

using models::Clip;
using testing::TempDir;

// Three clips from sources A, B, A, listed out of timeline order, with edges
// on half frames (0.25 s and 0.75 s at 30 fps) and names that need escaping.
EDL three_clips() {
    // Project, variant and template. The xmeml sequence name joins all three, while the OTIO name
    // leaves the template to the metadata.
    EDL edl("p&q", "V001", "t<x>");
    // The last three numbers are source in, source out and timeline start, in seconds. This clip
    // lasts 1.25 s, which is 37.5 frames and rounds to 38.
    Clip b(1, "benefit", "S002", "B.mp4", 0.75, 2.0, 1.0);
    b.reason = "A<B & C>";
    Clip a1(0, "hook", "S<1>", "A.mp4", 0.25, 1.25, 0.0);
    // With no shot name the clip is named after its source file without the extension, here "a&b
    // 1".
    Clip a2(2, "cta", "", "A.mp4", 3.0, 3.75, 2.25);
    // An empty reason is not the same as one never set: OTIO writes "" for this clip and null for
    // the first. The XML writes no comments element for either.
    a2.reason = "";
    // Both documents must come out ordered by timeline start, not in this order.
    edl.timeline = {b, a1, a2};
    edl.captions.emplace_back("买它 \"now\"", 0.0, 1.5);
    edl.provenance["hook_angle"] = "痛点";
    return edl;
}

// The first path has a folder outside ASCII, a space and an ampersand, so the URL must be
// percent-encoded while the file name beside it is escaped as XML.
const SourceMap kMap{{"A.mp4", "/nonexistent-plinvar/素材/a&b 1.mp4"}, {"B.mp4", "/nonexistent-plinvar/b.mp4"}};

TEST(ExchangeXml, GoldenThreeClips) {
    const std::string rate = "<rate><timebase>30</timebase><ntsc>FALSE</ntsc></rate>";
    const std::string size = "<width>1080</width><height>1920</height>";
    const std::string media =
        "<media><video><samplecharacteristics>" + size + "</samplecharacteristics></video></media>";
    // The first clip's edges, 7.5 and 37.5 frames, round to 8 and 38. The third runs from 90 to
    // 112.5, rounded to 112, and its length of 22.5 to 22, so out minus in still equals the
    // duration. Clips meet without gaps at 30 and 68. Source A is described in full at its first
    // use; the third clip only refers back to it by id, so the order of the clips decides where
    // the description stands.
    const std::string want =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n<xmeml version=\"4\">\n"
        "<sequence><name>p&amp;q_V001_t&lt;x&gt;</name><duration>90</duration>" +
        rate + "<media><video><format><samplecharacteristics>" + size + rate +
        "</samplecharacteristics></format><track>"
        "<clipitem id=\"clip-1\"><name>S&lt;1&gt;</name><enabled>TRUE</enabled>"
        "<duration>30</duration>" +
        rate +
        "<start>0</start><end>30</end><in>8</in><out>38</out>"
        "<file id=\"file-1\"><name>a&amp;b 1.mp4</name>"
        "<pathurl>file:///nonexistent-plinvar/%E7%B4%A0%E6%9D%90/a%26b%201.mp4</pathurl>" +
        rate + media +
        "</file></clipitem>"
        "<clipitem id=\"clip-2\"><name>S002</name><enabled>TRUE</enabled><duration>38</duration>" +
        rate +
        "<start>30</start><end>68</end><in>22</in><out>60</out>"
        "<file id=\"file-2\"><name>b.mp4</name>"
        "<pathurl>file:///nonexistent-plinvar/b.mp4</pathurl>" +
        rate + media +
        "</file>"
        "<comments><mastercomment1>A&lt;B &amp; C&gt;</mastercomment1></comments></clipitem>"
        "<clipitem id=\"clip-3\"><name>a&amp;b 1</name><enabled>TRUE</enabled>"
        "<duration>22</duration>" +
        rate +
        "<start>68</start><end>90</end><in>90</in><out>112</out>"
        "<file id=\"file-1\"/></clipitem>"
        "</track></video></media></sequence>\n</xmeml>\n";
    EXPECT_EQ(to_xmeml(three_clips(), kMap), want);
}

TEST(ExchangeOtio, GoldenThreeClips) {
    // Builds one time value as the writer lays it out. The opening brace continues the current
    // line, so ind indents only the members and the closing brace. The number goes through the
    // JSON writer to get the same form, such as 8.0.
    auto rt = [](const std::string& ind, double v) {
        return "{\n" + ind + "  \"OTIO_SCHEMA\": \"RationalTime.1\",\n" + ind + "  \"rate\": 30.0,\n" + ind +
               "  \"value\": " + json::to_line(json::Value(v)) + "\n" + ind + "}";
    };
    // reason is inserted as ready JSON, unlike the other strings, which are quoted here. That lets
    // a caller pass a bare null, and it means a text must bring its own quotes.
    auto clip = [&](const std::string& name, double in, double dur, const std::string& url, const std::string& role,
                    const std::string& shot, const std::string& reason) {
        const std::string i = "            ";  // clip members
        return "          {\n" + i + "\"OTIO_SCHEMA\": \"Clip.1\",\n" + i + "\"name\": \"" + name + "\",\n" + i +
               "\"source_range\": {\n" + i + "  \"OTIO_SCHEMA\": \"TimeRange.1\",\n" + i +
               "  \"start_time\": " + rt(i + "  ", in) + ",\n" + i + "  \"duration\": " + rt(i + "  ", dur) + "\n" + i +
               "},\n" + i + "\"media_reference\": {\n" + i + "  \"OTIO_SCHEMA\": \"ExternalReference.1\",\n" + i +
               "  \"target_url\": \"" + url + "\"\n" + i + "},\n" + i + "\"metadata\": {\n" + i + "  \"zorv\": {\n" +
               i + "    \"role\": \"" + role + "\",\n" + i + "    \"shot\": \"" + shot + "\",\n" + i +
               "    \"reason\": " + reason + ",\n" + i + "    \"speed\": 1.0,\n" + i + "    \"reframe\": {\n" + i +
               "      \"mode\": \"center\",\n" + i + "      \"fill\": \"blur_bg\",\n" + i + "      \"zoom\": 1.0,\n" +
               i + "      \"focus\": [\n" + i + "        0.5,\n" + i + "        0.5\n" + i + "      ]\n" + i +
               "    }\n" + i + "  }\n" + i + "}\n          }";
    };
    const std::string a_url = "file:///nonexistent-plinvar/%E7%B4%A0%E6%9D%90/a%26b%201.mp4";
    // Each clip gives a start and a length instead of an out point: 22 and 38 here stand for in
    // 22, out 60 in the XML. Special characters such as & and < stay as they are, since JSON needs
    // only the quotes in the caption escaped.
    const std::string want =
        "{\n  \"OTIO_SCHEMA\": \"Timeline.1\",\n  \"name\": \"p&q_V001\",\n"
        "  \"global_start_time\": " +
        rt("  ", 0.0) +
        ",\n"
        "  \"tracks\": {\n    \"OTIO_SCHEMA\": \"Stack.1\",\n    \"name\": \"tracks\",\n"
        "    \"children\": [\n      {\n        \"OTIO_SCHEMA\": \"Track.1\",\n"
        "        \"name\": \"V1\",\n        \"kind\": \"Video\",\n        \"children\": [\n" +
        clip("S<1>", 8.0, 30.0, a_url, "hook", "S<1>", "null") + ",\n" +
        clip("S002", 22.0, 38.0, "file:///nonexistent-plinvar/b.mp4", "benefit", "S002", "\"A<B & C>\"") + ",\n" +
        clip("a&b 1", 90.0, 22.0, a_url, "cta", "", "\"\"") +
        "\n"
        "        ]\n      }\n    ]\n  },\n"
        "  \"metadata\": {\n    \"zorv\": {\n      \"template\": \"t<x>\",\n"
        "      \"hook_angle\": \"痛点\",\n      \"aspect\": \"9:16\",\n"
        "      \"captions\": [\n        {\n          \"text\": \"买它 \\\"now\\\"\",\n"
        "          \"start\": 0.0,\n          \"end\": 1.5\n        }\n      ],\n"
        "      \"note\": \"字幕/遮挡贴/重构图属于渲染层，未写进时间线 —— 剪辑师拿到的是可编辑的原始剪辑决策。\"\n"
        "    }\n  }\n}";
    EXPECT_EQ(to_otio(three_clips(), kMap), want);
}

TEST(ExchangeOtio, EveryObjectNamesItsSchemaAndTheClipsFillTheTimeline) {
    const EDL edl = three_clips();
    const json::Value tl = json::parse(to_otio(edl, kMap));
    std::map<std::string, int> schemas;
    // Counts objects by schema name through the whole tree. It has to be a std::function so that
    // the lambda can call itself. Metadata is passed over because its objects carry no schema
    // name.
    std::function<void(const json::Value&)> walk = [&](const json::Value& v) {
        if (v.is_object()) {
            if (v.contains("OTIO_SCHEMA")) {
                ++schemas[v["OTIO_SCHEMA"].get<std::string>()];
                if (v["OTIO_SCHEMA"] == "RationalTime.1") {
                    EXPECT_EQ(v["rate"], 30.0);
                }
            }
            for (const auto& [k, child] : v.items()) {
                if (k != "metadata") walk(child);
            }
        } else if (v.is_array()) {
            for (const auto& child : v) walk(child);
        }
    };
    walk(tl);
    // The seven times are the timeline's global start plus a start and a duration for each of the
    // three clips.
    const std::map<std::string, int> want{{"Timeline.1", 1},
                                          {"Stack.1", 1},
                                          {"Track.1", 1},
                                          {"Clip.1", 3},
                                          {"TimeRange.1", 3},
                                          {"RationalTime.1", 7},
                                          {"ExternalReference.1", 3}};
    EXPECT_EQ(schemas, want);
    // Lengths are rounded clip by clip, so their sum could drift from the rounded total. Here 30 +
    // 38 + 22 gives 90, the frames of the whole 3 s.
    double sum = 0;
    for (const auto& c : tl["tracks"]["children"][0]["children"])
        sum += c["source_range"]["duration"]["value"].get<double>();
    EXPECT_EQ(sum, static_cast<double>(_frames(edl.duration(), 30)));
}

TEST(ExchangeFrames, NearestFrameHalvesToEvenNeverNegative) {
    struct Case {
        double seconds;
        int fps;
        long long want;
    };
    // Ties go to the even frame: 7.5 becomes 8 but 22.5 becomes 22, and 2.5 becomes 2 but 3.5
    // becomes 4. A time before zero, -3 frames here, is held at 0.
    const Case cases[] = {{0.25, 30, 8}, {0.75, 30, 22}, {1.0, 30, 30}, {-0.1, 30, 0},
                          {2.5, 1, 2},   {3.5, 1, 4},    {0.0, 25, 0},  {1.02, 25, 26}};
    for (const auto& c : cases) {
        EXPECT_EQ(_frames(c.seconds, c.fps), c.want) << c.seconds << " s at " << c.fps;
    }
}

TEST(ExchangeUrl, PathsBecomeFileUrls) {
    struct Case {
        std::string path, want;
    };
    // A drive letter gets a slash in front and keeps its colon, and a share's server name becomes
    // the URL's host. A percent sign is encoded too, so a file really named "%41" gives "%2541"
    // and is not read back as "A".
    const Case cases[] = {
        {"/home/u/a b.mp4", "file:///home/u/a%20b.mp4"},
        {"D:\\素材\\a&b 1.mp4", "file:///D:/%E7%B4%A0%E6%9D%90/a%26b%201.mp4"},
        {"c:/x/y.mov", "file:///c:/x/y.mov"},
        {"\\\\srv\\share\\x y.mp4", "file://srv/share/x%20y.mp4"},
        {"/a/~b_c-d.E9", "file:///a/~b_c-d.E9"},
        {"/a/%41?#;'\"+", "file:///a/%2541%3F%23%3B%27%22%2B"},
    };
    for (const auto& c : cases) EXPECT_EQ(file_url(c.path), c.want) << c.path;
}

TEST(ExchangeXml, EmptyEdlUnknownAspectAndNoRate) {
    EDL edl("p", "V002", "t");
    // A rate of 0 falls back to 30, and an aspect that is not known falls back to the 1080x1920
    // size.
    edl.output.fps = 0;
    edl.output.aspect = "2:3";
    const std::string xml = to_xmeml(edl, {});
    EXPECT_NE(xml.find("<duration>0</duration><rate><timebase>30</timebase>"), std::string::npos);
    EXPECT_NE(xml.find("<width>1080</width><height>1920</height>"), std::string::npos);
    EXPECT_NE(xml.find("<track></track>"), std::string::npos);
    const json::Value tl = json::parse(to_otio(edl, {}));
    // An edit without clips or captions still has empty lists, so a reader can loop over them
    // without a special case.
    EXPECT_EQ(tl["tracks"]["children"][0]["children"], json::Value::array());
    EXPECT_EQ(tl["metadata"]["zorv"]["captions"], json::Value::array());
    // No hook angle was recorded in the provenance, which reads as null rather than as an empty
    // text.
    EXPECT_EQ(tl["metadata"]["zorv"]["hook_angle"], nullptr);
    EXPECT_EQ(tl["global_start_time"]["rate"], 30.0);

    edl.output.aspect = "16:9";
    EXPECT_NE(to_xmeml(edl, {}).find("<width>1920</width><height>1080</height>"), std::string::npos);
}

TEST(ExchangeXml, SpeedSameFileTwoLabelsAndLabelOutsideTheMap) {
    EDL edl("p", "V001", "t");
    Clip fast(0, "hook", "S001", "one.mp4", 1.0, 3.0, 0.0);
    // At double speed the 2 s taken from the source fill 1 s of the timeline, so the next clips
    // start at 1.0.
    fast.speed = 2.0;
    // The last two clips share the start 1.0, so sorting by time alone does not settle their
    // order.
    edl.timeline = {fast, Clip(1, "cta", "S002", "two.mp4", 0.0, 1.0, 1.0),
                    Clip(2, "cta", "S003", "clip7.mp4", 0.0, 1.0, 1.0)};
    // Two labels lead to one path, and "clip7.mp4" is left out on purpose.
    const SourceMap map{{"one.mp4", "/nonexistent-plinvar/same.mp4"}, {"two.mp4", "/nonexistent-plinvar/same.mp4"}};
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(to_xmeml(edl, map).c_str()));
    auto items = doc.select_nodes("/xmeml/sequence/media/video/track/clipitem");
    // The lines below index the three nodes directly, so the test must stop here if the count is
    // wrong.
    ASSERT_EQ(items.size(), 3u);
    const auto first = items[0].node();
    // The clip's duration, in and out count source frames, 30 to 90, while start and end count
    // timeline frames, 0 to 30. The two spans differ as soon as the speed is not 1.
    EXPECT_STREQ(first.child_value("duration"), "60");
    EXPECT_STREQ(first.child_value("in"), "30");
    EXPECT_STREQ(first.child_value("out"), "90");
    EXPECT_STREQ(first.child_value("start"), "0");
    EXPECT_STREQ(first.child_value("end"), "30");
    // Two labels of one file: two full file elements, one URL.
    const auto f1 = first.child("file");
    const auto f2 = items[1].node().child("file");
    // Ids follow the label, not the path.
    EXPECT_STREQ(f1.attribute("id").value(), "file-1");
    EXPECT_STREQ(f2.attribute("id").value(), "file-2");
    EXPECT_STREQ(f1.child_value("pathurl"), f2.child_value("pathurl"));
    // A label missing from the map is a file of that name in the current folder.
    EXPECT_EQ(std::string(items[2].node().child("file").child_value("pathurl")),
              file_url((fs::current_path() / "clip7.mp4").string()));
    // Clips starting together keep their EDL order.
    EXPECT_STREQ(items[1].node().child_value("name"), "S002");
    EXPECT_STREQ(items[2].node().child_value("name"), "S003");
    // A clip with no reason gets no comments element.
    EXPECT_FALSE(first.child("comments"));
}

// A source path written on another system names its file after the last
// "/" or "\\", in both documents.
TEST(ExchangeXml, ClipNamesFromPathsOfAnySystem) {
    struct Case {
        std::string path;
        std::string name;       // clip name, unescaped
        std::string file_name;  // unescaped
    };
    // On Linux std::filesystem does not split at a backslash, so the first two paths would come
    // back whole as the file name. Only the last extension is dropped: "c.d.mov" gives "c.d".
    const Case cases[] = {
        {"D:\\素材\\a&b 1.mp4", "a&b 1", "a&b 1.mp4"},
        {"\\\\nas\\share\\片 1.mp4", "片 1", "片 1.mp4"},
        {"D:/mixed\\dir/c.d.mov", "c.d", "c.d.mov"},
        {"/nonexistent-plinvar/素材/e.mp4", "e", "e.mp4"},
    };
    for (const auto& c : cases) {
        EDL edl("p", "V001", "t");
        // The shot name is empty, so the clip name has to come from the path.
        edl.timeline = {Clip(0, "hook", "", "L.mp4", 0.0, 1.0, 0.0)};
        const SourceMap map{{"L.mp4", c.path}};
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_string(to_xmeml(edl, map).c_str())) << c.path;
        const auto item = doc.select_node("/xmeml/sequence/media/video/track/clipitem").node();
        EXPECT_EQ(std::string(item.child_value("name")), c.name) << c.path;
        EXPECT_EQ(std::string(item.child("file").child_value("name")), c.file_name) << c.path;
        // Takes the OTIO document as a value, without going through text.
        const json::Value otio = otio_value(edl, map);
        const json::Value& clip = otio["tracks"]["children"][0]["children"][0];
        EXPECT_EQ(clip["name"], c.name) << c.path;
    }
}

TEST(ExchangeExport, StemMustBeOnePlainName) {
    struct Case {
        std::string stem;
        bool safe;
    };
    // Both kinds of slash are refused whatever the system. The last stem is built with its length
    // because a string made from the literal alone would end at the NUL.
    const Case cases[] = {{"ui_V003", true},
                          {"a b.c", true},
                          {"素材_V1", true},
                          {"", false},
                          {".", false},
                          {"..", false},
                          {"a/b", false},
                          {"a\\b", false},
                          {"../x", false},
                          {"/etc/x", false},
                          {std::string("a\0b", 3), false}};
    for (const auto& c : cases) EXPECT_EQ(safe_stem(c.stem), c.safe) << c.stem;

    TempDir tmp;
    // With no stem given, the name is built from the project and variant ids, so a project id can
    // carry path parts too. It goes through the same check as a stem passed by the caller.
    EDL edl("../../escape", "V1", "t");
    EXPECT_THROW(export_(edl, {}, tmp / "out"), ExportError);
    EXPECT_THROW(export_(three_clips(), {}, tmp / "out", ".."), ExportError);
    // The refusal has to come before anything is written: not even the output folder may appear.
    EXPECT_FALSE(fs::exists(tmp / "out"));
}

TEST(ExchangeExport, WritesBothFilesUnderTheStem) {
    TempDir tmp;
    EDL edl = three_clips();
    edl.project_id = "ui";
    edl.variant_id = "V003";
    // The "." is there to show that the returned paths are normalized, and none of the folders
    // below the temporary one exists yet.
    const fs::path given = tmp.path() / "." / "out" / "a" / "b";
    const Exported first = export_(edl, kMap, given);
    const auto entries = first.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].first, "xmeml");
    EXPECT_EQ(entries[1].first, "otio");
    EXPECT_EQ(first.xmeml, (tmp.path() / "out/a/b/ui_V003.xml").string());
    EXPECT_EQ(first.otio, (tmp.path() / "out/a/b/ui_V003.otio").string());
    // The files hold byte for byte what the in-memory writers return.
    EXPECT_EQ(files::read_bytes(first.xmeml), to_xmeml(edl, kMap));
    EXPECT_EQ(files::read_bytes(first.otio), to_otio(edl, kMap));

    // A second export replaces both; a given stem names them.
    edl.template_id = "changed";
    // The template is part of the sequence name inside the XML but not of the file name, so this
    // export lands on the same two paths.
    const Exported again = export_(edl, kMap, given);
    EXPECT_NE(files::read_bytes(again.xmeml).find("ui_V003_changed"), std::string::npos);
    const Exported named = export_(edl, kMap, given, "mine");
    EXPECT_EQ(fs::path(named.otio).filename(), "mine.otio");

    // The written document is well-formed XML for an outside reader.
    try {
        // first.xmeml is the path that the second export has written over, so its text is the one
        // read here. An exit code of 0 means that xmllint could parse it.
        const auto r = ffmpeg::run({"xmllint", "--noout", first.xmeml}, 60);
        EXPECT_EQ(r.code, 0) << r.err;
    } catch (const ffmpeg::ToolStartError&) {
        // A missing tool fails the test instead of skipping the check unnoticed.
        FAIL() << "xmllint is missing (Debian package libxml2-utils)";
    }
}

// A source whose pixels are not square says its stored size and pixel
// aspect, so the editor shows it undistorted; square sources are written as
// before.
TEST(ExchangeXml, SourcesOfOtherPixelShapesSayTheirs) {
    struct Case {
        // Stored width and height, then the pixel aspect as numerator and denominator.
        PixelShape shape;
        const char* picture;  // A's samplecharacteristics
        const char* otio;     // A's clips' "pixel_aspect", "" for none
    };
    // The shown width is the stored width times the pixel aspect: 1440 at 4:3 shows as 1920, 720
    // at 64:45 as 1024. Where the XML has no name for the aspect it writes that product, so 1920
    // at 2:1 becomes 3840 and 640 at 3:2 becomes 960, both marked square. OTIO takes the ratio as
    // text and keeps it in these cases too. A square source falls back to the output's size, even
    // when its own is 1920x1080.
    const Case cases[] = {
        {{1440, 1080, 4, 3},
         "<width>1440</width><height>1080</height><anamorphic>FALSE</anamorphic>"
         "<pixelaspectratio>HD-(1440x1080)</pixelaspectratio>",
         "4:3"},
        {{720, 576, 64, 45},
         "<width>720</width><height>576</height><anamorphic>TRUE</anamorphic>"
         "<pixelaspectratio>PAL-601</pixelaspectratio>",
         "64:45"},
        {{720, 480, 8, 9},
         "<width>720</width><height>480</height><anamorphic>FALSE</anamorphic>"
         "<pixelaspectratio>NTSC-601</pixelaspectratio>",
         "8:9"},
        // A pixel aspect the document has no name for (an anamorphic lens's 2:1,
        // 3:2 outside the one HD size named for it) would read as square: the
        // file is described at its shown size in square pixels.
        {{1920, 1080, 2, 1},
         "<width>3840</width><height>1080</height><anamorphic>FALSE</anamorphic>"
         "<pixelaspectratio>square</pixelaspectratio>",
         "2:1"},
        {{640, 480, 3, 2},
         "<width>960</width><height>480</height><anamorphic>FALSE</anamorphic>"
         "<pixelaspectratio>square</pixelaspectratio>",
         "3:2"},
        {{1280, 1080, 3, 2},
         "<width>1280</width><height>1080</height><anamorphic>FALSE</anamorphic>"
         "<pixelaspectratio>HD-(1280x1080)</pixelaspectratio>",
         "3:2"},
        {{1920, 1080, 1, 1}, "<width>1080</width><height>1920</height>", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.picture);
        // Shapes are keyed by label, like the source map. B has none, which makes it the control.
        const SourceShapes shapes{{"A.mp4", c.shape}};
        const std::string xml = to_xmeml(three_clips(), kMap, shapes);
        // The searched text runs from A's URL straight into its picture size, so a match cannot
        // come from B or from the sequence's own format.
        EXPECT_NE(
            xml.find("<pathurl>file:///nonexistent-plinvar/%E7%B4%A0%E6%9D%90/a%26b%201.mp4</pathurl>"
                     "<rate><timebase>30</timebase><ntsc>FALSE</ntsc></rate><media><video><samplecharacteristics>" +
                     std::string(c.picture) + "</samplecharacteristics>"),
            std::string::npos)
            << xml;
        // B keeps the output's size.
        EXPECT_NE(xml.find("b.mp4</pathurl><rate><timebase>30</timebase><ntsc>FALSE</ntsc></rate><media><video>"
                           "<samplecharacteristics><width>1080</width><height>1920</height></samplecharacteristics>"),
                  std::string::npos);
        // A square shape must leave the document exactly as it is when no shapes are passed.
        if (std::string(c.otio).empty()) {
            EXPECT_EQ(xml, to_xmeml(three_clips(), kMap));
        }
        const json::Value tl = json::parse(to_otio(three_clips(), kMap, shapes));
        for (const auto& clip : tl["tracks"]["children"][0]["children"]) {
            const json::Value& meta = clip["metadata"]["zorv"];
            // The encoded ampersand occurs only in A's URL, so it tells the two sources apart.
            const bool a = clip["media_reference"]["target_url"].get<std::string>().find("a%26b") != std::string::npos;
            const std::string want = a ? c.otio : "";
            // A missing key reads as an empty text, so this also proves that B's clip and square
            // sources carry no pixel aspect.
            EXPECT_EQ(meta.value("pixel_aspect", std::string()), want);
        }
    }
}

TEST(ExchangeXml, ControlCharactersNeverBreakTheDocument) {
    // XML 1.0 allows only tab, line feed and carriage return among the characters below U+0020,
    // and escaping does not make the others legal. They therefore have to be dropped. One is
    // planted in the project id, one in the shot name and one in the reason.
    EDL edl("p\x01", "V001", "t");
    Clip c(0, "hook", "S\x02", "a.mp4", 0.0, 1.0, 0.0);
    c.reason = "bad\x1b[31m note\ttab";
    edl.timeline = {c};
    pugi::xml_document doc;
    const auto parsed = doc.load_string(to_xmeml(edl, {}).c_str());
    ASSERT_TRUE(parsed) << parsed.description();
    // Only the escape character itself goes: the "[31m" after it is plain text and stays, and so
    // does the tab.
    EXPECT_STREQ(doc.select_node("//mastercomment1").node().child_value(), "bad[31m note\ttab");
}

}  // namespace
}  // namespace plinvar::exchange
