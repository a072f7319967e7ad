#include "imgproc/colour.h"

#include <cstring>
#include <memory>
#include <utility>

#include "imgproc/parallel.h"

namespace {

// Luma and chroma weights (JPEG-style YCbCr on the 0..1 scale).
constexpr float kYr = 0.299f, kYg = 0.587f, kYb = 0.114f;
constexpr float kCbR = 0.16874f, kCbG = 0.33126f, kCbB = 0.5f;
constexpr float kCrR = 0.5f, kCrG = 0.41869f, kCrB = 0.08131f;
// Chroma offset: 0.502 rather than 0.5, i.e. 128/255 rounded, so a grey pixel
// lands on the middle 8-bit code.
constexpr float kChromaOffset = 0.502f;
constexpr float kCrToR = 1.402f;
constexpr float kCbToG = 0.34414f, kCrToG = 0.71414f;
constexpr float kCbToB = 1.772f;

// One pixel from luminance and chroma back to RGB.
inline void toRgb(float y, float cb, float cr, float* dst) {
    dst[0] = (cr - kChromaOffset) * kCrToR + y;
    dst[1] = (y - (cb - kChromaOffset) * kCbToG) - (cr - kChromaOffset) * kCrToG;
    dst[2] = (cb - kChromaOffset) * kCbToB + y;
}

// lo <= v <= hi; a NaN fails the first comparison and becomes lo.
inline float clampSample(float v, float lo, float hi) {
    const float t = lo <= v ? v : lo;
    return t <= hi ? t : hi;
}

}  // namespace

void rgbToYCbCr(const Image& in, Image& out) {
    Image result(in.height, in.width, in.channels);
    const int64_t pixels = int64_t(in.width) * in.height;
    const int stride = in.channels;
#pragma omp parallel for schedule(static) if (pixels >= kParallelSamples)
    for (int64_t i = 0; i < pixels; ++i) {
        const float* src = in.data + i * stride;
        float* dst = result.data + i * stride;
        const float r = src[0], g = src[1], b = src[2];
        // The order of the additions is part of the result; keep it.
        dst[0] = (g * kYg + r * kYr) + b * kYb;
        dst[1] = (b * kCbB - (g * kCbG + r * kCbR)) + kChromaOffset;
        dst[2] = ((r * kCrR - g * kCrG) - b * kCrB) + kChromaOffset;
    }
    result.flag = 1;
    out = std::move(result);
}

void yCbCrToRgb(const Image& in, Image& out) {
    Image result(in.height, in.width, in.channels);
    const int64_t pixels = int64_t(in.width) * in.height;
    const int stride = in.channels;
#pragma omp parallel for schedule(static) if (pixels >= kParallelSamples)
    for (int64_t i = 0; i < pixels; ++i) {
        const float* src = in.data + i * stride;
        float* dst = result.data + i * stride;
        toRgb(src[0], src[1], src[2], dst);
    }
    out = std::move(result);
}

void splitChannels(const Image& in, Image*& channelsOut) {
    const int count = in.channels;
    // Held by a smart pointer until complete so a failed allocation leaks nothing.
    std::unique_ptr<Image[]> list(new Image[size_t(count)]);
    const int64_t pixels = int64_t(in.width) * in.height;
    for (int c = 0; c < count; ++c) {
        Image plane(in.height, in.width, 1);
        const float* src = in.data + c;
#pragma omp parallel for schedule(static) if (pixels >= kParallelSamples)
        for (int64_t i = 0; i < pixels; ++i) plane.data[i] = src[i * count];
        list[c] = std::move(plane);
    }
    channelsOut = list.release();
}

void mergeChannels(const Image* list, int count, Image& out) {
    Image result(list[0].height, list[0].width, count);
    const int64_t pixels = int64_t(result.width) * result.height;
    for (int c = 0; c < count; ++c) {
        const float* src = list[c].data;
        float* dst = result.data + c;
#pragma omp parallel for schedule(static) if (pixels >= kParallelSamples)
        for (int64_t i = 0; i < pixels; ++i) dst[i * count] = src[i];
    }
    out = std::move(result);
}

void crop(const Image& in, int top, int bottom, int left, int right, Image& out) {
    const int newWidth = in.width - left - right;
    const int newHeight = in.height - top - bottom;
    Image result(newHeight, newWidth, in.channels);
    const size_t rowSamples = size_t(newWidth) * size_t(in.channels);
#pragma omp parallel for schedule(static) if (int64_t(newHeight) * newWidth >= kParallelSamples)
    for (int y = 0; y < newHeight; ++y) {
        const float* src = in.data + (int64_t(y + top) * in.width + left) * in.channels;
        if (rowSamples) std::memcpy(result.data + int64_t(y) * rowSamples, src, rowSamples * sizeof(float));
    }
    out = std::move(result);
}

void clamp(const Image& in, Image& out, float lo, float hi) {
    Image result(in.height, in.width, in.channels);
    const int64_t n = in.sampleCount();
    const float* src = in.data;
    float* dst = result.data;
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
    for (int64_t i = 0; i < n; ++i) {
        // A NaN becomes lo, so the result is always inside [lo, hi] (later
        // steps index tables with it).
        dst[i] = clampSample(src[i], lo, hi);
    }
    out = std::move(result);
}

void mergeToRgb(const Image* list, int count, float lo, float hi, Image& out) {
    Image result(list[0].height, list[0].width, count);
    const int64_t pixels = int64_t(result.width) * result.height;
    // One pass over the picture: each pixel gathered, converted and clamped
    // while it is at hand.
    if (count == 3) {
        const float *y = list[0].data, *cb = list[1].data, *cr = list[2].data;
#pragma omp parallel for schedule(static) if (pixels >= kParallelSamples)
        for (int64_t i = 0; i < pixels; ++i) {
            float* dst = result.data + i * 3;
            toRgb(y[i], cb[i], cr[i], dst);
            dst[0] = clampSample(dst[0], lo, hi);
            dst[1] = clampSample(dst[1], lo, hi);
            dst[2] = clampSample(dst[2], lo, hi);
        }
    } else {
#pragma omp parallel for schedule(static) if (pixels >= kParallelSamples)
        for (int64_t i = 0; i < pixels; ++i)
            for (int c = 0; c < count; ++c) result.data[i * count + c] = clampSample(list[c].data[i], lo, hi);
    }
    out = std::move(result);
}
