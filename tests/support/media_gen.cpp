/*
 * Makes test footage by running ffmpeg on synthetic lavfi sources, and reads pictures, times and
 * counts back from finished files. The makers build an argument list that names the output and
 * pass it to run_ffmpeg, which copies a cached result when tool, arguments and suffix match, and
 * otherwise encodes and stores one. Cache entries are written under a temporary name and then
 * renamed, because tests may run side by side. Argument order matters throughout: ffmpeg applies
 * options to the next file named, so inputs come first, then filters and encoder settings, then
 * the output. The functions that read back run the tools directly and do not use the cache.
 */
#include "support/media_gen.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>

#include "core/files.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_measure.hpp"
#include "media/ffmpeg_paths.hpp"
#include "media/ffmpeg_run.hpp"
#include "media/ffmpeg_span.hpp"
#include "support/source_paths.hpp"

namespace plinvar::testing {

namespace {

// %g drops trailing zeros and keeps six significant digits, so 2.0 becomes "2" and 0.25 stays
// "0.25". The text also ends up in the cache key.
std::string num_text(double x) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", x);
    return b;
}

// "name" or "name=a=b" plus more options.
std::string with_options(const std::string& source, const std::string& more) {
    // The first option follows "=", later ones ":". So testsrc2 becomes testsrc2=size=..., while
    // color=c=black becomes color=c=black:size=...
    return source + (source.find('=') == std::string::npos ? "=" : ":") + more;
}

// "WxH" as the scale filter takes it ("W:H").
std::string text_size(std::string size) {
    std::replace(size.begin(), size.end(), 'x', ':');
    return size;
}

// The tool's file as found on PATH (or as named), for its size and time.
fs::path tool_file(const std::string& tool) {
    // A name with a slash is already a path. When no PATH folder holds the tool, the bare name is
    // returned.
    if (tool.find('/') != std::string::npos) return tool;
    const char* path = std::getenv("PATH");
    for (const auto& dir : text::split(path ? path : "", ":")) {
        std::error_code ec;
        if (!dir.empty() && fs::is_regular_file(fs::path(dir) / tool, ec)) return fs::path(dir) / tool;
    }
    return tool;
}

// Footage made from lavfi sources alone depends on nothing but its
// arguments and the tool, so it is made once a build and copied from there
// by every test that asks for it again. The key: the tool (its file's size
// and time, so an upgrade makes new footage) and the arguments, the output
// named only by its suffix. "" when the run reads or writes another file.
std::string tool_key(const std::string& tool) {
    // The error_code overloads return fixed error values instead of throwing, so a tool that was
    // not found still gives a key.
    std::error_code ec;
    const fs::path file = tool_file(tool);
    return tool + "\n" + std::to_string(fs::file_size(file, ec)) + "\n" +
           std::to_string(fs::last_write_time(file, ec).time_since_epoch().count());
}

std::string cache_key(const std::string& tool, const std::vector<std::string>& args, const fs::path& output) {
    std::string key = tool_key(tool);
    bool names_output = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Looks back two arguments: "-f lavfi -i" passes, while any other -i is taken as reading a
        // real file and rules out the cache.
        if (args[i] == "-i" && (i < 2 || args[i - 2] != "-f" || args[i - 1] != "lavfi")) return "";
        // Another file named: something read, or a second output a copy would not make.
        if (args[i] != output.string() && !args[i].empty() && args[i][0] == '/') return "";
        // The path is replaced by OUT and its suffix, so a/x.mp4 and b/y.mp4 made with the same
        // arguments share one entry, while an .mkv gets another.
        if (args[i] == output.string()) {
            names_output = true;
            key += "\nOUT" + output.extension().string();
        } else {
            key += "\n" + args[i];
        }
    }
    return names_output ? hash::sha256_hex(key) : "";
}

fs::path cached_media(const std::string& key, const fs::path& output) {
    return ::testing::media_cache_dir() / (key + output.extension().string());
}

// Keeps a copy of freshly made footage; a copy that cannot be kept only
// costs the next test the making.
void keep_in_cache(const fs::path& made, const fs::path& cached) {
    std::error_code ec;
    fs::create_directories(cached.parent_path(), ec);
    // Copying straight to the cached name would let a test running alongside pick up a
    // half-written file.
    const fs::path part = files::temp_sibling(cached);
    if (fs::copy_file(made, part, fs::copy_options::overwrite_existing, ec)) fs::rename(part, cached, ec);
    if (ec) fs::remove(part, ec);
}

}  // namespace

