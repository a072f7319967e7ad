#include "deblur/edge_prediction.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cmath>
#include <functional>
#include <vector>

#include "deblur/smoothing.h"
#include "imgproc/float_sqrt.h"
#include "imgproc/parallel.h"
#include "imgproc/spatial.h"

namespace {

// Upper bounds of the orientation bins 0..2 (angles folded into [0, pi]).
constexpr float kQuarterPi = 0.7853982f;
constexpr float kHalfPi = 1.5707964f;
constexpr float kThreeQuarterPi = 2.3561945f;
constexpr float kPi = 3.1415927f;

// Samples handled together by one thread: squares first, then their roots.
constexpr int64_t kBlock = 4096;

// Most stretches a plane is cut into when its samples are sorted into bins.
constexpr int64_t kMaxStretches = 64;

// Largest usefulness threshold a level starts with.
constexpr float kMaxUsefulnessThreshold = 0.05f;

}  // namespace

float selectLargest(float* values, int first, int last, int k) {
    if (last < first) return 0.0f;
    float* begin = values + first;
    float* end = values + last + 1;
    const int count = last - first + 1;
    if (count < k) return *std::min_element(begin, end);
    const int index = std::max(k, 1) - 1;
    std::nth_element(begin, begin + index, end, std::greater<float>());
    return begin[index];
}

int orientationBinByAngle(float gx, float gy) {
    float a = float(std::atan2(double(gy), double(gx)));
    if (a < 0.0f) a = a + kPi;
    return a < kQuarterPi ? 0 : (a < kHalfPi ? 1 : (a < kThreeQuarterPi ? 2 : 3));
}

int orientationBin(float gx, float gy) {
    // Away from the bin edges (the diagonals and the vertical) and from the
    // horizontal (where a tiny negative angle may round to -0 and stay in bin
    // 0) the bin follows from the signs and from which component is larger;
    // the angle is only computed near those, where its rounding decides. The
    // margin (1e-4 of the larger component) is far above that rounding.
    const float ax = std::fabs(gx), ay = std::fabs(gy);
    const float big = ax > ay ? ax : ay;
    const bool clear = gx != 0.0f && gy != 0.0f && big <= 3.0e38f && std::fabs(ax - ay) > 1e-4f * big &&
                       ax > 1e-4f * ay && ay > 1e-4f * ax;
    if (!clear) return orientationBinByAngle(gx, gy);
    const bool flat = ay < ax;  // within 45 degrees of the horizontal
    if ((gx > 0.0f) == (gy > 0.0f)) return flat ? 0 : 1;
    return flat ? 3 : 2;
}

float orientationThreshold(const Image& gx, const Image& gy, const Image& values, int k) {
    const int64_t n = int64_t(gx.width) * gx.height;
    // Bin of every pixel, then the values gathered bin after bin into one
    // scratch list. The k-th largest of a bin does not depend on the order
    // within it.
    // The plane is cut into stretches: each counts its bins, and then fills
    // its own part of every bin, so the list comes out in plane order.
    std::vector<uint8_t> binOf(static_cast<size_t>(n));
    const int64_t stretches = std::max<int64_t>(1, std::min<int64_t>(kMaxStretches, n / kBlock));
    std::vector<std::array<int64_t, 4>> stretchCounts(static_cast<size_t>(stretches));
    auto stretchBegin = [&](int64_t s) { return n / stretches * s + std::min(s, n % stretches); };
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
    for (int64_t s = 0; s < stretches; ++s) {
        std::array<int64_t, 4> c = {0, 0, 0, 0};
        const int64_t end = stretchBegin(s + 1);
        for (int64_t i = stretchBegin(s); i < end; ++i) {
            const int b = orientationBin(gx.data[i], gy.data[i]);
            binOf[size_t(i)] = uint8_t(b);
            ++c[size_t(b)];
        }
        stretchCounts[size_t(s)] = c;
    }
    int64_t counts[4] = {0, 0, 0, 0};
    for (const std::array<int64_t, 4>& c : stretchCounts)
        for (int b = 0; b < 4; ++b) counts[b] += c[size_t(b)];
    int64_t start[4] = {0, counts[0], counts[0] + counts[1], counts[0] + counts[1] + counts[2]};
    std::vector<float> list(static_cast<size_t>(n) + 1);
    // Where each stretch starts writing in each bin.
    {
        std::array<int64_t, 4> next = {start[0], start[1], start[2], start[3]};
        for (std::array<int64_t, 4>& c : stretchCounts) {
            const std::array<int64_t, 4> count = c;
            c = next;
            for (int b = 0; b < 4; ++b) next[size_t(b)] += count[size_t(b)];
        }
    }
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
    for (int64_t s = 0; s < stretches; ++s) {
        std::array<int64_t, 4> fill = stretchCounts[size_t(s)];
        const int64_t end = stretchBegin(s + 1);
        for (int64_t i = stretchBegin(s); i < end; ++i) list[size_t(fill[binOf[size_t(i)]]++)] = values.data[i];
    }
    // The four selections work on separate ranges of the list.
    float largest[4];
#pragma omp parallel for schedule(dynamic, 1) if (n >= kParallelSamples)
    for (int b = 0; b < 4; ++b)
        largest[b] = selectLargest(list.data(), int(start[b]), int(start[b] + counts[b] - 1), k);
    float smallest = 0.0f;
    for (int b = 0; b < 4; ++b) smallest = b == 0 ? largest[b] : std::min(smallest, largest[b]);
    return smallest;
}

