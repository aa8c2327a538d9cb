#pragma once
// The thresholds every measure and cut is made by.

namespace plinvar::ffmpeg {

inline constexpr double BLUR_SHARP = 4.0;  // blur that counts as fully sharp
inline constexpr double BLUR_SOFT = 11.0;  // blur that counts as fully soft

// What the measuring runs' filters are told and what the in-process
// measures that stand in for them apply: both are built from this one table.
struct MeasuringRules {
    // blackdetect: a picture is black when at least black_share of its
    // pixels are at or below black_pixel of the limited luma range (37 of
    // 16-235); a black stretch counts from black_seconds on.
    double black_share = 0.98;
    double black_pixel = 0.10;
    double black_seconds = 0.1;
    // freezedetect: frozen while the mean difference over all planes stays
    // within freeze_noise of full scale for at least freeze_seconds.
    double freeze_noise = 0.003;
    double freeze_seconds = 0.5;
    // silencedetect: quieter than silence_db for at least silence_seconds.
    int silence_db = -45;
    double silence_seconds = 0.4;
    // scdet: a cut where the score reaches this fraction (12 on its 0-100 scale).
    double scene_threshold = 0.12;
    // Shot lengths: cuts closer than min_shot seconds merge, takes longer
    // than max_shot seconds are chopped.
    double min_shot = 0.6;
    double max_shot = 12.0;
    // Mean luma (0-255) below which a picture is under-, above which over-exposed.
    double under_luma = 45.0;
    double over_luma = 200.0;
    // Mean luma change from picture to picture that counts as full shake.
    double full_shake = 25.0;
};
inline constexpr MeasuringRules RULES{};

}  // namespace plinvar::ffmpeg
