// The sound of a span, of many spans of one file in a few runs, and the
// loudness of a whole file.
#include <algorithm>
#include <cmath>
#include <map>

#include "core/num.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_measure_detail.hpp"

namespace plinvar::ffmpeg {

using namespace detail;

namespace {

// A read's input without its length: reads that agree on the rest start at
// the same point and can share one input.
std::vector<std::string> opening(const std::vector<std::string>& input) {
    std::vector<std::string> out;
    for (size_t i = 0; i < input.size(); ++i) {
        if (input[i] == "-t" && i + 1 < input.size()) {
            ++i;
            continue;
        }
        out.push_back(input[i]);
    }
    return out;
}

// Of reads [k, end) with one opening, the input that reads furthest.
const std::vector<std::string>& longest_input(const std::vector<SpanRead>& reads, size_t k, size_t end) {
    size_t best = k;
    double most = -1.0;
    for (size_t j = k; j < end; ++j) {
        const auto& in = reads[j].input;
        const auto t = std::find(in.begin(), in.end(), "-t");
        if (t == in.end() || t + 1 == in.end()) return in;  // to the end
        if (const auto len = num::parse_float(*(t + 1)); len && *len > most) {
            most = *len;
            best = j;
        }
    }
    return reads[best].input;
}

}  // namespace

Measurements measure_sound(const fs::path& src, double start, double end) {
    detail::refuse_special_file(src);
    const double dur = std::max(end - start, 0.05);
    // The same input and sound chain as measure_segment's, so the same samples.
    const SpanRead read = read_span(src, start, dur);
    std::vector<std::string> cmd{FFMPEG(), "-v", "info"};
    cmd.insert(cmd.end(), read.input.begin(), read.input.end());
    cmd.insert(cmd.end(), {"-vn", "-af", chain({read.audio, sound_chain()}), "-f", "null", "-"});
    return sound_of(parse_measurements(run(cmd, 300).err, dur));
}

std::vector<Measurements> measure_sounds(const fs::path& src, const std::vector<Span>& spans) {
    detail::refuse_special_file(src);
    constexpr size_t kPerRun = 16;
    std::vector<Measurements> out;
    for (size_t first = 0; first < spans.size(); first += kPerRun) {
        const size_t n = std::min(kPerRun, spans.size() - first);
        // Each span is read as measure_sound reads it; spans whose reads
        // start from the same key picture share one input, decoded once and
        // split, so a file with few key pictures is not decoded from its start
        // for every span. The silence detector names no instance in its
        // reports, so span k's times are moved on by step (k + 1) s after the
        // cut, step being the next whole multiple of 1,000 s above the longest
        // span: its report lines fall within [step (k + 1), step (k + 2)) and
        // so say whose they are, and lengths are unchanged.
        std::vector<std::string> cmd{FFMPEG(), "-nostats", "-v", "info"};
        std::vector<double> durs;
        std::vector<SpanRead> reads;
        for (size_t k = 0; k < n; ++k) {
            const auto [a, b] = spans[first + k];
            durs.push_back(std::max(b - a, 0.05));
            reads.push_back(read_span(src, a, durs.back()));
        }
        double longest = 0.0;
        for (double d : durs)
            if (std::isfinite(d)) longest = std::max(longest, d);
        const long long step = 1000 * (static_cast<long long>(std::min(longest, 1e9) / 1000) + 1);
        std::string graph;
        size_t inputs = 0;
        for (size_t k = 0; k < n;) {
            size_t end = k + 1;
            // Only reads that trim their own sound: a plain seek's length is its input's.
            while (end < n && !reads[k].seek_exact && !reads[end].seek_exact &&
                   opening(reads[end].input) == opening(reads[k].input))
                ++end;
            const std::vector<std::string>& input = longest_input(reads, k, end);
            cmd.insert(cmd.end(), input.begin(), input.end());
            if (!graph.empty()) graph += ';';
            graph += "[" + std::to_string(inputs++) + ":a:0]";
            if (end - k > 1) {
                graph += "asplit=" + std::to_string(end - k);
                for (size_t j = k; j < end; ++j) graph += "[s" + std::to_string(j) + "]";
            }
            for (size_t j = k; j < end; ++j) {
                const std::string id = std::to_string(j);
                if (end - k > 1) graph += ";[s" + id + "]";
                graph += chain({reads[j].audio, "asetpts=PTS+" + std::to_string(step * static_cast<long long>(j + 1)) + "/TB",
                                sound_chain("astats@t" + id)}) +
                         "[o" + id + "]";
            }
            k = end;
        }
        cmd.insert(cmd.end(), {"-filter_complex", graph});
        for (size_t k = 0; k < n; ++k) cmd.insert(cmd.end(), {"-map", "[o" + std::to_string(k) + "]", "-f", "null", "-"});
        const RunResult r = run(cmd, 300);
        if (r.code != 0) {
            for (size_t k = 0; k < n; ++k)
                out.push_back(measure_sound(src, spans[first + k].first, spans[first + k].second));
            continue;
        }
        std::vector<std::string> reports(n);
        std::map<std::string, size_t, std::less<>> detector_of;  // report prefix -> span
        std::string_view err = r.err;
        while (!err.empty()) {
            const size_t nl = err.find('\n');
            const std::string_view line = err.substr(0, nl);
            err = nl == std::string_view::npos ? std::string_view() : err.substr(nl + 1);
            std::optional<size_t> owner;
            if (line.rfind("[astats@t", 0) == 0) {
                if (auto k = num::parse_int(line.substr(9, line.find(' ') - 9)); k && *k >= 0 && static_cast<size_t>(*k) < n)
                    owner = static_cast<size_t>(*k);
            } else if (line.rfind("[silencedetect @ ", 0) == 0) {
                const std::string_view prefix = line.substr(0, line.find(']') + 1);
                if (auto it = detector_of.find(prefix); it != detector_of.end()) {
                    owner = it->second;
                } else if (auto at = line.find("silence_start:"); at != std::string_view::npos) {
                    const auto t = num::parse_float(text::strip(std::string(line.substr(at + 14))));
                    if (t && *t >= static_cast<double>(step)) {
                        const auto k = static_cast<size_t>(*t / static_cast<double>(step)) - 1;
                        if (k < n) owner = detector_of.emplace(std::string(prefix), k).first->second;
                    }
                }
            }
            if (owner) reports[*owner].append(line).push_back('\n');
        }
        for (size_t k = 0; k < n; ++k) out.push_back(sound_of(parse_measurements(reports[k], durs[k])));
    }
    return out;
}

std::optional<double> loudness(const fs::path& src) {
    detail::refuse_special_file(src);
    auto cmd = input_then(src, {FFMPEG(), "-v", "info"},
                          {"-vn", "-af", "ebur128=peak=true", "-f", "null", "-"});
    return parse_loudness(run(cmd, 600).err);
}

}  // namespace plinvar::ffmpeg
