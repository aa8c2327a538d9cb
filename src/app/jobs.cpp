/*
 * Finds media files below a folder and turns reference ads into JSON specs. Both walk_sorted
 * overloads gather entries their own way and pass them through sorted_walk, so they share one
 * order; media_under and material_under then filter the path-based walk and differ only in how
 * they treat links. parse_references does not use that walk: it lists its folder one level deep,
 * reads the provider and sensitivity options, and hands the files one by one to parse_one. An
 * error in one ad is logged and the loop goes on, while an error before the loop leaves the job
 * body.
 */
#include "app/jobs.hpp"

#include <algorithm>
#include <stdexcept>

#include "app/beneath.hpp"
#include "core/files.hpp"
#include "core/num.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_paths.hpp"
#include "model/layout.hpp"
#include "reference/reference.hpp"

namespace plinvar::jobs {

// ---- material walk ----

bool is_media_name(std::string_view name) {
    if (ffmpeg::is_hidden_name(name)) return false;
    const auto dot = name.rfind('.');
    // A dot at either end gives no extension: "clip." and a name whose only dot comes first are
    // both refused, while "a.b.MP4" is looked up as ".mp4".
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
    return ffmpeg::MEDIA_EXT.count(text::lower(name.substr(dot))) > 0;
}

namespace {

// Depth-first walk in which `parts` is one shared stack: each entry pushes its name, copies the
// stack into its WalkEntry, descends if it is a folder, then pops. Every path past the push must
// reach the pop, or later siblings would carry a wrong prefix. Errors end the listing of the
// folder concerned without throwing.
void walk_into(const fs::path& dir, std::vector<std::string>& parts, std::vector<WalkEntry>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path();
        if (ffmpeg::is_hidden_name(p.filename().native())) continue;  // nor what a hidden folder holds
        parts.push_back(p.filename().string());
        std::error_code e2;
        const bool link = it->is_symlink(e2);
        // The link test comes first because is_directory follows links; without it a link to a
        // parent folder would make the recursion go round in circles.
        const bool is_dir = !link && it->is_directory(e2);
        WalkEntry w;
        w.parts = parts;
        w.path = p;
        w.file = fs::is_regular_file(p, e2);  // a link to a file counts as the file
        w.link = link;
        out.push_back(std::move(w));
        if (is_dir) walk_into(p, parts, out);
        parts.pop_back();
    }
}

// Sorts small keys instead of the entries: each key is the lower-cased components plus the entry's
// index. The index also settles ties, so "A.mp4" and "a.mp4" keep the order the walk gave them.
// With components compared one at a time, {"a", "z.mp4"} comes before {"a.mp4"}, because "a" is a
// prefix of "a.mp4".
std::vector<WalkEntry> sorted_walk(std::vector<WalkEntry> out) {
    std::vector<std::pair<std::vector<std::string>, std::size_t>> keys;
    keys.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::vector<std::string> k;
        for (const auto& p : out[i].parts) k.push_back(text::lower(p));
        keys.emplace_back(std::move(k), i);
    }
    // Lexicographic by component, a leading part first; UTF-8 byte order is
    // code-point order.
    std::sort(keys.begin(), keys.end());
    std::vector<WalkEntry> sorted;
    sorted.reserve(out.size());
    // Each index occurs once in the keys, so every entry is moved out exactly once.
    for (auto& [k, i] : keys) sorted.push_back(std::move(out[i]));
    return sorted;
}

}  // namespace

std::vector<WalkEntry> walk_sorted(const fs::path& root) {
    std::vector<WalkEntry> out;
    std::vector<std::string> parts;
    walk_into(root, parts, out);
    return sorted_walk(std::move(out));
}

std::vector<WalkEntry> walk_sorted(int dirfd, const fs::path& root) {
    std::vector<WalkEntry> out;
    for (auto& w : beneath::walk(dirfd)) {
        // The walk result is flat, so all components are tested: one hidden folder anywhere in the
        // path drops the entry.
        if (std::any_of(w.parts.begin(), w.parts.end(), [](const auto& p) { return ffmpeg::is_hidden_name(p); }))
            continue;
        WalkEntry e;
        e.path = root;
        for (const auto& p : w.parts) e.path /= p;
        // Moved only after the path has been built from the same components.
        e.parts = std::move(w.parts);
        // Both flags come from one st_mode, which holds a single file type, so `file` and `link`
        // are never both true here, unlike in the path-based walk.
        e.file = S_ISREG(w.st.st_mode);
        e.link = S_ISLNK(w.st.st_mode);
        e.size = static_cast<long long>(w.st.st_size);
        e.mtime = static_cast<long long>(w.st.st_mtim.tv_sec);
        out.push_back(std::move(e));
    }
    return sorted_walk(std::move(out));
}

std::vector<Found> media_under(const fs::path& root) {
    std::vector<Found> out;
    for (auto& e : walk_sorted(root)) {
        // The name test comes first: a folder named like a video never counts.
        if (!is_media_name(e.parts.back()) || !e.file) continue;
        fs::path rel;
        for (const auto& part : e.parts) rel /= part;
        out.push_back(Found{std::move(e.path), std::move(rel)});
    }
    return out;
}

std::vector<Found> material_under(const fs::path& root, std::vector<std::string>& links) {
    std::vector<Found> out;
    for (auto& e : walk_sorted(root)) {
        if (!is_media_name(e.parts.back())) continue;
        // Tested before the regular-file check, so a dangling link or a link to a folder is also
        // reported, provided its name looks like media.
        if (e.link) {
            links.push_back(text::join(e.parts, "/"));
            continue;
        }
        if (!e.file) continue;
        fs::path rel;
        for (const auto& part : e.parts) rel /= part;
        out.push_back(Found{std::move(e.path), std::move(rel)});
    }
    return out;
}

