// What a reader's complaint about a file means for the user.
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "media/ffmpeg_error.hpp"
#include "support/media_gen.hpp"
#include "support/temp_dir.hpp"

namespace plinvar::ffmpeg {
namespace {

// A missing moov atom is ambiguous: the same tool text means an incomplete file for cut.mp4 but no
// video at all for text.mp4, so the file is examined as well. With an empty path the text alone
// decides, and it falls back to the incomplete-file words.
TEST(UnreadableWords, SaysWhatIsWrongWithTheFile) {
    testing::TempDir dir("words");
    const auto cut = testing::make_half_video(dir / "cut.mp4", false);
    files::write_atomic(dir / "text.mp4", "这不是视频，只是改了名字的文字");
    const std::string no_index = "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55] moov atom not found\nx: Invalid data found";
    struct Case {
        std::string tool_text;
        std::filesystem::path file;
        std::string words;
    };
    // The last row matches no known phrase and pins the general fallback, so unfamiliar tool text
    // still gives the user a sentence.
    const std::vector<Case> cases = {
        {no_index, cut, "文件不完整（像是没拷完，或录制时中断了），换一份完整的原片"},
        {no_index, dir / "text.mp4", "不是视频文件（或者已经损坏）"},  // named .mp4, never was one
        {no_index, {}, "文件不完整（像是没拷完，或录制时中断了），换一份完整的原片"},
        {"a.ts: Invalid data found when processing input", {}, "不是视频文件（或者已经损坏）"},
        {"a.mp4: Permission denied", {}, "没有权限读这个文件"},
        {"a.mp4: No such file or directory", {}, "文件不存在"},
        {"[h264 @ 0x1] partial file", {}, "文件不完整（像是没拷完，或录制时中断了），换一份完整的原片"},
        {"something else entirely", {}, "文件读不出来，可能已经损坏"},
    };
    for (const auto& c : cases) EXPECT_EQ(unreadable_words(c.tool_text, c.file), c.words) << c.tool_text;
}

}  // namespace
}  // namespace plinvar::ffmpeg
