// Summed-area table, box mean, Gaussian approximation, second differences
// and the shock filter, against direct sums and hand-worked values.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "deblur/smoothing.h"

namespace {

Image randomImage(int h, int w, int c, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    Image img(h, w, c);
    for (int64_t i = 0; i < img.sampleCount(); ++i) img.data[i] = u(rng);
    return img;
}

Image fromRows(int h, int w, const float* values) {
    Image img(h, w, 1);
    for (int i = 0; i < h * w; ++i) img.data[i] = values[i];
    return img;
}

}  // namespace

TEST(EstimatorSmoothing, IntegralImageIsTheSumAboveAndLeft) {
    const Image src = randomImage(7, 9, 2, 1);
    Image sat;
    integralImage(src, sat);
    ASSERT_EQ(9, sat.width);
    ASSERT_EQ(7, sat.height);
    ASSERT_EQ(2, sat.channels);
    for (int c = 0; c < 2; ++c)
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 9; ++x) {
                double sum = 0;
                for (int j = 0; j <= y; ++j)
                    for (int i = 0; i <= x; ++i) sum += src.at(i, j, c);
                EXPECT_NEAR(sum, sat.at(x, y, c), 1e-5) << "x=" << x << " y=" << y << " c=" << c;
            }
}

// One-channel tables large enough to be built in tiles, side by side with
// the recurrence S = ((I + left) + up) - diagonal walked row by row: every
// sample must be the very same float, not merely close.
struct TableShape {
    int h, w;
};

class IntegralImageTiles : public ::testing::TestWithParam<TableShape> {};

TEST_P(IntegralImageTiles, MatchesTheRowByRowRecurrenceExactly) {
    const TableShape shape = GetParam();
    const Image src = randomImage(shape.h, shape.w, 1, 11);
    Image sat;
    integralImage(src, sat);
    ASSERT_EQ(shape.w, sat.width);
    ASSERT_EQ(shape.h, sat.height);
    std::vector<float> ref(size_t(shape.h) * size_t(shape.w));
    for (int y = 0; y < shape.h; ++y)
        for (int x = 0; x < shape.w; ++x) {
            const size_t i = size_t(y) * size_t(shape.w) + size_t(x);
            const float left = x > 0 ? ref[i - 1] : 0.0f;
            const float up = y > 0 ? ref[i - size_t(shape.w)] : 0.0f;
            const float diag = (x > 0 && y > 0) ? ref[i - size_t(shape.w) - 1] : 0.0f;
            ref[i] = ((src.data[i] + left) + up) - diag;
        }
    int64_t differing = 0;
    for (size_t i = 0; i < ref.size(); ++i) differing += ref[i] != sat.data[i] ? 1 : 0;
    EXPECT_EQ(0, differing);
    // and the corner is the whole sum, as a check on the reference itself
    double total = 0;
    for (int64_t i = 0; i < src.sampleCount(); ++i) total += src.data[i];
    EXPECT_NEAR(total, ref.back(), 1e-4 * total);
}

// Heights that are and are not multiples of the tile and lane heights,
// widths from one column block to many, uneven last blocks.
INSTANTIATE_TEST_SUITE_P(Shapes, IntegralImageTiles,
                         ::testing::Values(TableShape{517, 1300}, TableShape{130, 777}, TableShape{3, 2049},
                                           TableShape{1031, 511}, TableShape{64, 4099}, TableShape{401, 1024}));

