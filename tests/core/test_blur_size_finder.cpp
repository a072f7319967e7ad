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
using blur_size_finder::ReblurFit;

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

// A 13-sample path (row 20, columns 14 to 26, 1 each) in a 41 x 41 box, with
// specks of 0.05 on every third diagonal, (x + 2y) % 3 == 0: a third of
// the box. Each diagonal is one 8-connected part, and those crossing the
// path join it, so its support part reaches the box's edges.
Image hazyPath() {
    Image kernel = zeroKernel(41, 41);
    for (int y = 0; y < 41; ++y)
        for (int x = 0; x < 41; ++x)
            if ((x + 2 * y) % 3 == 0) kernel.at(x, y) = 0.05f;
    for (int x = 14; x <= 26; ++x) kernel.at(x, 20) = 1.0f;
    return kernel;
}

TEST(WithoutHaze, KeepsOnlyTheDenseSurroundingsOfThePath) {
    const Image kernel = hazyPath();
    int h = 0, w = 0;
    blur_size_finder::supportExtent(kernel, 0.05, 0.10, h, w);
    EXPECT_EQ(h, 41);
    EXPECT_EQ(w, 41);

    // A 5 x 5 window of haze holds 8 or 9 specks (0.40 or 0.45), so the level
    // is 5 times that: about 2.1. Windows holding two or more path samples
    // pass it, windows with one do not: what stays lies within rows 18 to 22
    // and columns 13 to 27.
    const Image dense = blur_size_finder::withoutHaze(kernel, 0.25, 5.0, 2);
    for (int y = 0; y < 41; ++y) {
        for (int x = 0; x < 41; ++x) {
            const bool near = y >= 18 && y <= 22 && x >= 13 && x <= 27;
            if (!near) {
                EXPECT_EQ(dense.at(x, y), 0.0f) << x << "," << y;
            }
            if (y == 20 && x >= 14 && x <= 26) {
                EXPECT_EQ(dense.at(x, y), 1.0f) << x;
            }
        }
    }
    blur_size_finder::supportExtent(dense, 0.05, 0.10, h, w);
    EXPECT_LE(h, 5);
    EXPECT_GE(w, 13);
    EXPECT_LE(w, 15);
}

