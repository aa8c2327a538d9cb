// A whole no-model batch against its physical floor: the pipeline runs in this
// process on generated footage (no model, no speech) and its CPU time (this
// process and its children) and wall are set against decoding every footage
// file once plus encoding the delivered videos once at the final settings
// (libx264 medium CRF 20) from already-decoded pictures: each video is decoded
// into a pipe by one ffmpeg and only the encoding ffmpeg is counted.
// Both are measured in the same run, per stage (analysis against the decode,
// render against the encode, QC and the rest against the whole floor). Each
// run is set against its own floor; the verdict is the median of the runs'
// ratios (a median batch over medians of floors taken from other runs says
// nothing about any one run).
// Three sets: the demo clips (tools/demo_clips.sh) and ten 1080p clips with
// moving pictures and sound, one variant each; and the default road (what
// `zorv run --no-model` does: six variants) on ten grainy 1080p clips of
// 8-20 s. The footage is made once and kept beside this program.
//   bench_batch [--repeat N (1)] [--set demo|real|road]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_run.hpp"
#include "pipeline/pipeline.hpp"
#include "render/grade.hpp"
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

// One generated clip: picture source and filter, sound source, size and length.
struct ClipSpec {
    const char* name;
    const char* size;
    double secs;
    const char* src;
    const char* vf;
    const char* audio;
};

// Makes the clips not yet in `dir` (each under a temporary name first, so a
// cut-short run leaves no half clip).
void make_clips(const fs::path& dir, const std::vector<ClipSpec>& specs) {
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
}

