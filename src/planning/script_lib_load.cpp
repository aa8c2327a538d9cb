// The script library walk, and the fitness verdict and summary row of a spec.
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "core/num.hpp"
#include "core/pool.hpp"
#include "core/text.hpp"
#include "model/layout.hpp"
#include "planning/script_lib.hpp"

namespace plinvar::script_lib {

// Turns one document into specs, one for each block that yields one. The industry comes from the
// path's classification under the root, else from the file name. Errors from read_docx and _blocks
// are not caught here and reach the caller, while an error inside to_spec drops just that block.
std::vector<json::Value> parse_doc(const fs::path& path, const std::optional<fs::path>& root) {
    layout::Classification tax;
    if (root && !root->empty()) tax = layout::classify_path(*root, path);

    std::string industry = tax.industry;
    if (industry.empty()) {
        const std::string stem = path.stem().string();
        // The first table entry whose word occurs in the stem wins, so the order of INDUSTRIES
        // decides when a name holds two of the words. With no match the industry stays empty.
        for (const auto& [word, id] : INDUSTRIES)
            if (stem.find(word) != std::string::npos) {
                industry = std::string(id);
                break;
            }
    }
    const auto blocks = _blocks(read_docx(path));
    const std::string source = path.filename().string();
    std::vector<json::Value> out;
    for (size_t i = 0; i < blocks.size(); ++i) {
        std::optional<json::Value> spec;
        try {
            // The index counts blocks, not finished specs: a dropped block still uses up its
            // ordinal. The ordinal is part of the file id, so a block that starts or stops failing
            // leaves the ids of the later ones alone.
            spec = to_spec(blocks[i], source, industry, static_cast<int>(i));
        } catch (const std::exception&) {
            continue;  // one broken block costs only itself
        }
        // A block with fewer than two beats gives no spec and is passed over without a message.
        if (!spec) continue;
        (*spec)["industry_cn"] = !tax.industry_cn.empty() ? tax.industry_cn : std::string(industry_cn(industry));
        (*spec)["category"] = tax.category;
        out.push_back(std::move(*spec));
    }
    return out;
}

namespace {

bool is_docx(const fs::path& p) { return text::lower(p.extension().string()) == ".docx"; }

struct Doc {
    fs::path path;
    std::vector<std::string> key;  // lower-cased components, for the sort
    // Path below the library folder with forward slashes; it breaks sorting ties, decides what is
    // skipped and names the document in messages.
    std::string rel;
};

// Documents below `folder`, links neither followed nor listed, sorted folder
// by folder without regard to letter case (exact path breaks ties).
std::vector<Doc> collect(const fs::path& folder) {
    std::vector<Doc> docs;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    // A folder that can't be opened leaves ec set, so the loop never runs and the list is empty.
    // An error while advancing ends the walk but keeps the documents found so far.
    for (; !ec && it != end; it.increment(ec)) {
        const auto& entry = *it;
        std::error_code e2;
        // Must come before the regular-file test, which looks through a link at its target and
        // would let a linked docx in.
        if (entry.is_symlink(e2)) {
            it.disable_recursion_pending();
            continue;
        }
        if (!entry.is_regular_file(e2) || !is_docx(entry.path())) continue;
        Doc d;
        d.path = entry.path();
        const fs::path rel = d.path.lexically_relative(folder);
        d.rel = rel.generic_string();
        // Comparing by component keeps a folder's documents together. As plain strings "a b/x"
        // sorts before "a/x", because a space is less than a slash; as components "a" comes before
        // "a b".
        for (const auto& part : rel) d.key.push_back(text::lower(part.string()));
        docs.push_back(std::move(d));
    }
    std::sort(docs.begin(), docs.end(), [](const Doc& a, const Doc& b) {
        if (a.key != b.key) return a.key < b.key;
        return a.rel < b.rel;
    });
    return docs;
}

// Leaves out names starting with "~$", which Word gives its lock files, and names starting with an
// underscore. An underscore on a folder below the library hides everything under it; the library
// folder's own name is not looked at.
bool skipped(const Doc& d) {
    const fs::path rel(d.rel);
    const std::string name = rel.filename().string();
    if (name.starts_with("~$") || name.starts_with("_")) return true;
    for (const auto& part : rel.parent_path())
        if (part.string().starts_with("_")) return true;
    return false;
}

struct Parsed {
    std::vector<json::Value> specs;
};

}  // namespace

// Loads the library in three steps: collect and filter the documents, parse them through the pool,
// then join the specs in document order while watching for shared ids. A path that is not a
// directory gives an empty list, not an error.
std::vector<json::Value> load_all(const fs::path& folder, const say::Log& log, std::size_t workers) {
    const say::Log out = log ? log : say::Log(say::print_line);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return {};

    std::vector<Doc> docs;
    for (auto& d : collect(folder))
        if (!skipped(d)) docs.push_back(std::move(d));

    // Each document's line (if any) is passed on in document order.
    auto parsed = pool::map_ordered<Parsed>(
        docs.size(),
        [&](std::size_t i, const say::Log& item_log) {
            Parsed p;
            // Caught inside the task, so an unreadable document costs one log line and an empty
            // result while the others still load.
            try {
                p.specs = parse_doc(docs[i].path, folder);
            } catch (const std::exception& e) {
                item_log("[zorv] 跳过 " + docs[i].path.filename().string() + "：" + e.what());
            }
            return p;
        },
        out, workers);

    std::vector<json::Value> result;
    std::map<std::string, size_t> owner;  // file id -> document index
    for (size_t i = 0; i < parsed.size(); ++i) {
        for (auto& spec : parsed[i].specs) {
            const std::string fid = spec.value("file_id", "");
            // emplace keeps the first document that produced an id, and later ones are compared
            // with it. Since the id is built from the bare file name and the block's headings,
            // a/x.docx and b/x.docx with the same headings collide. Both specs stay in the result;
            // the clash is only reported.
            auto [at, fresh] = owner.emplace(fid, i);
            if (!fresh && at->second != i)
                out("[zorv] ⚠ " + docs[at->second].rel + " 和 " + docs[i].rel + " 的脚本算出同一个编号 " + fid +
                    " —— 两份都列出，但按编号挑模板时只认得其中一份，给其中一个文件改个名");
            result.push_back(std::move(spec));
        }
    }
    return result;
}

// ---- fitness and summary ----

namespace {

double number_or_zero(const json::Value& spec, const char* key) {
    auto it = spec.find(key);
    if (it == spec.end() || !it->is_number()) return 0.0;
    return it->get<double>();
}

std::string whole(double x) { return std::to_string(num::round_int(x)); }

json::Value or_null(const json::Value& spec, const char* key) {
    auto it = spec.find(key);
    return it == spec.end() ? json::Value(nullptr) : *it;
}

}  // namespace

// Checks run from the coarsest to the finest and the first failure supplies the reason. Missing or
// non-numeric counts and durations are read as 0.
Fitness fitness(const json::Value& spec) {
    if (!spec.is_object()) return {false, "只有 0 个节拍，撑不起一条广告"};
    const double nd = number_or_zero(spec, "shot_count");
    const long long n = static_cast<long long>(nd);
    const double d = number_or_zero(spec, "duration");
    if (nd < MIN_SHOTS) return {false, "只有 " + std::to_string(n) + " 个节拍，撑不起一条广告"};
    const double per = d / nd;
    if (per < MIN_LINE_SEC)
        return {false, whole(d) + "s 要塞 " + std::to_string(n) + " 个节拍（每格 " + num::fixed(per, 1) +
                           "s）—— 这份稿子可能混进了附录或备选清单，先人工看一眼"};
    // Both limits are inclusive: a total of exactly MIN_DUR or MAX_DUR passes.
    if (d < MIN_DUR || d > MAX_DUR)
        return {false, whole(d) + "s 超出可投区间（" + whole(MIN_DUR) + "-" + whole(MAX_DUR) + "s）"};
    // A beat without positive length (a total too short for its lines) cannot be cut.
    if (auto it = spec.find("durations"); it != spec.end() && it->is_array())
        for (const auto& x : *it)
            if (!x.is_number() || !(x.get<double>() > 0.0))
                return {false, "有节拍的时长不是正数（" + json::to_line(x) + "s）—— 标题上的总时长装不下这些台词"};
    auto sc = spec.find("script");
    if (sc == spec.end() || !sc->is_array() || sc->empty()) return {false, "没解析出口播稿"};
    return {true, ""};
}

json::Value summarize(const json::Value& spec) {
    const Fitness fit = fitness(spec);
    // The verdict is taken from the original value; for the row, anything but an object is
    // replaced by an empty one, so the lookups below still work and a complete row comes back.
    const json::Value s = spec.is_object() ? spec : json::Value::object();
    json::Value row;
    row["kind"] = "script";
    row["file_id"] = or_null(s, "file_id");
    row["name"] = or_null(s, "name");
    row["industry"] = or_null(s, "industry");
    row["industry_cn"] = s.contains("industry_cn") ? s["industry_cn"] : json::Value("");
    row["category"] = s.contains("category") ? s["category"] : json::Value("");
    row["section"] = or_null(s, "section");
    row["shape"] = or_null(s, "shape");
    {
        // Missing, zero or non-numeric durations show as 0, integers stay integers, and fractions
        // keep one decimal, so 23.46 becomes 23.5.
        auto it = s.find("duration");
        if (it == s.end() || !json::truthy(*it) || !it->is_number())
            row["duration"] = 0;
        else if (it->is_number_integer())
            row["duration"] = *it;
        else
            row["duration"] = num::round_to(it->get<double>(), 1);
    }
    row["shots"] = or_null(s, "shot_count");
    {
        auto it = s.find("script");
        row["lines"] = (it != s.end() && it->is_array()) ? it->size() : 0;
    }
    row["pace"] = or_null(s, "pace");
    row["hook_angle"] = or_null(s, "hook_angle");
    // Tally by kind: two "cut" and one "fade" give {"cut": 2, "fade": 1}. Starting from an object
    // makes an empty list come out as {} and not null.
    json::Value counts = json::Value::object();
    if (auto it = s.find("transitions"); it != s.end() && it->is_array())
        for (const auto& k : *it) {
            const std::string key = k.is_string() ? k.get<std::string>() : json::to_line(k);
            counts[key] = counts.value(key, 0) + 1;
        }
    row["transitions"] = counts;
    // to_spec writes an empty string for each shot without an instruction, so the list's length
    // says nothing; at least one entry must have content.
    bool has_shoot = false;
    if (auto it = s.find("shoot_list"); it != s.end() && it->is_array())
        for (const auto& x : *it) has_shoot = has_shoot || json::truthy(x);
    row["has_shoot_list"] = has_shoot;
    row["source_doc"] = or_null(s, "source_doc");
    row["can_clone"] = fit.ok;
    row["why_not"] = fit.why;
    std::string first;
    if (auto it = s.find("script"); it != s.end() && it->is_array() && !it->empty() && (*it)[0].is_object()) {
        auto v = (*it)[0].find("voice_text");
        if (v != (*it)[0].end() && v->is_string()) first = text::left(v->get<std::string>(), 40);
    }
    row["first_line"] = first;
    return row;
}

}  // namespace plinvar::script_lib
