#include "support/media_gen.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

#include "media/ffmpeg.hpp"

namespace plinvar::testing {

namespace {

std::string num_text(double x) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", x);
    return b;
}

// "name" or "name=a=b" plus more options.
std::string with_options(const std::string& source, const std::string& more) {
    return source + (source.find('=') == std::string::npos ? "=" : ":") + more;
}

}  // namespace

TempDir::TempDir(const std::string& tag) {
    static std::atomic<unsigned> counter{0};
    fs::path base = fs::temp_directory_path();
    for (;;) {
        fs::path p = base / (tag + "-" + std::to_string(::getpid()) + "-" +
                             std::to_string(counter.fetch_add(1)));
        if (fs::create_directory(p)) {
            path_ = p;
            break;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void run_ffmpeg(const std::vector<std::string>& args, const fs::path& output) {
    std::vector<std::string> cmd{ffmpeg::FFMPEG(), "-y", "-v", "error"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    auto r = ffmpeg::run(cmd, 120);
    std::error_code ec;
    if (!fs::exists(output, ec) || fs::file_size(output, ec) == 0) {
        throw std::runtime_error("test media not made: " + output.string() + ": " + r.err);
    }
}

fs::path make_test_video(const fs::path& path, double seconds, const std::string& size,
                         const VideoOptions& opt) {
    fs::path target = opt.rotation ? path.parent_path() / (".unrotated-" + path.filename().string())
                                   : path;
    std::vector<std::string> args{
        "-f", "lavfi", "-i",
        with_options(opt.source, "size=" + size + ":rate=" + std::to_string(opt.fps) +
                                     ":duration=" + num_text(seconds))};
    if (opt.audio) {
        args.insert(args.end(), {"-f", "lavfi", "-i",
                                 "sine=frequency=440:sample_rate=48000:duration=" +
                                     num_text(seconds)});
    }
    if (!opt.vfilter.empty()) args.insert(args.end(), {"-vf", opt.vfilter});
    args.insert(args.end(), {"-c:v", opt.vcodec, "-pix_fmt", "yuv420p"});
    if (opt.audio) args.insert(args.end(), {"-c:a", "aac", "-shortest"});
    args.push_back(target.string());
    run_ffmpeg(args, target);
    if (opt.rotation) {
        // Encoding ignores the rotate tag; a stream copy writes it as the display matrix.
        run_ffmpeg({"-i", target.string(), "-c", "copy", "-metadata:s:v:0",
                    "rotate=" + std::to_string(opt.rotation), path.string()},
                   path);
        fs::remove(target);
    }
    return path;
}

fs::path make_sine_audio(const fs::path& path, double seconds, double frequency, double volume) {
    run_ffmpeg({"-f", "lavfi", "-i",
                "sine=frequency=" + num_text(frequency) + ":sample_rate=48000:duration=" +
                    num_text(seconds),
                "-af", "volume=" + num_text(volume), path.string()},
               path);
    return path;
}

fs::path make_silence(const fs::path& path, double seconds) {
    run_ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=48000:cl=mono", "-t", num_text(seconds),
                path.string()},
               path);
    return path;
}

fs::path make_still_image(const fs::path& path, const std::string& size,
                          const std::string& source) {
    std::vector<std::string> args{"-f", "lavfi", "-i", with_options(source, "size=" + size),
                                  "-frames:v", "1"};
    // The image writer would read %d in the name as a frame number.
    static const std::vector<std::string> image_writer{".jpg", ".jpeg", ".png", ".bmp", ".tif", ".tiff"};
    std::string ext = path.extension().string();
    for (const auto& e : image_writer) {
        if (e == ext) args.insert(args.end(), {"-update", "1"});
    }
    args.push_back(path.string());
    run_ffmpeg(args, path);
    return path;
}

}  // namespace plinvar::testing
