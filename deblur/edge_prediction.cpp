#include "deblur/edge_prediction.h"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <functional>
#include <vector>

#include "deblur/smoothing.h"
#include "imgproc/spatial.h"

namespace {

// Upper bounds of the orientation bins 0..2 (angles folded into [0, pi]).
constexpr float kQuarterPi = 0.7853982f;
constexpr float kHalfPi = 1.5707964f;
constexpr float kThreeQuarterPi = 2.3561945f;
constexpr float kPi = 3.1415927f;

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

float orientationThreshold(const Image& gx, const Image& gy, const Image& values, int k) {
    const int64_t n = int64_t(gx.width) * gx.height;
    // Bin of every pixel, then the values gathered bin after bin into one scratch list.
    std::vector<uint8_t> binOf(static_cast<size_t>(n));
    int64_t counts[4] = {0, 0, 0, 0};
    for (int64_t i = 0; i < n; ++i) {
        float a = float(std::atan2(double(gy.data[i]), double(gx.data[i])));
        if (a < 0.0f) a = a + kPi;
        const int bin = a < kQuarterPi ? 0 : (a < kHalfPi ? 1 : (a < kThreeQuarterPi ? 2 : 3));
        binOf[size_t(i)] = uint8_t(bin);
        ++counts[bin];
    }
    int64_t start[4] = {0, counts[0], counts[0] + counts[1], counts[0] + counts[1] + counts[2]};
    std::vector<float> list(static_cast<size_t>(n) + 1);
    int64_t fill[4] = {start[0], start[1], start[2], start[3]};
    for (int64_t i = 0; i < n; ++i) list[size_t(fill[binOf[size_t(i)]]++)] = values.data[i];
    float smallest = 0.0f;
    for (int b = 0; b < 4; ++b) {
        const float t = selectLargest(list.data(), int(start[b]), int(start[b] + counts[b] - 1), k);
        smallest = b == 0 ? t : std::min(smallest, t);
    }
    return smallest;
}

void predictEdges(PredictionParams& params, const Image& latent, const Image& usefulness,
                  Image& predX, Image& predY) {
    const int w = latent.width;
    const int h = latent.height;
    const int64_t n = int64_t(w) * h;

    Image sharp;
    gaussianBlur(latent, params.smoothSigma, sharp);
    shockFilter(sharp, params.shockIterations, params.shockStep, params.shockScale, sharp);
    Image sx, sy;
    forwardDiff(sharp, sx, sy);
    // The latent image's own gradients, for the orientations of the usefulness threshold.
    Image lx, ly;
    forwardDiff(latent, lx, ly);

    // M = sqrt(sx^2 + sy^2)
    Image magnitude(h, w, 1);
    for (int64_t i = 0; i < n; ++i)
        magnitude.data[i] = float(std::sqrt(double(sx.data[i] * sx.data[i] + sy.data[i] * sy.data[i])));

    if (params.usefulnessThreshold < -10.0f) {
        const int m = std::max(params.blurHeight, params.blurWidth);
        const float g = float(std::sqrt(double((float(n) / float(params.blurHeight)) / float(params.blurWidth))));
        const float mf = float(m);
        const int count = int(std::trunc(double(((g * params.edgeCountFactor) * mf) * mf) + 0.5));
        const float t = orientationThreshold(lx, ly, usefulness, count);
        params.usefulnessThreshold = t < kMaxUsefulnessThreshold ? t : kMaxUsefulnessThreshold;
    }

    for (int64_t i = 0; i < n; ++i)
        if (usefulness.data[i] < params.usefulnessThreshold) magnitude.data[i] = 0.0f;

    if (!(params.magnitudeThreshold > 0.0f))
        params.magnitudeThreshold = orientationThreshold(sx, sy, magnitude, 2 * params.blurHeight);

    // Keep the sharpened gradients only where the masked magnitude is above the threshold.
    Image outX(h, w, 1), outY(h, w, 1);
    const float threshold = params.magnitudeThreshold;
    for (int64_t i = 0; i < n; ++i) {
        const bool keep = magnitude.data[i] > threshold;
        outX.data[i] = keep ? sx.data[i] : 0.0f;
        outY.data[i] = keep ? sy.data[i] : 0.0f;
    }
    predX = std::move(outX);
    predY = std::move(outY);
}
