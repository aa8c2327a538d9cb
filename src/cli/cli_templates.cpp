// The templates command: scan (or only list) the reference-ad library, print
// one summary row per analysed ad, the count fit to clone and the duplicates.
#include <cmath>

#include "cli/cli.hpp"
#include "core/console.hpp"
#include "core/num.hpp"
#include "core/text.hpp"
#include "library/library.hpp"
#include "services/ark.hpp"
#include "services/provider.hpp"

namespace plinvar::cli {

namespace {

using console::print;
using text::ljust;

// Stored specs are files anyone can edit: a value of the wrong kind shows as
// 0 or empty rather than ending the listing.
double number(const json::Value& v) {
    // A string holding digits, such as "12.5", is not a JSON number either and reads as 0.
    if (!v.is_number()) return 0.0;
    const double x = v.get<double>();
    // An infinity or NaN becomes 0 here, so the rounding and formatting calls that take this
    // result get a finite value.
    return std::isfinite(x) ? x : 0.0;
}

// An integer is printed straight from its stored value, without a detour through double that would
// lose digits above 2^53. Anything else goes through number() and is rounded, so text prints as
// "0".
std::string whole(const json::Value& v) {
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    return std::to_string(num::round_int(number(v)));
}

std::string str(const json::Value& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// A value that is not a string and an empty string both end up as the fallback, because str()
// turns the first into the second.
std::string or_default(const json::Value& v, const char* fallback) {
    const std::string s = str(v);
    return s.empty() ? fallback : s;
}

// Adds 1 to each stored slot for display: [0, 2] prints as "1,3". Anything but an array, and an
// array without a single number, prints "-".
std::string slots_cell(const json::Value& slots) {
    std::vector<std::string> parts;
    if (slots.is_array()) {
        for (const auto& s : slots) {
            // The cap counts the entries kept, not those seen, so skipped non-numbers do not use
            // up one of the six places.
            if (parts.size() == 6) break;
            if (s.is_number()) parts.push_back(std::to_string(num::round_int(number(s)) + 1));
        }
    }
    return parts.empty() ? "-" : text::join(parts, ",");
}

}  // namespace

// Header and row widths differ in the first (18/19) and eighth (8/10) columns.
std::string template_header() {
    return ljust("id", 18) + ljust("时长", 8) + ljust("画幅", 7) + ljust("镜", 5) + ljust("把握", 7) + ljust("句", 5) +
           ljust("音效", 6) + ljust("真人格", 8) + "行业/品类";
}

// Most cells come from library::summarize, but the aspect is read from the spec itself. Column
// widths must be kept in step with template_header by hand.
std::string template_row(const json::Value& spec) {
    const json::Value s = library::summarize(spec);
    // Compared with a JSON true rather than converted, so a string "true" in the field still shows
    // ✗.
    const std::string mark = json::field(s, "can_clone") == json::Value(true) ? "✓" : "✗";
    const std::string why = str(json::field(s, "why_not"));
    // A refusal reason takes the place of the description and is printed whole; the description is
    // cut to 22.
    const std::string note = why.empty() ? text::left(str(json::field(s, "one_line")), 22) : why;
    return mark + " " + ljust(text::left(str(json::field(s, "name")), 16), 17) +
           ljust(num::fixed(number(json::field(s, "duration")), 1), 8) + ljust(str(json::field(spec, "aspect")), 7) +
           ljust(whole(json::field(s, "shots")), 5) + ljust(num::fixed(number(json::field(s, "confidence")), 1), 7) +
           ljust(whole(json::field(s, "lines")), 5) + ljust(whole(json::field(s, "sfx")), 6) +
           ljust(slots_cell(json::field(s, "presenter_slots")), 10) +
           or_default(json::field(s, "industry_cn"), "未分类") + "/" + or_default(json::field(s, "category"), "-") +
           "  " + note;
}

int cmd_templates(const Args& args) {
    _load_env(args.text("env"));
    const std::string dir = args.text("dir");

    std::vector<json::Value> specs;
    std::error_code ec;
    // The error_code overload keeps a failed lookup from throwing. A missing path comes back as
    // not_found, passes the next test and is handled by mode: listing stops with a hint, scanning
    // hands the path on to scan_dir.
    const fs::file_status st = fs::status(dir, ec);
    // A file there is neither a library to list nor a folder to scan.
    if (fs::exists(st) && !fs::is_directory(st)) {
        print(dir + " 不是文件夹 —— --dir 要给模板目录。");
        return 1;
    }
    if (args.flag("list")) {
        // No folder there is no library at all, not one without scans yet.
        if (st.type() == fs::file_type::not_found) {
            print("找不到模板目录 " + dir + " —— 先跑 `zorv templates --dir " + dir + "` 建好它，再把参考片放进去。");
            return 1;
        }
        specs = library::load_all(dir);
        if (specs.empty()) {
            print(dir + " 里还没有扫过的模板。先跑 `zorv templates`。");
            return 1;
        }
    } else {
        // Stays null when make_client throws. The scan still runs then, with a null model client,
        // so a provider problem costs the role labels but not the command.
        std::shared_ptr<ark::ArkClient> client;
        try {
            const provider::Choice choice = provider::make_client(args.opt("provider"));
            client = choice.client;
            if (client) print("provider=" + choice.provider);
        } catch (const std::exception& e) {
            print(std::string("⚠ 没有模型（只拆结构，不标角色）：") + e.what());
        }
        specs = library::scan_dir(dir, client.get(), printer(), !args.flag("no_script"));
        // An empty scan ends with exit code 1 and no message from here; scan_dir was given the
        // printer for its own output.
        if (specs.empty()) return 1;
    }

    print("");
    print(template_header());
    for (const auto& spec : specs) print(template_row(spec));

    std::size_t fit = 0;
    // The count asks clone_fitness directly, while the ✓ in each row comes from the summary's
    // can_clone. The two have to agree for the total to match the marks above it.
    for (const auto& spec : specs) fit += library::clone_fitness(spec).ok ? 1 : 0;
    std::string count = std::to_string(fit) + "/" + std::to_string(specs.size()) + " 条适合当复刻模板。";
    if (fit != specs.size()) count += " ✗ 的那几条会在界面里灰掉。";
    print("");
    print(count);

    // The results refer to ads by index into specs (keep and drop), so specs must not be reordered
    // or shortened before the loop below is done. Finding duplicates does not change the exit
    // code.
    const auto dups = library::find_duplicates(specs);
    if (dups.empty()) return 0;
    print("");
    print("⚠ 检出 " + std::to_string(dups.size()) + " 组重复（同一条片子的两个版本）：");
    for (const auto& d : dups) {
        // sim is a fraction: 0.934 prints as 93.4%.
        print("    口播相似 " + num::fixed(d.sim * 100, 1) + "%");
        print("      留：  " + str(json::field(specs[d.keep], "name")));
        print("      建议归档：" + str(json::field(specs[d.drop], "name")));
    }
    print("  这一步是**比已经存好的口播稿**，没有重新转录，不花钱。");
    print("  归档办法：把文件挪到 _archive/ —— 工具不会自动删你的东西。");
    return 0;
}

}  // namespace plinvar::cli
