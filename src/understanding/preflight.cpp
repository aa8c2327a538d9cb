// Material preflight and its advice.
#include "understanding/preflight.hpp"
#include "core/files.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "core/num.hpp"
#include "core/text.hpp"
#include "knowledge/templates.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_probe.hpp"
#include "model/models_shots.hpp"

namespace plinvar::preflight {

namespace fs = std::filesystem;
using json::Value;

// Measures a batch of dropped-in files before any ad is made and turns the result into a JSON
// report and a short recommendation. preflight removes the tool's own exports, has the rest cut
// into raw shots, then counts usable shots, collects warnings about unreadable, silent-picture or
// partial files, estimates how many distinct ads are possible and lists templates that cannot be
// filled. advice needs that report and the number of ads wanted, and reads nothing else. The file
// checks tie shots to files through the labels of the source map, which each shot carries as its
// source.
std::string cn_label(const std::string& defect) {
    static const std::map<std::string, std::string> CN{
        {"too_short", "太短"},
        {"blur", "糊"},
        {"black", "黑帧"},
        {"overexposed", "过曝"},
        {"underexposed", "太暗"},
        {"freeze", "画面卡住"},
        {"shake", "抖得厉害"},
        {"blooper", "拍错了"},
        {"bystander", "路人抢镜"},
        {"watermark", "带水印"},
        {std::string(understand::UNMEASURED), "没测到画面"},
        {std::string(understand::DAMAGED), "画面损坏"},
        {"other", "其他原因"},
    };
    auto it = CN.find(defect);
    // A defect word without a translation is shown as it stands, so a new kind of defect still
    // appears in the count.
    return it == CN.end() ? defect : it->second;
}

namespace {

// A number as the result holds it: integers plainly, reals in shortest form.
std::string number_text(const Value& v) {
    if (v.is_number_float()) return num::repr(v.get<double>());
    if (v.is_number()) return json::to_line(v);
    // Strings come back without JSON quotes. advice sends blockers and warnings through here, and
    // they would otherwise show up quoted in its text.
    if (v.is_string()) return v.get<std::string>();
    return json::to_line(v);
}

// Holds fewer keys than the normal report: there is no "blockers" or "usable_seconds", for
// example. Readers must allow for missing keys, as advice does.
Value fatal_form() {
    Value r = Value::object();
    r["ok"] = false;
    r["fatal"] = "拖进来的都是本工具导出的成片，请改拖原始拍摄素材";
    r["shots"] = 0;
    r["usable"] = 0;
    r["realistic_variants"] = 0;
    r["warnings"] = Value::array();
    return r;
}

}  // namespace

namespace {

// A file the measuring skipped: one of sound alone, or one that gave no picture.
bool holds_sound_only(const std::string& path,
                      const std::function<ffmpeg::Probe(const std::filesystem::path&)>& probe) {
    // Only the kind of failure matters, so the probe's result is dropped. A file that probes
    // without error returns false and ends up among the unreadable ones, since it was asked about
    // because it yielded no shots.
    try {
        probe(path);
    } catch (const ffmpeg::NoVideoError& e) {
        return e.sound;
    } catch (const std::exception&) {
        // Unreadable in any other way: not sound alone.
    }
    return false;
}

}  // namespace

Unread unread_files(const std::vector<std::string>& files, const understand::SourceMap& source_map,
                    const std::vector<models::Shot>& shots,
                    const std::function<ffmpeg::Probe(const std::filesystem::path&)>& probe) {
    // Entries of the map by path, each usable once: a path listed twice is two files.
    std::map<std::string, std::vector<std::string>> labels_of;
    // Turns label-to-path into path-to-labels, because the files arrive as paths while the shots
    // know only labels.
    for (const auto& [label, path] : source_map) labels_of[path].push_back(label);
    std::map<std::string, std::size_t> taken;
    Unread out;
    for (const auto& f : files) {
        const std::string key = understand::source_path_of(f);
        auto it = labels_of.find(key);
        // Counts how many labels of this path are used up. If one path has labels A and B, its
        // first listing takes A and its second takes B; a third finds none left and is treated as
        // a file that was skipped. The key must have the same form as the paths in the source map,
        // hence source_path_of.
        std::size_t& k = taken[key];
        if (it == labels_of.end() || k >= it->second.size()) {
            (holds_sound_only(f, probe) ? out.sound_only : out.unreadable).push_back(fs::path(f).filename().string());
            continue;
        }
        const std::string& label = it->second[k++];
        // A file whose shots all went (none left, or none measured) gave no picture either.
        const bool seen = std::any_of(shots.begin(), shots.end(), [&](const models::Shot& s) {
            return s.source == label &&
                   std::find(s.defects.begin(), s.defects.end(), understand::UNMEASURED) == s.defects.end();
        });
        // One measured shot is enough to count the file as seen. Files with some picture missing
        // are left to incomplete_files.
        if (!seen) out.unreadable.push_back(label);
    }
    return out;
}

std::vector<std::string> incomplete_files(const understand::SourceMap& source_map,
                                          const std::vector<models::Shot>& shots) {
    std::vector<std::string> out;
    for (const auto& [label, path] : source_map) {
        bool seen = false;
        double lost = 0.0;
        for (const auto& s : shots) {
            if (s.source != label) continue;
            if (std::find(s.defects.begin(), s.defects.end(), understand::UNMEASURED) != s.defects.end())
                lost += s.duration();
            else
                seen = true;
        }
        // Both conditions are needed: a file with no measured shot at all is already reported by
        // unread_files and would otherwise be named twice. A file with one good shot and two
        // unmeasured ones of 1.5 s and 2 s is listed with 3.5s.
        if (seen && lost > 0) out.push_back(label + "（" + num::fixed(lost, 1) + "s 没有画面）");
    }
    return out;
}

std::vector<std::string> joined_files(const understand::SourceMap& source_map,
                                      const std::function<ffmpeg::Probe(const std::filesystem::path&)>& probe) {
    std::vector<std::string> out;
    for (const auto& [label, path] : source_map) {
        try {
            // An empty entry means there is nothing to report for this file. The try block sits
            // inside the loop so that one failing probe does not cost the entries of the other
            // files.
            if (std::string entry = ffmpeg::joined_entry(label, probe(path)); !entry.empty())
                out.push_back(std::move(entry));
        } catch (const std::exception&) {
            // Not probed now: nothing to say about its recordings.
        }
    }
    return out;
}

Value preflight(const std::vector<std::string>& files, const std::filesystem::path& work_dir, const say::Log& log,
                const understand::Tools& tools) {
    const std::vector<std::string> copy = files;
    std::vector<std::string> kept = understand::reject_own_output(copy, log, tools);
    // Nothing is left once the tool's own exports are taken out, so the report ends here, before
    // the costly measurement.
    if (kept.empty()) return fatal_form();

    understand::RawShots raw = understand::build_raw_shots(kept, work_dir, log, tools);
    // These pointers refer into raw.shots, which must stay unchanged until the report is built.
    std::vector<const models::Shot*> usable;
    for (const auto& s : raw.shots)
        if (s.usable) usable.push_back(&s);
    const long long n = static_cast<long long>(usable.size());
    const long long scrapped = static_cast<long long>(raw.shots.size()) - n;

    Value warnings = Value::array();
    if (scrapped > 0) {
        // Counts defects, not shots: a shot that is both blurred and shaky adds one to each word,
        // so the numbers in brackets can sum to more than the shots scrapped.
        std::map<std::string, long long> counts;  // ordered by word
        for (const auto& s : raw.shots)
            for (const auto& d : s.defects) ++counts[d];
        std::vector<std::string> items;
        for (const auto& [word, c] : counts) items.push_back(cn_label(word) + " " + std::to_string(c) + " 个");
        warnings.push_back(std::to_string(scrapped) + " 个镜头被判废（" + text::join(items, "、") + "）");
    }
    using Prober = std::function<ffmpeg::Probe(const fs::path&)>;
    const Unread unread =
        unread_files(kept, raw.source_map, raw.shots, tools.probe ? tools.probe : Prober(ffmpeg::probe));
    if (const auto& bad = unread.unreadable; !bad.empty())
        warnings.push_back(std::to_string(bad.size()) + " 个文件读不出画面：" + text::join(bad, "、") + "（" +
                           std::string(understand::UNREADABLE_HINT) + "）");
    if (const auto& sound = unread.sound_only; !sound.empty())
        warnings.push_back(std::to_string(sound.size()) + " 个文件只有声音：" + text::join(sound, "、") + "（" +
                           SOUND_ONLY_HINT + "）");
    if (const auto cut = incomplete_files(raw.source_map, raw.shots); !cut.empty())
        warnings.push_back(std::to_string(cut.size()) + " 个文件不完整：" + text::join(cut, "、") +
                           "（多半没传完，缺的那段用不上，换原片再放进来）");

    // The first ad needs the full minimum, and each further one needs only a fixed number of extra
    // shots. If the minimum were 6 and the step 3, 13 usable shots would give 1 + 7 / 3 = 3. The
    // separate zero case matters because integer division truncates toward zero: 5 shots would
    // otherwise give 1 + (-1) / 3 = 1.
    const long long realistic = n < MIN_SHOTS_PER_AD ? 0 : 1 + (n - MIN_SHOTS_PER_AD) / DISTINCT_SHOTS_BETWEEN_ADS;

    // Orientation per file, and recordings left out of joined files; the
    // probe cache makes this cheap after the measurement.
    std::set<std::string> vertical_labels;
    for (const auto& [label, path] : raw.source_map) {
        try {
            const ffmpeg::Probe probe = tools.probe(path);
            auto [w, h] = probe.display_size();
            // Only a picture strictly taller than wide is vertical; a square one is not. A file
            // whose probe fails with an FfmpegError gets no entry, so its shots are not counted as
            // vertical.
            if (h > w) vertical_labels.insert(label);
            if (std::string note = ffmpeg::joined_note(label, probe); !note.empty())
                warnings.push_back(std::move(note));
        } catch (const ffmpeg::FfmpegError&) {
        }
    }

    long long vertical = 0, stills = 0;
    double seconds = 0.0;
    for (const auto* s : usable) {
        if (vertical_labels.count(s->source)) ++vertical;
        if (s->is_still) ++stills;
        seconds += s->duration();
    }
    Value usable_seconds = n == 0 ? Value(0) : Value(num::round_to(seconds, 1));
    // The 20-second test uses the rounded figure that is also shown. With 19.96 s the report says
    // 20.0 and gives no warning, where testing the raw sum would complain about a total that reads
    // as 20.0.
    const double rounded = n == 0 ? 0.0 : usable_seconds.get<double>();

    Value blockers = Value::array();
    // The same threshold decides realistic above, so a batch with too few shots has both a blocker
    // and an estimate of 0. Exactly MIN_SHOTS_PER_AD shots gives no blocker and an estimate of 1.
    if (n == 0) {
        blockers.push_back("没有一个可用镜头 —— 这批素材做不出广告");
    } else if (n < MIN_SHOTS_PER_AD) {
        blockers.push_back("只有 " + std::to_string(n) + " 个可用镜头，一条广告至少要 " +
                           std::to_string(MIN_SHOTS_PER_AD) + " 个（一条片里不许重复用同一个镜头）");
    }
    if (rounded < 20)
        warnings.push_back("可用画面总共只有 " + number_text(usable_seconds) +
                           "s，撑不起 20 秒以上的片子（短片仍然能出）");
    // The n > 0 test keeps a batch without usable shots from being called all horizontal, as
    // vertical is 0 there too.
    if (n > 0 && vertical == 0)
        warnings.push_back("全是横版素材。转竖版要裁掉两边，主体容易被切 —— 竖版投放建议补几段竖着拍的");

    // A template is judged by the shots the planner will really ask for: the
    // larger of its declared minimum and the sum of its beats.
    Value blocked = Value::array();
    for (const auto& entry : templates::table()) {
        const int minimum = templates::shot_minimum(*entry.tmpl);
        std::string reason;
        // Each template gets one reason at most, and the shortage of shots comes first. The
        // presenter requirement is named only when the count would be enough.
        if (n < minimum) {
            reason = "需要 " + std::to_string(minimum) + " 个可用镜头，现有 " + std::to_string(n);
        } else if (templates::flag_on(*entry.tmpl, "needs_presenter")) {
            reason = "需要真人出镜素材（本工具不合成口播）";
        }
        if (reason.empty()) continue;
        Value row = Value::object();
        row["name"] = entry.tmpl->value("name", entry.id);
        row["reason"] = reason;
        blocked.push_back(row);
    }

    Value r = Value::object();
    // Means that something is usable, not that an ad can be made: one usable shot gives true here
    // even while "blockers" says there are too few. Callers have to look at both.
    r["ok"] = n > 0;
    r["fatal"] = nullptr;
    r["files"] = static_cast<long long>(kept.size());
    r["shots"] = static_cast<long long>(raw.shots.size());
    r["usable"] = n;
    r["scrapped"] = scrapped;
    r["usable_seconds"] = usable_seconds;
    r["stills"] = stills;
    r["vertical"] = vertical;
    r["realistic_variants"] = realistic;
    r["blockers"] = blockers;
    r["blocked_templates"] = blocked;
    r["warnings"] = warnings;
    return r;
}

// The checks run from worst to best known: a fatal report, then blockers or an estimate of 0, then
// enough material, and what remains is a request above the estimate. Only that last case puts a
// number in "suggest"; the others set it to null.
Value advice(const Value& pf, long long wanted) {
    // A missing key reads as null, and list below turns any non-list into an empty one, so the
    // short fatal form goes through the same code.
    auto get = [&](const char* key) -> Value {
        auto it = pf.find(key);
        return it == pf.end() ? Value() : *it;
    };
    auto list = [&](const char* key) {
        Value v = get(key);
        return v.is_array() ? v : Value::array();
    };
    const Value real_v = get("realistic_variants");
    // A missing or non-numeric estimate becomes 0 and so leads to the "bad" answer, not to a
    // promise of ads.
    const long long real = real_v.is_number() ? real_v.get<long long>() : 0;
    const Value blockers = list("blockers");
    const Value fatal = get("fatal");

    Value a = Value::object();
    // Has to come before the next test: the fatal form also carries an estimate of 0 and would get
    // the general headline there in place of its own message.
    if (json::truthy(fatal)) {
        a["level"] = "bad";
        a["headline"] = fatal.is_string() ? fatal.get<std::string>() : json::to_line(fatal);
        a["detail"] = "换素材再试。";
        a["suggest"] = nullptr;
        return a;
    }
    if (!blockers.empty() || real == 0) {
        std::vector<std::string> parts;
        for (const auto& b : blockers) parts.push_back(number_text(b));
        for (const auto& w : list("warnings")) parts.push_back(number_text(w));
        std::string detail = text::join(parts, "、");
        // Reached when the estimate is 0 but the report has neither blockers nor warnings; the
        // sentence added below would otherwise follow nothing.
        if (detail.empty()) detail = "没有可用镜头。";
        a["level"] = "bad";
        a["headline"] = "这批素材撑不起一条完整广告";
        a["detail"] = detail + " 仍然可以「1 条（试剪）」看剪辑效果，但别指望能投。";
        a["suggest"] = nullptr;
        return a;
    }
    const std::string usable = number_text(get("usable"));
    // An equal number is enough: with an estimate of 3, asking for 3 is "ok", while asking for 4
    // falls through to "warn" with 3 as the suggestion.
    if (wanted <= real) {
        a["level"] = "ok";
        a["headline"] =
            "这批素材大约能出 " + std::to_string(real) + " 条不重样的，你要 " + std::to_string(wanted) + " 条 —— 够";
        a["detail"] = usable + " 个可用镜头 · " + number_text(get("usable_seconds")) + "s 可用画面。" + CAVEAT;
        a["suggest"] = nullptr;
        return a;
    }
    a["level"] = "warn";
    a["headline"] =
        "你要 " + std::to_string(wanted) + " 条，但这批素材现实里只撑得起约 " + std::to_string(real) + " 条";
    a["detail"] = "只有 " + usable + " 个可用镜头。硬出 " + std::to_string(wanted) +
                  " 条会出现重复剪法，多出来的多半过不了质检 —— 等于白等一轮。" + CAVEAT;
    a["suggest"] = real;
    return a;
}

}  // namespace plinvar::preflight
