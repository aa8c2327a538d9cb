// The dub command: one finished video re-voiced into English from the
// console, every intermediate product kept in its dub work folder so a second
// run resumes from the transcript and the translation.
#include <string>
#include <system_error>

#include "cli/cli.hpp"
#include "core/console.hpp"
#include "core/num.hpp"
#include "core/text.hpp"
#include "dub/dub.hpp"
#include "media/ffmpeg_probe.hpp"
#include "services/provider.hpp"

namespace plinvar::cli {

int cmd_dub(const Args& args) {
    _load_env(args.text("env"));
    const std::string lang = args.text("lang");
    // The label names the translation store and the finished file.
    if (!dub::language_ok(lang)) {
        console::print("✗ 语言代码不对：" + lang);
        return 2;
    }
    const fs::path input = args.text("input");
    // Said as what is wrong: missing, a folder, or not readable.
    if (const std::string why = input_problem(input.string(), true); !why.empty()) throw std::runtime_error(why);

    const fs::path folder = dub::work_folder(args.text("work"), input);
    const std::string out_text = args.text("out");
    const fs::path out_dir = out_text.empty() ? fs::path("output") : fs::path(out_text);
    fs::create_directories(folder);
    fs::create_directories(out_dir);

    const double total = ffmpeg::video_duration(input).value_or(0.0);
    console::print("换声 " + input.filename().string() + "  " + num::fixed(total, 1) + "s → " + lang);

    json::Value script;
    if (fs::exists(folder / dub::SCRIPT_STORE)) {
        script = dub::read_store(folder / dub::SCRIPT_STORE);
        if (!script.is_array()) throw dub::DubError("转录存档坏了：" + (folder / dub::SCRIPT_STORE).string());
        console::print("  ↻ 复用转录：" + std::to_string(script.size()) + " 句");
    } else {
        // The command takes the two-letter codes of --langs; the speech service its own.
        std::string src = args.text("src_lang");
        for (const auto& [code, service_code] : DUB_SOURCES)
            if (code == src) src = std::string(service_code);
        script = dub::transcribe_script(input, folder, src);
        long long chars = 0;
        for (const auto& l : script)
            if (auto c = l.find("chars"); c != l.end() && c->is_number()) chars += c->get<long long>();
        console::print("  ① 转录：" + std::to_string(script.size()) + " 句 · " + std::to_string(chars) + " 字");
    }
    if (script.empty()) {
        console::print("  没有转出口播 —— 这条片可能本来就没有旁白");
        return 1;
    }

    const fs::path store = dub::translation_store(folder, lang);
    json::Value lines;
    if (fs::exists(store)) {
        lines = dub::read_store(store);
        if (!lines.is_array()) throw dub::DubError("译文存档坏了：" + store.string());
        console::print("  ↻ 复用译文：" + std::to_string(lines.size()) + " 句");
    } else {
        // A client only when a translation has to be made.
        const auto choice = provider::make_client(args.opt("provider"));
        if (!choice.client) {
            console::print("  没有模型，翻不了");
            return 1;
        }
        console::print("  ② 翻译（provider=" + choice.provider + "）");
        lines = dub::translate(*choice.client, script);
        dub::write_store(store, lines);
    }

    if (args.flag("script_only")) {
        for (const auto& l : lines) {
            console::print("  " + text::rjust(num::fixed(l.at("start").get<double>(), 2), 6) + " (" +
                           text::rjust(num::fixed(l.at("seconds").get<double>(), 1), 4) + "s " +
                           text::rjust(std::to_string(l.at("words").get<long long>()), 2) + "词) " +
                           l.at("en").get<std::string>());
        }
        return 0;
    }
    // Without a length nothing can be timed; stop before paying for speech.
    if (!(total > 0)) {
        console::print("  ✗ 量不出片长，没法对时间");
        return 1;
    }

    console::print("  ③ 整篇配音");
    const fs::path whole = dub::voice_whole(lines, folder / "tts");
    console::print("  ④ 按句切开");
    const json::Value cuts = dub::slice_by_sentence(whole, lines);
    const json::Value placed = dub::place(whole, lines, cuts, folder / "pieces", total);
    dub::write_store(folder / dub::PLACED_STORE, placed);
    console::print("  ⑤ 合成");
    const fs::path out = dub::output_path(out_dir, input, lang, folder);
    dub::mix(input, placed, out, total, folder, !args.flag("no_music"));
    dub::remember_output(folder, out);
    console::print("");
    console::print("成片 → " + fs::absolute(out).string());
    return 0;
}

}  // namespace plinvar::cli
