#pragma once
// Product categories of the building-materials trade: what an ad for each
// has to show and say, keyword guessing from free text, profile seeding, the
// category hint for the script prompt, and must-shoot coverage of a manifest.
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "model/models_shots.hpp"
#include "model/models_variant.hpp"

namespace plinvar::models {
struct ShotManifest;
struct ProductProfile;
}  // namespace plinvar::models

namespace plinvar::categories {

struct LookupError : error::Error {
    using error::Error::Error;
    std::string kind() const override { return "ValueError"; }
};

// One shot every ad of the category needs.
struct MustShoot {
    std::string role;  // an ad role
    std::string what;
    int seconds = 0;  // suggested length
};

struct Category {
    std::string name;
    std::vector<std::string> sub;
    std::vector<std::string> selling_points;
    std::vector<std::string> pain_points;
    std::vector<MustShoot> must_shoot;  // in shooting order
    std::vector<std::string> hook_ideas;
    std::vector<std::string> avoid;  // claims that must never appear
};

// CATEGORIES: id -> entry, in table order (flooring, windows_doors, tiles, waterproof).
const std::vector<std::pair<std::string, Category>>& table();
// The entry of an id, or nullptr (the empty id included).
const Category* find(std::string_view cat_id);
// The entry of an id; LookupError when the table has none.
const Category& get(std::string_view cat_id);

// Category id whose keywords occur most often in the text (ties to table
// order); "" when no keyword occurs.
std::string guess(std::string_view text);
// The list records for the page: id, industry, name, sub, selling_points,
// must_shoot [{role, what, seconds}], hook_ideas, avoid.
json::Value all_categories();
// Fills the profile's empty category, selling points and pain points from the
// entry; does nothing for an id without one.
void seed_profile(std::string_view cat_id, models::ProductProfile& profile);
// Five lines of category facts for the script prompt; "" without an entry.
std::string brief_hint(std::string_view cat_id);
// How far the usable shots cover the roles the category must show:
// {category, items, covered, total, score, usable_shots, total_shots}.
json::Value coverage(const models::ShotManifest& manifest, std::string_view cat_id);

}  // namespace plinvar::categories
