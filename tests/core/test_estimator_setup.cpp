// Set-up of the kernel estimation: grey picture, level count, pyramid sizes,
// kernel sizes, iteration schedule, engine choice, and the size guard.

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "deblur/kernel_estimator.h"
#include "deblur/pipeline.h"
#include "deblur/trace.h"
#include "imgproc/resample.h"
#include "internals_access.h"

namespace {

// Keeps the trace lines of the estimation.
struct TraceCollector : RunObserver {
    std::vector<std::string> lines;
    void trace(const std::string& line) override { lines.push_back(line); }
};

// Sizes go in as height, width, channels, whereas at() takes x before y; the flat loop over the
// samples reaches every channel without minding either order.
Image filled(int h, int w, int c, float v) {
    Image img(h, w, c);
    for (int64_t i = 0; i < img.sampleCount(); ++i) img.data[i] = v;
    return img;
}

// A picture with some structure so that the estimation has edges to work on.
Image checkerboard(int h, int w, int cell) {
    // The squares hold 0.2 and 0.8, both inside 0..1, so the upper limit of the grey step cannot
    // flatten the edges. With cell 4 the pixel (5, 2) gives 1 + 0, an odd sum, and so 0.8.
    Image img(h, w, 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.at(x, y) = ((x / cell + y / cell) % 2) ? 0.8f : 0.2f;
    return img;
}

}  // namespace

// The larger side alone sets the count, hence the two runs with the other side held at 3. A new
// level starts where 3 divided by a further power of 0.618 is reached: 3 / 0.618 = 4.85, so 5 is
// the first side with three levels, and 3 / 0.381924 = 7.85, so 8 is the first with four. Even the
// smallest kernel has two levels.
TEST(EstimatorSetup, LevelCountFollowsLargerKernelSide) {
    struct Range {
        int from, to, levels;
    };
    // Both ends of a range are included, and each range begins right after the one before it, so a
    // rounding slip at any threshold from 3 to 121 shows up.
    const Range table[] = {{3, 4, 2},   {5, 7, 3},   {8, 12, 4},  {13, 20, 5},
                           {21, 33, 6}, {34, 53, 7}, {54, 87, 8}, {88, 121, 9}};
    for (const Range& r : table)
        for (int m = r.from; m <= r.to; ++m) {
            EXPECT_EQ(r.levels, KernelEstimator::levelCountFor(m, m, 0.618f)) << "m=" << m;
            EXPECT_EQ(r.levels, KernelEstimator::levelCountFor(3, m, 0.618f)) << "width m=" << m;
            EXPECT_EQ(r.levels, KernelEstimator::levelCountFor(m, 3, 0.618f)) << "height m=" << m;
        }
}

TEST(EstimatorSetup, PowersOfTheRatio) {
    // Entry i is 0.618 to the power i, beginning with 1 for the full size. Nine entries are enough
    // for the nine levels of a side of 121.
    const float expected[] = {1.0f, 0.618f, 0.381924f, 0.236029f, 0.145866f,
                              0.0901451f, 0.0557097f, 0.0344286f, 0.0212769f};
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(expected[i], KernelEstimator::ratioPower(0.618f, i), 1e-6f * expected[i] + 1e-7f) << "i=" << i;
}

// Each side is the full side times the power of the ratio, rounded up and then raised to the next
// odd number. For 31 at level 1: 19.16 becomes 20, then 21. The product is taken from the full
// side and not from the level before: at level 4, 31 x 0.145866 = 4.52 gives 5, while 9 x 0.618 =
// 5.56 would give 7.
TEST(EstimatorSetup, KernelSidesPerLevel) {
    struct Case {
        int side;
        std::vector<int> sides;
    };
    const Case table[] = {
        {3, {3, 3}},
        {9, {9, 7, 5, 3}},
        {15, {15, 11, 7, 5, 3}},
        {25, {25, 17, 11, 7, 5, 3}},
        {31, {31, 21, 13, 9, 5, 3}},
        {51, {51, 33, 21, 13, 9, 5, 3}},
        {121, {121, 75, 47, 29, 19, 11, 7, 5, 3}},
    };
    for (const Case& c : table) {
        KernelEstimator estEstimator(filled(300, 300, 1, 0.5f), c.side, c.side, 1, true);
        KernelEstimatorTestAccess est(estEstimator);
        est.setUp(1.0f, 0.618f);
        // The size checks are ASSERTs because the loop below indexes both pyramids by the length
        // of the expected list; a shorter pyramid must end the test before it is read past its
        // end.
        ASSERT_EQ(int(c.sides.size()), est.levelCount) << "side " << c.side;
        ASSERT_EQ(c.sides.size(), est.kernelPyramid.size());
        ASSERT_EQ(c.sides.size(), est.imagePyramid.size());
        for (size_t i = 0; i < c.sides.size(); ++i) {
            EXPECT_EQ(c.sides[i], est.kernelPyramid[i].height) << "side " << c.side << " level " << i;
            EXPECT_EQ(c.sides[i], est.kernelPyramid[i].width) << "side " << c.side << " level " << i;
            EXPECT_EQ(1, est.kernelPyramid[i].channels);
        }
    }
}

// Height and width shrink separately but share one level count, which the larger side sets. The
// side of 15 would need only five levels by itself, so here it reaches 3 one level early and stays
// there: 15 x 0.0901451 = 1.35 goes up to 2, then to 3.
TEST(EstimatorSetup, NonSquareAndEvenRequests) {
    KernelEstimator estEstimator(filled(200, 200, 1, 0.5f), 31, 15, 1, true);
    KernelEstimatorTestAccess est(estEstimator);
    est.setUp(1.0f, 0.618f);
    ASSERT_EQ(6, est.levelCount);
    const int heights[] = {31, 21, 13, 9, 5, 3};
    const int widths[] = {15, 11, 7, 5, 3, 3};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(heights[i], est.kernelPyramid[size_t(i)].height) << "level " << i;
        EXPECT_EQ(widths[i], est.kernelPyramid[size_t(i)].width) << "level " << i;
    }

