// The finished video: concatenated picture, overlays, graphics, subtitles and
// the mixed sound in one encode.
#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <map>
#include <tuple>

#include <fcntl.h>
#include <unistd.h>

#include "core/files.hpp"
#include "core/proc.hpp"
#include "core/task.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_frames.hpp"
#include "media/ffmpeg_paths.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_run.hpp"
#include "media/ffmpeg_span.hpp"
#include "media/luma.hpp"
#include "model/models_edl.hpp"
#include "render/render_captions.hpp"
#include "render/render_composite.hpp"
#include "render/render_detail.hpp"
#include "render/render_framing.hpp"
#include "render/render_segments.hpp"

namespace plinvar::render {

namespace {
std::string i2s(long long v) { return std::to_string(v); }
long long even_at_least_8(double v) { return std::max<long long>(8, static_cast<long long>(v) / 2 * 2); }
}  // namespace

std::pair<std::string, std::string> anchor_xy(std::string_view anchor, int ow, int oh) {
    const std::string px = i2s(static_cast<long long>(ow * 0.05));
    const std::string py = i2s(static_cast<long long>(oh * 0.05));
    if (anchor == "top_left") return {px, py};
    if (anchor == "bottom_left") return {px, "H-h-" + py};
    if (anchor == "bottom_right") return {"W-w-" + px, "H-h-" + py};
    if (anchor == "center") return {"(W-w)/2", "(H-h)/2"};
    if (anchor == "top_center") return {"(W-w)/2", py};
    return {"W-w-" + px, py};  // "top_right" and any other name
}

int censor_blur_radius(int cw, int ch) {
    // The chroma planes of 4:2:0 are half the size and take at most half of
    // their smaller side as radius: a quarter of the luma side fits both.
    return std::max(1, std::min(25, std::min(cw, ch) / 4));
}

std::string Graph::graph() const {
    std::string out;
    for (const auto& f : filters) out += (out.empty() ? "" : ";") + f;
    return out;
}

int Chain::add_input(const std::vector<std::string>& args) {
    inputs.insert(inputs.end(), args.begin(), args.end());
    return static_cast<int>(std::count(inputs.begin(), inputs.end(), "-i")) - 1;
}

void overlay_step(const EDL& edl, int ow, int oh, int fps, Chain& chain, const MediaRoots& roots) {
    auto advance = [&chain](const std::string& step) {
        chain.filters.push_back(step);
        chain.vlabel = "v" + i2s(chain.idx);
        ++chain.idx;
    };
    for (std::size_t i = 0; i < edl.overlays.size(); ++i) {
        const auto& ov = edl.overlays[i];
        const std::string n = i2s(static_cast<long long>(i));
        const std::string en = "between(t," + sec(ov.start) + "," + sec(ov.end) + ")";
        const std::string out = "[v" + i2s(chain.idx) + "]";
        if (ov.type == "censor_patch") {
            std::vector<double> box = ov.box && !ov.box->empty() ? *ov.box : std::vector<double>{0.7, 0.8, 0.95, 0.98};
            if (box.size() < 4) throw ffmpeg::FfmpegError("遮挡框要有四个数：第 " + n + " 个叠加层");
            auto clamp01 = [](double v) { return std::min(std::max(v, 0.0), 1.0); };
            double x1 = clamp01(box[0]), y1 = clamp01(box[1]), x2 = clamp01(box[2]), y2 = clamp01(box[3]);
            const double px = (x2 - x1) * CENSOR_PAD, py = (y2 - y1) * CENSOR_PAD;
            x1 = std::max(0.0, x1 - px);
            y1 = std::max(0.0, y1 - py);
            x2 = std::min(1.0, x2 + px);
            y2 = std::min(1.0, y2 + py);
            const long long cw = even_at_least_8((x2 - x1) * ow);
            const long long ch = even_at_least_8((y2 - y1) * oh);
            const long long cx = static_cast<long long>(x1 * ow);
            const long long cy = static_cast<long long>(y1 * oh);
            if (ov.style && *ov.style == "brand_color_block") {
                advance("[" + chain.vlabel + "]drawbox=x=" + i2s(cx) + ":y=" + i2s(cy) + ":w=" + i2s(cw) +
                        ":h=" + i2s(ch) + ":color=black@0.95:t=fill:enable='" + en + "'" + out);
            } else {
                const std::string r = i2s(censor_blur_radius(static_cast<int>(cw), static_cast<int>(ch)));
                advance("[" + chain.vlabel + "]split=2[cp" + n + "a][cp" + n + "b];[cp" + n + "b]crop=" + i2s(cw) +
                        ":" + i2s(ch) + ":" + i2s(cx) + ":" + i2s(cy) + ",boxblur=luma_radius=" + r +
                        ":luma_power=3:chroma_radius=" + r + ":chroma_power=3[cp" + n + "c];[cp" + n + "a][cp" + n +
                        "c]overlay=" + i2s(cx) + ":" + i2s(cy) + ":enable='" + en + "'" + out);
            }
            continue;
        }
        auto file = resolve_media(ov.asset.path, roots);
        if (!file) continue;
        int k;
        if (STILL_OVERLAY_EXT.count(ffmpeg::suffix_of(*file))) {
            std::vector<std::string> args{"-loop", "1", "-framerate", i2s(fps), "-t", sec(edl.duration())};
            for (auto& a : media_input(*file)) args.push_back(a);
            k = chain.add_input(args);
        } else {
            k = chain.add_input(media_input(*file));
        }
        const std::vector<double> size = ov.size.empty() ? std::vector<double>{0.3, 0.12} : ov.size;
        const long long w = even_at_least_8(size[0] * ow);
        auto [x, y] = anchor_xy(ov.anchor, ow, oh);
        chain.filters.push_back("[" + i2s(k) + ":v]scale=" + i2s(w) + ":-1[ov" + n + "]");
        advance("[" + chain.vlabel + "][ov" + n + "]overlay=" + x + ":" + y + ":enable='" + en + "'" + out);
    }
}

std::string concat_list(const std::vector<fs::path>& segments, const std::vector<double>& outpoints) {
    std::string text;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        std::error_code ec;
        fs::path p = fs::weakly_canonical(fs::absolute(segments[i]), ec);
        if (ec) p = fs::absolute(segments[i]);
        const std::string s = p.generic_string();
        if (s.find_first_of("\r\n") != std::string::npos) throw ffmpeg::FfmpegError("片段路径里有换行，不能拼接：" + s);
        // The list's own quoting: a quote inside is closed, escaped and reopened.
        text += "file '" + text::replace_all(s, "'", "'\\''") + "'\n";
        if (i < outpoints.size() && outpoints[i] > 0) text += "outpoint " + sec(outpoints[i]) + "\n";
    }
    return text;
}