TEST(EstimatorSmoothing, BoxMeanAveragesTheClippedWindow) {
    struct Case {
        int wh, ww;
    };
    const Case windows[] = {{1, 1}, {3, 3}, {5, 3}, {1, 7}, {9, 9}, {15, 1}};
    const Image src = randomImage(8, 11, 3, 2);
    for (const Case& win : windows) {
        Image dst;
        boxMean(src, win.wh, win.ww, dst);
        ASSERT_EQ(src.width, dst.width);
        ASSERT_EQ(src.height, dst.height);
        ASSERT_EQ(src.channels, dst.channels);
        const int a = (win.wh - 1) / 2, b = (win.ww - 1) / 2;
        for (int c = 0; c < 3; ++c)
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 11; ++x) {
                    double sum = 0;
                    int count = 0;
                    for (int j = std::max(0, y - a); j <= std::min(7, y + a); ++j)
                        for (int i = std::max(0, x - b); i <= std::min(10, x + b); ++i) {
                            sum += src.at(i, j, c);
                            ++count;
                        }
                    EXPECT_NEAR(sum / count, dst.at(x, y, c), 2e-5)  // summed-area rounding
                        << "window " << win.wh << "x" << win.ww << " x=" << x << " y=" << y << " c=" << c;
                }
    }
}

// The box mean of one channel equals, bit for bit, the four-sample formula
// on the whole summed-area table: bands of rows cut short at the bottom,
// windows taller than the picture, rows narrower than the window.
struct BoxShape {
    int h, w, wh, ww;
};

class BoxMeanOfPlane : public ::testing::TestWithParam<BoxShape> {};

