/*
 * Holds the state of one background job at a time and reports on it. claim takes the slot, launch
 * starts a body on a thread, and run_frame brackets it: begin, the body, then the closing line and
 * "done", or the error texts and "error" when it throws. The fields sit behind one mutex, with
 * report, analysis and log also kept rendered as JSON, so status_text answers a poll by joining
 * strings. begin does not test whether the slot is taken, so claim has to come first. The other
 * functions word exceptions and sign sets of files.
 */
#include "app/job.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <typeinfo>
#include <variant>

#include "app/pick.hpp"
#include "core/console.hpp"
#include "core/error.hpp"
#include "core/hash.hpp"
#include "core/num.hpp"
#include "core/task.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_paths.hpp"

namespace plinvar::job {

Job JOB;

namespace {

double wall_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string render(const json::Value& v) { return json::to_line(v); }

}  // namespace

Job::Job() { reset_locked(); }

// The caller holds mu_; the constructor may skip that because no other thread can reach the object
// yet. closed_ and clock_ keep their values, so a reset neither reopens a closed slot nor drops a
// replaced clock.
void Job::reset_locked() {
    state_ = "idle";
    log_.clear();
    log_text_.clear();
    report_.reset();
    report_text_.reset();
    error_.reset();
    started_.reset();
    work_.reset();
    analysis_.reset();
    analysis_text_.reset();
    kind_ = "run";
    prog_seen_ = false;
    prog_percent_ = 0.0;
}

// Test and takeover happen under one lock, so of two callers at the same moment only one gets
// true. A job that ended in "done" or "error" leaves the slot free. started_ stays empty until
// begin, so elapsed reads 0 in between.
bool Job::claim(std::string_view kind) {
    std::lock_guard lock(mu_);
    if (state_ == "running" || closed_) return false;
    reset_locked();
    state_ = "running";
    kind_ = std::string(kind);
    return true;
}

void Job::reset() {
    std::lock_guard lock(mu_);
    reset_locked();
}

bool Job::reset_if_not_running() {
    std::lock_guard lock(mu_);
    if (state_ == "running") return false;
    reset_locked();
    return true;
}

bool Job::close_if_idle() {
    std::lock_guard lock(mu_);
    if (state_ == "running") return false;
    closed_ = true;
    return true;
}

void Job::reopen() {
    std::lock_guard lock(mu_);
    closed_ = false;
}

void Job::say_line(const std::string& line) {
    // Rendered before the lock so the hold is one append.
    const std::string item = render(json::Value(line));
    {
        // log_ and log_text_ grow together under this lock: lines a and b give the text "a", "b"
        // without the outer brackets, which status_text adds.
        std::lock_guard lock(mu_);
        if (!log_.empty()) log_text_ += ", ";
        log_text_ += item;
        log_.push_back(line);
    }
    console::print(line);
}

say::Log Job::logger() {
    return [this](const std::string& line) { say_line(line); };
}

double Job::now() const { return clock_ ? clock_() : wall_now(); }

json::Value Job::snapshot() const {
    const double t = now();
    std::lock_guard lock(mu_);
    json::Value out = json::Value::object();
    out["state"] = state_;
    out["log"] = json::Value::array();
    for (const auto& l : log_) out["log"].push_back(l);
    out["report"] = report_ ? *report_ : json::Value();
    out["error"] = error_ ? json::Value(*error_) : json::Value();
    if (started_ && *started_ != 0.0)
        out["elapsed"] = num::round_to(t - *started_, 1);
    else
        out["elapsed"] = 0;
    out["analysis"] = analysis_ ? *analysis_ : json::Value();
    out["kind"] = kind_;
    return out;
}

// Written by hand in the key order of snapshot; a key added or renamed there must be changed here
// too.
std::string Job::status_text(bool code_stale) const {
    const double t = now();
    std::string state, kind;
    std::shared_ptr<const std::string> report, analysis;
    std::optional<std::string> error;
    std::optional<double> started;
    bool seen;
    double percent;
    // The log is copied once, straight into the answer: a long log makes
    // every extra copy a fresh large allocation per poll.
    std::string out;
    {
        // The lock covers only the log copy and a few small reads. report and analysis are shared
        // pointers to const text, so taking them copies no text, and a setter that swaps in a new
        // one leaves the text held here intact.
        std::lock_guard lock(mu_);
        out.reserve(log_text_.size() + 256);
        out += "{\"state\": ";
        out += render(json::Value(state_));
        out += ", \"log\": [";
        out += log_text_;
        out += "]";
        state = state_;
        report = report_text_;
        analysis = analysis_text_;
        error = error_;
        started = started_;
        kind = kind_;
        seen = prog_seen_;
        percent = prog_percent_;
    }
    out += ", \"report\": ";
    out += report ? *report : std::string("null");
    out += ", \"error\": ";
    out += error ? render(json::Value(*error)) : std::string("null");
    out += ", \"elapsed\": ";
    if (started && *started != 0.0)
        out += render(json::Value(num::round_to(t - *started, 1)));
    else
        out += "0";
    out += ", \"analysis\": ";
    out += analysis ? *analysis : std::string("null");
    out += ", \"kind\": " + render(json::Value(kind));
    out += std::string(", \"code_stale\": ") + (code_stale ? "true" : "false");
    if (state == "running" && seen) {
        json::Value p = json::Value::object();
        p["percent"] = num::round_to(percent, 1);
        out += ", \"progress\": " + render(p);
    }
    out += "}";
    return out;
}

std::string Job::state() const {
    std::lock_guard lock(mu_);
    return state_;
}

std::string Job::kind() const {
    std::lock_guard lock(mu_);
    return kind_;
}

std::optional<fs::path> Job::work() const {
    std::lock_guard lock(mu_);
    return work_;
}

std::optional<double> Job::started() const {
    std::lock_guard lock(mu_);
    return started_;
}

std::vector<std::string> Job::lines() const {
    std::lock_guard lock(mu_);
    return log_;
}

std::size_t Job::line_count() const {
    std::lock_guard lock(mu_);
    return log_.size();
}

void Job::begin(const std::optional<fs::path>& work, bool clear_analysis) {
    const double t = now();
    std::lock_guard lock(mu_);
    state_ = "running";
    started_ = t;
    if (work) work_ = *work;
    if (clear_analysis) {
        analysis_.reset();
        analysis_text_.reset();
    }
}

void Job::set_state(std::string_view state) {
    std::lock_guard lock(mu_);
    state_ = std::string(state);
}

// Both forms are built before the lock, so rendering a large report holds up no poll, and render
// has to read the report before the move empties it. The pointers change under one lock, so a
// reader finds value and text of the same report.
void Job::set_report(json::Value report) {
    auto text = std::make_shared<const std::string>(render(report));
    auto value = std::make_shared<const json::Value>(std::move(report));
    std::lock_guard lock(mu_);
    report_ = std::move(value);
    report_text_ = std::move(text);
}

void Job::set_analysis(json::Value analysis) {
    auto text = std::make_shared<const std::string>(render(analysis));
    auto value = std::make_shared<const json::Value>(std::move(analysis));
    std::lock_guard lock(mu_);
    analysis_ = std::move(value);
    analysis_text_ = std::move(text);
}

void Job::set_error(std::string text) {
    std::lock_guard lock(mu_);
    error_ = std::move(text);
}

void Job::overall(double f) {
    std::lock_guard lock(mu_);
    // The negated comparison also turns away NaN, for which f < 0.0 would be false.
    if (state_ != "running" || !(f >= 0.0)) return;
    // Never back, and never full while the job runs: 100 means it has ended.
    prog_seen_ = true;
    // f is a fraction: 0.424 stores 42.4, a later 0.3 leaves it there, and 1.0 stores 99.
    prog_percent_ = std::max(prog_percent_, std::min(100.0 * f, RUNNING_MAX_PERCENT));
}

void Job::set_clock(Clock clock) {
    std::lock_guard lock(mu_);
    clock_ = std::move(clock);
}

// ---- error names ----

namespace {

std::string errno_kind(int code) {
    if (code == ENOENT) return "FileNotFoundError";
    if (code == EACCES || code == EPERM) return "PermissionError";
    return "OSError";
}

}  // namespace

// Goes from the specific to the general, since the first match wins: parse_error and type_error
// derive from the JSON library's exception, and filesystem_error from system_error. Moving a base
// class up would hide the names below it.
std::string error_kind(const std::exception& e) {
    if (auto* own = dynamic_cast<const error::Error*>(&e)) return own->kind();
    if (dynamic_cast<const pick::PickError*>(&e)) return "PickError";
    if (dynamic_cast<const nlohmann::json::parse_error*>(&e)) return "JSONDecodeError";
    if (dynamic_cast<const nlohmann::json::type_error*>(&e)) return "TypeError";
    if (dynamic_cast<const nlohmann::json::exception*>(&e)) return "ValueError";
    if (auto* fe = dynamic_cast<const fs::filesystem_error*>(&e)) return errno_kind(fe->code().value());
    if (auto* se = dynamic_cast<const std::system_error*>(&e)) {
        // Only these two categories carry errno numbers. A stream failure has the value 1 in its
        // own category, which would otherwise read as EPERM and be called a PermissionError.
        if (se->code().category() == std::generic_category() || se->code().category() == std::system_category())
            return errno_kind(se->code().value());
        return "OSError";
    }
    if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::domain_error*>(&e) ||
        dynamic_cast<const std::out_of_range*>(&e) || dynamic_cast<const std::length_error*>(&e) ||
        dynamic_cast<const std::overflow_error*>(&e) || dynamic_cast<const std::underflow_error*>(&e) ||
        dynamic_cast<const std::range_error*>(&e))
        return "ValueError";
    if (dynamic_cast<const std::bad_cast*>(&e) || dynamic_cast<const std::bad_variant_access*>(&e) ||
        dynamic_cast<const std::bad_function_call*>(&e) || dynamic_cast<const std::bad_optional_access*>(&e))
        return "TypeError";
    return "RuntimeError";
}

