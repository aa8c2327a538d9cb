// A whole no-model batch against its physical floor: the pipeline runs in this
// process on generated footage (one video, no model, no speech) and its CPU
// time (this process and its children) and wall are set against decoding every
// footage file once plus encoding the delivered video once at the final
// settings (libx264 medium CRF 20) from already-decoded pictures: the video is
// decoded into a pipe by one ffmpeg and only the encoding ffmpeg is counted.
// Both are measured in the same run, per stage (analysis against the decode,
// render against the encode, QC and the rest against the whole floor).
// Two sets: the demo clips (tools/demo_clips.sh) and ten 1080p clips with
// moving pictures and sound, made once and kept beside this program.
//   bench_batch [--repeat N (1)] [--set demo|real]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_run.hpp"
#include "pipeline/pipeline.hpp"
#include "services/audio.hpp"
#include "support/source_paths.hpp"
#include "support/temp_dir.hpp"
#include "timing.hpp"

extern char** environ;

using namespace plinvar;
namespace fs = std::filesystem;

namespace {

struct Figures {
    bench::Timing batch, analysis, render, qc;
    bench::Timing decode, encode;
    long long frames = 0;
};

// Adds the time spent inside a stage to `into`.
struct Clock {
    bench::Timing& into;
    bench::Timing t0{};
    std::chrono::steady_clock::time_point w0 = std::chrono::steady_clock::now();
    explicit Clock(bench::Timing& t) : into(t) { t0.cpu = bench::children_cpu(); }
    ~Clock() {
        into.cpu += bench::children_cpu() - t0.cpu;
        into.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    }
};

std::string load_text() {
    double l[3] = {0, 0, 0};
    getloadavg(l, 3);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f %.1f %.1f", l[0], l[1], l[2]);
    return buf;
}

pid_t spawn(const std::vector<std::string>& argv, int in_fd, int out_fd) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

double cpu_of(const rusage& ru) {
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// The final encode alone: one ffmpeg decodes `video` into a pipe, a second
// encodes the pipe; only the second is counted.
bench::Timing encode_floor(const fs::path& video) {
    const auto pr = ffmpeg::probe(video);
    const auto [w, h] = pr.display_size();
    int fds[2];
    if (pipe(fds) != 0) return {};
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t dec = spawn({ffmpeg::FFMPEG(), "-v", "error", "-i", video.string(), "-map", "0:v", "-f", "rawvideo",
                             "-pix_fmt", "yuv420p", "-"},
                            -1, fds[1]);
    close(fds[1]);
    const pid_t enc = spawn({ffmpeg::FFMPEG(),
                             "-v",
                             "error",
                             "-f",
                             "rawvideo",
                             "-pix_fmt",
                             "yuv420p",
                             "-s",
                             std::to_string(w) + "x" + std::to_string(h),
                             "-r",
                             "30",
                             "-i",
                             "-",
                             "-c:v",
                             "libx264",
                             "-preset",
                             "medium",
                             "-crf",
                             "20",
                             "-pix_fmt",
                             "yuv420p",
                             "-f",
                             "mp4",
                             "-y",
                             "/dev/null"},
                            fds[0], -1);
    close(fds[0]);
    bench::Timing t;
    rusage ru{};
    int status = 0;
    if (enc > 0 && wait4(enc, &status, 0, &ru) == enc) t.cpu = cpu_of(ru);
    t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (dec > 0) waitpid(dec, &status, 0);
    return t;
}

std::vector<std::string> footage_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const auto ext = e.path().extension().string();
        if (ext == ".mp4" || ext == ".png") out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Ten 1080p clips, portrait and landscape, moving pictures with sound; made
// once and kept.
fs::path realistic_set(const fs::path& dir) {
    struct Spec {
        const char* name;
        const char* size;
        double secs;
        const char* src;
        const char* vf;
        const char* audio;
    };
    const std::vector<Spec> specs{
        {"r01.mp4", "1080x1920", 14, "testsrc2=size=1080x1920:rate=30", "null", "sine=frequency=330"},
        {"r02.mp4", "1080x1920", 12, "smptehdbars=size=1296x2304:rate=30",
         "zoompan=z='1+0.002*on':d=1:s=1080x1920:fps=30", "aevalsrc=0.3*sin(2*PI*(440+220*lt(mod(t\\,1)\\,0.5))*t)"},
        {"r03.mp4", "1920x1080", 15, "testsrc=size=1920x1080:rate=30", "null", "sine=frequency=523"},
        {"r04.mp4", "1080x1920", 13,
         "gradients=size=1080x1920:rate=30:speed=0.05:c0=0x2a4d8f:c1=0xe0a040:x0=0:y0=0:x1=1080:y1=1920:seed=1",
         "drawgrid=w=108:h=108:t=4:c=white@0.8", "anoisesrc=a=0.05:seed=3"},
        {"r05.mp4", "1920x1080", 12, "pal75bars=size=2304x1296:rate=30",
         "zoompan=z='1.2':x='on*3':d=1:s=1920x1080:fps=30", "sine=frequency=262"},
        {"r06.mp4", "1080x1920", 14, "yuvtestsrc=size=1296x2304:rate=30",
         "zoompan=z='1+0.003*on':d=1:s=1080x1920:fps=30", "sine=frequency=392"},
        {"r07.mp4", "1920x1080", 13,
         "life=size=480x270:rate=10:mold=10:ratio=0.3:seed=1:death_color=#f0e0c0:life_color=#306030:mold_color=#c08040",
         "scale=1920:1080:flags=neighbor,fps=30", "aevalsrc=0.2*sin(2*PI*(300+100*sin(t))*t)"},
        {"r08.mp4", "1080x1920", 14, "testsrc2=size=1080x1920:rate=30", "hue=H=t/2", "sine=frequency=440"},
        {"r09.mp4", "1920x1080", 13, "sierpinski=size=1920x1080:rate=10:type=triangle:jump=1:seed=1",
         "fps=30,lutrgb=r='val*0.6+90':g='val*0.3+120':b='val*0.5+60'", "sine=frequency=349"},
        {"r10.mp4", "1080x1920", 13, "rgbtestsrc=size=1080x1920:rate=30", "hue=h=t*20", "anoisesrc=a=0.04:seed=7"},
    };
    fs::create_directories(dir);
    for (const auto& s : specs) {
        const fs::path out = dir / s.name;
        if (fs::exists(out)) continue;
        const fs::path part = dir / (std::string(s.name) + ".part");
        char len[16];
        std::snprintf(len, sizeof len, "%g", s.secs);
        ffmpeg::run({ffmpeg::FFMPEG(),
                     "-v",
                     "error",
                     "-y",
                     "-f",
                     "lavfi",
                     "-i",
                     s.src,
                     "-f",
                     "lavfi",
                     "-i",
                     std::string(s.audio) + ":sample_rate=48000",
                     "-vf",
                     s.vf,
                     "-t",
                     len,
                     "-c:v",
                     "libx264",
                     "-preset",
                     "veryfast",
                     "-pix_fmt",
                     "yuv420p",
                     "-c:a",
                     "aac",
                     "-f",
                     "mp4",
                     part.string()},
                    3600);
        fs::rename(part, out);
    }
    return dir;
}

Figures run_once(const std::vector<std::string>& files, const fs::path& work) {
    Figures f;
    for (const auto& file : files) {
        const auto t = bench::timed([&] {
            ffmpeg::run({ffmpeg::FFMPEG(), "-v", "error", "-threads", "0", "-i", file, "-f", "null", "-"}, 3600);
        });
        f.decode.cpu += t.cpu;
        f.decode.wall += t.wall;
    }
    fs::remove_all(work);
    pipeline::Pipeline p(
        "bench", work, nullptr, [](const std::string&) {}, work / "output");
    auto understand = p.steps.understand;
    p.steps.understand = [&f, understand](auto&&... a) {
        Clock c(f.analysis);
        return understand(a...);
    };
    auto render = p.steps.render;
    p.steps.render = [&f, render](auto&&... a) {
        Clock c(f.render);
        return render(a...);
    };
    auto qc = p.steps.qc_gate;
    p.steps.qc_gate = [&f, qc](auto&&... a) {
        Clock c(f.qc);
        return qc(a...);
    };
    pipeline::RunOptions opt;
    opt.max_variants = 1;
    f.batch = bench::timed([&] { p.run(files, opt); });
    std::vector<fs::path> videos;
    for (const auto& e : fs::directory_iterator(work / "output"))
        if (e.path().extension() == ".mp4") videos.push_back(e.path());
    for (const auto& v : videos) {
        const auto t = encode_floor(v);
        f.encode.cpu += t.cpu;
        f.encode.wall += t.wall;
        f.frames += ffmpeg::video_frames(v).value_or(0);
    }
    if (videos.empty()) std::printf("  no video delivered\n");
    return f;
}

double median(std::vector<double> v) { return bench::stats_of(std::move(v)).median; }

// Medians of each figure over the runs, with the ratios; true when the
// batch's CPU is within `goal` of the floor's.
bool report(const std::string& set, const std::vector<Figures>& runs, double goal) {
    auto med = [&](bench::Timing Figures::*m, bool wall) {
        std::vector<double> v;
        for (const auto& r : runs) v.push_back(wall ? (r.*m).wall : (r.*m).cpu);
        return median(v);
    };
    const double dec = med(&Figures::decode, false), enc = med(&Figures::encode, false);
    const double floor = dec + enc;
    const double floor_wall = med(&Figures::decode, true) + med(&Figures::encode, true);
    std::printf("[%s] medians of %zu run(s), %lld frames delivered\n", set.c_str(), runs.size(), runs.back().frames);
    std::printf("  floor      cpu %7.1f s (decode %.1f + encode %.1f)   wall %6.1f s\n", floor, dec, enc, floor_wall);
    auto line = [&](const char* name, bench::Timing Figures::*m, double against, const char* what) {
        const double c = med(m, false);
        std::printf("  %-10s cpu %7.1f s  wall %6.1f s   %.2fx %s\n", name, c, med(m, true),
                    against > 0 ? c / against : 0, what);
    };
    line("analysis", &Figures::analysis, dec, "of the decode");
    line("render", &Figures::render, enc, "of the encode");
    line("qc", &Figures::qc, floor, "of the floor");
    std::vector<double> rest;
    for (const auto& r : runs) rest.push_back(r.batch.cpu - r.analysis.cpu - r.render.cpu - r.qc.cpu);
    std::printf("  %-10s cpu %7.1f s                 %.2fx of the floor\n", "other", median(rest),
                floor > 0 ? median(rest) / floor : 0);
    const double b = med(&Figures::batch, false);
    const bool ok = floor > 0 && b / floor <= goal;
    std::printf("  batch      cpu %7.1f s  wall %6.1f s   batch/floor cpu %.2fx wall %.2fx  goal <= %.1fx: %s\n", b,
                med(&Figures::batch, true), floor > 0 ? b / floor : 0,
                floor_wall > 0 ? med(&Figures::batch, true) / floor_wall : 0, goal, ok ? "PASS" : "FAIL");
    return ok;
}

const char* set_arg(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--set") == 0) return argv[i + 1];
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int repeat = bench::repeat_count(argc, argv, 1);
    const std::string only = set_arg(argc, argv);
    audio::switch_off();
    const fs::path keep = fs::absolute(fs::path(argv[0])).parent_path() / "batch-footage";
    plinvar::testing::TempDir dir("bench-batch");
    bool ok = true;
    for (const std::string set : {"demo", "real"}) {
        if (!only.empty() && only != set) continue;
        fs::path clips = keep / set;
        std::printf("making the %s footage (kept in %s)...\n", set.c_str(), clips.c_str());
        if (set == "demo") {
            ffmpeg::run({"sh", (::testing::source_dir() / "tools" / "demo_clips.sh").string(), clips.string()}, 3600);
        } else {
            realistic_set(clips);
        }
        const auto files = footage_in(clips);
        std::printf("load average before: %s; %zu files, %d run(s)\n", load_text().c_str(), files.size(), repeat);
        std::vector<Figures> runs;
        for (int r = 0; r < repeat; ++r) {
            runs.push_back(run_once(files, dir / ("work-" + set + std::to_string(r))));
            const auto& f = runs.back();
            std::printf("  run %d: batch %.1f cpu %.1f wall | analysis %.1f render %.1f qc %.1f | floor %.1f + %.1f\n",
                        r + 1, f.batch.cpu, f.batch.wall, f.analysis.cpu, f.render.cpu, f.qc.cpu, f.decode.cpu,
                        f.encode.cpu);
        }
        std::printf("load average after: %s\n", load_text().c_str());
        ok = report(set, runs, 2.0) && ok;
    }
    return ok ? 0 : 1;
}
