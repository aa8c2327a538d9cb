// Finished-video names and the search for a free running number.
#include "delivery/naming.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "core/num.hpp"
#include "core/text.hpp"
#include "knowledge/categories.hpp"
#include "model/market.hpp"
#include "model/models_edl.hpp"

namespace plinvar::naming {

namespace {

// Punctuation a product name may keep; everything else that is not a
// letter, mark or digit could steer a path or hide in a name.
constexpr std::u32string_view kKeptPunct = U".-+&()[]!#,~@'（）【】《》「」·、，！＋＆";

// Code points above 0x10FFFF are turned away first, so the cast to utf8proc's signed type stays in
// range. Marks (MN, MC, ME) are kept next to letters because decomposed accents and many scripts'
// vowel signs are separate code points. A space is in neither the categories nor kKeptPunct, so it
// is dropped.
bool keep(char32_t c) {
    if (c > 0x10FFFF) return false;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_MC:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return kKeptPunct.find(c) != std::u32string_view::npos;
    }
}

// symlink_status does not follow links, so a dangling link still counts as taken. A lookup that
// fails for another reason than absence also counts as taken, which skips a number rather than
// risking an overwrite.
bool taken_on_disk(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// Names handed out in this process whose files are still to come.
std::mutex g_mu;
// Keys are held_key results; read or change the set only with g_mu locked.
std::set<fs::path> g_held;

// One spelling per file: "./t/x.mp4" and "t/x.mp4" give the same key. The work is on the text of
// the path, so links are not resolved; if the current folder cannot be read, the path is
// normalised as given.
fs::path held_key(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    return (ec ? p : abs).lexically_normal();
}

// output_name appends the extension without passing it through safe_part, so this check is what
// keeps separators out of that end of the name. ".mp4" passes; "mp4" and "." throw.
void check_ext(std::string_view ext) {
    const bool ok =
        ext.size() >= 2 && ext.size() <= 16 && ext[0] == '.' && std::all_of(ext.begin() + 1, ext.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        });
    if (!ok) throw std::invalid_argument("成片扩展名不合规：" + text::left(ext, 20));
}

}  // namespace

std::string safe_part(std::string_view text, std::size_t limit) {
    std::u32string kept;
    for (char32_t c : text::to_u32(text)) {
        // output_name joins its parts with "_", so one inside a part would look like a part
        // boundary.
        if (c == U'_') c = U'-';
        if (keep(c)) kept.push_back(c);
    }
    // Trimming follows the filter, so a dot exposed by a dropped character goes too: "/.a" becomes
    // ".a", then "a". A part of dots alone gives "".
    std::size_t a = kept.find_first_not_of(U". ");
    if (a == std::u32string::npos) return "";
    std::size_t b = kept.find_last_not_of(U". ");
    kept = kept.substr(a, b - a + 1);
    std::string out = text::from_u32(kept);
    const std::string upper = text::upper(out);
    if (std::find(_RESERVED.begin(), _RESERVED.end(), upper) != _RESERVED.end()) out += "-";
    return text::left(out, limit);
}

std::string safe_value(const json::Value& value, std::size_t limit) {
    if (!json::truthy(value)) return "";
    if (value.is_string()) return safe_part(value.get<std::string>(), limit);
    if (value.is_boolean()) return safe_part("True", limit);
    if (value.is_number_integer()) return safe_part(json::to_line(value), limit);
    if (value.is_number_float()) return safe_part(num::repr(value.get<double>()), limit);
    // Arrays and objects become one line of JSON, which safe_part then thins out: {"a":1} ends as
    // "a1", while [1,2] keeps its brackets and comma.
    return safe_part(json::to_line(value), limit);
}

