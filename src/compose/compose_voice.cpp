// Voice-over: one synthesised line per voiced caption, placed on the
// timeline, and the captions moved onto their lines.
#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <numeric>

#include "compose/compose_voice.hpp"
#include "core/num.hpp"
#include "core/pool.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_probe.hpp"
#include "model/models_edl.hpp"
#include "services/audio.hpp"

namespace plinvar::compose {

namespace fs = std::filesystem;

// Build_voiceover turns line breaks into blanks while a caption keeps them, so raw texts can
// differ. With runs collapsed, caption "a \n b" and voice line "a   b" both give "a b", which is
// what sync_captions_to_voice looks up.
std::string text_key(std::string_view t) { return text::join(text::split_ws(t), " "); }

// Only the JSON type and its emptiness or zero count: the strings "false" and "0" are true because
// they are not empty, while null falls through to false.
bool truthy(const json::Value& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return false;
}

SpeechEngine default_speech() {
    SpeechEngine e;
    e.synth = [](const std::string& text, const fs::path& cache, const std::optional<std::string>& voice,
                 const std::string& lang) { return audio::tts(text, cache, voice, std::nullopt, lang); };
    e.measure = [](const fs::path& p) { return ffmpeg::audio_duration(p); };
    e.label = [](const std::string& lang, const std::optional<std::string>& voice) {
        return audio::tts_engine(lang, voice);
    };
    return e;
}

namespace {

void say_line(const say::Log& log, const std::string& line) {
    if (log) log(line);
}

// Fixed two decimals, right-aligned in five characters.
std::string t5(double x) { return text::rjust(num::fixed(x, 2), 5); }

// A missing key, a non-string value or a provenance that is no object yields nothing; an empty
// string is passed on as it is.
std::optional<std::string> provenance_voice(const models::EDL& edl) {
    if (!edl.provenance.is_object()) return std::nullopt;
    auto it = edl.provenance.find("voice");
    if (it == edl.provenance.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// What synthesis and measurement gave for one line, errors kept for the
// moment the line is placed.
struct Spoken {
    // When synth_error is set the path stays empty and no measurement was tried. An empty `real`
    // without measure_error means the measurement ran but found no length.
    fs::path path;
    std::exception_ptr synth_error;
    std::optional<double> real;
    std::exception_ptr measure_error;
};

}  // namespace

// Works in two phases: worker threads synthesise and measure all the lines, then one loop places
// them in caption order. `cursor` carries the earliest start left by the previous line, so one
// long line can push later ones behind their captions.
std::vector<models::VoiceOver> build_voiceover(const models::EDL& edl, const fs::path& cache, const say::Log& log,
                                               const SpeechEngine& engine) {
    struct Item {
        double want_start;
        std::string text;
    };
    std::vector<Item> items;
    for (const auto& c : edl.captions) {
        std::string t = c.spoken();
        // Blank captions are left out here, so they neither get a line nor bound the slot of the
        // line before them.
        if (text::strip(t).empty()) continue;
        items.push_back({c.start, text::strip(text::replace_all(t, "\n", " "))});
    }
    std::vector<models::VoiceOver> lines;
    if (items.empty()) return lines;

    const double duration = edl.duration();
    const double limit = duration - VO_TAIL;
    const bool pack =
        edl.provenance.is_object() && edl.provenance.contains("clone_exact") && truthy(edl.provenance["clone_exact"]);
    const std::string lang = edl.output.language;
    const auto voice = provenance_voice(edl);

    // Every line is known up front: synthesise and measure them all at once.
    // Placement below stays strictly in order and discards what follows a stop.
    const auto spoken = pool::map_ordered<Spoken>(
        items.size(),
        [&](std::size_t i, const say::Log&) {
            Spoken s;
            try {
                s.path = engine.synth(items[i].text, cache, voice, lang);
            } catch (...) {
                s.synth_error = std::current_exception();
                return s;
            }
            try {
                s.real = engine.measure(s.path);
            } catch (...) {
                s.measure_error = std::current_exception();
            }
            return s;
        },
        {}, std::max<std::size_t>(1, engine.workers));

    const std::string label = engine.label(lang, voice);
    double cursor = 0.0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::size_t n = i + 1;
        const Item& it = items[i];
        const Spoken& sp = spoken[i];
        // A failed synthesis ends placement but keeps the lines already placed; the caller gets a
        // shorter list, not an exception.
        if (sp.synth_error) {
            std::string msg;
            try {
                std::rethrow_exception(sp.synth_error);
            } catch (const std::exception& e) {
                msg = e.what();
            } catch (...) {
                msg = "未知错误";
            }
            say_line(log, "    ⚠ 旁白生成失败（跳过剩余）：" + msg);
            break;
        }
        // Unlike a synthesis failure this reaches the caller, though only if placement gets as far
        // as this line.
        if (sp.measure_error) std::rethrow_exception(sp.measure_error);
        // Only this line is dropped. The cursor stays put, so the next line can use the time.
        if (!sp.real || *sp.real <= 0.0) {
            say_line(log, "    ⚠ 量不出旁白 " + std::to_string(n) + " 的长度，跳过这句");
            continue;
        }
        const double real = *sp.real;
        // Packed lines ignore their caption's time and follow one another; otherwise a line waits
        // for its caption but never starts before the cursor.
        const double start = pack ? cursor : std::max(it.want_start, cursor);
        double base = 1.0;
        if (lang.rfind("zh", 0) == 0 && label.rfind("volc", 0) != 0) base = VO_BASE_TEMPO_ZH;
        const double next_start = i + 1 < items.size() ? items[i + 1].want_start : limit;
        const double slot = next_start - start - VO_GAP;
        double tempo = base;
        // With start 2.0 and the next caption at 5.0 the slot is 2.55 s. A 2.7 s line plays at
        // about 1.06× and fits; a 3.0 s line would need 1.18×, is held at 1.08×, ends near 4.78
        // and makes the next line start at about 5.23. Slots of 0.3 s or less, negative ones
        // included, are left alone because the ratio would be meaningless.
        if (!pack && slot > 0.3 && real / base > slot) {
            tempo = std::max(base, std::min({VO_MAX_TEMPO, VO_SLOT_MAX_TEMPO, real / slot}));
            if (tempo > 1.005)
                say_line(log, "    · 第 " + std::to_string(n) + " 句加速 " + num::fixed(tempo, 2) + "× 跟上画面（" +
                                  num::fixed(real, 2) + "s → " + num::fixed(real / tempo, 2) + "s，本段 " +
                                  num::fixed(slot, 2) + "s）");
        }
        // The end of the picture permits more speed than a slot does. With limit 29.7 and start
        // 27.0, a 3.0 s line fits at 1.11×, but a 3.3 s line at 1.15× still ends near 29.87,
        // beyond the 0.05 s of slack, so it and all later lines are dropped. The 0.01 floor keeps
        // the division valid when start is at or past the limit.
        if (!pack && start + real / tempo > limit) {
            const double need = std::max(limit - start, 0.01);
            tempo = std::max(tempo, std::min(VO_MAX_TEMPO, real / need));
            if (start + real / tempo > limit + 0.05) {
                say_line(log, "    ⚠ 时长不够，最后 " + std::to_string(items.size() - i) + " 句旁白没放进去（画面 " +
                                  num::fixed(duration, 1) + "s，说不完）");
                break;
            }
            say_line(log, "    · 第 " + std::to_string(n) + " 句轻微加速 " + num::fixed(tempo, 2) + "× 以放进片长");
        }
        const double played = real / tempo;
        // Only the stored times are rounded; the cursor below advances by the exact values, so
        // rounding errors do not add up over many lines.
        models::VoiceOver vo(it.text, num::round_to(start, 2), num::round_to(start + played, 2));
        vo.lang = lang;
        vo.path = sp.path.string();
        vo.gain_db = -1.0;
        vo.tempo = num::round_to(tempo, 3);
        vo.tts_model = label;
        lines.push_back(std::move(vo));
        cursor = start + played + (pack ? VO_PACK_GAP : VO_GAP);

        // Negative when packing puts a line ahead of its caption; only lateness is reported.
        const double drift = start - it.want_start;
        std::string line = "    · 旁白" + std::to_string(n) + " " + t5(start) + "-" + t5(start + played) + " (" +
                           num::fixed(played, 2) + "s";
        if (tempo != 1.0) line += " @" + num::fixed(tempo, 2) + "×";
        line += ")";
        if (drift > 0.05) line += "  ⟶ 比字幕晚 " + num::fixed(drift, 2) + "s";
        line += "  「" + text::left(it.text, 36) + "」";
        say_line(log, line);
    }
    return lines;
}

int sync_captions_to_voice(models::EDL& edl, const say::Log& log) {
    if (edl.voiceover.empty() || edl.captions.empty()) return 0;
    std::map<std::string, const models::VoiceOver*> by_text;
    // The pointers refer into edl.voiceover, so that vector must not change while the map is in
    // use.
    for (const auto& v : edl.voiceover) by_text[text_key(v.text)] = &v;  // the last line of a text wins

    int moved = 0;
    for (auto& c : edl.captions) {
        auto hit = by_text.find(text_key(c.spoken()));
        // A caption without a matching line keeps its times but still takes part in the overlap
        // pass below.
        if (hit == by_text.end()) continue;
        const double start = std::max(0.0, hit->second->start);
        // A line at 4.00-4.50 would hold its caption until 4.85, but the minimum length extends it
        // to 5.10.
        const double end = std::max(hit->second->end + CAPTION_HOLD, start + CAPTION_MIN);
        if (std::abs(start - c.start) > 0.05 || std::abs(end - c.end) > 0.05) ++moved;
        c.start = num::round_to(start, 2);
        c.end = num::round_to(end, 2);
    }

    // Sorting positions instead of the captions leaves the list order of the EDL untouched.
    std::vector<std::size_t> order(edl.captions.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return edl.captions[a].start < edl.captions[b].start; });
    for (std::size_t k = 0; k + 1 < order.size(); ++k) {
        auto& a = edl.captions[order[k]];
        const auto& b = edl.captions[order[k + 1]];
        // A caption at 2.00-4.00 followed by one at 3.50 is cut to 3.42. The 0.4 s minimum takes
        // precedence over the gap when the next start is very close.
        if (a.end > b.start - CAPTION_GAP) a.end = num::round_to(std::max(a.start + 0.4, b.start - CAPTION_GAP), 2);
    }
    // The last caption by start time, which need not be the last in the list; back() is valid
    // because empty captions returned early.
    auto& last = edl.captions[order.back()];
    last.end = num::round_to(std::min(last.end, edl.duration()), 2);

    if (moved > 0) say_line(log, "    · 字幕跟随旁白重排 " + std::to_string(moved) + " 条（消除累积漂移）");
    return moved;
}

}  // namespace plinvar::compose
