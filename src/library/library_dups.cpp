// Duplicate versions of one reference ad, found by their spoken scripts.
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <system_error>
#include <utility>

#include "core/num.hpp"
#include "core/text.hpp"
#include "library/library.hpp"
#include "media/ffmpeg_paths.hpp"

namespace plinvar::library {

namespace {

// Finds pairs of specs whose spoken scripts are nearly the same and says which of the two to keep.
// find_duplicates joins each script into one text, drops the short ones, and compares durations
// before it runs the far costlier similarity, which rests on Matcher. For a pair that passes,
// _prefer_a looks at the watermark tail first and the file size second. Nothing is changed or
// deleted; the rows hold positions in the caller's vector, so they are valid only while that
// vector keeps its order.
double positive_duration(const json::Value& spec) {
    const auto& d = json::field(spec, "duration");
    if (!d.is_number()) return 0.0;
    const double x = d.get<double>();
    return std::isfinite(x) && x > 0 ? x : 0.0;
}

// A common run: size characters from i in a equal those from j in b. Size 0 means no match.
struct Block {
    std::size_t i = 0, j = 0, size = 0;
};

// Ratcliff/Obershelp matching over code points, with characters that are
// frequent in a long `b` kept out of the block search.
class Matcher {
public:
    Matcher(std::u32string a, std::u32string b) : a_(std::move(a)), b_(std::move(b)) {
        std::map<char32_t, std::size_t> counts;
        for (char32_t c : b_) ++counts[c];
        const bool autojunk = b_.size() >= 200;
        const std::size_t limit = b_.size() / 100 + 1;
        // Positions are added in ascending order, which longest relies on. With 300 characters in
        // b the limit is 300 / 100 + 1 = 4, so a character seen 5 times gets no entry.
        for (std::size_t j = 0; j < b_.size(); ++j)
            if (!(autojunk && counts[b_[j]] > limit)) b2j_[b_[j]].push_back(j);
    }

    // Takes the longest common block, then searches the parts to its left and right, with a stack
    // in place of recursion. For "abxcd" and "abycd" it finds "ab", then "cd" in the rest, 4 in
    // total. Every new range excludes the block just found, so the work ends.
    std::size_t matched() const {
        std::size_t total = 0;
        std::vector<std::array<std::size_t, 4>> todo{{0, a_.size(), 0, b_.size()}};
        while (!todo.empty()) {
            const auto [alo, ahi, blo, bhi] = todo.back();
            todo.pop_back();
            const auto block = longest(alo, ahi, blo, bhi);
            if (block.size == 0) continue;
            total += block.size;
            if (alo < block.i && blo < block.j) todo.push_back({alo, block.i, blo, block.j});
            if (block.i + block.size < ahi && block.j + block.size < bhi)
                todo.push_back({block.i + block.size, ahi, block.j + block.size, bhi});
        }
        return total;
    }

private:
    Block longest(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) const {
        Block best{alo, blo, 0};
        std::map<std::size_t, std::size_t> run;  // end position in b -> length of the run ending there
        for (std::size_t i = alo; i < ahi; ++i) {
            // A separate map is needed because a run may only extend one that ended at j - 1 for
            // the previous character of a, not for the current one.
            std::map<std::size_t, std::size_t> next;
            auto hit = b2j_.find(a_[i]);
            if (hit != b2j_.end()) {
                for (std::size_t j : hit->second) {
                    if (j < blo) continue;
                    if (j >= bhi) break;
                    auto prev = j > 0 ? run.find(j - 1) : run.end();
                    const std::size_t k = (prev != run.end() ? prev->second : 0) + 1;
                    next[j] = k;
                    // i and j are the ends of the run, so a run of 3 ending at 4 starts at 2. The
                    // strict comparison keeps the first of equally long runs.
                    if (k > best.size) best = {i + 1 - k, j + 1 - k, k};
                }
            }
            run = std::move(next);
        }
        // Without this return the last loop below could grow a block at alo and blo out of
        // characters the index left out.
        if (best.size == 0) return best;  // only popular characters in common: no block
        while (best.i > alo && best.j > blo && a_[best.i - 1] == b_[best.j - 1]) --best.i, --best.j, ++best.size;
        // Both extension loops compare the texts directly, so frequent characters next to a block
        // are still counted. The range bounds keep blocks from overlapping.
        while (best.i + best.size < ahi && best.j + best.size < bhi && a_[best.i + best.size] == b_[best.j + best.size])
            ++best.size;
        return best;
    }

