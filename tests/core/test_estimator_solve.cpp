// Kernel solve, latent update and the stopping test, against direct
// circular convolution sums.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "deblur/kernel_estimator.h"
#include "internals_access.h"
#include "imgproc/fft_engine.h"

namespace {

Image randomImage(int h, int w, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    Image img(h, w, 1);
    for (int64_t i = 0; i < img.sampleCount(); ++i) img.data[i] = u(rng);
    return img;
}

// Circular convolution by the direct sum, kernel centred on its middle sample:
// out(x, y) = sum k(s, r) in(x - (s - cs), y - (r - cr)).
Image circularConvolve(const Image& in, const Image& k) {
    const int h = in.height, w = in.width;
    const int cr = k.height / 2, cs = k.width / 2;
    Image out(h, w, 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double sum = 0;
            for (int r = 0; r < k.height; ++r)
                for (int s = 0; s < k.width; ++s) {
                    const int sx = ((x - (s - cs)) % w + w) % w;
                    const int sy = ((y - (r - cr)) % h + h) % h;
                    sum += double(k.at(s, r)) * in.at(sx, sy);
                }
            out.at(x, y) = float(sum);
        }
    return out;
}

OwnedKernelEstimator estimatorFor(int h, int w) {
    auto est = makeOwnedKernelEstimator(Image(h, w, 1), 3, 3, 1, true);
    est->engine.reset(imgproc::EngineRegistry::instance().createEngine("FFTW", h, w));
    return est;
}

Image asymmetricKernel() {
    // 5 rows x 7 columns, off-centre mass so that a flip or shift would show.
    Image k(5, 7, 1);
    for (int i = 0; i < 35; ++i) k.data[i] = 0.0f;
    k.at(3, 2) = 0.4f;
    k.at(4, 2) = 0.2f;
    k.at(5, 3) = 0.15f;
    k.at(1, 1) = 0.1f;
    k.at(6, 4) = 0.1f;
    k.at(2, 0) = 0.05f;
    return k;
}

// An estimator of h x w, the asymmetric kernel and two random predictions.
struct KernelCase {
    OwnedKernelEstimator est;
    Image k, px, py;
};

KernelCase kernelCase(int h, int w) {
    return {estimatorFor(h, w), asymmetricKernel(), randomImage(h, w, 1), randomImage(h, w, 2)};
}

}  // namespace

TEST(EstimatorSolve, KernelFromExactGradients) {
    const int h = 24, w = 20;
    const KernelCase c = kernelCase(h, w);
    LevelSpectra s;
    c.est->engine->forwardReal(circularConvolve(c.px, c.k), s.gradXSpectrum);
    c.est->engine->forwardReal(circularConvolve(c.py, c.k), s.gradYSpectrum);
    Image kernel(5, 7, 1);
    c.est->solveKernel(s, c.px, c.py, 1e-4f, kernel);
    ASSERT_EQ(7, kernel.width);
    ASSERT_EQ(5, kernel.height);
    ASSERT_EQ(1, kernel.channels);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x) EXPECT_NEAR(c.k.at(x, y), kernel.at(x, y), 1e-3) << x << "," << y;
}

TEST(EstimatorSolve, ZeroPredictionsGiveAZeroKernel) {
    const int h = 16, w = 12;
    auto est = estimatorFor(h, w);
    Image zero(h, w, 1);
    for (int i = 0; i < h * w; ++i) zero.data[i] = 0.0f;
    LevelSpectra s;
    est->engine->forwardReal(randomImage(h, w, 3), s.gradXSpectrum);
    est->engine->forwardReal(randomImage(h, w, 4), s.gradYSpectrum);
    Image kernel(3, 5, 1);
    est->solveKernel(s, zero, zero, 40.0f, kernel);
    ASSERT_EQ(5, kernel.width);
    ASSERT_EQ(3, kernel.height);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(0.0f, kernel.data[i]);
}

// Smoothing the predicted gradients and the picture's alike leaves the
// kernel that maps the one onto the other: exact data still give it.
TEST(EstimatorSolve, SmoothedDataKeepsAnExactKernel) {
    const int h = 24, w = 20;
    KernelCase c = kernelCase(h, w);
    c.est->options.dataSmoothing = 0.5f;
    LevelSpectra s;
    c.est->engine->forwardReal(circularConvolve(c.px, c.k), s.gradXSpectrum);
    c.est->engine->forwardReal(circularConvolve(c.py, c.k), s.gradYSpectrum);
    Image kernel(5, 7, 1);
    c.est->solveKernel(s, c.px, c.py, 1e-4f, kernel);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x) EXPECT_NEAR(c.k.at(x, y), kernel.at(x, y), 1e-3) << x << "," << y;
}