TEST_P(BoxMeanOfPlane, EqualsTheWholeTableFormula) {
    const BoxShape p = GetParam();
    const Image src = randomImage(p.h, p.w, 1, 7);
    Image sat, dst;
    integralImage(src, sat);
    boxMean(src, p.wh, p.ww, dst);
    const int a = (p.wh - 1) / 2, b = (p.ww - 1) / 2;
    auto S = [&](int x, int y) { return sat.data[int64_t(y) * p.w + x]; };
    for (int y = 0; y < p.h; ++y)
        for (int x = 0; x < p.w; ++x) {
            const int top = std::max(0, y - a), bottom = std::min(p.h - 1, y + a);
            const int left = std::max(0, x - b), right = std::min(p.w - 1, x + b);
            float sum = S(right, bottom);
            if (top > 0) sum = sum - S(right, top - 1);
            if (left > 0) sum = sum - S(left - 1, bottom);
            if (top > 0 && left > 0) sum = sum + S(left - 1, top - 1);
            const float expected = sum / float((bottom - top + 1) * (right - left + 1));
            ASSERT_EQ(expected, dst.at(x, y)) << "x=" << x << " y=" << y;
        }
    // Of the magnitudes of a plane of both signs: the same as of the plane of them.
    Image signedPlane = randomImage(p.h, p.w, 1, 9);
    for (int64_t i = 0; i < signedPlane.sampleCount(); ++i) signedPlane.data[i] -= 0.5f;
    Image ofMagnitudes, ofPlane;
    boxMeanOfMagnitude(signedPlane, p.wh, p.ww, ofMagnitudes);
    boxMean(signedPlane.abs(), p.wh, p.ww, ofPlane);
    for (int64_t i = 0; i < ofPlane.sampleCount(); ++i) ASSERT_EQ(ofPlane.data[i], ofMagnitudes.data[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Shapes, BoxMeanOfPlane,
                         ::testing::Values(BoxShape{131, 257, 5, 5}, BoxShape{64, 100, 19, 19},
                                           BoxShape{9, 40, 31, 3}, BoxShape{1, 50, 3, 3}, BoxShape{50, 1, 7, 7},
                                           BoxShape{37, 6, 3, 15}, BoxShape{300, 301, 45, 45}));

TEST(EstimatorSmoothing, BoxMeanCountsFourSixOrNinePixels) {
    // One 1 in a picture of zeros: the mean tells how many pixels were averaged.
    Image src(5, 5, 1);
    for (int i = 0; i < 25; ++i) src.data[i] = 0.0f;
    src.at(0, 0) = 36.0f;
    Image dst;
    boxMean(src, 3, 3, dst);
    EXPECT_FLOAT_EQ(9.0f, dst.at(0, 0));  // corner: 4 pixels
    EXPECT_FLOAT_EQ(6.0f, dst.at(1, 0));  // edge: 6 pixels
    EXPECT_FLOAT_EQ(4.0f, dst.at(1, 1));  // inside: 9 pixels
    EXPECT_FLOAT_EQ(0.0f, dst.at(2, 2));

    // In place, with a 1 x 1 window: unchanged.
    Image same = randomImage(4, 6, 1, 3);
    const Image copy(same);
    boxMean(same, 1, 1, same);
    for (int64_t i = 0; i < copy.sampleCount(); ++i) EXPECT_NEAR(copy.data[i], same.data[i], 1e-6);
}

TEST(EstimatorSmoothing, GaussianBoxSizes) {
    struct Case {
        float sigma;
        std::array<int, 3> widths;
    };
    // The scales of iterations 0..12: 1.8 multiplied by 0.9 repeatedly in single precision.
    float scale = 1.8f;
    const std::array<int, 3> perIteration[] = {{3, 3, 5}, {3, 3, 3}, {3, 3, 3}, {3, 3, 3}, {1, 3, 3},
                                               {1, 3, 3}, {1, 1, 3}, {1, 1, 3}, {1, 1, 3}, {1, 1, 3},
                                               {1, 1, 3}, {1, 1, 1}, {1, 1, 1}};
    for (int i = 0; i < 13; ++i) {
        EXPECT_EQ(perIteration[i], gaussianBoxSizes(scale)) << "iteration " << i << " scale " << scale;
        scale *= 0.9f;
    }
    const Case table[] = {{0.5f, {1, 1, 1}}, {1.0f, {1, 1, 3}}, {2.0f, {3, 3, 5}},
                          {3.0f, {5, 5, 7}}, {5.0f, {9, 9, 11}}};
    for (const Case& c : table) EXPECT_EQ(c.widths, gaussianBoxSizes(c.sigma)) << "sigma " << c.sigma;
}

TEST(EstimatorSmoothing, GaussianBlurIsSuccessiveBoxMeans) {
    const Image src = randomImage(12, 10, 1, 4);
    // sigma 1.8: boxes 3, 3, 5.
    Image expected(src), blurred;
    boxMean(expected, 3, 3, expected);
    boxMean(expected, 3, 3, expected);
    boxMean(expected, 5, 5, expected);
    gaussianBlur(src, 1.8f, blurred);
    for (int64_t i = 0; i < src.sampleCount(); ++i) EXPECT_EQ(expected.data[i], blurred.data[i]) << "i=" << i;

    // sigma 0.5: no box at all, an exact copy.
    Image copy;
    gaussianBlur(src, 0.5f, copy);
    for (int64_t i = 0; i < src.sampleCount(); ++i) EXPECT_EQ(src.data[i], copy.data[i]);

    // A constant picture stays constant.
    Image flat(9, 9, 1);
    for (int i = 0; i < 81; ++i) flat.data[i] = 0.375f;
    gaussianBlur(flat, 1.8f, flat);
    for (int i = 0; i < 81; ++i) EXPECT_NEAR(0.375f, flat.data[i], 1e-6f);
}

TEST(EstimatorSmoothing, SecondDerivatives) {
    // I(x, y) = x * y: xy = 1, xx = yy = 0 away from the border.
    Image prod(6, 7, 1);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 7; ++x) prod.at(x, y) = float(x * y);
    Image xx, xy, yy;
    secondDerivatives(prod, xx, xy, yy);
    for (int y = 1; y < 5; ++y)
        for (int x = 1; x < 6; ++x) {
            EXPECT_FLOAT_EQ(1.0f, xy.at(x, y)) << x << "," << y;
            EXPECT_FLOAT_EQ(0.0f, xx.at(x, y)) << x << "," << y;
            EXPECT_FLOAT_EQ(0.0f, yy.at(x, y)) << x << "," << y;
        }
    // Border: absent neighbours are left out. At (0, 2): -2 I(0,2) + I(1,2) = 0 + 2.
    EXPECT_FLOAT_EQ(2.0f, xx.at(0, 2));
    EXPECT_FLOAT_EQ(-2.0f * 12.0f + 10.0f, xx.at(6, 2));  // I(6,2)=12, left neighbour I(5,2)=10
    // Corner (0, 0): only I(1, 1) contributes to xy.
    EXPECT_FLOAT_EQ(0.25f * 1.0f, xy.at(0, 0));

    // Exchanging x and y exchanges xx and yy and keeps xy.
    const Image src = randomImage(5, 5, 1, 5);
    Image t(5, 5, 1);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x) t.at(x, y) = src.at(y, x);
    Image txx, txy, tyy;
    secondDerivatives(src, xx, xy, yy);
    secondDerivatives(t, txx, txy, tyy);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x) {
            EXPECT_FLOAT_EQ(xy.at(x, y), txy.at(y, x));
            EXPECT_FLOAT_EQ(xx.at(x, y), tyy.at(y, x));
        }
}