    std::u32string a_, b_;
    std::map<char32_t, std::vector<std::size_t>> b2j_;
};

}  // namespace

double similarity(std::string_view a, std::string_view b) {
    auto ua = text::to_u32(a), ub = text::to_u32(b);
    const std::size_t total = ua.size() + ub.size();
    if (total == 0) return 1.0;
    // Twice the matched characters over both lengths: 4 matched in two texts of 5 give 8 / 10 =
    // 0.8. Only b is indexed and filtered, so swapping the texts can change the result.
    return 2.0 * static_cast<double>(Matcher(std::move(ua), std::move(ub)).matched()) / static_cast<double>(total);
}

std::string script_text(const json::Value& spec) {
    std::string out;
    const auto& script = json::field(spec, "script");
    if (!script.is_array()) return out;
    for (const auto& line : script) {
        const auto& t = json::field(line, "text");
        if (t.is_string()) out += t.get_ref<const std::string&>();
    }
    return out;
}

int tainted(std::string_view t) {
    // Only the end of the text is searched; a name spoken earlier does not count.
    const std::string tail = text::right(t, WATERMARK_WINDOW);
    for (auto name : WATERMARK_TAIL)
        if (tail.find(name) != std::string::npos) return 1;
    return 0;
}

std::uintmax_t _size_of(const json::Value& spec) {
    const auto& p = json::field(spec, "path");
    if (!p.is_string() || p.get_ref<const std::string&>().empty()) return 0;
    const fs::path path(p.get<std::string>());
    std::error_code ec;
    // Only media files: pack entries may name any path, and a size is an answer.
    if (!fs::is_regular_file(path, ec) || !ffmpeg::MEDIA_EXT.count(ffmpeg::suffix_of(path))) return 0;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

bool _prefer_a(const json::Value& a, std::string_view ta, const json::Value& b, std::string_view tb) {
    const int ka = tainted(ta), kb = tainted(tb);
    // Size matters only when both or neither are tainted. Equal sizes, including two missing files
    // that both read as 0, favour a.
    if (ka != kb) return ka == 0;
    return _size_of(a) >= _size_of(b);
}

std::vector<DupRow> find_duplicates(const std::vector<json::Value>& specs) {
    std::vector<std::pair<std::size_t, std::string>> eligible;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        std::string t = script_text(specs[i]);
        // The original index is kept along with the text because filtering shifts positions.
        if (text::length(t) >= DUP_MIN_CHARS) eligible.emplace_back(i, std::move(t));
    }
    std::vector<DupRow> rows;
    for (std::size_t x = 0; x < eligible.size(); ++x) {
        for (std::size_t y = x + 1; y < eligible.size(); ++y) {
            const auto& [ia, ta] = eligible[x];
            const auto& [ib, tb] = eligible[y];
            const double da = positive_duration(specs[ia]), db = positive_duration(specs[ib]);
            // An unknown duration cannot confirm a pair, and two zeros would divide by zero below.
            // The gap is measured against the longer clip: 28 and 30 seconds differ by 2 / 30,
            // about 0.067.
            if (da == 0.0 || db == 0.0) continue;
            if (std::abs(da - db) / std::max(da, db) > DUP_DURATION_TOL) continue;
            const double r = similarity(ta, tb);
            if (r < DUP_SIMILARITY) continue;
            const bool keep_a = _prefer_a(specs[ia], ta, specs[ib], tb);
            // Pairs are judged one by one, so a spec with several versions appears in several
            // rows. Rounding comes after the threshold test and does not affect it.
            rows.push_back({keep_a ? ia : ib, keep_a ? ib : ia, num::round_to(r, 3)});
        }
    }
    return rows;
}

}  // namespace plinvar::library