TEST(WithoutHaze, LeavesAKernelWithLittleSupportAsItIs) {
    // The same path with specks on every sixth diagonal covers a sixth of the
    // box: below the quarter that makes it hazy.
    Image kernel = zeroKernel(41, 41);
    for (int y = 0; y < 41; ++y)
        for (int x = 0; x < 41; ++x)
            if ((x + 2 * y) % 6 == 0) kernel.at(x, y) = 0.05f;
    for (int x = 14; x <= 26; ++x) kernel.at(x, 20) = 1.0f;
    const Image same = blur_size_finder::withoutHaze(kernel, 0.25, 5.0, 2);
    ASSERT_EQ(same.sampleCount(), kernel.sampleCount());
    EXPECT_TRUE(std::equal(kernel.data, kernel.data + kernel.sampleCount(), same.data));
    // With a lower share the specks count as haze.
    const Image dense = blur_size_finder::withoutHaze(kernel, 0.10, 5.0, 2);
    EXPECT_EQ(dense.at(0, 0), 0.0f);
    EXPECT_EQ(dense.at(20, 20), 1.0f);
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

// A flat picture with a striped patch (rows top..top+size-1, columns
// left..left+size-1) in its channel `channel`: the only edges it has.
Image pictureWithPatch(int height, int width, int channels, int top, int left, int size, int channel) {
    Image picture(height, width, channels);
    for (int64_t i = 0; i < picture.sampleCount(); ++i) picture.data[i] = 0.5f;
    for (int y = top; y < top + size; ++y)
        for (int x = left; x < left + size; ++x) picture.at(x, y, channel) = (x / 3) % 2 ? 0.9f : 0.1f;
    return picture;
}

struct WindowCase {
    const char* name;
    int height, width, channels;
    int patchTop, patchLeft, patchSize, patchChannel;
    int maxSide;
    int top, left, windowHeight, windowWidth;  // the window expected, worked out by hand
};

// Windows start on a grid of 32 and are scored by the 32 x 32 blocks they
// cover whole. A 61-px patch at rows 150..210 lies inside the blocks 4..6 of
// a 96-high window only when it starts at row 128; its columns 40..100 only
// when it starts at column 32.
class BusiestWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(BusiestWindow, CutsTheWindowWithTheEdges) {
    const WindowCase& c = GetParam();
    const Image picture =
        pictureWithPatch(c.height, c.width, c.channels, c.patchTop, c.patchLeft, c.patchSize, c.patchChannel);
    const Image window = blur_size_finder::busiestWindow(picture, c.maxSide);
    ASSERT_EQ(window.height, c.windowHeight);
    ASSERT_EQ(window.width, c.windowWidth);
    ASSERT_EQ(window.channels, c.channels);
    for (int y = 0; y < c.windowHeight; ++y)
        for (int x = 0; x < c.windowWidth; ++x)
            for (int k = 0; k < c.channels; ++k)
                ASSERT_EQ(window.at(x, y, k), picture.at(c.left + x, c.top + y, k)) << c.name << " " << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, BusiestWindow,
    ::testing::Values(WindowCase{"fits: the picture as it is", 120, 90, 1, 20, 20, 40, 0, 120, 0, 0, 120, 90},
                      WindowCase{"patch low and to the left", 300, 200, 1, 150, 40, 61, 0, 96, 128, 32, 96, 96},
                      WindowCase{"patch in the last colour channel", 300, 200, 3, 150, 40, 61, 2, 96, 128, 32, 96,
                                 96},
                      WindowCase{"only the width is cut", 80, 300, 1, 10, 200, 50, 0, 96, 0, 160, 80, 96},
                      WindowCase{"flat: the first window", 200, 200, 1, 0, 0, 0, 0, 64, 0, 0, 64, 64}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return std::to_string(info.index); });

// On a large photograph the pre-pass estimates on the half-size copy's
// busiest window; the size found is estimated on the picture itself.
TEST(FindBlurSizeLimits, LargePictureIsSearchedOnAWindowOfItsHalfCopy) {
    const int side = 2 * blur_size_finder::kMaxCopySide + 400;
    const Image picture = pictureWithPatch(side, side, 1, 1500, 300, 200, 0);
    std::vector<std::pair<int, int>> pictures;
    const KernelEstimation estimate = [&](const Image& p, int h, int w) {
        pictures.push_back({p.height, p.width});
        Image k(h | 1, w | 1, 1);
        for (int64_t i = 0; i < k.sampleCount(); ++i) k.data[i] = 0.0f;
        k.at(k.width / 2, k.height / 2) = 1.0f;
        return k;
    };
    findBlurSize(picture, estimate);
    ASSERT_GE(pictures.size(), 2u);
    EXPECT_EQ(pictures.front(), std::make_pair(blur_size_finder::kMaxCopySide, blur_size_finder::kMaxCopySide));
    for (size_t i = 1; i < pictures.size(); ++i) EXPECT_EQ(pictures[i], std::make_pair(side, side));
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
// much to spare over the box's longer side before the extent factor: the
// half-size kernel's extent is doubled (each half-size sample is two) and
// spread by a sample at each end. The half-size estimate of a short path can
// take in a stray sample or two beside it (which ones moves with the
// transforms' rounding), so a little more is allowed than that arithmetic.
// The factor scales that, and the margin of 4 comes on top.
constexpr int kSpareAllowed = 12;

int largestAllowed(int longer) {
    return int(std::lround(BlurSizeSearch().extentFactor * (longer + kSpareAllowed))) + 4;
}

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
    EXPECT_LE(choice.height, largestAllowed(longer)) << p.name;
    EXPECT_LE(choice.width, largestAllowed(longer)) << p.name;
    EXPECT_EQ(choice.height, choice.width) << p.name;
    EXPECT_EQ(choice.height % 2, 1);
    EXPECT_EQ(choice.width % 2, 1);
    // The pre-pass on the half-size copy, then one or two estimations on the
    // picture, the last one at the chosen size.
    ASSERT_EQ(int(asked.size()), 1 + choice.checks + choice.estimations) << p.name;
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

// --- Trying a smaller size -----------------------------------------------------

namespace {

// A kernel of height x width with a horizontal line on its middle row from
// x0 to x1: the samples at both ends weigh `endWeight` each, the rest share
// what is left of a total of 1.
Image lineKernel(int height, int width, int x0, int x1, float endWeight) {
    Image kernel = zeroKernel(height, width);
    const int inner = x1 - x0 - 1;
    for (int x = x0; x <= x1; ++x)
        kernel.at(x, height / 2) = (x == x0 || x == x1) ? endWeight : (1.0f - 2.0f * endWeight) / float(inner);
    return kernel;
}

struct ShrinkCase {
    const char* name;
    double shrinkFactor;
    int prepassLine;   // length of the line in the pre-pass kernel (61 x 61)
    bool gateLeans;    // the half copy's kernel at the smaller size leans on its band
    Image smallKernel; // the picture's kernel at the smaller size (empty: not asked for)
    // Expected: the sizes asked for after the pre-pass, as (picture is the
    // half copy, side), and whether the smaller size is kept.
    std::vector<std::pair<bool, int>> asked;
    bool shrunk;
};

std::vector<ShrinkCase> shrinkCases() {
    // A pre-pass line of 25 samples: the size found is 2 x 25 + 1 + 4 = 55,
    // the smaller one 0.6 x 55 = 33, and the half copy's check (33 / 2 + 3)
    // raised to odd is 19. A line of 11 gives 2 x 11 + 1 + 4 = 27, below the
    // sizes that are tried smaller (31).
    // At 33 the band is 2 samples: a line from 1 to 31 spans 31 >= 0.9 x 33
    // samples and has 0.02 of its mass at x = 1 and x = 31, in the band; a
    // line from 12 to 20 spans 9; a line from 1 to 31 with ends of 0.05 has
    // 0.1 in the band.
    const Image spread = lineKernel(33, 33, 1, 31, 0.01f);
    const Image blot = lineKernel(33, 33, 12, 20, 0.01f);
    const Image leaning = lineKernel(33, 33, 1, 31, 0.05f);
    std::vector<ShrinkCase> c;
    c.push_back({"kept", 0.6, 25, false, spread, {{true, 19}, {false, 33}}, true});
    c.push_back({"half copy leans: found size", 0.6, 25, true, Image(), {{true, 19}, {false, 55}}, false});
    c.push_back({"compact blot: found size", 0.6, 25, false, blot, {{true, 19}, {false, 33}, {false, 55}}, false});
    c.push_back({"leans on its band: found size", 0.6, 25, false, leaning, {{true, 19}, {false, 33}, {false, 55}},
                 false});
    c.push_back({"small size found: not tried", 0.6, 11, false, spread, {{false, 27}}, false});
    c.push_back({"not asked for", 0.0, 25, false, spread, {{false, 55}}, false});
    return c;
}

}  // namespace

TEST(FindBlurSizeShrink, KeepsTheSmallerSizeOnlyWhenBothKernelsFitIt) {
    // A flat 400 x 400 picture: the estimation below only looks at the sizes.
    Image picture(400, 400, 1);
    std::fill(picture.data, picture.data + picture.sampleCount(), 0.5f);
    ASSERT_GE(blur_size_finder::largestSide(200, 200), 61);
    for (const ShrinkCase& c : shrinkCases()) {
        BlurSizeSearch search;
        search.extentFactor = 1.0;  // the sizes below are worked out without the growing margin
        search.shrinkFactor = c.shrinkFactor;
        search.regrowBorderShare = 2.0;  // never: only the smaller size is looked at here
        std::vector<std::pair<bool, int>> asked;
        const KernelEstimation estimate = [&](const Image& p, int h, int w) {
            EXPECT_EQ(h, w) << c.name;
            const bool half = p.height == 200;
            if (half && h == 61) return lineKernel(61, 61, 30 - c.prepassLine / 2, 30 + c.prepassLine / 2, 1.0f / c.prepassLine);
            asked.push_back({half, h});
            if (half) return c.gateLeans ? lineKernel(h, h, 0, h - 1, 0.1f) : lineKernel(h, h, 5, h - 6, 0.05f);
            if (!half && h == 33 && c.smallKernel.data) return c.smallKernel;
            return lineKernel(h, h, 5, h - 6, 0.05f);
        };
        const BlurSizeChoice choice = findBlurSize(picture, estimate, search);
        EXPECT_EQ(c.asked, asked) << c.name;
        EXPECT_EQ(c.shrunk, choice.shrunk) << c.name;
        const int side = asked.empty() ? 0 : asked.back().second;
        EXPECT_EQ(side, choice.height) << c.name;
        EXPECT_EQ(side, choice.width) << c.name;
        int onHalf = 0;
        for (const auto& a : asked) onHalf += a.first;
        EXPECT_EQ(onHalf, choice.checks) << c.name;
        EXPECT_EQ(int(asked.size()) - onHalf, choice.estimations) << c.name;
    }
}

// A pre-pass whose extent asks for the largest side (121 for a 400 x 400
// picture) or more: with beyondFactor the picture's kernel is estimated first
// at that factor of it (0.6 x 121 = 72.6 -> 73) and kept unless it leans on
// its border, when the largest side is estimated as without the factor. A
// pre-pass line of x samples gives 2 x + 1 + 4 (extent factor 1): 61 samples
// 127 (beyond), 58 exactly 121, 57 119 (below). At 73 the band is 2 samples:
// a line from 5 to 67 leaves it empty; one from 0 to 72 with ends of 0.1 has
// 0.2 + 2 x 0.8 / 71 = 0.22 of its mass there, above the regrow's 0.10.
namespace {

struct BeyondCase {
    const char* name;
    double beyondFactor;
    int lineFrom, lineTo;  // the pre-pass line's first and last sample (of 61)
    bool smallLeans;       // the picture's kernel at 73 leans on its border
    std::vector<int> asked;
    bool belowLargest;
};

}  // namespace

class FindBlurSizeBeyond : public ::testing::TestWithParam<BeyondCase> {};

TEST_P(FindBlurSizeBeyond, StartsBelowTheLargestSideUnlessThatKernelLeans) {
    const BeyondCase& c = GetParam();
    Image picture(400, 400, 1);
    std::fill(picture.data, picture.data + picture.sampleCount(), 0.5f);
    ASSERT_EQ(blur_size_finder::largestSide(400, 400), 121);
    BlurSizeSearch search;
    search.extentFactor = 1.0;
    search.beyondFactor = c.beyondFactor;
    std::vector<int> asked;
    const KernelEstimation estimate = [&](const Image& p, int h, int w) {
        EXPECT_EQ(h, w);
        const int n = c.lineTo - c.lineFrom + 1;
        if (p.height == 200) return lineKernel(61, 61, c.lineFrom, c.lineTo, 1.0f / float(n));
        asked.push_back(h);
        if (h == 73 && c.smallLeans) return lineKernel(h, h, 0, h - 1, 0.1f);
        return lineKernel(h, h, 5, h - 6, 0.05f);
    };
    const BlurSizeChoice choice = findBlurSize(picture, estimate, search);
    EXPECT_EQ(c.asked, asked);
    EXPECT_EQ(c.belowLargest, choice.belowLargest);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), choice.height);
    EXPECT_EQ(asked.back(), choice.askedHeight);
    EXPECT_EQ(asked.back(), choice.askedWidth);
    EXPECT_EQ(int(asked.size()), choice.estimations);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FindBlurSizeBeyond,
    ::testing::Values(BeyondCase{"beyond_lowered", 0.6, 0, 60, false, {73}, true},
                      BeyondCase{"at_the_largest_lowered", 0.6, 1, 58, false, {73}, true},
                      BeyondCase{"lowered_kernel_leans", 0.6, 0, 60, true, {73, 121}, false},
                      BeyondCase{"below_the_largest", 0.6, 2, 58, false, {119}, false},
                      BeyondCase{"not_asked_for", 0.0, 0, 60, false, {121}, false}),
    [](const ::testing::TestParamInfo<BeyondCase>& info) { return std::string(info.param.name); });

