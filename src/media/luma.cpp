#include "media/luma.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace plinvar::luma {

namespace {

// Gradient directions, rounded to the nearest of four.
constexpr std::int8_t kUp45 = 0, kDown45 = 1, kHorizontal = 2, kVertical = 3;
constexpr int kLow = 15, kHigh = 30, kRadius = 50;

// Each row stage works on a span of pixels [i0, i0 + n). Rows are cut into
// spans of kSpan, the last one moved back to end with the row (its overlap is
// worked out twice, to the same values): a fixed count leaves the vectoriser
// no scalar tail, which on rows of a few hundred pixels cost as much as the
// vector work. Rows narrower than one span take one span of their own width.
constexpr int kSpan = 64;
using FullSpan = std::integral_constant<int, kSpan>;

#define PLINVAR_OVER_ROW(lo, hi, call)                       \
    do {                                                     \
        if ((hi) - (lo) >= kSpan) {                          \
            for (int at_ = (lo); at_ < (hi); at_ += kSpan) { \
                const int i0 = std::min(at_, (hi)-kSpan);    \
                const FullSpan n{};                          \
                call;                                        \
            }                                                \
        } else if ((hi) > (lo)) {                            \
            const int i0 = (lo), n = (hi) - (lo);            \
            call;                                            \
        }                                                    \
    } while (0)

// 5x5 Gaussian (sigma 1.4, integer weights over 159) of one row span, from
// the row (s) and the sums of the rows two and one away (the kernel is
// symmetric: `outer` and `inner`).
template <class N>
__attribute__((always_inline)) inline void smooth_span(const std::uint8_t* __restrict s,
                                                       const std::uint16_t* __restrict outer,
                                                       const std::uint16_t* __restrict inner,
                                                       std::uint8_t* __restrict o, int i0, N n) {
    using u = std::uint16_t;
    for (int t = 0; t < n; ++t) {
        const int i = i0 + t;
        const u v = static_cast<u>(
            static_cast<u>(outer[i - 2] + outer[i + 2]) * 2 + static_cast<u>(outer[i - 1] + outer[i + 1]) * 4 +
            outer[i] * 5 + static_cast<u>(inner[i - 2] + inner[i + 2]) * 4 +
            static_cast<u>(inner[i - 1] + inner[i + 1]) * 9 + inner[i] * 12 + static_cast<u>(s[i - 2] + s[i + 2]) * 5 +
            static_cast<u>(s[i - 1] + s[i + 1]) * 12 + static_cast<u>(s[i]) * 15);
        o[i] = static_cast<std::uint8_t>(v / 159);
    }
}

template <class N>
__attribute__((always_inline)) inline void row_sums_span(const std::uint8_t* __restrict a,
                                                         const std::uint8_t* __restrict e,
                                                         std::uint16_t* __restrict sum, int i0, N n) {
    for (int t = 0; t < n; ++t) sum[i0 + t] = static_cast<std::uint16_t>(a[i0 + t] + e[i0 + t]);
}

// One smoothed row; the two pixels at each end are copied.
__attribute__((always_inline)) inline void smooth_row(const std::uint8_t* s, std::ptrdiff_t ls, std::uint8_t* o, int w,
                                                      std::uint16_t* outer, std::uint16_t* inner) {
    PLINVAR_OVER_ROW(0, w, row_sums_span(s - 2 * ls, s + 2 * ls, outer, i0, n));
    PLINVAR_OVER_ROW(0, w, row_sums_span(s - ls, s + ls, inner, i0, n));
    for (int i = 0; i < std::min(w, 2); ++i) o[i] = s[i];
    PLINVAR_OVER_ROW(2, w - 2, smooth_span(s, outer, inner, o, i0, n));
    for (int i = std::max(w - 2, 2); i < w; ++i) o[i] = s[i];
}

// Sobel magnitude (|gx| + |gy|) and rounded direction of one row span, in
// 16-bit lanes (|gx|, |gy| <= 1020).
template <class N>
__attribute__((always_inline)) inline void gradient_span(const std::uint8_t* __restrict a,
                                                         const std::uint8_t* __restrict s,
                                                         const std::uint8_t* __restrict b, std::uint16_t* __restrict g,
                                                         std::int8_t* __restrict d, int i0, N n) {
    using i16 = std::int16_t;
    using u16 = std::uint16_t;
    for (int t = 0; t < n; ++t) {
        const int i = i0 + t;
        const i16 dr = static_cast<i16>(b[i + 1] - a[i - 1]), dl = static_cast<i16>(b[i - 1] - a[i + 1]);
        const i16 gx = static_cast<i16>(dr - dl + 2 * (s[i + 1] - s[i - 1]));
        const i16 gy = static_cast<i16>(dr + dl + 2 * (b[i] - a[i]));
        const u16 ax = static_cast<u16>(gx < 0 ? -gx : gx), ay = static_cast<u16>(gy < 0 ? -gy : gy);
        g[i] = static_cast<u16>(ax + ay);
        // Against tan(pi/8) and tan(3pi/8) in 16-bit fixed point (27146 and
        // 2 * 65536 + 27146): ay * 65536 < 27146 * ax exactly when ay is
        // below the product's ceiling over 65536, its high half plus one
        // when its low half is not 0. With gx != 0 the products never tie.
        const u16 prod_hi = static_cast<u16>((static_cast<std::uint32_t>(ax) * 27146u) >> 16);
        const u16 prod_lo = static_cast<u16>(ax * 27146u);
        const u16 lo = static_cast<u16>(prod_hi + (prod_lo != 0)), hi = static_cast<u16>(lo + 2 * ax);
        const std::int8_t diag = (gx ^ gy) < 0 ? kUp45 : kDown45;
        std::int8_t r = ay < hi ? diag : kVertical;
        r = ay < lo ? kHorizontal : r;
        d[i] = gx != 0 ? r : kVertical;
    }
}

// Non-maximum suppression of one row span (gradient rows above, here,
// below): a pixel stays (clipped to 255) when its magnitude beats both
// neighbours across the edge.
template <class N>
__attribute__((always_inline)) inline void thin_span(const std::uint16_t* __restrict ga,
                                                     const std::uint16_t* __restrict g,
                                                     const std::uint16_t* __restrict gb,
                                                     const std::int8_t* __restrict d, std::uint8_t* __restrict o,
                                                     int i0, N n) {
    using u16 = std::uint16_t;
    for (int t = 0; t < n; ++t) {
        const int i = i0 + t;
        const u16 v = g[i];
        const std::int8_t k = d[i];
        // Every candidate is loaded, then chosen, so the loop has no branches.
        const u16 up_l = gb[i - 1], up_r = ga[i + 1], dn_l = ga[i - 1], dn_r = gb[i + 1];
        const u16 left = g[i - 1], right = g[i + 1], above = ga[i], below = gb[i];
        const u16 p = k == kUp45 ? up_l : k == kDown45 ? dn_l : k == kHorizontal ? left : above;
        const u16 q = k == kUp45 ? up_r : k == kDown45 ? dn_r : k == kHorizontal ? right : below;
        const u16 clipped = v > 255 ? u16{255} : v;
        o[i] = (v > p) & (v > q) ? static_cast<std::uint8_t>(clipped) : std::uint8_t{0};
    }
}

// Double threshold of one row span (thinned rows above, here, below):
// strong pixels stay, weak ones only beside a strong one.
template <class N>
__attribute__((always_inline)) inline void threshold_span(const std::uint8_t* __restrict ta,
                                                          const std::uint8_t* __restrict t,
                                                          const std::uint8_t* __restrict tb, std::uint8_t* __restrict o,
                                                          int i0, N n) {
    using u8 = std::uint8_t;
    for (int k = 0; k < n; ++k) {
        const int i = i0 + k;
        const u8 v = t[i];
        const u8 near = std::max(std::max(std::max(ta[i - 1], ta[i]), std::max(ta[i + 1], t[i - 1])),
                                 std::max(std::max(t[i + 1], tb[i - 1]), std::max(tb[i], tb[i + 1])));
        o[i] = (v > u8{kHigh}) | ((v > u8{kLow}) & (near > u8{kHigh})) ? v : u8{0};
    }
}

// Steps from c (by `step`, at most `limit`) while each value is above the
// next one (`up`; below it when not). Eight steps are compared at once where
// there is room: the run's end is then found without a branch per step.
inline int run_length(const std::uint8_t* c, std::ptrdiff_t step, bool up, int limit) {
    const int sign = up ? 1 : -1;
    int n = 0;
    if (limit >= 8) {
        unsigned going = 0;
        for (int k = 0; k < 8; ++k) going |= static_cast<unsigned>((c[k * step] - c[(k + 1) * step]) * sign > 0) << k;
        n = std::countr_one(going);
        if (n < 8) return n;
    }
    for (const std::uint8_t* p = c + n * step; n < limit && (p[0] - p[step]) * sign > 0; p += step) ++n;
    return n;
}

// Where each direction leads from one row: its step in the smoothed
// picture and the steps the row leaves going back and going on.
struct RowSteps {
    std::ptrdiff_t step[4];
    int back[4], ahead[4];
    RowSteps(int w, int h, int j) {
        // Column and row step of each direction, in the order of kUp45..kVertical.
        constexpr int kDx[4] = {1, 1, 1, 0}, kDy[4] = {-1, 1, 0, 1};
        for (int k = 0; k < 4; ++k) {
            step[k] = static_cast<std::ptrdiff_t>(kDy[k]) * w + kDx[k];
            back[k] = kDy[k] > 0 ? j : kDy[k] < 0 ? h - 1 - j : kRadius;
            ahead[k] = kDy[k] > 0 ? h - 1 - j : kDy[k] < 0 ? j : kRadius;
        }
    }
};

// Steps across the edge at column i of the row `c` points into: to the
// nearest extremum on each side along the gradient direction; 0 when a
// search runs off the picture. Chosen without branches on the direction,
// which has no pattern to predict.
inline int edge_steps(const std::uint8_t* c, const RowSteps& rs, int w, int i, int dir) {
    const std::ptrdiff_t step = rs.step[dir];
    const bool across = dir != kVertical;
    // Steps that stay inside the picture going back and going on.
    const int back = std::min(across ? i : kRadius, rs.back[dir]);
    const int ahead = std::min(across ? w - 1 - i : kRadius, rs.ahead[dir]);
    // Each search walks while the values keep going the edge's way; one
    // that meets the picture's border before its end gives no width.
    const bool rising = c[0] > c[-step];
    const int back_limit = std::min(back, kRadius), ahead_limit = std::min(ahead, kRadius);
    const int before = run_length(c, -step, rising, back_limit);
    if (before == back_limit && back < kRadius) return 0;
    const int after = run_length(c, step, !rising, ahead_limit);
    if (after == ahead_limit && ahead < kRadius) return 0;
    return before + after;
}

// The width of a diagonal edge of n steps, n < 2 * kRadius + 1: diagonal
// steps count sqrt(2)/2 ~ 0.7 of a pixel, as the filter counts them.
struct DiagonalWidths {
    float of[2 * kRadius + 1];
    DiagonalWidths() {
        for (int n = 0; n <= 2 * kRadius; ++n) of[n] = static_cast<float>(n * 0.7);
    }
};
const DiagonalWidths kDiagonal;

// AVX-512 and AVX2 copies picked at run time where the processor has them
// (integer work: every copy gives the same values). Sanitizer builds keep
// one copy: the picking runs before the sanitizer starts.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define PLINVAR_WIDE_COPIES
#else
#define PLINVAR_WIDE_COPIES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif

// One bit for each byte of x that is not 0, lowest byte lowest (the high
// bits of the bytes, gathered by a multiply whose products never overlap).
inline std::uint64_t nonzero_bytes(std::uint64_t x) {
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    const std::uint64_t high = (((x & low7) + low7) | x) & ~low7;
    return ((high >> 7) * 0x0102040810204080ull) >> 56;
}

// Which of the 64 bytes from e are not 0, one bit each.
inline std::uint64_t nonzero_mask(const std::uint8_t* e) {
    std::uint64_t m = 0;
    for (int q = 0; q < 8; ++q) {
        std::uint64_t word;
        std::memcpy(&word, e + 8 * q, sizeof word);
        m |= nonzero_bytes(word) << (8 * q);
    }
    return m;
}

// The edge pixels of one finished row (the row of edges `e`, directions `d`)
// onto the list, left to right. Edges are sparse: 64 pixels at a time are
// turned into a mask and only its set bits visited, lowest (leftmost) first;
// the last block is moved back to end with the row, its pixels already
// visited masked off.
template <std::uint64_t (*Mask)(const std::uint8_t*)>
__attribute__((always_inline)) inline void list_edges_by(const std::uint8_t* e, const std::int8_t* d, int w, int y,
                                                         EdgeList& list) {
    const std::size_t before = list.at.size();
    auto add = [&](int i) {
        list.at.push_back(static_cast<std::uint32_t>(i) | static_cast<std::uint32_t>(d[i]) << 24);
    };
    const int end = w - 1;
    if (std::endian::native == std::endian::little && end - 1 >= 64) {
        for (int i = 1; i < end; i += 64) {
            const int at = std::min(i, end - 64);
            for (std::uint64_t m = Mask(e + at) & (~std::uint64_t{0} << (i - at)); m != 0; m &= m - 1)
                add(at + std::countr_zero(m));
        }
    } else {
        for (int i = 1; i < end; ++i)
            if (e[i] != 0) add(i);
    }
    if (list.at.size() > before) list.rows.emplace_back(y, list.at.size());
}

// The mask in one instruction where the processor has one (picked at run
// time like the wide copies; every version gives the same list).
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
// (The compiler's builtins rather than <immintrin.h>: under the project's
// precompiled header its option pragmas drop this file back to -O2.)
using Bytes64 = char __attribute__((vector_size(64)));
using Bytes32 = char __attribute__((vector_size(32)));
using Ints16 = int __attribute__((vector_size(64)));
__attribute__((target("avx512bw"))) inline std::uint64_t nonzero_mask_512(const std::uint8_t* e) {
    Bytes64 v;
    std::memcpy(&v, e, sizeof v);
    return __builtin_ia32_ptestmb512(v, v, ~0ull);
}
__attribute__((target("avx2"))) inline std::uint64_t nonzero_mask_256(const std::uint8_t* e) {
    Bytes32 lo, hi;
    std::memcpy(&lo, e, sizeof lo);
    std::memcpy(&hi, e + 32, sizeof hi);
    const auto zero_lo = static_cast<std::uint32_t>(__builtin_ia32_pmovmskb256(lo == 0));
    const auto zero_hi = static_cast<std::uint32_t>(__builtin_ia32_pmovmskb256(hi == 0));
    return ~(std::uint64_t{zero_hi} << 32 | zero_lo);
}
__attribute__((target("arch=x86-64-v4"))) void list_edges(const std::uint8_t* e, const std::int8_t* d, int w, int y,
                                                          EdgeList& list) {
    list_edges_by<nonzero_mask_512>(e, d, w, y, list);
}
__attribute__((target("avx2"))) void list_edges(const std::uint8_t* e, const std::int8_t* d, int w, int y,
                                                EdgeList& list) {
    list_edges_by<nonzero_mask_256>(e, d, w, y, list);
}
__attribute__((target("default")))
#endif
void list_edges(const std::uint8_t* e, const std::int8_t* d, int w, int y, EdgeList& list) {
    list_edges_by<nonzero_mask>(e, d, w, y, list);
}

// The widths taken so far, summed in picture order as the filter sums them,
// and where the next edge row waits on the list.
struct WidthSum {
    double total = 0.0;
    long count = 0;
    std::size_t row = 0, at = 0;
};

// The widths of the listed edge rows up to row `upto` (every smoothed row
// they reach must exist), taken while those rows are still in cache.
// `Near` gives the steps of an edge whose searches both end within kNear
// steps, with kNear steps of room each way, or -1 for the full search.
constexpr int kNear = 8;
template <int (*Near)(const std::uint8_t*, std::ptrdiff_t)>
__attribute__((always_inline)) inline void take_widths_by(const std::uint8_t* sm, int w, int h, int upto,
                                                          EdgeList& list, WidthSum& sum) {
    double total = sum.total;
    long count = sum.count;
    std::size_t at = sum.at;
    for (; sum.row < list.rows.size() && list.rows[sum.row].first <= upto; ++sum.row) {
        const auto [j, end] = list.rows[sum.row];
        const RowSteps rs(w, h, j);
        const std::uint8_t* row = sm + static_cast<std::ptrdiff_t>(j) * w;
        for (; at < end; ++at) {
            const std::uint32_t e = list.at[at];
            const int dir = static_cast<int>(e >> 24);
            const int i = static_cast<int>(e & 0xFFFFFF);
            const bool roomy = std::min(dir != kVertical ? std::min(i, w - 1 - i) : kRadius,
                                        std::min(rs.back[dir], rs.ahead[dir])) >= kNear;
            int steps = roomy ? Near(row + i, rs.step[dir]) : -1;
            if (steps < 0) steps = edge_steps(row + i, rs, w, i, dir);
            // Every width of one step or more passes the filter's floor of 0.001.
            if (steps > 0) {
                ++count;
                total += dir == kUp45 || dir == kDown45 ? kDiagonal.of[steps] : static_cast<float>(steps);
            }
        }
    }
    sum.total = total;
    sum.count = count;
    sum.at = at;
    // What is taken leaves the list once it is the larger part, so the list
    // holds about the rows still waiting.
    if (sum.at > 4096 && 2 * sum.at >= list.at.size()) {
        list.at.erase(list.at.begin(), list.at.begin() + static_cast<std::ptrdiff_t>(sum.at));
        list.rows.erase(list.rows.begin(), list.rows.begin() + static_cast<std::ptrdiff_t>(sum.row));
        for (auto& row : list.rows) row.second -= sum.at;
        sum.row = sum.at = 0;
    }
}

inline int no_near(const std::uint8_t*, std::ptrdiff_t) { return -1; }

#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
// The values kNear (eight) steps back to kNear on, gathered at once, each
// against the next: the searches back and on are the runs of the edge's way
// from the middle (c[-8 * step] and c[8 * step] are in the picture, so every
// four bytes read are too).
__attribute__((target("arch=x86-64-v4"))) inline int near_steps_512(const std::uint8_t* c, std::ptrdiff_t step) {
    const Ints16 k{-8, -7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7};
    const Ints16 at = k * static_cast<int>(step);
    const Ints16 v = __builtin_ia32_gathersiv16si(Ints16{}, c, at, 0xFFFF, 1) & 0xFF;
    const Ints16 next = __builtin_ia32_alignd512_mask(Ints16{} + c[kNear * step], v, 1, Ints16{}, 0xFFFF);
    // Rising: the values climb through c; each search walks while they do.
    const unsigned going = c[0] > c[-step] ? __builtin_ia32_cmpd512_mask(v, next, 1, 0xFFFF)
                                           : __builtin_ia32_pcmpgtd512_mask(v, next, 0xFFFF);
    const int before = std::countl_one(static_cast<std::uint8_t>(going));
    const int after = std::countr_one(static_cast<std::uint8_t>(going >> 8));
    return before < kNear && after < kNear ? before + after : -1;
}
__attribute__((target("arch=x86-64-v4"))) void take_widths(const std::uint8_t* sm, int w, int h, int upto,
                                                           EdgeList& list, WidthSum& sum) {
    take_widths_by<near_steps_512>(sm, w, h, upto, list, sum);
}
__attribute__((target("default")))
#endif
void take_widths(const std::uint8_t* sm, int w, int h, int upto, EdgeList& list, WidthSum& sum) {
    take_widths_by<no_near>(sm, w, h, upto, list, sum);
}

PLINVAR_WIDE_COPIES void edge_map(const std::uint8_t* plane, std::ptrdiff_t stride, int w, int h, std::uint8_t* sm,
                                  std::uint16_t* g, std::int8_t* d, std::uint8_t* t, std::uint8_t* e, EdgeList& list,
                                  WidthSum& sum) {
    // Row r of each stage is made as soon as the rows it reads exist, so the
    // stages work on rows still in cache; the gradient and thinned rows live
    // in rings of three, the directions in a ring of four (a row's are read
    // two rows after they are made), the rows outside the picture held at 0.
    // Each finished row of edges goes onto the list at once: only the
    // smoothed picture is kept whole, for the edge widths.
    // (Plain code, no lambdas: a lambda would be compiled apart from this
    // function's wider-vector copy.)
    const std::ptrdiff_t pitch = w;
    for (int r = 0; r < h + 3; ++r) {
        if (r < h) {
            const std::uint8_t* s = plane + static_cast<std::ptrdiff_t>(r) * stride;
            std::uint8_t* o = sm + static_cast<std::ptrdiff_t>(r) * w;
            if (r < 2 || r >= h - 2)
                std::memcpy(o, s, static_cast<std::size_t>(w));
            else
                smooth_row(s, stride, o, w, g + 3 * pitch, g + 4 * pitch);
        }
        if (const int y = r - 1; y >= 0 && y < h) {
            std::uint16_t* gy = g + (y % 3) * pitch;
            if (y >= 1 && y < h - 1) {
                const std::uint8_t* sy = sm + y * pitch;
                PLINVAR_OVER_ROW(1, w - 1, gradient_span(sy - pitch, sy, sy + pitch, gy, d + (y % 4) * pitch, i0, n));
            } else {
                std::memset(gy, 0, static_cast<std::size_t>(w) * sizeof(std::uint16_t));
            }
        }
        if (const int y = r - 2; y >= 0 && y < h) {
            std::uint8_t* ty = t + (y % 3) * pitch;
            if (y >= 1 && y < h - 1)
                PLINVAR_OVER_ROW(1, w - 1,
                                 thin_span(g + ((y + 2) % 3) * pitch, g + (y % 3) * pitch, g + ((y + 1) % 3) * pitch,
                                           d + (y % 4) * pitch, ty, i0, n));
            else
                std::memset(ty, 0, static_cast<std::size_t>(w));
        }
        if (const int y = r - 3; y >= 1 && y < h - 1) {
            PLINVAR_OVER_ROW(
                1, w - 1,
                threshold_span(t + ((y + 2) % 3) * pitch, t + (y % 3) * pitch, t + ((y + 1) % 3) * pitch, e, i0, n));
            list_edges(e, d + (y % 4) * pitch, w, y, list);
        }
        // A row's widths reach at most kRadius rows down.
        if (sum.row < list.rows.size() && list.rows[sum.row].first <= r - kRadius)
            take_widths(sm, w, h, r - kRadius, list, sum);
    }
    take_widths(sm, w, h, h, list, sum);
}

#undef PLINVAR_OVER_ROW

// One row at a time: the column sums of the five source rows around it
// (edge rows repeated), then the row sums of those with the edge columns
// repeated. The sums stay exact until the one rounding the filter makes.
PLINVAR_WIDE_COPIES void sharpen_plane(const std::uint8_t* src, std::ptrdiff_t ss, std::uint8_t* dst, std::ptrdiff_t ds,
                                       int w, int h, int amount, std::uint16_t* cols) {
    std::uint16_t* __restrict c = cols + 2;
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* __restrict r0 = src + std::clamp(y - 2, 0, h - 1) * ss;
        const std::uint8_t* __restrict r1 = src + std::clamp(y - 1, 0, h - 1) * ss;
        const std::uint8_t* __restrict r2 = src + static_cast<std::ptrdiff_t>(y) * ss;
        const std::uint8_t* __restrict r3 = src + std::clamp(y + 1, 0, h - 1) * ss;
        const std::uint8_t* __restrict r4 = src + std::clamp(y + 2, 0, h - 1) * ss;
        for (int x = 0; x < w; ++x) c[x] = static_cast<std::uint16_t>(r0[x] + r4[x] + 4 * (r1[x] + r3[x]) + 6 * r2[x]);
        c[-2] = c[-1] = c[0];
        c[w] = c[w + 1] = c[w - 1];
        std::uint8_t* __restrict o = dst + static_cast<std::ptrdiff_t>(y) * ds;
        for (int x = 0; x < w; ++x) {
            const int sum = c[x - 2] + c[x + 2] + 4 * (c[x - 1] + c[x + 1]) + 6 * c[x];
            const int blur = (sum + 128) >> 8;
            const int res = r2[x] + (((r2[x] - blur) * amount) >> 16);
            o[x] = static_cast<std::uint8_t>(std::clamp(res, 0, 255));
        }
    }
}

}  // namespace

