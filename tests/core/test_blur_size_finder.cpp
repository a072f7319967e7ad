// The blur size search: its extent measure and half-size copy on hand-made
// input, and the size it chooses for drawn scenes blurred by known camera
// paths.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "deblur/blur_size_finder.h"
#include "deblur/kernel_estimator.h"
#include "deblur/pipeline.h"
#include "test_support.h"

namespace {

using test_support::convolveReplicate;
using test_support::drawScene;
using test_support::makeKernel;

Image zeroKernel(int height, int width) {
    Image kernel(height, width, 1);
    std::fill(kernel.data, kernel.data + kernel.sampleCount(), 0.0f);
    return kernel;
}

// --- Extent of the main parts ------------------------------------------------

TEST(SupportExtent, SpansEveryPartHoldingEnoughMass) {
    // A 5-sample row (mass 5) and, apart from it, a 2-sample column (mass 2):
    // with parts of 20 % counted both are in the box, at 30 % only the row.
    Image kernel = zeroKernel(15, 15);
    for (int x = 2; x <= 6; ++x) kernel.at(x, 3) = 1.0f;
    kernel.at(11, 9) = 1.0f;
    kernel.at(11, 10) = 1.0f;
    int h = 0, w = 0;
    blur_size_finder::supportExtent(kernel, 0.05, 0.20, h, w);
    EXPECT_EQ(h, 8);  // rows 3 to 10
    EXPECT_EQ(w, 10); // columns 2 to 11
    blur_size_finder::supportExtent(kernel, 0.05, 0.30, h, w);
    EXPECT_EQ(h, 1);
    EXPECT_EQ(w, 5);
}

TEST(SupportExtent, LeavesOutSamplesBelowTheSupportLevel) {
    // A faint sample (3 % of the peak) joins the corners of the box only
    // when the level is below it.
    Image kernel = zeroKernel(9, 9);
    kernel.at(4, 4) = 1.0f;
    kernel.at(5, 4) = 0.8f;
    kernel.at(6, 5) = 0.03f;
    int h = 0, w = 0;
    blur_size_finder::supportExtent(kernel, 0.05, 0.0, h, w);
    EXPECT_EQ(h, 1);
    EXPECT_EQ(w, 2);
    blur_size_finder::supportExtent(kernel, 0.01, 0.0, h, w);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(w, 3);
}

TEST(SupportExtent, KernelWithoutMassHasNoExtent) {
    const Image kernel = zeroKernel(7, 7);
    int h = -1, w = -1;
    blur_size_finder::supportExtent(kernel, 0.05, 0.1, h, w);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(w, 0);
}

TEST(HalfSize, AveragesTwoByTwoBlocksAndDropsTheOddEdge) {
    Image picture(3, 5, 2);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
            picture.at(x, y, 0) = float(10 * y + x);
            picture.at(x, y, 1) = 1.0f;
        }
    const Image half = blur_size_finder::halfSize(picture);
    ASSERT_EQ(half.height, 1);
    ASSERT_EQ(half.width, 2);
    ASSERT_EQ(half.channels, 2);
    EXPECT_FLOAT_EQ(half.at(0, 0, 0), 5.5f);  // (0 + 1 + 10 + 11) / 4
    EXPECT_FLOAT_EQ(half.at(1, 0, 0), 7.5f);  // (2 + 3 + 12 + 13) / 4
    EXPECT_FLOAT_EQ(half.at(1, 0, 1), 1.0f);
}

TEST(LargestSide, NoneForATinyPictureAndCappedForALargeOne) {
    EXPECT_EQ(blur_size_finder::largestSide(12, 12), 0);
    EXPECT_EQ(blur_size_finder::largestSide(2000, 1500), blur_limits::kMaxSide);
    const int side = blur_size_finder::largestSide(120, 300);
    EXPECT_GE(side, blur_size_finder::kMinSide);
    EXPECT_LE(side, 120);
    EXPECT_EQ(side % 2, 1);
}

// --- Sizes chosen for known camera paths --------------------------------------

// Flat discs and rectangles of random greys on a mid-grey ground: edges in
// every direction, as a photograph has (a scene of upright rectangles only
// leaves the blur along their edges undetermined).
Image drawDiscScene(int height, int width, unsigned seed) {
    Image scene = drawScene(height, width, 1, seed);
    std::mt19937 random(seed + 1000);
    std::uniform_int_distribution<int> column(0, width - 1);
    std::uniform_int_distribution<int> row(0, height - 1);
    std::uniform_int_distribution<int> radius(3, 16);
    std::uniform_real_distribution<float> value(0.05f, 0.95f);
    const int count = width * height / 600;
    for (int n = 0; n < count; ++n) {
        const int cx = column(random), cy = row(random), r = radius(random);
        const float grey = value(random);
        for (int y = std::max(0, cy - r); y <= std::min(height - 1, cy + r); ++y)
            for (int x = std::max(0, cx - r); x <= std::min(width - 1, cx + r); ++x)
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) scene.at(x, y) = grey;
    }
    return scene;
}

