// The token usage meter: the client's running counters booked per stage.
#include <algorithm>

#include "core/num.hpp"
#include "core/text.hpp"
#include "pipeline/pipeline.hpp"
#include "services/ark.hpp"

namespace plinvar::pipeline {

namespace {

// Books token usage under stage names and turns it into a batch report. Each call to stage
// compares the client's running counters with the last mark, books the growth and moves the mark,
// so it has to be called right after the work it names, or those tokens land under the next name.
// report sums stages by the two name prefixes below, and log prints the same figures.
constexpr std::string_view ONCE = "每批一次";
constexpr std::string_view PER = "每条";

// 1234567 -> "1,234,567".
std::string thousands(long long n) {
    std::string digits = std::to_string(n < 0 ? -n : n);
    std::string out;
    int k = 0;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it, ++k) {
        if (k && k % 3 == 0) out.insert(out.begin(), ',');
        out.insert(out.begin(), *it);
    }
    return n < 0 ? "-" + out : out;
}

long long tokens(const json::Value& c) { return c.value("prompt_tokens", 0LL) + c.value("completion_tokens", 0LL); }

}  // namespace

UsageMeter::UsageMeter(const ark::ArkClient* client) {
    // Without a client the reader stays empty and each snapshot is zero, so nothing gets booked.
    // The pointer is captured as it is, so the client must outlive the meter.
    if (client) reader_ = [client] { return client->usage(); };
    // Marking at construction keeps usage from before this run out of its first stage.
    mark_ = _snap();
}

UsageMeter::UsageMeter(Reader reader) : reader_(std::move(reader)) { mark_ = _snap(); }

std::tuple<long long, long long, long long> UsageMeter::_snap() const {
    if (!reader_) return {0, 0, 0};
    const ark::Usage u = reader_();
    return {u.prompt_tokens, u.completion_tokens, u.calls};
}

void UsageMeter::stage(const std::string& name) {
    const auto cur = _snap();
    const long long dp = std::get<0>(cur) - std::get<0>(mark_);
    const long long dc = std::get<1>(cur) - std::get<1>(mark_);
    const long long dn = std::get<2>(cur) - std::get<2>(mark_);
    // A stage without usage gets no row. A repeated name adds up, which is how the per-variant
    // stages gather the whole batch.
    if (dp || dc || dn) {
        if (!stages.contains(name)) {
            json::Value c = json::Value::object();
            c["prompt_tokens"] = 0;
            c["completion_tokens"] = 0;
            c["calls"] = 0;
            stages[name] = c;
        }
        auto& c = stages[name];
        c["prompt_tokens"] = c["prompt_tokens"].get<long long>() + dp;
        c["completion_tokens"] = c["completion_tokens"].get<long long>() + dc;
        c["calls"] = c["calls"].get<long long>() + dn;
    }
    mark_ = cur;
}

// A stage with neither prefix is listed but left out of the total. The average divides by at least
// 1, so a batch without videos still reports.
json::Value UsageMeter::report(int n_variants) const {
    long long once = 0, per_sum = 0;
    for (auto it = stages.begin(); it != stages.end(); ++it) {
        if (it.key().starts_with(ONCE)) once += tokens(it.value());
        if (it.key().starts_with(PER)) per_sum += tokens(it.value());
    }
    json::Value r = json::Value::object();
    r["stages"] = stages;
    r["batch_once"] = once;
    r["per_variant"] = num::round_int(static_cast<double>(per_sum) / std::max(n_variants, 1));
    r["total"] = once + per_sum;
    return r;
}

json::Value UsageMeter::log(int n_variants, const say::Log& out) const {
    json::Value r = report(n_variants);
    if (stages.empty() || !out) return r;
    auto row = [&](const std::string& name, long long n) {
        return "    " + text::ljust(name, 22) + " " + text::rjust(thousands(n), 7);
    };
    out("  ── token 用量（只有 LLM 烧 token；ffmpeg/渲染 = 0）──");
    for (auto it = stages.begin(); it != stages.end(); ++it)
        out(row(it.key(), tokens(it.value())) + "  (" + std::to_string(it.value().value("calls", 0LL)) + " 次调用)");
    const long long once = r["batch_once"].get<long long>();
    const long long per = r["per_variant"].get<long long>();
    out(row("整批一次性", once));
    out(row("每多一条片子", per));
    if (per > 0) {
        // Compares 24 videos with one: at 60,000 once and 10,000 each, that is 300,000 / 70,000,
        // shown as 4.3. With no one-off cost the ratio would be 24, so the other text is used.
        const double ratio = static_cast<double>(once + 24 * per) / static_cast<double>(std::max(once + per, 1LL));
        const std::string tail = once <= 0 ? "（这次复用了上一批的理解结果，所以没有摊薄）"
                                           : "（" + num::fixed(ratio, 1) + " 倍，不是 24 倍）";
        out("    ⇒ 出 1 条 " + thousands(once + per) + " / 出 24 条 " + thousands(once + 24 * per) + tail);
    }
    return r;
}

}  // namespace plinvar::pipeline
