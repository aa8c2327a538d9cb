// The dub job: one finished video of the dubbing material re-voiced into
// English, its transcript and translation kept in a dub work folder for the
// next run, the output recorded in the output index.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "app/job.hpp"
#include "app/server.hpp"
#include "app/state.hpp"
#include "core/num.hpp"
#include "core/text.hpp"
#include "dub/dub.hpp"
#include "media/ffmpeg_paths.hpp"
#include "media/ffmpeg_probe.hpp"
#include "services/ark.hpp"
#include "services/provider.hpp"
#include "services/voices.hpp"

namespace plinvar::server {

using json::Value;

namespace {

using dub::DubError;

// The videos anywhere below `material`, sorted component by component in
// code-point order.
std::vector<fs::path> collect_videos(const fs::path& material) {
    // Each entry carries its path parts beside the path, so the sort compares part by part:
    // a/z.mp4 comes before a-b/x.mp4 because "a" is less than "a-b", while comparing whole strings
    // would turn them round, '-' being less than '/'.
    std::vector<std::pair<std::vector<std::string>, fs::path>> found;
    std::error_code ec;
    // With the error code overloads a missing or unreadable folder ends the loop instead of
    // throwing, and what was found up to then is still returned.
    for (fs::recursive_directory_iterator it(material, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fe;
        const fs::path& p = it->path();
        if (ffmpeg::is_hidden_name(p.filename().native())) {
            // Skipping the entry alone would still descend into a hidden folder on the next
            // increment; this keeps its contents out as well.
            if (it->is_directory(fe) && !it->is_symlink(fe)) it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file(fe)) continue;
        const std::string ext = ffmpeg::suffix_of(p);
        if (!ffmpeg::MEDIA_EXT.count(ext) || ffmpeg::is_still(p)) continue;
        std::vector<std::string> parts;
        for (const auto& c : p.lexically_relative(material)) parts.push_back(c.string());
        found.emplace_back(std::move(parts), p);
    }
    std::sort(found.begin(), found.end());
    std::vector<fs::path> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

// An option's text: absent or null gives `fallback`; a text as it is; any
// other value in its JSON form.
std::string text_option(const Value& opts, const char* key, const std::string& fallback) {
    auto it = opts.find(key);
    if (it == opts.end()) return fallback;
    if (it->is_null()) return fallback;
    // An empty text counts as given: {"lang": ""} yields "" and not the fallback, while the number
    // 5 yields "5".
    return it->is_string() ? it->get<std::string>() : json::to_line(*it);
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Runs the stages in order, each fed by the one before. Transcript and translation are taken from
// their stores when present; speech, cutting, placing and mixing are called on every run. Any
// failure leaves by exception, so stores already written stay for the next run.
void dub_body(job::Job& job, const fs::path& material, const fs::path& work, const Value& opts,
              const fs::path& out_dir_given) {
    const say::Log log = job.logger();
    if (!opts.is_object()) throw DubError("换声参数应该是一个 JSON 对象");
    // The label names the translation store and the output file: nothing but
    // a plain language code may get that far.
    const std::string lang = text_option(opts, "lang", "en");
    if (!dub::language_ok(lang)) throw DubError("语言代码不对：" + lang);

    std::vector<fs::path> videos = collect_videos(material);
    // Only the file name is compared, not its folder: with a/x.mp4 and b/x.mp4, "x.mp4" keeps
    // both, the check for several videos is passed because a name was given, and the first in
    // sorted order is used. When nothing matches, the full list stays.
    const std::string wanted = text_option(opts, "file", "");
    if (!wanted.empty()) {
        std::vector<fs::path> named;
        for (const auto& v : videos)
            if (v.filename().string() == wanted) named.push_back(v);
        if (!named.empty()) videos = std::move(named);
    }
    if (videos.empty()) throw DubError("素材框里没有视频 —— 换声要一条已经做好的片子");
    if (videos.size() > 1 && wanted.empty()) {
        std::vector<std::string> names;
        // The message names at most four videos but gives the full count, so six videos read as 6
        // with four names.
        for (std::size_t i = 0; i < videos.size() && i < 4; ++i)
            names.push_back(text::left(videos[i].filename().string(), 22));
        throw DubError("素材框里有 " + std::to_string(videos.size()) + " 条视频（" + text::join(names, "、") +
                       "…）—— 换声一次只处理一条，请先清空只留要换的那条");
    }

    const fs::path video = job::snapshot_material({videos.front()}, material, work, log).front();
    const std::string source = video.filename().string();
    // An unknown length becomes 0 and so meets the same test as a zero one; the negated form of
    // that test also catches NaN, which a plain "<= 0" would let through.
    const double total = ffmpeg::video_duration(video).value_or(0.0);
    // Without a length nothing can be timed: stop before paying for speech.
    if (!(total > 0)) throw DubError("量不出这条片子的时长 —— 文件可能坏了");
    say::emit(log, "换声 " + source + "  " + num::fixed(total, 1) + "s → " + lang);

    // Stays empty when the option is absent or null, which keeps "none named" distinct from a
    // given text.
    std::optional<std::string> provider;
    if (auto it = opts.find("provider"); it != opts.end() && !it->is_null())
        provider = text_option(opts, "provider", "");
    // Made before any transcription, so a missing client stops the run early, even when a stored
    // translation would be reused.
    const auto client = provider::make_client(provider).client;
    if (!client) throw DubError("没有配置 API key，翻译跑不了");

    const fs::path folder = dub::work_folder(work, video);
    fs::create_directories(folder);

    Value script;
    // The file's presence alone decides: while it exists, src_lang is not even read, so a changed
    // source language takes effect only once the store is gone.
    if (fs::exists(folder / dub::SCRIPT_STORE)) {
        script = dub::read_store(folder / dub::SCRIPT_STORE);
        if (!script.is_array()) throw DubError("转录存档坏了：" + (folder / dub::SCRIPT_STORE).string());
        say::emit(log, "  ↻ 复用转录：" + std::to_string(script.size()) + " 句");
    } else {
        say::emit(log, "  ① 听一遍原片，把每句话和它的时间点记下来");
        script = dub::transcribe_script(video, folder, text_option(opts, "src_lang", "zho"));
        long long chars = 0;
        for (const auto& l : script)
            if (auto c = l.find("chars"); c != l.end() && c->is_number()) chars += c->get<long long>();
        say::emit(log, "    " + std::to_string(script.size()) + " 句 · " + std::to_string(chars) + " 字");
    }
    // Covers a stored empty transcript as well as a fresh one, before anything is translated or
    // voiced.
    if (script.empty()) throw DubError("这条片子里没听到旁白 —— 换声需要有口播的片子");

    // The store depends on the language, so a second language reuses the transcript but gets its
    // own translation.
    const fs::path store = dub::translation_store(folder, lang);
    Value lines;
    if (fs::exists(store)) {
        lines = dub::read_store(store);
        if (!lines.is_array()) throw DubError("译文存档坏了：" + store.string());
        say::emit(log, "  ↻ 复用译文：" + std::to_string(lines.size()) + " 句");
    } else {
        say::emit(log, "  ② 整篇一起翻，术语前后统一");
        lines = dub::translate(*client, script, log);
        // Written only after translate has returned: if it throws, no partial store is left to be
        // taken for a finished one.
        dub::write_store(store, lines);
    }

    say::emit(log, "  ③ 整篇一次配音（语气才连贯）");
    const auto ids = voices::resolve(std::vector<std::string>{text_option(opts, "voice", "")});
    // Only the first resolved voice is used; with none, voice_whole is called without a voice.
    const std::optional<std::string> voice = ids.empty() ? std::nullopt : std::optional<std::string>(ids.front());
    const fs::path whole = dub::voice_whole(lines, folder / "tts", log, voice);

    say::emit(log, "  ④ 按句切开，放回原来的位置");
    const Value cuts = dub::slice_by_sentence(whole, lines, log);
    // The cuts refer to this one recording and these lines, so all three must come from the same
    // run.
    const Value placed = dub::place(whole, lines, cuts, folder / "pieces", total, log);
    dub::write_store(folder / dub::PLACED_STORE, placed);

    say::emit(log, "  ⑤ 合成（画面一帧不动）");
    const fs::path out_dir = out_dir_given.empty() ? work / "output" : out_dir_given;
    fs::create_directories(out_dir);
    const fs::path out = dub::output_path(out_dir, video, lang, folder);
    const auto music = opts.find("no_music");
    // Music is kept unless no_music is truthy: absent or false passes true, true passes false.
    dub::mix(video, placed, out, total, folder, music == opts.end() || !json::truthy(*music), log);
    // Remembered and indexed only after mix has returned, so a failed mix records no output.
    dub::remember_output(folder, out);

    const auto started = job.started();
    // The batch is the job's start in whole seconds, 12.9 becoming 12, with the current time
    // standing in when the job has no start.
    state::note_output(out_dir, out.filename().string(), "dub",
                       Value{{"lang", lang},
                             {"source", source},
                             {"batch", static_cast<long long>(std::floor(started.value_or(now_seconds())))},
                             {"prompt", source}});

    // Only translate is given this client here, so a reused translation adds nothing to these
    // counts.
    const ark::Usage usage = client->usage();
    Value deliverable{{"variant_id", "DUB"},
                      {"file", out.string()},
                      {"template", "换声 → " + lang},
                      {"overall", nullptr},
                      {"hook", nullptr},
                      {"degraded", false},
                      {"enforced", false},
                      {"trial_only", false},
                      {"needs_copy_fix", Value::array()},
                      {"note", std::to_string(placed.size()) + " 句旁白，落在原片同样的时间点上"},
                      {"problem", nullptr}};
    // Set last, so a run that throws earlier sets no report here.
    job.set_report(Value{{"kind", "dub"},
                         {"source", source},
                         {"lang", lang},
                         {"seconds", num::round_to(total, 1)},
                         {"lines", placed.size()},
                         {"model_usage", Value{{"prompt_tokens", usage.prompt_tokens},
                                               {"completion_tokens", usage.completion_tokens},
                                               {"calls", usage.calls}}},
                         {"deliverables", Value::array({deliverable})},
                         {"script", placed}});
}

}  // namespace

void _run_dub(job::Job& job, const fs::path& material, const fs::path& work, const Value& opts,
              const fs::path& out_dir) {
    // The lambda captures by reference, so it may run only while this call lasts.
    job::run_frame(job, job::Frame{work, false, "完成", false}, [&] { dub_body(job, material, work, opts, out_dir); });
}

// Same run on the shared job::JOB, for callers without a job of their own.
void _run_dub(const fs::path& material, const fs::path& work, const Value& opts, const fs::path& out_dir) {
    _run_dub(job::JOB, material, work, opts, out_dir);
}

}  // namespace plinvar::server