namespace {

// The longest the composite holds its last picture where the cut leaves a
// gap at the end (frames short of the EDL's length).
constexpr double MAX_END_HOLD = 0.6;
// How far the finished file's length may stray from the EDL's.
constexpr double LENGTH_SLACK = 0.6;

// Frame times rebuilt from the frame count in a time base of one frame,
// so they are exact: a time a hair short of its frame lets an overlay that
// runs to the end add one more picture. A picture short of the cut (a gap
// in the timeline) holds its last frame for `hold` frames; the picture
// ends on the EDL's last frame, even where the EDL ends between two frames.
std::string fit_steps(long long frames, int fps, long long hold) {
    return "settb=1/" + i2s(fps) + ",setpts=N,tpad=stop_mode=clone:stop=" + i2s(hold) +
           ",trim=end_frame=" + std::to_string(frames);
}

// An old video under the name must never pass for this render's product.
void clear_output(const fs::path& out_path) {
    if (out_path.has_parent_path()) fs::create_directories(out_path.parent_path());
    detail::remove_quietly(out_path);
}

// Which tool of the composite failed, and how, in one line; "" when it
// ended well.
std::string tool_failure(std::string_view step, int code) {
    if (code == 0) return "";
    if (code == proc::kUnknownStatus) return std::string(step) + " 的结束状态读不出来";
    if (code < 0) return std::string(step) + " 中途被终止（信号 " + std::to_string(-code) + "）";
    return std::string(step) + " 出错退出（退出码 " + std::to_string(code) + "）";
}

constexpr std::string_view ONE_RUN = "合成成片的 ffmpeg";
constexpr std::string_view FIRST_RUN = "第一步（解码拼接画面）的 ffmpeg";
constexpr std::string_view SECOND_RUN = "第二步（编码成片）的 ffmpeg";

// The joined pictures of a first run, taken from its standard output as
// raw 4:2:0 frames, each sharpened at its clip's amount and written to the
// second run's standard input.
class SharpenRelay {
public:
    // `runs`: (pictures, fixed amount) in play order; pictures past the last
    // run (the held end) take its amount.
    SharpenRelay(std::vector<std::string> cmd, int w, int h, std::vector<std::pair<long long, int>> runs)
        : cmd_(std::move(cmd)), w_(w), h_(h), runs_(std::move(runs)) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw ffmpeg::FfmpegError("合成失败：无法创建管道：" + std::string(std::strerror(errno)));
        read_ = fds[0];
        write_ = fds[1];
        (void)::fcntl(write_, F_SETPIPE_SZ, 1 << 20);
    }
    ~SharpenRelay() {
        close_fd(read_);
        (void)thread_.wait();  // the caller leaves on a failure of its own
        close_fd(write_);
    }
    SharpenRelay(const SharpenRelay&) = delete;
    SharpenRelay& operator=(const SharpenRelay&) = delete;

