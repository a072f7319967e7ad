#include "deblur/level_spectra.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>

#include "deblur/kernel_estimator.h"
#include "deblur/smoothing.h"
#include "imgproc/float_sqrt.h"
#include "imgproc/parallel.h"
#include "imgproc/spatial.h"

namespace {

// A small 1-channel filter from its samples, row by row.
Image filter(int height, int width, std::initializer_list<float> samples) {
    Image f(height, width, 1);
    int i = 0;
    for (const float s : samples) f.data[i++] = s;
    return f;
}

// The image quotient adds 2^-23 to the denominator so that it never divides by 0.
constexpr float kEpsilon = 1.1920929e-7f;

}  // namespace

void KernelEstimator::prepareLevel(const Image& picture, LevelSpectra& out) {
    imgproc::FFTEngine& fft = *engine;
    const int h = fft.rows;
    const int half = fft.halfCols();
    const int64_t n = int64_t(half) * h;

    Image dx, dy;
    fft.kernelSpectrumReal(filter(1, 3, {1, -1, 0}), dx);
    fft.kernelSpectrumReal(filter(3, 1, {1, -1, 0}), dy);
    Image power(h, half, 1);
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
    for (int64_t i = 0; i < n; ++i) {
        const float* a = dx.data + 2 * i;
        const float* b = dy.data + 2 * i;
        power.data[i] = (a[0] * a[0] + a[1] * a[1]) + (b[0] * b[0] + b[1] * b[1]);
    }

    Image dxx, dyy, dxy;
    fft.kernelSpectrumReal(filter(1, 5, {1, -2, 1, 0, 0}), dxx);
    fft.kernelSpectrumReal(filter(5, 1, {1, -2, 1, 0, 0}), dyy);
    fft.kernelSpectrumReal(filter(3, 3, {1, -1, 0, -1, 1, 0, 0, 0, 0}), dxy);
    Image weight(h, half, 1);
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
    for (int64_t i = 0; i < n; ++i) {
        const float* a = dxx.data + 2 * i;
        const float* b = dyy.data + 2 * i;
        const float* c = dxy.data + 2 * i;
        const float xx = a[0] * a[0] + a[1] * a[1];
        const float yy = b[0] * b[0] + b[1] * b[1];
        const float xy = c[0] * c[0] + c[1] * c[1];
        // weight = 0.25 (|Dxy|^2 + |Dxx|^2 + |Dyy|^2) + (0.5 power + 1)
        weight.data[i] = 0.25f * ((xy + xx) + yy) + (0.5f * power.data[i] + 1.0f);
    }

    LevelSpectra s;
    s.gradientPower = std::move(power);
    s.derivativeWeight = std::move(weight);
    fft.forwardReal(picture, s.blurredSpectrum);
    forwardDiff(picture, s.gradX, s.gradY);
    fft.forwardReal(s.gradX, s.gradXSpectrum);
    fft.forwardReal(s.gradY, s.gradYSpectrum);
    out = std::move(s);
}

int usefulnessWindow(int kernelSide) {
    int side = int(std::trunc(0.6 * double(kernelSide)));
    if (side % 2 == 0) ++side;
    return side;
}

Image edgeUsefulness(const LevelSpectra& spectra, int kernelHeight, int kernelWidth) {
    const int wh = usefulnessWindow(kernelHeight);
    const int ww = usefulnessWindow(kernelWidth);
    const Image& gx = spectra.gradX;
    const Image& gy = spectra.gradY;
    Image mx, my, ax, ay;
    // Four independent means; the summed-area table inside each is one
    // sequential chain, so they run side by side.
#pragma omp parallel for schedule(dynamic, 1) if (gx.sampleCount() >= kParallelSamples)
    for (int job = 0; job < 4; ++job) {
        switch (job) {
            case 0: boxMean(gx, wh, ww, mx); break;
            case 1: boxMean(gy, wh, ww, my); break;
            case 2: boxMean(gx.abs(), wh, ww, ax); break;
            default: boxMean(gy.abs(), wh, ww, ay); break;
        }
    }
    Image out(gx.height, gx.width, 1);
    const int64_t n = gx.sampleCount();
    // usefulness = sqrt(mx^2 + my^2) / (sqrt(ax^2 + ay^2) + 1), roots in double
    constexpr int64_t kBlock = 4096;
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
    for (int64_t block = 0; block < n; block += kBlock) {
        const int64_t end = std::min(block + kBlock, n);
        float num[kBlock], den[kBlock];
        for (int64_t i = block; i < end; ++i) {
            num[i - block] = mx.data[i] * mx.data[i] + my.data[i] * my.data[i];
            den[i - block] = ax.data[i] * ax.data[i] + ay.data[i] * ay.data[i];
        }
        sqrtAsDouble(num, num, end - block);
        sqrtAsDouble(den, den, end - block);
        for (int64_t i = block; i < end; ++i) out.data[i] = num[i - block] / ((den[i - block] + 1.0f) + kEpsilon);
    }
    return out;
}