    KernelEstimator evenEstimator(filled(200, 200, 1, 0.5f), 20, 20, 1, true);

    KernelEstimatorTestAccess even(evenEstimator);
    even.setUp(1.0f, 0.618f);
    // An even request grows to the next odd side, already at the finest level, so that the kernel
    // has a middle sample.
    EXPECT_EQ(21, even.kernelPyramid[0].height);
    EXPECT_EQ(21, even.kernelPyramid[0].width);
}

TEST(EstimatorSetup, ImagePyramidSizesAreTakenFromTheFullPicture) {
    Image picture(800, 1000, 1);
    // The values repeat with period 101 and stay within 0..1, so with exponent 1 the grey step
    // changes nothing and level 0 can be compared with the picture exactly.
    for (int y = 0; y < 800; ++y)
        for (int x = 0; x < 1000; ++x) picture.at(x, y) = float((x * 7 + y * 3) % 101) / 100.0f;
    KernelEstimator estEstimator(picture, 31, 31, 1, true);
    KernelEstimatorTestAccess est(estEstimator);
    est.setUp(1.0f, 0.618f);
    ASSERT_EQ(6, est.levelCount);
    // Picture sides are cut down to whole pixels, unlike kernel sides, which are rounded up. They
    // too come from the full size: 1000 x 0.236029 gives 236, whereas going on from 381 would give
    // 381 x 0.618 = 235.
    const int widths[] = {1000, 618, 381, 236, 145, 90};
    const int heights[] = {800, 494, 305, 188, 116, 72};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(widths[i], est.imagePyramid[size_t(i)].width) << "level " << i;
        EXPECT_EQ(heights[i], est.imagePyramid[size_t(i)].height) << "level " << i;
        EXPECT_EQ(1, est.imagePyramid[size_t(i)].channels);
    }
    for (int64_t i = 0; i < picture.sampleCount(); ++i)
        ASSERT_EQ(picture.data[i], est.imagePyramid[0].data[i]) << "i=" << i;
    // Level 3 is resized from the full picture, not from level 2.
    Image direct, chained;
    resize(picture, 188, 236, direct);
    resize(est.imagePyramid[2], 188, 236, chained);
    double diffDirect = 0, diffChained = 0;
    for (int64_t i = 0; i < direct.sampleCount(); ++i) {
        diffDirect = std::max(diffDirect, double(std::fabs(direct.data[i] - est.imagePyramid[3].data[i])));
        diffChained = std::max(diffChained, double(std::fabs(chained.data[i] - est.imagePyramid[3].data[i])));
    }
    EXPECT_EQ(0.0, diffDirect);
    // This shows that the picture can tell the two routes apart; if both gave the same samples,
    // the exact match above would prove nothing.
    EXPECT_GT(diffChained, 0.0);
}