    // The second run's standard input.
    int input() const { return read_; }
    // The progress both runs share: the second waits on the first's pictures
    // and the first on the second's reading.
    proc::Pulse& pulse() { return pulse_; }
    void start() {
        thread_ = task::Thread([this] { feed(); });
    }
    // After the second run: waits for the first. Its failure ("" when it
    // gave every picture and ended well) and its error text. The user's
    // Ctrl-C during the first run comes out here.
    std::pair<std::string, std::string> finish() {
        close_fd(read_);  // a first run still writing meets a closed pipe and is ended
        thread_.join();
        return {why_, err_};
    }

private:
    static void close_fd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    // A reader gone ends the first run.
    void put(const void* data, std::size_t size) {
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = ::write(write_, p, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                reader_gone_ = true;
                throw ffmpeg::FfmpegError("合成的第二步没有读完画面");
            }
            p += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    // On the relay's thread: the first run, its pictures passed on. The
    // second run sees the end of its pictures however the first ends.
    void feed() {
        // A closed pipe is an error of the write, not a signal for the process.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        struct EndOfPictures {
            SharpenRelay& relay;
            ~EndOfPictures() { close_fd(relay.write_); }
        } end{*this};
        try {
            run_first();
        } catch (const std::exception& e) {
            if (!reader_gone_) {
                why_ = std::string(FIRST_RUN) + " 出错：" + text::strip(detail::tail_text(e.what(), 200));
                err_ = e.what();
            }
        }
        if (reader_gone_) {
            // The second run's failure says what happened.
            why_.clear();
            err_.clear();
            const timespec now{0, 0};
            while (::sigtimedwait(&pipe_signal, nullptr, &now) == SIGPIPE) {
            }
        }
    }

