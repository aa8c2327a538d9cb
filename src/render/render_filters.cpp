// Filter texts of one clip: framing, still pictures, speed and stabilisation.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "core/files.hpp"
#include "core/hash.hpp"
#include "core/num.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_run.hpp"
#include "media/ffmpeg_span.hpp"
#include "model/models_aspects.hpp"
#include "render/render_detail.hpp"
#include "render/render_framing.hpp"
#include "validation/validate.hpp"

namespace plinvar::render {

namespace {
std::string i2s(long long v) { return std::to_string(v); }
}  // namespace

std::string filter_path(const fs::path& path) {
    // Option level: the whole value in single quotes, a quote inside as '\''.
    std::string opt = "'";
    for (char c : path.generic_string()) {
        if (c == '\'')
            opt += "'\\''";
        else
            opt += c;
    }
    opt += "'";
    // Graph level: the graph parser takes one level of quoting and escaping
    // off a filter's arguments, so every character it treats specially is
    // escaped to reach the option parser unchanged.
    std::string out;
    for (char c : opt) {
        if (c == '\\' || c == '\'' || c == '[' || c == ']' || c == ',' || c == ';' ||
            std::isspace(static_cast<unsigned char>(c)))
            out += '\\';
        out += c;
    }
    return out;
}

std::string real(double x) { return num::repr(x); }
std::string sec(double x) { return num::fixed(x, 3); }

// ---- framing ----

std::string build_reframe_filter(const Clip& clip, int sw, int sh, int ow, int oh) {
    const auto& rf = clip.reframe;
    double zoom = rf.zoom == 0 ? 1.0 : rf.zoom;
    zoom = std::max(1.0, zoom);
    std::vector<double> focus = rf.focus;
    focus.push_back(0.5);
    focus.push_back(0.5);
    double fx = std::min(std::max(focus[0], 0.0), 1.0);
    double fy = std::min(std::max(focus[1], 0.0), 1.0);

    if (rf.fill == "crop_only" || rf.mode == "track_subject" || rf.mode == "fixed") {
        double out_ar = static_cast<double>(ow) / oh;
        double cw = std::min<double>(sw, sh * out_ar) / zoom;
        double ch = cw / out_ar;
        if (ch > sh) {
            ch = sh / zoom;
            cw = ch * out_ar;
        }
        double cx = std::min(std::max(fx * sw - cw / 2, 0.0), std::max(sw - cw, 0.0));
        double cy = std::min(std::max(fy * sh - ch / 2, 0.0), std::max(sh - ch, 0.0));
        return "crop=" + i2s(static_cast<long long>(cw)) + ":" + i2s(static_cast<long long>(ch)) + ":" +
               i2s(static_cast<long long>(cx)) + ":" + i2s(static_cast<long long>(cy)) + ",scale=" + i2s(ow) + ":" +
               i2s(oh) + ":flags=lanczos";
    }
    if (rf.fill == "color_bar") {
        return "scale=" + i2s(ow) + ":" + i2s(oh) + ":force_original_aspect_ratio=decrease,pad=" + i2s(ow) + ":" +
               i2s(oh) + ":(ow-iw)/2:(oh-ih)/2:black";
    }
    const long long fg_w = static_cast<long long>(ow * zoom) / 2 * 2;
    const std::string covered = detail::covering_foreground(sw, sh, fg_w, ow, oh);
    return covered.empty() ? detail::blur_background(ow, oh, BLUR_RADIUS, fg_w, BLUR_REDUCTION) : covered;
}

namespace detail {
std::string covering_foreground(long long sw, long long sh, long long fg_w, long long w, long long h) {
    // A foreground that fills the frame hides the background: the same
    // picture without it. Only where the foreground's height is exact and
    // it sits on whole chroma samples; elsewhere overlay and crop place the
    // colour differently.
    if (sw <= 0 || sh <= 0 || fg_w * sh % sw != 0) return "";
    const long long fg_h = fg_w * sh / sw;
    if (fg_h < h || fg_h % 2 != 0 || (fg_w - w) % 4 != 0 || (fg_h - h) % 4 != 0) return "";
    return "scale=" + i2s(fg_w) + ":-2:flags=lanczos,crop=" + i2s(w) + ":" + i2s(h);
}

std::string blur_background(long long w, long long h, int radius, long long fg_w, int reduce) {
    // The blur is the costly part and leaves nothing fine: blurred on a copy
    // `reduce` times smaller and scaled back, it costs a fraction and looks
    // the same. Small frames (previews) are blurred at their size.
    long long bw = w, bh = h;
    if (reduce > 1 && std::min(w, h) / reduce >= 120) {
        bw = w / reduce / 2 * 2;
        bh = h / reduce / 2 * 2;
        radius /= reduce;
    }
    // Small frames cannot take the full radius: a quarter of the smaller
    // side fits the luma and the half-size chroma planes.
    radius = static_cast<int>(std::min<long long>(radius, std::max<long long>(1, std::min(bw, bh) / 4)));
    const std::string back = bw == w ? "" : ",scale=" + i2s(w) + ":" + i2s(h);
    return "split=2[__bg][__fg];[__bg]scale=" + i2s(bw) + ":" + i2s(bh) +
           ":force_original_aspect_ratio=increase,crop=" + i2s(bw) + ":" + i2s(bh) +
           ",boxblur=luma_radius=" + i2s(radius) + ":luma_power=2" + back + "[__bgb];[__fg]scale=" + i2s(fg_w) +
           ":-2:flags=lanczos[__fgs];[__bgb][__fgs]overlay=(W-w)/2:(H-h)/2,crop=" + i2s(w) + ":" + i2s(h);
}
}  // namespace detail

std::string aspect_name(int ow, int oh) {
    for (const auto& a : models::ASPECTS)
        if (a.width == ow && a.height == oh) return std::string(a.name);
    double want = oh == 0 ? 1.0 : static_cast<double>(ow) / oh;
    std::string best;
    double best_d = 0;
    for (const auto& a : models::ASPECTS) {
        double d = std::fabs(static_cast<double>(a.width) / a.height - want);
        if (best.empty() || d < best_d) {
            best = std::string(a.name);
            best_d = d;
        }
    }
    return best;
}

bool wants_whole(int sw, int sh, int ow, int oh) {
    if (sw == 0 || sh == 0 || ow == 0 || oh == 0) return false;
    bool src_land = sw > sh * 1.05, out_land = ow > oh * 1.05;
    bool src_port = sh > sw * 1.05, out_port = oh > ow * 1.05;
    if ((src_land && out_port) || (src_port && out_land)) return true;
    return models::crop_loss(sw, sh, aspect_name(ow, oh)) > STILL_CONTAIN_LOSS;
}

std::string ken_burns(const Clip& clip, int ow, int oh, int fps) {
    const int n = static_cast<int>(KEN_MOVES.size());
    std::string_view move = KEN_MOVES[((clip.index % n) + n) % n].id;
    const std::string rate = real(KEN_BURNS_RATE), top = real(KEN_BURNS_MAX);
    std::string z =
        move.starts_with("out") ? "max(" + top + "-" + rate + "*on,1.0)" : "min(1.0+" + rate + "*on," + top + ")";
    std::string x = "iw/2-(iw/zoom/2)", y = "ih/2-(ih/zoom/2)";
    if (move.ends_with("left"))
        x = "(iw-iw/zoom)*0.15";
    else if (move.ends_with("right"))
        x = "(iw-iw/zoom)*0.85";
    else if (move.ends_with("up"))
        y = "(ih-ih/zoom)*0.15";
    else if (move.ends_with("down"))
        y = "(ih-ih/zoom)*0.85";
    return "zoompan=z='" + z + "':d=1:x='" + x + "':y='" + y + "':s=" + i2s(ow) + "x" + i2s(oh) + ":fps=" + i2s(fps);
}

StillFraming still_framing(const Clip& clip, int ow, int oh, int fps, std::optional<std::pair<int, int>> src_size) {
    const long long bw = ow * 2LL, bh = oh * 2LL;
    const auto& rf = clip.reframe;
    bool contain = (src_size && wants_whole(src_size->first, src_size->second, ow, oh)) || rf.fill == "document";
    if (contain) {
        long long fh = static_cast<long long>(bh * (1 - DOC_CAPTION_BAND)) / 2 * 2;
        return {"scale=" + i2s(bw) + ":" + i2s(fh) +
                    ":force_original_aspect_ratio=decrease:flags=lanczos,pad=" + i2s(bw) + ":" + i2s(bh) +
                    ":(ow-iw)/2:(" + i2s(fh) + "-ih)/2:black,scale=" + i2s(ow) + ":" + i2s(oh) + ",setsar=1",
                ""};
    }
    std::string base;
    if (rf.fill == "crop_only" || rf.mode == "track_subject" || rf.mode == "fixed") {
        base = "scale=" + i2s(bw) + ":" + i2s(bh) + ":force_original_aspect_ratio=increase,crop=" + i2s(bw) + ":" +
               i2s(bh);
    } else if (rf.fill == "color_bar") {
        base = "scale=" + i2s(bw) + ":" + i2s(bh) + ":force_original_aspect_ratio=decrease,pad=" + i2s(bw) + ":" +
               i2s(bh) + ":(ow-iw)/2:(oh-ih)/2:black";
    } else {
        if (src_size) base = detail::covering_foreground(src_size->first, src_size->second, bw, bw, bh);
        if (base.empty()) base = detail::blur_background(bw, bh, BLUR_RADIUS * 2, bw, BLUR_REDUCTION);
    }
    return {base, ken_burns(clip, ow, oh, fps)};
}

std::string build_still_filter(const Clip& clip, int ow, int oh, int fps, std::optional<std::pair<int, int>> src_size) {
    const StillFraming f = still_framing(clip, ow, oh, fps, src_size);
    return f.moving.empty() ? f.fixed : f.fixed + "," + f.moving;
}

// ---- speed and stabilisation ----

std::vector<std::string> atempo_chain(double speed) {
    std::vector<std::string> out;
    double s = speed;
    while (s > 2.0) {
        out.push_back("atempo=2.0");
        s /= 2.0;
    }
    while (s < 0.5) {
        out.push_back("atempo=0.5");
        s /= 0.5;
    }
    out.push_back("atempo=" + num::fixed(s, 4));
    return out;
}

double source_span(const Clip& clip, double tail) {
    double speed = clip.speed == 0 ? 1.0 : clip.speed;
    return clip.src_duration() + std::max(0.0, tail) * speed;
}

SourceRead source_read(const Clip& clip, const fs::path& src_path, double tail) {
    const double from = num::round_to(std::max(0.0, clip.in_ - READ_LEAD), 3);
    SourceRead read;
    read.lead = std::max(0.0, clip.in_ - from);
    const double length = num::round_to(source_span(clip, tail) + read.lead, 3);
    ffmpeg::SpanRead span = ffmpeg::picture_read(src_path, from, length);
    read.args = std::move(span.input);
    read.video = std::move(span.video);
    read.audio = std::move(span.audio);
    read.kept_times = std::move(span.kept_times);
    // The pictures' clock starts where the seek's rounding put it, the
    // sound's at `from` itself.
    read.picture_lead = read.lead - span.picture_offset;
    read.from = from;
    read.length = length;
    return read;
}

std::vector<std::string> sound_steps(const SourceRead& read) {
    std::vector<std::string> steps;
    if (!read.audio.empty()) steps.push_back(read.audio);
    if (read.lead > 0) steps.insert(steps.end(), {"atrim=start=" + real(read.lead), "asetpts=PTS-STARTPTS"});
    return steps;
}

std::vector<std::string> picture_steps(const SourceRead& read, double speed, int fps) {
    std::vector<std::string> steps;
    // Microsecond ticks first: in a coarse time base (AVI's 1/30) the shift
    // below would be cut to whole ticks, moving pictures by one.
    steps.push_back("settb=AVTB");
    // The in-point at time 0: the picture holding it starts at or before 0.
    // Clip points are kept to the millisecond, so a picture that starts
    // within half of one after a time (a shot's first picture, whose start
    // was rounded down to make the in-point) is the one on screen at it.
    steps.push_back("setpts=PTS-" + real(read.picture_lead + 0.0005) + "/TB");
    if (std::fabs(speed - 1.0) > 0.001) steps.push_back("setpts=PTS/" + real(speed));
    // Rounding up gives each output picture the source picture on screen at
    // its start; start_time 0 drops what was read before the in-point.
    steps.push_back("fps=fps=" + std::to_string(fps) + ":start_time=0:round=up");
    return steps;
}

std::string clip_fault(const Clip& clip, double length) {
    if (clip.in_ < 0) return "入点 " + sec(clip.in_) + "s 在源文件开头之前";
    if (!(clip.out > clip.in_)) return "出点 " + sec(clip.out) + "s 不在入点 " + sec(clip.in_) + "s 之后";
    if (clip.speed < 0) return "速度 " + real(clip.speed) + " 不能是负数";
    if (length > 0 && clip.out > length + validate::EPS)
        return "出点 " + sec(clip.out) + "s 超出源文件时长 " + sec(length) + "s";
    return "";
}

namespace detail {

std::string file_identity(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    auto size = fs::file_size(abs, ec);
    std::string size_text = ec ? "?" : std::to_string(size);
    auto t = fs::last_write_time(abs, ec);
    std::string time_text = ec ? "?" : std::to_string(t.time_since_epoch().count());
    return abs.lexically_normal().string() + "\n" + size_text + "\n" + time_text;
}

std::string short_hash(const std::string& what) { return hash::sha256_hex(what).substr(0, 16); }

std::string index3(int index) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%03d", index);
    return buf;
}

bool good_file(const fs::path& p, std::uintmax_t min_bytes) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return false;
    auto n = fs::file_size(p, ec);
    return !ec && n >= min_bytes;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

std::string tail_text(const std::string& s, std::size_t n) {
    std::size_t count = 0, pos = s.size();
    while (pos > 0 && count < n) {
        --pos;
        while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
        ++count;
    }
    return s.substr(pos);
}

}  // namespace detail

