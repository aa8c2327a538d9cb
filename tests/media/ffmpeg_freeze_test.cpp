#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/ffmpeg_measure_detail.hpp"

namespace ff = plinvar::ffmpeg;

namespace {

// Pictures 0.1 s apart (time base 1/1000) of 100000 samples each, so the
// rules' freeze noise allows a difference of 76800. Each picture stands at a
// place on a line and differs from another by their distance: pictures at one
// place are frozen, a step past the cap is a cut. The freeze check holds the
// pictures from `held` back (none when 0) for exact differences.
ff::FrameScan line_of(const std::vector<std::int64_t>& place, std::size_t held) {
    ff::FrameScan scan;
    scan.tb_num = 1;
    scan.tb_den = 1000;
    scan.all_pixels = 100000;
    scan.sad_cap = 2 * 76800 + 2;
    for (std::size_t k = 0; k < place.size(); ++k) {
        scan.pts.push_back(static_cast<long long>(k) * 100);
        std::array<std::uint64_t, ff::FrameScan::kBack> sad{};
        for (std::size_t j = 0; j < sad.size(); ++j) {
            if (k < j + 1) {
                sad[j] = ff::FrameScan::kAbove;
                continue;
            }
            const std::int64_t d = place[k] - place[k - 1 - j];
            const auto diff = static_cast<std::uint64_t>(d < 0 ? -d : d);
            sad[j] = diff > scan.sad_cap ? ff::FrameScan::kAbove : diff;
        }
        scan.sad.push_back(sad);
    }
    auto distance = [&](std::size_t a, std::size_t b) {
        const std::int64_t d = place[a] - place[b];
        const auto diff = static_cast<std::uint64_t>(d < 0 ? -d : d);
        return diff > scan.sad_cap ? ff::FrameScan::kAbove : diff;
    };
    ff::detail::FreezeTracker tracker;
    for (std::size_t k = 0; k < place.size(); ++k)
        tracker.add(scan.sad[k], scan.all_pixels, scan.sad_cap, [&](std::size_t open) -> std::optional<std::uint64_t> {
            if (k - open > held) return std::nullopt;
            return distance(k, open);
        });
    scan.thaw = tracker.finish();
    return scan;
}

std::vector<std::int64_t> drift(std::int64_t step, int n) {
    std::vector<std::int64_t> v;
    for (int i = 0; i < n; ++i) v.push_back(i * step);
    return v;
}

// n pictures that each move far from the one before, from `from` on.
std::vector<std::int64_t> moving(std::int64_t from, int n) {
    std::vector<std::int64_t> v;
    for (int i = 0; i < n; ++i) v.push_back((from + i) * 1'000'000);
    return v;
}

std::vector<std::int64_t> operator+(std::vector<std::int64_t> a, const std::vector<std::int64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::int64_t> held(std::int64_t place, int n) { return std::vector<std::int64_t>(n, place); }

constexpr const char* kStart = "lavfi.freezedetect.freeze_start: ";
constexpr const char* kDuration = "lavfi.freezedetect.freeze_duration: ";
constexpr const char* kEnd = "lavfi.freezedetect.freeze_end: ";

std::string freeze(const std::string& start, const std::string& duration, const std::string& end) {
    return kStart + start + "\n" + kDuration + duration + "\n" + kEnd + end + "\n";
}
std::string still_at_end(const std::string& start) { return kStart + start + "\n"; }

}  // namespace

// The freeze check read from the differences a whole-file scan kept: a
// stretch is reported once it has stood still for the rules' minimum, ends at
// the first picture that moves, and one still frozen at the span's end has no
// end; differences that cannot tell frozen from moving are measured exactly
// while the reference is held, else give no verdict.
TEST(FreezeReport, FreezesReadFromKeptDifferences) {
    struct Case {
        const char* what;
        std::vector<std::int64_t> places;
        std::size_t first = 0;  // the span's first picture; its time is the span's 0
        std::optional<std::string> report;
        std::size_t held = 64;
        std::size_t last = ~std::size_t{0};  // the span's last picture, when not the line's
    };
    const std::vector<Case> cases = {
        {"nothing stands still", moving(1, 20), 0, ""},
        {"frozen from the span's first picture", held(0, 8) + moving(1, 12), 0, freeze("0", "0.8", "0.8")},
        {"frozen to the span's last picture", moving(1, 12) + held(0, 8), 0, still_at_end("1.2")},
        {"frozen from edge to edge", held(0, 20), 0, still_at_end("0")},
        {"shorter than the minimum", moving(1, 5) + held(0, 4) + moving(10, 11), 0, ""},
        {"exactly the minimum", moving(1, 5) + held(0, 5) + moving(10, 10), 0, freeze("0.5", "0.5", "1")},
        {"two freezes", held(0, 6) + moving(1, 6) + held(-5, 8), 0, freeze("0", "0.6", "0.6") + still_at_end("1.2")},
        // A freeze that began before the span counts from the span's first picture.
        {"begun before the span, long enough in it", moving(1, 3) + held(0, 9) + moving(10, 8), 5,
         freeze("0", "0.7", "0.7")},
        {"begun before the span, too short in it", moving(1, 3) + held(0, 6) + moving(10, 11), 5, ""},
        // Each step is small enough to be frozen, but the picture four back
        // may be anywhere from 0 to 80000 away: told by the exact difference
        // from the held reference, else the span must be measured itself.
        {"slow drift", std::vector<std::int64_t>{0, 40000, 40000, 40000, 80000} + moving(10, 15), 0, ""},
        {"slow drift, reference let go", std::vector<std::int64_t>{0, 40000, 40000, 40000, 80000} + moving(10, 15), 0,
         std::nullopt, 3},
        // A new reference every eighth picture, each held long enough to freeze.
        {"slower drift", drift(10000, 20) + moving(10, 4), 0, freeze("0", "0.8", "0.8") + freeze("0.8", "0.8", "1.6")},
        {"slower drift, from its middle", drift(10000, 20) + moving(10, 4), 5,
         freeze("0", "0.8", "0.8") + freeze("0.8", "0.7", "1.5")},
        // Still pictures stay possible references only so long: past that
        // the span is measured itself, up to it the scan tells.
        {"longer still than kept open", held(0, 1100), 0, std::nullopt},
        {"still up to what is kept open", held(0, 1100), 0, still_at_end("0"), 64, ff::detail::FreezeTracker::kMaxOpen},
    };
    for (const auto& c : cases) {
        const ff::FrameScan scan = line_of(c.places, c.held);
        std::vector<std::size_t> frames;
        for (std::size_t k = c.first; k < c.places.size() && k <= c.last; ++k) frames.push_back(k);
        const long long shift = -static_cast<long long>(c.first) * 100;
        EXPECT_EQ(ff::detail::freeze_report(scan, frames, shift), c.report) << c.what;
    }
}