    void run_first() {
        // The second run's progress stands for both.
        const ffmpeg::NoProgress quiet;
        const proc::PulseScope shared(pulse_);
        const std::size_t luma = static_cast<std::size_t>(w_) * static_cast<std::size_t>(h_);
        const std::size_t frame =
            luma + 2 * static_cast<std::size_t>((w_ + 1) / 2) * static_cast<std::size_t>((h_ + 1) / 2);
        std::vector<char> in(frame);
        std::vector<std::uint8_t> out(luma);
        luma::Sharpener sharpen;
        std::size_t fill = 0, run = 0;
        long long index = 0, run_end = runs_.empty() ? 0 : runs_.front().first;
        const ffmpeg::OutputSpace space = [&] {
            assert(fill < frame);  // a whole frame is passed on at once
            return std::span<char>(in.data() + fill, frame - fill);
        };
        const ffmpeg::OutputSink sink = [&](std::string_view got) {
            // The runner reads into the space it was given, never past it.
            assert(got.data() == in.data() + fill && got.size() <= frame - fill);
            fill += got.size();
            if (fill < frame) return;
            fill = 0;
            while (run + 1 < runs_.size() && index >= run_end) run_end += runs_[++run].first;
            // Counted afresh: the picture lies in the run chosen (past the last run, in the last).
            assert(runs_.empty() || [&] {
                long long start = 0;
                for (std::size_t r = 0; r < run; ++r) start += runs_[r].first;
                const long long end = start + runs_[run].first;
                return run_end == end && index >= start && (index < end || run + 1 == runs_.size());
            }());
            const int amount = runs_.empty() ? 0 : runs_[run].second;
            const auto* got_luma = reinterpret_cast<const std::uint8_t*>(in.data());
            if (amount != 0) {
                sharpen.apply(got_luma, w_, out.data(), w_, w_, h_, amount);
                got_luma = out.data();
            }
            const auto* chroma = reinterpret_cast<const std::uint8_t*>(in.data() + luma);  // as it came
            put(got_luma, luma);
            put(chroma, frame - luma);
            ++index;
        };
        const auto r = ffmpeg::run_streaming(cmd_, sink, space, COMPOSITE_TIMEOUT);
        err_ = r.err;
        if (r.code != 0)
            why_ = tool_failure(FIRST_RUN, r.code);
        else if (fill != 0)
            why_ = std::string(FIRST_RUN) + " 给出的最后一帧不完整";
    }

    std::vector<std::string> cmd_;
    int w_, h_;
    std::vector<std::pair<long long, int>> runs_;
    int read_ = -1, write_ = -1;
    proc::Pulse pulse_;
    task::Thread thread_;
    bool reader_gone_ = false;
    std::string why_, err_;
};

// From the joined picture on: overlays, graphics and subtitles. Each step
// reads the chain's label and leaves its own.
void picture_finish(const EDL& edl, Chain& chain, const fs::path& work, int ow, int oh, int fps, const Graphics& gfx,
                    const MediaRoots& all_roots) {
    chain.vlabel = "v" + i2s(chain.idx++);
    overlay_step(edl, ow, oh, fps, chain, all_roots);
    if (!gfx.filters.empty()) {
        std::string joined;
        for (const auto& f : gfx.filters) joined += (joined.empty() ? "" : ",") + f;
        chain.filters.push_back("[" + chain.vlabel + "]" + joined + "[v" + i2s(chain.idx) + "]");
        chain.vlabel = "v" + i2s(chain.idx++);
    }
    if (!edl.captions.empty()) {
        const fs::path ass = work / "captions.ass";
        files::write_atomic(ass, build_ass(edl, ow, oh, gfx.suppress, gfx.caption_font));
        chain.filters.push_back("[" + chain.vlabel + "]subtitles=" + filter_path(fs::absolute(ass)) + "[v" +
                                i2s(chain.idx) + "]");
        chain.vlabel = "v" + i2s(chain.idx++);
    }
}

// The one encode: the chain's picture and the sound, `frames` pictures.
std::vector<std::string> encode_command(Chain& chain, const fs::path& sound, long long frames, int fps) {
    const int a_idx = chain.add_input({"-i", ffmpeg::media_arg(sound)});
    std::vector<std::string> cmd = render_command();
    cmd.insert(cmd.end(), chain.inputs.begin(), chain.inputs.end());
    if (!chain.filters.empty()) cmd.insert(cmd.end(), {"-filter_complex", text::join(chain.filters, ";")});
    // Every source was brought to bt709 by the picture front; the tags say so
    // whatever the segments' decoder passes on.
    const std::vector<std::string> colour = ffmpeg::delivery_colour_args();
    cmd.insert(cmd.end(), {"-map",      "[" + chain.vlabel + "]",
                           "-map",      i2s(a_idx) + ":a",
                           "-t",        sec(static_cast<double>(frames) / std::max(fps, 1)),
                           "-c:v",      "libx264",
                           "-preset",   "medium",
                           "-crf",      "20",
                           "-pix_fmt",  "yuv420p",
                           "-fps_mode", "passthrough",
                           "-r",        i2s(fps),
                           "-c:a",      "aac",
                           "-b:a",      "192k",
                           "-ar",       "48000",
                           "-metadata", "comment=" + std::string(models::GENERATED_TAG),
                           "-movflags", "+faststart"});
    cmd.insert(cmd.end(), colour.begin(), colour.end());
    return cmd;
}