TEST(EstimatorSolve, LatentUpdateUndoesAKnownBlur) {
    const int h = 18, w = 22;
    auto est = estimatorFor(h, w);
    Image k(3, 3, 1);
    const float taps[] = {0, 0, 0, 0, 0.6f, 0.3f, 0, 0.1f, 0};  // invertible: |K| >= 0.2
    for (int i = 0; i < 9; ++i) k.data[i] = taps[i];
    const Image sharp = randomImage(h, w, 5);
    const Image blurred = circularConvolve(sharp, k);
    LevelSpectra s;
    est->prepareLevel(blurred, s);
    Image latent;
    est->updateLatent(s, k, h, w, 1e-7f, latent);
    // A real plane of the level's size, times h * w.
    ASSERT_EQ(1, latent.channels);
    ASSERT_EQ(w, latent.width);
    ASSERT_EQ(h, latent.height);
    const float n = float(h * w);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) EXPECT_NEAR(sharp.at(x, y), latent.at(x, y) / n, 1e-3) << x << "," << y;
}

TEST(EstimatorSolve, DeltaKernelKeepsTheMean) {
    const int h = 10, w = 14;
    auto est = estimatorFor(h, w);
    const Image blurred = randomImage(h, w, 6);
    LevelSpectra s;
    est->prepareLevel(blurred, s);
    Image delta(3, 3, 1);
    for (int i = 0; i < 9; ++i) delta.data[i] = i == 4 ? 1.0f : 0.0f;
    Image latent;
    est->updateLatent(s, delta, h, w, 0.002f, latent);
    double meanIn = 0, meanOut = 0;
    for (int i = 0; i < h * w; ++i) {
        meanIn += blurred.data[i];
        meanOut += latent.data[i] / float(h * w);
    }
    EXPECT_NEAR(meanIn / (h * w), meanOut / (h * w), 1e-5);
}

TEST(EstimatorSolve, StoppingTestCountsPixelsLeavingTheRange) {
    const int h = 10, w = 10, n = 100;
    auto est = estimatorFor(h, w);
    struct Case {
        const char* name;
        int count;         // pixels given the value below
        float value;       // new value after division by N
        float previous;    // their previous latent value
        bool stable;
    };
    const Case table[] = {
        {"all inside", 100, 0.5f, 0.5f, true},
        {"21% above 1 from 0.5", 21, 1.7f, 0.5f, false},
        {"20% above 1 from 0.5", 20, 1.7f, 0.5f, true},
        {"above 1 from 0.95", 50, 1.7f, 0.95f, true},
        {"21% below 0 from 0.5", 21, -0.2f, 0.5f, false},
        {"below 0 from 0.05", 60, -0.2f, 0.05f, true},
        {"exactly 1 from 0.5", 60, 1.0f, 0.5f, true},
        {"exactly 0 from 0.5", 60, 0.0f, 0.5f, true},
    };
    for (const Case& c : table) {
        Image next(h, w, 1), latent(h, w, 1);
        for (int i = 0; i < n; ++i) {
            const bool marked = i < c.count;
            next.data[i] = (marked ? c.value : 0.5f) * float(n);
            latent.data[i] = marked ? c.previous : 0.5f;
        }
        EXPECT_EQ(c.stable, est->latentIsStable(next, latent)) << c.name;
    }
}

// The predictions' blur is known only where it stays inside the picture: along
// the edges the picture's gradients hold something else (here noise). The
// Fourier solve takes them in; the solve on the inside samples does not,
// also in the final solve's 20 steps.
class EstimatorSolveInside : public ::testing::TestWithParam<int> {};

TEST_P(EstimatorSolveInside, LeavesTheEdgesOut) {
    const int steps = GetParam();
    const int h = 40, w = 44;
    const KernelCase c = kernelCase(h, w);
    LevelSpectra s;
    s.gradX = circularConvolve(c.px, c.k);
    s.gradY = circularConvolve(c.py, c.k);
    // Inside: rows 3 .. h - 4 and columns 4 .. w - 5 (half the kernel and one more).
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (y < 3 || y >= h - 3 || x < 4 || x >= w - 4) {
                s.gradX.at(x, y) = u(rng);
                s.gradY.at(x, y) = u(rng);
            }
    c.est->engine->forwardReal(s.gradX, s.gradXSpectrum);
    c.est->engine->forwardReal(s.gradY, s.gradYSpectrum);
    Image kernel(5, 7, 1);
    c.est->solveKernel(s, c.px, c.py, 1e-4f, kernel);
    double fourierError = 0.0;
    for (int i = 0; i < 35; ++i)
        fourierError = std::max(fourierError, double(std::fabs(kernel.data[i] - c.k.data[i])));
    EXPECT_GT(fourierError, 0.02);  // the edges pull the Fourier solve away

    c.est->solveKernelInside(s, c.px, c.py, 1e-4f, steps, kernel);
    ASSERT_EQ(7, kernel.width);
    ASSERT_EQ(5, kernel.height);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x)
            EXPECT_NEAR(c.k.at(x, y), kernel.at(x, y), 1e-3) << x << "," << y << " after " << steps << " steps";
}

