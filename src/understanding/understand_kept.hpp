#pragma once
// Within the understanding module: one file's finished analysis, kept in the
// work folder as that file's analysis ends, so a run stopped half-way and
// started again measures only the files it had not finished.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/say.hpp"
#include "media/ffmpeg_probe.hpp"
#include "model/models_shots.hpp"
#include "understanding/understand.hpp"

namespace plinvar::understand::detail {

// One measured segment: its shots without ids (the shot, and when its
// pictures stop short, the stretches without any before or after it), the
// rescue value to report, whether the shot was cut, or why not.
struct Measured {
    std::vector<Shot> shots;
    std::size_t main = 0;  // the shot with pictures among them
    std::optional<double> rescued;
    bool cut = false;
    std::string error;
};

// What a later run needs of a file besides its probe: how it was cut and,
// once they are all taken, every segment's measures in segment order.
struct KeptAnalysis {
    bool still = false;
    std::vector<Segment> segments;
    std::size_t added = 0;
    std::string path;  // how its shots were measured, for the log
    std::optional<std::vector<Measured>> measured;
};

// Where finished analyses are kept, and what they must have been made with.
struct Keeper {
    fs::path dir;          // empty: nothing is kept or reused
    std::string settings;  // the rules and road the measures were made under

    bool on() const { return !dir.empty(); }
    // The file's version now; nothing when it cannot be read.
    static std::optional<ffmpeg::detail::FileStamp> stamp(const std::string& file);
    // The analysis kept for this version of the file under these settings;
    // nothing when there is none or it does not read.
    std::optional<KeptAnalysis> load(const std::string& file, const ffmpeg::detail::FileStamp& stamp) const;
    // Kept atomically; a file changed since `stamp` is not. A failure to
    // write costs only the reuse (a line in the log file).
    void save(const std::string& file, const ffmpeg::detail::FileStamp& stamp, const KeptAnalysis& analysis) const;
};

// Keeps each file's analysis as soon as the last of its segments is
// measured, so a stop later in the pass loses only the files not finished.
class FileEnds {
public:
    // `stamps`: per file, the version analysed (nothing: not kept); `job_file`:
    // per measuring job, its file (a file's jobs in a row, in segment order).
    FileEnds(const Keeper& keeper, const std::vector<std::string>& files,
             std::vector<std::optional<ffmpeg::detail::FileStamp>> stamps, const std::vector<std::size_t>& job_file);
    // Job `k` is measured. The thread that measures a file's last job sees
    // every other job's result and keeps them with the file's `cuts`.
    void done(std::size_t k, const Measured& m, const std::function<KeptAnalysis()>& cuts);

private:
    const Keeper& keeper_;
    const std::vector<std::string>& files_;
    std::vector<std::optional<ffmpeg::detail::FileStamp>> stamps_;
    std::vector<std::size_t> job_file_, first_, count_;  // per job; per file: its first job, how many
    std::vector<Measured> slots_;                        // each written by its job's thread only
    std::vector<std::atomic<std::size_t>> left_;
    std::vector<std::atomic<bool>> failed_;
};

// A file's version before any work on it (a version changed later is not
// the one analysed), and what an earlier run kept of that version.
struct Prior {
    std::optional<ffmpeg::detail::FileStamp> stamp;
    std::optional<KeptAnalysis> kept;
};
std::vector<Prior> priors_of(const std::vector<std::string>& files, const Keeper& keeper);
// One line naming the files an earlier run finished, whose analysis is reused.
void say_reused(const std::vector<std::string>& files, const std::vector<Prior>& priors, const say::Log& log);

// The keeper of a run that keeps its analyses in `work_dir`.
Keeper keeper_in(const fs::path& work_dir, const Tools& tools);

}  // namespace plinvar::understand::detail
