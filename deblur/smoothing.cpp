#include "deblur/smoothing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "imgproc/float_sqrt.h"
#include "imgproc/parallel.h"

namespace {

// Rows a band of the summed-area table walks together.
constexpr int kTableLanes = 8;

// Rows y .. y + lanes - 1 (lanes <= kTableLanes) of the summed-area table of
// the w-wide plane `in` (of its magnitudes with Magnitude), into tableRow(r),
// which also gives the row above.
// Each sample waits for its left neighbour, so one row is one long chain of
// additions; rows walked together, each a column behind the one above, give
// the processor independent chains (eight: four were 15 % slower), and every
// sample still sees exactly the same neighbours.
template <bool Magnitude = false, typename TableRow>
void walkTableBand(const float* in, int w, int y, int lanes, TableRow tableRow) {
    float* cur[kTableLanes];
    const float* above[kTableLanes];
    const float* source[kTableLanes];
    for (int r = 0; r < lanes; ++r) {
        cur[r] = tableRow(y + r);
        above[r] = y + r > 0 ? tableRow(y + r - 1) : nullptr;
        source[r] = in + int64_t(y + r) * w;
    }
    for (int x = 0; x < w + lanes - 1; ++x) {
        for (int r = 0; r < lanes; ++r) {
            const int xr = x - r;
            if (xr < 0 || xr >= w) continue;
            // S(x,y) = ((I + S(x-1,y)) + S(x,y-1)) - S(x-1,y-1), absent terms 0.
            const float left = xr > 0 ? cur[r][xr - 1] : 0.0f;
            const float up = above[r] ? above[r][xr] : 0.0f;
            const float diag = (xr > 0 && above[r]) ? above[r][xr - 1] : 0.0f;
            const float sample = Magnitude ? std::fabs(source[r][xr]) : source[r][xr];
            cur[r][xr] = ((sample + left) + up) - diag;
        }
    }
}

}  // namespace

void integralImage(const Image& src, Image& dst) {
    const int w = src.width;
    const int h = src.height;
    const int ch = src.channels;
    Image sat(h, w, ch);
    const float* in = src.data;
    float* s = sat.data;
    if (ch == 1) {
        auto tableRow = [&](int r) { return s + int64_t(r) * w; };
        for (int y = 0; y < h; y += kTableLanes) walkTableBand(in, w, y, std::min(kTableLanes, h - y), tableRow);
        dst = std::move(sat);
        return;
    }
    for (int c = 0; c < ch; ++c) {
        for (int y = 0; y < h; ++y) {
            const int64_t row = int64_t(y) * w;
            const int64_t above = row - w;
            for (int x = 0; x < w; ++x) {
                const int64_t i = (row + x) * ch + c;
                const float left = x > 0 ? s[i - ch] : 0.0f;
                const float up = y > 0 ? s[(above + x) * ch + c] : 0.0f;
                const float diag = (x > 0 && y > 0) ? s[(above + x - 1) * ch + c] : 0.0f;
                // S(x,y) = ((I + S(x-1,y)) + S(x,y-1)) - S(x-1,y-1)
                s[i] = ((in[i] + left) + up) - diag;
            }
        }
    }
    dst = std::move(sat);
}

namespace {

// The box mean of a 1-channel plane with its summed-area table made row band
// by row band into a ring of rows, each output row written as soon as the
// table reaches its window's last row: the table is never a whole plane,
// and its rows are read back while still in the cache. Each table sample
// sees the same neighbours, and each mean the same four table samples, as
// with the whole table (see integralImage).
template <bool Magnitude>
void boxMeanOfPlane(const Image& src, int a, int b, Image& out) {
    const int w = src.width;
    const int h = src.height;
    // A band is written while the next row to put out still needs the table
    // from its window's top - 1 (y - a - 1) on, and the band may end up to
    // kTableLanes - 1 rows below its window's bottom (y + a): 2a + 1 +
    // kTableLanes rows.
    const int ringRows = 2 * a + 1 + kTableLanes;
    std::vector<float> ring(size_t(ringRows) * size_t(w));
    auto tableRow = [&](int r) { return ring.data() + int64_t(r % ringRows) * w; };

    auto putRow = [&](int y) {
        const int top = std::max(0, y - a);
        const int bottom = std::min(h - 1, y + a);
        const int rowsIn = bottom - top + 1;
        const float* lower = tableRow(bottom);
        const float* upper = top > 0 ? tableRow(top - 1) : nullptr;
        float* o = out.data + int64_t(y) * w;
        // sum = ((S(r,b) - S(r,t-1)) - S(l-1,b)) + S(l-1,t-1), absent terms 0
        auto edge = [&](int x) {
            const int left = std::max(0, x - b);
            const int right = std::min(w - 1, x + b);
            float sum = lower[right];
            if (top > 0) sum = sum - upper[right];
            if (left > 0) sum = sum - lower[left - 1];
            if (top > 0 && left > 0) sum = sum + upper[left - 1];
            o[x] = sum / float(rowsIn * (right - left + 1));
        };
        // Columns whose window lies inside the row and does not touch column 0.
        const int first = b + 1, last = w - 1 - b;
        if (first > last) {
            for (int x = 0; x < w; ++x) edge(x);
            return;
        }
        for (int x = 0; x < first; ++x) edge(x);
        const float count = float(rowsIn * (2 * b + 1));
        if (top > 0) {
            for (int x = first; x <= last; ++x)
                o[x] = (((lower[x + b] - upper[x + b]) - lower[x - b - 1]) + upper[x - b - 1]) / count;
        } else {
            for (int x = first; x <= last; ++x) o[x] = (lower[x + b] - lower[x - b - 1]) / count;
        }
        for (int x = last + 1; x < w; ++x) edge(x);
    };

    int made = 0;  // table rows 0 .. made - 1 are in the ring
    for (int y = 0; y < h; ++y) {
        const int bottom = std::min(h - 1, y + a);
        while (made <= bottom) {
            const int lanes = std::min(kTableLanes, h - made);
            walkTableBand<Magnitude>(src.data, w, made, lanes, tableRow);
            made += lanes;
        }
        putRow(y);
    }
}

}  // namespace