// Rethrowing gets back at the type behind the pointer, which must not be null. A missing /a/b
// gives "FileNotFoundError: No such file or directory: '/a/b'".
std::string error_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const fs::filesystem_error& fe) {
        // The library's text repeats the operation; keep the reason and the path.
        std::string msg = fe.code().message();
        if (!fe.path1().empty()) msg += ": '" + fe.path1().string() + "'";
        return error_kind(fe) + ": " + msg;
    } catch (const std::exception& ex) {
        return error_kind(ex) + ": " + ex.what();
    } catch (...) {
        return "RuntimeError: ";
    }
}

namespace {

// The system's reason in the user's words; the library's English otherwise.
std::string errno_words(const std::error_code& code) {
    if (code.category() != std::generic_category() && code.category() != std::system_category()) return code.message();
    switch (code.value()) {
        case ENOENT:
            return "找不到这个文件或文件夹";
        case ENOTDIR:
            return "不是文件夹";
        case EISDIR:
            return "是文件夹，不是文件";
        case EACCES:
        case EPERM:
            return "没有权限";
        case ENOSPC:
            return "磁盘满了";
        case EDQUOT:
            return "超出了磁盘配额";
        case EROFS:
            return "所在的盘是只读的";
        case EEXIST:
            return "已经有同名的文件";
        case ENOTEMPTY:
            return "文件夹不是空的";
        case ENAMETOOLONG:
            return "名字太长";
        case EMFILE:
        case ENFILE:
            return "同时打开的文件太多";
        case EIO:
            return "读写出错（盘或设备有故障）";
        case EXDEV:
            return "不能跨盘移动";
        case ENOMEM:
            return "内存不够";
        default:
            return code.message();
    }
}

// UTF-8 writes characters outside ASCII in bytes of 0x80 and up. The cast is needed because a
// signed char would never reach 0x80.
bool has_non_ascii(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// With "cannot rename" as the operation, EACCES as the reason and the paths /a and /b, the English
// part is dropped and the line is 没有权限：/a → /b. An operation worded in Chinese stays in front,
// with the reason in brackets after it.
std::string fs_line(const fs::filesystem_error& fe) {
    // what() is "filesystem error: <what_arg>: <reason> [p1] [p2]"; only a
    // what_arg of our own (Chinese) says more than the operation's English name.
    std::string what = fe.what();
    const std::string lead = "filesystem error: ";
    if (what.rfind(lead, 0) == 0) what.erase(0, lead.size());
    what = what.substr(0, what.find(": " + fe.code().message()));
    std::string line = errno_words(fe.code());
    if (has_non_ascii(what)) line = what + "（" + line + "）";
    if (!fe.path1().empty()) line += "：" + fe.path1().string();
    if (!fe.path2().empty()) line += " → " + fe.path2().string();
    return line;
}

}  // namespace

// Picks the wording by type; filesystem_error has to be caught before system_error, its base, or
// the paths would be lost.
std::string page_error_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const fs::filesystem_error& fe) {
        return fs_line(fe);
    } catch (const ffmpeg::UnreadableError& ue) {
        // What is wrong with the file, not what the reader said of it.
        const std::string name = fs::path(ue.file).filename().string();
        return (name.empty() ? std::string("读不出文件") : "读不出 " + name) + "：" +
               ffmpeg::unreadable_words(ue.what(), ue.file);
    } catch (const std::system_error& se) {
        std::string what = se.what();
        // Cuts off the library's own reason, since errno_words says it again: ENOSPC thrown with
        // 写入 gives 写入（磁盘满了）, and with an ASCII text just 磁盘满了. Where the reason is not found, find
        // returns npos and the text stays whole.
        what = what.substr(0, what.find(": " + se.code().message()));
        const std::string why = errno_words(se.code());
        return has_non_ascii(what) ? what + "（" + why + "）" : why;
    } catch (const std::exception& ex) {
        const std::string all = ex.what();
        std::string first;
        std::size_t from = 0;
        // Looks for the first line that user_message does not reduce to nothing. The clamp to
        // all.size() ends a last line that has no newline; from then becomes size + 1, which stops
        // this loop and skips the next. An empty message still gets one pass.
        for (; from <= all.size() && first.empty();) {
            const std::size_t nl = std::min(all.find('\n', from), all.size());
            first = ffmpeg::user_message(std::string_view(all).substr(from, nl - from), {});
            from = nl + 1;
        }
        // Advice we wrote ourselves under the first line stays with it; a
        // tool's own lines (ASCII, tagged) go to the log only.
        for (; from < all.size();) {
            const std::size_t nl = std::min(all.find('\n', from), all.size());
            const std::string_view line = std::string_view(all).substr(from, nl - from);
            if (has_non_ascii(line) && line.find(" @ 0x") == std::string_view::npos && !line.starts_with("["))
                first += "\n" + std::string(line);
            from = nl + 1;
        }
        // A message-less error still says something, never a code name.
        return first.empty() ? "出了没预料到的错" : first;
    } catch (...) {
        return "出了没预料到的错";
    }
}

