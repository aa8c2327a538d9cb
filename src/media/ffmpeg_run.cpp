// The two tools' locations and their runs (progress, thread shares), the
// tool check, file kinds and media paths on a command line.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <typeinfo>

#include "core/carry.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/pool.hpp"
#include "core/proc.hpp"
#include "core/progress.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_paths.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_run.hpp"

namespace plinvar::ffmpeg {

const std::map<std::string, std::string> NEEDS_EXPORT{
    {".pdf", "PDF 请先导出成 PNG 或 JPG 图片，再放进素材文件夹"},
    {".doc", "Word 文档里的图片请另存为 PNG 或 JPG，再放进素材文件夹"},
    {".docx", "Word 文档里的图片请另存为 PNG 或 JPG，再放进素材文件夹"},
    {".psd", "PSD 请在 Photoshop 里导出成 PNG 或 JPG，再放进素材文件夹"},
    {".ai", "AI 文件请在 Illustrator 里导出成 PNG，再放进素材文件夹"},
    {".svg", "SVG 请先导出成 PNG 图片，再放进素材文件夹"},
    {".zip", "压缩包请先解压，再把里面的图片和视频放进素材文件夹"},
    {".rar", "压缩包请先解压，再把里面的图片和视频放进素材文件夹"},
    {".7z", "压缩包请先解压，再把里面的图片和视频放进素材文件夹"},
    // Camera raw video and photos: ffmpeg reads none of them whole.
    {".r3d", "RAW 视频请先在相机厂家的软件里导出成 MP4 或 MOV，再放进素材文件夹"},
    {".braw", "RAW 视频请先在相机厂家的软件里导出成 MP4 或 MOV，再放进素材文件夹"},
    {".crm", "RAW 视频请先在相机厂家的软件里导出成 MP4 或 MOV，再放进素材文件夹"},
    {".ari", "RAW 视频请先在相机厂家的软件里导出成 MP4 或 MOV，再放进素材文件夹"},
    {".cr2", "RAW 照片请先导出成 JPG 或 PNG，再放进素材文件夹"},
    {".cr3", "RAW 照片请先导出成 JPG 或 PNG，再放进素材文件夹"},
    {".nef", "RAW 照片请先导出成 JPG 或 PNG，再放进素材文件夹"},
    {".arw", "RAW 照片请先导出成 JPG 或 PNG，再放进素材文件夹"},
    {".dng", "RAW 照片请先导出成 JPG 或 PNG，再放进素材文件夹"},
    {".raf", "RAW 照片请先导出成 JPG 或 PNG，再放进素材文件夹"},
    {".orf", "RAW 照片请先导出成 JPG 或 PNG，再放进素材文件夹"},
    {".rw2", "RAW 照片请先导出成 JPG 或 PNG，再放进素材文件夹"},
    // What cameras write beside the footage.
    {".lrv", "相机存的低清预览副本，用同名的 MP4"},
    {".thm", "相机存的缩略图，用同名的视频"},
};

namespace {

// Sound alone is no material: music and voice are chosen on their own.
const std::set<std::string> kSoundExt{".mp3", ".wav", ".m4a", ".aac", ".flac", ".ogg", ".opus", ".wma", ".aiff"};

}  // namespace

bool is_hidden_name(std::string_view name) { return name.size() > 1 && name.front() == '.' && name != ".."; }

bool is_hidden_below(const fs::path& rel) {
    return std::any_of(rel.begin(), rel.end(), [](const fs::path& c) { return is_hidden_name(c.native()); });
}

std::optional<std::string> skip_reason(const fs::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || is_hidden_name(name)) return std::nullopt;
    const std::string suffix = suffix_of(path);
    if (MEDIA_EXT.count(suffix)) return std::nullopt;
    if (const auto hint = NEEDS_EXPORT.find(suffix); hint != NEEDS_EXPORT.end()) return hint->second;
    if (kSoundExt.count(suffix)) return std::string("只有声音，素材要视频或图片");
    return std::string("不是视频也不是图片");
}

