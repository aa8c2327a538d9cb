// The run command: one whole batch from the console.
#include "cli/cli.hpp"
#include "core/console.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_run.hpp"
#include "pipeline/pipeline.hpp"
#include "services/audio.hpp"
#include "services/provider.hpp"

namespace plinvar::cli {

pipeline::RunOptions run_options(const Args& args) {
    pipeline::RunOptions opt;
    opt.platform = args.text("platform");
    opt.market = args.text("market");
    // Split as typed: blanks stay and empty parts are kept.
    opt.languages = text::split(args.text("langs"), ",");
    opt.aspects = text::split(args.text("aspects"), ",");
    opt.max_variants = static_cast<int>(args.integer("max_variants"));
    opt.quick = args.flag("quick");
    opt.skip_render = args.flag("no_render");
    return opt;
}

int cmd_run(const Args& args) {
    using console::print;
    _load_env(args.text("env"));
    const auto found = material_files(args.text("input"));
    if (!found) return 1;
    const std::vector<std::string>& files = *found;
    print("素材 " + std::to_string(files.size()) + " 个文件");

    std::shared_ptr<ark::ArkClient> client;
    // No model means no outside service at all: speech and music are paid too.
    if (args.flag("no_model")) audio::switch_off();
    if (!args.flag("no_model")) {
        const provider::Choice choice = provider::make_client(args.opt("provider"));
        client = choice.client;
        if (!client) {
            print("⚠ 没有 ARK_API_KEY / RELAY_API_KEY，自动切到 --no-model 模式（只跑确定性层 + 保守剪法）");
        } else {
            print("provider=" + choice.provider + "  " + provider::to_string(choice.caps));
            if (!choice.caps.vision) {
                print("✗ 这个 provider 不支持看图，②理解层跑不了。");
                print("  " + choice.caps.note);
                print("  本机验证请用  --provider ark");
                return 1;
            }
        }
    }

    const std::string work = args.text("work");
    pipeline::Pipeline batch(args.text("project"), work, client.get());
    const auto beat = console_heartbeat();
    const json::Value report = batch.run(files, run_options(args));

    const std::string rule(60, '=');
    print("");
    print(rule);
    print(json::to_text(report, 2));
    print(rule);
    print(files::read_bytes(fs::path(work) / "RESHOOT.txt"));
    // Nothing made is not success: a script must be able to tell.
    if (auto why = report.find("nothing_made"); why != report.end() && why->is_string()) {
        print("");
        print("✗ 没有出片：" + why->get<std::string>());
        return 1;
    }
    return 0;
}

}  // namespace plinvar::cli
