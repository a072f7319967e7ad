#include "imgproc/resample.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "imgproc/colour.h"
#include "imgproc/parallel.h"

namespace {

// Taps of one dimension: for output index o, taps[o * n + j] reads input
// index index[o * n + j] with weight weight[o * n + j].
struct WeightTable {
    int taps = 0;
    std::vector<int> index;
    std::vector<float> weight;
};

// Triangle-kernel weights for resampling `inLength` samples to `outLength`
// with scale s. `widen` stretches the kernel by 1/s (both dimensions shrink);
// `interpolate` selects plain linear interpolation (some dimension grows).
WeightTable buildWeights(int inLength, int outLength, float s, bool widen, bool interpolate) {
    WeightTable table;
    const float kernelWidth = widen ? 2.0f / s : 2.0f;
    const int n = int(std::ceil(double(kernelWidth))) + 2;
    table.taps = n;
    table.index.resize(size_t(outLength) * n);
    table.weight.resize(size_t(outLength) * n);
    const float shift = (1.0f - 1.0f / s) * 0.5f;
    for (int o = 0; o < outLength; ++o) {
        // Centre of output sample o in input coordinates: (o + 0.5) / s - 0.5.
        const float u = (float(o + 1) / s + shift) - 1.0f;
        const int left = int(std::floor(u - kernelWidth * 0.5f));
        int* idx = &table.index[size_t(o) * n];
        float* w = &table.weight[size_t(o) * n];
        for (int j = 0; j < n; ++j) {
            const int i = left + j;
            const float t = u - float(i);
            float raw = interpolate ? std::max(0.0f, 1.0f - std::fabs(t))
                                    : s * std::max(0.0f, 1.0f - std::fabs(s * t));
            if (!(raw >= 0.0f)) raw = 0.0f;  // negative or NaN
            w[j] = raw;
            idx[j] = std::min(std::max(i, 0), inLength - 1);  // repeat the border sample
        }
        float sum = 0.0f;
        for (int j = 0; j < n; ++j) sum += w[j];
        for (int j = 0; j < n; ++j) w[j] = w[j] / sum;
    }
    return table;
}

// tmp(x, o) = sum_j src(x, idx[o][j]) * w[o][j], for every column x.
Image verticalPass(const Image& src, const WeightTable& t, int outHeight) {
    const int width = src.width;
    Image dst(outHeight, width, 1);
    const int n = t.taps;
#pragma omp parallel for schedule(static) if (int64_t(width) * outHeight >= kParallelSamples)
    for (int o = 0; o < outHeight; ++o) {
        float* row = dst.data + int64_t(o) * width;
        std::fill(row, row + width, 0.0f);
        for (int j = 0; j < n; ++j) {
            const float* in = src.data + int64_t(t.index[size_t(o) * n + j]) * width;
            const float w = t.weight[size_t(o) * n + j];
            for (int x = 0; x < width; ++x) row[x] += in[x] * w;
        }
    }
    return dst;
}

// out(p, y) = sum_j src(idx[p][j], y) * w[p][j], for every row y.
Image horizontalPass(const Image& src, const WeightTable& t, int outWidth) {
    const int height = src.height;
    Image dst(height, outWidth, 1);
    const int n = t.taps;
#pragma omp parallel for schedule(static) if (int64_t(outWidth) * height >= kParallelSamples)
    for (int y = 0; y < height; ++y) {
        const float* in = src.data + int64_t(y) * src.width;
        float* row = dst.data + int64_t(y) * outWidth;
        for (int p = 0; p < outWidth; ++p) {
            const int* idx = &t.index[size_t(p) * n];
            const float* w = &t.weight[size_t(p) * n];
            float sum = 0.0f;
            for (int j = 0; j < n; ++j) sum += in[idx[j]] * w[j];
            row[p] = sum;
        }
    }
    return dst;
}

}  // namespace

void resizePlane(const Image& in, int newHeight, int newWidth, Image& out) {
    const float rowScale = float(newHeight) / float(in.height);
    const float colScale = float(newWidth) / float(in.width);
    // Anti-aliasing only when the picture shrinks in both directions; linear
    // interpolation as soon as either direction grows.
    const bool widen = rowScale < 1.0f && colScale < 1.0f;
    const bool interpolate = rowScale > 1.0f || colScale > 1.0f;
    const WeightTable rows = buildWeights(in.height, newHeight, rowScale, widen, interpolate);
    const WeightTable cols = buildWeights(in.width, newWidth, colScale, widen, interpolate);
    // The direction that shrinks more goes first.
    Image result;
    if (colScale >= rowScale) {
        const Image tmp = verticalPass(in, rows, newHeight);
        result = horizontalPass(tmp, cols, newWidth);
    } else {
        const Image tmp = horizontalPass(in, cols, newWidth);
        result = verticalPass(tmp, rows, newHeight);
    }
    out = std::move(result);
}

void resize(const Image& in, int newHeight, int newWidth, Image& out) {
    if (in.channels == 1) {
        resizePlane(in, newHeight, newWidth, out);
        return;
    }
    Image* raw = nullptr;
    splitChannels(in, raw);
    const std::unique_ptr<Image[]> planes(raw);
    for (int c = 0; c < in.channels; ++c) resizePlane(planes[c], newHeight, newWidth, planes[c]);
    mergeChannels(planes.get(), in.channels, out);
}
