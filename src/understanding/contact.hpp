#pragma once
// Screening for contact details, other brands, expired certificates and
// burnt-in text: the vision model's scan records the findings on the shots,
// and the verdicts keep blocked shots out of the ads.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/dates.hpp"
#include "core/json.hpp"
#include "core/say.hpp"
#include "model/models_shots.hpp"
#include "understanding/understand.hpp"

namespace plinvar::ark {
class ArkClient;
}

namespace plinvar::contact {

using Date = dates::Date;

inline constexpr int BATCH = 4;
inline constexpr int PASSES = 2;
inline constexpr int CONTACT_VERSION = 3;
extern const std::string CONTACT_SYS;
extern const std::string CONTACT_SCHEMA;
inline constexpr const char* ALL_BLOCKED_WARNING = "所有镜头都有不能进广告的内容 —— 没法过滤，交付前务必人工检查画面";

// True when the first date in the text lies strictly before `today`
// (the local date when none). No date, or an impossible one, is not expired.
bool expired(const std::optional<std::string>& valid_until, std::optional<Date> today = std::nullopt);

// Why the shot may not be used, or "".
std::string blocked_reason(const models::Shot& shot, const std::string& own_brand = "",
                           std::optional<Date> today = std::nullopt);

// The manifest without blocked shots, unless that leaves no shot marked usable:
// then the manifest as it is, with the warning line; `warning`, when given,
// receives the warning text so the caller can show it beside the results.
models::ShotManifest without_contacts(const models::ShotManifest& manifest, const say::Log& log = {},
                                      const std::string& own_brand = "", std::string* warning = nullptr);

struct ScanResult {
    int checked = 0;
    int bad = 0;
};

// Screens the usable shots not yet screened at CONTACT_VERSION; writes their
// screening fields in place. No client: nothing is screened (one line says so).
ScanResult scan(models::ShotManifest& manifest, const understand::SourceMap& source_map,
                const std::filesystem::path& frames_dir, ark::ArkClient* client, const say::Log& log = {},
                const std::string& own_brand = "", const understand::Tools& tools = understand::real_tools());

// One request for one batch: shot id -> answer.
std::map<std::string, json::Value> _ask(ark::ArkClient& client, const std::vector<models::Shot*>& shots,
                                        const understand::SourceMap& source_map,
                                        const std::filesystem::path& frames_dir, const std::string& own_brand,
                                        const say::Log& log, const understand::Tools& tools);
std::vector<std::filesystem::path> _frames(const models::Shot& shot, const understand::SourceMap& source_map,
                                           const std::filesystem::path& frames_dir, const understand::Tools& tools);
// The texts one list field of an answer names, trimmed, without empties.
std::set<std::string> _items(const json::Value& answer, const char* key);

}  // namespace plinvar::contact