// --- The size from the pre-pass's extent ----------------------------------------

namespace {

struct RuleCase {
    const char* name;
    int prepassLine;     // a horizontal line of this many samples in the pre-pass kernel (61 x 61)
    double extentFactor;
    int expected;        // worked out by hand in the comments below
};

}  // namespace

class FindBlurSizeRule : public ::testing::TestWithParam<RuleCase> {};

// The size is factor x (2 x extent + 1), rounded, plus the margin of 4,
// raised to odd; the line's height of 1 gives the shorter side, and the
// square takes the longer.
TEST_P(FindBlurSizeRule, GrowsTheMarginWithTheExtent) {
    const RuleCase& c = GetParam();
    Image picture(400, 400, 1);
    std::fill(picture.data, picture.data + picture.sampleCount(), 0.5f);
    ASSERT_GE(blur_size_finder::largestSide(400, 400), 97);
    BlurSizeSearch search;
    search.extentFactor = c.extentFactor;
    std::vector<int> asked;
    const KernelEstimation estimate = [&](const Image& p, int h, int w) {
        EXPECT_EQ(h, w) << c.name;
        if (p.height == 200)
            return lineKernel(h, w, h / 2 - c.prepassLine / 2, h / 2 - c.prepassLine / 2 + c.prepassLine - 1,
                              1.0f / float(c.prepassLine));
        asked.push_back(h);
        // Clear of its band: no second estimation.
        return lineKernel(h, w, 5, h - 6, 0.05f);
    };
    const BlurSizeChoice choice = findBlurSize(picture, estimate, search);
    EXPECT_EQ(choice.prepassWidth, int(std::lround(c.extentFactor * (2 * c.prepassLine + 1)))) << c.name;
    EXPECT_EQ(choice.height, c.expected) << c.name;
    EXPECT_EQ(choice.width, c.expected) << c.name;
    EXPECT_EQ(asked, std::vector<int>{c.expected}) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Extents, FindBlurSizeRule,
    ::testing::Values(RuleCase{"short_plain", 11, 1.0, 27},    // 23 + 4
                      RuleCase{"short", 11, 1.15, 31},         // 26.45 -> 26, + 4 = 30, odd 31
                      RuleCase{"medium_plain", 25, 1.0, 55},   // 51 + 4
                      RuleCase{"medium", 25, 1.15, 63},        // 58.65 -> 59, + 4
                      RuleCase{"long", 40, 1.15, 97},          // 93.15 -> 93, + 4
                      RuleCase{"tiny", 2, 1.15, 11}),          // 5.75 -> 6, + 4 = 10, odd 11
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

// --- The pre-pass's side ------------------------------------------------------------

// The choice keeps the side of the pre-pass kernel on the half copy (what
// the run weighs its check on the half copy against): 61, or less on a copy
// that cannot take 61, and 0 when the copy takes no kernel at all. Compared
// with the side the estimation was first asked for on the half copy.
TEST(FindBlurSizePrepass, KeepsThePrepassSide) {
    struct Case {
        int pictureSide;
        bool prepass;  // a pre-pass is run at all
    };
    for (const Case c : {Case{400, true}, Case{100, true}, Case{12, false}}) {
        Image picture(c.pictureSide, c.pictureSide, 1);
        std::fill(picture.data, picture.data + picture.sampleCount(), 0.5f);
        std::vector<int> askedOnHalf;
        const KernelEstimation estimate = [&](const Image& p, int h, int w) {
            if (p.height == c.pictureSide / 2) askedOnHalf.push_back(h);
            return lineKernel(h, w, h / 2 - 1, h / 2 + 1, 1.0f / 3.0f);
        };
        const BlurSizeChoice choice = findBlurSize(picture, estimate);
        SCOPED_TRACE("picture side " + std::to_string(c.pictureSide));
        if (!c.prepass) {
            EXPECT_TRUE(askedOnHalf.empty());
            EXPECT_EQ(0, choice.prepassSide);
            continue;
        }
        ASSERT_FALSE(askedOnHalf.empty());
        EXPECT_EQ(askedOnHalf.front(), choice.prepassSide);
        EXPECT_EQ(std::min(61, blur_size_finder::largestSide(c.pictureSide / 2, c.pictureSide / 2)),
                  choice.prepassSide);
    }
    // The 100 x 100 picture's copy (50 x 50) cannot take 61.
    EXPECT_LT(blur_size_finder::largestSide(50, 50), 61);
}

// --- The size asked for, when the estimation grows its own cut --------------------

namespace {

struct AskedCase {
    const char* name;
    bool leans;         // the picture's first kernel leans on its band: estimated once more, larger
    double shrinkFactor;
    std::vector<int> asked;  // sides asked of the picture's estimation, worked out by hand
};

}  // namespace

// A method that returns a kernel 8 samples wider than asked (as Robust does
// when the kernel reaches past its cut): the choice gives the kernel's own
// size and, apart, the size its estimation was asked for. A pre-pass line of
// 25 samples: found 2 x 25 + 1 + 4 = 55; larger, 1.35 x 55 = 74.25 -> 74,
// odd 75; smaller, 0.6 x 55 = 33.
TEST(FindBlurSizeAsked, KeepsTheSizeAskedBesideTheKernelsOwn) {
    Image picture(400, 400, 1);
    std::fill(picture.data, picture.data + picture.sampleCount(), 0.5f);
    const AskedCase cases[] = {
        {"found", false, 0.0, {55}},
        {"raised", true, 0.0, {55, 75}},
        {"lowered", false, 0.6, {33}},
    };
    for (const AskedCase& c : cases) {
        BlurSizeSearch search;
        search.extentFactor = 1.0;
        search.shrinkFactor = c.shrinkFactor;
        std::vector<int> asked;
        const KernelEstimation estimate = [&](const Image& p, int h, int w) {
            if (p.height == 200) {
                if (h == 61) return lineKernel(61, 61, 18, 42, 1.0f / 25.0f);
                return lineKernel(h, w, 5, h - 6, 0.05f);  // the half copy's check: clear of its band
            }
            asked.push_back(h);
            const int side = h + 8;
            if (c.leans && asked.size() == 1) return lineKernel(side, side, 0, side - 1, 0.1f);
            return lineKernel(side, side, 1, side - 2, 0.01f);
        };
        const BlurSizeChoice choice = findBlurSize(picture, estimate, search);
        EXPECT_EQ(c.asked, asked) << c.name;
        ASSERT_FALSE(asked.empty()) << c.name;
        EXPECT_EQ(c.asked.back(), choice.askedHeight) << c.name;
        EXPECT_EQ(c.asked.back(), choice.askedWidth) << c.name;
        EXPECT_EQ(c.asked.back() + 8, choice.height) << c.name;
        EXPECT_EQ(c.asked.back() + 8, choice.width) << c.name;
    }
}

// --- How well a result explains its input ------------------------------------------

namespace {

// out(x, y) = sum of k(s, r) * in(x + kw/2 - s, y + kh/2 - r), zero outside:
// the blur the measure applies, written out plainly.
Image plainBlur(const Image& in, const Image& k) {
    Image out(in.height, in.width, 1);
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x) {
            double sum = 0.0;
            for (int r = 0; r < k.height; ++r)
                for (int s = 0; s < k.width; ++s) {
                    const int xx = x + k.width / 2 - s, yy = y + k.height / 2 - r;
                    if (xx >= 0 && yy >= 0 && xx < in.width && yy < in.height) sum += double(k.at(s, r)) * in.at(xx, yy);
                }
            out.at(x, y) = float(sum);
        }
    return out;
}

Image channelMean(const Image& picture) {
    Image grey(picture.height, picture.width, 1);
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x) {
            double sum = 0.0;
            for (int c = 0; c < picture.channels; ++c) sum += picture.at(x, y, c);
            grey.at(x, y) = float(sum / picture.channels);
        }
    return grey;
}