// Fills dir from a folder cached under the tool and recipe, and calls make only when there is none
// yet. make must write into the folder it is given, not into dir. recipe has to change whenever
// make's result would, since nothing else in the key reflects it. Files already in dir stay unless
// the copy has one of the same name.
fs::path cached_folder(const fs::path& dir, const std::string& recipe,
                       const std::function<void(const fs::path&)>& make) {
    const std::string key = tool_key(ffmpeg::FFMPEG()) + "\n" + recipe;
    std::error_code ec;
    const fs::path cached = ::testing::media_cache_dir() / ("dir-" + hash::sha256_hex(key));
    if (!fs::is_directory(cached, ec)) {
        // Made beside the cache and renamed into it whole: a test running
        // alongside sees all of the folder or none.
        fs::create_directories(cached.parent_path());
        const fs::path part = files::temp_sibling(cached);
        fs::create_directories(part);
        // A make that throws leaves no partial folder behind, and the caller still gets the
        // exception.
        try {
            make(part);
        } catch (...) {
            fs::remove_all(part, ec);
            throw;
        }
        // Renaming onto a folder that already holds files fails, so the copy that arrived first
        // stays in place.
        fs::rename(part, cached, ec);
        if (ec) fs::remove_all(part, ec);  // another test's copy came first
    }
    fs::create_directories(dir);
    fs::copy(cached, dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return dir;
}

// The arguments come without the tool, -y and -v, which are added here. They must contain the
// output path exactly as output spells it, or the run is not cached.
void run_ffmpeg(const std::vector<std::string>& args, const fs::path& output) {
    const std::string tool = ffmpeg::FFMPEG();
    const std::string key = cache_key(tool, args, output);
    std::error_code ec;
    if (!key.empty() && fs::is_regular_file(cached_media(key, output), ec)) {
        fs::remove(output, ec);
        // If this copy fails, control falls through and the footage is made in the usual way.
        if (fs::copy_file(cached_media(key, output), output, fs::copy_options::overwrite_existing, ec)) return;
    }
    // Without -y ffmpeg would not simply overwrite an output that already exists.
    std::vector<std::string> cmd{tool, "-y", "-v", "error"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    auto r = ffmpeg::run(cmd, 120);
    // An empty file counts as a failure too, since ffmpeg can create its output and then stop. The
    // exception carries the tool's log.
    if (!fs::exists(output, ec) || fs::file_size(output, ec) == 0) {
        throw std::runtime_error("test media not made: " + output.string() + ": " + r.err);
    }
    if (!key.empty()) keep_in_cache(output, cached_media(key, output));
}

namespace {

// Encoder settings and output shared by the video makers.
void finish_video(std::vector<std::string>& args, double seconds, const VideoOptions& opt, const fs::path& out) {
    // Call this after the inputs and filters are in place, because it ends the list with the
    // output path. -t limits the output; sources such as testsrc2 and sine have no end of their
    // own.
    args.insert(args.end(), {"-c:v", opt.vcodec, "-pix_fmt", opt.pix_fmt});
    args.insert(args.end(), opt.encoder_args.begin(), opt.encoder_args.end());
    if (opt.audio) args.insert(args.end(), {"-c:a", "aac"});
    args.insert(args.end(), {"-t", num_text(seconds), out.string()});
}

// Must come before any filter or output option, which ffmpeg would otherwise read as belonging to
// this input.
void add_audio_input(std::vector<std::string>& args, const VideoOptions& opt) {
    if (opt.audio) args.insert(args.end(), {"-f", "lavfi", "-i", opt.audio_source});
}

}  // namespace

fs::path make_test_video(const fs::path& path, double seconds, const std::string& size, const VideoOptions& opt) {
    // With a rotation, the first encode goes to a hidden file beside path, such as
    // .unrotated-clip.mp4. The suffix stays last because ffmpeg chooses the container by it.
    fs::path target = opt.rotation ? path.parent_path() / (".unrotated-" + path.filename().string()) : path;
    std::vector<std::string> args{"-f", "lavfi", "-i",
                                  with_options(opt.source, "size=" + size + ":rate=" + std::to_string(opt.fps))};
    add_audio_input(args, opt);
    if (!opt.vfilter.empty()) args.insert(args.end(), {"-vf", opt.vfilter});
    finish_video(args, seconds, opt, target);
    run_ffmpeg(args, target);
    if (opt.rotation) {
        // Encoding ignores the rotate tag; a stream copy writes it as the display matrix.
        run_ffmpeg({"-i", target.string(), "-c", "copy", "-metadata:s:v:0", "rotate=" + std::to_string(opt.rotation),
                    path.string()},
                   path);
        fs::remove(target);
    }
    return path;
}

fs::path make_interlaced_video(const fs::path& path, double seconds, bool interlaced, const std::string& size, int fps,
                               const std::string& source) {
    VideoOptions opt;
    opt.source = source;
    // Softened as a camera lens would: sharp one-pixel test patterns read as
    // combing to an interlace detector even when progressive.
    opt.vfilter = "gblur=sigma=1.5";
    // tinterlace weaves two pictures into one and halves the rate, so the source runs at double
    // speed. For fps 25, 50 pictures a second become 25 frames whose two fields are 1/50 s apart.
    // The encoder is told the same field order that setfield marks.
    if (interlaced) {
        opt.fps = fps * 2;
        opt.vfilter += ",tinterlace=mode=interleave_top,setfield=tff";
        opt.encoder_args = {"-flags", "+ildct+ilme", "-x264-params", "tff=1"};
    } else {
        opt.fps = fps;
    }
    return make_test_video(path, seconds, size, opt);
}

// Draws a bright disc at the display size and squeezes it into the stored size, so it looks round
// only when sar is applied. For example, 640x360 stored as 480x360 needs a sar of 4/3, since 480 *
// 4/3 = 640. The source and vfilter in opt are replaced; its other settings are kept.
fs::path make_marker_video(const fs::path& path, double seconds, const std::string& display, const std::string& stored,
                           const std::string& sar, VideoOptions opt) {
    opt.source = "color=c=0x303030";
    // setsar must follow scale, which adjusts the aspect ratio itself when the shape changes. The
    // quotes keep the commas of the expression from being read as filter separators.
    opt.vfilter = "format=yuv420p,geq=lum='if(lt(hypot(X-W/2,Y-H/2),H/4),235,lum(X,Y))':cb=128:cr=128,scale=" +
                  text_size(stored) + ",setsar=" + sar;
    return make_test_video(path, seconds, display, opt);
}

fs::path make_hdr_video(const fs::path& path, double seconds, const std::string& transfer, const std::string& size,
                        const std::string& source) {
    VideoOptions opt;
    opt.source = source;
    opt.vcodec = "libx265";
    opt.pix_fmt = "yuv420p10le";
    // zscale converts the pixels, while the encoder options below only label the stream, so the
    // two must agree. transfer goes into both and has to be a name both accept, such as smpte2084
    // or arib-std-b67.
    opt.vfilter = "zscale=tin=bt709:min=bt709:pin=bt709:rin=tv:t=" + transfer + ":m=bt2020nc:p=bt2020:r=tv:npl=203";
    opt.encoder_args = {"-x265-params", "log-level=error", "-color_primaries", "bt2020",       "-color_trc",
                        transfer,       "-colorspace",     "bt2020nc",         "-color_range", "tv"};
    return make_test_video(path, seconds, size, opt);
}

// Each part is a separate input limited by its own -t, and all get the same size and rate, because
// concat needs pictures of equal size. Two parts give the graph [0:v][1:v]concat=n=2:v=1:a=0[v].
fs::path make_joined_video(const fs::path& path, const std::vector<std::pair<std::string, double>>& parts,
                           const std::string& size, const VideoOptions& opt) {
    std::vector<std::string> args;
    std::string graph;
    double total = 0.0;
    for (size_t i = 0; i < parts.size(); ++i) {
        args.insert(args.end(), {"-t", num_text(parts[i].second), "-f", "lavfi", "-i",
                                 with_options(parts[i].first, "size=" + size + ":rate=" + std::to_string(opt.fps))});
        graph += "[" + std::to_string(i) + ":v]";
        total += parts[i].second;
    }
    graph += "concat=n=" + std::to_string(parts.size()) + ":v=1:a=0";
    if (!opt.vfilter.empty()) graph += "," + opt.vfilter;
    graph += "[v]";
    add_audio_input(args, opt);
    args.insert(args.end(), {"-filter_complex", graph, "-map", "[v]"});
    // The sound was added after the parts, so its input index equals their count: 2:a for two
    // parts.
    if (opt.audio) args.insert(args.end(), {"-map", std::to_string(parts.size()) + ":a"});
    finish_video(args, total, opt, path);
    run_ffmpeg(args, path);
    return path;
}

// The picture changes from testsrc2 to mandelbrot halfway through. Both are generated inside the
// filter graph and not as inputs, so the sine, when wanted, is input 0.
fs::path make_camcorder_clip(const fs::path& path, double seconds, const CamcorderOptions& opt) {
    const std::string rate = ":rate=" + std::to_string(opt.fps);
    const std::string half = num_text(seconds / 2);
    std::vector<std::string> args;
    if (!opt.acodec.empty()) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
    args.insert(args.end(), {"-filter_complex",
                             "testsrc2=size=" + opt.size + rate + ":d=" + half + "[a];mandelbrot=size=" + opt.size +
                                 rate + ",trim=duration=" + half + "[b];[a][b]concat,format=yuv420p,setpts=PTS+" +
                                 num_text(opt.picture_delay) + "/TB[v]",
                             "-map", "[v]"});
    if (!opt.acodec.empty()) args.insert(args.end(), {"-map", "0:a", "-c:a", opt.acodec});
    const std::string gop = std::to_string(opt.gop);
    args.insert(args.end(), {"-c:v", opt.vcodec});
    // Equal -g and -keyint_min with scene detection off put a keyframe at every gop-th picture,
    // even across the change in the middle. mjpeg takes no gop, since each of its pictures stands
    // alone.
    if (opt.vcodec == "libx264")
        args.insert(args.end(),
                    {"-g", gop, "-bf", "2", "-keyint_min", gop, "-sc_threshold", "0", "-preset", "veryfast"});
    else if (opt.vcodec == "mjpeg")
        args.insert(args.end(), {"-q:v", "4", "-pix_fmt", "yuvj420p"});
    else
        args.insert(args.end(), {"-g", gop, "-bf", "2", "-q:v", "4"});
    args.insert(args.end(), {"-t", num_text(seconds), path.string()});
    run_ffmpeg(args, path);
    return path;
}

// Writes each picture's number into its brightness: picture 10 has luma 16 + 2 * 10 = 36.
// numbered_pictures reverses this, so both formulas must change together. Eight-bit luma has room
// up to picture 119, which is 254.
fs::path make_numbered_clip(const fs::path& path, double seconds, const NumberedOptions& opt) {
    std::string chain = "geq=lum='16+2*N':cb=128:cr=128";
    const std::string rate = std::to_string(opt.fps);
    // Every third gap is a third longer: counted in picture lengths, the times run 0, 1, 2, 3.33,
    // 4.33, 5.33, 6.67.
    if (opt.vfr) chain += ",setpts='(N+floor(N/3)/3)/" + rate + "/TB'";
    if (opt.picture_delay > 0) chain += ",setpts=PTS+" + num_text(opt.picture_delay) + "/TB";
    std::vector<std::string> args{"-f",  "lavfi", "-i",       "color=c=black:size=" + opt.size + ":rate=" + rate,
                                  "-f",  "lavfi", "-i",       "sine=frequency=440:sample_rate=48000",
                                  "-vf", chain,   "-pix_fmt", "yuv420p"};
    // Other modes may drop or repeat pictures to even out the rate, which would undo the uneven
    // times.
    if (opt.vfr) args.insert(args.end(), {"-fps_mode", "passthrough"});
    args.insert(args.end(), opt.encode.begin(), opt.encode.end());
    args.insert(args.end(), {"-t", num_text(seconds), path.string()});
    run_ffmpeg(args, path);
    return path;
}

// Reads number and time of each picture from the log, after the optional chain in video has run.
// Only the middle of the picture is averaged.
std::vector<NumberedPicture> numbered_pictures(const std::vector<std::string>& input, const std::string& video) {
    std::vector<std::string> cmd{ffmpeg::FFMPEG(), "-v", "info"};
    cmd.insert(cmd.end(), input.begin(), input.end());
    cmd.insert(cmd.end(),
               {"-map", "0:v:0", "-vf",
                ffmpeg::chain({video, "crop=iw/2:ih/2,signalstats,metadata=print:key=lavfi.signalstats.YAVG"}), "-f",
                "null", "-"});
    const std::string err = ffmpeg::run(cmd, 120).err;
    std::vector<NumberedPicture> out;
    double time = 0.0;
    size_t pos = 0;
    while (pos < err.size()) {
        const size_t end = std::min(err.find('\n', pos), err.size());
        const std::string line = err.substr(pos, end - pos);
        pos = end + 1;
        // The time is logged on a line before the brightness, so it is held until the matching
        // value arrives.
        if (auto t = ffmpeg::detail::report_values(line, "pts_time:", false, true); !t.empty()) time = t.front();
        // Two luma steps per number leave room for coding loss: 36.7 gives 10.35 and still rounds
        // to 10.
        for (double y : ffmpeg::detail::report_values(line, "lavfi.signalstats.YAVG="))
            out.push_back({std::llround((y - 16) / 2), time});
    }
    return out;
}

std::vector<double> picture_times(const fs::path& src) {
    auto res = ffmpeg::run({ffmpeg::FFPROBE(), "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "frame=best_effort_timestamp_time", "-of", "csv=p=0", src.string()});
    std::vector<double> out;
    size_t pos = 0;
    while (pos < res.out.size()) {
        const size_t end = std::min(res.out.find('\n', pos), res.out.size());
        const std::string line = res.out.substr(pos, end - pos);
        pos = end + 1;
        // After 0.04 and 0.08, an N/A line adds 2 * 0.08 - 0.04 = 0.12. With fewer than two times
        // known it is skipped.
        if (line.find_first_of("0123456789") != std::string::npos)
            out.push_back(std::stod(line));
        else if (line.find("N/A") != std::string::npos && out.size() >= 2)
            // A bare stream's last picture leaves the decoder untimed: the
            // tool times it one picture after the one before.
            out.push_back(2 * out.back() - out[out.size() - 2]);
    }
    std::sort(out.begin(), out.end());
    // Runs from the back because out.front() is what gets subtracted; going forwards would zero it
    // first and leave the rest unshifted.
    for (size_t k = out.size(); k-- > 0;) out[k] -= out.front();
    return out;
}

// -count_frames decodes the stream, so this counts pictures that really decode and not a number
// from the header. stoll throws if the tool prints none.
long long decoded_frames(const fs::path& video) {
    const auto res = ffmpeg::run({ffmpeg::FFPROBE(), "-v", "error", "-count_frames", "-select_streams", "v:0",
                                  "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", video.string()});
    return std::stoll(res.out);
}

// volume is a plain gain factor, not decibels: 0.5 halves the amplitude.
fs::path make_sine_audio(const fs::path& path, double seconds, double frequency, double volume) {
    run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=" + num_text(frequency) + ":sample_rate=48000", "-af",
                "volume=" + num_text(volume), "-t", num_text(seconds), path.string()},
               path);
    return path;
}

fs::path make_silence(const fs::path& path, double seconds) {
    run_ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=48000:cl=mono", "-t", num_text(seconds), path.string()}, path);
    return path;
}

// The source would run on without end, so -frames:v 1 stops it after one picture.
fs::path make_still_image(const fs::path& path, const std::string& size, const std::string& source) {
    std::vector<std::string> args{"-f", "lavfi", "-i", with_options(source, "size=" + size), "-frames:v", "1"};
    // The same guard as the product's own writes: %d in the name stays literal.
    const std::vector<std::string> out = ffmpeg::output_args(path);
    args.insert(args.end(), out.begin(), out.end());
    run_ffmpeg(args, path);
    return path;
}

// Cuts a finished clip to the first half of its bytes. An MP4's index normally comes at the end
// and is lost with the cut; with index_first, faststart moves it to the front, so it survives
// while later picture data is missing.
fs::path make_half_video(const fs::path& path, bool index_first) {
    const fs::path whole = path.parent_path() / ("whole_" + path.filename().string());
    std::vector<std::string> args{"-f",      "lavfi",    "-i",     "testsrc2=size=160x90:rate=25", "-t", "4", "-c:v",
                                  "libx264", "-pix_fmt", "yuv420p"};
    if (index_first) args.insert(args.end(), {"-movflags", "+faststart"});
    args.push_back(whole.string());
    run_ffmpeg(args, whole);
    const std::string bytes = files::read_bytes(whole);
    files::write_atomic(path, bytes.substr(0, bytes.size() / 2));
    fs::remove(whole);
    return path;
}

}  // namespace plinvar::testing