// The encode into out_path, checked for its length and its frames.
detail::Produced encode(const std::vector<std::string>& cmd, const fs::path& out_path, double dur, long long frames,
                        SharpenRelay* relay) {
    std::optional<proc::PulseScope> shared;
    if (relay) {
        shared.emplace(relay->pulse());
        relay->start();
    }
    return detail::produce(
        cmd, out_path, "mp4", COMPOSITE_TIMEOUT,
        [dur, frames](const fs::path& f) {
            std::string w = ffmpeg::verify_clip(f, dur, LENGTH_SLACK);
            // The reader's error kind means nothing to the user:
            // the tool wrote nothing that can be read.
            if (w.starts_with("解不开（")) w = "写出的文件读不出来";
            return w.empty() ? detail::check_frames(f, frames) : w;
        },
        relay ? relay->input() : -1);
}

// Throws the composite's failure: the tool that failed first, in its own
// words, then the tail of what the tools said.
void fail_composite(const detail::Produced& got, std::string_view step, std::string feed_why,
                    const std::string& feed_err) {
    std::string why = feed_why.empty() ? tool_failure(step, got.code) : std::move(feed_why);
    if (why.empty()) why = got.why;
    std::string errors = got.err;
    if (!detail::blank(feed_err)) errors = feed_err + (detail::blank(errors) ? "" : "\n" + errors);
    std::string msg = std::string(COMPOSITE_FAILED) + why;
    if (!detail::blank(errors)) msg += "\n" + detail::tail_text(errors, 1200);
    throw ffmpeg::FfmpegError(msg);
}

// From the joined picture on: overlays, graphics, subtitles, the sound, one
// encode and the check of what came out. With a relay the joined picture is
// its output, read from standard input.
fs::path finish_composite(const EDL& edl, Chain& chain, const fs::path& work, const fs::path& out_path, int ow, int oh,
                          int fps, const Graphics& gfx, const MediaRoots& all_roots, const fs::path& sound,
                          SharpenRelay* relay = nullptr) {
    const double dur = edl.duration();
    const long long frames = frames_in(dur, fps);
    picture_finish(edl, chain, work, ow, oh, fps, gfx, all_roots);
    const std::vector<std::string> cmd = encode_command(chain, sound, frames, fps);
    detail::Produced got = encode(cmd, out_path, dur, frames, relay);
    // A first run that failed leaves the second short of pictures: its
    // reason comes first, with its own words.
    std::string feed_why, feed_err;
    if (relay) std::tie(feed_why, feed_err) = relay->finish();
    if (!got.why.empty() || !feed_why.empty()) fail_composite(got, relay ? SECOND_RUN : ONE_RUN, feed_why, feed_err);
    return out_path;
}

// Clips of one source that play in the order they lie in it, each starting
// past the one before, are read by one decoder where going on from the
// earlier clip decodes less than starting again at the later one's key
// picture (footage with key pictures seconds apart spends more on those
// lead-ins than on the pictures used). Places in each read are feeds' places.
std::vector<ffmpeg::JointRead> joint_reads(const std::vector<ClipFeed>& feeds) {
    std::map<std::string, std::vector<std::size_t>> by_source;
    for (std::size_t k = 0; k < feeds.size(); ++k)
        if (feeds[k].length > 0 && !feeds[k].source.empty()) by_source[feeds[k].source.string()].push_back(k);
    std::vector<ffmpeg::JointRead> out;
    for (const auto& [source, places] : by_source) {
        if (places.size() < 2) continue;
        std::vector<std::pair<double, double>> spans;
        for (std::size_t k : places) spans.emplace_back(feeds[k].from, feeds[k].length);
        std::vector<ffmpeg::JointRead> found;
        try {
            found = ffmpeg::joint_reads(source, spans);
        } catch (const std::exception&) {
            continue;  // a saving only: each clip's own read then says what is wrong, if anything
        }
        for (auto& r : found) {
            for (auto& i : r.spans) i = places[i];
            out.push_back(std::move(r));
        }
    }
    return out;
}

