// The commands that run one stage: probe, review, export, validate, render,
// and ui, which hands the process to the local server.
#include <algorithm>

#include "app/server.hpp"
#include "cli/cli.hpp"
#include "core/console.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/num.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "delivery/exchange.hpp"
#include "delivery/review.hpp"
#include "knowledge/templates.hpp"
#include "media/ffmpeg_run.hpp"
#include "model/models_edl.hpp"
#include "model/models_shots.hpp"
#include "render/render.hpp"
#include "understanding/understand.hpp"
#include "validation/validate.hpp"

namespace plinvar::cli {

namespace {

using console::print;

// Reports wrong input from the user, here a malformed source map or an unusable output path, under
// one fixed kind.
struct InputError : error::Error {
    using error::Error::Error;
    std::string kind() const override { return "ValueError"; }
};

// A source map file: one JSON object from source label to file path.
std::map<std::string, std::string> parse_source_map(const std::string& text, const std::string& path) {
    const json::Value v = json::parse(text);
    if (!v.is_object()) throw InputError("source_map 必须是 JSON 对象（来源标签 → 文件路径）：" + path);
    std::map<std::string, std::string> map;
    // One value that is not text rejects the whole map, so a caller never works with part of it.
    // Whether the paths exist is not checked here.
    for (const auto& [k, val] : v.items()) {
        if (!val.is_string()) throw InputError("source_map 里 " + k + " 的值不是路径文本：" + path);
        map[k] = val.get<std::string>();
    }
    return map;
}

// Builds one table row. The widths 7, 24, 7, 8, 7, 7, 6, 7 repeat those of the header line in
// cmd_probe, so change both together.
std::string probe_row(const models::Shot& s) {
    using text::ljust;
    using text::rjust;
    const auto& q = s.quality;
    // The source name is cut to 22 in a column of 24, which keeps a gap before the start time.
    // Sharpness or shake that was not measured prints as 0.00, the same as a measured zero;
    // missing or empty exposure prints as "-".
    std::string r = ljust(s.shot_id, 7) + ljust(text::left(s.source, 22), 24) + rjust(num::fixed(s.start, 2), 7) +
                    rjust(num::fixed(s.end, 2), 8) + rjust(num::fixed(s.duration(), 2), 7) +
                    rjust(num::fixed(q.sharpness.value_or(0.0), 2), 7) +
                    rjust(q.exposure && !q.exposure->empty() ? *q.exposure : "-", 6) +
                    rjust(num::fixed(q.shake.value_or(0.0), 2), 7);
    return r + "  " + (s.defects.empty() ? "-" : text::join(s.defects, ","));
}

}  // namespace

// Splits the material into shots, prints the table and stores the manifest as probe.json in the
// work folder. Gives 1 when there are no media files or no shots.
int cmd_probe(const Args& args) {
    const auto found = material_files(args.text("input"));
    if (!found) return 1;
    const std::vector<std::string>& files = *found;
    const fs::path work = args.text("work");
    const auto raw = understand::build_raw_shots(files, work, printer());
    long usable = 0;
    for (const auto& s : raw.shots) usable += s.usable ? 1 : 0;
    print("");
    print("共 " + std::to_string(raw.shots.size()) + " 个镜头，可用 " + std::to_string(usable) + " 个");
    print("");
    using text::ljust;
    using text::rjust;
    print(ljust("shot", 7) + ljust("源文件", 24) + rjust("起", 7) + rjust("止", 8) + rjust("时长", 7) +
          rjust("清晰", 7) + rjust("曝光", 6) + rjust("运动", 7) + "  缺陷");
    for (const auto& s : raw.shots) print(probe_row(s));
    fs::create_directories(work);
    // Normalizing tidies only the path text, so that the line printed at the end is short; links
    // are not resolved.
    const fs::path out = (work / "probe.json").lexically_normal();
    files::write_atomic(out, models::ShotManifest("probe", raw.shots).to_json());
    print("");
    print("⇒ " + out.string());
    // The manifest has already been written at this point, without shots; the status is what tells
    // a script that nothing could be read.
    if (raw.shots.empty()) {
        print("✗ 一个镜头都没找到 —— " + std::to_string(files.size()) + " 个文件都读不出（见上面的 ⚠ 跳过）");
        return 1;
    }
    return 0;
}

int cmd_review(const Args& args) { return review::main(args.text("manifest"), args.flag("contact_sheet")); }

// Both inputs are read and parsed before the exporter is called, so a malformed EDL or map ends
// the command with nothing exported.
int cmd_export(const Args& args) {
    const std::string edl_path = args.text("edl");
    const std::string map_path = args.text("source_map");
    const models::EDL edl = models::EDL::from_json(files::read_bytes(edl_path));
    const auto map = parse_source_map(files::read_bytes(map_path), map_path);
    const auto written = exchange::export_(edl, map, args.text("out"));
    for (const auto& [key, path] : written.entries()) print("  " + text::ljust(key, 6) + " → " + path);
    print("");
    print("  xmeml(.xml) 可直接拖进 Premiere Pro / DaVinci Resolve；.otio 是 OpenTimelineIO 交换格式。");
    return 0;
}

// The EDL is not const because validation may correct it in place. The corrections stay in this
// local object: they are printed and counted, but the command does not save them to the EDL file.
int cmd_validate(const Args& args) {
    models::EDL edl = models::EDL::from_json(files::read_bytes(args.text("edl")));
    const auto manifest = models::ShotManifest::from_json(files::read_bytes(args.text("manifest")));
    validate::Options opt;
    // Corrections are on unless --no-fix is given.
    opt.autofix = !args.flag("no_fix");
    // Only the built-in templates: a template made from a reference ad is not
    // known to a fresh process.
    if (templates::builtin_templates().contains(edl.template_id))
        opt.template_beats = templates::beats(edl.template_id);
    const validate::Report report = validate::validate(edl, manifest, opt);
    for (const auto& issue : report.issues) print(issue.text());
    print("");
    print("错误 " + std::to_string(report.errors().size()) + " · 警告 " + std::to_string(report.warnings().size()) +
          " · 自动修正 " + std::to_string(report.fixes().size()) + " → " + (report.passed() ? "通过" : "不通过") +
          (report.hard_violation() ? " [硬红线]" : ""));
    // A failed validation gives 2, which a script can tell from the 1 of an error that escapes the
    // command.
    return report.passed() ? 0 : 2;
}

fs::path render_work_dir(const std::string& out, const std::string& edl_text, const std::string& source_map_text) {
    // The NUL between the texts marks where one ends: without it "ab" + "c" and "a" + "bc" would
    // give the same digest. The output name is not hashed, so one EDL and map rendered under two
    // names in the same folder share their work folder.
    const std::string digest = hash::sha256_hex(edl_text + std::string(1, '\0') + source_map_text).substr(0, 12);
    // For out/ad.mp4 this is out/_work/<digest>; a bare ad.mp4 has an empty parent, which puts
    // _work in the current folder.
    return fs::path(out).parent_path() / "_work" / digest;
}

// Tests two candidate folders and keeps those that hold both a source_map.json and the EDL; the
// program's bundle is always added last.
std::vector<fs::path> render_media_roots(const fs::path& edl_path, const fs::path& source_map_path) {
    std::error_code ec;
    // A bare name lies in the current folder (absolute() refuses an empty path).
    const auto full = [&](const fs::path& p) {
        // Resolves links and ".." so that the containment test below compares real locations and
        // not spellings. The weak form accepts a path whose last parts do not exist.
        return fs::weakly_canonical(fs::absolute(p.empty() ? fs::path(".") : p, ec), ec);
    };
    const fs::path edl = full(edl_path);
    // If the EDL cannot be located, no folder can be shown to hold it, so only the bundle is left.
    if (ec) return {proc::bundle_root()};
    const auto inside = [&](const fs::path& root) {
        // An EDL at /b/work/edl/a.json seen from /b/work is edl/a.json and counts as inside; seen
        // from /b/other it is ../work/edl/a.json and does not. An empty result means that the two
        // paths cannot be related.
        const auto rel = edl.lexically_relative(root);
        return !rel.empty() && *rel.begin() != "..";
    };
    std::vector<fs::path> roots;
    // For work/edl/a.json the second candidate is work, the folder above the EDL's own.
    for (const fs::path& candidate : {source_map_path.parent_path(), edl_path.parent_path().parent_path()}) {
        const fs::path dir = full(candidate);
        // Both conditions are needed: a source map kept in some other folder does not open that
        // folder's media to the render.
        if (ec || dir.empty() || !fs::is_regular_file(dir / "source_map.json", ec) || !inside(dir)) continue;
        // Both candidates are the same folder when the source map lies in the batch work folder,
        // so it is added once.
        if (std::find(roots.begin(), roots.end(), dir) == roots.end()) roots.push_back(dir);
    }
    roots.push_back(proc::bundle_root());
    return roots;
}

// Checks the output path first, then reads the inputs, and only then starts the render, so a bad
// path or a malformed file costs no rendering time.
int cmd_render(const Args& args) {
    const std::string out = args.text("out");
    // A folder, empty or not, is never taken for the video's name: refused
    // before any work.
    std::error_code ec;
    // A name ending in a slash has an empty last part, which catches a folder that does not exist
    // yet; an empty output is refused the same way.
    if (fs::is_directory(out, ec) || fs::path(out).filename().empty())
        throw InputError("输出 " + out + " 是文件夹，要写成视频文件名（比如 " +
                         (fs::path(out) / "成片.mp4").lexically_normal().string() + "）");
    // A file on the way to the video is no folder to put it in: said before
    // the render's own work folder beside it fails to be made.
    for (fs::path up = fs::path(out).parent_path(); !up.empty(); up = up.parent_path()) {
        const fs::file_status st = fs::status(up, ec);
        if (fs::exists(st) && !fs::is_directory(st))
            throw InputError("输出 " + out + " 放不进去：" + up.string() + " 不是文件夹");
        // The nearest existing folder settles the question, since what lies above it must be
        // folders too. The root is its own parent, and that comparison ends the loop there.
        if (fs::exists(st) || up == up.parent_path()) break;
    }
    // The text is kept as read because render_work_dir hashes it byte for byte: even a changed
    // blank in the EDL leads to a new work folder.
    const std::string edl_text = files::read_bytes(args.text("edl"));
    const std::string map_path = args.text("source_map");
    const std::string map_text = files::read_bytes(map_path);
    models::EDL edl = models::EDL::from_json(edl_text);
    const auto map = parse_source_map(map_text, map_path);
    render::RenderOptions opt;
    opt.media_roots = render_media_roots(args.text("edl"), map_path);
    // The one figure, on a terminal and in a pipe alike.
    progress::band(0.0, 1.0, fs::path(out).filename().string() + " 渲染");
    // Needs a name: as an unnamed temporary the heartbeat would end on this line instead of
    // lasting through the render.
    const auto beat = console_heartbeat();
    const fs::path done = render::render(edl, map, render_work_dir(out, edl_text, map_text), out, printer(), opt);
    print("⇒ " + done.string());
    return 0;
}

int cmd_ui(const Args& args) {
    _load_env(args.text("env"));
    const long long port = args.integer("port");
    // Tested on the wide integer, before the cast below: 65537 as an unsigned short would turn
    // into port 1.
    if (port < 1 || port > 65535) {
        print("✗ 端口号要在 1-65535 之间");
        return 1;
    }
    return server::serve(args.text("work"), static_cast<unsigned short>(port), !args.flag("no_browser"));
}

}  // namespace plinvar::cli
