// Constructors, derived values and queries of the records; vocabulary lookups.
#include <algorithm>
#include <cmath>

#include "core/num.hpp"
#include "core/text.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"
#include "model/models_vocab.hpp"

namespace plinvar::models {

// ---- shots and the shot manifest ----

Word::Word(std::string w_, double start_, double end_) : w(std::move(w_)), start(start_), end(end_) {}

// Only the identity and time range are set; the other members take their in-class defaults, so a
// new shot starts out usable and without defects.
Shot::Shot(std::string shot_id_, std::string source_, double start_, double end_)
    : shot_id(std::move(shot_id_)), source(std::move(source_)), start(start_), end(end_) {}

double Shot::duration() const { return num::round_to(end - start, 3); }

std::vector<double> Shot::word_boundaries() const {
    std::vector<double> out;
    out.reserve(words.size() * 2);
    for (const auto& w : words) {
        // NaN has no place in an ascending list (and would break the sort).
        for (double t : {w.start, w.end}) {
            // Rounded before sorting so that near-equal times merge: a word ending at 1.2004 and
            // the next starting at 1.2001 both become 1.2, and one is dropped below.
            if (!std::isnan(t)) out.push_back(num::round_to(t, 3));
        }
    }
    std::sort(out.begin(), out.end());
    // unique removes only neighbouring repeats, so it depends on the sort above.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

ShotManifest::ShotManifest(std::string project_id_, std::vector<Shot> shots_)
    : project_id(std::move(project_id_)), shots(std::move(shots_)) {}

namespace {

// The flag alone is not enough: a shot marked usable still drops out if it lists a defect.
bool in_pool(const Shot& s) { return s.usable && s.defects.empty(); }

bool fits_role(const Shot& s, std::string_view role) {
    return in_pool(s) && std::find(s.ad_role_fit.begin(), s.ad_role_fit.end(), role) != s.ad_role_fit.end();
}

// One body serves both the const and the non-const queries, as the caller names the pointer type.
// The pointers refer to elements of the vector itself, in its order.
template <class Ptr, class Shots, class Pred>
std::vector<Ptr> pick(Shots& shots, Pred pred) {
    std::vector<Ptr> out;
    for (auto& s : shots) {
        if (pred(s)) out.push_back(&s);
    }
    return out;
}

}  // namespace

// If two shots share an id, the earlier one is returned and the later one cannot be reached this
// way.
Shot* ShotManifest::by_id(std::string_view shot_id) {
    for (auto& s : shots) {
        if (s.shot_id == shot_id) return &s;
    }
    return nullptr;
}

const Shot* ShotManifest::by_id(std::string_view shot_id) const {
    // Relies on the other overload changing nothing; the return type makes the result const again.
    return const_cast<ShotManifest*>(this)->by_id(shot_id);
}

std::vector<Shot*> ShotManifest::usable() { return pick<Shot*>(shots, in_pool); }

std::vector<const Shot*> ShotManifest::usable() const { return pick<const Shot*>(shots, in_pool); }

std::vector<Shot*> ShotManifest::with_role(std::string_view role) {
    return pick<Shot*>(shots, [&](const Shot& s) { return fits_role(s, role); });
}

std::vector<const Shot*> ShotManifest::with_role(std::string_view role) const {
    return pick<const Shot*>(shots, [&](const Shot& s) { return fits_role(s, role); });
}

// ---- product profile and variant ----

Variant::Variant(std::string variant_id_, std::string hook_angle_, std::string template_id_)
    : variant_id(std::move(variant_id_)), hook_angle(std::move(hook_angle_)), template_id(std::move(template_id_)) {}

// variant_id is left out, so variants that differ only in their id share a base id. The order of
// the four parts is part of the value.
std::string Variant::compute_base_id() const { return platform + "|" + template_id + "|" + hook_angle + "|" + pace; }

// ---- clips and their settings ----

Clip::Clip(int index_, std::string role_, std::string source_shot_, std::string source_file_, double in, double out_,
           double timeline_start_)
    : index(index_),
      role(std::move(role_)),
      source_shot(std::move(source_shot_)),
      source_file(std::move(source_file_)),
      in_(in),
      out(out_),
      timeline_start(timeline_start_) {}

// Length in source time, before any change of speed.
double Clip::src_duration() const { return num::round_to(out - in_, 3); }

// Divides the unrounded length and rounds once: in 1.0, out 4.0 and a play speed of 2 give 1.5.
double Clip::timeline_duration() const { return num::round_to((out - in_) / play_speed(), 3); }

// Adds the already rounded duration, so a clip starting at 10.0 and lasting 1.5 ends at 11.5.
double Clip::timeline_end() const { return num::round_to(timeline_start + timeline_duration(), 3); }

// ---- overlays, captions, voice-over and sound ----

Overlay::Overlay(std::string type_, double start_, double end_) : type(std::move(type_)), start(start_), end(end_) {}

Caption::Caption(std::string text_, double start_, double end_) : text(std::move(text_)), start(start_), end(end_) {}

std::string Caption::spoken() const {
    // Chosen before trimming: a voice_text of blanks only still wins.
    return text::strip(!voice_text.empty() ? voice_text : text);
}

VoiceOver::VoiceOver(std::string text_, double start_, double end_)
    : text(std::move(text_)), start(start_), end(end_) {}

Sfx::Sfx(std::string path_, double at_) : path(std::move(path_)), at(at_) {}

// ---- edit decision list ----

EDL::EDL(std::string project_id_, std::string variant_id_, std::string template_id_)
    : project_id(std::move(project_id_)), variant_id(std::move(variant_id_)), template_id(std::move(template_id_)) {}

// Takes the latest end and not the last clip's, so clips may overlap or be out of order: ends of
// 4.0, 9.5 and 7.0 give 9.5. Gaps between clips count towards the result.
double EDL::duration() const {
    if (timeline.empty()) return 0.0;
    double end = timeline.front().timeline_end();
    for (const auto& c : timeline) end = std::max(end, c.timeline_end());
    return num::round_to(end, 3);
}

void EDL::set_provenance(const std::string& key, json::Value value) {
    // Any value that is not an object, null included, is replaced by an empty object, which
    // discards it. An existing entry under the same key is overwritten.
    if (!provenance.is_object()) provenance = json::Value::object();
    provenance[key] = std::move(value);
}

// ---- vocabularies and transition limits ----

std::optional<std::string_view> xfade_name(std::string_view transition_type) {
    for (const auto& [kind, name] : XFADE_MAP) {
        if (kind == transition_type) return name;
    }
    return std::nullopt;
}

int max_transitions(std::string_view platform) {
    // Applies only when the table has no "_default" entry.
    int fallback = 3;
    for (const auto& [key, limit] : MAX_NON_CUT_TRANSITIONS) {
        if (key == platform) return limit;
        // The scan goes on after this, since an exact platform match may follow the default entry
        // and takes precedence.
        if (key == "_default") fallback = limit;
    }
    return fallback;
}

}  // namespace plinvar::models
