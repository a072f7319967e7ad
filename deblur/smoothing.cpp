#include "deblur/smoothing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

void integralImage(const Image& src, Image& dst) {
    const int w = src.width;
    const int h = src.height;
    const int ch = src.channels;
    Image sat(h, w, ch);
    const float* in = src.data;
    float* s = sat.data;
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

void boxMean(const Image& src, int windowHeight, int windowWidth, Image& dst) {
    const int w = src.width;
    const int h = src.height;
    const int ch = src.channels;
    const int a = (windowHeight - 1) / 2;
    const int b = (windowWidth - 1) / 2;
    Image sat;
    integralImage(src, sat);
    Image out(h, w, ch);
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
    Image work(src);
    for (const int width : gaussianBoxSizes(sigma))
        if (width != 1) boxMean(work, width, width, work);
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
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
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
                const float sign = eta > 0.0f ? 1.0f : (eta < 0.0f ? -1.0f : 0.0f);
                // minmod: 0 where forward and backward differences disagree in sign
                const float gx = bx * fx < 0.0f ? 0.0f : std::min(std::fabs(bx), std::fabs(fx));
                const float gy = by * fy < 0.0f ? 0.0f : std::min(std::fabs(by), std::fabs(fy));
                const float g = float(std::sqrt(double(gx * gx + gy * gy)));
                // I = I - (g sign step) / scale
                q[i] = v - ((g * sign) * step) / scale;
            }
        }
    }
    dst = std::move(cur);
}