namespace {

// One picture's line, "Frame N (List M [(LM ...),(LM ...)])", with its
// items sorted; nothing for a line of another form. No item holds a comma.
std::optional<std::string> frame_in_order(std::string_view line) {
    const std::size_t open = line.find('['), close = line.rfind(']');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    std::vector<std::string_view> items;
    for (std::string_view list = line.substr(open + 1, close - open - 1); !list.empty();) {
        const std::size_t comma = list.find(',');
        const std::string_view item = list.substr(0, comma);
        if (!item.starts_with("(LM ") || !item.ends_with(")")) return std::nullopt;
        items.push_back(item);
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    }
    std::sort(items.begin(), items.end());
    std::string out(line.substr(0, open + 1));
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        out += items[i];
    }
    out += line.substr(close);
    return out;
}

}  // namespace

namespace detail {

std::optional<std::string> motions_in_order(std::string_view listing) {
    if (!listing.starts_with("VID.STAB ")) return std::nullopt;
    std::string out;
    out.reserve(listing.size());
    while (!listing.empty()) {
        const std::size_t nl = listing.find('\n');
        const std::string_view line = listing.substr(0, nl == std::string_view::npos ? listing.size() : nl + 1);
        listing.remove_prefix(line.size());
        if (!line.starts_with("Frame ")) {
            out += line;
            continue;
        }
        const auto ordered = frame_in_order(line);
        if (!ordered) return std::nullopt;
        out += *ordered;
    }
    return out;
}

}  // namespace detail