std::string output_name(const models::EDL& edl, int index, std::string_view product, std::string_view ext) {
    check_ext(ext);
    const auto& out = edl.output;
    std::string prod(product);
    // An empty product falls back to the category's name, then to a fixed word. The test is on the
    // raw text: a product whose characters are all dropped by safe_part gets no fallback, and join
    // leaves the part out.
    if (prod.empty()) {
        const auto* cat = categories::find(out.category);
        prod = cat ? cat->name : "成片";
    }
    std::string platform(market::platform_cn_name(out.platform));
    if (platform.empty()) platform = out.platform;
    // For a shape outside ASPECT_CN: "2:3" becomes "2x3", where safe_part alone would drop the
    // colon and give "23".
    std::string aspect = text::replace_all(out.aspect, ":", "x");
    for (const auto& [key, label] : ASPECT_CN)
        if (key == out.aspect) aspect = label;

    std::string product_part = safe_part(prod, 24);
    std::vector<std::string> rest{safe_part(platform, 8), safe_part(aspect, 12)};
    if (!out.language.empty() && out.language != "zh") rest.push_back(safe_part(out.language, 4));
    rest.push_back(std::to_string(num::round_int(edl.duration())) + "s");
    char idx[16];
    std::snprintf(idx, sizeof idx, "%02d", index);
    rest.push_back(idx);

    // Captures by reference, so each call sees the product_part as shortened by the loop below.
    auto join = [&] {
        std::vector<std::string> parts;
        if (!product_part.empty()) parts.push_back(product_part);
        for (const auto& p : rest)
            if (!p.empty()) parts.push_back(p);
        return text::join(parts, "_") + std::string(ext);
    };
    std::string name = join();
    // Only four-byte letters in every part come near the limit; the product
    // gives way first.
    while (name.size() > MAX_NAME_BYTES && !product_part.empty()) {
        // Drops one whole code point per pass, so no UTF-8 sequence is split and the loop ends at
        // the latest with an empty product.
        product_part = text::left(product_part, text::length(product_part) - 1);
        name = join();
    }
    return name;
}

// The extension is matched by exact case and removed only when present: with ".mp4", "x.mov"
// becomes "x.mov.rejected.mp4".
fs::path rejected_twin(const fs::path& path, std::string_view ext) {
    std::string name = path.filename().string();
    if (name.size() >= ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
        name.resize(name.size() - ext.size());
    return path.parent_path() / (name + std::string(REJECTED) + std::string(ext));
}

fs::path trial_cut(const fs::path& path) {
    return path.parent_path() / (std::string(TRIAL_PREFIX) + path.filename().string());
}

fs::path unique_output(const fs::path& out_dir, const models::EDL& edl, std::string_view product,
                       std::string_view ext) {
    // The lock covers the search and the insert together; otherwise two threads could both find
    // the same number free.
    std::lock_guard lock(g_mu);
    // A held name whose file (or twin) now exists needs no hold any more.
    for (auto it = g_held.begin(); it != g_held.end();)
        it = taken_on_disk(*it) || taken_on_disk(rejected_twin(*it, ext)) ? g_held.erase(it) : std::next(it);
    fs::path candidate;
    for (int i = 1; i <= MAX_INDEX; ++i) {
        const std::string name = output_name(edl, i, product, ext);
        candidate = out_dir / name;
        // The parts hold no separator; make sure nothing leads elsewhere.
        if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos || name.front() == '.')
            throw std::logic_error("成片文件名不在输出文件夹里：" + name);
        // A rejected twin blocks its number as well, so a new video never shares a number with a
        // rejected one.
        if (taken_on_disk(candidate) || taken_on_disk(rejected_twin(candidate, ext)) ||
            g_held.count(held_key(candidate)))
            continue;
        g_held.insert(held_key(candidate));
        return candidate;
    }
    // Reached when each number is on disk or held: candidate is still the last one tried, and no
    // new hold is made for it.
    return candidate;
}

// Any spelling that held_key maps to the same key works, and a path that is not held is ignored.
void release(const fs::path& path) {
    std::lock_guard lock(g_mu);
    g_held.erase(held_key(path));
}

// Holds are not counted: holding a path twice leaves one entry, and a single release clears it.
void hold(const fs::path& path) {
    std::lock_guard lock(g_mu);
    g_held.insert(held_key(path));
}

}  // namespace plinvar::naming
