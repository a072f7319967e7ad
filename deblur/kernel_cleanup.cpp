/*
 * Turns a raw estimated blur kernel into a usable one: weak samples are cut relative to the peak,
 * the rest is scaled to sum 1 and its centroid is shifted to the middle of the grid. A second
 * group limits a kernel to the area a coarser estimate occupied, and lowers the cut for kernels
 * whose mass is spread thinly along a path. cleanFaintPath joins the two: it takes its cut from
 * faintPathThreshold, which itself measures a cleaned copy, and finishes with cleanKernel. Nothing
 * is shared between calls; results are built apart and moved out at the end, so cleanKernel and
 * recentreKernel accept the same image as source and destination.
 */
#include "deblur/kernel_cleanup.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace {

// Share of the kernel's mass that must survive the re-centring shift.
constexpr double kMinKeptMass = 0.9;

void centredDelta(int height, int width, Image& dst) {
    Image delta(height, width, 1);
    const int64_t n = int64_t(width) * height;
    for (int64_t i = 0; i < n; ++i) delta.data[i] = 0.0f;
    // With odd sides this is the middle sample: 3 x 5 gives index 7, row 1, column 2.
    delta.data[n / 2] = 1.0f;
    dst = std::move(delta);
}

}  // namespace

void cleanKernel(const Image& src, Image& dst, float kernelThreshold) {
    const int64_t n = int64_t(src.width) * src.height;
    float peak = src.data[0];
    for (int64_t i = 1; i < n; ++i)
        if (src.data[i] > peak) peak = src.data[i];
    // No positive sample (all zero, or all negative from the solve): nothing to
    // normalise, so fall back to the kernel that leaves the picture as it is.
    if (!(peak > 0.0f)) {
        centredDelta(src.height, src.width, dst);
        return;
    }

    // The threshold must stay below 1 so that the peak itself passes; otherwise sum is 0 and the
    // division below has no meaning.
    const float t = peak * kernelThreshold;
    Image tmp(src.height, src.width, 1);
    float sum = 0.0f;
    for (int64_t i = 0; i < n; ++i) {
        tmp.data[i] = src.data[i] > t ? src.data[i] : 0.0f;
        sum += tmp.data[i];
    }
    for (int64_t i = 0; i < n; ++i) tmp.data[i] = tmp.data[i] / sum;

    Image shifted;
    recentreKernel(tmp, shifted);
    float total = 0.0f;
    for (int64_t i = 0; i < n; ++i) total += shifted.data[i];

    // Samples shifted past the border are lost, so total can fall below 1. A small loss is scaled
    // away; a larger one would cut off part of the blur, so the uncentred kernel is kept instead.
    if (double(total) >= kMinKeptMass) {
        for (int64_t i = 0; i < n; ++i) shifted.data[i] = shifted.data[i] / total;
        dst = std::move(shifted);
    } else {
        dst = std::move(tmp);
    }
}

// Expects samples that sum to 1, because the centroid is not divided by the mass. With width 5 and
// all mass at column 1, cx is 2 and ox is 3 - 2 = 1, so output column 2 reads source column 1.
void recentreKernel(const Image& src, Image& dst) {
    const int w = src.width;
    const int h = src.height;
    const float* k = src.data;
    // Centroid in 1-based coordinates.
    float cx = 0.0f, cy = 0.0f;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float v = k[int64_t(y) * w + x];
            cx += v * float(x + 1);
            cy += v * float(y + 1);
        }
    const float ox = float(w + 1) * 0.5f - cx;
    const float oy = float(h + 1) * 0.5f - cy;

    Image out(h, w, 1);
    const float maxX = float(w - 1);
    const float maxY = float(h - 1);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const float sx = float(x) - ox;
            const float sy = float(y) - oy;
            float v = 0.0f;
            if (sx >= 0.0f && sx <= maxX && sy >= 0.0f && sy <= maxY) {
                const int x0 = int(std::floor(sx));
                const int y0 = int(std::floor(sy));
                const float fx = sx - float(x0);
                const float fy = sy - float(y0);
                const int64_t i = int64_t(y0) * w + x0;
                // bilinear; a neighbour with weight 0 is not read
                const float w00 = (1.0f - fx) * (1.0f - fy);
                const float w10 = fx * (1.0f - fy);
                const float w01 = (1.0f - fx) * fy;
                const float w11 = fx * fy;
                // On the last column or row the fraction is 0, and reading the neighbour there
                // would leave the row or the buffer.
                if (w00 != 0.0f) v = v + w00 * k[i];
                if (w10 != 0.0f) v = v + w10 * k[i + 1];
                if (w01 != 0.0f) v = v + w01 * k[i + w];
                if (w11 != 0.0f) v = v + w11 * k[i + w + 1];
            }
            out.data[int64_t(y) * w + x] = v;
        }
    }
    dst = std::move(out);
}

