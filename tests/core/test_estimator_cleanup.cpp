// Kernel clean-up: threshold, normalisation, re-centring and the delta fallback.

#include <gtest/gtest.h>

#include <cmath>

#include "deblur/kernel_cleanup.h"

namespace {

Image zeros(int h, int w) {
    Image k(h, w, 1);
    for (int64_t i = 0; i < k.sampleCount(); ++i) k.data[i] = 0.0f;
    return k;
}

void expectDelta(const Image& k, const char* what) {
    const int64_t n = k.sampleCount();
    for (int64_t i = 0; i < n; ++i) EXPECT_EQ(i == n / 2 ? 1.0f : 0.0f, k.data[i]) << what << " i=" << i;
}

double sum(const Image& k) {
    double s = 0;
    for (int64_t i = 0; i < k.sampleCount(); ++i) s += k.data[i];
    return s;
}

}  // namespace

TEST(EstimatorCleanup, KernelsWithoutPositiveSamplesBecomeTheCentredDelta) {
    Image k = zeros(3, 3);
    cleanKernel(k, k, 0.07f);
    ASSERT_EQ(3, k.width);
    expectDelta(k, "zeros 3x3");
    EXPECT_EQ(1.0f, k.data[4]);

    Image negative(5, 7, 1);
    for (int i = 0; i < 35; ++i) negative.data[i] = -0.01f * float(i + 1);
    Image out;
    cleanKernel(negative, out, 0.07f);
    ASSERT_EQ(7, out.width);
    ASSERT_EQ(5, out.height);
    expectDelta(out, "all negative");

    Image delta = zeros(5, 5);
    delta.data[12] = 1.0f;
    cleanKernel(delta, delta, 0.07f);
    expectDelta(delta, "delta");
}

TEST(EstimatorCleanup, ThresholdNegativesAndNormalisation) {
    // Peak 0.5, threshold 0.035: samples of 0.035 or less go, negatives go,
    // the rest is scaled to sum 1. The pattern is symmetric about the centre,
    // so re-centring changes nothing.
    Image k = zeros(3, 3);
    k.at(1, 1) = 0.5f;
    k.at(0, 1) = 0.25f;
    k.at(2, 1) = 0.25f;
    k.at(1, 0) = 0.035f;
    k.at(1, 2) = 0.035f;
    k.at(0, 0) = -0.3f;
    k.at(2, 2) = -0.3f;
    Image out;
    cleanKernel(k, out, 0.07f);
    EXPECT_FLOAT_EQ(0.5f, out.at(1, 1));
    EXPECT_FLOAT_EQ(0.25f, out.at(0, 1));
    EXPECT_FLOAT_EQ(0.25f, out.at(2, 1));
    EXPECT_EQ(0.0f, out.at(1, 0));
    EXPECT_EQ(0.0f, out.at(1, 2));
    EXPECT_EQ(0.0f, out.at(0, 0));
    EXPECT_EQ(0.0f, out.at(2, 2));

    // A sample equal to the threshold goes, one just below it stays (peak 0.5,
    // sides 0.25, threshold ratios 0.5 and 0.49).
    Image m = zeros(3, 3);
    m.at(1, 1) = 0.5f;
    m.at(0, 1) = 0.25f;
    m.at(2, 1) = 0.25f;
    cleanKernel(m, out, 0.5f);
    expectDelta(out, "sides equal to the threshold");
    cleanKernel(m, out, 0.49f);
    EXPECT_FLOAT_EQ(0.25f, out.at(0, 1));
    EXPECT_FLOAT_EQ(0.25f, out.at(2, 1));
    EXPECT_FLOAT_EQ(0.5f, out.at(1, 1));

    // Scaling to sum 1: a kernel summing to 2 is halved.
    Image twice = zeros(3, 3);
    twice.at(1, 1) = 1.0f;
    twice.at(1, 0) = 0.5f;
    twice.at(1, 2) = 0.5f;
    cleanKernel(twice, twice, 0.07f);
    EXPECT_FLOAT_EQ(0.5f, twice.at(1, 1));
    EXPECT_FLOAT_EQ(0.25f, twice.at(1, 0));
    EXPECT_FLOAT_EQ(0.25f, twice.at(1, 2));
}

TEST(EstimatorCleanup, RecentreMovesTheCentroidToTheCentre) {
    // 0.5 at columns 1 and 2 of row 2: centroid column 2.5 (1-based), shift 0.5.
    Image k = zeros(5, 5);
    k.at(1, 2) = 0.5f;
    k.at(2, 2) = 0.5f;
    Image shifted;
    recentreKernel(k, shifted);
    EXPECT_FLOAT_EQ(0.25f, shifted.at(1, 2));
    EXPECT_FLOAT_EQ(0.5f, shifted.at(2, 2));
    EXPECT_FLOAT_EQ(0.25f, shifted.at(3, 2));
    EXPECT_NEAR(1.0, sum(shifted), 1e-6);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x)
            if (y != 2 || x < 1 || x > 3) {
                EXPECT_EQ(0.0f, shifted.at(x, y)) << x << "," << y;
            }

    Image cleaned;
    cleanKernel(k, cleaned, 0.07f);
    EXPECT_FLOAT_EQ(0.25f, cleaned.at(1, 2));
    EXPECT_FLOAT_EQ(0.5f, cleaned.at(2, 2));
    EXPECT_FLOAT_EQ(0.25f, cleaned.at(3, 2));

    // An integral shift moves samples exactly: one sample at (0, 0) of a 3 x 3
    // kernel goes to the centre.
    Image corner = zeros(3, 3);
    corner.at(0, 0) = 1.0f;
    recentreKernel(corner, shifted);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(i == 4 ? 1.0f : 0.0f, shifted.data[i]) << "i=" << i;
}

TEST(EstimatorCleanup, ShiftLosingMoreThanATenthKeepsTheUnshiftedKernel) {
    // Two equal samples in opposite corners of row 0 and one at (0, 4): the
    // shift towards the centre pushes mass out of the kernel.
    Image k = zeros(5, 5);
    k.at(0, 0) = 0.4f;
    k.at(4, 0) = 0.4f;
    k.at(0, 4) = 0.2f;
    Image shifted;
    recentreKernel(k, shifted);
    ASSERT_LT(sum(shifted), 0.9) << "test set-up: the shift must lose mass";
    Image out;
    cleanKernel(k, out, 0.07f);
    for (int i = 0; i < 25; ++i) EXPECT_FLOAT_EQ(k.data[i], out.data[i]) << "i=" << i;

    // A kernel in one corner whose whole-pixel shift keeps its mass is moved
    // to the centre: 0.5 at (0, 0) and (2, 0) has its centroid at (1, 0).
    Image c = zeros(5, 5);
    c.at(0, 0) = 0.5f;
    c.at(2, 0) = 0.5f;
    cleanKernel(c, c, 0.07f);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ((y == 2 && (x == 1 || x == 3)) ? 0.5f : 0.0f, c.at(x, y)) << x << "," << y;
}
