#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/files.hpp"
#include "dub/dub.hpp"
#include "dub_fixture.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_run.hpp"

namespace plinvar::dub {
namespace {

using json::Value;
using namespace testing;

TEST(DubStore, WorkFolderIsKeyedByNameAndContent) {
    TempDir tmp("plinvar_dub_store");
    const std::string prefix = "abcdefghijklmnopqrstuvwx";  // 24 characters
    files::write_atomic(tmp / (prefix + "_one.mp4"), "first video");
    files::write_atomic(tmp / (prefix + "_two.mp4"), "second video");
    fs::create_directories(tmp / "copy");
    files::write_atomic(tmp / "copy" / (prefix + "_one.mp4"), "first video");

    const fs::path a = work_folder(tmp / "work", tmp / (prefix + "_one.mp4"));
    const fs::path b = work_folder(tmp / "work", tmp / (prefix + "_two.mp4"));
    EXPECT_EQ(a.parent_path(), tmp / "work" / "dub");
    EXPECT_EQ(a.filename().string().substr(0, 25), prefix + "-");
    // 24 characters of the name, a hyphen and 8 more characters that differ with the content.
    EXPECT_EQ(a.filename().string().size(), 33u);
    EXPECT_NE(a, b);  // a shared 24-character prefix: two folders
    EXPECT_EQ(work_folder(tmp / "work", tmp / "copy" / (prefix + "_one.mp4")), a);  // same bytes: same folder

    // A replaced video (same name, new bytes) gets a folder of its own.
    files::write_atomic(tmp / (prefix + "_one.mp4"), "first video, cut again");
    EXPECT_NE(work_folder(tmp / "work", tmp / (prefix + "_one.mp4")), a);
    // Cut by characters, not bytes.
    files::write_atomic(tmp / "换声测试的片子名字很长很长很长很长很长很长很长很长很长.mp4", "x");
    // These characters take three bytes each in UTF-8, so 24 of them plus the hyphen make 73
    // bytes; a cut at 24 bytes would keep just eight.
    EXPECT_EQ(work_folder(tmp / "w", tmp / "换声测试的片子名字很长很长很长很长很长很长很长很长很长.mp4")
                  .filename()
                  .string()
                  .substr(0, 73),
              "换声测试的片子名字很长很长很长很长很长很长很长很-");
}

TEST(DubStore, OutputNamesNeverTakeAnotherVideosDub) {
    TempDir tmp("plinvar_dub_out");
    const fs::path out = tmp / "output";
    fs::create_directories(out);
    const std::string stem33 = "a-very-long-product-video-name-33";  // 33 characters
    ASSERT_EQ(stem33.size(), 33u);
    const fs::path first_folder = tmp / "f1", second_folder = tmp / "f2";
    fs::create_directories(first_folder);
    fs::create_directories(second_folder);

    const fs::path a = output_path(out, tmp / (stem33 + ".mp4"), "en", first_folder);
    EXPECT_EQ(a, out / "a-very-long-product-video-na_en.mp4");  // the first 28 characters
    files::write_atomic(a, "dub of the first video");
    // This record ties the file to the first video's folder. The second folder has no such entry,
    // so the existing file pushes its output to the _2 name, while the first video gets the same
    // name back.
    remember_output(first_folder, a);

    // Another video with the same first 28 characters: a free name.
    const fs::path b = output_path(out, tmp / "a-very-long-product-video-name-other.mp4", "en", second_folder);
    EXPECT_EQ(b, out / "a-very-long-product-video-na_en_2.mp4");
    files::write_atomic(b, "dub of the second");
    remember_output(second_folder, b);
    // Each video's new dub replaces its own file.
    EXPECT_EQ(output_path(out, tmp / (stem33 + ".mp4"), "en", first_folder), a);
    EXPECT_EQ(output_path(out, tmp / "a-very-long-product-video-name-other.mp4", "en", second_folder), b);
    EXPECT_EQ(output_path(out, tmp / "short.mov", "fr", second_folder), out / "short_fr.mp4");
    // Controls and bidi marks of the source name are dropped.
    EXPECT_EQ(output_path(out, tmp / "ad\u202e4pm\u0085\x7f.mov", "fr", second_folder), out / "ad4pm_fr.mp4");
    // Remembering the same file again adds nothing.
    remember_output(first_folder, a);
    EXPECT_EQ(read_store(first_folder / OUTPUTS_STORE).size(), 1u);
}

TEST(DubStore, LanguageCodes) {
    for (const char* good : {"en", "fr", "zh_CN", "en-US"}) EXPECT_TRUE(language_ok(good)) << good;
    // The language ends up in file names such as short_fr.mp4, so separators, blanks and overlong
    // codes are refused. The explicit length 3 keeps the NUL inside the string; without it the
    // value would end at "a".
    for (const std::string& bad : {std::string("../x"), std::string("a/b"), std::string(""), std::string("a\0b", 3),
                                   std::string(300, 'e'), std::string("en us")})
        EXPECT_FALSE(language_ok(bad)) << bad;
}

TEST(DubStore, SpeechTrackIsRemadeWhenEmptyAndKeptOnlyWhenWritten) {
    TempDir tmp("plinvar_dub_track");
    // An existing but empty track counts as missing and is extracted again.
    files::write_atomic(tmp / "src.mp3", "");
    const fs::path track = speech_track(stereo_clip(), tmp.path());
    EXPECT_EQ(track, tmp / "src.mp3");
    EXPECT_NEAR(ffmpeg::audio_duration(track).value(), 3.0, 0.1);
    const auto size = fs::file_size(track);
    // A non-empty track is reused without a run.
    Tools never;
    // A throwing runner turns any attempt to extract again into a test failure.
    never.run = [](const std::vector<std::string>&, double) -> ffmpeg::RunResult { throw std::logic_error("ran"); };
    EXPECT_EQ(speech_track(stereo_clip(), tmp.path(), never), track);
    EXPECT_EQ(fs::file_size(track), size);

    // A failed extraction leaves nothing behind, not even its temporary file.
    TempDir other("plinvar_dub_track");
    Tools failing;
    failing.run = [](const std::vector<std::string>& cmd, double) {
        files::write_atomic(cmd.back(), "half a file");
        ffmpeg::RunResult r;
        r.code = 1;
        return r;
    };
    // A partial src.mp3 left here would be non-empty, and the next call would reuse it as a
    // finished track.
    EXPECT_THROW(speech_track(stereo_clip(), other.path(), failing), ffmpeg::FfmpegError);
    EXPECT_TRUE(fs::is_empty(other.path()));
}

TEST(DubStore, ANewTranscriptDropsTheOldTranslations) {
    SpeechStandin speech;
    TempDir tmp("plinvar_dub_script");
    // video.mp4 is not created in this test; the non-empty src.mp3 takes the place of an
    // extraction.
    files::write_atomic(tmp / "src.mp3", files::read_bytes(tone_mp3()));
    // Translations in two languages, one of them empty, show that the removal goes by file name
    // and not by language or content; placed.json does not follow the pattern and stays.
    write_store(tmp / "lines_en.json", Value::array({Value{{"en", "old"}}}));
    write_store(tmp / "lines_fr.json", Value::array());
    files::write_atomic(tmp / "placed.json", "[]");
    speech.srv.push(json_reply(stt_words({{"你好。", 0.2, 1.0}})));
    const Value script = transcribe_script(tmp / "video.mp4", tmp.path(), "zho");
    ASSERT_EQ(script.size(), 1u);
    EXPECT_EQ(script[0]["text"], "你好。");
    EXPECT_EQ(files::read_text(tmp / "src_script.json"), json::to_text(script, 1));
    EXPECT_FALSE(fs::exists(tmp / "lines_en.json"));
    EXPECT_FALSE(fs::exists(tmp / "lines_fr.json"));
    EXPECT_TRUE(fs::exists(tmp / "placed.json"));
    EXPECT_NE(speech.srv.last().body.find("name=\"language_code\"\r\n\r\nzho\r\n"), std::string::npos);
}

}  // namespace
}  // namespace plinvar::dub
