#include <cstdint>
#include <utility>

#include "deblur/kernel_estimator.h"
#include "imgproc/colour.h"
#include "imgproc/parallel.h"
#include "imgproc/spatial.h"

void KernelEstimator::solveKernel(const LevelSpectra& spectra, const Image& predX, const Image& predY,
                                  float kernelWeight, Image& kernel) {
    const int kh = kernel.height;
    const int kw = kernel.width;
    const int h = predX.height;
    const int w = predX.width;
    const int64_t n = int64_t(engine->halfCols()) * h;  // half-spectrum samples
    Image px, py;
    engine->forwardReal(predX, px);
    engine->forwardReal(predY, py);

    // K = 0.5 (conj(Px) Gx + conj(Py) Gy) / ((|Px|^2 + |Py|^2) 0.5 + beta), into px
    Image& spectrum = px;
    const float* gx = spectra.gradXSpectrum.data;
    const float* gy = spectra.gradYSpectrum.data;
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
    for (int64_t i = 0; i < n; ++i) {
        const float pxr = px.data[2 * i], pxi = px.data[2 * i + 1];
        const float pyr = py.data[2 * i], pyi = py.data[2 * i + 1];
        const float gxr = gx[2 * i], gxi = gx[2 * i + 1];
        const float gyr = gy[2 * i], gyi = gy[2 * i + 1];
        const float den = ((pxr * pxr + pxi * pxi) + (pyr * pyr + pyi * pyi)) * 0.5f + kernelWeight;
        const float re = ((pxr * gxr + pxi * gxi) + pyr * gyr) + pyi * gyi;
        const float im = ((pxr * gxi - pxi * gxr) + pyr * gyi) - pyi * gyr;
        spectrum.data[2 * i] = 0.5f * re / den;
        spectrum.data[2 * i + 1] = 0.5f * im / den;
    }

    py.release();
    Image solved;
    engine->inverseReal(spectrum, solved, true);
    // Bring the origin to the kernel's centre, then keep the kernel window.
    if (int64_t(kh) * kw < n && kh <= h && kw <= w) {
        // Only the window is needed: sample (r, s) of the shifted plane is
        // (r - kh/2, s - kw/2) of the solution, taken circularly.
        Image window(kh, kw, 1);
        for (int r = 0; r < kh; ++r) {
            const int sr = ((r - kh / 2) % h + h) % h;
            for (int c = 0; c < kw; ++c) {
                const int sc = ((c - kw / 2) % w + w) % w;
                window.data[int64_t(r) * kw + c] = solved.data[int64_t(sr) * w + sc];
            }
        }
        kernel = std::move(window);
        return;
    }
    circShift(solved, kh / 2, kw / 2, solved);
    kernel = std::move(solved);
}

void KernelEstimator::updateLatent(const LevelSpectra& spectra, const Image& kernel, int height, int width,
                                   float latentWeight, Image& out) {
    (void)width;
    const int64_t n = int64_t(engine->halfCols()) * height;  // half-spectrum samples
    Image k;
    engine->kernelSpectrumReal(kernel, k);
    // L = D conj(K) Y / (|K|^2 D + G lambda)
    const float* g = spectra.gradientPower.data;
    const float* d = spectra.derivativeWeight.data;
    const float* y = spectra.blurredSpectrum.data;
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
    for (int64_t i = 0; i < n; ++i) {
        const float kr = k.data[2 * i], ki = k.data[2 * i + 1];
        const float yr = y[2 * i], yi = y[2 * i + 1];
        const float delta = d[i];
        const float den = (kr * kr + ki * ki) * delta + g[i] * latentWeight;
        k.data[2 * i] = ((ki * yi) + (yr * kr)) * delta / den;
        k.data[2 * i + 1] = ((kr * yi) - (ki * yr)) * delta / den;
    }
    engine->inverseReal(k, out, false);
}

bool KernelEstimator::latentIsStable(const Image& newSpectrum, const Image& latent) const {
    const int64_t n = int64_t(latent.width) * latent.height;
    const float scale = float(n);
    const double limit = 0.2 * double(n);
    int64_t count = 0;
    for (int64_t i = 0; i < n; ++i) {
        const float x = newSpectrum.data[i] / scale;
        const double previous = latent.data[i];
        if (x > 1.0f && previous < 0.9) ++count;
        if (x < 0.0f && previous > 0.1) ++count;
        if (double(count) > limit) return false;
    }
    return true;
}
