/*
 * Runs the template scan as one job: it gathers the names of the pending templates, announces
 * them, makes a model client and hands the folder to the scanner. The listing, the client and the
 * scanner each come from `deps` when it supplies one, else from the library. With nothing to scan
 * it swaps the closing line and returns before a client is made.
 */
#include "app/jobs.hpp"
#include "core/text.hpp"
#include "library/library.hpp"

namespace plinvar::jobs {

void scan_templates(job::Job& job, const fs::path& root, const json::Value& opts, const Deps& deps) {
    // The scan says its closing line before it turns "done"; which line
    // depends on whether there was anything new.
    job::Frame frame;
    frame.closing = "扫完了。刷新一下模板列表就能选了 —— 每条会同时出现两样：视频参考片 + 它的口播稿。";
    frame.close_before_done = true;
    run_frame(job, frame, [&] {
        const std::vector<json::Value> pending = deps.pending ? deps.pending(root) : library::pending(root);
        std::vector<std::string> names;
        for (const auto& p : pending) {
            const auto dup = p.find("dup_of");
            // An entry with a truthy dup_of is neither counted nor announced; a missing or
            // false-like one keeps it in.
            if (dup != p.end() && json::truthy(*dup)) continue;
            const auto name = p.find("name");
            // A nameless entry still adds an empty text, so the announced count stays right.
            names.push_back(name != p.end() && name->is_string() ? name->get<std::string>() : std::string());
        }
        if (names.empty()) {
            frame.closing = "没有需要扫的新模板。";
            return;
        }
        std::vector<std::string> shown;
        // With 7 pending, the line says 7, shows five names and ends in "…".
        for (size_t i = 0; i < names.size() && i < 5; ++i) shown.push_back(text::left(names[i], 24));
        job.say("要扫 " + std::to_string(names.size()) + " 条新模板：" + text::join(shown, "、") +
                (names.size() > 5 ? "…" : ""));
        const auto choice =
            deps.make_client ? deps.make_client(provider_opt(opts)) : provider::make_client(provider_opt(opts));
        // Not an error: the scan goes on and is handed a null client.
        if (!choice.client) job.say("⚠ 没有配置 API key —— 只能拆出镜头节奏，认不出产品、也拆不出口播稿");
        bool with_script = true;
        if (opts.is_object()) {
            const auto w = opts.find("with_script");
            // Absent means on; only a present, false-like value turns the script off.
            if (w != opts.end()) with_script = json::truthy(*w);
        }
        if (deps.scan_dir)
            deps.scan_dir(root, choice.client.get(), job.logger(), with_script);
        else
            library::scan_dir(root, choice.client.get(), job.logger(), with_script);
    });
}

}  // namespace plinvar::jobs
