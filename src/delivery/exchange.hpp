#pragma once
// Timeline export: one EDL as a Final Cut XML interchange document (xmeml
// version 4) and as an OpenTimelineIO document, for a human editor to pick up
// the cut. Only the cut travels (which stretch of which file plays where);
// captions, graphics, reframing and sound belong to the render.
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "model/models_edl.hpp"

namespace plinvar::exchange {

namespace fs = std::filesystem;
using models::EDL;
// Source label -> path of the material file.
using SourceMap = std::map<std::string, std::string>;

// A file name the export refuses to write (a stem that is not one plain
// path component).
struct ExportError : error::Error {
    using error::Error::Error;
};

inline constexpr std::string_view OTIO_NOTE =
    "字幕/遮挡贴/重构图属于渲染层，未写进时间线 —— 剪辑师拿到的是可编辑的原始剪辑决策。";

// Seconds to a whole frame number: seconds x fps to the nearest integer,
// exact halves to even, never below 0.
long long _frames(double seconds, int fps);
// The frame rate of the EDL's output: its fps, 30 when unset (0 or less).
int frame_rate(const EDL& edl);

// A resolved source path as a file URL: "file:///D:/..." for a drive path,
// "file://server/share/..." for a share path, "file://" + path otherwise.
// Every byte outside A-Z a-z 0-9 _ . - ~ / after the prefix is %XX (upper case).
std::string file_url(std::string_view path);
// The clip's source path made absolute against the current folder and
// resolved as far as it exists (drive and share paths are taken as they are).
std::string resolve_source(const std::string& path);

// How a source's pixels are stored, for an editor to show them in their
// shape: the stored size and the sample aspect (4:3 for HDV's 1440x1080).
struct PixelShape {
    int width = 0, height = 0;
    int sar_num = 1, sar_den = 1;
};
// Source label -> its shape; only sources whose pixels are not square need
// an entry (a label without one is square).
using SourceShapes = std::map<std::string, PixelShape>;
// The shapes of the EDL's sources whose pixels are not square, probed
// (cached); a source that cannot be probed is left out.
SourceShapes source_shapes(const EDL& edl, const SourceMap& source_map);

// The whole xmeml document (ends with a line feed). Reads and writes no file.
// A source whose pixels are not square has its stored size and pixel aspect
// in its file element, so the editor shows it undistorted.
std::string to_xmeml(const EDL& edl, const SourceMap& source_map, const SourceShapes& shapes = {});

// The rational-time object of a time at a frame rate.
json::Value _rt(double seconds, int fps);
// The OpenTimelineIO timeline as a value, and as text (indent 2, non-ASCII
// kept, no line feed at the end).
// A clip of a source whose pixels are not square carries "pixel_aspect"
// ("4:3") in its metadata.
json::Value otio_value(const EDL& edl, const SourceMap& source_map, const SourceShapes& shapes = {});
std::string to_otio(const EDL& edl, const SourceMap& source_map, const SourceShapes& shapes = {});

// The two files written by export_.
struct Exported {
    std::string xmeml;
    std::string otio;
    // ("xmeml", path), ("otio", path), in this order.
    std::vector<std::pair<std::string, std::string>> entries() const;
};

// True when `stem` is one plain path component: not empty, no "/", "\" or
// NUL, not "." or "..".
bool safe_stem(std::string_view stem);

// Writes <stem>.xml and <stem>.otio into out_dir (created with its parents),
// replacing files of those names. An empty stem means project_id + "_" +
// variant_id. The sources are probed for their pixel shapes. The returned
// paths are out_dir as given, normalised ("./t" reads "t"), joined with the
// file names. Throws ExportError for an unsafe stem,
// and the file system's errors.
Exported export_(const EDL& edl, const SourceMap& source_map, const fs::path& out_dir, const std::string& stem = "");

}  // namespace plinvar::exchange
