#include "deblur/edge_prediction.h"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include <omp.h>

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
    uint8_t bin;
    orientationBins(&gx, &gy, 1, &bin);
    return bin;
}

namespace {

// Marks a sample whose bin the signs and sizes alone do not settle.
constexpr uint8_t kBinByAngle = 255;

// The bin of a gradient with a zero component depends only on the signs and
// on which components are zero: atan2(y, +-0) is +-pi/2 and atan2(+-0, x)
// is +-0 or +-pi whatever the other's size. Index: sign of x, of y (bits 0
// and 1), x zero, y zero (bits 2 and 3).
struct AxisBins {
    uint8_t bin[16];
    AxisBins() {
        for (int i = 0; i < 16; ++i) {
            const float x = ((i & 4) ? 0.0f : 1.0f) * ((i & 1) ? -1.0f : 1.0f);
            const float y = ((i & 8) ? 0.0f : 1.0f) * ((i & 2) ? -1.0f : 1.0f);
            bin[i] = uint8_t(orientationBinByAngle(x, y));
        }
    }
};

int axisBin(float x, float y) {
    static const AxisBins bins;
    const int index = int(std::signbit(x)) | (int(std::signbit(y)) << 1) | (int(x == 0.0f) << 2) |
                      (int(y == 0.0f) << 3);
    return bins.bin[index];
}

}  // namespace

void orientationBins(const float* gx, const float* gy, int64_t count, uint8_t* bins) {
    // Away from the bin edges (the diagonals and the vertical) and from the
    // horizontal (where a tiny negative angle may round to -0 and stay in bin
    // 0) the bin follows from the signs and from which component is larger;
    // the angle is only computed near those, where its rounding decides. The
    // margin (1e-4 of the larger component) is far above that rounding.
    // Without branches, so that the loop runs on vectors; the few samples it
    // marks are settled one by one afterwards.
    for (int64_t i = 0; i < count; ++i) {
        const float x = gx[i], y = gy[i];
        const float ax = std::fabs(x), ay = std::fabs(y);
        const float big = ax > ay ? ax : ay;
        const bool clear = (x != 0.0f) & (y != 0.0f) & (big <= 3.0e38f) & (std::fabs(ax - ay) > 1e-4f * big) &
                           (ax > 1e-4f * ay) & (ay > 1e-4f * ax);
        const int flat = ay < ax;  // within 45 degrees of the horizontal
        const int same = (x > 0.0f) == (y > 0.0f);
        // Same signs: 0 when flat, else 1; opposite signs: 3 when flat, else 2.
        const int bin = same ? 1 - flat : 2 + flat;
        bins[i] = clear ? uint8_t(bin) : kBinByAngle;
    }
    for (int64_t i = 0; i < count; ++i) {
        if (bins[i] != kBinByAngle) continue;
        const float x = gx[i], y = gy[i];
        const bool onAxis = (x == 0.0f || y == 0.0f) && !std::isnan(x) && !std::isnan(y);
        bins[i] = uint8_t(onAxis ? axisBin(x, y) : orientationBinByAngle(x, y));
    }
}

namespace {

// Bits of a float key kept by the first, counting pass of the selection: the
// sign, the exponent and the top three bits of the fraction.
constexpr int kBucketBits = 12;
constexpr int kBuckets = 1 << kBucketBits;

// A key that orders as the float does (-0 just below +0).
inline uint32_t orderedKey(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

inline int bucketOf(float v) { return int(orderedKey(v) >> (32 - kBucketBits)); }

}  // namespace

float orientationThreshold(const Image& gx, const Image& gy, const Image& values, int k) {
    const int64_t n = int64_t(gx.width) * gx.height;
    const bool parallel = n >= kParallelSamples;
    // Every value is counted into a bucket of its bin; the bucket that holds
    // the k-th largest of each bin is then the only part of it gathered and
    // selected from. The k-th largest of a bin does not depend on the order
    // of its values, so the threads' lists may be joined in any order.
    std::vector<uint8_t> binOf(static_cast<size_t>(n));
    const int threads = parallel ? std::max(1, omp_get_max_threads()) : 1;
    std::vector<std::vector<int64_t>> threadCounts(size_t(threads), std::vector<int64_t>(4 * size_t(kBuckets), 0));
#pragma omp parallel num_threads(threads) if (parallel)
    {
        int64_t* c = threadCounts[size_t(omp_get_thread_num())].data();
#pragma omp for schedule(static)
        for (int64_t block = 0; block < n; block += kBlock) {
            const int64_t end = std::min(block + kBlock, n);
            uint8_t* bin = binOf.data() + block;
            orientationBins(gx.data + block, gy.data + block, end - block, bin);
            for (int64_t i = block; i < end; ++i) ++c[bin[i - block] * kBuckets + bucketOf(values.data[i])];
        }
    }
    // In each bin, the bucket of its k-th largest value (the smallest when the
    // bin holds fewer) and that value's rank within the bucket.
    std::vector<int64_t>& counts = threadCounts[0];
    for (size_t t = 1; t < threadCounts.size(); ++t)
        for (size_t j = 0; j < counts.size(); ++j) counts[j] += threadCounts[t][j];
    int target[4] = {-1, -1, -1, -1};
    int64_t rank[4] = {0, 0, 0, 0};
    int64_t inTarget[4] = {0, 0, 0, 0};
    for (int b = 0; b < 4; ++b) {
        const int64_t* bin = counts.data() + size_t(b) * kBuckets;
        int64_t total = 0;
        for (int j = 0; j < kBuckets; ++j) total += bin[j];
        if (total == 0) continue;
        const int64_t wanted = std::min<int64_t>(std::max(k, 1), total);
        int64_t above = 0;
        for (int j = kBuckets - 1; j >= 0; --j) {
            const int64_t here = bin[j];
            if (above + here >= wanted) {
                target[b] = j;
                rank[b] = wanted - above;
                inTarget[b] = here;
                break;
            }
            above += here;
        }
    }
    threadCounts.clear();
    std::vector<std::vector<float>> lists(size_t(threads) * 4);
#pragma omp parallel num_threads(threads) if (parallel)
    {
        std::vector<float>* mine = lists.data() + 4 * omp_get_thread_num();
#pragma omp for schedule(static)
        for (int64_t i = 0; i < n; ++i) {
            const int b = binOf[size_t(i)];
            const float v = values.data[i];
            if (bucketOf(v) == target[b]) mine[b].push_back(v);
        }
    }
    float smallest = 0.0f;
    for (int b = 0; b < 4; ++b) {
        float largest = 0.0f;
        if (target[b] >= 0) {
            std::vector<float> list;
            list.reserve(size_t(inTarget[b]));
            for (int t = 0; t < threads; ++t) {
                const std::vector<float>& part = lists[size_t(4 * t + b)];
                list.insert(list.end(), part.begin(), part.end());
            }
            largest = selectLargest(list.data(), 0, int(list.size()) - 1, int(rank[b]));
        }
        smallest = b == 0 ? largest : std::min(smallest, largest);
    }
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
