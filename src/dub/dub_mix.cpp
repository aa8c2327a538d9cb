// Sentence pieces cut out of the whole voice-over and fitted to their room,
// the music bed from the video's own sound, and the final mix.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "core/files.hpp"
#include "core/num.hpp"
#include "core/pool.hpp"
#include "core/text.hpp"
#include "dub/dub.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_paths.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_run.hpp"

namespace plinvar::dub {

using json::Value;

namespace {

// Turns sentence cuts into timed audio pieces with ffmpeg and lays them over the picture. Control
// runs in two stages: place writes one file per voiced sentence and returns an array, and mix
// reads the path and at fields of that array as inputs and delays. Both fill the empty hooks in
// Tools first, so callers can swap in their own commands and probes. Pieces, bed and finished
// video are all written through produce, which deletes a failed product. A piece or final mix that
// fails throws, while a missing bed is only logged and the dub goes on without it.
std::optional<int> probe_channels(const fs::path& path) {
    std::vector<std::string> cmd{ffmpeg::FFPROBE(), "-v",  "error",  "-select_streams", "a:0", "-show_entries",
                                 "stream=channels", "-of", "csv=p=0"};
    cmd.push_back(ffmpeg::media_arg(path));
    const auto r = ffmpeg::run(cmd, 60);
    auto lines = text::splitlines(r.out);
    if (lines.empty()) return std::nullopt;
    auto n = num::parse_int(lines.front());
    if (!n || *n < 0 || *n > 1024) return std::nullopt;
    return static_cast<int>(*n);
}

// Fills only the hooks that are empty, on a copy, so the caller's object stays as it was.
// Resolving twice changes nothing, which matters because mix hands its resolved tools to _karaoke,
// which resolves them again.
Tools resolved(const Tools& t) {
    Tools out = t;
    if (!out.run)
        out.run = [](const std::vector<std::string>& cmd, double timeout) { return ffmpeg::run(cmd, timeout); };
    if (!out.audio_duration) out.audio_duration = [](const fs::path& p) { return ffmpeg::audio_duration(p); };
    if (!out.video_duration) out.video_duration = [](const fs::path& p) { return ffmpeg::video_duration(p); };
    if (!out.audio_channels) out.audio_channels = probe_channels;
    return out;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// Runs a command that writes `product`: no earlier file of that name passes
// as its result, and only an exit 0 with a non-empty file counts.
bool produce(const Tools& tools, const std::vector<std::string>& cmd, double timeout, const fs::path& product,
             std::string* err) {
    remove_quietly(product);
    const ffmpeg::RunResult r = tools.run(cmd, timeout);
    if (r.code == 0 && files::is_nonempty_file(product)) return true;
    // A failed run can leave a partial file; it goes, so that a later existence check does not
    // take it for a result.
    remove_quietly(product);
    if (err) {
        *err = text::right(text::strip(r.err), 300);
        // Covers the case of an exit 0 with no usable file and nothing printed, so the caller's
        // message still has a reason in it.
        if (err->empty()) *err = "没有生成文件";
    }
    return false;
}

double number(const Value& obj, const char* key) {
    const Value& v = obj.at(key);
    // A value of another type, such as a numeric string or null, is refused with its key in the
    // message rather than converted.
    if (!v.is_number()) throw DubError(std::string("不是数字：") + key);
    return v.get<double>();
}

std::string gain(double db) { return num::repr(db) + "dB"; }

}  // namespace

// The index is padded to at least three digits: 7 gives en_007.mp3 and 1234 gives en_1234.mp3. The
// name depends on the index alone, so indexes must differ within one folder.
std::string piece_name(long long index) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "en_%03lld.mp3", index);
    return buf;
}