std::string skip_line(const std::vector<fs::path>& skipped) {
    // Reasons in the order first met, each with its files.
    std::vector<std::pair<std::string, std::vector<std::string>>> by_reason;
    std::size_t count = 0;
    for (const auto& path : skipped) {
        const auto why = skip_reason(path);
        if (!why) continue;
        ++count;
        auto it = std::find_if(by_reason.begin(), by_reason.end(), [&](const auto& r) { return r.first == *why; });
        if (it == by_reason.end()) it = by_reason.insert(by_reason.end(), {*why, {}});
        it->second.push_back(path.filename().string());
    }
    if (count == 0) return "";
    // A folder of sidecar files is named by its first few of each reason.
    constexpr std::size_t kShown = 6;
    std::vector<std::string> parts;
    for (const auto& [why, names] : by_reason) {
        std::vector<std::string> shown(names.begin(), names.begin() + std::min(kShown, names.size()));
        std::string listed = text::join(shown, "、");
        if (names.size() > kShown) listed += " 等 " + std::to_string(names.size()) + " 个";
        parts.push_back(listed + "（" + why + "）");
    }
    return "跳过 " + std::to_string(count) + " 个不是素材的文件：" + text::join(parts, "；");
}

const std::string& FFMPEG() {
    static const std::string path = proc::tool("ffmpeg");
    return path;
}

const std::string& FFPROBE() {
    static const std::string path = proc::tool("ffprobe");
    return path;
}

namespace {

std::string program_name(const std::string& exe) {
    std::string name = fs::path(exe).filename().string();
    return name.empty() ? exe : name;
}

// The hook of set_progress_hook; runs copy it when they start.
std::mutex progress_mutex;
std::shared_ptr<const ProgressHook> progress_hook;

// This thread's settings for its runs: they travel with the threads it starts.
std::string& progress_label() { return carry::current().tool_label; }
int& run_threads() { return carry::current().threads_per_run; }
bool& reports_off() { return carry::current().tool_reports_off; }

std::shared_ptr<const ProgressHook> current_hook() {
    std::lock_guard lock(progress_mutex);
    return progress_hook;
}

// The length an ffmpeg command names (its last "-t"), when a hook wants
// reports and the command does not already write its own.
std::optional<double> reported_length(const std::vector<std::string>& cmd) {
    if (cmd.size() < 3 || program_name(cmd[0]).rfind("ffmpeg", 0) != 0) return std::nullopt;
    std::optional<double> total;
    for (size_t i = 1; i + 1 < cmd.size(); ++i) {
        if (cmd[i] == "-progress") return std::nullopt;
        if (cmd[i] == "-t") {
            char* end = nullptr;
            const double v = std::strtod(cmd[i + 1].c_str(), &end);
            if (end && *end == '\0' && std::isfinite(v) && v > 0) total = v;
        }
    }
    return total;
}

// The footage seconds a command reads or writes, as far as it names them: the
// sum of its "-t" lengths (0 when it names none).
double footage_seconds(const std::vector<std::string>& cmd) {
    double sum = 0.0;
    for (size_t i = 1; i + 1 < cmd.size(); ++i) {
        if (cmd[i] != "-t") continue;
        char* end = nullptr;
        const double v = std::strtod(cmd[i + 1].c_str(), &end);
        if (end && *end == '\0' && std::isfinite(v) && v > 0) sum += v;
    }
    return sum;
}

}  // namespace

int Progress::percent() const {
    if (!(total > 0) || !std::isfinite(done)) return 0;
    return static_cast<int>(std::clamp(done / total * 100.0, 0.0, 100.0));
}

void set_progress_hook(ProgressHook hook) {
    auto next = hook ? std::make_shared<const ProgressHook>(std::move(hook)) : nullptr;
    std::lock_guard lock(progress_mutex);
    progress_hook = std::move(next);
}

ProgressScope::ProgressScope(ProgressHook hook) {
    if (auto old = current_hook()) previous_ = *old;
    set_progress_hook(std::move(hook));
}

ProgressScope::~ProgressScope() { set_progress_hook(std::move(previous_)); }

ProgressLabel::ProgressLabel(std::string name) : previous_(std::exchange(progress_label(), std::move(name))) {}

ProgressLabel::~ProgressLabel() { progress_label() = std::move(previous_); }

NoProgress::NoProgress() : previous_(std::exchange(reports_off(), true)) {}

NoProgress::~NoProgress() { reports_off() = previous_; }

ThreadShare::ThreadShare(std::size_t side_by_side) : previous_(run_threads()) {
    const std::size_t cores = pool::default_workers();
    run_threads() = side_by_side <= 1 ? 0 : static_cast<int>(std::max<std::size_t>(1, cores / side_by_side));
}

ThreadShare::~ThreadShare() { run_threads() = previous_; }