void predictEdges(PredictionParams& params, const Image& latent, const Image& usefulness,
                  Image& predX, Image& predY) {
    const int w = latent.width;
    const int h = latent.height;
    const int64_t n = int64_t(w) * h;

    // Only the sharpened picture's gradients are kept.
    Image sx, sy;
    {
        Image sharp;
        gaussianBlur(latent, params.smoothSigma, sharp);
        shockFilter(sharp, params.shockIterations, params.shockStep, params.shockScale, sharp);
        forwardDiff(sharp, sx, sy);
    }

    if (params.usefulnessThreshold < -10.0f) {
        const int m = std::max(params.blurHeight, params.blurWidth);
        const float g = float(std::sqrt(double((float(n) / float(params.blurHeight)) / float(params.blurWidth))));
        const float mf = float(m);
        const int count = int(std::trunc(double(((g * params.edgeCountFactor) * mf) * mf) + 0.5));
        // The latent image's own gradients give the orientations here; they
        // are needed for nothing else.
        Image lx, ly;
        forwardDiff(latent, lx, ly);
        const float t = orientationThreshold(lx, ly, usefulness, count);
        params.usefulnessThreshold = t < kMaxUsefulnessThreshold ? t : kMaxUsefulnessThreshold;
    }

    // M = sqrt(sx^2 + sy^2), 0 where the pixel is not useful
    const float usefulnessThreshold = params.usefulnessThreshold;
    if (params.magnitudeThreshold > 0.0f) {
        // The threshold is known: each block's magnitudes are used at once
        // and the plane of them is never made.
        const float threshold = params.magnitudeThreshold;
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
        for (int64_t block = 0; block < n; block += kBlock) {
            const int64_t end = std::min(block + kBlock, n);
            float m[kBlock];
            for (int64_t i = block; i < end; ++i) m[i - block] = sx.data[i] * sx.data[i] + sy.data[i] * sy.data[i];
            sqrtAsDouble(m, m, end - block);
            for (int64_t i = block; i < end; ++i) {
                const float magnitude = usefulness.data[i] < usefulnessThreshold ? 0.0f : m[i - block];
                if (!(magnitude > threshold)) {
                    sx.data[i] = 0.0f;
                    sy.data[i] = 0.0f;
                }
            }
        }
        predX = std::move(sx);
        predY = std::move(sy);
        return;
    }
    Image magnitude(h, w, 1);
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
    for (int64_t block = 0; block < n; block += kBlock) {
        const int64_t end = std::min(block + kBlock, n);
        for (int64_t i = block; i < end; ++i) magnitude.data[i] = sx.data[i] * sx.data[i] + sy.data[i] * sy.data[i];
        sqrtAsDouble(magnitude.data + block, magnitude.data + block, end - block);
        for (int64_t i = block; i < end; ++i)
            if (usefulness.data[i] < usefulnessThreshold) magnitude.data[i] = 0.0f;
    }

    params.magnitudeThreshold = orientationThreshold(sx, sy, magnitude, 2 * params.blurHeight);

    // Keep the sharpened gradients only where the masked magnitude is above
    // the threshold (in place: they become the prediction).
    const float threshold = params.magnitudeThreshold;
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
    for (int64_t i = 0; i < n; ++i) {
        if (!(magnitude.data[i] > threshold)) {
            sx.data[i] = 0.0f;
            sy.data[i] = 0.0f;
        }
    }
    magnitude.release();
    predX = std::move(sx);
    predY = std::move(sy);
}
