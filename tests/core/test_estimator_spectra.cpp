// Level spectra (difference filter powers, picture and gradient transforms)
// and the edge usefulness map.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <random>

#include "deblur/kernel_estimator.h"
#include "internals_access.h"
#include "deblur/level_spectra.h"
#include "imgproc/fft_engine.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Image takes rows before columns, while at takes the column first. The fixed seed gives a test
// the same picture on each run.
Image randomImage(int h, int w, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    Image img(h, w, 1);
    for (int64_t i = 0; i < img.sampleCount(); ++i) img.data[i] = u(rng);
    return img;
}

// Direct DFT of a real picture at one frequency (column k, row l).
std::complex<double> dft(const Image& img, int k, int l) {
    // The sum is kept in double, so its own rounding stays far below the tolerances the float
    // spectra are held to. It is not scaled, so frequency (0, 0) gives the plain sum of the
    // samples.
    std::complex<double> sum = 0;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            const double angle = -kTwoPi * (double(k) * x / img.width + double(l) * y / img.height);
            sum += double(img.at(x, y)) * std::complex<double>(std::cos(angle), std::sin(angle));
        }
    return sum;
}

// An estimator whose engine is set up for h x w, for calling prepareLevel.
OwnedKernelEstimator estimatorFor(int h, int w) {
    auto est = makeOwnedKernelEstimator(Image(h, w, 1), 3, 3, 1, true);
    // The registry hands back a raw pointer, which reset takes into ownership. The engine must
    // match the h x w of the picture later given to prepareLevel.
    est->engine.reset(imgproc::EngineRegistry::instance().createEngine("FFTW", h, w));
    return est;
}

}  // namespace

TEST(EstimatorSpectra, DifferenceFilterPowers) {
    // Both sides are even so that the highest frequency, column w / 2 and row h / 2, exists
    // exactly and can be checked by hand below.
    const int h = 6, w = 8;
    auto est = estimatorFor(h, w);
    LevelSpectra s;
    est->prepareLevel(randomImage(h, w, 1), s);
    // Real powers on the half spectrum: columns 0 .. w / 2.
    ASSERT_EQ(1, s.gradientPower.channels);
    ASSERT_EQ(w / 2 + 1, s.gradientPower.width);
    ASSERT_EQ(h, s.gradientPower.height);
    ASSERT_EQ(1, s.derivativeWeight.channels);
    ASSERT_EQ(w / 2 + 1, s.derivativeWeight.width);

    // At frequency zero a difference filter gives nothing, so the power is 0 and the weight keeps
    // only its constant 1.
    EXPECT_NEAR(0.0f, s.gradientPower.at(0, 0, 0), 1e-6f);
    EXPECT_NEAR(1.0f, s.derivativeWeight.at(0, 0, 0), 1e-6f);
    // Here both cosines are -1, so a = b = 4: the power is 4 + 4 = 8 and the weight is 1 + 0.5 * 8
    // + 0.25 * (16 + 16 + 16) = 17.
    EXPECT_NEAR(8.0f, s.gradientPower.at(w / 2, h / 2, 0), 1e-5f);
    EXPECT_NEAR(17.0f, s.derivativeWeight.at(w / 2, h / 2, 0), 1e-4f);

    // Closed forms at every frequency: |Dx|^2 = 2 - 2 cos u, |Dxx|^2 = (2 - 2 cos u)^2, ...
    for (int l = 0; l < h; ++l)
        for (int k = 0; k <= w / 2; ++k) {
            const double a = 2.0 - 2.0 * std::cos(kTwoPi * k / w);
            const double b = 2.0 - 2.0 * std::cos(kTwoPi * l / h);
            const double power = a + b;
            // The second-order part adds the powers of Dxx, Dyy and Dxy, which are a * a, b * b
            // and a * b. For k = 2, l = 0 and w = 8, a = 2 and b = 0, so the power is 2 and the
            // weight is 1 + 1 + 1 = 3.
            const double weight = 1.0 + 0.5 * power + 0.25 * (a * a + b * b + a * b);
            EXPECT_NEAR(power, s.gradientPower.at(k, l), 1e-5) << "k=" << k << " l=" << l;
            EXPECT_NEAR(weight, s.derivativeWeight.at(k, l), 1e-4) << "k=" << k << " l=" << l;
        }
}