TEST(EstimatorSmoothing, ShockFilterLeavesRampsFlatsAndExtremaAlone) {
    // Ramp with an exact step: inside xx = 0, at the borders the minmod term is 0.
    Image ramp(6, 9, 1);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 9; ++x) ramp.at(x, y) = 0.0625f * float(x);
    Image out;
    shockFilter(ramp, 3, 1.0f, 1.0f, out);
    for (int64_t i = 0; i < ramp.sampleCount(); ++i) EXPECT_EQ(ramp.data[i], out.data[i]) << "ramp i=" << i;

    Image flat(5, 5, 1);
    for (int i = 0; i < 25; ++i) flat.data[i] = 0.3f;
    Image dot(flat);
    dot.at(2, 2) = 0.9f;
    shockFilter(flat, 1, 1.0f, 1.0f, out);
    for (int i = 0; i < 25; ++i) EXPECT_EQ(0.3f, out.data[i]);
    shockFilter(dot, 1, 1.0f, 1.0f, out);
    for (int i = 0; i < 25; ++i) EXPECT_EQ(dot.data[i], out.data[i]) << "dot i=" << i;

    const Image any = randomImage(6, 6, 1, 6);
    shockFilter(any, 0, 1.0f, 1.0f, out);
    for (int i = 0; i < 36; ++i) EXPECT_EQ(any.data[i], out.data[i]);
}

TEST(EstimatorSmoothing, ShockFilterSteepensASoftEdge) {
    // Rows 0, 0, 0.25, 1, 1. At x = 2: forward 0.75, backward 0.25, xx = 0.5 > 0,
    // minmod 0.25: the pixel drops by 0.25 * step / scale. Elsewhere one of the
    // differences is 0, so nothing moves.
    const float row[] = {0.0f, 0.0f, 0.25f, 1.0f, 1.0f};
    float values[15];
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) values[y * 5 + x] = row[x];
    const Image src = fromRows(3, 5, values);
    struct Case {
        float step, scale, centre;
    };
    const Case table[] = {{1.0f, 1.0f, 0.0f}, {0.5f, 2.0f, 0.1875f}, {0.9f, 1.0f, 0.025f}};
    for (const Case& c : table) {
        Image out;
        shockFilter(src, 1, c.step, c.scale, out);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x)
                EXPECT_NEAR(x == 2 ? c.centre : row[x], out.at(x, y), 1e-7f)
                    << "step " << c.step << " scale " << c.scale << " x=" << x << " y=" << y;
    }
    // In place gives the same.
    Image inPlace(src);
    shockFilter(inPlace, 1, 1.0f, 1.0f, inPlace);
    EXPECT_EQ(0.0f, inPlace.at(2, 1));
}
