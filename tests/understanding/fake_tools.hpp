/*
 * A test fills the table of files, then passes the hooks that tools() builds to the understanding
 * code. A hook finds its file by path and answers from that entry, with default values where the
 * entry says nothing. Measuring, region and frame calls also leave a line in calls for the test to
 * read afterwards. The hooks hold a pointer to the FakeMedia, so it must outlive them and stay
 * where it is.
 */
#pragma once
// A stand-in for the media layer: probes, scene spans, measurements, rescue
// values, frames and comment tags served from tables, calls recorded.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_measure.hpp"
#include "media/ffmpeg_paths.hpp"
#include "media/ffmpeg_probe.hpp"
#include "understanding/understand.hpp"

namespace plinvar::testing {

namespace fs = std::filesystem;

struct FakeMedia {
    struct File {
        double duration = 10.0;
        int width = 1080, height = 1920;
        bool audio = true;
        bool unreadable = false;
        bool measure_fails = false;
        int measure_timeouts = 0;                // measuring runs of each span that time out before one succeeds
        std::vector<understand::Segment> spans;  // from scene detection
        std::map<double, ffmpeg::Measurements> measures;  // by segment start
        std::map<double, std::optional<double>> region;   // rescue by start
        std::string comment;
        std::optional<double> picture_start, picture_end;  // as the container states them
    };
    std::map<std::string, File> files;  // by the name as passed
    fs::path frame_root;                // where fake frames are written
    // Guards calls alone; the files table is read without it and must be complete before several
    // workers start. A std::mutex cannot be copied, so the pointer keeps FakeMedia copyable;
    // copies share the lock but have their own calls.
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    mutable std::vector<std::string> calls;

    // Adds a default entry on first use of a name. Map references survive later inserts, so a test
    // can hold one entry while adding others.
    File& file(const std::string& name) { return files[name]; }

    // An exact name or a match on whole trailing path components wins: key a.mp4 fits /tmp/a.mp4
    // but not /tmp/ba.mp4, because the slash is compared too. Failing that, the bare filename
    // decides, and the first key in map order is taken.
    const File& find(const fs::path& p) const {
        const std::string ps = p.string();
        for (const auto& [k, f] : files)
            if (ps == k || (ps.size() > k.size() && ps.compare(ps.size() - k.size() - 1, k.size() + 1, "/" + k) == 0))
                return f;
        for (const auto& [k, f] : files)
            if (fs::path(k).filename() == p.filename()) return f;
        throw std::runtime_error("fake media: no file " + p.string());
    }
    void note(const std::string& c) const {
        std::lock_guard l(*mu);
        calls.push_back(c);
    }

    understand::Tools tools(std::size_t workers = 1) const {
        understand::Tools t;
        t.workers = workers;
        t.probe = [this](const fs::path& p) {
            const File& f = find(p);
            if (f.unreadable) throw ffmpeg::UnreadableError("ffprobe 读不出 " + p.string() + ": 坏文件");
            ffmpeg::Probe pr;
            pr.path = p.string();
            pr.duration = ffmpeg::is_still(p) ? ffmpeg::STILL_DURATION : f.duration;
            pr.width = f.width;
            pr.height = f.height;
            pr.has_audio = f.audio;
            pr.picture_start = f.picture_start;
            pr.picture_end = f.picture_end;
            return pr;
        };
        t.split_scenes = [this](const fs::path& p, double d, std::size_t) {
            const File& f = find(p);
            // Without a scene table the clip is one take over the whole length passed in.
            if (f.spans.empty()) return std::vector<understand::Segment>{{0.0, d}};
            return f.spans;
        };
        t.measure_segment = [this](const fs::path& p, double a, double) {
            note("measure " + p.filename().string() + " " + std::to_string(a));
            const File& f = find(p);
            if (f.measure_fails) throw ffmpeg::ToolTimeout("ffmpeg 超时");
            if (f.measure_timeouts > 0) {
                // The count includes the line noted above: with measure_timeouts 1 the first run
                // sees 1 and throws, the second sees 2 and goes on. note() has released the lock
                // by now; one thread must not lock a std::mutex twice.
                std::lock_guard l(*mu);
                const std::string c = "measure " + p.filename().string() + " " + std::to_string(a);
                if (std::count(calls.begin(), calls.end(), c) <= f.measure_timeouts)
                    throw ffmpeg::ToolTimeout("ffmpeg 超时");
            }
            // Looked up by exact double, so the key has to be the very value the span starts with.
            auto it = f.measures.find(a);
            if (it != f.measures.end()) return it->second;
            ffmpeg::Measurements m;
            m.sharpness = 0.8;
            m.exposure = "good";
            if (!ffmpeg::is_still(p)) m.shake = 0.1;
            m.silence_ratio = ffmpeg::is_still(p) ? 1.0 : 0.0;
            return m;
        };
        t.sharpest_region = [this](const fs::path& p, double a, double) {
            note("region " + p.filename().string() + " " + std::to_string(a));
            const File& f = find(p);
            auto it = f.region.find(a);
            return it == f.region.end() ? std::optional<double>() : it->second;
        };
        t.extract_frames = [this](const fs::path& src, const std::vector<double>& times, const fs::path& out,
                                  const std::string& prefix, int width) {
            note("frames " + src.filename().string() + " " + prefix + " " + std::to_string(width) + " " +
                 std::to_string(times.size()));
            fs::create_directories(out);
            std::vector<fs::path> got;
            // A still gives one frame whatever times were asked.
            size_t n = ffmpeg::is_still(src) ? 1 : times.size();
            for (size_t i = 0; i < n; ++i) {
                fs::path f = out / (prefix + "_0" + std::to_string(i) + ".jpg");
                files::write_atomic(f, "jpeg:" + prefix);
                got.push_back(f);
            }
            return got;
        };
        t.comment = [this](const fs::path& p) -> std::optional<std::string> {
            // A path missing from the table gives no value here instead of find's exception; a
            // listed file without a tag gives an empty string.
            try {
                return find(p).comment;
            } catch (const std::runtime_error&) {
                return std::nullopt;
            }
        };
        return t;
    }
};

inline ffmpeg::Measurements measured(std::optional<double> sharp, std::optional<std::string> exposure = "good",
                                     std::optional<double> shake = 0.1, double black = 0.0, double freeze = 0.0,
                                     double silence = 0.0) {
    ffmpeg::Measurements m;
    m.sharpness = sharp;
    m.exposure = exposure;
    m.shake = shake;
    m.black_ratio = black;
    m.freeze_ratio = freeze;
    m.silence_ratio = silence;
    return m;
}

}  // namespace plinvar::testing
