// Whole estimation runs: a synthetic scene blurred by a known kernel, and a
// few pictures of the Levin benchmark (skipped when the shared folder is
// absent). The found kernel must resemble the true one.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "deblur/kernel_estimator.h"
#include "imgproc/fftw_engine.h"
#include "test_support.h"

namespace {

Image estimateKernel(const Image& picture, int side, int quality) {
    KernelEstimator estimator(picture, side, side, quality, true);
    return estimator.run();
}

// A grey scene of 30 flat rectangles and ellipses at pseudo-random places:
// strong straight and curved edges in every direction.
Image drawScene(int h, int w) {
    uint32_t state = 12345u;
    auto next = [&state](int lo, int hi) {  // small LCG, the same on every platform
        state = state * 1664525u + 1013904223u;
        return lo + int((state >> 8) % uint32_t(hi - lo + 1));
    };
    Image img(h, w, 1);
    for (int i = 0; i < h * w; ++i) img.data[i] = 0.5f;
    for (int s = 0; s < 30; ++s) {
        const int x0 = next(0, w - 1), y0 = next(0, h - 1), a = next(6, 40), b = next(6, 40);
        const float v = float(next(5, 95)) / 100.0f;
        const bool ellipse = s % 2 == 1;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int dx = x - x0, dy = y - y0;
                const bool inside = ellipse ? (int64_t(dx) * dx * b * b + int64_t(dy) * dy * a * a < int64_t(a) * a * b * b)
                                            : (dx >= 0 && dx < a && dy >= 0 && dy < b);
                if (inside) img.at(x, y) = v;
            }
    }
    return img;
}

// A bent camera-shake path of 11 taps in a 9 x 9 kernel.
Image shakeKernel() {
    Image k(9, 9, 1);
    for (int i = 0; i < 81; ++i) k.data[i] = 0.0f;
    const int path[][2] = {{1, 2}, {2, 2}, {3, 3}, {4, 3}, {5, 4}, {5, 5}, {6, 5}, {6, 6}, {7, 6}, {7, 7}, {4, 4}};
    const float weight[] = {1, 2, 2, 3, 3, 2, 2, 1, 1, 1, 2};
    float total = 0;
    for (float w : weight) total += w;
    for (int i = 0; i < 11; ++i) k.at(path[i][0], path[i][1]) = weight[i] / total;
    return k;
}

// Convolution by the direct sum with the border repeated.
Image convolve(const Image& in, const Image& k) {
    const int h = in.height, w = in.width;
    const int cr = k.height / 2, cs = k.width / 2;
    Image out(h, w, 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double sum = 0;
            for (int r = 0; r < k.height; ++r)
                for (int s = 0; s < k.width; ++s) {
                    const int sx = std::min(w - 1, std::max(0, x - (s - cs)));
                    const int sy = std::min(h - 1, std::max(0, y - (r - cr)));
                    sum += double(k.at(s, r)) * in.at(sx, sy);
                }
            out.at(x, y) = float(sum);
        }
    return out;
}

}  // namespace

TEST(EstimatorEndToEnd, FindsTheKernelOfASyntheticScene) {
    const Image truth = shakeKernel();
    const Image blurred = convolve(drawScene(180, 200), truth);
    const Image found = estimateKernel(blurred, 15, 1);
    ASSERT_EQ(15, found.width);
    ASSERT_EQ(15, found.height);
    double total = 0;
    for (int64_t i = 0; i < found.sampleCount(); ++i) {
        ASSERT_GE(found.data[i], 0.0f);
        total += found.data[i];
    }
    EXPECT_NEAR(1.0, total, 1e-4);
    const double similarity = test_support::kernelSimilarity(found, truth);
    EXPECT_GE(similarity, 0.78);
    std::printf("synthetic scene: similarity %.4f\n", similarity);
}

// With a PlanReuse open (as an Auto run has), estimations on the same
// picture share their levels' plans: a second estimation, a smaller one and
// one at the first size again give the very kernels a fresh planner gives.
TEST(EstimatorEndToEnd, SharedPlansGiveTheSameKernels) {
    const Image blurred = convolve(drawScene(150, 170), shakeKernel());
    const Image fresh15 = estimateKernel(blurred, 15, 1);
    const Image fresh11 = estimateKernel(blurred, 11, 1);
    imgproc::PlanReuse plans;
    const Image first15 = estimateKernel(blurred, 15, 1);
    const int madeFirst = plans.made();
    ASSERT_GT(madeFirst, 0);
    const Image shared11 = estimateKernel(blurred, 11, 1);
    const Image again15 = estimateKernel(blurred, 15, 1);
    // The smaller kernel's levels are the first one's sizes (fewer of them),
    // so nothing new is planned for it or for the first size again.
    EXPECT_EQ(plans.made(), madeFirst);
    EXPECT_GT(plans.reused(), 0);
    for (const auto& pair : {std::make_pair(&fresh15, &first15), std::make_pair(&fresh11, &shared11),
                             std::make_pair(&fresh15, &again15)}) {
        const Image& a = *pair.first;
        const Image& b = *pair.second;
        ASSERT_EQ(a.width, b.width);
        ASSERT_EQ(a.height, b.height);
        for (int64_t i = 0; i < a.sampleCount(); ++i) ASSERT_EQ(a.data[i], b.data[i]) << "sample " << i;
    }
}

TEST(EstimatorEndToEnd, SimilarityMeasure) {
    // The measure itself: 1 for the same kernel at any shift, 0 for disjoint
    // supports, and the cosine of the two sample vectors otherwise.
    Image a(3, 3, 1), b(5, 4, 1), c(3, 3, 1);
    for (int i = 0; i < 9; ++i) a.data[i] = c.data[i] = 0.0f;
    for (int i = 0; i < 20; ++i) b.data[i] = 0.0f;
    a.at(0, 0) = 0.5f;
    a.at(1, 0) = 0.5f;
    b.at(2, 3) = 1.0f;
    b.at(3, 3) = 1.0f;  // the same shape, elsewhere and scaled
    EXPECT_NEAR(1.0, test_support::kernelSimilarity(a, b), 1e-9);
    c.at(1, 1) = 1.0f;  // best overlap: one of the two samples
    EXPECT_NEAR(std::sqrt(0.5), test_support::kernelSimilarity(a, c), 1e-6);
}

struct LevinCase {
    int image, kernel;
    double floor;
};

class EstimatorLevin : public testing::TestWithParam<LevinCase> {};

TEST_P(EstimatorLevin, FoundKernelResemblesTheTrueOne) {
    const LevinCase c = GetParam();
    Image blurred, truth;
    if (!test_support::readPngGrey(test_support::levinBlurred(c.image, c.kernel), blurred) ||
        !test_support::readKernelText(test_support::levinKernel(c.kernel), truth))
        GTEST_SKIP() << "Levin benchmark not found under " << test_support::levinDir();
    ASSERT_EQ(255, blurred.width);
    const Image found = estimateKernel(blurred, 31, 1);
    const double similarity = test_support::kernelSimilarity(found, truth);
    EXPECT_GE(similarity, c.floor) << "im" << c.image << "_kernel" << c.kernel;
    std::printf("im%d_kernel%d: similarity %.4f\n", c.image, c.kernel, similarity);
}

INSTANTIATE_TEST_SUITE_P(Pictures, EstimatorLevin,
                         testing::Values(LevinCase{1, 5, 0.80}, LevinCase{2, 8, 0.80}, LevinCase{3, 2, 0.72}));
