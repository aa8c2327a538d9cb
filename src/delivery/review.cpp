// The shot review table, its check list and the check frames.
#include "delivery/review.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "core/console.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/num.hpp"
#include "core/pool.hpp"
#include "core/text.hpp"
#include "media/ffmpeg_frames.hpp"
#include "model/models_shots.hpp"

namespace plinvar::review {

namespace {

using models::Shot;

// An unset id and an id missing from the table both give the fallback, so a new vocabulary word
// shows as "?" in the rows until its table has it.
template <std::size_t N>
std::string label(const std::pair<std::string_view, std::string_view> (&table)[N], const std::optional<std::string>& id,
                  std::string_view fallback) {
    if (id) {
        for (const auto& [k, v] : table) {
            if (k == *id) return std::string(v);
        }
    }
    return std::string(fallback);
}

// A role without a label is shown by its own id instead of being hidden.
std::string role_label(const std::string& role) {
    for (const auto& [k, v] : ROLE_CN) {
        if (k == role) return std::string(v);
    }
    return role;
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
    return items.empty() ? "-" : text::join(items, sep);
}

// A still counts as a close-up whatever its shot_size says, even when that is unset.
bool is_close_up(const Shot& s) {
    return s.is_still || (s.shot_size && (*s.shot_size == "close_up" || *s.shot_size == "extreme_close_up"));
}

// The column widths must add up to those in header(): the mark and the id make its 6, and start,
// "-" and end (6 + 1 + 7) make its 14. Change both together.
std::string row(const Shot& s) {
    using text::ljust;
    using text::rjust;
    std::string r;
    r += s.usable ? " " : "✗";
    r += ljust(s.shot_id, 5);
    r += rjust(num::fixed(s.start, 2), 6) + "-" + ljust(num::fixed(s.end, 2), 7);
    r += rjust(num::fixed(s.duration(), 1), 5);
    r += "  ";
    r += ljust(label(SIZE_CN, s.shot_size, "?"), 5);
    r += ljust(label(MOVE_CN, s.camera_move, "?"), 6);
    // Unset and false look the same here and in the product column: both print "·".
    r += ljust(s.has_face.value_or(false) ? "有" : "·", 3);
    r += ljust(s.has_product.value_or(false) ? "有" : "·", 3);
    // Tests whether a score is set, not its value: a score of 0 prints as 0.00.
    r += rjust(s.hook_score ? num::fixed(*s.hook_score, 2) : "  - ", 5);
    r += "  ";
    std::vector<std::string> roles;
    for (const auto& role : s.ad_role_fit) roles.push_back(role_label(role));
    r += ljust(joined(roles, "/"), 10);
    r += ljust(joined(s.cn_elements, ","), 14);
    // The caption is cut to 30 before the defect list goes in front, so a long list of defects
    // does not eat into it.
    std::string desc = text::left(s.caption.value_or(""), 30);
    if (!s.usable) desc = "[判废 " + text::join(s.defects, ",") + "] " + desc;
    return r + desc;
}

std::string header() {
    using text::ljust;
    using text::rjust;
    return ljust("镜头", 6) + ljust("时间", 14) + rjust("时长", 5) + "  " + ljust("景别", 5) + ljust("运镜", 6) +
           ljust("脸", 3) + ljust("品", 3) + rjust("钩", 5) + "  " + ljust("角色", 10) + ljust("中国元素", 14) + "描述";
}

// Built by appending because "─" takes several bytes in UTF-8 and cannot be a single char repeated
// by the string constructor.
std::string rule() {
    std::string r;
    for (int i = 0; i < 118; ++i) r += "─";
    return r;
}

}  // namespace

// Two bases are used in the summary: role coverage, close-ups and faces count usable shots only,
// while the Chinese-element warning looks at every shot, rejected ones included.
std::string render_table(const ShotManifest& m) {
    std::vector<std::string> lines{header(), rule()};
    for (const auto& s : m.shots) lines.push_back(row(s));
    lines.emplace_back();

    const auto usable = m.usable();
    const size_t n = m.shots.size();
    lines.push_back("共 " + std::to_string(n) + " 镜头 · 可用 " + std::to_string(usable.size()) + " · 判废 " +
                    std::to_string(n - usable.size()));

    std::map<std::string, long> cov;
    long close_ups = 0, faces = 0;
    for (const Shot* s : usable) {
        // A shot that fits two roles counts once under each, so the coverage figures can add up to
        // more than the usable shots.
        for (const auto& role : s->ad_role_fit) ++cov[role];
        if (is_close_up(*s)) ++close_ups;
        if (s->has_face.value_or(false)) ++faces;
    }
    std::vector<std::string> entries;
    // Walks ROLE_CN rather than cov, so a role no shot fits still appears as "=0". Roles outside
    // ROLE_CN are not listed in this line.
    for (const auto& [k, v] : ROLE_CN) {
        auto it = cov.find(std::string(k));
        entries.push_back(std::string(v) + "=" + std::to_string(it == cov.end() ? 0 : it->second));
    }
    lines.push_back("角色覆盖：" + text::join(entries, "  "));
    lines.push_back("细节特写：" + std::to_string(close_ups) +
                    " 个（无口播广告全靠这个讲卖点，少于 2 个「穿搭展示式」「卖点罗列式」都排不出来）");
    lines.push_back("带人脸：" + std::to_string(faces) + " 个");

    long cn_shots = 0;
    // The set lists each element once however many shots carry it, and in a fixed sorted order;
    // cn_shots counts shots, not elements.
    std::set<std::string> kinds;
    for (const auto& s : m.shots) {
        if (s.cn_elements.empty()) continue;
        ++cn_shots;
        kinds.insert(s.cn_elements.begin(), s.cn_elements.end());
    }
    if (cn_shots > 0) {
        std::vector<std::string> quoted;
        for (const auto& k : kinds) quoted.push_back("'" + k + "'");
        lines.push_back("⚠ 中国元素：" + std::to_string(cn_shots) + " 个镜头 [" + text::join(quoted, ", ") +
                        "] —— 投海外要遮挡或避开");
    }
    return text::join(lines, "\n");
}

std::string checklist(const ShotManifest& m) {
    const std::vector<std::string> lines{
        "",
        "━━ 核对清单（对着视频看，逐镜头打勾）━━",
        "",
        "  1. 景别判对了吗？        特写/中景/远景 —— 错了会把细节镜头排到开头",
        "  2. 「可用/判废」判对了吗？ 有没有把好镜头误杀、把糊镜头放过",
        "  3. 有没有产品判对了吗？    错了整条广告的证据段就空了",
        "  4. 中文元素标出来了吗？    画面上的中文字、角标、二维码",
        "",
        "  " + std::to_string(m.usable().size()) + " 个可用镜头，四项各自数一下错了几个。",
        "  错得多就先换素材或补拍再出片：镜头认不准，剪出来也不对。",
    };
    return text::join(lines, "\n") + "\n";
}

bool safe_shot_id(std::string_view id) {
    // all_of is true for an empty range, so the empty id needs its own refusal.
    if (id.empty()) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

namespace {

// The material file of a source label: only an absolute path naming an
// existing regular file reaches the media tool.
std::optional<fs::path> material(const std::map<std::string, std::string>& map, const std::string& label) {
    // Each refusal gives nullopt and main then skips the shot without a message. A failing file
    // check also reads as "not a regular file" instead of throwing.
    auto it = map.find(label);
    if (it == map.end() || it->second.empty()) return std::nullopt;
    const fs::path p(it->second);
    std::error_code ec;
    if (!p.is_absolute() || !fs::is_regular_file(p, ec)) return std::nullopt;
    return p;
}

// A map file that does not exist gives an empty map, so no frames are made and the run still
// succeeds. Text that is not JSON, or JSON that is not an object, throws.
std::map<std::string, std::string> read_source_map(const fs::path& path) {
    std::map<std::string, std::string> map;
    std::error_code ec;
    if (!fs::exists(path, ec)) return map;
    const json::Value v = json::parse(files::read_text(path));
    if (!v.is_object()) throw json::ParseError("source_map 不是 JSON 对象：" + path.string());
    for (const auto& [k, val] : v.items()) {
        // Entries with other value types are dropped, which leaves their label as unknown as one
        // never listed.
        if (val.is_string()) map[k] = val.get<std::string>();
    }
    return map;
}

}  // namespace

// The table and check list are printed before the source map is read, so they have already reached
// the user if a later step throws.
int main(const std::string& manifest_path, bool contact_sheet, const std::optional<std::string>& source_map,
         const Io& io) {
    const say::Log out = io.out ? io.out : say::Log(say::print_line);
    const ShotManifest m = ShotManifest::from_json(files::read_bytes(manifest_path));
    out(render_table(m));
    out(checklist(m));
    if (!contact_sheet) return 0;

    const fs::path manifest(manifest_path);
    const fs::path folder = manifest.parent_path();
    const fs::path map_path = source_map && !source_map->empty() ? fs::path(*source_map) : folder / "source_map.json";
    // Read before the review folder is created, so a malformed map leaves no empty folder behind.
    const auto map = read_source_map(map_path);
    const fs::path review_dir = folder / "review";
    fs::create_directories(review_dir);

    std::error_code ec;
    const auto manifest_time = fs::last_write_time(manifest, ec);
    // When the manifest's time cannot be read there is nothing to compare with, and existing
    // frames are left in place.
    const bool know_time = !ec;
    const FrameMaker frames = io.frames ? io.frames : FrameMaker(ffmpeg::extract_frames);

    // The pointers refer to elements of m.shots; m is const and outlives the pool run, so they
    // stay valid.
    std::vector<std::pair<const Shot*, fs::path>> work;
    for (const auto& s : m.shots) {
        auto src = material(map, s.source);
        if (!src) continue;
        // The id becomes part of a file name in review_dir. The check comes after the source
        // lookup, so only a shot with usable material gets the warning.
        if (!safe_shot_id(s.shot_id)) {
            out("  ⚠ 镜头编号不能当文件名，跳过：" + json::to_line(json::Value(s.shot_id)));
            continue;
        }
        // A frame made before the manifest was last written may show an old
        // analysis of the shot: make it again.
        const fs::path frame = review_dir / (s.shot_id + "_00.jpg");
        std::error_code fe;
        const auto frame_time = fs::last_write_time(frame, fe);
        // A frame that does not exist yet sets fe and is passed over. Only a strictly older frame
        // is removed; one with the same time as the manifest stays.
        if (!fe && know_time && frame_time < manifest_time) fs::remove(frame, fe);
        work.emplace_back(&s, *src);
    }
    // The jobs only read shared data and each returns its own 0 or 1, so they need no lock. A
    // replacement for io.frames must bear being called from the pool's workers.
    const auto made =
        pool::map_ordered<int>(work.size(),
                               [&](std::size_t i, const say::Log&) {
                                   const Shot& s = *work[i].first;
                                   // A shot from 2.0 to 5.0 is pictured at 3.5, away from the cuts
                                   // at either end.
                                   const double mid = (s.start + s.end) / 2.0;
                                   return frames(work[i].second, {mid}, review_dir, s.shot_id, 200).empty() ? 0 : 1;
                               },
                               {});
    // Counts the shots whose call returned at least one path; shots skipped above are not in work
    // and so not in the figure.
    const long count = std::count(made.begin(), made.end(), 1);
    out("⇒ " + std::to_string(count) + " 张核对图 → " + review_dir.string());
    return 0;
}

}  // namespace plinvar::review