// Names at most six links but counts all of them: with 8 links the line says 8, lists the first
// six and adds the "and others" mark.
std::string link_line(const std::vector<std::string>& links) {
    if (links.empty()) return "";
    constexpr std::size_t kShown = 6;
    std::vector<std::string> shown(links.begin(),
                                   links.begin() + static_cast<std::ptrdiff_t>(std::min(kShown, links.size())));
    std::string listed = text::join(shown, "、");
    if (links.size() > kShown) listed += " 等";
    return "跳过 " + std::to_string(links.size()) + " 个链接：" + listed +
           "（素材文件夹里的链接不当素材用，把文件本身放进来）";
}

// ---- options ----

std::optional<std::string> provider_opt(const json::Value& opts) {
    if (!opts.is_object()) return std::nullopt;
    const auto it = opts.find("provider");
    if (it == opts.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

double sensitivity_opt(const json::Value& opts) {
    if (!opts.is_object()) return reference::DEFAULT_SENSITIVITY;
    const auto it = opts.find("sensitivity");
    // A false-like value means "not set" and takes the default, so the boolean branch below can
    // only see true, which reads as 1.0.
    if (it == opts.end() || !json::truthy(*it)) return reference::DEFAULT_SENSITIVITY;
    const json::Value& v = *it;
    if (v.is_boolean()) return 1.0;
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        if (auto d = num::parse_float(s)) return *d;
        throw std::invalid_argument("灵敏度不是数字：" + s);
    }
    throw std::invalid_argument("灵敏度不是数字：" + json::to_line(v));
}

namespace {

provider::Choice client_of(const Deps& deps, const json::Value& opts) {
    return deps.make_client ? deps.make_client(provider_opt(opts)) : provider::make_client(provider_opt(opts));
}

// The reference ads directly in `folder`, by lower-cased name.
std::vector<fs::path> reference_inputs(const fs::path& folder) {
    // Not recursive, so results in _parsed and _work are never taken as inputs. The regular-file
    // test follows links, so a link to a video counts.
    std::vector<std::pair<std::string, fs::path>> found;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (!is_media_name(name)) continue;
        std::error_code ec;
        if (!e.is_regular_file(ec)) continue;
        found.emplace_back(text::lower(name), e.path());
    }
    // Only the lower-cased names are compared; names that differ just in case keep their directory
    // order.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<fs::path> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

// Extracts one ad and stores its spec under its own template_id. Whatever is wrong with the spec
// is thrown before anything is written, and the caller turns it into a log line for this file.
void parse_one(const fs::path& file, const fs::path& parsed, const fs::path& work, ark::ArkClient* client,
               double sensitivity, const say::Log& log, const Deps& deps) {
    json::Value spec = deps.extract ? deps.extract(file, client, work, sensitivity, log)
                                    : reference::extract(file, client, work, sensitivity, log);
    const auto it = spec.is_object() ? spec.find("template_id") : spec.end();
    if (!spec.is_object() || it == spec.end() || !it->is_string()) throw std::runtime_error("结果里没有 template_id");
    const std::string id = it->get<std::string>();
    // The id names a file only as one plain component: nothing lands outside _parsed.
    if (id.empty() || id.find('/') != std::string::npos || layout::safe_rel(id) != id)
        throw std::runtime_error("template_id 不能当文件名：" + id);
    files::write_atomic(parsed / (id + ".json"), json::to_text(spec, 2));
}

}  // namespace

void parse_references(job::Job& job, const fs::path& folder, const json::Value& opts, const Deps& deps) {
    job::Frame frame;
    frame.closing = "参考片拆解完成";
    run_frame(job, frame, [&] {
        const say::Log log = job.logger();
        // Created before the listing, which throws on a missing folder; a first run thus ends with
        // the "folder is empty" message, whose canonical path also needs the folder to exist.
        fs::create_directories(folder);
        const fs::path parsed = folder / "_parsed";
        fs::create_directories(parsed);
        const std::vector<fs::path> inputs = reference_inputs(folder);
        if (inputs.empty())
            throw std::runtime_error("参考片文件夹是空的：" + fs::canonical(folder).string() +
                                     "\n把你自己拿到的参考广告放进去 —— 本工具不替你去平台抓。");
        const auto choice = client_of(deps, opts);
        // Read before the loop so that a bad sensitivity ends the job once instead of being
        // reported again for every file.
        const double sensitivity = sensitivity_opt(opts);
        job.say("拆解 " + std::to_string(inputs.size()) + " 条参考片（灵敏度 " + num::repr(sensitivity) + "）");
        const fs::path work = folder / "_work";
        for (const auto& file : inputs) {
            try {
                parse_one(file, parsed, work, choice.client.get(), sensitivity, log, deps);
            } catch (const fs::filesystem_error& e) {
                // Builds the message from the error code and the first path instead of what().
                // This handler must stay ahead of the std::exception one, which would catch the
                // same error.
                std::string msg = e.code().message();
                if (!e.path1().empty()) msg += ": '" + e.path1().string() + "'";
                job.say("  ⚠ " + file.filename().string() + " 拆不了：" + msg);
            } catch (const std::exception& e) {
                job.say("  ⚠ " + file.filename().string() + " 拆不了：" + e.what());
            }
        }
    });
}

}  // namespace plinvar::jobs
