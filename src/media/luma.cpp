#include "media/luma.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace plinvar::luma {

namespace {

// Gradient directions, rounded to the nearest of four.
constexpr std::int8_t kUp45 = 0, kDown45 = 1, kHorizontal = 2, kVertical = 3;
constexpr int kLow = 15, kHigh = 30, kRadius = 50;

// 5x5 Gaussian (sigma 1.4, integer weights over 159) of one row; the two
// pixels at each end are copied. The kernel is symmetric, so the rows two
// and one away are summed first (into `outer` and `inner`, w values each).
__attribute__((always_inline)) inline void smooth_row(const std::uint8_t* __restrict s, std::ptrdiff_t ls,
                                                      std::uint8_t* __restrict o, int w,
                                                      std::uint16_t* __restrict outer, std::uint16_t* __restrict inner) {
    const std::uint8_t *__restrict a = s - 2 * ls, *__restrict b = s - ls, *__restrict c = s + ls,
                                   *__restrict e = s + 2 * ls;
    using u = std::uint16_t;
    for (int i = 0; i < w; ++i) {
        outer[i] = static_cast<u>(a[i] + e[i]);
        inner[i] = static_cast<u>(b[i] + c[i]);
    }
    o[0] = s[0];
    if (w > 1) o[1] = s[1];
    int i = 2;
    for (; i < w - 2; ++i) {
        const u v = static_cast<u>(
            static_cast<u>(outer[i - 2] + outer[i + 2]) * 2 + static_cast<u>(outer[i - 1] + outer[i + 1]) * 4 +
            outer[i] * 5 + static_cast<u>(inner[i - 2] + inner[i + 2]) * 4 +
            static_cast<u>(inner[i - 1] + inner[i + 1]) * 9 + inner[i] * 12 +
            static_cast<u>(s[i - 2] + s[i + 2]) * 5 + static_cast<u>(s[i - 1] + s[i + 1]) * 12 + static_cast<u>(s[i]) * 15);
        o[i] = static_cast<std::uint8_t>(v / 159);
    }
    if (w > 2) o[i] = s[i];
    if (w > 3) o[i + 1] = s[i + 1];
}

// Sobel magnitude (|gx| + |gy|) and rounded direction of one row.
__attribute__((always_inline)) inline void gradient_row(const std::uint8_t* __restrict s, int w,
                                                        std::uint16_t* __restrict g,
                                                        std::int8_t* __restrict d) {
    const std::uint8_t *__restrict a = s - w, *__restrict b = s + w;
    for (int i = 1; i < w - 1; ++i) {
        const int gx = -a[i - 1] + a[i + 1] - 2 * s[i - 1] + 2 * s[i + 1] - b[i - 1] + b[i + 1];
        const int gy = -a[i - 1] + b[i - 1] - 2 * a[i] + 2 * b[i] - a[i + 1] + b[i + 1];
        const int ax = gx < 0 ? -gx : gx, ay = gy < 0 ? -gy : gy;
        g[i] = static_cast<std::uint16_t>(ax + ay);
        // Against tan(pi/8) and tan(3pi/8) in 16-bit fixed point; with gx != 0
        // the products never tie, so the test on magnitudes is exact.
        const int y16 = ay * 65536, lo = 27146 * ax, hi = 158218 * ax;
        const std::int8_t diag = (gx ^ gy) < 0 ? kUp45 : kDown45;
        std::int8_t r = y16 < hi ? diag : kVertical;
        r = y16 < lo ? kHorizontal : r;
        d[i] = gx != 0 ? r : kVertical;
    }
}

// Non-maximum suppression of one row (gradient rows above, here, below): a
// pixel stays (clipped to 255) when its magnitude beats both neighbours
// across the edge.
__attribute__((always_inline)) inline void thin_row(const std::uint16_t* __restrict ga, const std::uint16_t* __restrict g,
                                                    const std::uint16_t* __restrict gb, const std::int8_t* __restrict d,
                                                    int w, std::uint8_t* __restrict o) {
    for (int i = 1; i < w - 1; ++i) {
        const int v = g[i], k = d[i];
        // Every candidate is loaded, then chosen, so the loop has no branches.
        const int up_l = gb[i - 1], up_r = ga[i + 1], dn_l = ga[i - 1], dn_r = gb[i + 1];
        const int left = g[i - 1], right = g[i + 1], above = ga[i], below = gb[i];
        const int p = k == kUp45 ? up_l : k == kDown45 ? dn_l : k == kHorizontal ? left : above;
        const int q = k == kUp45 ? up_r : k == kDown45 ? dn_r : k == kHorizontal ? right : below;
        o[i] = (v > p && v > q) ? static_cast<std::uint8_t>(v > 255 ? 255 : v) : 0;
    }
}

// Double threshold of one row (thinned rows above, here, below): strong
// pixels stay, weak ones only beside a strong one.
__attribute__((always_inline)) inline void threshold_row(const std::uint8_t* __restrict ta, const std::uint8_t* __restrict t,
                                                         const std::uint8_t* __restrict tb, int w,
                                                         std::uint8_t* __restrict o) {
    for (int i = 1; i < w - 1; ++i) {
        const int v = t[i];
        const int near = std::max(std::max(std::max(ta[i - 1], ta[i]), std::max(ta[i + 1], t[i - 1])),
                                  std::max(std::max(t[i + 1], tb[i - 1]), std::max(tb[i], tb[i + 1])));
        o[i] = (v > kHigh) | ((v > kLow) & (near > kHigh)) ? static_cast<std::uint8_t>(v) : 0;
    }
}

// Width of the edge at (i, j): steps to the nearest extremum on each side
// along the gradient direction; 0 when a search runs off the picture.
inline float edge_width(const std::uint8_t* src, int w, int h, int i, int j, int dir) {
    int dx = 1, dy = 1;
    if (dir == kHorizontal) dy = 0;
    else if (dir == kVertical) dx = 0;
    else if (dir == kUp45) dy = -1;
    const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(dy) * w + dx;
    const std::uint8_t* c = src + static_cast<std::ptrdiff_t>(j) * w + i;
    const int sign = c[0] > c[-step] ? 1 : -1;
    // Steps that stay inside the picture going back and going on.
    auto room = [](int pos, int d, int size) { return d > 0 ? size - 1 - pos : d < 0 ? pos : kRadius; };
    const int back = std::min(room(i, -dx, w), room(j, -dy, h)), ahead = std::min(room(i, dx, w), room(j, dy, h));
    int k = 0;
    for (; k < kRadius; ++k) {
        if (k >= back) return 0;
        if ((c[-k * step] - c[-(k + 1) * step]) * sign <= 0) break;
    }
    const int before = k;
    for (k = 0; k < kRadius; ++k) {
        if (k >= ahead) return 0;
        if ((c[k * step] - c[(k + 1) * step]) * sign >= 0) break;
    }
    // Diagonal steps count sqrt(2)/2 ~ 0.7 of a pixel, as the filter counts them.
    const int steps = before + k;
    return (dir == kUp45 || dir == kDown45) ? static_cast<float>(steps * 0.7) : static_cast<float>(steps);
}

// AVX-512 and AVX2 copies picked at run time where the processor has them
// (integer work: every copy gives the same values). Sanitizer builds keep
// one copy: the picking runs before the sanitizer starts.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define PLINVAR_WIDE_COPIES
#else
#define PLINVAR_WIDE_COPIES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif

PLINVAR_WIDE_COPIES void edge_map(const std::uint8_t* plane, std::ptrdiff_t stride, int w, int h, std::uint8_t* sm,
                                  std::uint16_t* g, std::int8_t* d, std::uint8_t* t, std::uint8_t* e) {
    // Row r of each stage is made as soon as the rows it reads exist, so the
    // stages work on rows still in cache; the gradient and thinned rows live
    // in rings of three, the rows outside the picture held at 0.
    // (Plain code, no lambdas: a lambda would be compiled apart from this
    // function's wider-vector copy.)
    const std::ptrdiff_t pitch = w;
    for (int r = 0; r < h + 3; ++r) {
        if (r < h) {
            const std::uint8_t* s = plane + static_cast<std::ptrdiff_t>(r) * stride;
            std::uint8_t* o = sm + static_cast<std::ptrdiff_t>(r) * w;
            if (r < 2 || r >= h - 2) std::memcpy(o, s, static_cast<std::size_t>(w));
            else smooth_row(s, stride, o, w, g + 3 * pitch, g + 4 * pitch);
        }
        if (const int y = r - 1; y >= 0 && y < h) {
            std::uint16_t* gy = g + (y % 3) * pitch;
            if (y >= 1 && y < h - 1) gradient_row(sm + y * pitch, w, gy, d + y * pitch);
            else std::memset(gy, 0, static_cast<std::size_t>(w) * sizeof(std::uint16_t));
        }
        if (const int y = r - 2; y >= 0 && y < h) {
            std::uint8_t* ty = t + (y % 3) * pitch;
            if (y >= 1 && y < h - 1)
                thin_row(g + ((y + 2) % 3) * pitch, g + (y % 3) * pitch, g + ((y + 1) % 3) * pitch, d + y * pitch, w, ty);
            else std::memset(ty, 0, static_cast<std::size_t>(w));
        }
        if (const int y = r - 3; y >= 1 && y < h - 1)
            threshold_row(t + ((y + 2) % 3) * pitch, t + (y % 3) * pitch, t + ((y + 1) % 3) * pitch, w, e + y * pitch);
    }
}

}  // namespace

