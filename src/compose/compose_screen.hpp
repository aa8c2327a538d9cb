#pragma once
// What captions show: a cloned reference script rewritten for the product,
// and long spoken lines shown as their key clauses.
#include <string>
#include <string_view>
#include <vector>

#include "core/say.hpp"
#include "model/models_edl.hpp"
#include "model/models_variant.hpp"

namespace plinvar::ark {
class ArkClient;
}

namespace plinvar::compose {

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

}  // namespace plinvar::compose