// Each coarse sample above share * peak marks a square around its scaled position, measured from
// the grid centres. With ratio 0.5, grow 1, 5 coarse and 9 fine columns, column 3 maps to 6 with
// reach 2 and marks columns 4 to 8.
Image supportFromCoarser(const Image& coarse, float ratio, int rows, int cols, float share, int grow) {
    Image mask(rows, cols, 1);
    const int64_t n = int64_t(rows) * cols;
    float peak = 0.0f;
    for (int64_t i = 0; i < coarse.sampleCount(); ++i) peak = std::max(peak, coarse.data[i]);
    // Without a usable coarse kernel the mask is all ones, which restricts nothing.
    if (!(peak > 0.0f) || !(ratio > 0.0f)) {
        std::fill(mask.data, mask.data + n, 1.0f);
        return mask;
    }
    std::fill(mask.data, mask.data + n, 0.0f);
    const double scale = 1.0 / double(ratio);
    // Half a coarse step on each side makes the squares of adjacent samples meet without gaps,
    // even when grow is 0.
    const double reach = 0.5 * scale + double(grow);
    const float t = share * peak;
    for (int y = 0; y < coarse.height; ++y) {
        for (int x = 0; x < coarse.width; ++x) {
            if (!(coarse.data[int64_t(y) * coarse.width + x] > t)) continue;
            const double cy = (y - coarse.height / 2) * scale + rows / 2;
            const double cx = (x - coarse.width / 2) * scale + cols / 2;
            const int y0 = std::max(0, int(std::ceil(cy - reach))), y1 = std::min(rows - 1, int(std::floor(cy + reach)));
            const int x0 = std::max(0, int(std::ceil(cx - reach))), x1 = std::min(cols - 1, int(std::floor(cx + reach)));
            for (int yy = y0; yy <= y1; ++yy)
                for (int xx = x0; xx <= x1; ++xx) mask.data[int64_t(yy) * cols + xx] = 1.0f;
        }
    }
    return mask;
}

// Both images need the same sample count. The kernel is not rescaled, so its sum may drop.
void keepOnSupport(Image& kernel, const Image& support) {
    const int64_t n = kernel.sampleCount();
    for (int64_t i = 0; i < n; ++i)
        if (!(support.data[i] > 0.0f)) kernel.data[i] = 0.0f;
}

float faintPathThreshold(const Image& kernel, float threshold, float medianShare, float lowest) {
    float peak = 0.0f;
    for (int64_t i = 0; i < kernel.sampleCount(); ++i) peak = std::max(peak, kernel.data[i]);
    if (!(peak > 0.0f) || !(medianShare > 0.0f)) return threshold;
    Image cleaned;
    cleanKernel(kernel, cleaned, threshold);
    std::vector<float> samples(cleaned.data, cleaned.data + cleaned.sampleCount());
    std::sort(samples.begin(), samples.end(), std::greater<float>());
    double total = 0.0;
    for (float s : samples) total += double(s);
    if (!(total > 0.0) || !(samples[0] > 0.0f)) return threshold;
    double reached = 0.0;
    float median = samples[0];
    // Finds the sample size at which half the mass is reached, going from the largest down: 0.4,
    // 0.2, 0.2, 0.2 gives 0.2, a share of 0.5 of the peak.
    for (float s : samples) {
        reached += double(s);
        if (reached >= 0.5 * total) {
            median = s;
            break;
        }
    }
    const double share = double(median) / double(samples[0]);
    if (share >= double(medianShare)) return threshold;
    // The cut shrinks in proportion to the share, but not below the factor lowest: threshold 0.05,
    // share 0.2, medianShare 0.4 and lowest 0.25 give 0.025.
    const double factor = std::max(double(lowest), share / double(medianShare));
    return float(double(threshold) * factor);
}

void cleanFaintPath(Image& kernel, const Image& support, float threshold, float medianShare, float lowest) {
    const float faint = faintPathThreshold(kernel, threshold, medianShare, lowest);
    if (faint < threshold) {
        // Off the support the usual threshold; the peak stays, so the
        // clean-up below at the faint one keeps the rest as it would.
        const int64_t n = kernel.sampleCount();
        float peak = 0.0f;
        for (int64_t i = 0; i < n; ++i) peak = std::max(peak, kernel.data[i]);
        const float usual = threshold * peak;
        for (int64_t i = 0; i < n; ++i)
            if (!(support.data[i] > 0.0f) && !(kernel.data[i] > usual)) kernel.data[i] = 0.0f;
    }
    // The minimum matters when lowest is above 1, which could otherwise raise the cut.
    cleanKernel(kernel, kernel, std::min(faint, threshold));
}