int threads_per_run() { return run_threads(); }

std::vector<std::string> thread_args() {
    if (run_threads() <= 0) return {};
    const std::string n = std::to_string(run_threads());
    return {"-threads", n, "-filter_threads", n};
}

std::vector<double> ProgressReader::feed(std::string_view chunk) {
    std::vector<double> reports;
    pending_.append(chunk);
    size_t start = 0;
    for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(pending_.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, eq);
        const std::string value(line.substr(eq + 1));
        if (key == "out_time_us" || key == "out_time_ms") {
            // Both carry microseconds; "N/A" before the first frame is skipped.
            char* end = nullptr;
            const double us = std::strtod(value.c_str(), &end);
            if (end && *end == '\0' && std::isfinite(us) && us >= 0) done_ = us / 1e6;
        } else if (key == "progress") {
            reports.push_back(done_);
        }
    }
    pending_.erase(0, start);
    // A stream without line breaks is not a report; keep memory bounded.
    if (pending_.size() > 4096) pending_.clear();
    return reports;
}

namespace {

// The ffmpeg layer names its failures by its two tools.
std::string status_name(const std::vector<std::string>& cmd) {
    return !cmd.empty() && program_name(cmd[0]).rfind("ffprobe", 0) == 0 ? "ffprobe" : "ffmpeg";
}

// An ffmpeg command's last argument is its output; media_arg makes it absolute.
bool writes_file(const std::vector<std::string>& cmd) {
    return cmd.size() > 1 && program_name(cmd[0]).rfind("ffmpeg", 0) == 0 && cmd.back().starts_with('/');
}

RunResult run_tool(const std::vector<std::string>& cmd, double timeout, std::size_t output_cap, const OutputSink* sink,
                   const OutputSpace* space, int in_fd) {
    proc::Options options;
    options.in_fd = in_fd;
    options.timeout = timeout;
    options.work_seconds = footage_seconds(cmd);
    // ffmpeg names its output file last; its growth is progress too.
    if (writes_file(cmd)) options.outputs.push_back(cmd.back());
    options.output_cap = output_cap;
    options.out_sink = sink;
    options.out_space = space;
    options.status_name = status_name(cmd);
    // Progress reports only for someone to hear them (a hook, or the part of
    // the work this thread does) and a run that names its length.
    const auto hook = reports_off() || progress::off_figure() ? nullptr : current_hook();
    const bool for_part = !reports_off() && progress::in_part();
    const std::optional<double> total = hook || for_part ? reported_length(cmd) : std::nullopt;
    if (!total) return proc::run(cmd, options);

    std::vector<std::string> args = cmd;
    args.insert(args.begin() + 1, {"-progress", "pipe:3"});
    ProgressReader reader;
    Progress report{progress_label().empty() ? cmd.back() : progress_label(), 0.0, *total};
    const OutputSink progress = [&](std::string_view chunk) {
        for (double done : reader.feed(chunk)) {
            report.done = done;
            if (for_part) progress::tool_fraction(std::clamp(done / report.total, 0.0, 1.0));
            if (!hook) continue;
            try {
                (*hook)(report);
            } catch (...) {
                // A progress line that cannot be shown never fails the run.
            }
        }
    };
    options.fd3_sink = &progress;
    return proc::run(args, options);
}

// A full disk stops the batch wherever a tool meets it: every later write
// would fail the same way. ffmpeg may still exit with 0 when only its
// trailer could not be written.
RunResult run_with(const std::vector<std::string>& cmd, double timeout, std::size_t output_cap, const OutputSink* sink,
                   const OutputSpace* space = nullptr, int in_fd = -1) {
    RunResult r = run_tool(cmd, timeout, output_cap, sink, space, in_fd);
    if (files::says_disk_full(r.err)) {
        std::error_code ec;
        const fs::path folder = writes_file(cmd) ? fs::path(cmd.back()).parent_path() : fs::current_path(ec);
        throw files::DiskFull(folder, files::free_space(folder));
    }
    return r;
}

}  // namespace

RunResult run(const std::vector<std::string>& cmd, double timeout, std::size_t output_cap) {
    return run_with(cmd, timeout, output_cap, nullptr);
}

RunResult run_streaming(const std::vector<std::string>& cmd, const OutputSink& sink, double timeout,
                        std::size_t output_cap) {
    return run_with(cmd, timeout, output_cap, &sink);
}

