// The overlay planner: which graphics a cut gets, when, and which captions
// the closing bar replaces.
#include "render/overlays.hpp"

#include <algorithm>

#include "core/num.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "model/market.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"

namespace plinvar::overlays {

namespace {

std::string collapse(std::string_view s) { return text::join(text::split_ws(s), " "); }

// Lets spoken_during find a phrase whatever the spacing on either side.
std::string without_space(std::string_view s) {
    std::string out;
    for (char32_t c : text::to_u32(s))
        if (!text::is_space(c)) text::append_utf8(out, c);
    return out;
}

// The point before any bracketed remark, trimmed, at most `limit` characters.
std::string short_form(std::string_view point, size_t limit) {
    std::string s(point);
    // Each cut works on what the one before left, so the earliest bracket of either width wins. A
    // point that starts with a bracket becomes empty, and the planner skips empty labels.
    if (auto at = s.find("（"); at != std::string::npos) s.resize(at);
    if (auto at = s.find('('); at != std::string::npos) s.resize(at);
    return text::left(text::strip(s), limit);
}

// Both ends are inclusive: a caption ending at 3.0 still falls in a window that starts at 3.0.
bool falls_in(double a, double b, double start, double end) { return b >= start && a <= end; }

std::string window(double start, double end) {
    return "between(t," + num::fixed(start, 2) + "," + num::fixed(end, 2) + ")";
}

}  // namespace

double shown(const models::Clip& clip) {
    const double speed = clip.speed == 0.0 ? 1.0 : clip.speed;
    // Four seconds of source at speed 2 show for 2 seconds. The floor of 0.001 keeps a tiny or
    // negative speed from dividing by nearly zero or turning the length negative.
    return (clip.out - clip.in_) / std::max(0.001, speed);
}

std::set<std::string> numbers(std::string_view s) {
    // The decimal part belongs to the match, so "1.5L" gives "1.5" and not "1" and "5". Numbers
    // are compared as texts later, which makes "5" and "5.0" different.
    static const regex::Regex re("[0-9]+(?:[.][0-9]+)?");
    std::set<std::string> out;
    for (const auto& m : re.find_all(s)) out.insert(m.str());
    return out;
}

bool caption_covers(const models::EDL& edl, double start, double end, std::string_view t) {
    const auto nums = numbers(t);
    for (const auto& c : edl.captions) {
        if (!falls_in(c.start, c.end, start, end)) continue;
        const std::string shown_text = collapse(c.text);
        // One shared number is enough, even when the words around it differ: a caption with "48"
        // covers a label with "48". Without a shared number the whole label has to appear in the
        // caption.
        if (!nums.empty()) {
            for (const auto& n : numbers(shown_text))
                if (nums.count(n)) return true;
        }
        if (!t.empty() && shown_text.find(t) != std::string::npos) return true;
    }
    return false;
}

bool spoken_during(const models::EDL& edl, double start, double end, std::string_view t) {
    const std::string want = without_space(t);
    if (want.empty()) return false;
    std::string said;
    bool any_voice = false;
    for (const auto& v : edl.voiceover) {
        if (!falls_in(v.start, v.end, start, end)) continue;
        any_voice = true;
        // Lines are joined without a separator, in the order the EDL lists them, so a phrase split
        // over two neighbouring lines is still found.
        said += v.text;
    }
    // Captions count only when no voice line falls in the window; a voice line that says something
    // else rules them out.
    if (!any_voice)
        for (const auto& c : edl.captions)
            if (falls_in(c.start, c.end, start, end)) said += c.spoken();
    return without_space(said).find(want) != std::string::npos;
}

std::pair<std::vector<std::string>, std::set<int>> plan_overlays(const models::EDL& edl,
                                                                 const models::ProductProfile* profile,
                                                                 const models::ShotManifest*, int ow, int oh,
                                                                 const PlanOptions& opt) {
    std::vector<std::string> filters;
    std::set<int> suppress;
    // Returning both results empty keeps the closing caption in the subtitles when there is no
    // font to draw its bar. An empty timeline must also stop here, since clips.back() below needs
    // a clip.
    if (default_font(opt.exists).empty() || edl.timeline.empty()) return {filters, suppress};

    std::vector<const models::Clip*> clips;
    for (const auto& c : edl.timeline) clips.push_back(&c);
    // Sorts pointers, so the EDL stays as it is; clips with the same start keep their listed
    // order. The badge hosts and the last clip both depend on this order.
    std::stable_sort(clips.begin(), clips.end(), [](const models::Clip* a, const models::Clip* b) {
        return a->timeline_start < b->timeline_start;
    });

    const TextFiles tf(opt.text_dir);
    Look look;
    look.accent = opt.accent;
    // A given area replaces the platform's bands even when its fractions are 0.
    if (opt.safe) {
        look.safe = *opt.safe;
    } else {
        const auto [top, bottom] = market::safe_area(edl.output.platform, edl.output.aspect);
        look.safe = {top, bottom};
    }
    look.exists = opt.exists;
    // Stripped after the filter, because a dropped character can leave a space at either end or
    // nothing at all; callers skip an empty result.
    const auto drawn = [&](const std::string& s) { return opt.drawable ? text::strip(opt.drawable(s)) : s; };
    const std::vector<std::string> points = profile ? profile->selling_points : std::vector<std::string>{};

    // Number badges: a number-bearing point over a proof shot (benefit when no proof) while it is said.
    std::vector<std::string> badge_points;
    // The cap applies to the choice, so a chosen point that fails a test below is not replaced by
    // a later one.
    for (const auto& p : points)
        if (has_number(p) && badge_points.size() < static_cast<size_t>(MAX_BADGES)) badge_points.push_back(p);
    std::vector<const models::Clip*> hosts;
    for (auto* c : clips)
        if (c->role == "proof") hosts.push_back(c);
    // Benefit shots stand in only when there is no proof shot at all; the two roles are not mixed.
    if (hosts.empty())
        for (auto* c : clips)
            if (c->role == "benefit") hosts.push_back(c);
    for (size_t i = 0; i < std::min(badge_points.size(), hosts.size()); ++i) {
        const std::string label = drawn(short_form(badge_points[i], 14));
        if (label.empty()) continue;
        const double start = hosts[i]->timeline_start + 0.3;
        // A clip at 5.0 shown for 4 seconds gets its badge from 5.3 to 7.9; shown for 2 seconds,
        // from 5.3 to 7.0. Shown for 1 second it leaves 0.7, under the 0.8 minimum, and gets none.
        const double end = std::min(start + BADGE_SECONDS, hosts[i]->timeline_start + shown(*hosts[i]));
        if (end - start < 0.8) continue;
        if (caption_covers(edl, start, end, label) || !spoken_during(edl, start, end, label)) continue;
        Look l = look;
        l.anchor = "top_left";
        l.enable = window(start, end);
        filters.push_back(badge(tf, label, ow, oh, l));
    }

    // Check list: three points over the longest benefit or proof shot, all of them said there.
    std::vector<std::string> items;
    for (const auto& p : points)
        if (auto s = drawn(short_form(p, 10)); !s.empty()) items.push_back(s);
    if (items.size() >= 3) {
        const models::Clip* host = nullptr;
        // The strict comparison keeps the earliest of equally long shots.
        for (auto* c : clips)
            if ((c->role == "benefit" || c->role == "proof") && (!host || shown(*c) > shown(*host))) host = c;
        // After 0.4 seconds at the start and 0.2 at the end, a 2.8 second shot leaves the list 2.2
        // seconds.
        if (host && shown(*host) >= 2.8) {
            const double start = host->timeline_start + 0.4;
            const double end = host->timeline_start + shown(*host) - 0.2;
            bool all_said = !caption_covers(edl, start, end, items[0]);
            for (size_t i = 0; all_said && i < 3; ++i) all_said = spoken_during(edl, start, end, items[i]);
            if (all_said) {
                Look l = look;
                l.enable = window(start, end);
                filters.push_back(check_list(tf, {items[0], items[1], items[2]}, ow, oh, l));
            }
        }
    }

    // Closing bar: the last caption that starts near the last clip becomes a bar and leaves the subtitles.
    const models::Clip* last = clips.back();
    std::string closing;
    for (auto it = edl.captions.rbegin(); it != edl.captions.rend(); ++it) {
        // Searching from the end, the first match settles it. With the last clip at 20.0, a
        // caption starting at 19.5 still qualifies.
        if (it->start >= last->timeline_start - 0.5) {
            closing = collapse(it->text);
            break;
        }
    }
    if (!closing.empty()) {
        Look l = look;
        l.enable = window(last->timeline_start + 0.2, edl.duration());
        if (const std::string bar = drawn(text::left(closing, 24)); !bar.empty())
            filters.push_back(brand_bar(tf, bar, ow, oh, l));
        // Compares with the full closing text, not with the 24 characters the bar is cut to.
        for (size_t i = 0; i < edl.captions.size(); ++i)
            if (collapse(edl.captions[i].text) == closing) suppress.insert(static_cast<int>(i));
    }

    // A builder answers with an empty string when it has no font; such entries must not reach the
    // filter graph.
    filters.erase(std::remove(filters.begin(), filters.end(), std::string()), filters.end());
    return {filters, suppress};
}

// Leaves the text folder, safe area, font test and drawable filter at their PlanOptions defaults.
std::pair<std::vector<std::string>, std::set<int>> plan_overlays(const models::EDL& edl,
                                                                 const models::ProductProfile* profile,
                                                                 const models::ShotManifest* manifest, int ow, int oh,
                                                                 const std::string& accent) {
    PlanOptions opt;
    opt.accent = accent;
    return plan_overlays(edl, profile, manifest, ow, oh, opt);
}

}  // namespace plinvar::overlays
