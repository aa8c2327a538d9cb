// Sound-effect marks: where the loudness of a reference's sound jumps.
#include <algorithm>
#include <stdexcept>

#include "core/num.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "library/library.hpp"
#include "media/ffmpeg_paths.hpp"
#include "media/ffmpeg_run.hpp"

namespace plinvar::library {

namespace {

// A captured run of digits and dots as a number; "1.2.3" and "." are no numbers.
double decimal(std::string_view s) {
    const auto dots = std::count(s.begin(), s.end(), '.');
    const bool digit = std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    // std::stod stops at the first character it cannot use, so it would read "1.2.3" as 1.2
    // without complaint; counting the dots first turns such text into an error.
    if (dots > 1 || !digit) throw std::invalid_argument("不是数字：" + std::string(s));
    return std::stod(std::string(s));
}

// The text after `key` up to the first character outside [0-9.] (a leading
// minus allowed when `sign`); empty when none.
std::string_view number_after(std::string_view line, std::string_view key, bool sign) {
    // Just the first occurrence of the key on the line is tried.
    const auto at = line.find(key);
    if (at == std::string_view::npos) return {};
    std::size_t i = at + key.size(), start = i;
    if (sign && i < line.size() && line[i] == '-') ++i;
    const std::size_t digits = i;
    while (i < line.size() && ((line[i] >= '0' && line[i] <= '9') || line[i] == '.')) ++i;
    // A minus with no digits after it counts as no number, so the "-inf" that ffmpeg prints for
    // pure silence comes back empty and that frame gets no level.
    if (i == digits) return {};
    return line.substr(start, i - start);
}

}  // namespace

// Pairs each time with the first readable level that follows it. A new time replaces one still
// waiting, so a frame without a readable level is dropped, and a level with no time waiting is
// ignored.
std::vector<std::pair<double, double>> _sfx_frames(std::string_view printout) {
    std::vector<std::pair<double, double>> frames;
    double now = 0.0;
    bool timed = false;  // a frame's time waits for its level
    for (const auto& line : text::splitlines(printout)) {
        if (auto t = number_after(line, "pts_time:", false); !t.empty()) {
            now = decimal(t);
            timed = true;
            continue;
        }
        if (auto level = number_after(line, "RMS_level=", true); !level.empty() && timed) {
            const bool negative = level.front() == '-';
            const double v = decimal(level.substr(negative ? 1 : 0));
            frames.emplace_back(now, negative ? -v : v);
            timed = false;
        }
    }
    return frames;
}

// A frame is a mark when it is at least SFX_JUMP_DB louder than the median of the SFX_LOOKBACK
// frames before it. The median keeps one loud or quiet frame from shifting the base.
std::vector<double> _sfx_detect(const std::vector<std::pair<double, double>>& frames, double duration) {
    std::vector<double> marks;
    if (frames.size() < SFX_MIN_FRAMES) return marks;
    std::vector<double> window(SFX_LOOKBACK);
    // Starting here gives every tested frame a full window; the frame itself is never part of its
    // own base.
    for (std::size_t i = SFX_LOOKBACK; i < frames.size(); ++i) {
        const auto [t, level] = frames[i];
        // Skips the edges of the clip: with a duration of 10, only times between 0.15 and 9.9
        // count. A duration of 0 leaves no valid time.
        if (!(0.15 < t && t < duration - 0.1)) continue;
        for (std::size_t k = 0; k < SFX_LOOKBACK; ++k) window[k] = frames[i - SFX_LOOKBACK + k].second;
        std::sort(window.begin(), window.end());
        const double base = window[SFX_LOOKBACK / 2];
        if (level - base < SFX_JUMP_DB) continue;
        // The gap is measured from the stored mark, which is already rounded: after a hit at 1.234
        // it runs from 1.23.
        if (!marks.empty() && t - marks.back() < SFX_MIN_GAP) continue;
        marks.push_back(num::round_to(t, 2));
    }
    return marks;
}

std::string _sfx_line(const std::vector<double>& marks) {
    if (marks.empty()) return "    没测到明显的音效落点（可能本来就没配音效）";
    std::vector<std::string> shown;
    // The line lists ten times at most but counts them all: 12 marks give the count 12, ten times
    // and a closing ellipsis.
    for (std::size_t i = 0; i < marks.size() && i < 10; ++i) shown.push_back(num::fixed(marks[i], 1));
    return "    音效落点 " + std::to_string(marks.size()) + " 处：" + text::join(shown, " ") +
           (marks.size() > 10 ? " …" : "");
}

std::vector<double> _sfx_marks(const fs::path& path, double duration, const say::Log& log) {
    std::vector<std::string> cmd{ffmpeg::FFMPEG(), "-v", "error"};
    for (auto& a : ffmpeg::input_args(path)) cmd.push_back(std::move(a));
    // These options come after the input because ffmpeg applies options to the file that follows
    // them. The levels go to standard output through file=-, while the null format discards the
    // audio itself.
    for (const char* a : {"-af", "astats=metadata=1:reset=2,ametadata=print:key=lavfi.astats.Overall.RMS_level:file=-",
                          "-f", "null", "-"})
        cmd.emplace_back(a);
    std::string out;
    try {
        out = ffmpeg::run(cmd, SFX_TIMEOUT).out;
    } catch (const std::exception&) {
        return {};  // no tool, a time-out: no marks, and nothing to say
    }
    return _sfx_read(out, duration, log);
}

std::vector<double> _sfx_read(std::string_view printout, double duration, const say::Log& log) {
    const auto frames = _sfx_frames(printout);
    // Too little sound to judge returns before the log call, so the "no marks" line appears only
    // when enough frames were examined.
    if (frames.size() < SFX_MIN_FRAMES) return {};
    auto marks = _sfx_detect(frames, duration);
    if (log) log(_sfx_line(marks));
    return marks;
}

}  // namespace plinvar::library