double plainRms(const Image& a, const Image& b, int border) {
    double sum = 0.0;
    int count = 0;
    for (int y = border; y < a.height - border; ++y)
        for (int x = border; x < a.width - border; ++x) {
            const double d = double(a.at(x, y)) - b.at(x, y);
            sum += d * d;
            ++count;
        }
    return std::sqrt(sum / count);
}

}  // namespace

// A colour scene blurred by a short diagonal path (sizes whose transforms,
// with half the kernel, are fast, so the whole picture is measured): the
// sharp scene explains
// the blurred one exactly (inside the border), the scene lifted by 0.1
// misses it by 0.1 everywhere (the kernel sums to 1), and the blurred
// picture itself misses it by what the kernel blurs.
TEST(ReblurFit, ComparesTheResultBlurredAgainWithTheInput) {
    // Stripes two and three samples wide: much for the kernel to blur.
    Image grey(62, 70, 1);
    for (int y = 0; y < 62; ++y)
        for (int x = 0; x < 70; ++x) grey.at(x, y) = ((x / 2 + y / 3) % 2) ? 0.8f : 0.2f;
    Image sharp(62, 70, 3);
    for (int y = 0; y < 62; ++y)
        for (int x = 0; x < 70; ++x) {
            sharp.at(x, y, 0) = grey.at(x, y);
            sharp.at(x, y, 1) = 0.5f * grey.at(x, y) + 0.2f;
            sharp.at(x, y, 2) = 1.0f - grey.at(x, y);
        }
    const Image kernel = makeKernel(5, {{{1, 1}, 0.2f}, {{2, 2}, 0.5f}, {{3, 2}, 0.2f}, {{4, 3}, 0.1f}});
    Image blurred(62, 70, 3);
    for (int c = 0; c < 3; ++c) {
        Image plane(62, 70, 1);
        for (int y = 0; y < 62; ++y)
            for (int x = 0; x < 70; ++x) plane.at(x, y) = sharp.at(x, y, c);
        const Image b = plainBlur(plane, kernel);
        for (int y = 0; y < 62; ++y)
            for (int x = 0; x < 70; ++x) blurred.at(x, y, c) = b.at(x, y);
    }
    const int border = 6;
    const double blurring = plainRms(plainBlur(channelMean(blurred), kernel), channelMean(blurred), border);
    ASSERT_GT(blurring, 0.01);

    const ReblurFit exact = blur_size_finder::reblurFit(sharp, kernel, blurred, border);
    EXPECT_NEAR(exact.residual, 0.0, 1e-5);
    EXPECT_NEAR(exact.blurring, blurring, 1e-5);
    EXPECT_NEAR(exact.misfit(), 0.0, 1e-3);

    Image lifted(62, 70, 3);
    for (int64_t i = 0; i < lifted.sampleCount(); ++i) lifted.data[i] = sharp.data[i] + 0.1f;
    EXPECT_NEAR(blur_size_finder::reblurFit(lifted, kernel, blurred, border).residual, 0.1, 1e-5);

    const ReblurFit unchanged = blur_size_finder::reblurFit(blurred, kernel, blurred, border);
    EXPECT_NEAR(unchanged.residual, blurring, 1e-5);
    EXPECT_NEAR(unchanged.misfit(), 1.0, 1e-4);
}