float BlurMeter::measure(const std::uint8_t* plane, int w, int h, std::ptrdiff_t stride) {
    if (w <= 0 || h <= 0) return NAN;
    if (w != w_ || h != h_) {
        const auto n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
        // Borders of the gradient and edge rows are never written: they stay 0.
        smooth_.assign(n, 0);
        thin_.assign(3 * static_cast<std::size_t>(w), 0);
        edges_.assign(static_cast<std::size_t>(w), 0);
        grad_.assign(5 * static_cast<std::size_t>(w), 0);  // three gradient rows, two of row sums
        dir_.assign(4 * static_cast<std::size_t>(w), 0);
        w_ = w;
        h_ = h;
    }
    list_.at.clear();
    list_.rows.clear();
    WidthSum sum;
    edge_map(plane, stride, w, h, smooth_.data(), grad_.data(), dir_.data(), thin_.data(), edges_.data(), list_, sum);
    const double total = sum.total;
    const long count = sum.count;
    if (!(total >= 2 && count > 0)) return NAN;
    return static_cast<float>(total / static_cast<double>(count));
}

PLINVAR_WIDE_COPIES std::uint64_t plane_sum(const std::uint8_t* plane, int w, int h, std::ptrdiff_t stride) {
    std::uint64_t sum = 0;
    for (int j = 0; j < h; ++j) {
        const std::uint8_t* __restrict row = plane + static_cast<std::ptrdiff_t>(j) * stride;
        std::uint32_t s = 0;
        for (int i = 0; i < w; ++i) s += row[i];
        sum += s;
    }
    return sum;
}

