// The dub work folder: its name, the speech track, the transcript and
// translation stores, and the choice of the finished file's name.
#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "core/files.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "dub/dub.hpp"
#include "media/ffmpeg_error.hpp"
#include "media/ffmpeg_paths.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/ffmpeg_run.hpp"
#include "reference/reference.hpp"
#include "services/audio.hpp"

namespace plinvar::dub {

using json::Value;

bool language_ok(std::string_view lang) { return audio::valid_language_code(lang); }

fs::path work_folder(const fs::path& work, const fs::path& video) {
    const std::string id = hash::content_id(video.string()).substr(0, 8);
    return work / "dub" / (text::left(video.stem().string(), 24) + "-" + id);
}

fs::path translation_store(const fs::path& folder, std::string_view lang) {
    return folder / ("lines_" + std::string(lang) + ".json");
}

Value read_store(const fs::path& path) { return json::parse(files::read_text(path)); }

void write_store(const fs::path& path, const Value& value) { files::write_atomic(path, json::to_text(value, 1)); }

namespace {

std::string key_of(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    return (ec ? p : abs).lexically_normal().string();
}

}  // namespace

fs::path speech_track(const fs::path& video, const fs::path& folder, const Tools& tools) {
    const fs::path track = folder / SPEECH_TRACK;
    if (files::is_nonempty_file(track)) return track;
    // Written under a temporary name: a run that fails or is cut short leaves
    // nothing that a later run would take for the sound.
    const ffmpeg::Written w = ffmpeg::write_via_temporary(
        track,
        [&](const fs::path& part) {
            std::vector<std::string> cmd{ffmpeg::FFMPEG(), "-y", "-v", "error"};
            for (auto& a : ffmpeg::input_args(video)) cmd.push_back(std::move(a));
            cmd.insert(cmd.end(), {"-vn", "-ac", "1", "-ar", "16000", "-b:a", "64k", "-f", "mp3", part.string()});
            return cmd;
        },
        [](const ffmpeg::RunResult& r, const fs::path& part) {
            return r.code == 0 && files::is_nonempty_file(part) ? "" : "没写出来";
        },
        1800, tools.run);
    if (!w.why.empty()) {
        // A file that is no video at all (text renamed, empty) is said as
        // such by the prober, not as a track that did not come out.
        try {
            ffmpeg::probe(video);
        } catch (const ffmpeg::UnreadableError&) {
            throw;
        } catch (const std::exception&) {
        }
        throw ffmpeg::FfmpegError("提取音轨失败（" + video.filename().string() + "）：" + w.why);
    }
    return track;
}

Value transcribe_script(const fs::path& video, const fs::path& folder, std::string_view src_lang, const Tools& tools) {
    const fs::path track = speech_track(video, folder, tools);
    const audio::Transcription heard = audio::transcribe(track, src_lang);
    const Value words = heard.words.is_array() ? heard.words : Value::array();
    Value script = reference::script_shape(words);
    write_store(folder / SCRIPT_STORE, script);
    // Translations of an older transcript no longer match its sentences.
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("lines_") && name.size() > 5 && name.ends_with(".json")) {
            std::error_code rm;
            fs::remove(it->path(), rm);
        }
    }
    return script;
}

namespace {

std::vector<std::string> own_outputs(const fs::path& folder) {
    std::vector<std::string> out;
    try {
        const Value v = read_store(folder / OUTPUTS_STORE);
        if (v.is_array())
            for (const auto& p : v)
                if (p.is_string()) out.push_back(p.get<std::string>());
    } catch (...) {
        // No record (or a broken one): nothing is known to be this video's own.
    }
    return out;
}

}  // namespace

fs::path output_path(const fs::path& out_dir, const fs::path& video, std::string_view lang, const fs::path& folder) {
    // Controls and bidi marks of the source's name stay out of the dub's name.
    std::u32string stem;
    for (char32_t c : text::to_u32(video.stem().string()))
        if (!text::is_name_hazard(c)) stem.push_back(c);
    const std::string base = text::left(text::from_u32(stem), 28) + "_" + std::string(lang);
    const auto own = own_outputs(folder);
    for (int n = 1;; ++n) {
        const fs::path candidate = out_dir / (base + (n == 1 ? "" : "_" + std::to_string(n)) + ".mp4");
        std::error_code ec;
        const bool taken = fs::exists(fs::symlink_status(candidate, ec));
        if (!taken || std::find(own.begin(), own.end(), key_of(candidate)) != own.end()) return candidate;
    }
}

void remember_output(const fs::path& folder, const fs::path& out) {
    auto own = own_outputs(folder);
    const std::string key = key_of(out);
    if (std::find(own.begin(), own.end(), key) != own.end()) return;
    own.push_back(key);
    Value list = Value::array();
    for (const auto& p : own) list.push_back(p);
    try {
        write_store(folder / OUTPUTS_STORE, list);
    } catch (const std::exception&) {
        // Bookkeeping only: a later dub then simply picks a free name.
    }
}

}  // namespace plinvar::dub
