#pragma once
// The closed vocabularies and the transition limits.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace plinvar::models {

inline constexpr std::array<std::string_view, 5> SHOT_SIZES{"extreme_wide", "wide", "medium", "close_up",
                                                            "extreme_close_up"};

inline constexpr std::array<std::string_view, 8> CAMERA_MOVES{"static", "pan",      "tilt",   "push",
                                                              "pull",   "handheld", "gimbal", "unknown"};

// Any of these makes a shot unusable. "unmeasured": the measuring run
// decoded no frame of the span, so nothing vouches for its picture;
// "damaged": the decoder reported errors in its pictures.
inline constexpr std::array<std::string_view, 12> DEFECTS{"blur",    "overexposed", "underexposed", "shake",
                                                          "blooper", "bystander",   "watermark",    "black",
                                                          "freeze",  "too_short",   "unmeasured",   "damaged"};

// Marks of footage made for the domestic Chinese market.
inline constexpr std::array<std::string_view, 7> CN_ELEMENTS{
    "cn_text_on_pack", "qr_code", "wechat_id", "rmb_price", "douyin_watermark", "xiaohongshu_watermark", "cn_speech"};

inline constexpr std::array<std::string_view, 6> AD_ROLES{"hook", "pain", "benefit", "proof", "cta", "broll"};

// The only ways a frame may be filled; never with generated picture.
inline constexpr std::array<std::string_view, 4> FILL_MODES{"blur_bg", "crop_only", "color_bar", "document"};

inline constexpr std::array<std::string_view, 11> OVERLAY_TYPES{
    "sticker",      "price_tag",      "badge", "rating_card",  "comparison_table", "endcard",
    "opening_card", "cutout_outline", "arrow", "progress_bar", "censor_patch"};

inline constexpr std::array<std::string_view, 3> OVERLAY_ORIGINS{"vector_template", "seedream", "user_upload"};

// Every kind but "cut" is a non-cut transition.
inline constexpr std::array<std::string_view, 14> TRANSITIONS{
    "cut",      "fade",       "dissolve", "fadeblack", "fadewhite",  "whip",     "zoomin",
    "smoothup", "smoothleft", "slideup",  "slideleft", "circleopen", "wipeleft", "hblur"};

// Transition kind -> ffmpeg xfade name; "cut" has no entry (hard cut).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 13> XFADE_MAP{{
    {"fade", "fade"},
    {"dissolve", "fade"},
    {"fadeblack", "fadeblack"},
    {"fadewhite", "fadewhite"},
    {"smoothleft", "smoothleft"},
    {"smoothup", "smoothup"},
    {"whip", "smoothleft"},
    {"slideleft", "smoothleft"},
    {"slideup", "smoothup"},
    {"wipeleft", "smoothleft"},
    {"circleopen", "circleopen"},
    {"hblur", "hblur"},
    {"zoomin", "zoomin"},
}};

// Largest number of non-cut transitions per platform; "_default" for the rest.
inline constexpr std::array<std::pair<std::string_view, int>, 7> MAX_NON_CUT_TRANSITIONS{{
    {"douyin", 5},
    {"kuaishou", 5},
    {"xiaohongshu", 3},
    {"tiktok", 5},
    {"reels", 4},
    {"shorts", 4},
    {"_default", 3},
}};

// Exact membership in one of the vocabularies above.
template <std::size_t N>
constexpr bool in_vocab(const std::array<std::string_view, N>& vocab, std::string_view value) {
    for (auto v : vocab) {
        if (v == value) return true;
    }
    return false;
}

// The xfade name drawing this transition kind; nothing for "cut" or an
// unknown kind (both join with a hard cut).
std::optional<std::string_view> xfade_name(std::string_view transition_type);

// Limit of non-cut transitions for a platform key (exact, case-sensitive);
// the "_default" row for any other key.
int max_transitions(std::string_view platform);

}  // namespace plinvar::models