RunResult run_streaming(const std::vector<std::string>& cmd, const OutputSink& sink, const OutputSpace& space,
                        double timeout, std::size_t output_cap) {
    return run_with(cmd, timeout, output_cap, &sink, &space);
}

RunResult run_fed(const std::vector<std::string>& cmd, int in_fd, double timeout) {
    return run_with(cmd, timeout, DEFAULT_OUTPUT_CAP, nullptr, nullptr, in_fd);
}

namespace {

bool runnable_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

void check_tool(const std::string& exe) {
    // A bare name counts only on the search path: one lying in the current
    // folder is never what the runner would start.
    if (exe.find('/') != std::string::npos ? runnable_file(exe) : proc::which(exe).has_value()) return;
    throw FfmpegError("找不到 ffmpeg，请先安装并加入 PATH");
}

namespace {

// The names a listing of `ffmpeg -filters` or `-encoders` offers: the second
// word of each line after the "flags name ..." layout.
std::set<std::string> listed_names(const std::string& listing) {
    std::set<std::string> names;
    for (const auto& line : text::splitlines(listing)) {
        auto words = text::split_ws(line);
        if (words.size() >= 2) names.insert(words[1]);
    }
    return names;
}

const std::set<std::string> kEncoders{"libx264"};

}  // namespace

// asegment: the sound of a file's shots is measured in one run cut apart by
// it; without it every shot would quietly fall back to a run of its own.
const std::vector<std::string> REQUIRED_FEATURES{
    "scdet",         "blurdetect", "freezedetect", "blackdetect",   "signalstats", "metadata",
    "silencedetect", "astats",     "ebur128",      "vidstabdetect", "xfade",       "subtitles",
    "drawtext",      "libx264",    "bwdif",        "zscale",        "tonemap",     "asegment"};

std::vector<std::string> missing_features(const std::string& filters, const std::string& encoders) {
    const auto have_filters = listed_names(filters);
    const auto have_encoders = listed_names(encoders);
    std::vector<std::string> missing;
    for (const auto& name : REQUIRED_FEATURES) {
        const auto& have = kEncoders.count(name) ? have_encoders : have_filters;
        if (!have.count(name)) missing.push_back(name);
    }
    return missing;
}

void check_tool_features(const std::string& exe) {
    // The two listings each cost a start of the tool: side by side.
    const auto listings = pool::map_ordered<std::string>(
        2,
        [&](std::size_t k, const say::Log&) {
            return run({exe, "-hide_banner", k == 0 ? "-filters" : "-encoders"}, 60).out;
        },
        {}, 2);
    auto missing = missing_features(listings[0], listings[1]);
    if (missing.empty()) return;
    throw FfmpegError("ffmpeg 缺少这些滤镜或编码器: " + text::join(missing, ", ") + "，请安装完整版 ffmpeg");
}

void check_tools() {
    check_tool(FFMPEG());
    check_tool_features(FFMPEG());
}

std::string suffix_of(const fs::path& path) {
    // The last real component: "a/b.png/" and "a/b.png/." name b.png.
    const std::string text = path.string();
    std::string name;
    for (size_t pos = 0; pos <= text.size();) {
        size_t end = text.find('/', pos);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(pos, end - pos);
        if (!part.empty() && part != ".") name = std::move(part);
        pos = end + 1;
    }
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
    return text::lower(name.substr(dot));
}

bool is_still(const fs::path& path) { return IMAGE_EXT.count(suffix_of(path)) > 0; }

std::pair<int, int> Probe::display_size() const {
    int w = width;
    if (!square_pixels() && sar_den > 0) {
        const long long stretched = std::llround(static_cast<double>(width) * sar_num / sar_den / 2.0) * 2;
        w = static_cast<int>(std::max<long long>(2, stretched));
    }
    if (rotation == 90 || rotation == 270) return {height, w};
    return {w, height};
}

bool Probe::is_portrait() const {
    auto [w, h] = display_size();
    return h >= w;
}

namespace {

std::string absolute_text(const fs::path& path) {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    return (ec ? path : abs).string();
}

// Only the pins this thread was handed: never another request's.
std::optional<std::string> pinned_link(const std::string& abs) {
    const auto* pins = static_cast<const PinnedInputs*>(carry::current().pins);
    return pins ? pins->link_of(abs) : std::nullopt;
}

}  // namespace

std::string media_arg(const fs::path& path) {
    std::string abs = absolute_text(path);
    if (auto link = pinned_link(abs)) return *link;
    return abs;
}

bool PinnedInputs::add(const fs::path& path, int fd) {
    const auto link = files::descriptor_link(fd);
    if (!link) return false;
    std::lock_guard lock(mu_);
    links_[absolute_text(path)] = *link;
    return true;
}

std::optional<std::string> PinnedInputs::link_of(const std::string& abs) const {
    std::lock_guard lock(mu_);
    const auto it = links_.find(abs);
    if (it == links_.end()) return std::nullopt;
    return it->second;
}

bool is_pinned(const fs::path& path) { return pinned_link(absolute_text(path)).has_value(); }

namespace {
// Suffixes ffmpeg's image reader and writer claim; they expand %d in names.
const std::set<std::string> kSequenceExt{".jpg", ".jpeg", ".png", ".webp", ".bmp", ".tif", ".tiff"};
}  // namespace

std::vector<std::string> input_args(const fs::path& path) {
    std::string abs = media_arg(path);
    // Only when the image reader is sure to take the file: it alone knows the
    // option, and ffmpeg refuses options no reader used.
    if (kSequenceExt.count(suffix_of(path)) && detail::is_number_pattern(abs)) {
        return {"-pattern_type", "none", "-i", abs};
    }
    return {"-i", abs};
}

std::vector<std::string> probe_input_args(const fs::path& path) {
    std::vector<std::string> in = input_args(path);
    in.erase(in.end() - 2);
    return in;
}

std::vector<std::string> output_args(const fs::path& path) {
    std::string abs = media_arg(path);
    if (kSequenceExt.count(suffix_of(path)) && detail::is_number_pattern(abs)) {
        return {"-update", "1", abs};
    }
    return {abs};
}

std::string user_message(std::string_view message, const fs::path& file) {
    static const regex::Regex tag(R"(\[[^\]\n]*@ 0x[0-9a-fA-F]+\]\s*)");
    std::string text = tag.sub(message, "");
    const std::string name = file.filename().string();
    if (!name.empty()) {
        std::vector<std::string> forms{file.string()};
        std::error_code ec;
        const fs::path abs = fs::absolute(file, ec);
        if (!ec) forms.push_back(abs.string());
        const fs::path canon = fs::weakly_canonical(file, ec);
        if (!ec) forms.push_back(canon.string());
        std::sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
        for (const auto& f : forms)
            if (f.size() > name.size()) text = text::replace_all(text, f, name);
    }
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t nl = std::min(text.find('\n', from), text.size());
        std::string line = text::strip(std::string_view(text).substr(from, nl - from));
        if (!line.empty() && std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
        from = nl + 1;
    }
    return text::join(lines, "；");
}

namespace detail {

void refuse_special_file(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        throw FfmpegError("ffmpeg 读不出 " + path.string() + ": 不是普通文件");
    }
}

bool is_number_pattern(const std::string& name) {
    // Mirrors ffmpeg's numbered-file test: exactly one %[digits]d, any other
    // '%' only as "%%".
    bool found = false;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%') continue;
        size_t j = i + 1;
        while (j < name.size() && name[j] >= '0' && name[j] <= '9') ++j;
        if (j >= name.size()) return false;
        if (name[j] == '%' && j == i + 1) {
            i = j;
            continue;
        }
        if (name[j] != 'd' || found) return false;
        found = true;
        i = j;
    }
    return found;
}

std::string error_kind(const std::exception& e) {
    if (dynamic_cast<const FfmpegError*>(&e)) return "FfmpegError";
    if (dynamic_cast<const ToolTimeout*>(&e)) return "ToolTimeout";
    if (dynamic_cast<const ToolStartError*>(&e)) return "ToolStartError";
    if (dynamic_cast<const ToolOutputTooLarge*>(&e)) return "ToolOutputTooLarge";
    if (dynamic_cast<const ToolRunError*>(&e)) return "ToolRunError";
    if (dynamic_cast<const NumberFormatError*>(&e)) return "NumberFormatError";
    if (dynamic_cast<const json::ParseError*>(&e)) return "JSONParseError";
    if (dynamic_cast<const fs::filesystem_error*>(&e)) return "FileSystemError";
    if (dynamic_cast<const files::FileError*>(&e)) return "FileError";
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
    return "Error";
}

}  // namespace detail

}  // namespace plinvar::ffmpeg
