#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "media/ffmpeg_measure_detail.hpp"

using plinvar::ffmpeg::detail::Y4mFrames;

namespace {

// A small 4:2:0 stream: 6x4 pictures (24 + 2 * 6 bytes), each filled with
// its own bytes so a misplaced one shows.
struct Stream {
    std::string bytes;
    std::vector<std::string> pictures;
};

Stream small_stream(int count) {
    Stream s;
    s.bytes = "YUV4MPEG2 W6 H4 F30:1 Ip A1:1 C420jpeg XYSCSS=420JPEG\n";
    for (int k = 0; k < count; ++k) {
        std::string pic(36, '\0');
        for (size_t i = 0; i < pic.size(); ++i) pic[i] = static_cast<char>(k * 37 + static_cast<int>(i));
        s.bytes += k == 1 ? "FRAME Ixyz\n" : "FRAME\n";
        s.bytes += pic;
        s.pictures.push_back(pic);
    }
    return s;
}

}  // namespace

// Pictures read straight into the reader's space come out byte for byte as
// pictures fed from a buffer do, whatever the size of each read and whatever
// buffer the receiver hands back for the next picture.
TEST(PictureStream, ReadIntoPlaceGivesThePicturesFedOnes) {
    const Stream s = small_stream(4);
    struct Case {
        const char* what;
        size_t read;    // bytes one read of the pipe returns at most
        bool in_place;  // read into space(), else fed from a buffer
        int give_back;  // what the receiver swaps in: 0 nothing, 1 a used buffer, 2 a larger one
    };
    const std::vector<Case> cases = {
        {"fed, byte by byte", 1, false, 0},      {"fed, whole", 1 << 20, false, 1},
        {"in place, byte by byte", 1, true, 0},  {"in place, 5 at a time", 5, true, 1},
        {"in place, 64 at a time", 64, true, 2}, {"in place, whole", 1 << 20, true, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        std::vector<char> spare;
        Y4mFrames frames([&](std::vector<char>& picture, int w, int h, int cw, int ch) {
            EXPECT_EQ(w * h + 2 * cw * ch, 36) << c.what;
            got.emplace_back(picture.data(), picture.size());
            std::vector<char> back = c.give_back == 0   ? std::vector<char>{}
                                     : c.give_back == 1 ? spare
                                                        : std::vector<char>(100, 'x');
            spare = std::move(picture);
            picture = std::move(back);
        });
        std::vector<char> buffer(c.read);
        for (size_t at = 0; at < s.bytes.size();) {
            std::span<char> into = c.in_place ? frames.space() : std::span<char>(buffer);
            ASSERT_FALSE(into.empty()) << c.what;
            const size_t n = std::min({into.size(), c.read, s.bytes.size() - at});
            std::memcpy(into.data(), s.bytes.data() + at, n);
            frames.feed(std::string_view(into.data(), n));
            at += n;
        }
        EXPECT_EQ(got, s.pictures) << c.what;
    }
}