// Works in three passes: jobs are planned in line order, cut in parallel, then reported in line
// order. Planning reads all the numbers first, so a malformed line throws before any ffmpeg run
// starts. Lines without a cut or without English text get no entry, so the result can be shorter
// than the input.
Value place(const fs::path& whole, const Value& lines, const Value& cuts, const fs::path& out_dir, double total,
            const say::Log& log, const Tools& given) {
    const Tools tools = resolved(given);
    fs::create_directories(out_dir);

    struct Job {
        long long index;
        fs::path path;
        double at, raw, room, tempo;
        std::string chain, en, zh;
    };
    std::vector<Job> jobs;
    const std::size_t n = lines.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Value& line = lines[i];
        // Cuts pair with lines by position, not by index; a cuts array that is too short acts as
        // if it ended in nulls.
        const Value cut = i < cuts.size() ? cuts[i] : Value(nullptr);
        if (!cut.is_object() || cut.empty()) continue;
        auto en = line.find("en");
        if (en == line.end() || !en->is_string() || en->get<std::string>().empty()) continue;
        Job j;
        j.index = line.at("index").get<long long>();
        j.at = number(line, "start");
        const double cut_start = number(cut, "start"), cut_end = number(cut, "end");
        // The floor keeps the length positive when a cut ends at or before its start, since the
        // tempo is worked out from it.
        j.raw = std::max(0.05, cut_end - cut_start);
        const double next = i + 1 < n ? number(lines[i + 1], "start") : total;
        // Room runs to the next line's start, or to the end of the video for the last line, less a
        // 0.12 s pause. A start at 10.0 with the next at 14.12 gives 4.0 s. The 0.4 s floor keeps
        // the division below valid when lines touch or overlap.
        j.room = std::max(0.4, next - j.at - 0.12);
        j.tempo = 1.0;
        // With 4.0 s of room, a 5.0 s cut asks for tempo 1.25, limited by DUB_MAX_TEMPO. A 2.0 s
        // cut is under 60% of the room, so it is slowed towards filling 85% of it: 2.0 / 3.4 is
        // about 0.59, raised to DUB_MIN_TEMPO if that is higher. Anything between keeps its
        // natural pace.
        if (j.raw > j.room)
            j.tempo = std::min(DUB_MAX_TEMPO, j.raw / j.room);
        else if (j.raw < 0.6 * j.room)
            j.tempo = std::max(DUB_MIN_TEMPO, j.raw / (0.85 * j.room));
        j.path = out_dir / piece_name(j.index);
        // atrim keeps the timestamps of the source, so asetpts moves the piece back to zero;
        // otherwise the offset inside the recording would add to the delay set in mix_graph.
        j.chain =
            "atrim=start=" + num::fixed(cut_start, 3) + ":end=" + num::fixed(cut_end, 3) + ",asetpts=PTS-STARTPTS";
        if (std::fabs(j.tempo - 1.0) > 0.01) j.chain += ",atempo=" + num::fixed(j.tempo, 3);
        j.en = en->get<std::string>();
        const Value& zh = line.at("text");
        j.zh = zh.is_string() ? zh.get<std::string>() : json::to_line(zh);
        jobs.push_back(std::move(j));
    }

    // Each trim decodes the voice-over from its start: run them side by side.
    const std::string src = ffmpeg::media_arg(whole);
    // Results come back in job order whichever cut finishes first, so lengths[k] belongs to
    // jobs[k].
    std::vector<double> lengths = pool::map_ordered<double>(
        jobs.size(),
        [&](std::size_t k, const say::Log&) {
            const Job& j = jobs[k];
            std::string err;
            if (!produce(tools,
                         {ffmpeg::FFMPEG(), "-y", "-v", "error", "-i", src, "-af", j.chain, ffmpeg::media_arg(j.path)},
                         300, j.path, &err))
                throw ffmpeg::FfmpegError("切句失败（" + j.path.filename().string() + "）：" + err);
            const double got = tools.audio_duration(j.path).value_or(0.0);
            // When the duration can't be read, the planned length stands in: 5.0 s at tempo 1.25
            // counts as 4.0 s.
            return got > 0 ? got : j.raw / j.tempo;
        },
        {}, tools.workers);

    Value out = Value::array();
    long long over = 0, sped = 0;
    double top = 0.0;
    for (std::size_t k = 0; k < jobs.size(); ++k) {
        const Job& j = jobs[k];
        // A piece can still overrun once its tempo has hit the cap. The 50 ms allowance keeps
        // small encoding differences out of the count.
        if (lengths[k] > j.room + 0.05) ++over;
        const double tempo = num::round_to(j.tempo, 3);
        if (tempo > 1.01) {
            ++sped;
            top = std::max(top, tempo);
        }
        Value p = Value::object();
        p["index"] = j.index;
        p["path"] = j.path.string();
        p["at"] = num::round_to(j.at, 2);
        p["seconds"] = num::round_to(lengths[k], 2);
        p["room"] = num::round_to(j.room, 2);
        p["tempo"] = tempo;
        p["en"] = j.en;
        p["zh"] = j.zh;
        out.push_back(std::move(p));
    }
    std::string summary = "    排好 " + std::to_string(out.size()) + " 句";
    if (sped > 0) summary += "，" + std::to_string(sped) + " 句要加速（最高 " + num::fixed(top, 2) + "×）";
    if (over > 0) summary += "，" + std::to_string(over) + " 句压到下一句头上";
    say::emit(log, summary);
    return out;
}

// The bed is optional, so failures, exceptions included, end as a log line and false, and mix goes
// on with silence.
bool _karaoke(const fs::path& src, const fs::path& dst, double seconds, const say::Log& log, const Tools& given) {
    try {
        const Tools tools = resolved(given);
        std::vector<std::string> cmd{ffmpeg::FFMPEG(), "-y", "-v", "error"};
        for (auto& a : ffmpeg::input_args(src)) cmd.push_back(std::move(a));
        // Subtracting the channels removes what is equal in both, usually the centred voice:
        // 0.5(v+l) - 0.5(v+r) leaves 0.5(l-r). Music that is identical on both sides goes with it.
        cmd.insert(cmd.end(), {"-af", "pan=mono|c0=0.5*c0-0.5*c1,volume=" + gain(KARAOKE_GAIN_DB), "-ar", "44100", "-t",
                               num::fixed(seconds, 2), ffmpeg::media_arg(dst)});
        std::string err;
        if (produce(tools, cmd, 900, dst, &err)) return true;
        say::emit(log, "    · 音乐床没做出来：" + err);
        return false;
    } catch (const std::exception& e) {
        remove_quietly(dst);
        say::emit(log, std::string("    · 音乐床没做出来：") + e.what());
        return false;
    }
}