INSTANTIATE_TEST_SUITE_P(Steps, EstimatorSolveInside, ::testing::Values(100, 20));

// Held to a support, the steps on the inside samples solve the least-squares
// problem of the support's samples alone: compared with the normal
// equations of those samples built by direct sums over the inside samples
// and solved by elimination. The data hold noise, so the unrestricted
// solution has mass everywhere; the restricted one has none off the support.
TEST(EstimatorSolveInside, HeldToASupportSolvesForItsSamplesOnly) {
    const int h = 40, w = 44, kh = 5, kw = 7;
    const KernelCase c = kernelCase(h, w);
    LevelSpectra s;
    s.gradX = circularConvolve(c.px, c.k);
    s.gradY = circularConvolve(c.py, c.k);
    std::mt19937 rng(9);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (int64_t i = 0; i < s.gradX.sampleCount(); ++i) {
        s.gradX.data[i] += noise(rng);
        s.gradY.data[i] += noise(rng);
    }
    c.est->engine->forwardReal(s.gradX, s.gradXSpectrum);
    c.est->engine->forwardReal(s.gradY, s.gradYSpectrum);
    // The kernel's own samples and two of its zero samples.
    Image support(kh, kw, 1);
    std::vector<int> on;
    for (int i = 0; i < kh * kw; ++i) {
        const bool kept = c.k.data[i] > 0.0f || i == 0 || i == 20;
        support.data[i] = kept ? 1.0f : 0.0f;
        if (kept) on.push_back(i);
    }
    const float weight = 0.5f;
    Image kernel(kh, kw, 1);
    std::fill(kernel.data, kernel.data + kernel.sampleCount(), 0.0f);
    c.est->solveKernelInside(s, c.px, c.py, weight, 60, kernel, &support);

    // Reference: 0.5 sum_d sum_inside (P_d k - g_d)^2 + 0.5 weight |k|^2 over
    // the support's samples; the inside samples are rows kh/2 + 1 .. h - kh/2 - 2
    // and columns kw/2 + 1 .. w - kw/2 - 2.
    const int m = int(on.size());
    std::vector<double> a(static_cast<size_t>(m) * m, 0.0), b(static_cast<size_t>(m), 0.0);
    const Image* preds[2] = {&c.px, &c.py};
    const Image* grads[2] = {&s.gradX, &s.gradY};
    for (int d = 0; d < 2; ++d)
        for (int y = kh / 2 + 1; y < h - kh / 2 - 1; ++y)
            for (int x = kw / 2 + 1; x < w - kw / 2 - 1; ++x) {
                std::vector<double> column(static_cast<size_t>(m));
                for (int j = 0; j < m; ++j) {
                    const int r = on[size_t(j)] / kw, q = on[size_t(j)] % kw;
                    const int sx = ((x - (q - kw / 2)) % w + w) % w;
                    const int sy = ((y - (r - kh / 2)) % h + h) % h;
                    column[size_t(j)] = preds[d]->at(sx, sy);
                }
                for (int i = 0; i < m; ++i) {
                    b[size_t(i)] += 0.5 * column[size_t(i)] * grads[d]->at(x, y);
                    for (int j = 0; j < m; ++j) a[size_t(i) * m + j] += 0.5 * column[size_t(i)] * column[size_t(j)];
                }
            }
    for (int i = 0; i < m; ++i) a[size_t(i) * m + i] += weight;
    // Gaussian elimination (the matrix is symmetric positive definite).
    for (int p = 0; p < m; ++p)
        for (int i = p + 1; i < m; ++i) {
            const double f = a[size_t(i) * m + p] / a[size_t(p) * m + p];
            for (int j = p; j < m; ++j) a[size_t(i) * m + j] -= f * a[size_t(p) * m + j];
            b[size_t(i)] -= f * b[size_t(p)];
        }
    std::vector<double> x(static_cast<size_t>(m));
    for (int i = m - 1; i >= 0; --i) {
        double v = b[size_t(i)];
        for (int j = i + 1; j < m; ++j) v -= a[size_t(i) * m + j] * x[size_t(j)];
        x[size_t(i)] = v / a[size_t(i) * m + i];
    }
    for (int i = 0; i < kh * kw; ++i) {
        const auto it = std::find(on.begin(), on.end(), i);
        if (it == on.end())
            EXPECT_EQ(0.0f, kernel.data[i]) << i;
        else
            EXPECT_NEAR(x[size_t(it - on.begin())], kernel.data[i], 1e-4) << i;
    }
    // The premise: without the support the solve puts mass off it.
    Image free(kh, kw, 1);
    std::fill(free.data, free.data + free.sampleCount(), 0.0f);
    c.est->solveKernelInside(s, c.px, c.py, weight, 60, free);
    double off = 0.0;
    for (int i = 0; i < kh * kw; ++i)
        if (support.data[i] == 0.0f) off = std::max(off, double(std::fabs(free.data[i])));
    EXPECT_GT(off, 1e-3);
}