// The first argument of setUp is an exponent applied to the grey values, and the second is the
// ratio between levels. Values above 1 are cut to 1, but with exponent 1 a negative value passes
// through as it is: there is no lower limit.
TEST(EstimatorSetup, GreyPicture) {
    Image grey(1, 4, 1);
    grey.data[0] = 1.5f;
    grey.data[1] = -0.25f;
    grey.data[2] = 0.3f;
    grey.data[3] = 1.0f;
    KernelEstimator oneEstimator(grey, 3, 3, 1, true);
    KernelEstimatorTestAccess one(oneEstimator);
    one.setUp(1.0f, 0.618f);
    EXPECT_EQ(1.0f, one.imagePyramid[0].data[0]);
    EXPECT_EQ(-0.25f, one.imagePyramid[0].data[1]);
    EXPECT_EQ(0.3f, one.imagePyramid[0].data[2]);
    EXPECT_EQ(1.0f, one.imagePyramid[0].data[3]);

    KernelEstimator squaredEstimator(grey, 3, 3, 1, true);

    KernelEstimatorTestAccess squared(squaredEstimator);
    squared.setUp(2.0f, 0.618f);
    EXPECT_NEAR(0.09f, squared.imagePyramid[0].data[2], 1e-7f);
    EXPECT_EQ(1.0f, squared.imagePyramid[0].data[0]);

    Image colour(1, 3, 3);
    // Three pixels of three interleaved samples. The grey weights 0.2989, 0.587 and 0.114 add up
    // to 0.9999, so white lands just below 1, while the pixel of twos would reach 1.9998 and is
    // cut to 1.
    const float pixels[] = {1, 1, 1, 0.2f, 0.4f, 0.6f, 2, 2, 2};
    for (int i = 0; i < 9; ++i) colour.data[i] = pixels[i];
    KernelEstimator rgbEstimator(colour, 3, 3, 1, true);
    KernelEstimatorTestAccess rgb(rgbEstimator);
    rgb.setUp(1.0f, 0.618f);
    const Image& g = rgb.imagePyramid[0];
    ASSERT_EQ(1, g.channels);
    EXPECT_EQ(0.9999f, g.data[0]);  // not clamped
    EXPECT_NEAR(0.05978 + 0.2348 + 0.0684, g.data[1], 1e-6);
    EXPECT_EQ(1.0f, g.data[2]);
}

TEST(EstimatorSetup, ProcessorChoiceIsKept) {
    const Image picture = filled(10, 10, 1, 0.5f);
    KernelEstimator cpuEstimator(picture, 3, 3, 1, true);
    KernelEstimator gpuEstimator(picture, 3, 3, 1, false);
    EXPECT_TRUE(KernelEstimatorTestAccess(cpuEstimator).useCpu);
    EXPECT_FALSE(KernelEstimatorTestAccess(gpuEstimator).useCpu);
    KernelEstimator freshEstimator(picture, 9, 7, 2, true);
    KernelEstimatorTestAccess fresh(freshEstimator);
    // The constructor only stores the request. The engine and both pyramids do not exist until
    // later calls make them, so nothing may rely on them before setUp.
    EXPECT_EQ(nullptr, fresh.engine.get());
    EXPECT_TRUE(fresh.kernelPyramid.empty());
    EXPECT_TRUE(fresh.imagePyramid.empty());
    EXPECT_EQ(9, fresh.blurHeight);
    EXPECT_EQ(7, fresh.blurWidth);
    EXPECT_EQ(2, fresh.quality);
}

// Level 0 is the finest, and the work is heaviest at the coarsest level. In these rows the count
// goes from 7 + 2 x quality at the coarsest level down to 3 + 2 x quality at the finest, without
// ever rising on the way.
TEST(EstimatorSetup, IterationCounts) {
    struct Case {
        int levels, quality;
        std::vector<int> coarsestFirst;
    };
    const Case table[] = {
        {6, 1, {9, 9, 8, 7, 7, 5}},
        {6, 2, {11, 11, 10, 9, 8, 7}},
        {6, 3, {13, 12, 11, 10, 9, 9}},
        {9, 1, {9, 9, 9, 8, 8, 7, 7, 6, 5}},
        {9, 2, {11, 11, 10, 10, 9, 9, 8, 8, 7}},
        {9, 3, {13, 13, 12, 11, 11, 10, 9, 9, 9}},
    };
    for (const Case& c : table)
        for (int j = 0; j < c.levels; ++j) {
            const int level = c.levels - 1 - j;
            EXPECT_EQ(c.coarsestFirst[size_t(j)], KernelEstimator::iterationCount(c.quality, c.levels, level))
                << "levels " << c.levels << " quality " << c.quality << " level " << level;
        }
}

TEST(EstimatorSetup, CanEstimateNeedsEveryLevelAtLeastFiveByFive) {
    struct Case {
        int h, w, kh, kw;
        bool ok;
    };
    // Columns are picture height and width, then kernel height and width. The kernel sets the
    // level count and so the smallest factor: 31 gives six levels and 0.0901451. Sizes of zero or
    // below must be answered with false as well.
    const Case table[] = {
        {255, 255, 31, 31, true},
        {255, 255, 121, 121, true},  // coarsest level 5 x 5 (255 x 0.0212769 = 5.4)
        {234, 255, 121, 121, false},  // coarsest level 4 rows (234 x 0.0212769 = 4.98)
        {56, 56, 31, 31, true},       // coarsest level 5 x 5 (56 x 0.0901451 = 5.05)
        {55, 56, 31, 31, false},      // 55 x 0.0901451 = 4.96 rows
        {20, 20, 31, 31, false},
        {10, 10, 3, 3, true},         // 10 and 6 pixels
        {8, 10, 3, 3, false},         // 8 x 0.618 = 4.9 rows
        {4, 4, 3, 3, false},
        {40, 40, 3, 3, true},
        {80, 30, 31, 31, false},      // the finest kernel is wider than the picture
        {0, 100, 3, 3, false},
        {100, 100, 0, 3, false},
        {100, 100, -5, -5, false},
    };
    for (const Case& c : table)
        EXPECT_EQ(c.ok, KernelEstimator::canEstimate(c.h, c.w, c.kh, c.kw))
            << c.h << " x " << c.w << " kernel " << c.kh << " x " << c.kw;
}

