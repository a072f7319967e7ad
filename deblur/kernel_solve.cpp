#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "deblur/kernel_estimator.h"
#include "deblur/kernel_cleanup.h"
#include "deblur/trace.h"
#include "imgproc/colour.h"
#include "imgproc/parallel.h"
#include "imgproc/spatial.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// The kh x kw window around the origin of a plane laid out as wrapKernel lays
// out kernels: sample (r, s) of the window is (r - kh/2, s - kw/2) of the
// plane, taken circularly.
void cropAroundOrigin(const Image& plane, int kh, int kw, Image& window) {
    const int h = plane.height, w = plane.width;
    window = Image(kh, kw, 1);
    for (int r = 0; r < kh; ++r) {
        const int sr = ((r - kh / 2) % h + h) % h;
        for (int c = 0; c < kw; ++c) {
            const int sc = ((c - kw / 2) % w + w) % w;
            window.data[int64_t(r) * kw + c] = plane.data[int64_t(sr) * w + sc];
        }
    }
}

}  // namespace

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
    // With dataSmoothing both sides of the data are smoothed alike: the
    // products of their spectra weighted by the Gaussian's squared response,
    // which falls apart into a row and a column factor (all 1 without it,
    // which leaves every sum as it was).
    const int halfCols = engine->halfCols();
    std::vector<float> rowWeight(static_cast<size_t>(h), 1.0f), colWeight(static_cast<size_t>(halfCols), 1.0f);
    if (options.dataSmoothing > 0.0f) {
        const double a = 4.0 * kPi * kPi * double(options.dataSmoothing) * options.dataSmoothing;
        for (int r = 0; r < h; ++r) {
            const double v = double(r <= h / 2 ? r : r - h) / h;
            rowWeight[size_t(r)] = float(std::exp(-a * v * v));
        }
        for (int c = 0; c < halfCols; ++c) {
            const double u = double(c) / w;
            colWeight[size_t(c)] = float(std::exp(-a * u * u));
        }
    }
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < halfCols; ++c) {
            const int64_t i = int64_t(r) * halfCols + c;
            const float g = rowWeight[size_t(r)] * colWeight[size_t(c)];
            const float pxr = px.data[2 * i], pxi = px.data[2 * i + 1];
            const float pyr = py.data[2 * i], pyi = py.data[2 * i + 1];
            const float gxr = gx[2 * i], gxi = gx[2 * i + 1];
            const float gyr = gy[2 * i], gyi = gy[2 * i + 1];
            const float den = g * ((pxr * pxr + pxi * pxi) + (pyr * pyr + pyi * pyi)) * 0.5f + kernelWeight;
            const float re = g * (((pxr * gxr + pxi * gxi) + pyr * gyr) + pyi * gyi);
            const float im = g * (((pxr * gxi - pxi * gxr) + pyr * gyi) - pyi * gyr);
            spectrum.data[2 * i] = 0.5f * re / den;
            spectrum.data[2 * i + 1] = 0.5f * im / den;
        }
    }

    py.release();
    Image solved;
    engine->inverseReal(spectrum, solved, true);
    // Bring the origin to the kernel's centre, then keep the kernel window.
    if (int64_t(kh) * kw < n && kh <= h && kw <= w) {
        // Only the window is needed.
        cropAroundOrigin(solved, kh, kw, kernel);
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

namespace {

// Sets the samples of a rows x cols plane outside rows top .. rows - 1 - top
// and columns left .. cols - 1 - left to 0.
void keepInside(Image& plane, int top, int left) {
    const int h = plane.height, w = plane.width;
#pragma omp parallel for schedule(static) if (int64_t(h) * w >= kParallelSamples)
    for (int r = 0; r < h; ++r) {
        float* row = plane.data + int64_t(r) * w;
        if (r < top || r >= h - top) {
            std::fill(row, row + w, 0.0f);
            continue;
        }
        std::fill(row, row + std::min(left, w), 0.0f);
        if (w - left > left) std::fill(row + (w - left), row + w, 0.0f);
    }
}

double dot(const Image& a, const Image& b) {
    double sum = 0.0;
    for (int64_t i = 0; i < a.sampleCount(); ++i) sum += double(a.data[i]) * b.data[i];
    return sum;
}

}  // namespace

void KernelEstimator::solveKernelInside(const LevelSpectra& spectra, const Image& predX, const Image& predY,
                                        float kernelWeight, int steps, Image& kernel, const Image* support) {
    const int kh = kernel.height;
    const int kw = kernel.width;
    const int h = predX.height;
    const int w = predX.width;
    // Samples whose blur reaches over no edge of the picture (and the last
    // row and column, where the pictures' differences are 0).
    const int top = kh / 2 + 1, left = kw / 2 + 1;
    if (2 * top >= h || 2 * left >= w) return;
    const int64_t n = int64_t(engine->halfCols()) * h;
    Image px, py;
    engine->forwardReal(predX, px);
    engine->forwardReal(predY, py);

    // acc += 0.5 conj(P_d) spectrum
    Image acc(h, engine->halfCols(), 2), t(h, engine->halfCols(), 2), ks, plane, spectrum;
    auto addCorrelation = [&](const float* p) {
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
        for (int64_t i = 0; i < n; ++i) {
            acc.data[2 * i] += 0.5f * (p[2 * i] * spectrum.data[2 * i] + p[2 * i + 1] * spectrum.data[2 * i + 1]);
            acc.data[2 * i + 1] += 0.5f * (p[2 * i] * spectrum.data[2 * i + 1] - p[2 * i + 1] * spectrum.data[2 * i]);
        }
    };
    // 0.5 sum_d P_d^T M g_d, cropped to the window.
    Image b;
    std::fill(acc.data, acc.data + 2 * n, 0.0f);
    for (int d = 0; d < 2; ++d) {
        plane = d == 0 ? spectra.gradX : spectra.gradY;
        keepInside(plane, top, left);
        engine->forwardReal(plane, spectrum);
        addCorrelation((d == 0 ? px : py).data);
    }
    engine->inverseReal(acc, plane, true);
    cropAroundOrigin(plane, kh, kw, b);
    // out = 0.5 sum_d P_d^T M P_d k + weight k on the window.
    auto apply = [&](const Image& k, Image& out) {
        engine->kernelSpectrumReal(k, ks);
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
        for (int64_t i = 0; i < 2 * n; ++i) acc.data[i] = 0.0f;
        for (int d = 0; d < 2; ++d) {
            const float* p = (d == 0 ? px : py).data;
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
            for (int64_t i = 0; i < n; ++i) {
                t.data[2 * i] = p[2 * i] * ks.data[2 * i] - p[2 * i + 1] * ks.data[2 * i + 1];
                t.data[2 * i + 1] = p[2 * i] * ks.data[2 * i + 1] + p[2 * i + 1] * ks.data[2 * i];
            }
            engine->inverseReal(t, plane, true);
            keepInside(plane, top, left);
            engine->forwardReal(plane, spectrum);
            addCorrelation(p);
        }
        engine->inverseReal(acc, plane, true);
        cropAroundOrigin(plane, kh, kw, out);
        for (int64_t i = 0; i < out.sampleCount(); ++i) out.data[i] += kernelWeight * k.data[i];
    };
    // Conjugate gradients from the given kernel.
    Image q, res(kh, kw, 1), dir(kh, kw, 1);
    // On a support the steps solve the system restricted to its samples:
    // the residual is kept on it, so are the directions and the kernel.
    auto restrict = [&](Image& v) {
        if (support != nullptr) keepOnSupport(v, *support);
    };
    restrict(kernel);
    apply(kernel, q);
    for (int64_t i = 0; i < res.sampleCount(); ++i) res.data[i] = b.data[i] - q.data[i];
    restrict(res);
    std::copy(res.data, res.data + res.sampleCount(), dir.data);
    double rr = dot(res, res);
    for (int step = 0; step < steps && rr > 0.0; ++step) {
        // Six transforms of the whole picture a step: a cancel need not wait for all of them.
        throwIfCancelled();
        apply(dir, q);
        const double pq = dot(dir, q);
        if (!(pq > 0.0)) break;
        const float a = float(rr / pq);
        restrict(q);
        for (int64_t i = 0; i < res.sampleCount(); ++i) {
            kernel.data[i] += a * dir.data[i];
            res.data[i] -= a * q.data[i];
        }
        const double next = dot(res, res);
        const float mix = float(next / rr);
        rr = next;
        for (int64_t i = 0; i < dir.sampleCount(); ++i) dir.data[i] = res.data[i] + mix * dir.data[i];
    }
}
