#pragma once
// One decode of a whole video, measured as it passes.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/ffmpeg_measure.hpp"
#include "media/ffmpeg_probe.hpp"

namespace plinvar::ffmpeg {

namespace fs = std::filesystem;

// Each picture of one whole-file decode, measured as it passes: enough to
// give the scene cuts and every shot's picture measures without decoding
// the file again. Picture times are on the whole-file time line.
struct FrameScan {
    fs::path source;
    bool sound = false;                // the file has sound to measure
    bool one_sound = false;            // in a single stream
    long long tb_num = 1, tb_den = 1;  // the pictures' time base
    long long origin_us = 0;           // the container's time origin
    std::uint64_t luma_pixels = 0;     // one picture's luma samples
    std::uint64_t all_pixels = 0;      // and its samples in all planes
    int black_level = 0;               // the highest value blackdetect calls black
    std::vector<long long> pts;
    std::vector<float> blur;         // NaN where blurdetect reports none
    std::vector<double> yavg, ydif;  // as signalstats prints them; ydif against the picture before
    // signalstats' SATAVG, of the pictures that can lie in the opening
    // (kOpeningSeconds) only: NaN for the rest.
    std::vector<double> sat;
    // Sums of absolute differences (sad) of the samples of two pictures:
    std::vector<std::uint64_t> luma_sad;  // of the luma, against the picture before
    // of all planes, against each of the kBack pictures before (sad[k][j]: against
    // k-1-j); kAbove where the difference passed sad_cap, twice what still
    // counts as frozen, and was not counted further.
    static constexpr int kBack = 3;
    static constexpr std::uint64_t kAbove = ~std::uint64_t{0};
    std::uint64_t sad_cap = 0;
    std::vector<std::array<std::uint64_t, kBack>> sad;
    // freezedetect's rule with each picture p as the reference: thaw[p] is
    // the first later picture not frozen against p (pts.size() when none
    // is). With kUntold set, the scan could not tell past the pictures
    // before (thaw[p] & ~kUntold): those are frozen against p, the rest unknown.
    static constexpr std::uint32_t kUntold = 0x8000'0000u;
    std::vector<std::uint32_t> thaw;
    std::vector<std::uint64_t> black;  // black pixels
    std::vector<long long> damaged;    // times of pictures the decoder reported errors in
};
// Nothing for a source the per-shot runs would see differently (a picture
// format the filters convert, a time line this cannot place, a decode that
// fails): measure those shot by shot. Every road reads the first picture stream.
// `pieces` > 0 sets how many stretches are decoded side by side (else chosen here).
std::optional<FrameScan> scan_frames(const fs::path& src, const Probe& probe, std::size_t pieces = 0);
// Why scan_frames does not try a source, in a few words for the log; "" when
// it tries.
std::string scan_refusal(const fs::path& src, const Probe& probe);
// The cuts scdet reports over the whole file at `threshold` (0..1), read as
// parse_scene_times reads them.
std::vector<double> scan_scene_cuts(const FrameScan& scan, double threshold, double min_len);
// What measure_segment gives for [start, end): the pictures from the scan,
// the sound from `sound` when given (measure_sound's or measure_sounds'
// record of the span), else by a run of its own. Where the scan cannot tell
// which pictures are frozen (a near-still stretch whose reference it no
// longer held), the span's freezes come from a run of the freeze detector
// alone over it. Nothing when the span's times do not read or that run fails:
// measure that span itself.
std::optional<Measurements> measure_scanned(const FrameScan& scan, double start, double end,
                                            const Measurements* sound = nullptr);

// The file time of the scan's last picture; nothing for a scan without pictures.
std::optional<double> scanned_last_picture(const FrameScan& scan);

// sat_and_luma's figures of [start, start + dur) from the scan's pictures,
// the same pictures and values its own run reads; nothing when the scan
// lacks a picture's saturation.
std::optional<std::pair<std::optional<double>, std::optional<double>>> scanned_sat_and_luma(
    const FrameScan& scan, double start = 0.0, double dur = kOpeningSeconds);
// sat_and_luma(src) as the last whole-file scan of this version of the file
// found it (scan_frames keeps it); nothing when no scan did.
std::optional<std::pair<std::optional<double>, std::optional<double>>> kept_sat_and_luma(const fs::path& src);

}  // namespace plinvar::ffmpeg
