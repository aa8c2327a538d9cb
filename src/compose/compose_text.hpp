#pragma once
// Calls to action, the closing line and advertising-law wording: the text
// rules every caption passes before it is voiced.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/say.hpp"
#include "model/models_edl.hpp"

namespace plinvar::ark {
class ArkClient;
}

namespace plinvar::compose {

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

}  // namespace plinvar::compose