void boxMean(const Image& src, int windowHeight, int windowWidth, Image& dst) {
    const int w = src.width;
    const int h = src.height;
    const int ch = src.channels;
    const int a = (windowHeight - 1) / 2;
    const int b = (windowWidth - 1) / 2;
    Image out(h, w, ch);
    if (ch == 1) {
        if (w > 0 && h > 0) boxMeanOfPlane<false>(src, a, b, out);
        dst = std::move(out);
        return;
    }
    Image sat;
    integralImage(src, sat);
    const float* s = sat.data;
    auto at = [&](int x, int y, int c) { return s[(int64_t(y) * w + x) * ch + c]; };
    for (int c = 0; c < ch; ++c) {
        for (int y = 0; y < h; ++y) {
            const int top = std::max(0, y - a);
            const int bottom = std::min(h - 1, y + a);
            for (int x = 0; x < w; ++x) {
                const int left = std::max(0, x - b);
                const int right = std::min(w - 1, x + b);
                // sum = ((S(r,b) - S(r,t-1)) - S(l-1,b)) + S(l-1,t-1), absent terms 0
                float sum = at(right, bottom, c);
                if (top > 0) sum = sum - at(right, top - 1, c);
                if (left > 0) sum = sum - at(left - 1, bottom, c);
                if (top > 0 && left > 0) sum = sum + at(left - 1, top - 1, c);
                const float count = float((bottom - top + 1) * (right - left + 1));
                out.data[(int64_t(y) * w + x) * ch + c] = sum / count;
            }
        }
    }
    dst = std::move(out);
}

void boxMeanOfMagnitude(const Image& src, int windowHeight, int windowWidth, Image& dst) {
    Image out(src.height, src.width, 1);
    if (src.width > 0 && src.height > 0)
        boxMeanOfPlane<true>(src, (windowHeight - 1) / 2, (windowWidth - 1) / 2, out);
    dst = std::move(out);
}

std::array<int, 3> gaussianBoxSizes(float sigma) {
    const float s = (sigma * 12.0f) * sigma;
    const float ideal = float(std::sqrt(double(s / 3.0f + 1.0f)));
    int lower = int(std::floor(ideal));
    if (lower % 2 == 0) --lower;
    const int upper = lower + 2;
    const float numerator = ((s - float(3 * lower * lower)) - float(12 * lower)) - 9.0f;
    const float quotient = numerator / float(-4 * lower - 4);
    const int m = int(std::trunc(double(quotient) + 0.5));
    std::array<int, 3> widths{};
    for (int k = 0; k < 3; ++k) widths[k] = m > k ? lower : upper;
    return widths;
}

void gaussianBlur(const Image& src, float sigma, Image& dst) {
    // The first pass reads the source itself; only when no pass runs at all
    // is a copy made.
    Image work;
    bool first = true;
    for (const int width : gaussianBoxSizes(sigma)) {
        if (width == 1) continue;
        boxMean(first ? src : work, width, width, work);
        first = false;
    }
    if (first) work = src;
    dst = std::move(work);
}