// Two borders measured from one blurring again give what two fits give,
// each against the plain sums at its own border: a kept smaller result's fit
// by its own kernel's side comes with the fit that weighed it.
TEST(ReblurFit, TwoBordersFromOneBlurring) {
    Image grey(62, 70, 1);
    for (int y = 0; y < 62; ++y)
        for (int x = 0; x < 70; ++x) grey.at(x, y) = ((x / 3 + y / 2) % 2) ? 0.7f : 0.3f;
    Image result(62, 70, 1);
    for (int64_t i = 0; i < result.sampleCount(); ++i) result.data[i] = grey.data[i] + 0.05f * float(i % 3);
    const Image kernel = makeKernel(5, {{{1, 1}, 0.3f}, {{2, 2}, 0.4f}, {{3, 3}, 0.3f}});
    const Image input = plainBlur(grey, kernel);
    const Image again = plainBlur(result, kernel);
    const Image blurred = plainBlur(input, kernel);
    for (const auto& borders : {std::make_pair(9, 5), std::make_pair(5, 9), std::make_pair(7, 7)}) {
        ReblurFit fit, other;
        blur_size_finder::reblurFits(result, kernel, input, borders.first, borders.second, fit, other);
        const ReblurFit alone = blur_size_finder::reblurFit(result, kernel, input, borders.first);
        const ReblurFit otherAlone = blur_size_finder::reblurFit(result, kernel, input, borders.second);
        EXPECT_EQ(fit.residual, alone.residual);
        EXPECT_EQ(fit.blurring, alone.blurring);
        EXPECT_EQ(fit.noise, alone.noise);
        EXPECT_EQ(other.residual, otherAlone.residual);
        EXPECT_EQ(other.blurring, otherAlone.blurring);
        EXPECT_EQ(other.noise, otherAlone.noise);
        EXPECT_NEAR(fit.residual, plainRms(again, input, borders.first), 1e-5);
        EXPECT_NEAR(other.residual, plainRms(again, input, borders.second), 1e-5);
        EXPECT_NEAR(fit.blurring, plainRms(blurred, input, borders.first), 1e-5);
        EXPECT_NEAR(other.blurring, plainRms(blurred, input, borders.second), 1e-5);
    }
}

// A kernel that does not blur gives no misfit (only the transforms' rounding
// is left to compare); a result of another size is not measured.
TEST(ReblurFit, NothingToMeasure) {
    const Image scene = drawDiscScene(40, 40, 3);
    const Image dot = makeKernel(3, {{{1, 1}, 1.0f}});
    const ReblurFit still = blur_size_finder::reblurFit(scene, dot, scene, 3);
    EXPECT_NEAR(still.blurring, 0.0, 1e-6);
    EXPECT_EQ(still.misfit(), 0.0);
    const ReblurFit other = blur_size_finder::reblurFit(drawDiscScene(30, 40, 3), dot, scene, 3);
    EXPECT_EQ(other.residual, 0.0);
    EXPECT_EQ(other.blurring, 0.0);
}

// The part of the residual the noise does not explain, from the numbers
// alone: sqrt(residual^2 - noise^2) over the blurring, 0 within the noise or
// for a kernel that hardly blurs.
struct UnexplainedCase {
    const char* name;
    double residual, noise, blurring;
    double unexplained, misfit;
};

// A fit with the given measures, as reblurFit would report them.
ReblurFit fitOf(double residual, double noise, double blurring) {
    ReblurFit fit;
    fit.residual = residual;
    fit.noise = noise;
    fit.blurring = blurring;
    return fit;
}

class ReblurFitUnexplained : public ::testing::TestWithParam<UnexplainedCase> {};

