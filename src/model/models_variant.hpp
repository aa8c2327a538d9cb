#pragma once
// The product profile and the planned variants.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "model/models.hpp"

namespace plinvar::models {

// The advertised product; texts hold nothing until filled.
struct ProductProfile {
    std::optional<std::string> category;
    std::optional<std::string> product_name;
    std::vector<std::string> selling_points;
    std::vector<std::string> pain_points;
    std::optional<std::string> target_audience;
    std::vector<std::string> use_scenarios;
    std::optional<std::string> price_band;  // "low", "mid", "premium"
    std::optional<std::string> brand_name;
    std::vector<json::Value> evidence;  // {"claim": ..., "from": ...}
    bool confirmed_by_user = false;

    bool operator==(const ProductProfile&) const = default;

    json::Value to_dict() const;
    std::string to_json(int indent = 2) const;
    static ProductProfile from_dict(const json::Value& data);
    static ProductProfile from_json(std::string_view text);
};

// Status values of a variant, in the order a batch moves through them
// ("dropped" may end it at any step).
inline constexpr std::array<std::string_view, 5> VARIANT_STATUSES{"planned", "composed", "rendered", "qc_passed",
                                                                  "dropped"};

// One planned output video.
struct Variant {
    std::string variant_id;  // "V001"
    std::string hook_angle;
    std::string template_id;
    std::string aspect = "9:16";
    std::string language = "en";
    std::string pace = "medium";
    std::string platform = "tiktok";
    std::string market = "US";
    double target_duration = 30.0;
    std::string status = "planned";  // VARIANT_STATUSES
    std::optional<std::string> drop_reason;
    std::string base_id;  // see compute_base_id
    std::string market_mode = "cn";
    std::string category;

    Variant(std::string variant_id, std::string hook_angle, std::string template_id);
    bool operator==(const Variant&) const = default;

    // The key shared by variants that differ only in aspect or language:
    // platform|template_id|hook_angle|pace. Does not set base_id.
    std::string compute_base_id() const;

    json::Value to_dict() const;
    std::string to_json(int indent = 2) const;
    static Variant from_dict(const json::Value& data);
    static Variant from_json(std::string_view text);

private:
    Variant() = default;
    friend struct detail::Access;
};

// Map forms (general rule).
json::Value to_dict(const ProductProfile& r);
json::Value to_dict(const Variant& r);

}  // namespace plinvar::models