// A camera path `length` samples long: a shallow arc, bent upward at its end,
// drawn into a kernel with a spare border. Returns the kernel and the path's
// bounding box.
struct Path {
    Image kernel;
    int boxHeight = 0;
    int boxWidth = 0;
};

Path cameraPath(int length) {
    const int side = length + 8;
    std::vector<std::pair<std::pair<int, int>, float>> taps;
    const int c = side / 2;
    int y0 = side, y1 = -1, x0 = side, x1 = -1;
    for (int i = 0; i < length; ++i) {
        const double t = double(i) / (length - 1);  // 0 .. 1
        const int x = c - length / 2 + i;
        const int y = c + int(std::lround(0.3 * length * (t * t - 0.5)));
        taps.push_back({{x, y}, float(1.0 + 0.5 * t)});  // slower towards the end
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
    }
    Path path;
    path.kernel = makeKernel(side, taps);
    path.boxHeight = y1 - y0 + 1;
    path.boxWidth = x1 - x0 + 1;
    return path;
}

struct PathCase {
    const char* name;
    int length;
    unsigned seed;
};

class FindBlurSize : public ::testing::TestWithParam<PathCase> {};

// The chosen size is square and covers the path's box, with at most this
// much to spare over the box's longer side: the half-size kernel's extent is
// doubled (each half-size sample is two) and spread by a sample at each end,
// and the margin of 4 comes on top. The half-size estimate of a short path
// can take in a stray sample or two beside it (which ones moves with the
// transforms' rounding), so a little more is allowed than that arithmetic.
constexpr int kSpareAllowed = 16;

TEST_P(FindBlurSize, CoversThePathWithASmallMargin) {
    const PathCase& p = GetParam();
    const Path path = cameraPath(p.length);
    const Image blurred = convolveReplicate(drawDiscScene(240, 256, p.seed), path.kernel);
    std::vector<std::pair<int, int>> asked;
    const KernelEstimation estimate = [&](const Image& picture, int h, int w) {
        asked.push_back({h, w});
        KernelEstimator estimator(picture, h, w, 1, true);
        return estimator.run();
    };
    const BlurSizeChoice choice = findBlurSize(blurred, estimate);
    SCOPED_TRACE(std::string(p.name) + ": box " + std::to_string(path.boxHeight) + " x " +
                 std::to_string(path.boxWidth) + ", pre-pass extent " + std::to_string(choice.prepassHeight) +
                 " x " + std::to_string(choice.prepassWidth) + ", estimations " +
                 std::to_string(choice.estimations));

    EXPECT_GE(choice.height, path.boxHeight) << p.name;
    EXPECT_GE(choice.width, path.boxWidth) << p.name;
    const int longer = std::max(path.boxHeight, path.boxWidth);
    EXPECT_LE(choice.height, longer + kSpareAllowed) << p.name;
    EXPECT_LE(choice.width, longer + kSpareAllowed) << p.name;
    EXPECT_EQ(choice.height, choice.width) << p.name;
    EXPECT_EQ(choice.height % 2, 1);
    EXPECT_EQ(choice.width % 2, 1);
    // The pre-pass on the half-size copy, then one or two estimations on the
    // picture, the last one at the chosen size.
    ASSERT_EQ(int(asked.size()), 1 + choice.estimations) << p.name;
    EXPECT_EQ(asked.back(), std::make_pair(choice.height, choice.width));
    EXPECT_EQ(choice.kernel.height, choice.height);
    EXPECT_EQ(choice.kernel.width, choice.width);
}

INSTANTIATE_TEST_SUITE_P(Paths, FindBlurSize,
                         ::testing::Values(PathCase{"short", 9, 3}, PathCase{"medium", 17, 4},
                                           PathCase{"long", 29, 5}),
                         [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

TEST(FindBlurSizeLimits, StaysWithinWhatThePictureAllows) {
    // A 20-pixel path on a picture too narrow for more than a small kernel:
    // the size stays estimable however long the blur.
    const Path path = cameraPath(21);
    const Image blurred = convolveReplicate(drawScene(40, 200, 1, 7), path.kernel);
    const int largest = blur_size_finder::largestSide(40, 200);
    ASSERT_GE(largest, blur_size_finder::kMinSide);
    const KernelEstimation estimate = [&](const Image& picture, int h, int w) {
        EXPECT_TRUE(KernelEstimator::canEstimate(picture.height, picture.width, h, w)) << h << " x " << w;
        KernelEstimator estimator(picture, h, w, 1, true);
        return estimator.run();
    };
    const BlurSizeChoice choice = findBlurSize(blurred, estimate);
    EXPECT_LE(choice.height, largest);
    EXPECT_LE(choice.width, largest);
    EXPECT_GE(choice.height, blur_size_finder::kMinSide);
}

}  // namespace