namespace {

// Second differences at one pixel of a 1-channel plane; absent neighbours are
// left out of the sums.
struct Second {
    float xx, xy, yy;
};

inline Second secondAt(const float* p, int w, int h, int x, int y) {
    const int64_t i = int64_t(y) * w + x;
    const bool hasL = x > 0, hasR = x < w - 1, hasU = y > 0, hasD = y < h - 1;
    Second d;
    // xx = ((-2 I) + I(x+1)) + I(x-1)
    d.xx = -2.0f * p[i];
    if (hasR) d.xx = d.xx + p[i + 1];
    if (hasL) d.xx = d.xx + p[i - 1];
    // yy = ((-2 I) + I(y+1)) + I(y-1)
    d.yy = -2.0f * p[i];
    if (hasD) d.yy = d.yy + p[i + w];
    if (hasU) d.yy = d.yy + p[i - w];
    // xy = 0.25 I(x+1,y+1) - 0.25 I(x-1,y+1) - 0.25 I(x+1,y-1) + 0.25 I(x-1,y-1)
    d.xy = 0.0f;
    if (hasR && hasD) d.xy = d.xy + 0.25f * p[i + w + 1];
    if (hasL && hasD) d.xy = d.xy - 0.25f * p[i + w - 1];
    if (hasR && hasU) d.xy = d.xy - 0.25f * p[i - w + 1];
    if (hasL && hasU) d.xy = d.xy + 0.25f * p[i - w - 1];
    return d;
}

}  // namespace

void secondDerivatives(const Image& src, Image& xx, Image& xy, Image& yy) {
    const int w = src.width;
    const int h = src.height;
    Image oxx(h, w, 1), oxy(h, w, 1), oyy(h, w, 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Second d = secondAt(src.data, w, h, x, y);
            const int64_t i = int64_t(y) * w + x;
            oxx.data[i] = d.xx;
            oxy.data[i] = d.xy;
            oyy.data[i] = d.yy;
        }
    xx = std::move(oxx);
    xy = std::move(oxy);
    yy = std::move(oyy);
}

namespace {

// One shock-filter sweep of one row: q = p - (g sign(eta) step) / scale.
// Rows other than the first and the last take the fast path in the middle
// columns, where every neighbour exists; the sums are the same as secondAt's.
// `power` and `sign` are scratch rows of w floats: the row's g^2 and signs
// first, then all its roots at once.
void shockRow(const float* p, float* q, int w, int h, int y, float step, float scale, float* power, float* sign) {
    auto pixel = [&](int x) {
        const int64_t i = int64_t(y) * w + x;
        const float v = p[i];
        const float fx = x < w - 1 ? p[i + 1] - v : 0.0f;
        const float bx = x > 0 ? v - p[i - 1] : 0.0f;
        const float fy = y < h - 1 ? p[i + w] - v : 0.0f;
        const float by = y > 0 ? v - p[i - w] : 0.0f;
        const Second d = secondAt(p, w, h, x, y);
        const float ix = (fx + bx) * 0.5f;
        const float iy = (fy + by) * 0.5f;
        // eta = xx Ix^2 + 2 xy Ix Iy + yy Iy^2, the curvature along the gradient
        const float eta = (d.xx * (ix * ix) + ((2.0f * d.xy) * ix) * iy) + d.yy * (iy * iy);
        sign[x] = eta > 0.0f ? 1.0f : (eta < 0.0f ? -1.0f : 0.0f);
        // minmod: 0 where forward and backward differences disagree in sign
        const float gx = bx * fx < 0.0f ? 0.0f : std::min(std::fabs(bx), std::fabs(fx));
        const float gy = by * fy < 0.0f ? 0.0f : std::min(std::fabs(by), std::fabs(fy));
        power[x] = gx * gx + gy * gy;
    };
    if (y == 0 || y == h - 1 || w < 3) {
        for (int x = 0; x < w; ++x) pixel(x);
    } else {
        pixel(0);
        const float* r = p + int64_t(y) * w;
        const float* up = r - w;
        const float* down = r + w;
        int x = 1;
#ifdef __SSE2__
        // Four pixels at a time, with the scalar loop's operations in the
        // same order; the selections become masks (sign = [eta > 0] - [eta < 0],
        // min(|b|, |f|) = minps(|f|, |b|), which is (|f| < |b| ? |f| : |b|)).
        const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), half = _mm_set1_ps(0.5f);
        const __m128 minusTwo = _mm_set1_ps(-2.0f), two = _mm_set1_ps(2.0f), quarter = _mm_set1_ps(0.25f);
        const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
        for (; x + 4 <= w - 1; x += 4) {
            const __m128 v = _mm_loadu_ps(r + x);
            const __m128 right = _mm_loadu_ps(r + x + 1), left = _mm_loadu_ps(r + x - 1);
            const __m128 below = _mm_loadu_ps(down + x), above = _mm_loadu_ps(up + x);
            const __m128 fx = _mm_sub_ps(right, v), bx = _mm_sub_ps(v, left);
            const __m128 fy = _mm_sub_ps(below, v), by = _mm_sub_ps(v, above);
            const __m128 xx = _mm_add_ps(_mm_add_ps(_mm_mul_ps(minusTwo, v), right), left);
            const __m128 yy = _mm_add_ps(_mm_add_ps(_mm_mul_ps(minusTwo, v), below), above);
            __m128 xy = _mm_add_ps(zero, _mm_mul_ps(quarter, _mm_loadu_ps(down + x + 1)));
            xy = _mm_sub_ps(xy, _mm_mul_ps(quarter, _mm_loadu_ps(down + x - 1)));
            xy = _mm_sub_ps(xy, _mm_mul_ps(quarter, _mm_loadu_ps(up + x + 1)));
            xy = _mm_add_ps(xy, _mm_mul_ps(quarter, _mm_loadu_ps(up + x - 1)));
            const __m128 ix = _mm_mul_ps(_mm_add_ps(fx, bx), half);
            const __m128 iy = _mm_mul_ps(_mm_add_ps(fy, by), half);
            const __m128 eta = _mm_add_ps(
                _mm_add_ps(_mm_mul_ps(xx, _mm_mul_ps(ix, ix)), _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(two, xy), ix), iy)),
                _mm_mul_ps(yy, _mm_mul_ps(iy, iy)));
            _mm_storeu_ps(sign + x, _mm_sub_ps(_mm_and_ps(_mm_cmpgt_ps(eta, zero), one),
                                               _mm_and_ps(_mm_cmplt_ps(eta, zero), one)));
            const __m128 mx = _mm_min_ps(_mm_and_ps(fx, magnitude), _mm_and_ps(bx, magnitude));
            const __m128 my = _mm_min_ps(_mm_and_ps(fy, magnitude), _mm_and_ps(by, magnitude));
            const __m128 gx = _mm_andnot_ps(_mm_cmplt_ps(_mm_mul_ps(bx, fx), zero), mx);
            const __m128 gy = _mm_andnot_ps(_mm_cmplt_ps(_mm_mul_ps(by, fy), zero), my);
            _mm_storeu_ps(power + x, _mm_add_ps(_mm_mul_ps(gx, gx), _mm_mul_ps(gy, gy)));
        }