TEST_P(ReblurFitUnexplained, LeavesTheNoiseOut) {
    const UnexplainedCase& c = GetParam();
    const ReblurFit fit = fitOf(c.residual, c.noise, c.blurring);
    EXPECT_NEAR(fit.unexplained(), c.unexplained, 1e-12);
    EXPECT_NEAR(fit.unexplainedMisfit(), c.misfit, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, ReblurFitUnexplained,
    ::testing::Values(UnexplainedCase{"noise_3_of_5", 0.005, 0.003, 0.02, 0.004, 0.2},
                      UnexplainedCase{"no_noise", 0.006, 0.0, 0.03, 0.006, 0.2},
                      UnexplainedCase{"within_the_noise", 0.004, 0.005, 0.02, 0.0, 0.0},
                      UnexplainedCase{"no_blurring", 0.005, 0.003, 5e-5, 0.004, 0.0}),
    [](const ::testing::TestParamInfo<UnexplainedCase>& info) { return std::string(info.param.name); });

// Robust's result at the side retried after two refusals fails when its
// misfit with the noise left out is above 0.5: residual 0.02 with noise
// 0.018 over a blurring of 0.03 is plain 0.67 but sqrt(0.02^2 - 0.018^2) /
// 0.03 = 0.29 without the noise (kept); residual 0.03 with noise 0.01 is
// sqrt(0.0008) / 0.03 = 0.94 (fails); 0.016 with noise 0.005 is
// sqrt(0.000231) / 0.03 = 0.507 (fails, just).
struct RetriedCase {
    const char* name;
    double residual, noise, blurring;
    bool fails;
};

class RetriedResultFails : public ::testing::TestWithParam<RetriedCase> {};

TEST_P(RetriedResultFails, LeavesTheNoiseOut) {
    const RetriedCase& c = GetParam();
    const ReblurFit fit = fitOf(c.residual, c.noise, c.blurring);
    EXPECT_EQ(blur_size_finder::retriedResultFails(fit), c.fails);
}

INSTANTIATE_TEST_SUITE_P(Numbers, RetriedResultFails,
                         ::testing::Values(RetriedCase{"noise_explains_most", 0.02, 0.018, 0.03, false},
                                           RetriedCase{"far_beyond_the_noise", 0.03, 0.01, 0.03, true},
                                           RetriedCase{"just_beyond", 0.016, 0.005, 0.03, true},
                                           RetriedCase{"within_the_noise", 0.01, 0.012, 0.03, false}),
                         [](const ::testing::TestParamInfo<RetriedCase>& info) { return std::string(info.param.name); });

// A weighed result replaces the one kept so far when its unexplained
// residual is below 0.9 of the first's; between two held estimates (`even`)
// when it is below the first's at all. Equal residuals keep the first, and
// so does a first result that leaves nothing unexplained.
struct ReplacesCase {
    const char* name;
    double first, second;
    bool even;
    bool replaces;
};

class ReplacesResult : public ::testing::TestWithParam<ReplacesCase> {};

TEST_P(ReplacesResult, NeedsAClearMarginUnlessEven) {
    const ReplacesCase& c = GetParam();
    EXPECT_EQ(blur_size_finder::replacesResult(c.first, c.second, c.even), c.replaces);
}

INSTANTIATE_TEST_SUITE_P(Numbers, ReplacesResult,
                         ::testing::Values(ReplacesCase{"clearly_closer", 0.0100, 0.0085, false, true},
                                           ReplacesCase{"closer_within_the_margin", 0.0100, 0.0095, false, false},
                                           ReplacesCase{"further", 0.0100, 0.0120, false, false},
                                           ReplacesCase{"even_slightly_closer", 0.0100, 0.0097, true, true},
                                           ReplacesCase{"even_clearly_closer", 0.0100, 0.0050, true, true},
                                           ReplacesCase{"even_equal", 0.0100, 0.0100, true, false},
                                           ReplacesCase{"even_slightly_further", 0.0100, 0.0103, true, false},
                                           ReplacesCase{"nothing_unexplained", 0.0, 0.0, true, false}),
                         [](const ::testing::TestParamInfo<ReplacesCase>& info) { return std::string(info.param.name); });

// Standard's smaller sizes after the size found, on given measures: the
// first try at 0.7 of the side when the misfit with the noise left out is
// above 0.5, a second at 0.6 of the kept side only when its result still
// misses by more than 0.8 of what its kernel blurs, never a third, and never
// below the smallest side. A first try from a result missing by more than
// its kernel blurs (above 1) goes to 0.6 of the side; one from a result that
// explains its input but whose kernel has more than a quarter of its mass
// outside its largest part goes to 0.9. Just under either limit (above
// 0.45 before a try, above 0.75 after one) the step is 0.8 of the side.
// Sides worked out by hand: 0.8 x 53 = 42.4 -> 42 -> 43, 0.8 x 59 = 47.2 ->
// 47, 0.8 x 73 = 58.4 -> 58 -> 59, 0.8 x 9 = 7.2 -> 7, 0.6 x 121
// = 72.6 -> 73, 0.7 x 83 = 58.1 -> 58 -> 59 (odd), 0.7 x 53 = 37.1 -> 37,
// 0.6 x 83 = 49.8 -> 50 -> 51, 0.6 x 73 = 43.8 -> 44 -> 45, 0.6 x 59 = 35.4
// -> 35, 0.6 x 9 = 5.4 -> 5, raised to 7, 0.7 x 7 = 4.9 -> 5, 0.6 x 11 =
// 6.6 -> 7, 0.9 x 63 = 56.7 -> 57, 0.9 x 49 = 44.1 -> 44 -> 45.
struct SmallerSideCase {
    const char* name;
    int side;
    double residual, noise, blurring;
    int tried;
    int expected;
    double scatter = 0.0;  // the kernel's mass outside its largest part
};

class SmallerSideToTry : public ::testing::TestWithParam<SmallerSideCase> {};

TEST_P(SmallerSideToTry, FollowsTheMisfitWithTheNoiseLeftOut) {
    const SmallerSideCase& c = GetParam();
    const ReblurFit fit = fitOf(c.residual, c.noise, c.blurring);
    EXPECT_EQ(blur_size_finder::smallerSideToTry(c.side, fit, c.tried, c.scatter), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rule, SmallerSideToTry,
    ::testing::Values(
        // Unexplained misfit 1.6: far off, the first try at 0.6 of the side
        // (72.6 -> 73); at 1.0 (not above the limit) the usual 0.7 (58.1 -> 59).
        SmallerSideCase{"far_off_first_try", 121, 0.016, 0.0, 0.01, 0, 73},
        SmallerSideCase{"missing_by_1.0_first_try", 83, 0.010, 0.0, 0.01, 0, 59},
        SmallerSideCase{"far_off_small_side", 11, 0.015, 0.0, 0.01, 0, 7},
        SmallerSideCase{"no_third_try", 121, 0.016, 0.0, 0.01, 2, 0},
        SmallerSideCase{"missing_by_0.9_first_try", 83, 0.009, 0.0, 0.01, 0, 59},
        // After a try: above 0.8 a second step as long as the far one, 0.6
        // of the kept side (72.6 -> 73, 49.8 -> 50 -> 51, 43.8 -> 44 -> 45,
        // 35.4 -> 35); at 0.8 or below none.
        SmallerSideCase{"far_off_second_try", 121, 0.016, 0.0, 0.01, 1, 73},
        SmallerSideCase{"missing_by_0.9_second_try", 83, 0.009, 0.0, 0.01, 1, 51},
        SmallerSideCase{"missing_by_0.85_second_try", 73, 0.0085, 0.0, 0.01, 1, 45},
        SmallerSideCase{"missing_by_1.2_second_try", 59, 0.012, 0.0, 0.01, 1, 35},
        // Above 0.75 and up to 0.8 a shorter second step, 0.8 of the kept
        // side (58.4 -> 59); at 0.75 or below none.
        SmallerSideCase{"missing_by_0.8_shorter_second_try", 73, 0.008, 0.0, 0.01, 1, 59},
        SmallerSideCase{"missing_by_0.78_shorter_second_try", 73, 0.0078, 0.0, 0.01, 1, 59},
        SmallerSideCase{"missing_by_0.75_no_second_try", 73, 0.0075, 0.0, 0.01, 1, 0},
        // With noise of 0.005 the plain misfit 0.9 is sqrt(0.81 - 0.25) =
        // 0.748 unexplained: no second try.
        SmallerSideCase{"noisy_no_second_try", 73, 0.009, 0.005, 0.01, 1, 0},
        // Plain misfit 0.6, above Robust's 0.5; with the noise of 0.004 left
        // out sqrt(0.36 - 0.16) = 0.447: explained well enough.
        SmallerSideCase{"noisy_but_explained", 53, 0.006, 0.004, 0.01, 0, 0},
        // The same residual with noise of 0.002: sqrt(0.36 - 0.04) = 0.566.
        SmallerSideCase{"less_noise_tried", 53, 0.006, 0.002, 0.01, 0, 37},
        // Above 0.45 and up to 0.5 a shorter first step, 0.8 of the side
        // (42.4 -> 43, 47.2 -> 47, 7.2 -> 7); at 0.44 none; a kernel in
        // pieces does not change the step.
        SmallerSideCase{"missing_by_0.47_shorter_first_try", 53, 0.0047, 0.0, 0.01, 0, 43},
        SmallerSideCase{"missing_by_0.5_shorter_first_try", 59, 0.005, 0.0, 0.01, 0, 47},
        SmallerSideCase{"missing_by_0.47_scattered", 53, 0.0047, 0.0, 0.01, 0, 43, 0.4},
        SmallerSideCase{"missing_by_0.47_small_side", 9, 0.0047, 0.0, 0.01, 0, 7},
        SmallerSideCase{"missing_by_0.44_no_try", 53, 0.0044, 0.0, 0.01, 0, 0},
        SmallerSideCase{"explained", 53, 0.003, 0.0, 0.01, 0, 0},
        SmallerSideCase{"kernel_hardly_blurs", 53, 0.006, 0.0, 5e-5, 0, 0},
        SmallerSideCase{"smallest_side_reached", 9, 0.02, 0.0, 0.01, 0, 7},
        SmallerSideCase{"below_the_smallest_side", 7, 0.02, 0.0, 0.01, 0, 0},
        // Explained (0.2), the kernel in pieces: a step of 0.9; not after a
        // try, not from a kernel in one piece or at the limit's share.
        SmallerSideCase{"scattered_first_try", 63, 0.002, 0.0, 0.01, 0, 57, 0.29},
        SmallerSideCase{"scattered_just_above", 49, 0.004, 0.0, 0.01, 0, 45, 0.26},
        SmallerSideCase{"scattered_after_a_try", 63, 0.002, 0.0, 0.01, 1, 0, 0.29},
        SmallerSideCase{"scattered_at_the_limit", 63, 0.002, 0.0, 0.01, 0, 0, 0.25},
        SmallerSideCase{"one_piece", 63, 0.002, 0.0, 0.01, 0, 0, 0.05},
        // A misfit above 0.5 keeps its step of 0.7 whatever the scatter.
        SmallerSideCase{"missing_and_scattered", 53, 0.006, 0.0, 0.01, 0, 37, 0.4}),
    [](const ::testing::TestParamInfo<SmallerSideCase>& info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), '.', '_');
        return name;
    });

