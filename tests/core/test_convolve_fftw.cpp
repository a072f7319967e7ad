/*
 * Compares FFT convolution with sums worked out the slow way in double precision. Seeded random or
 * constant pictures go through convolveFFTW or convolveChannelFFTW, and the samples are checked
 * against directConvolution or a value derived by hand. A written-out DFT checks the kernel's
 * spectrum separately. Throughout, integer division places the kernel's centre, and the picture
 * counts as 0 outside its edges.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "deblur/convolve_fftw.h"
#include "imgproc/fftw_engine.h"

namespace {

Image filled(int h, int w, int ch, float v) {
    Image im(h, w, ch);
    for (int64_t i = 0; i < im.sampleCount(); ++i) im.data[i] = v;
    return im;
}

Image randomImage(int h, int w, int ch, unsigned seed, float lo = 0.0f, float hi = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    Image im(h, w, ch);
    for (int64_t i = 0; i < im.sampleCount(); ++i) im.data[i] = dist(rng);
    return im;
}

// The convolution sum written out: K's centre (kw/2, kh/2) weighs A(x, y), A = 0 outside.
double directConvolution(const Image& a, const Image& k, int x, int y, int c) {
    double sum = 0.0;
    for (int r = 0; r < k.height; ++r) {
        for (int s = 0; s < k.width; ++s) {
            // The kernel runs backwards over the picture, which makes this a convolution and not a
            // correlation. For a 1 x 2 kernel kw/2 is 1, so column 0 weighs the right neighbour x
            // + 1 and column 1 weighs x itself.
            const int ax = x + k.width / 2 - s;
            const int ay = y + k.height / 2 - r;
            // Terms outside are dropped without rescaling the others, so a bright picture darkens
            // towards its edges.
            if (ax < 0 || ay < 0 || ax >= a.width || ay >= a.height) continue;
            sum += double(k.at(s, r)) * a.at(ax, ay, c);
        }
    }
    return sum;
}

struct ConvCase {
    const char* name;
    int h, w, ch;
    int kh, kw;
};

class ConvolveAgainstSum : public ::testing::TestWithParam<ConvCase> {};

TEST_P(ConvolveAgainstSum, MatchesDirectSum) {
    const ConvCase c = GetParam();
    const Image a = randomImage(c.h, c.w, c.ch, 7u + unsigned(c.kh * 31 + c.kw));
    // The weights are not normalised, so output can go well above 1: the 81 weights of the 9 x 9
    // case average about 0.1 and sum to about 8.
    const Image k = randomImage(c.kh, c.kw, 1, 99u + unsigned(c.kw), 0.0f, 0.2f);
    Image out;
    convolveFFTW(a, k, out);
    ASSERT_EQ(out.width, c.w);
    ASSERT_EQ(out.height, c.h);
    ASSERT_EQ(out.channels, c.ch);
    for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x)
            for (int ch = 0; ch < c.ch; ++ch)
                ASSERT_NEAR(out.at(x, y, ch), directConvolution(a, k, x, y, ch), 2e-5)
                    << c.name << " x=" << x << " y=" << y << " c=" << ch;
}

// Even sizes test the centre rule: a 4 x 4 kernel reaches two pixels to one side and one to the
// other. The 9 x 9 kernel is taller than its 8-row picture. Names become part of the test names,
// so they must be unique.
INSTANTIATE_TEST_SUITE_P(
    Kernels, ConvolveAgainstSum,
    ::testing::Values(ConvCase{"odd3x5", 12, 17, 1, 3, 5}, ConvCase{"even4x4", 11, 9, 1, 4, 4},
                      ConvCase{"even2x6colour", 10, 13, 3, 2, 6}, ConvCase{"row1x2", 6, 7, 1, 1, 2},
                      ConvCase{"column7x1", 9, 5, 2, 7, 1}, ConvCase{"largerThanHalf9x9", 8, 10, 1, 9, 9}),
    [](const ::testing::TestParamInfo<ConvCase>& info) { return std::string(info.param.name); });

TEST(ConvolveFFTW, UnitKernelLeavesImage) {
    const Image a = randomImage(9, 14, 3, 5u);
    Image one = filled(1, 1, 1, 1.0f);
    Image out;
    convolveFFTW(a, one, out);
    for (int64_t i = 0; i < a.sampleCount(); ++i) EXPECT_NEAR(out.data[i], a.data[i], 1e-6) << "i=" << i;
}

TEST(ConvolveFFTW, BoxKernelZeroBoundary) {
    const float c = 0.75f;
    const Image a = filled(6, 8, 1, c);
    const Image box = filled(3, 3, 1, 1.0f / 9.0f);
    Image out;
    convolveFFTW(a, box, out);
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 8; ++x) {
            const bool edgeX = x == 0 || x == 7, edgeY = y == 0 || y == 5;
            // Corners have 4 of the 9 box samples inside the picture, other edge pixels 6, the
            // interior all 9: 0.333, 0.5 and 0.75 for c = 0.75.
            const float expected = edgeX && edgeY ? 4 * c / 9 : (edgeX || edgeY ? 6 * c / 9 : c);
            EXPECT_NEAR(out.at(x, y), expected, 1e-6) << "x=" << x << " y=" << y;
        }
    }
}

// Unequal weights show the direction: a correlation would pair ka with the left neighbour.
TEST(ConvolveFFTW, HorizontalPairKernel) {
    const Image a = randomImage(4, 6, 1, 11u);
    Image k(1, 2, 1);
    const float ka = 0.3f, kb = 0.7f;
    k.data[0] = ka;
    k.data[1] = kb;
    Image out;
    convolveFFTW(a, k, out);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 6; ++x) {
            const float right = x + 1 < 6 ? a.at(x + 1, y) : 0.0f;
            EXPECT_NEAR(out.at(x, y), ka * right + kb * a.at(x, y), 1e-6) << "x=" << x << " y=" << y;
        }
    }
}

TEST(ConvolveFFTW, EvenKernelCentreIsColumnHalfWidth) {
    // A 1 x 4 kernel with its only weight at column 2 is the identity.
    Image k = filled(1, 4, 1, 0.0f);
    // 4 / 2 is 2, the centre. With (4 - 1) / 2 = 1 as the centre, the picture would move by one
    // column.
    k.data[2] = 1.0f;
    const Image a = randomImage(5, 7, 1, 3u);
    Image out;
    convolveFFTW(a, k, out);
    for (int64_t i = 0; i < a.sampleCount(); ++i) EXPECT_NEAR(out.data[i], a.data[i], 1e-6) << "i=" << i;
}

TEST(ConvolveFFTW, ChannelVersionCropsExtendedPlane) {
    // A plane already extended by kh/2 rows and kw/2 columns comes back at the picture's size.
    const Image k = filled(3, 5, 1, 1.0f / 15.0f);
    // The zero strip absorbs the wrap of a circular transform of this size: pixel x = 0 reaches
    // columns -2 and -1, which wrap to 9 and 10 of 11.
    Image plane = filled(6 + 1, 9 + 2, 1, 0.0f);
    const Image a = randomImage(6, 9, 1, 21u);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 9; ++x) plane.at(x, y) = a.at(x, y);
    Image out;
    convolveChannelFFTW(plane, k, out);
    ASSERT_EQ(out.width, 9);
    ASSERT_EQ(out.height, 6);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 9; ++x) EXPECT_NEAR(out.at(x, y), directConvolution(a, k, x, y, 0), 1e-6);
}

TEST(ConvolveFFTW, KernelSpectrumMatchesDirectDft) {
    const int rows = 6, cols = 5;
    const Image k = randomImage(3, 4, 1, 8u);
    imgproc::FftwBuffer spectrum = imgproc::makeFftwBuffer(size_t(rows * cols));
    kernelSpectrumFFTW(k, rows, cols, spectrum.get());
    const double pi = std::acos(-1.0);
    for (int u = 0; u < rows; ++u) {
        for (int v = 0; v < cols; ++v) {
            std::complex<double> sum = 0.0;
            for (int r = 0; r < k.height; ++r) {
                for (int s = 0; s < k.width; ++s) {
                    // Sample (s, r) sits at offset (s - kw/2, r - kh/2) from the origin.
                    const double phase =
                        -2 * pi * (double(u) * (r - k.height / 2) / rows + double(v) * (s - k.width / 2) / cols);
                    // Sample (2, 1) is the centre of this 4-wide, 3-high kernel: its phase is 0 at
                    // every frequency, so it adds its bare value.
                    sum += double(k.at(s, r)) * std::polar(1.0, phase);
                }
            }
            EXPECT_NEAR(spectrum[size_t(u * cols + v)][0], sum.real(), 1e-5) << "u=" << u << " v=" << v;
            EXPECT_NEAR(spectrum[size_t(u * cols + v)][1], sum.imag(), 1e-5) << "u=" << u << " v=" << v;
        }
    }
}

}  // namespace