// Ten 1080p clips, portrait and landscape, moving pictures with sound.
const std::vector<ClipSpec>& realistic_clips() {
    static const std::vector<ClipSpec> specs{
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
    return specs;
}

// Ten grainy 1080p clips of 8 to 20 s, as phones shoot them indoors: film
// grain that changes every picture over moving scenes, with sound.
const std::vector<ClipSpec>& road_clips() {
    static const std::vector<ClipSpec> specs{
        {"g01.mp4", "1080x1920", 8, "testsrc2=size=1080x1920:rate=30", "noise=alls=12:allf=t+u", "sine=frequency=330"},
        {"g02.mp4", "1920x1080", 9.5, "mandelbrot=size=1920x1080:rate=30", "noise=alls=10:allf=t+u",
         "anoisesrc=a=0.05:seed=3"},
        {"g03.mp4", "1080x1920", 11, "smptehdbars=size=1296x2304:rate=30",
         "zoompan=z='1+0.002*on':d=1:s=1080x1920:fps=30,noise=alls=14:allf=t+u", "sine=frequency=440"},
        {"g04.mp4", "1080x1920", 12,
         "gradients=size=1080x1920:rate=30:speed=0.05:c0=0x2a4d8f:c1=0xe0a040:x0=0:y0=0:x1=1080:y1=1920:seed=1",
         "drawgrid=w=108:h=108:t=4:c=white@0.8,noise=alls=12:allf=t+u", "sine=frequency=262"},
        {"g05.mp4", "1920x1080", 13, "testsrc=size=1920x1080:rate=30", "hue=H=t/3,noise=alls=12:allf=t+u",
         "aevalsrc=0.2*sin(2*PI*(300+100*sin(t))*t)"},
        {"g06.mp4", "1080x1920", 14, "pal75bars=size=1296x2304:rate=30",
         "zoompan=z='1.2':x='on*2':d=1:s=1080x1920:fps=30,noise=alls=10:allf=t+u", "sine=frequency=392"},
        {"g07.mp4", "1080x1920", 15.5, "testsrc2=size=1080x1920:rate=30", "hue=h=t*15,noise=alls=14:allf=t+u",
         "anoisesrc=a=0.04:seed=7"},
        {"g08.mp4", "1920x1080", 17,
         "life=size=480x270:rate=10:mold=10:ratio=0.3:seed=1:death_color=#f0e0c0:life_color=#306030:mold_color=#c08040",
         "scale=1920:1080:flags=neighbor,fps=30,noise=alls=10:allf=t+u", "sine=frequency=349"},
        {"g09.mp4", "1080x1920", 18.5, "yuvtestsrc=size=1296x2304:rate=30",
         "zoompan=z='1+0.003*on':d=1:s=1080x1920:fps=30,noise=alls=12:allf=t+u", "sine=frequency=523"},
        {"g10.mp4", "1080x1920", 20, "rgbtestsrc=size=1080x1920:rate=30", "hue=h=t*20,noise=alls=12:allf=t+u",
         "aevalsrc=0.3*sin(2*PI*(440+220*lt(mod(t\\,1)\\,0.5))*t)"},
    };
    return specs;
}

Figures run_once(const std::vector<std::string>& files, const fs::path& work, int variants) {
    Figures f;
    for (const auto& file : files) {
        const auto t = bench::timed([&] {
            ffmpeg::run({ffmpeg::FFMPEG(), "-v", "error", "-threads", "0", "-i", file, "-f", "null", "-"}, 3600);
        });
        f.decode.cpu += t.cpu;
        f.decode.wall += t.wall;
    }
    fs::remove_all(work);
    // Every run starts as a fresh `zorv run` does: probes and grade figures
    // kept from an earlier run would make the later runs cheaper than a batch.
    ffmpeg::clear_probe_cache();
    grade::clear_measure_cache();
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
    opt.max_variants = variants;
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

// One set: its footage, the variants asked for (as `zorv run --max-variants`)
// and the goals (the batch against its floor, the analysis against its
// decode; 0: none).
struct Set {
    std::string name;
    int variants;
    double goal, analysis_goal;
};

double ratio(double part, double whole) { return whole > 0 ? part / whole : 0; }

// The median over the runs of one figure, and of its ratio to another
// figure of the same run.
struct Medians {
    const std::vector<Figures>& runs;
    double of(const std::function<double(const Figures&)>& f) const {
        std::vector<double> v;
        for (const auto& r : runs) v.push_back(f(r));
        return median(v);
    }
    double cpu(bench::Timing Figures::*m) const {
        return of([&](const Figures& r) { return (r.*m).cpu; });
    }
    double wall(bench::Timing Figures::*m) const {
        return of([&](const Figures& r) { return (r.*m).wall; });
    }
    double cpu_ratio(bench::Timing Figures::*m, double (*against)(const Figures&)) const {
        return of([&](const Figures& r) { return ratio((r.*m).cpu, against(r)); });
    }
};

double floor_cpu(const Figures& r) { return r.decode.cpu + r.encode.cpu; }
double decode_cpu(const Figures& r) { return r.decode.cpu; }
double encode_cpu(const Figures& r) { return r.encode.cpu; }
double other_cpu(const Figures& r) { return r.batch.cpu - r.analysis.cpu - r.render.cpu - r.qc.cpu; }

// Medians of each figure over the runs; each ratio is the median of the
// runs' own ratios. True when the batch (and the analysis, where the set
// has a goal for it) is within its goal.
bool report(const Set& set, const std::vector<Figures>& runs) {
    const Medians med{runs};
    std::printf("[%s] medians of %zu run(s), %lld frames delivered\n", set.name.c_str(), runs.size(),
                runs.back().frames);
    std::printf("  floor      cpu %7.1f s (decode %.1f + encode %.1f)   wall %6.1f s\n", med.of(floor_cpu),
                med.cpu(&Figures::decode), med.cpu(&Figures::encode),
                med.of([](const Figures& r) { return r.decode.wall + r.encode.wall; }));
    auto line = [&](const char* name, bench::Timing Figures::*m, double (*against)(const Figures&), const char* what) {
        std::printf("  %-10s cpu %7.1f s  wall %6.1f s   %.2fx %s\n", name, med.cpu(m), med.wall(m),
                    med.cpu_ratio(m, against), what);
    };
    line("analysis", &Figures::analysis, decode_cpu, "of the decode");
    line("render", &Figures::render, encode_cpu, "of the encode");
    line("qc", &Figures::qc, floor_cpu, "of the floor");
    // A stage's clock counts all the process does while it runs: where stages
    // run side by side (the check of one video beside the render of the
    // next), their figures share that time and "other" would go below 0.
    const double other = med.of(other_cpu);
    if (other >= 0)
        std::printf("  %-10s cpu %7.1f s                 %.2fx of the floor\n", "other", other,
                    med.of([](const Figures& r) { return ratio(other_cpu(r), floor_cpu(r)); }));
    else
        std::printf("  stages ran side by side: the figures above count %.1f CPU-s twice\n", -other);
    const double b = med.cpu_ratio(&Figures::batch, floor_cpu);
    const double bw = med.of([](const Figures& r) { return ratio(r.batch.wall, r.decode.wall + r.encode.wall); });
    const double an = med.cpu_ratio(&Figures::analysis, decode_cpu);
    const bool batch_ok = b > 0 && b <= set.goal;
    const bool analysis_ok = !(set.analysis_goal > 0) || (an > 0 && an <= set.analysis_goal);
    std::printf("  batch      cpu %7.1f s  wall %6.1f s   batch/floor cpu %.2fx wall %.2fx  goal <= %.1fx: %s\n",
                med.cpu(&Figures::batch), med.wall(&Figures::batch), b, bw, set.goal, batch_ok ? "PASS" : "FAIL");
    if (set.analysis_goal > 0)
        std::printf("  analysis/decode cpu %.2fx  goal <= %.1fx: %s\n", an, set.analysis_goal,
                    analysis_ok ? "PASS" : "FAIL");
    return batch_ok && analysis_ok;
}

const char* set_arg(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--set") == 0) return argv[i + 1];
    return "";
}

// The set's footage, made where it is missing.
std::vector<std::string> footage_of(const Set& set, const fs::path& clips) {
    std::printf("making the %s footage (kept in %s)...\n", set.name.c_str(), clips.c_str());
    if (set.name == "demo")
        ffmpeg::run({"sh", (::testing::source_dir() / "tools" / "demo_clips.sh").string(), clips.string()}, 3600);
    else
        make_clips(clips, set.name == "real" ? realistic_clips() : road_clips());
    return footage_in(clips);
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
    const std::vector<Set> sets{{"demo", 1, 1.5, 0}, {"real", 1, 1.5, 1.5}, {"road", 6, 1.4, 0}};
    for (const Set& set : sets) {
        if (!only.empty() && only != set.name) continue;
        const auto files = footage_of(set, keep / set.name);
        std::printf("load average before: %s; %zu files, %d variant(s), %d run(s)\n", load_text().c_str(), files.size(),
                    set.variants, repeat);
        std::vector<Figures> runs;
        for (int r = 0; r < repeat; ++r) {
            runs.push_back(run_once(files, dir / ("work-" + set.name + std::to_string(r)), set.variants));
            const auto& f = runs.back();
            std::printf(
                "  run %d: batch %.1f cpu %.1f wall | analysis %.1f render %.1f qc %.1f | floor %.1f + %.1f | "
                "batch/floor %.2fx, analysis/decode %.2fx | load %s\n",
                r + 1, f.batch.cpu, f.batch.wall, f.analysis.cpu, f.render.cpu, f.qc.cpu, f.decode.cpu, f.encode.cpu,
                ratio(f.batch.cpu, floor_cpu(f)), ratio(f.analysis.cpu, f.decode.cpu), load_text().c_str());
            fs::remove_all(dir / ("work-" + set.name + std::to_string(r)));
        }
        std::printf("load average after: %s\n", load_text().c_str());
        ok = report(set, runs) && ok;
    }
    return ok ? 0 : 1;
}
