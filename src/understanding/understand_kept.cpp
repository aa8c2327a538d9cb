// Finished analyses of single files in the work folder: one record per file
// (named by the file's identity, so a changed file replaces its old record),
// reused only for the same version of the file under the same rules.
#include <exception>
#include <stdexcept>
#include <system_error>

#include "core/console.hpp"
#include "core/files.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/num.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "media/ffmpeg_paths.hpp"
#include "understanding/understand_kept.hpp"

namespace plinvar::understand::detail {

namespace {

// Raised whenever what is kept changes its form or meaning.
constexpr int kKeptForm = 1;

// Load compares this array as a whole, so a change in size, either time, device or inode makes a
// record stale. The order of the numbers is part of the kept form.
json::Value stamp_json(const ffmpeg::detail::FileStamp& s) {
    return json::Value::array({s.size, s.mtime_s, s.mtime_ns, s.ctime_s, s.ctime_ns, s.dev, s.ino});
}

// Named by device and inode instead of path, so a file renamed on the same disk with its suffix
// unchanged finds its record again, and one edited in place overwrites its old record instead of
// leaving it behind.
fs::path record_of(const fs::path& dir, const std::string& file, const ffmpeg::detail::FileStamp& stamp) {
    // The suffix tells a still from a video, whatever the content.
    const std::string id = std::to_string(stamp.dev) + ":" + std::to_string(stamp.ino) + ffmpeg::suffix_of(file);
    return dir / (hash::sha256_hex(id).substr(0, 16) + ".json");
}

// The error text is not written, because FileEnds saves no file that had a failed segment.
json::Value measured_json(const Measured& m) {
    json::Value shots = json::Value::array();
    for (const Shot& s : m.shots) shots.push_back(s.to_dict());
    json::Value v = json::Value::object();
    v["shots"] = std::move(shots);
    // An index past the end is stored as null and read back as the largest size_t, so "no main
    // shot" survives the round trip. With an empty shot list even the default 0 becomes null.
    v["main"] = m.main < m.shots.size() ? json::Value(m.main) : json::Value(nullptr);
    v["rescued"] = m.rescued ? json::Value(*m.rescued) : json::Value(nullptr);
    v["cut"] = m.cut;
    return v;
}

// Missing keys and wrong types throw here, and load turns that into "nothing kept"; no field is
// quietly given a default.
Measured measured_from(const json::Value& v) {
    Measured m;
    for (const auto& s : v.at("shots")) m.shots.push_back(Shot::from_dict(s));
    m.main = v.at("main").is_null() ? static_cast<std::size_t>(-1) : v.at("main").get<std::size_t>();
    if (!v.at("rescued").is_null()) m.rescued = v.at("rescued").get<double>();
    m.cut = v.at("cut").get<bool>();
    return m;
}

KeptAnalysis analysis_from(const json::Value& v) {
    KeptAnalysis a;
    a.still = v.at("still").get<bool>();
    for (const auto& seg : v.at("segments")) a.segments.emplace_back(seg.at(0).get<double>(), seg.at(1).get<double>());
    a.added = v.at("added").get<std::size_t>();
    a.path = v.at("path").get<std::string>();
    // A record without measures is still of use: the cuts are returned and only the measuring is
    // left to do.
    if (v.at("measured").is_null()) return a;
    a.measured.emplace();
    for (const auto& m : v.at("measured")) a.measured->push_back(measured_from(m));
    // Measures belong to segments by position. With three segments and two measures there is no
    // telling which one is absent, so the whole record is refused.
    if (a.measured->size() != a.segments.size()) throw std::runtime_error("segments and measures differ");
    return a;
}

}  // namespace

std::optional<ffmpeg::detail::FileStamp> Keeper::stamp(const std::string& file) {
    return ffmpeg::detail::file_stamp(ffmpeg::media_arg(file));
}

std::optional<KeptAnalysis> Keeper::load(const std::string& file, const ffmpeg::detail::FileStamp& stamp) const {
    if (!on()) return std::nullopt;
    const fs::path record = record_of(dir, file, stamp);
    // With an error code the check does not throw, so a path that cannot be examined counts as no
    // record.
    std::error_code ec;
    if (!fs::is_regular_file(record, ec)) return std::nullopt;
    try {
        const json::Value v = json::parse(files::read_text(record));
        // The form is compared first, and the conversion runs only when all three match, so
        // analysis_from never has to read an older layout.
        if (v.at("form") != kKeptForm || v.at("settings") != settings || v.at("stamp") != stamp_json(stamp))
            return std::nullopt;
        return analysis_from(v);
    } catch (const std::exception&) {
        return std::nullopt;  // a torn or foreign record: measure again
    }
}

void Keeper::save(const std::string& file, const ffmpeg::detail::FileStamp& stamp, const KeptAnalysis& analysis) const {
    // A file that has since vanished has no stamp, which also differs from the given one, so it is
    // not kept either.
    if (!on() || Keeper::stamp(file) != stamp) return;  // changed while it was measured
    json::Value v = json::Value::object();
    v["form"] = kKeptForm;
    v["settings"] = settings;
    v["stamp"] = stamp_json(stamp);
    // Load does not read this back; a record is found by device, inode and suffix.
    v["file"] = file;
    v["still"] = analysis.still;
    json::Value segs = json::Value::array();
    for (const auto& [a, b] : analysis.segments) segs.push_back(json::Value::array({a, b}));
    v["segments"] = std::move(segs);
    v["added"] = analysis.added;
    v["path"] = analysis.path;
    json::Value measured = nullptr;
    if (analysis.measured) {
        measured = json::Value::array();
        for (const Measured& m : *analysis.measured) measured.push_back(measured_json(m));
    }
    v["measured"] = std::move(measured);
    try {
        fs::create_directories(dir);
        files::write_atomic(record_of(dir, file, stamp), json::to_text(v));
    } catch (const std::exception& e) {
        console::print_file_only("    · " + fs::path(file).filename().string() +
                                 " 的分析结果没存下（重跑会重新分析它）：" + e.what());
    }
}

// The keeper and the file list are held by reference and must outlive this object. The vectors of
// atomics get their final size here, since atomics can be neither copied nor moved.
FileEnds::FileEnds(const Keeper& keeper, const std::vector<std::string>& files,
                   std::vector<std::optional<ffmpeg::detail::FileStamp>> stamps,
                   const std::vector<std::size_t>& job_file)
    : keeper_(keeper),
      files_(files),
      stamps_(std::move(stamps)),
      job_file_(job_file),
      first_(files.size()),
      count_(files.size()),
      slots_(job_file.size()),
      left_(files.size()),
      failed_(files.size()) {
    // Counting down makes the lowest job number the last one written to first_. For three files
    // and jobs {0, 0, 2}, first_ ends as {0, 0, 2} and count_ as {2, 0, 1}; file 1 has no job, so
    // done is never reached for it and it is not saved.
    for (std::size_t k = job_file.size(); k-- > 0;) {
        first_[job_file[k]] = k;
        ++count_[job_file[k]];
        ++left_[job_file[k]];
    }
}

// Must be called exactly once for each job, failed ones included: a job left out keeps the file's
// count above zero and its analysis is never saved.
void FileEnds::done(std::size_t k, const Measured& m, const std::function<KeptAnalysis()>& cuts) {
    const std::size_t f = job_file_[k];
    if (!keeper_.on() || !stamps_[f]) return;
    // The result and the failure flag have to be written before the count goes down, because the
    // countdown is what makes them visible to the thread that saves.
    slots_[k] = m;
    if (!m.error.empty()) failed_[f] = true;  // a fault is tried again by the next run
    // fetch_sub returns the value before the subtraction, so with three jobs the callers get 3, 2
    // and 1, and only the one that gets 1 goes on. Acquire-release ordering lets that thread read
    // the other slots without a lock.
    if (left_[f].fetch_sub(1, std::memory_order_acq_rel) != 1 || failed_[f]) return;
    // Called only for the last job of a file without faults, so the cuts are put together at most
    // once per file.
    KeptAnalysis kept = cuts();
    const auto from = slots_.begin() + static_cast<std::ptrdiff_t>(first_[f]);
    kept.measured.emplace(from, from + static_cast<std::ptrdiff_t>(count_[f]));
    keeper_.save(files_[f], *stamps_[f], kept);
}

// The result has one entry per file even when keeping is off, so callers can index it like the
// file list.
std::vector<Prior> priors_of(const std::vector<std::string>& files, const Keeper& keeper) {
    std::vector<Prior> out(files.size());
    if (!keeper.on()) return out;
    for (std::size_t i = 0; i < files.size(); ++i)
        if ((out[i].stamp = Keeper::stamp(files[i]))) out[i].kept = keeper.load(files[i], *out[i].stamp);
    return out;
}

// Files whose record holds only cuts are not named, since their segments still have to be
// measured.
void say_reused(const std::vector<std::string>& files, const std::vector<Prior>& priors, const say::Log& log) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (priors[i].kept && priors[i].kept->measured) names.push_back(fs::path(files[i]).filename().string());
    if (!names.empty()) say::emit(log, "  ↻ 已分析过：" + text::join(names, "、") + "（沿用）");
}

Keeper keeper_in(const fs::path& work_dir, const Tools& tools) {
    // The measures depend on the program, the rules that judge them and the
    // road they take (one decode of the whole file, or a run per shot).
    const double rules[] = {MIN_DURATION,  MIN_SHARPNESS,     MAX_BLACK_RATIO,  MAX_FREEZE_RATIO, SHAKE_LIMIT,
                            SILENCE_LIMIT, LONG_TAKE_SECONDS, SUB_SHOT_SECONDS, MIN_SUB_SHOT};
    std::string settings = std::string(version()) + "|" + (tools.scan_frames ? "scan" : "per-shot");
    // Changing one of these limits changes the text and so retires every earlier record. A new
    // limit that affects cutting or judging has to join the list, or records made without it would
    // still match.
    for (const double r : rules) settings += "|" + num::repr(r);
    return Keeper{work_dir / "analysis", std::move(settings)};
}

}  // namespace plinvar::understand::detail