bool log_error_detail(std::exception_ptr e, const std::string& head) {
    return console::print_file_only(head + "\n" + error_text(e));
}

// ---- frame ----

void run_frame(Job& job, const Frame& frame, const std::function<void()>& body) {
    // The job's work is what its figure shows, whichever thread runs it.
    const progress::OnFigure on;
    // A job starts on a whole bar: no band of an earlier job's stages.
    progress::reset();
    job.begin(frame.work, frame.clear_analysis);
    try {
        body();
        // State and log are locked separately, so a poll may fall between the two calls. Saying
        // the line first means whoever sees "done" has the closing line too; in the other branch
        // it may arrive one poll later.
        if (frame.close_before_done) {
            job.say_line(frame.closing);
            job.set_state("done");
        } else {
            job.set_state("done");
            job.say_line(frame.closing);
        }
    } catch (...) {
        const std::string text = page_error_text(std::current_exception());
        log_error_detail(std::current_exception(), "    · 失败详情：");
        job.set_state("error");
        job.set_error(text);
        job.say_line("✗ " + text);
    }
}

void launch(std::function<void()> body) {
    // Bodies run inside run_frame, which records every failure in the job.
    task::detach(std::move(body));
}

// ---- code signature ----

std::string files_sig(const std::vector<fs::path>& paths) {
    // Only the file name goes in, not its folder, so a moved tree keeps its signature as long as
    // sizes and times stay. Times count in whole seconds. Two files give
    // a.cpp:120:1000|b.cpp:80:2000 as the text to hash.
    std::string text;
    bool first = true;
    for (const auto& p : paths) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) continue;
        if (!first) text += "|";
        first = false;
        text += p.filename().string() + ":" + std::to_string(static_cast<long long>(st.st_size)) + ":" +
                std::to_string(static_cast<long long>(st.st_mtim.tv_sec));
    }
    return hash::sha256_hex(text).substr(0, 16);
}

// Subfolders are not entered. A folder that cannot be opened sets ec, the loop is skipped, and the
// result is the signature of an empty list rather than an error.
std::string source_sig(const fs::path& folder, std::string_view ext) {
    std::vector<std::pair<std::string, fs::path>> found;
    std::error_code ec;
    const fs::path root = fs::absolute(folder, ec);
    const std::string low_ext = text::lower(ext);
    fs::directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::string low = text::lower(name);
        // The length test comes first because the subtraction is unsigned and would wrap for a
        // name shorter than ext.
        if (low.size() >= low_ext.size() && low.compare(low.size() - low_ext.size(), low_ext.size(), low_ext) == 0)
            found.emplace_back(text::lower(it->path().string()), it->path());
    }
    // Directory order is unspecified while files_sig depends on order. Sorting by lowercased path,
    // then by the real path, gives the same text on each run, even with A.cpp beside a.cpp.
    std::sort(found.begin(), found.end());
    std::vector<fs::path> paths;
    for (auto& f : found) paths.push_back(std::move(f.second));
    return files_sig(paths);
}

}  // namespace plinvar::job
