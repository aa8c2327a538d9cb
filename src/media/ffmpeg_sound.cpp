// The sound of a span, of many spans of one file in a few runs, and the
// loudness of a whole file.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include "core/num.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_measure.hpp"
#include "media/ffmpeg_measure_detail.hpp"
#include "media/ffmpeg_paths.hpp"
#include "media/ffmpeg_run.hpp"
#include "media/ffmpeg_sounds.hpp"
#include "media/ffmpeg_span.hpp"

namespace plinvar::ffmpeg {

using namespace detail;

namespace {

// The value after `flag` in a read's input, in seconds: 0 without it for a
// seek, nothing for a length (the read goes to the end).
std::optional<double> option_seconds(const std::vector<std::string>& input, std::string_view flag) {
    const auto at = std::find(input.begin(), input.end(), flag);
    if (at == input.end() || at + 1 == input.end()) return flag == "-ss" ? std::optional<double>(0.0) : std::nullopt;
    return num::parse_float(*(at + 1));
}

// A read's input without its seek and length: reads on the key-picture road
// that agree on the rest can share one input, as their sound chains trim by
// the stream's own times whatever the seek.
std::vector<std::string> opening(const std::vector<std::string>& input) {
    std::vector<std::string> out;
    for (size_t i = 0; i < input.size(); ++i) {
        if ((input[i] == "-t" || input[i] == "-ss") && i + 1 < input.size()) {
            ++i;
            continue;
        }
        out.push_back(input[i]);
    }
    return out;
}

// One input that covers every read of `group`: from the earliest seek to
// the furthest end. Nothing when a seek or length does not read.
std::optional<std::vector<std::string>> covering_input(const std::vector<SpanRead>& reads,
                                                       const std::vector<size_t>& group) {
    double from = std::numeric_limits<double>::infinity(), to = 0.0;
    for (const size_t j : group) {
        const auto ss = option_seconds(reads[j].input, "-ss");
        if (!ss) return std::nullopt;
        from = std::min(from, *ss);
        const auto t = option_seconds(reads[j].input, "-t");
        to = std::max(to, t ? *ss + *t : std::numeric_limits<double>::infinity());
    }
    std::vector<std::string> out = opening(reads[group.front()].input);
    const auto path = std::find(out.begin(), out.end(), "-i");
    std::vector<std::string> head;
    if (from > 0) head.insert(head.end(), {"-ss", num::fixed(from, 6)});
    // Rounded up, so the last read is not cut short.
    if (std::isfinite(to)) head.insert(head.end(), {"-t", num::fixed(std::ceil((to - from) * 1e6) / 1e6, 6)});
    out.insert(path, head.begin(), head.end());
    return out;
}

// Where a read's sound chain starts and ends trimming, in the input's own
// times; nothing when it does not start with a trim.
std::optional<std::pair<double, double>> trimmed(const std::string& audio) {
    static constexpr std::string_view kStart = "atrim=start=", kEnd = ":end=";
    if (audio.rfind(kStart, 0) != 0) return std::nullopt;
    size_t at = kStart.size(), end = at;
    while (end < audio.size() && audio[end] != ':' && audio[end] != ',') ++end;
    const auto from = num::parse_float(audio.substr(at, end - at));
    if (!from) return std::nullopt;
    double to = std::numeric_limits<double>::infinity();
    if (audio.compare(end, kEnd.size(), kEnd) == 0) {
        at = end + kEnd.size();
        end = audio.find(',', at);
        const auto t = num::parse_float(audio.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (!t) return std::nullopt;
        to = *t;
    }
    return std::pair{*from, to};
}

// The filters that hand each read of `group` (one input) its own stream,
// labelled prefix + index. Every branch of a split sees the whole input, and
// on a long one with many spans that costs several times the decode; so the
// spans are cut apart with asegment where they can be: a segment starts a
// margin before its span (the cut falls on the sound's frames, not on the
// exact time), and the span's own trim then takes exactly its samples. A
// segment must reach its span's end, so spans too close for one line of
// segments are dealt across a few lines.
std::string split_to_spans(const std::vector<SpanRead>& reads, const std::vector<size_t>& group,
                           const std::string& prefix) {
    constexpr double kMargin = 0.25;
    constexpr size_t kMostLines = 4;
    std::vector<std::pair<std::pair<double, double>, size_t>> order;  // (trim, read)
    for (const size_t j : group) {
        const auto t = trimmed(reads[j].audio);
        if (!t || !(t->first - kMargin > 0.0)) {
            order.clear();
            break;
        }
        order.push_back({*t, j});
    }
    std::sort(order.begin(), order.end());
    size_t lines = 0;
    for (size_t c = 1; c <= kMostLines && !order.empty() && !lines; ++c) {
        bool fits = true;
        for (size_t p = 0; p + c < order.size() && fits; ++p)
            fits = order[p].first.second <= order[p + c].first.first - kMargin;
        if (fits) lines = c;
    }
    std::string out;
    if (!lines) {
        out = "asplit=" + std::to_string(group.size());
        for (const size_t j : group) out += "[" + prefix + std::to_string(j) + "]";
        return out;
    }
    if (lines > 1) {
        out = "asplit=" + std::to_string(lines);
        for (size_t c = 0; c < lines; ++c) out += "[" + prefix + "l" + std::to_string(c) + "]";
        out += ";";
    }
    for (size_t c = 0; c < lines; ++c) {
        if (lines > 1) out += "[" + prefix + "l" + std::to_string(c) + "]";
        std::string times, pads;
        for (size_t p = c; p < order.size(); p += lines) {
            if (!times.empty()) times += '|';
            times += num::fixed(order[p].first.first - kMargin, 6);
            pads += "[" + prefix + std::to_string(order[p].second) + "]";
        }
        // What comes before the line's first span goes nowhere.
        const std::string before = "[" + prefix + "b" + std::to_string(c) + "]";
        out += "asegment=timestamps=" + times + before + pads + ";" + before + "anullsink";
        if (c + 1 < lines) out += ";";
    }
    return out;
}

// How many spans from `first` on go into one run. A run opens at most
// kInputs inputs; spans that share one cost little more than its decode, so
// a run takes more of them.
size_t spans_in_run(const std::vector<SpanRead>& reads, size_t first) {
    constexpr size_t kInputs = 16, kSpans = 256;
    // Spans whose reads start from a key picture and trim their own
    // sound share one input, decoded once from the earliest of them and
    // split, so a file with few key pictures is not decoded from its
    // start for every span; a plain seek's length is its input's, so
    // each of those keeps its own.
    size_t n = 0;
    for (size_t inputs = 0, shared = 0; first + n < reads.size() && n < kSpans; ++n) {
        const bool own = reads[first + n].seek_exact;
        if (own || !shared) {
            if (inputs == kInputs) break;
            ++inputs;
        }
        if (!own) shared = 1;
    }
    return n;
}

// The inputs and graph of one run hearing every read, span k's sound going
// to output [o<k>] with its times moved on by step (k + 1) s.
void add_sound_graph(std::vector<std::string>& cmd, const std::vector<SpanRead>& reads, long long step) {
    const size_t n = reads.size();
    std::string graph;
    size_t inputs = 0;
    std::vector<bool> taken(n, false);
    for (size_t k = 0; k < n; ++k) {
        if (taken[k]) continue;
        std::vector<size_t> group{k};
        if (!reads[k].seek_exact)
            for (size_t j = k + 1; j < n; ++j)
                if (!taken[j] && !reads[j].seek_exact && opening(reads[j].input) == opening(reads[k].input))
                    group.push_back(j);
        auto input = group.size() > 1 ? covering_input(reads, group) : std::optional(reads[k].input);
        if (!input) {
            group = {k};
            input = reads[k].input;
        }
        for (const size_t j : group) taken[j] = true;
        cmd.insert(cmd.end(), input->begin(), input->end());
        if (!graph.empty()) graph += ';';
        const std::string in = "[" + std::to_string(inputs++) + ":a:0]";
        if (group.size() > 1)
            graph += in + split_to_spans(reads, group, "s");
        else
            graph += in;
        for (const size_t j : group) {
            const std::string id = std::to_string(j);
            if (group.size() > 1) graph += ";[s" + id + "]";
            graph +=
                chain({reads[j].audio, "asetpts=PTS+" + std::to_string(step * static_cast<long long>(j + 1)) + "/TB",
                       sound_chain("astats@t" + id)}) +
                "[o" + id + "]";
        }
    }
    cmd.insert(cmd.end(), {"-filter_complex", graph});
    for (size_t k = 0; k < n; ++k) cmd.insert(cmd.end(), {"-map", "[o" + std::to_string(k) + "]", "-f", "null", "-"});
}

// The run's report lines of each of its n spans: astats by its instance
// name, the silence detector by the time its first line gives.
std::vector<std::string> reports_by_span(std::string_view err, size_t n, long long step) {
    std::vector<std::string> reports(n);
    std::map<std::string, size_t, std::less<>> detector_of;  // report prefix -> span
    while (!err.empty()) {
        const size_t nl = err.find('\n');
        const std::string_view line = err.substr(0, nl);
        err = nl == std::string_view::npos ? std::string_view() : err.substr(nl + 1);
        std::optional<size_t> owner;
        if (line.rfind("[astats@t", 0) == 0) {
            if (auto k = num::parse_int(line.substr(9, line.find(' ') - 9));
                k && *k >= 0 && static_cast<size_t>(*k) < n)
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
    return reports;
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
    std::vector<SoundSpan> of_file;
    for (const auto& span : spans) of_file.push_back({src, span});
    return measure_sounds(of_file);
}

std::vector<Measurements> measure_sounds(const std::vector<SoundSpan>& items) {
    std::vector<Span> spans;
    std::vector<double> all_durs;
    std::vector<SpanRead> all_reads;
    const fs::path* checked = nullptr;
    for (const auto& [src, span] : items) {
        if (!checked || *checked != src) detail::refuse_special_file(src);
        checked = &src;
        spans.push_back(span);
        all_durs.push_back(std::max(span.second - span.first, 0.05));
        all_reads.push_back(read_span(src, span.first, all_durs.back()));
    }
    std::vector<Measurements> out;
    for (size_t first = 0, n = 0; first < spans.size(); first += n) {
        n = spans_in_run(all_reads, first);
        // The silence detector names no instance in its reports, so span
        // k's times are moved on by step (k + 1) s after the cut, step being
        // the next whole multiple of 1,000 s above the longest span: its
        // report lines fall within [step (k + 1), step (k + 2)) and so say
        // whose they are, and lengths are unchanged.
        std::vector<std::string> cmd{FFMPEG(), "-nostats", "-v", "info"};
        const std::vector<double> durs(all_durs.begin() + static_cast<std::ptrdiff_t>(first),
                                       all_durs.begin() + static_cast<std::ptrdiff_t>(first + n));
        const std::vector<SpanRead> reads(all_reads.begin() + static_cast<std::ptrdiff_t>(first),
                                          all_reads.begin() + static_cast<std::ptrdiff_t>(first + n));
        double longest = 0.0;
        for (double d : durs)
            if (std::isfinite(d)) longest = std::max(longest, d);
        const long long step = 1000 * (static_cast<long long>(std::min(longest, 1e9) / 1000) + 1);
        add_sound_graph(cmd, reads, step);
        double heard = 0.0;
        for (double d : durs) heard += std::isfinite(d) ? d : 0.0;
        const RunResult r = run(cmd, 300 + heard);
        if (r.code != 0) {
            for (size_t k = 0; k < n; ++k)
                out.push_back(measure_sound(items[first + k].src, spans[first + k].first, spans[first + k].second));
            continue;
        }
        const std::vector<std::string> reports = reports_by_span(r.err, n, step);
        for (size_t k = 0; k < n; ++k) out.push_back(sound_of(parse_measurements(reports[k], durs[k])));
    }
    return out;
}

std::optional<double> loudness(const fs::path& src) {
    detail::refuse_special_file(src);
    auto cmd = input_then(src, {FFMPEG(), "-v", "info"}, {"-vn", "-af", "ebur128=peak=true", "-f", "null", "-"});
    return parse_loudness(run(cmd, 600).err);
}

}  // namespace plinvar::ffmpeg