namespace {

// The analysis measures a picture's fields on several threads and lists
// them in the order they finish; the transform's result depends on that
// order. Listed in one fixed order, the same pictures give the same file
// and the same steadied pictures. A file of another form is left as written.
std::string put_motions_in_order(const fs::path& part) {
    try {
        if (auto ordered = detail::motions_in_order(files::read_bytes(part))) files::write_atomic(part, *ordered);
        return "";
    } catch (const std::exception&) {
        return "没写出来";
    }
}

}  // namespace

fs::path stab_file(const Clip& clip, const fs::path& src_path, const fs::path& work, double tail) {
    const SourceRead read = source_read(clip, src_path, tail);
    std::string key = detail::file_identity(src_path);
    for (const auto& a : read.args) key += "\n" + a;
    key += "\n" + read.video;
    return work / ("stab_" + detail::index3(clip.index) + "_" + detail::short_hash(key) + ".trf");
}

std::string stabilize_prefix(const Clip& clip, const fs::path& src_path, const fs::path& work, double tail) {
    if (!clip.stabilize.on) return "";
    fs::create_directories(work);
    const fs::path trf = stab_file(clip, src_path, work, tail);
    if (!fs::exists(trf)) {
        // The transform is applied picture by picture: the analysis reads
        // exactly what the segment reads.
        const SourceRead read = source_read(clip, src_path, tail);
        const ffmpeg::Written w = ffmpeg::write_via_temporary(
            trf,
            [&](const fs::path& part) {
                std::vector<std::string> cmd{ffmpeg::FFMPEG(), "-y", "-v", "error"};
                cmd.insert(cmd.end(), read.args.begin(), read.args.end());
                cmd.insert(
                    cmd.end(),
                    {"-map", "0:v:0", "-vf",
                     ffmpeg::chain({read.video, "vidstabdetect=shakiness=8:accuracy=15:result=" + filter_path(part)}),
                     "-f", "null", "-"});
                return cmd;
            },
            [](const ffmpeg::RunResult& r, const fs::path& part) -> std::string {
                if (r.code != 0 || !detail::blank(r.err) || !detail::good_file(part, 64)) return "没写出来";
                return put_motions_in_order(part);
            },
            STAB_TIMEOUT);
        if (!w.why.empty()) return "";
    }
    if (!detail::good_file(trf, 64)) {
        detail::remove_quietly(trf);
        return "";
    }
    const auto& st = clip.stabilize;
    return "vidstabtransform=input=" + filter_path(trf) + ":smoothing=" + i2s(st.smoothing) +
           ":crop=black:zoom=" + num::fixed(st.crop_ratio * 100, 1) + ",unsharp=5:5:0.6:3:3:0.4";
}

}  // namespace plinvar::render
