// The edit listing: one finished EDL written into the progress log, line by
// line, so a person can read what was cut without opening any file.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>

#include "compose/compose_listing.hpp"
#include "compose/compose_timing.hpp"
#include "compose/compose_voice.hpp"
#include "core/num.hpp"
#include "core/text.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"

namespace plinvar::compose {

namespace {

// One decimal, right-aligned in five characters (longer values whole).
std::string tf(double x) { return text::rjust(num::fixed(x, 1), 5); }

// Shortest round-trip form with at least one digit after the point.
std::string shortest(double x) {
    // "2" becomes "2.0" and "1.25" stays. The letter n in the search set keeps "nan" and "inf"
    // from getting a ".0".
    std::string s = num::repr(x);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

}  // namespace

// Without a log there is no output at all, so the work is skipped. The manifest is optional;
// without it the shot descriptions and the list of unused sources are left out.
void log_edl(const models::EDL& edl, const models::ShotManifest* manifest, const say::Log& log) {
    if (!log) return;
    std::map<std::string, const models::Shot*> shots;
    if (manifest)
        for (const auto& s : manifest->shots) shots[s.shot_id] = &s;  // the later shot of an id wins

    log("    ── 剪辑明细 " + edl.variant_id + " · " + edl.template_id + " · " + edl.output.aspect + " · " +
        num::fixed(edl.duration(), 1) + "s ──");

    // Goes through indexes in the order start_order gives, so the EDL's own clip order stays as it
    // is.
    for (std::size_t i : start_order(edl.timeline)) {
        const auto& c = edl.timeline[i];
        std::string desc;
        if (auto it = shots.find(c.source_shot);
            it != shots.end() && it->second->caption && !it->second->caption->empty())
            desc = "「" + *it->second->caption + "」";
        std::vector<std::string> tags;
        if (c.transition_in.type != "cut") tags.push_back("转场=" + c.transition_in.type);
        if (c.stabilize.on) tags.push_back("防抖");
        if (c.reframe.fill != "crop_only") tags.push_back("填充=" + c.reframe.fill);
        // A difference of up to 0.01 from normal speed gets no tag. The number printed is the
        // stored speed field.
        if (std::abs(c.play_speed() - 1.0) > 0.01) tags.push_back("变速×" + shortest(c.speed));
        // The second time is start plus the source span, as stored.
        log("      [" + tf(c.timeline_start) + "-" + tf(c.timeline_start + (c.out - c.in_)) + "] " +
            text::ljust(c.role, 8) + " " + text::ljust(text::left(c.source_file, 26), 28) + " 取 " + tf(c.in_) + "-" +
            tf(c.out) + "s " + text::join(tags, " "));
        if (!desc.empty()) log("                 " + text::left(desc, 66));
    }

    if (!edl.captions.empty()) {
        std::set<std::string> voiced;
        // Both sides go through text_key, so a caption is marked as voiced when its shown text has
        // the same key as some voice line.
        for (const auto& v : edl.voiceover) voiced.insert(text_key(v.text));
        log("    ── 字幕 " + std::to_string(edl.captions.size()) + " 条 ──");
        for (const auto& c : edl.captions)
            log("      [" + tf(c.start) + "-" + tf(c.end) + "] " +
                (voiced.count(text_key(c.text)) ? "♪" : "（无配音）") + " " + text::left(c.text, 58));
    }

    if (!edl.voiceover.empty()) {
        log("    ── 旁白 " + std::to_string(edl.voiceover.size()) + " 句 ──");
        // Empty until the first line has been printed, since that one has nothing before it to
        // overlap.
        std::optional<double> prev_end;
        for (const auto& v : edl.voiceover) {
            std::string warn;
            // The small margin keeps rounding noise from counting as an overlap. If the line
            // before ends at 3.20 and this one starts at 3.05, the warning says 0.15s.
            if (prev_end && v.start < *prev_end - 0.000001)
                warn = "  ⚠ 与上一句重叠 " + num::fixed(*prev_end - v.start, 2) + "s";
            // Tempos within 0.005 of 1.0 are left out; 1.08 prints as " @1.08×".
            const std::string tempo = std::abs(v.tempo - 1.0) < 0.005 ? "" : " @" + num::fixed(v.tempo, 2) + "×";
            log("      [" + tf(v.start) + "-" + tf(v.end) + "]" + tempo + " " + text::left(text_key(v.text), 52) +
                warn);
            // Each line is compared with the one stored just before it, not with the latest end so
            // far.
            prev_end = v.end;
        }
    }

    if (!edl.overlays.empty()) {
        log("    ── 叠加层 " + std::to_string(edl.overlays.size()) + " 个 ──");
        for (const auto& o : edl.overlays) log("      [" + tf(o.start) + "-" + tf(o.end) + "] " + o.type);
    }

    // Only the file name is printed, without its folder.
    if (edl.music.path && !edl.music.path->empty())
        log("    ── BGM " + std::filesystem::path(*edl.music.path).filename().string() + " " +
            shortest(edl.music.gain_db) + "dB " + (edl.music.ducking ? "带闪避" : "") + " ──");

    if (manifest) {
        // Sets of source files, so a file with several usable shots is listed once at most.
        std::set<std::string> used, usable;
        for (const auto& c : edl.timeline) used.insert(c.source_file);
        for (const auto* s : manifest->usable()) usable.insert(s->source);
        std::vector<std::string> left;
        for (const auto& s : usable)
            if (!used.count(s)) left.push_back(text::left(s, 24));
        // std::set of UTF-8 strings sorts bytewise, which is code point order.
        if (!left.empty()) log("    ── 这条片没用到的素材：" + text::join(left, ", "));
    }
}

}  // namespace plinvar::compose