// Robust's larger size after the size found, on drawn kernels: a blot of
// blot x blot samples of 1 in the middle of a side x side box with a tail of
// `tail` samples of `tailLevel` running right from it on the middle row.
// The tail counts for the support (above 0.05 of the peak) but not for the
// dense parts (above 0.2), so the extent is blot + tail and the dense side
// blot + 4; the larger side is tried when the dense side is below half the
// extent. Sides worked out by hand: 1.4 x 37 = 51.8 -> 52 -> 53, 1.4 x 41 =
// 57.4 -> 57, 1.4 x 25 = 35.
struct LargerSideCase {
    const char* name;
    int side;
    int blot, tail;
    float tailLevel;
    int asked;
    int expected;
};

Image blotWithTail(int side, int blot, int tail, float tailLevel) {
    Image kernel = zeroKernel(side, side);
    const int top = side / 2 - blot / 2;
    const int left = side / 2 - blot / 2;
    for (int y = top; y < top + blot; ++y)
        for (int x = left; x < left + blot; ++x) kernel.at(x, y) = 1.0f;
    for (int x = left + blot; x < left + blot + tail; ++x) kernel.at(x, side / 2) = tailLevel;
    return kernel;
}

class LargerSideToTry : public ::testing::TestWithParam<LargerSideCase> {};