// Depends on the input order built in mix: 0 is the video, 1 the bed or silence, and the pieces
// follow from 2 in array order. Changing one side means changing the other.
std::string mix_graph(const Value& placed) {
    std::vector<std::string> chains{"[1:a]aformat=sample_rates=44100:channel_layouts=stereo[bed]"};
    std::string labels;
    long long n = 2;
    for (const auto& p : placed) {
        // adelay takes whole milliseconds, one value per channel: at 12.5 gives 12500|12500. The
        // aformat step before it makes each piece stereo, so two values cover it.
        const long long d = static_cast<long long>(std::trunc(number(p, "at") * 1000.0));
        const std::string label = "[v" + std::to_string(n) + "]";
        chains.push_back("[" + std::to_string(n) + ":a]aformat=sample_rates=44100:channel_layouts=stereo,adelay=" +
                         std::to_string(d) + "|" + std::to_string(d) + label);
        labels += label;
        ++n;
    }
    if (!placed.empty()) {
        // normalize=0 keeps each sentence at its own level; by default amix scales its inputs down
        // according to how many there are.
        chains.push_back(labels + "amix=inputs=" + std::to_string(placed.size()) +
                         ":duration=longest:dropout_transition=0:normalize=0[vo0]");
        // A filter output can feed only one consumer, and the speech is needed twice: as the key
        // that lowers the bed and as sound in the mix. The key branches off before VO_GAIN_DB, so
        // changing that gain does not alter the ducking.
        chains.push_back("[vo0]asplit=2[vo_duck][vo_mix]");
        chains.push_back("[bed][vo_duck]sidechaincompress=threshold=0.05:ratio=6:attack=20:release=400[duck]");
        chains.push_back("[vo_mix]volume=" + gain(VO_GAIN_DB) + "[vo]");
        // duration=first ties the length to the bed, so speech running past its end is cut off.
        chains.push_back("[duck][vo]amix=inputs=2:duration=first:dropout_transition=0:normalize=0[out]");
    } else {
        // amix has nothing to join without pieces, but mix still maps [out], so the bed passes
        // through under that label.
        chains.push_back("[bed]anull[out]");
    }
    return text::join(chains, ";");
}

fs::path mix(const fs::path& video, const Value& placed, const fs::path& out, double total, const fs::path& work,
             bool keep_music, const say::Log& log, const Tools& given) {
    const Tools tools = resolved(given);
    fs::create_directories(work);
    const fs::path bed = work / "bed.mp3";
    bool has_bed = false;
    if (keep_music) {
        // Centre cancellation needs two channels; on a mono source the pan
        // would keep the Chinese voice, raised by the bed's gain.
        const auto channels = tools.audio_channels(video);
        // An unknown channel count is treated like mono: no bed is made.
        if (channels && *channels >= 2) has_bed = _karaoke(video, bed, total, log, tools);
    }
    say::emit(log, has_bed ? "    音乐床：原片中路相消（音乐和音效保留，中文人声消掉）"
                           : "    ⚠ 没有音乐床 —— 成片只有英文旁白");

    const std::string t = num::fixed(total, 2);
    std::vector<std::string> cmd{ffmpeg::FFMPEG(), "-y", "-v", "error"};
    for (auto& a : ffmpeg::input_args(video)) cmd.push_back(std::move(a));
    // Either branch adds exactly one input, which keeps the pieces starting at number 2. anullsrc
    // is endless, so its own -t must come before -i to limit it.
    if (has_bed)
        cmd.insert(cmd.end(), {"-i", ffmpeg::media_arg(bed)});
    else
        cmd.insert(cmd.end(), {"-f", "lavfi", "-t", t, "-i", "anullsrc=channel_layout=stereo:sample_rate=44100"});
    for (const auto& p : placed)
        cmd.insert(cmd.end(), {"-i", ffmpeg::media_arg(fs::path(p.at("path").get<std::string>()))});
    // The picture stream is copied without re-encoding; only the sound is encoded, and -t holds
    // the result to the planned total.
    cmd.insert(cmd.end(), {"-filter_complex", mix_graph(placed), "-map", "0:v:0", "-map", "[out]", "-c:v", "copy",
                           "-c:a", "aac", "-b:a", "192k", "-t", t, ffmpeg::media_arg(out)});

    std::string err;
    if (!produce(tools, cmd, 3600, out, &err)) throw ffmpeg::FfmpegError("合成失败：" + err);
    const auto seconds = tools.video_duration(out);
    // A non-empty file can still be unreadable, so the duration doubles as a final check and a
    // file that fails it is removed.
    if (!seconds) {
        remove_quietly(out);
        throw ffmpeg::FfmpegError("合成出来的片子读不出时长：" + out.filename().string());
    }
    say::emit(log, "    ⇒ " + out.filename().string() + "  " + num::fixed(*seconds, 1) + "s");
    return out;
}

}  // namespace plinvar::dub