// Each feed's picture pad: its own input's, or its branch of a joint read
// with the step onto its own clock. Inputs come in the order the clips play.
// A read from a key picture keeps its input's own times, which the tool
// can only do for every input of the run: then each plain seek's pictures
// are moved onto its own clock in its own chain, as they come in a run of
// their own.
std::vector<std::string> feed_pads(const std::vector<ClipFeed>& feeds, int threads, Chain& chain) {
    const std::vector<ffmpeg::JointRead> joint = joint_reads(feeds);
    const bool kept =
        std::any_of(feeds.begin(), feeds.end(), [](const ClipFeed& f) { return ffmpeg::keeps_times(f.input); });
    auto own_clock = [kept](const std::string& step) { return kept && !step.empty() ? step + "," : std::string(); };
    std::vector<std::pair<std::size_t, std::size_t>> branch(feeds.size(), {joint.size(), 0});  // (read, place)
    for (std::size_t r = 0; r < joint.size(); ++r)
        for (std::size_t p = 0; p < joint[r].spans.size(); ++p) branch[joint[r].spans[p]] = {r, p};
    std::vector<std::string> pads(feeds.size());
    std::vector<std::string> inputs(joint.size());
    for (std::size_t k = 0; k < feeds.size(); ++k) {
        const auto [r, p] = branch[k];
        if (r == joint.size()) {
            pads[k] =
                "[" + i2s(chain.add_input(decoded(feeds[k].input, threads))) + ":v]" + own_clock(feeds[k].kept_times);
            continue;
        }
        if (p == 0) {
            // The first clip of a read plays before the others: its input and split come first.
            inputs[r] = i2s(chain.add_input(decoded(joint[r].input, threads)));
            std::string split = "[" + inputs[r] + ":v]" + own_clock(joint[r].kept_times) +
                                "split=" + i2s(static_cast<long long>(joint[r].spans.size()));
            for (std::size_t q = 0; q < joint[r].spans.size(); ++q)
                split += "[j" + inputs[r] + "_" + i2s(static_cast<long long>(q)) + "]";
            chain.filters.push_back(split);
        }
        pads[k] = "[j" + inputs[r] + "_" + i2s(static_cast<long long>(p)) + "]" +
                  (joint[r].onto[p].empty() ? "" : joint[r].onto[p] + ",");
    }
    return pads;
}

}  // namespace

fs::path compose_final(const EDL& edl, const std::vector<fs::path>& segments, const fs::path& work,
                       const fs::path& out_path, int ow, int oh, int fps, const Graphics& gfx, const MediaRoots& roots,
                       const std::vector<double>& outpoints, const std::vector<double>& join_lengths,
                       const std::optional<fs::path>& audio) {
    clear_output(out_path);
    MediaRoots all_roots = roots;
    all_roots.push_back(work);
    const fs::path concat_txt = work / "concat.txt";
    files::write_atomic(concat_txt, concat_list(segments, outpoints));

    const std::string fit = fit_steps(frames_in(edl.duration(), fps), fps, frames_in(MAX_END_HOLD, fps));
    Chain chain;
    if (!join_lengths.empty()) {
        // The blends are part of this run's graph: every segment is decoded
        // once and the picture is encoded once.
        for (const auto& s : segments) chain.add_input({"-i", ffmpeg::media_arg(s)});
        const JoinGraph jg = join_graph(edl, join_lengths, fps, false);
        chain.filters = jg.filters;
        chain.filters.push_back("[" + jg.video + "]" + fit + "[v" + i2s(chain.idx) + "]");
    } else {
        chain.inputs = {"-f", "concat", "-safe", "0", "-i", ffmpeg::media_arg(concat_txt)};
        // The list's own times follow each file's container length (sound
        // included), which leaves gaps that a rate step fills with repeated
        // frames: the first picture twice, the whole video a frame late.
        chain.filters.push_back("[0:v]" + fit + "[v" + i2s(chain.idx) + "]");
    }
    const fs::path sound = audio ? *audio : build_audio(edl, concat_txt, work, all_roots);
    return finish_composite(edl, chain, work, out_path, ow, oh, fps, gfx, all_roots, sound);
}