#endif
        for (; x < w - 1; ++x) {
            const float v = r[x];
            const float fx = r[x + 1] - v;
            const float bx = v - r[x - 1];
            const float fy = down[x] - v;
            const float by = v - up[x];
            const float xx = (-2.0f * v + r[x + 1]) + r[x - 1];
            const float yy = (-2.0f * v + down[x]) + up[x];
            const float xy =
                (((0.0f + 0.25f * down[x + 1]) - 0.25f * down[x - 1]) - 0.25f * up[x + 1]) + 0.25f * up[x - 1];
            const float ix = (fx + bx) * 0.5f;
            const float iy = (fy + by) * 0.5f;
            const float eta = (xx * (ix * ix) + ((2.0f * xy) * ix) * iy) + yy * (iy * iy);
            sign[x] = eta > 0.0f ? 1.0f : (eta < 0.0f ? -1.0f : 0.0f);
            const float gx = bx * fx < 0.0f ? 0.0f : std::min(std::fabs(bx), std::fabs(fx));
            const float gy = by * fy < 0.0f ? 0.0f : std::min(std::fabs(by), std::fabs(fy));
            power[x] = gx * gx + gy * gy;
        }
        pixel(w - 1);
    }
    // g = sqrt(gx^2 + gy^2) in double, rounded to float
    sqrtAsDouble(power, power, w);
    const float* r = p + int64_t(y) * w;
    float* out = q + int64_t(y) * w;
    // I = I - (g sign step) / scale
    for (int x = 0; x < w; ++x) out[x] = r[x] - ((power[x] * sign[x]) * step) / scale;
}

}  // namespace

void shockFilter(const Image& src, int iterations, float step, float scale, Image& dst) {
    const int w = src.width;
    const int h = src.height;
    Image cur(src);
    // Each sweep reads the previous picture whole before changing any pixel.
    Image prev(h, w, 1);
    for (int it = 0; it < iterations; ++it) {
        prev.swap(cur);
        const float* p = prev.data;
        float* q = cur.data;
#pragma omp parallel if (int64_t(w) * h >= kParallelSamples)
        {
            std::vector<float> power(size_t(std::max(w, 1))), sign(size_t(std::max(w, 1)));
#pragma omp for schedule(static)
            for (int y = 0; y < h; ++y) shockRow(p, q, w, h, y, step, scale, power.data(), sign.data());
        }
    }
    dst = std::move(cur);
}
