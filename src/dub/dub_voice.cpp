// The whole English script voiced in one synthesis (so tone and pace run on
// from sentence to sentence), and each sentence found again in that recording.
#include <algorithm>
#include <string>
#include <vector>

#include "core/num.hpp"
#include "core/text.hpp"
#include "dub/dub.hpp"
#include "media/ffmpeg_probe.hpp"
#include "services/audio.hpp"

namespace plinvar::dub {

using json::Value;

// Voices the non-empty English lines as one newline-joined text and works out where each line lies
// in the recording. slice_by_sentence transcribes that recording and passes its words to _slice,
// which moves a cursor through them line by line. Voicing and slicing must get the same lines in
// the same order, because the cursor expects sentences to be spoken in array order. An empty voice
// name counts as no choice.
fs::path voice_whole(const Value& lines, const fs::path& cache, const say::Log& log,
                     const std::optional<std::string>& voice) {
    std::vector<std::string> texts;
    for (const auto& l : lines) {
        std::string en = l.at("en").get<std::string>();
        if (!en.empty()) texts.push_back(std::move(en));
    }
    const std::string script = text::join(texts, "\n");
    fs::create_directories(cache);
    std::optional<std::string> voice_id;
    if (voice && !voice->empty()) voice_id = voice;
    fs::path whole = audio::tts(script, cache, voice_id);
    double seconds = ffmpeg::audio_duration(whole).value_or(0.0);
    const int words = _words(script);
    say::emit(log, "    整篇配音一次生成：" + std::to_string(words) + " 词 · " + num::fixed(seconds, 1) + "s （" +
                       num::fixed(words / std::max(seconds, 0.1), 1) + " 词/秒）");
    return whole;
}

// Reduces script and transcript words to a common form of ASCII letters and digits, so "Don't,"
// and "dont" compare equal. A lone dash becomes empty.
std::string norm(std::string_view s) {
    std::string out;
    for (char c : text::lower(s))
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
    return out;
}

namespace {

std::string word_text(const Value& w) {
    auto it = w.find("text");
    if (it == w.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

// A word's time; missing, null, zero and unreadable values count as 0.0.
double word_time(const Value& w, const char* key) {
    auto it = w.find(key);
    if (it == w.end()) return 0.0;
    if (it->is_number()) return it->get<double>();
    if (it->is_string()) return num::parse_float(it->get<std::string>()).value_or(0.0);
    return 0.0;
}

}  // namespace

Value _slice(const Value& words, const Value& lines, const say::Log& log) {
    std::vector<const Value*> rec;
    if (words.is_array())
        for (const auto& w : words)
            if (w.is_object() && !text::strip(word_text(w)).empty()) rec.push_back(&w);
    // With no words heard the result is an empty array, which place reads as no cut for any line.
    if (rec.empty()) return Value::array();
    const long long n = static_cast<long long>(rec.size());

    std::vector<std::vector<std::string>> tokens;
    for (const auto& l : lines) {
        std::vector<std::string> t;
        for (const auto& piece : text::split_ws(l.at("en").get<std::string>()))
            if (std::string k = norm(piece); !k.empty()) t.push_back(std::move(k));
        tokens.push_back(std::move(t));
    }
    std::vector<std::string> heard;
    for (const auto* w : rec) heard.push_back(norm(word_text(*w)));

    Value out = Value::array();
    long long c = 0, matched = 0, cut = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& t = tokens[i];
        if (t.empty()) {
            // The null holds the line's position, since place pairs cuts with lines by position.
            // The cursor stays put because nothing was spoken.
            out.push_back(nullptr);
            continue;
        }
        // Used when the first word isn't found within SNAP words of the cursor: the sentence is
        // assumed to start where the last one ended, clamped to the final word.
        long long s = std::min(c, n - 1);
        for (long long j = std::max(0LL, c - SNAP); j < std::min(n, c + SNAP + 1); ++j) {
            if (heard[j] == t[0]) {  // the lower index wins, even before the cursor
                s = j;
                ++matched;
                break;
            }
        }
        // Only the first word is matched; the end comes from the word count. A start at 40 with 6
        // tokens ends at 45 and puts the cursor at 46. If the transcript split words differently,
        // the next line's search can make up the drift.
        const long long e = std::min(s + static_cast<long long>(t.size()) - 1, n - 1);
        const double start = word_time(*rec[s], "start");
        double end = word_time(*rec[e], "end");
        // Missing or unreadable times count as 0.0, so an end at or before the start is replaced
        // to keep the cut's length positive.
        if (end <= start) end = start + 0.4;
        Value piece = Value::object();
        piece["index"] = lines[i].at("index");
        piece["start"] = start;
        piece["end"] = end;
        out.push_back(std::move(piece));
        ++cut;
        c = e + 1;
    }
    say::emit(log, "    整篇切成 " + std::to_string(cut) + "/" + std::to_string(lines.size()) + " 句（" +
                       std::to_string(matched) + " 句对上了首词）");
    return out;
}

Value slice_by_sentence(const fs::path& whole, const Value& lines, const say::Log& log) {
    const audio::Transcription heard = audio::transcribe(whole, "eng");
    return _slice(heard.words, lines, log);
}

}  // namespace plinvar::dub