fs::path compose_fed(const EDL& edl, const std::vector<ClipFeed>& feeds, const fs::path& work, const fs::path& out_path,
                     int ow, int oh, int fps, const Graphics& gfx, const MediaRoots& roots, const fs::path& audio) {
    clear_output(out_path);
    MediaRoots all_roots = roots;
    all_roots.push_back(work);
    // A run that only joins pictures keeps ahead of the encoding one with
    // one decoding thread per source, which costs the least time in all.
    const bool sharpened = std::any_of(feeds.begin(), feeds.end(), [](const ClipFeed& f) { return f.sharpen > 0; });
    Chain chain;
    std::vector<std::string> pictures;
    const std::vector<std::string> pads = feed_pads(feeds, sharpened ? 1 : DECODE_THREADS, chain);
    for (std::size_t k = 0; k < feeds.size(); ++k) {
        pictures.push_back("f" + i2s(static_cast<long long>(k)));
        // The framing graph's inner pads are named alike in every clip: each
        // clip's own names keep them apart in the one graph.
        const std::string own = text::replace_all(feeds[k].chain, "[__", "[__" + pictures.back() + "_");
        chain.filters.push_back(pads[k] + own + "[" + pictures.back() + "]");
    }
    std::string all;
    for (const auto& label : pictures) all += "[" + label + "]";
    // A segment that came out short failed on its own; here only the missing
    // frames at the end show it, so the hold covers no more than the cut's
    // own gap and a source short of pictures fails the frame count.
    const long long frames = frames_in(edl.duration(), fps);
    long long given = 0;
    for (const auto& f : feeds) given += f.frames;
    const long long hold = std::clamp<long long>(frames - given, 0, frames_in(MAX_END_HOLD, fps));
    chain.filters.push_back(all + "concat=n=" + i2s(static_cast<long long>(pictures.size())) + ":v=1:a=0," +
                            fit_steps(frames, fps, hold) + "[v" + i2s(chain.idx) + "]");
    if (!sharpened) return finish_composite(edl, chain, work, out_path, ow, oh, fps, gfx, all_roots, audio);

    // The grade's sharpening is the graph's slowest step: here the joined
    // pictures leave a first run raw, are sharpened on the way and go into
    // a second run as they would have gone on in one.
    std::vector<std::string> first = render_command();
    first.insert(first.end(), chain.inputs.begin(), chain.inputs.end());
    first.insert(first.end(), {"-filter_complex", text::join(chain.filters, ";"), "-map", "[v" + i2s(chain.idx) + "]",
                               "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p", "pipe:1"});
    std::vector<std::pair<long long, int>> runs;
    for (const auto& f : feeds) runs.emplace_back(f.frames, luma::Sharpener::fixed_amount(f.sharpen));
    SharpenRelay relay(std::move(first), ow, oh, std::move(runs));
    Chain second;
    second.add_input({"-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", i2s(ow) + "x" + i2s(oh), "-framerate", i2s(fps),
                      "-i", "pipe:0"});
    // What the joined picture carried in the one run: its time base, frame
    // times, shape and colour tags.
    second.filters.push_back("[0:v]settb=1/" + i2s(fps) +
                             ",setpts=N,setsar=1,setparams=range=tv:color_primaries=bt709:color_trc=bt709:"
                             "colorspace=bt709[v" +
                             i2s(second.idx) + "]");
    return finish_composite(edl, second, work, out_path, ow, oh, fps, gfx, all_roots, audio, &relay);
}

bool sharpened_after_join(const fs::path& src, int ow, int oh) {
    // The filter leaves pictures smaller than its matrix in some plane
    // unlike the rule; no output is that small.
    if (ow < 16 || oh < 16 || ffmpeg::is_still(src)) return false;
    try {
        const ffmpeg::Probe p = ffmpeg::probe(src);
        // The front converts tone-mapped and wide-gamut sources to 4:2:0;
        // the framing steps keep the format.
        return p.pix_fmt == "yuv420p" || ffmpeg::picture_front(p).ends_with(",format=yuv420p");
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace plinvar::render