TEST(EstimatorSpectra, PictureAndGradientTransforms) {
    const int h = 5, w = 7;
    const Image picture = randomImage(h, w, 2);
    auto est = estimatorFor(h, w);
    LevelSpectra s;
    est->prepareLevel(picture, s);

    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Forward differences, with 0 in the last column and row instead of a wrap to the
            // other side. The comparison is exact, since both sides come from one float
            // subtraction.
            const float gx = x < w - 1 ? picture.at(x + 1, y) - picture.at(x, y) : 0.0f;
            const float gy = y < h - 1 ? picture.at(x, y + 1) - picture.at(x, y) : 0.0f;
            EXPECT_EQ(gx, s.gradX.at(x, y)) << x << "," << y;
            EXPECT_EQ(gy, s.gradY.at(x, y)) << x << "," << y;
        }
    // Half spectra: columns 0 .. w / 2 (the rest are their mirrors' conjugates).
    ASSERT_EQ(w / 2 + 1, s.blurredSpectrum.width);
    ASSERT_EQ(h, s.blurredSpectrum.height);
    ASSERT_EQ(2, s.blurredSpectrum.channels);
    for (int l = 0; l < h; ++l)
        for (int k = 0; k <= w / 2; ++k) {
            const auto y = dft(picture, k, l);
            // The reference is taken from the gradient planes just checked against the picture, so
            // a mismatch here points to the transform and not to the differences.
            const auto gx = dft(s.gradX, k, l);
            const auto gy = dft(s.gradY, k, l);
            EXPECT_NEAR(y.real(), s.blurredSpectrum.at(k, l, 0), 1e-4) << k << "," << l;
            EXPECT_NEAR(y.imag(), s.blurredSpectrum.at(k, l, 1), 1e-4) << k << "," << l;
            EXPECT_NEAR(gx.real(), s.gradXSpectrum.at(k, l, 0), 1e-4) << k << "," << l;
            EXPECT_NEAR(gx.imag(), s.gradXSpectrum.at(k, l, 1), 1e-4) << k << "," << l;
            EXPECT_NEAR(gy.real(), s.gradYSpectrum.at(k, l, 0), 1e-4) << k << "," << l;
            EXPECT_NEAR(gy.imag(), s.gradYSpectrum.at(k, l, 1), 1e-4) << k << "," << l;
        }
}

TEST(EstimatorUsefulness, WindowSides) {
    const int kernel[] = {3, 5, 7, 9, 11, 13, 17, 21, 25, 31, 121};
    // Every expected side is odd, which gives the window a centre sample. The table follows 2 *
    // floor(0.3 * kernel) + 1: a kernel of 9 gives 2 * 2 + 1 = 5.
    const int window[] = {1, 3, 5, 5, 7, 7, 11, 13, 15, 19, 73};
    for (int i = 0; i < 11; ++i) EXPECT_EQ(window[i], usefulnessWindow(kernel[i])) << "kernel " << kernel[i];
}

TEST(EstimatorUsefulness, ConstantPictureIsUseless) {
    Image flat(12, 10, 1);
    for (int i = 0; i < 120; ++i) flat.data[i] = 0.4f;
    auto est = estimatorFor(12, 10);
    LevelSpectra s;
    est->prepareLevel(flat, s);
    const Image u = edgeUsefulness(s, 9, 9);
    ASSERT_EQ(10, u.width);
    ASSERT_EQ(12, u.height);
    // Equal samples subtract to exactly 0, so the result must be exactly 0 too, with no tolerance.
    for (int i = 0; i < 120; ++i) EXPECT_EQ(0.0f, u.data[i]);
}

TEST(EstimatorUsefulness, StepEdgeAgainstThinLine) {
    // Vertical step of 0.5 between columns 9 and 10; kernel 3 x 9 gives a
    // window 1 tall and 5 wide: mx = ax = 0.5 / 5 on the edge.
    const int h = 8, w = 20;
    Image step(h, w, 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) step.at(x, y) = x >= 10 ? 0.5f : 0.0f;
    auto est = estimatorFor(h, w);
    LevelSpectra s;
    est->prepareLevel(step, s);
    Image u = edgeUsefulness(s, 3, 9);
    const double expected = 0.1 / (0.1 + 1.0);
    for (int y = 0; y < h; ++y) {
        // The forward difference puts the whole step in column 9, and a window reaching 2 columns
        // each way sees it from columns 7 to 11. The windows around columns 4 and 14 hold no
        // gradient at all, hence the exact zeros.
        for (int x = 7; x <= 11; ++x) EXPECT_NEAR(expected, u.at(x, y), 1e-6) << x << "," << y;
        EXPECT_EQ(0.0f, u.at(4, y));
        EXPECT_EQ(0.0f, u.at(14, y));
    }

    // A line one pixel wide: the rising and falling gradients cancel.
    Image line(h, w, 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) line.at(x, y) = x == 10 ? 0.5f : 0.0f;
    // The same estimator and spectra are used again, so prepareLevel has to replace everything the
    // step picture left in s.
    est->prepareLevel(line, s);
    u = edgeUsefulness(s, 3, 9);
    // The gradient is +0.5 in column 9 and -0.5 in column 10. The window around column 10 spans 8
    // to 12 and holds both, so their signed sum is 0 although their magnitudes add up to 1.
    for (int y = 0; y < h; ++y) EXPECT_NEAR(0.0f, u.at(10, y), 1e-7f) << "y=" << y;
}