TEST_P(LargerSideToTry, FollowsABlotWithALongFaintTail) {
    const LargerSideCase& c = GetParam();
    EXPECT_EQ(blur_size_finder::largerSideToTry(blotWithTail(c.side, c.blot, c.tail, c.tailLevel), c.asked),
              c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rule, LargerSideToTry,
    ::testing::Values(
        // Extent 23, dense side 7 < 11.5.
        LargerSideCase{"blot_with_a_long_tail", 37, 3, 20, 0.08f, 37, 53},
        LargerSideCase{"the_size_asked_not_the_box", 47, 3, 20, 0.08f, 41, 57},
        LargerSideCase{"short_size_asked", 37, 3, 20, 0.08f, 25, 35},
        // Extent 15: 7 < 7.5; extent 14: 7 is not below 7.
        LargerSideCase{"just_below_half", 37, 3, 12, 0.08f, 41, 57},
        LargerSideCase{"half_the_extent", 37, 3, 11, 0.08f, 41, 0},
        // Extent 11, dense side 7.
        LargerSideCase{"blot_with_a_short_tail", 37, 3, 8, 0.08f, 37, 0},
        // A tail above a fifth of the peak is dense: a path of 23, dense side 27.
        LargerSideCase{"bright_tail_is_a_path", 37, 3, 20, 0.5f, 37, 0},
        // A tail below the support level is not seen: extent 3.
        LargerSideCase{"tail_below_the_support", 37, 3, 20, 0.03f, 37, 0},
        LargerSideCase{"blot_alone", 37, 3, 0, 0.0f, 37, 0},
        LargerSideCase{"no_mass", 37, 0, 0, 0.0f, 37, 0}),
    [](const ::testing::TestParamInfo<LargerSideCase>& info) { return std::string(info.param.name); });

// The larger kernel is kept only when its mass spreads further along its
// main direction by more than 1.2 times. A line of L equal samples spreads
// sqrt((L^2 - 1) / 12) along itself: 2.58 for 9, 4.32 for 15, 4.90 for 17,
// 6.06 for 21, 7.21 for 25 and 7.79 for 27; a diagonal of L samples sqrt(2)
// times as far (6.11 for 15).
struct ReachCase {
    const char* name;
    int firstLength;
    int largerLength;
    bool largerDiagonal;
    bool expected;
};

Image lineOf(int side, int length, bool diagonal) {
    Image kernel = zeroKernel(side, side);
    const int start = side / 2 - length / 2;
    for (int i = 0; i < length; ++i) kernel.at(start + i, diagonal ? start + i : side / 2) = 1.0f;
    return kernel;
}

class LargerKernelReachesFurther : public ::testing::TestWithParam<ReachCase> {};

TEST_P(LargerKernelReachesFurther, ComparesTheSpreadAlongTheMainDirection) {
    const ReachCase& c = GetParam();
    EXPECT_EQ(blur_size_finder::largerKernelReachesFurther(lineOf(37, c.firstLength, false),
                                                           lineOf(53, c.largerLength, c.largerDiagonal)),
              c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rule, LargerKernelReachesFurther,
    ::testing::Values(ReachCase{"path_found_longer", 9, 15, false, true},       // 1.67
                      ReachCase{"a_little_longer", 15, 17, false, false},       // 1.13
                      ReachCase{"just_below_the_growth", 21, 25, false, false},  // 1.19
                      ReachCase{"just_above_the_growth", 21, 27, false, true},   // 1.29
                      ReachCase{"diagonal_of_the_same_count", 15, 15, true, true},  // 1.41
                      ReachCase{"shorter", 15, 9, false, false},
                      ReachCase{"first_without_mass", 0, 15, false, false}),
    [](const ::testing::TestParamInfo<ReachCase>& info) { return std::string(info.param.name); });

// Measured on a picture: a smooth scene of waves blurred by a short path,
// with Gaussian noise of sigma added, restored by the sharp scene lifted by
// `lift`. The noise is found (Immerkaer's estimate, within a tenth of sigma;
// sharp edges would count as noise too) and only the lift is left
// unexplained, while the residual holds both: sqrt(lift^2 + sigma^2).
struct NoisyFitCase {
    const char* name;
    float sigma;
    float lift;
};

class ReblurFitOnNoise : public ::testing::TestWithParam<NoisyFitCase> {};

TEST_P(ReblurFitOnNoise, FindsTheNoiseAndLeavesItOut) {
    const NoisyFitCase& c = GetParam();
    Image sharp(160, 180, 1);
    for (int y = 0; y < sharp.height; ++y)
        for (int x = 0; x < sharp.width; ++x)
            sharp.at(x, y) = float(0.5 + 0.2 * std::sin(x / 7.0) * std::cos(y / 9.0) + 0.1 * std::sin((x + y) / 5.0));
    const Image kernel = makeKernel(7, {{{1, 1}, 0.2f}, {{2, 2}, 0.3f}, {{3, 3}, 0.2f}, {{4, 4}, 0.2f}, {{5, 5}, 0.1f}});
    Image input = plainBlur(sharp, kernel);
    std::mt19937 random(3);
    std::normal_distribution<float> gauss(0.0f, c.sigma);
    for (int64_t i = 0; i < input.sampleCount(); ++i) input.data[i] += gauss(random);
    Image result;
    sharp.copyTo(result);
    for (int64_t i = 0; i < result.sampleCount(); ++i) result.data[i] += c.lift;
    const int border = 7;
    const ReblurFit fit = blur_size_finder::reblurFit(result, kernel, input, border);
    EXPECT_NEAR(fit.noise, c.sigma, 0.1 * c.sigma);
    EXPECT_NEAR(fit.residual, std::hypot(c.lift, c.sigma), 0.05 * c.sigma);
    EXPECT_NEAR(fit.unexplained(), c.lift, 0.25 * c.sigma);
}

INSTANTIATE_TEST_SUITE_P(Noise, ReblurFitOnNoise,
                         ::testing::Values(NoisyFitCase{"right_result", 0.02f, 0.0f},
                                           NoisyFitCase{"lifted_by_noise", 0.02f, 0.02f},
                                           NoisyFitCase{"lifted_by_twice_the_noise", 0.01f, 0.02f}),
                         [](const ::testing::TestParamInfo<NoisyFitCase>& info) {
                             return std::string(info.param.name);
                         });

// On a picture larger than kMaxCopySide only its busiest window counts: a
// result that is wrong only in the flat rest does not move the measure.
TEST(ReblurFit, LargePictureIsMeasuredOnItsBusiestWindow) {
    const int side = blur_size_finder::kMaxCopySide + 96;
    Image input(side, side, 1);
    std::fill(input.data, input.data + input.sampleCount(), 0.5f);
    const Image busy = drawDiscScene(blur_size_finder::kMaxCopySide, blur_size_finder::kMaxCopySide, 11);
    for (int y = 0; y < busy.height; ++y)
        for (int x = 0; x < busy.width; ++x) input.at(x + 96, y + 96) = busy.at(x, y);
    int top = -1, left = -1;
    blur_size_finder::busiestWindowCorner(input, blur_size_finder::kMaxCopySide, top, left);
    EXPECT_EQ(top, 96);
    EXPECT_EQ(left, 96);
    const Image dot = makeKernel(3, {{{1, 1}, 1.0f}});
    Image result;
    input.copyTo(result);
    for (int y = 0; y < 90; ++y)
        for (int x = 0; x < side; ++x) result.at(x, y) = 0.0f;  // wrong only outside the window
    EXPECT_NEAR(blur_size_finder::reblurFit(result, dot, input, 2).residual, 0.0, 1e-6);
    result.at(600, 600) = 10.0f;  // and now inside
    EXPECT_GT(blur_size_finder::reblurFit(result, dot, input, 2).residual, 1e-3);
}