float BlurMeter::measure(const std::uint8_t* plane, int w, int h, std::ptrdiff_t stride) {
    if (w <= 0 || h <= 0) return NAN;
    if (w != w_ || h != h_) {
        const auto n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
        // Borders of the gradient and edge maps are never written: they stay 0.
        smooth_.assign(n, 0);
        thin_.assign(3 * static_cast<std::size_t>(w), 0);
        edges_.assign(n, 0);
        grad_.assign(5 * static_cast<std::size_t>(w), 0);  // three gradient rows, two of row sums
        dir_.assign(n, 0);
        w_ = w;
        h_ = h;
    }
    edge_map(plane, stride, w, h, smooth_.data(), grad_.data(), dir_.data(), thin_.data(), edges_.data());

    double total = 0.0;
    long count = 0;
    for (int j = 1; j < h - 1; ++j) {
        const std::uint8_t* row = edges_.data() + static_cast<std::ptrdiff_t>(j) * w;
        for (int i = 1; i < w - 1; ++i) {
            // Edges are sparse: skip eight clear pixels at a time.
            if (i + 8 <= w - 1) {
                std::uint64_t word;
                std::memcpy(&word, row + i, sizeof word);
                if (word == 0) {
                    i += 7;
                    continue;
                }
            }
            if (row[i] == 0) continue;
            const float width = edge_width(smooth_.data(), w, h, i, j, dir_[static_cast<std::size_t>(j) * w + i]);
            if (width > 0.001f) {
                ++count;
                total += width;
            }
        }
    }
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

PLINVAR_WIDE_COPIES std::uint64_t plane_diff_capped(const std::uint8_t* a, const std::uint8_t* b, int w, int h, std::ptrdiff_t stride,
                                std::uint64_t start, std::uint64_t cap) {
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

PLINVAR_WIDE_COPIES std::uint64_t count_at_most(const std::uint8_t* plane, int w, int h, std::ptrdiff_t stride, std::uint8_t level) {
    std::uint64_t count = 0;
    for (int j = 0; j < h; ++j) {
        const std::uint8_t* __restrict row = plane + static_cast<std::ptrdiff_t>(j) * stride;
        std::uint32_t n = 0;
        for (int i = 0; i < w; ++i) n += row[i] <= level;
        count += n;
    }
    return count;
}

}  // namespace plinvar::luma
