#pragma once
// EDL composition: the ad script (brief) and the edit asked of the language
// model, the conversion of the model's edit into an EDL, and the text rules
// for calls to action and advertising-law wording.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <array>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/say.hpp"
#include "model/models.hpp"
#include "services/audio.hpp"
#include "validation/validate.hpp"

namespace plinvar::ark {
class ArkClient;
}

namespace plinvar::compose {

// ---- prompts ----

extern const std::string BRIEF_SYS;
extern const std::string BRIEF_SCHEMA;
extern const std::string EDL_SYS;
extern const std::string EDL_SCHEMA;

// ---- shot digest and brief ----

// The usable shots as compact objects of sixteen keys, values unchanged.
json::Value _shot_digest(const models::ShotManifest& manifest);

// The brief prompt object (goal, market guidance, hook angle, template beats,
// profile, digest, and the category hint when there is one). Throws
// templates::LookupError for an unknown template id.
json::Value _brief_prompt(const models::ProductProfile& profile, const models::ShotManifest& manifest,
                          const models::Variant& variant);

// Asks the model for the variant's ad script and returns its reply as given.
// Template lookup errors leave before any request; ArkError passes through.
json::Value build_brief(ark::ArkClient& client, const models::ProductProfile& profile,
                        const models::ShotManifest& manifest, const models::Variant& variant);

// ---- the model's edit ----

// A model edit that cannot become an EDL (wrong shape or wrong value type).
// The retry loop treats it as a failed attempt and sends its text back.
struct ConversionError : error::Error {
    using error::Error::Error;
};

// Longest clip and caption lists taken from one reply; the rest is dropped.
inline constexpr size_t MAX_REPLY_CLIPS = 200;
inline constexpr size_t MAX_REPLY_CAPTIONS = 200;

// The edit payload: the brief, the shot digest and the output settings.
json::Value _edit_payload(const json::Value& brief, const models::ShotManifest& manifest,
                          const models::Variant& variant);

// Asks the model for the edit (with the validator's feedback when given) and
// converts the reply. Throws ArkError or ConversionError.
models::EDL compose_edl(ark::ArkClient& client, const json::Value& brief, const models::ShotManifest& manifest,
                        const models::Variant& variant, const std::optional<std::string>& feedback = std::nullopt,
                        const say::Log& log = {});

// The model's edit reply -> a new EDL. Every value is type-checked; the
// source file of a clip always comes from the manifest shot it names.
// Throws ConversionError.
models::EDL _edl_from_model(const json::Value& data, const models::ShotManifest& manifest,
                            const models::Variant& variant, const say::Log& log = {});

// ---- shared composer pieces ----

// Shots shaking at least this much are stabilised.
inline constexpr double SHAKE_THRESHOLD = 0.38;

// Switches stabilisation on for clips of shaky video shots (stills and shots
// missing from the manifest are left alone).
void apply_stabilization(std::vector<models::Clip>& clips, const models::ShotManifest& manifest);

// A new EDL around the clips and captions with the variant's output settings.
models::EDL _wrap(std::vector<models::Clip> clips, std::vector<models::Caption> caps,
                  const models::ShotManifest& manifest, const models::Variant& variant);

// ---- composition with retries and the fallback cut ----

// Most model compositions tried for one variant; the fallback's record
// carries it as its attempt count.
inline constexpr int MAX_ATTEMPTS = 3;

// The clip reason of a fallback cut made after the model failed validation.
extern const std::string FALLBACK_REASON;

// One model composition (compose_edl's shape); tests swap in scripted ones.
using Composer = std::function<models::EDL(ark::ArkClient&, const json::Value& brief, const models::ShotManifest&,
                                           const models::Variant&, const std::optional<std::string>& feedback,
                                           const say::Log&)>;

// The variant's EDL with the report of its own validation. Asks the model up
// to MAX_ATTEMPTS times, feeding the validator's errors back; a failed request
// or an unusable reply costs one attempt. Falls back to conservative_edl
// (marked degraded) without a client, after a hard-rule violation or when no
// proposal passes. `composer` empty means compose_edl. Throws only for an
// unknown template id (templates::LookupError) or a failing fallback.
std::pair<models::EDL, validate::Report> compose_with_retry(
    ark::ArkClient* client, const json::Value& brief, const models::ShotManifest& manifest,
    const models::Variant& variant, const std::optional<std::set<std::string>>& licensed_music = std::nullopt,
    const say::Log& log = {}, const Composer& composer = {});

// (sum of the code points of variant_id + hook_angle) mod 7: variants of one
// batch rotate their shot choice by it.
int _fallback_offset(const models::Variant& variant);

// Takes fitted to the target length: grown into the room their shots have
// left, or scaled down (0.4 s floor), at most six passes.
std::vector<double> _fit_takes(std::vector<double> takes, const std::vector<double>& durations, double total);
// The brief's lines spread evenly over the cut, 0.2 s clear on each side;
// lines shorter than 0.4 s are dropped. A Chinese ad keeps the last 3 s for
// its closing line.
std::vector<models::Caption> _spread_captions(const std::vector<std::string>& lines, double total_cut,
                                              const std::string& language);

// The deterministic model-free cut: usable shots spread over the template's
// beats, takes fitted to the target length and centred in their shots, the
// brief's caption lines laid evenly (a Chinese ad keeps room for its closing
// line). `reason` goes into every clip. Throws templates::LookupError.
models::EDL conservative_edl(const models::ShotManifest& manifest, const models::Variant& variant,
                             const json::Value& brief = json::Value(), const std::string& reason = FALLBACK_REASON);

// ---- calls to action and the closing line ----

// The closing lines of Chinese ads, chosen by the variant's number.
extern const std::array<std::string, 4> CTA_ENDINGS;
// Words that make a clause an invitation or call to action.
extern const std::string _CTA_CLAUSE;

// One spoken line without its call-to-action clauses. In Chinese text
// clause ends collapse to one and a trailing comma becomes "。"; other text
// keeps its punctuation. "." between two digits never ends a clause.
std::string strip_cta_clauses(const std::optional<std::string>& text);
// The same, also telling whether a clause was really removed.
std::pair<std::string, bool> _strip_cta(std::string_view text);
// The closing line for the EDL's variant number (or clone take).
std::string pick_ending(const models::EDL& edl);
// Cleans every caption's spoken line, drops emptied captions and, for a
// Chinese ad, appends one closing caption inside the picture. Returns the
// number of captions that lost a clause.
int finalize_cta(models::EDL& edl, const say::Log& log = {});

// ---- advertising-law wording ----

inline constexpr int COMPLIANCE_RETRIES = 2;  // model rewrites of flagged lines before giving up
extern const std::string COMPLY_SYS;
extern const std::string COMPLY_SCHEMA;

// Finds banned wording in the captions of a domestic ad and has the model
// rewrite those lines; when that fails the banned words are cut out and lines
// that no longer read are dropped. Returns the number of flagged captions.
int enforce_compliance(models::EDL& edl, ark::ArkClient* client = nullptr, const say::Log& log = {});

// ---- cloned script and the text on screen ----

// When the EDL's template was made from a reference ad with a script, has the
// model rewrite that script for the product and lays the new lines as the
// captions on the reference timing scaled to this cut. A failed rewrite is
// logged and keeps the captions. True when the captions were replaced.
bool apply_clone_script(models::EDL& edl, const models::ProductProfile* profile, ark::ArkClient* client,
                        const say::Log& log = {});

// What captions show: "follow" (the whole spoken line) or "key" (a long line
// shown as one or two of its own clauses). Any other value acts as "follow".
inline constexpr std::string_view SCREEN_TEXT_MODE = "follow";
// Longest spoken line shown whole in "key" mode.
inline constexpr int KEY_MAX_CHARS = 12;
// Characters that end a clause.
inline constexpr std::u32string_view _CLAUSE_SPLIT = U"\uFF0C\u3002\uFF01\uFF1F\uFF1B\u3001,.!?;";
// Selling-point words a shown clause is preferred for.
extern const std::vector<std::string> CORE_WORDS;
extern const std::string KEY_SYS;
extern const std::string KEY_SCHEMA;

// Records each caption's spoken line in voice_text and sets the shown text
// for `mode`. Texts are kept as they are (the renderers escape them). Returns
// the number of captions whose shown text changed.
int condense_captions(models::EDL& edl, ark::ArkClient* client = nullptr, const say::Log& log = {},
                      std::string_view mode = SCREEN_TEXT_MODE);

// The clauses of a spoken line, trimmed, empty ones left out.
std::vector<std::string> _clauses(std::string_view spoken);
// Every part of the key (split at "·", "｜", "|", " ") is in the line and the
// key has at most KEY_MAX_CHARS + 2 characters.
bool _key_ok(std::string_view key, std::string_view spoken);
// The key text from the model's clause numbers for one line ("" when none
// passes _key_ok).
std::string _key_from_picks(std::string_view spoken, const json::Value& picks);
// The key text chosen in code: a short clause with a selling-point word, else
// the longest short clause, else the first clause.
std::string _key_fallback(std::string_view spoken);

// ==== voice-over, finishing and audits (second half of compose) ====

// Whitespace-normalised text: every run of white space (ideographic space
// included) becomes one blank, both ends trimmed. Captions and voice lines
// belong together when their keys match.
std::string text_key(std::string_view t);

// Python-style truth of a provenance value (true, non-zero, non-empty).
bool truthy(const json::Value& v);

// Voice placement.
inline constexpr double VO_GAP = 0.45;             // pause after a line; also kept before the next caption
inline constexpr double VO_TAIL = 0.3;             // lines end this long before the picture does
inline constexpr double VO_MAX_TEMPO = 1.15;       // speed-up allowed to fit before the end
inline constexpr double VO_SLOT_MAX_TEMPO = 1.08;  // speed-up allowed to fit a caption's slot
inline constexpr double VO_BASE_TEMPO_ZH = 1.0;
inline constexpr double VO_PACK_GAP = 0.35;        // gap between packed lines of an exact clone

// The speech service as voice placement uses it; tests swap in fakes.
struct SpeechEngine {
    // (text, cache folder, voice id, language) -> audio file; throws on failure.
    std::function<std::filesystem::path(const std::string&, const std::filesystem::path&,
                                        const std::optional<std::string>&, const std::string&)>
        synth;
    // Length of an audio file in seconds; nothing when unreadable.
    std::function<std::optional<double>(const std::filesystem::path&)> measure;
    // Label of the engine that would speak this language and voice.
    std::function<std::string(const std::string&, const std::optional<std::string>&)> label;
    // Lines synthesised and measured at once (1: one after another).
    std::size_t workers = 4;
};

// audio::tts, ffmpeg::audio_duration and audio::tts_engine.
SpeechEngine default_speech();

// One voice line per voiced caption, measured and placed on the timeline
// (sped up a little to fit its slot or the picture; lines that cannot fit
// are dropped from there on; an exact clone packs them back to back). The
// EDL is only read. Lines are synthesised concurrently but placed in order,
// so the result and the log equal a one-at-a-time run.
std::vector<models::VoiceOver> build_voiceover(const models::EDL& edl, const std::filesystem::path& cache,
                                               const say::Log& log = {},
                                               const SpeechEngine& engine = default_speech());

inline constexpr double CAPTION_HOLD = 0.35;  // caption stays after its line ends
inline constexpr double CAPTION_MIN = 1.1;    // shortest synced caption
inline constexpr double CAPTION_GAP = 0.08;   // clear time before the next caption

// Moves every caption onto the voice line speaking its text, removes
// overlaps and cuts the last caption at the picture's end. Returns how many
// captions moved by more than 0.05 s.
int sync_captions_to_voice(models::EDL& edl, const say::Log& log = {});

// ---- timing steps ----

// List positions of the clips in timeline_start order (equal starts keep
// their list order).
std::vector<std::size_t> start_order(const std::vector<models::Clip>& clips);

// Censor patches tied to the clip they cover most, so they follow it when a
// step re-lays clips: a patch keeps its offsets from its clip's start and
// end. A patch whose clip is removed goes with it.
class PatchTies {
public:
    explicit PatchTies(const models::EDL& edl);
    // The clip at list position `pos` was erased from the timeline.
    void clip_removed(std::size_t pos);
    void apply(models::EDL& edl) const;

private:
    struct Tie {
        std::size_t overlay;
        std::size_t clip;
        double off_start;
        double off_end;
        bool dead = false;
    };
    std::vector<Tie> ties_;
};

inline constexpr double MIN_RETIME_CLIP = 0.6;   // shortest clip on the re-laid timeline
inline constexpr double MIN_RETIME_SPEED = 0.8;  // slowest a short source is stretched
inline constexpr double MAX_TAIL_SILENCE = 0.8;  // picture kept after the last voice line
inline constexpr double MAX_TAIL_TRIM = 3.5;     // most one tail trim cuts

// Exact clones: maps the picture through anchors where a caption meets its
// voice line and lays the clips end to end at their new lengths. Returns old
// minus new duration (2 decimals).
double retime_to_voice(models::EDL& edl, const models::ShotManifest* manifest, const say::Log& log = {});

// Cuts the silent picture after the last voice line down to
// MAX_TAIL_SILENCE (at most MAX_TAIL_TRIM per call). Returns the seconds cut.
double trim_tail_silence(models::EDL& edl, const say::Log& log = {});

// ---- caption and pace audits ----

// One finding of an audit; each kind is reported once per audit.
struct AuditProblem {
    std::string code;
    std::string detail;
    double weight = 0.0;
    bool operator==(const AuditProblem&) const = default;
};

inline constexpr double AUDIT_MIN_ON_SCREEN = 1.2;  // seconds a caption needs to be read
inline constexpr double AUDIT_MAX_DRIFT = 0.6;      // caption start vs its voice line start
inline constexpr double AUDIT_MIN_COVERAGE = 0.55;  // shown characters over voiced characters
inline constexpr double PACE_OK_ZH_LOW = 3.2;       // comfortable Chinese narration, chars/s
inline constexpr double PACE_OK_ZH_HIGH = 5.6;      // and its upper end
inline constexpr double PACE_MIN_BREATH = 0.3;      // shortest pause that lets a listener breathe

// Only reads the EDL. Throws on a non-finite time.
std::vector<AuditProblem> audit_captions(const models::EDL& edl);
std::vector<AuditProblem> audit_pace(const models::EDL& edl);
// One warning line per problem; a failing audit logs one line and gives nothing.
std::vector<AuditProblem> log_caption_audit(const models::EDL& edl, const say::Log& log = {});
std::vector<AuditProblem> log_pace_audit(const models::EDL& edl, const say::Log& log = {});

// ---- sound effects on the cuts ----

inline constexpr double SFX_SNAP_SECONDS = 0.45;  // farthest a reference mark snaps to a cut
inline constexpr std::size_t SFX_MAX = 5;         // most picks from reference marks
inline constexpr std::string_view SFX_HARDCUT_KIND = "whip";  // the effect a mark gets on a plain cut
inline constexpr double SFX_VOICE_MARGIN = 0.12;  // voice spans widened by this on both sides
inline constexpr double SFX_NUDGE = 0.5;          // farthest a pick moves off the voice

using SfxPick = std::pair<double, std::string>;  // time on the timeline, kind

// Picks on the non-cut transitions, or the reference ad's marks snapped to
// the cuts and kept off the voice. Only reads the EDL.
std::vector<SfxPick> _sfx_positions(const models::EDL& edl, const say::Log& log = {});
// Moves each pick that lands on the voice to the nearest free time within
// SFX_NUDGE (earlier first), dropping the ones with none.
std::vector<SfxPick> _keep_off_the_voice(const models::EDL& edl, const std::vector<SfxPick>& picks,
                                         const say::Log& log = {});

// ---- beat snapping ----

inline constexpr double BEAT_SNAP_TOLERANCE = 0.28;  // largest move of a cut, seconds
inline constexpr double BEAT_SNAP_RATIO = 0.35;      // of one beat
inline constexpr double MIN_CLIP_AFTER_SNAP = 0.5;   // seconds either clip of a moved cut keeps

// Pulls internal cuts onto the nearest beat when close enough and both
// neighbours keep enough picture and source. Returns the cuts moved.
int snap_to_beats(models::EDL& edl, const models::ShotManifest& manifest, int bpm, const say::Log& log = {});
// Pulls clip points back inside their source shots. Returns the clips fixed.
int _clamp_to_sources(models::EDL& edl, const models::ShotManifest& manifest, const say::Log& log = {});

// ---- edit listing ----

// Writes a readable listing of the EDL into the log: header, clips with
// tags and shot descriptions, captions, voice lines, overlays, music and the
// usable sources this cut leaves out. Only reads.
void log_edl(const models::EDL& edl, const models::ShotManifest* manifest = nullptr, const say::Log& log = {});

// ---- the finishing driver ----

// Music tempo by pace; any other pace gives 110.
int pace_bpm(std::string_view pace);

// Services and neighbouring steps the driver calls; tests swap in spies.
struct FinishHooks {
    std::function<bool()> speech_available;  // audio::available
    std::function<bool()> music_available;   // audio::music_available; unset: available
    SpeechEngine speech;
    std::function<std::optional<audio::Effect>(const std::string&, const std::filesystem::path&)> sfx;
    std::function<audio::MusicBed(double, const std::filesystem::path&, const std::string&, int)> music;
    // Text rules of composition, run in this order; unset ones are skipped.
    std::function<void(models::EDL&, const models::ProductProfile*, ark::ArkClient*, const say::Log&)> clone_script;
    std::function<void(models::EDL&, ark::ArkClient*, const say::Log&)> compliance;
    std::function<void(models::EDL&, const say::Log&)> cta;
    std::function<void(models::EDL&, ark::ArkClient*, const say::Log&)> condense;
    // Checks the finished EDL without repairing it.
    std::function<models::Validation(models::EDL&, const models::ShotManifest&)> revalidate;
};
FinishHooks default_finish_hooks();

// Finishes one variant's EDL in place: automatic speed, the text rules, one
// voice line per caption, the picture and captions timed to the voice, the
// audits, the silent tail trimmed, sound effects, a music bed and cuts on the
// beat; then the finished EDL is validated again (no repairs) and that
// outcome stored. Safe to run again on a finished EDL.
void attach_audio(models::EDL& edl, const json::Value& brief, const std::filesystem::path& work,
                  const models::ShotManifest* manifest = nullptr, const say::Log& log = {},
                  const models::ProductProfile* profile = nullptr, ark::ArkClient* client = nullptr,
                  const FinishHooks& hooks = default_finish_hooks());

// ---- language and aspect siblings ----

extern const std::string TRANSLATE_SYS;
extern const std::string TRANSLATE_SCHEMA;

// Whether translate_captions really translated (false: texts came back as given).
struct Translation {
    std::vector<std::string> lines;
    bool ok = false;
};
Translation translate_captions(ark::ArkClient* client, const std::vector<std::string>& texts,
                               const std::string& target_lang, const say::Log& log = {});

// A copy of the finished base EDL for another aspect and/or language. A
// language sibling whose texts could not be translated is not made: nothing
// is returned and the reason is logged.
std::optional<models::EDL> derive_sibling(const models::EDL& base, const models::Variant& variant,
                                          ark::ArkClient* client = nullptr,
                                          const std::optional<std::filesystem::path>& work = std::nullopt,
                                          const say::Log& log = {}, const FinishHooks& hooks = default_finish_hooks());

// ==== end of the second half ====

}  // namespace plinvar::compose