PLINVAR_WIDE_COPIES std::uint64_t plane_diff_capped(const std::uint8_t* a, const std::uint8_t* b, int w, int h,
                                                    std::ptrdiff_t stride, std::uint64_t start, std::uint64_t cap) {
    std::uint64_t sum = start;
    for (int j = 0; j < h && sum <= cap; ++j) {
        const std::uint8_t* __restrict x = a + static_cast<std::ptrdiff_t>(j) * stride;
        const std::uint8_t* __restrict y = b + static_cast<std::ptrdiff_t>(j) * stride;
        std::uint32_t s = 0;
        for (int i = 0; i < w; ++i) s += static_cast<std::uint32_t>(std::abs(x[i] - y[i]));
        sum += s;
    }
    return sum;
}

std::uint64_t plane_diff(const std::uint8_t* a, const std::uint8_t* b, int w, int h, std::ptrdiff_t stride) {
    return plane_diff_capped(a, b, w, h, stride, 0, ~std::uint64_t{0});
}

PLINVAR_WIDE_COPIES std::uint64_t count_at_most(const std::uint8_t* plane, int w, int h, std::ptrdiff_t stride,
                                                std::uint8_t level) {
    std::uint64_t count = 0;
    for (int j = 0; j < h; ++j) {
        const std::uint8_t* __restrict row = plane + static_cast<std::ptrdiff_t>(j) * stride;
        std::uint32_t n = 0;
        for (int i = 0; i < w; ++i) n += row[i] <= level;
        count += n;
    }
    return count;
}

