// Output aspects: sizes, crop loss and the per-batch aspect decision.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/num.hpp"
#include "model/models_aspects.hpp"

namespace plinvar::models {

std::optional<AspectSize> find_aspect(std::string_view name) {
    for (const auto& a : ASPECTS)
        if (a.name == name) return a;
    return std::nullopt;
}

AspectSize aspect_size(std::string_view name) {
    if (auto a = find_aspect(name)) return *a;
    return ASPECTS.front();
}

double aspect_ratio(std::string_view name) {
    AspectSize a = aspect_size(name);
    return static_cast<double>(a.width) / static_cast<double>(a.height);
}

double crop_loss(int src_w, int src_h, std::string_view aspect) {
    if (src_w <= 0 || src_h <= 0) return 0.0;
    double src = static_cast<double>(src_w) / static_cast<double>(src_h);
    double want = aspect_ratio(aspect);
    if (src <= 0.0 || want <= 0.0) return 0.0;
    return 1.0 - std::min(src, want) / std::max(src, want);
}

namespace {

struct Tally {
    SourceSize size;
    long long count = 0;
};

std::vector<std::string> all_aspect_names() {
    std::vector<std::string> names;
    for (const auto& a : ASPECTS) names.emplace_back(a.name);
    return names;
}

// Whether a source fits the aspect (crop loss at most MAX_CROP_LOSS), decided
// exactly: in doubles many crops of exactly 22 % come out a hair above 0.22.
// Loss <= 22 % means the narrower shape is at least 78 % of the wider one.
static_assert(MAX_CROP_LOSS == 0.22);
bool fits(const SourceSize& s, const AspectSize& a) {
    if (s.width <= 0 || s.height <= 0) return true;  // no size: crop_loss is 0.0
    // src / want == x / y
    const long long x = static_cast<long long>(s.width) * a.height;
    const long long y = static_cast<long long>(s.height) * a.width;
    return 100 * std::min(x, y) >= 78 * std::max(x, y);
}

std::string reject_reason(long long n, const SourceSize& main, double loss) {
    return "只有 " + std::to_string(n) + " 个素材撑得起这个画幅（主力素材 " + std::to_string(main.width) + "x" +
           std::to_string(main.height) + " 要裁掉 " + num::fixed(loss * 100.0, 0) +
           "%）—— 构图会被切坏，裁完再放大会更糊";
}

}  // namespace

AspectDecision aspects_for(const std::vector<SourceSize>& sources) {
    // Distinct sizes in order of first appearance; batches hold few distinct sizes.
    std::vector<Tally> tallies;
    for (const auto& s : sources) {
        if (s.width == 0 || s.height == 0) continue;
        auto it = std::find_if(tallies.begin(), tallies.end(),
                               [&](const Tally& t) { return t.size.width == s.width && t.size.height == s.height; });
        if (it == tallies.end())
            tallies.push_back({s, 1});
        else
            ++it->count;
    }
    if (tallies.empty()) return {all_aspect_names(), {}};

    // Strictly greater keeps the earliest size on a tie.
    const Tally* main = &tallies.front();
    for (const auto& t : tallies)
        if (t.count > main->count) main = &t;

    AspectDecision out;
    for (const auto& a : ASPECTS) {
        long long n = 0;
        for (const auto& t : tallies)
            if (fits(t.size, a)) n += t.count;
        if (n >= MIN_SOURCES_FOR_ASPECT) {
            out.supported.emplace_back(a.name);
        } else {
            double loss = crop_loss(main->size.width, main->size.height, a.name);
            out.rejected.emplace_back(std::string(a.name), reject_reason(n, main->size, loss));
        }
    }

    if (out.supported.empty()) {
        // Fall back to the one aspect that suits the main footage best.
        std::string_view best;
        double best_loss = 0.0;
        for (const auto& a : ASPECTS) {
            double loss = crop_loss(main->size.width, main->size.height, a.name);
            if (best.empty() || loss < best_loss) {
                best = a.name;
                best_loss = loss;
            }
        }
        out.supported.emplace_back(best);
        std::erase_if(out.rejected, [&](const auto& r) { return r.first == best; });
    }
    return out;
}

}  // namespace plinvar::models