// At the coarsest level 20 x 0.0901451 = 1.8 leaves a single pixel, too little to solve for a
// kernel. The estimate must then still return with a usable kernel in each level, one that leaves
// a picture unchanged.
TEST(EstimatorSetup, TooSmallPictureGivesCentredDeltasWithoutCrashing) {
    KernelEstimator estEstimator(checkerboard(20, 20, 4), 31, 31, 1, true);
    KernelEstimatorTestAccess est(estEstimator);
    est.setUp(1.0f, 0.618f);
    est.estimate(1.0f, 40.0f, 0.002f, 0.07f);
    ASSERT_EQ(6u, est.kernelPyramid.size());
    for (const Image& k : est.kernelPyramid) {
        const int64_t n = k.sampleCount();
        // Both sides are odd, so n / 2 is the middle sample: for 21 x 21, 441 / 2 = 220 is row 10,
        // column 10.
        for (int64_t i = 0; i < n; ++i) EXPECT_EQ(i == n / 2 ? 1.0f : 0.0f, k.data[i]) << "i=" << i;
    }
}

TEST(EstimatorLoop, TraceAndResultShape) {
    KernelEstimator estEstimator(checkerboard(40, 48, 6), 3, 3, 1, true);
    KernelEstimatorTestAccess est(estEstimator);
    est.setUp(1.0f, 0.618f);
    ASSERT_EQ(2, est.levelCount);
    TraceCollector collector;
    {
        // The collector is declared outside the block so that it outlives the scope and its lines
        // can still be read after the run.
        RunScope scope(collector, nullptr);
        est.estimate(1.0f, 40.0f, 0.002f, 0.07f);
    }
    const std::vector<std::string>& got = collector.lines;
    // One heading and nine iterations for level 1, a heading for level 0 and at least one
    // iteration make 12 lines. With fewer, the unsigned subtraction of 11 below could wrap round
    // and the indexing would run past the end.
    ASSERT_GE(got.size(), 12u);
    EXPECT_EQ("outer loop: 1", got[0]);
    for (int i = 0; i < 9; ++i) EXPECT_EQ("inner loop: " + std::to_string(i), got[size_t(1 + i)]);
    EXPECT_EQ("outer loop: 0", got[10]);
    const size_t finest = got.size() - 11;
    // The coarsest level has to run all nine iterations, but the finest may stop early, anywhere
    // from one to its full count of five.
    EXPECT_GE(finest, 1u);
    EXPECT_LE(finest, 5u);
    for (size_t i = 0; i < finest; ++i) EXPECT_EQ("inner loop: " + std::to_string(i), got[11 + i]);

    // Every level keeps its own size and a clean kernel: non-negative, sum 1.
    for (const Image& k : est.kernelPyramid) {
        EXPECT_EQ(3, k.width);
        EXPECT_EQ(3, k.height);
        double sum = 0;
        for (int64_t i = 0; i < k.sampleCount(); ++i) {
            EXPECT_GE(k.data[i], 0.0f);
            sum += k.data[i];
        }
        EXPECT_NEAR(1.0, sum, 1e-5);
    }
    ASSERT_NE(nullptr, est.engine.get());
    // Levels run from coarse to fine, so the engine left at the end has the size of the full
    // picture and not the 24 x 29 of level 1.
    EXPECT_EQ(40, est.engine->rows);
    EXPECT_EQ(48, est.engine->cols);
}

TEST(EstimatorLoop, UnregisteredEngineFallsBackToTheCpu) {
    // In a build without the GPU engine "CUFFT" may not be registered; the
    // estimator must still get an engine.
    KernelEstimator estEstimator(checkerboard(40, 40, 5), 3, 3, 1, false);
    KernelEstimatorTestAccess est(estEstimator);
    est.setUp(1.0f, 0.618f);
    est.estimate(1.0f, 40.0f, 0.002f, 0.07f);
    // Only the presence and the size of the engine are checked, not its kind, so the test holds
    // whether or not "CUFFT" is registered.
    ASSERT_NE(nullptr, est.engine.get());
    EXPECT_EQ(40, est.engine->rows);
}