PLINVAR_WIDE_COPIES PlaneFigures plane_figures(const std::uint8_t* plane, const std::uint8_t* before, int w, int h,
                                               std::ptrdiff_t stride, std::uint8_t level) {
    PlaneFigures f;
    for (int j = 0; j < h; ++j) {
        const std::uint8_t* __restrict row = plane + static_cast<std::ptrdiff_t>(j) * stride;
        std::uint32_t s = 0, n = 0, d = 0;
        if (before) {
            const std::uint8_t* __restrict b = before + static_cast<std::ptrdiff_t>(j) * stride;
            for (int i = 0; i < w; ++i) {
                s += row[i];
                n += row[i] <= level;
                d += static_cast<std::uint32_t>(std::abs(row[i] - b[i]));
            }
        } else {
            for (int i = 0; i < w; ++i) {
                s += row[i];
                n += row[i] <= level;
            }
        }
        f.sum += s;
        f.at_most += n;
        f.diff += d;
    }
    return f;
}

int Sharpener::fixed_amount(double amount) {
    return static_cast<int>(static_cast<double>(static_cast<float>(amount)) * 65536.0);
}

void Sharpener::apply(const std::uint8_t* src, std::ptrdiff_t src_stride, std::uint8_t* dst, std::ptrdiff_t dst_stride,
                      int width, int height, int amount) {
    if (width <= 0 || height <= 0) return;
    cols_.resize(static_cast<std::size_t>(width) + 4);
    sharpen_plane(src, src_stride, dst, dst_stride, width, height, amount, cols_.data());
}

}  // namespace plinvar::luma
