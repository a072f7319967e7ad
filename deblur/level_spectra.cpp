#include "deblur/level_spectra.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "deblur/kernel_estimator.h"
#include "deblur/smoothing.h"
#include "imgproc/float_sqrt.h"
#include "imgproc/parallel.h"
#include "imgproc/spatial.h"

namespace {

// The image quotient adds 2^-23 to the denominator so that it never divides by 0.
constexpr float kEpsilon = 1.1920929e-7f;

}  // namespace

void KernelEstimator::prepareLevel(const Image& picture, LevelSpectra& out) {
    imgproc::FFTEngine& fft = *engine;
    const int h = fft.rows;
    const int half = fft.halfCols();
    const int64_t n = int64_t(half) * h;

    // The difference filters' powers are products of one-dimensional ones:
    // Dx (1, -1) along the rows and Dy down the columns, Dxx = Dx^2,
    // Dyy = Dy^2 and Dxy = Dx Dy, so |Dxx|^2 = |Dx|^4 and |Dxy|^2 = |Dx|^2 |Dy|^2.
    const std::vector<double> across = imgproc::differencePower(fft.cols, half);
    const std::vector<double> down = imgproc::differencePower(h, h);
    Image power(h, half, 1);
    Image weight(h, half, 1);
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
    for (int r = 0; r < h; ++r) {
        const double y = down[size_t(r)];
        const float py = float(y), yy = float(y * y);
        float* p = power.data + int64_t(r) * half;
        float* q = weight.data + int64_t(r) * half;
        for (int c = 0; c < half; ++c) {
            const double x = across[size_t(c)];
            const float px = float(x), xx = float(x * x), xy = float(x * y);
            p[c] = px + py;
            // weight = 0.25 (|Dxy|^2 + |Dxx|^2 + |Dyy|^2) + (0.5 power + 1)
            q[c] = 0.25f * ((xy + xx) + yy) + (0.5f * p[c] + 1.0f);
        }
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
            case 2: boxMeanOfMagnitude(gx, wh, ww, ax); break;
            default: boxMeanOfMagnitude(gy, wh, ww, ay); break;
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
