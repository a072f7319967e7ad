/*
 * Checks resize against a slow reference that forms each output sample as a full weighted sum over
 * the input in double precision. referenceWeights builds one weight table per axis,
 * referenceResize multiplies the two, and the parameterised test compares the result over
 * shrinking, growing and mixed sizes. The remaining tests need no reference: they use properties
 * with a known answer, such as exact copies, hand-computed weights, constants and linear ramps.
 * Random input is seeded, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "imgproc/resample.h"

namespace {

Image randomImage(int height, int width, int channels, unsigned seed) {
    Image img(height, width, channels);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(0.0f, 1.0f);
    for (int64_t i = 0; i < img.sampleCount(); ++i) img.data[i] = dist(rng);
    return img;
}

// Bitwise equality, stricter than comparing floats: 0.0 and -0.0 count as different. The sizes are
// compared first, so memcmp does not run past the smaller buffer.
bool sameSamples(const Image& a, const Image& b) {
    return a.width == b.width && a.height == b.height && a.channels == b.channels &&
           std::memcmp(a.data, b.data, size_t(a.sampleCount()) * sizeof(float)) == 0;
}

// Weights per output index, accumulated per (clamped) input index, in double.
// Triangle of half-width 1/s when both directions shrink, else linear
// interpolation when any direction grows, else the 4-tap stretched triangle.
std::vector<std::vector<double>> referenceWeights(int inLength, int outLength, double s, bool bothShrink,
                                                  bool anyGrows) {
    const double halfWidth = bothShrink ? 1.0 / s : 1.0;
    std::vector<std::vector<double>> w(outLength, std::vector<double>(inLength, 0.0));
    for (int o = 0; o < outLength; ++o) {
        // Sample centres sit at half positions, so output o maps to this input coordinate. Halving
        // 4 samples puts output 0 at u = 0.5 and output 1 at u = 2.5.
        const double u = (o + 0.5) / s - 0.5;
        double sum = 0.0;
        // Four taps only when not widened: [floor(u - 1), floor(u - 1) + 3].
        const int first = int(std::floor(u - halfWidth));
        const int last = bothShrink ? int(std::ceil(u + halfWidth)) : first + 3;
        for (int i = first; i <= last; ++i) {
            const double t = u - i;
            // With anyGrows the triangle is not stretched even along an axis that shrinks.
            // Otherwise it is stretched by 1/s, and with only four taps it may be cut off.
            const double raw = anyGrows ? std::max(0.0, 1.0 - std::fabs(t)) : s * std::max(0.0, 1.0 - std::fabs(s * t));
            // Taps outside the input add their weight to the edge sample. Halving 4 samples,
            // output 0 has raw weights 0.125, 0.375, 0.375, 0.125 at -1..2, which fold to 0.5,
            // 0.375, 0.125.
            w[o][std::min(std::max(i, 0), inLength - 1)] += raw;
            sum += raw;
        }
        // Needed where four taps cut the triangle short: for 10 to 3 beside an unchanged axis,
        // output 0 has raw weights summing to 0.84, which would darken the picture.
        for (double& v : w[o]) v /= sum;
    }
    return w;
}

std::vector<double> referenceResize(const Image& in, int newHeight, int newWidth) {
    const double rs = double(newHeight) / in.height, cs = double(newWidth) / in.width;
    // Both axes share these flags, so the filter along one axis depends on the scale of the other.
    const bool bothShrink = rs < 1 && cs < 1, anyGrows = rs > 1 || cs > 1;
    const auto wr = referenceWeights(in.height, newHeight, rs, bothShrink, anyGrows);
    const auto wc = referenceWeights(in.width, newWidth, cs, bothShrink, anyGrows);
    std::vector<double> out(size_t(newWidth) * newHeight * in.channels, 0.0);
    for (int o = 0; o < newHeight; ++o)
        for (int p = 0; p < newWidth; ++p)
            for (int c = 0; c < in.channels; ++c) {
                double sum = 0.0;
                for (int y = 0; y < in.height; ++y)
                    for (int x = 0; x < in.width; ++x) sum += wr[o][y] * wc[p][x] * in.at(x, y, c);
                out[(size_t(o) * newWidth + p) * in.channels + c] = sum;
            }
    return out;
}

// Width comes before height here, while resize and randomImage take height first.
struct ResizeCase {
    const char* name;
    int width, height, channels, newWidth, newHeight;
};

class ResizeAgainstReference : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(ResizeAgainstReference, MatchesDirectWeightedSum) {
    const ResizeCase c = GetParam();
    Image in = randomImage(c.height, c.width, c.channels, 1);
    // Set to a nonzero value so that the check for 0 below shows resize does not carry it over.
    in.flag = 1;
    Image out;
    resize(in, c.newHeight, c.newWidth, out);
    // Sizes are asserted before the sample loop, which would otherwise index a wrongly sized
    // buffer.
    ASSERT_EQ(out.width, c.newWidth);
    ASSERT_EQ(out.height, c.newHeight);
    ASSERT_EQ(out.channels, c.channels);
    EXPECT_EQ(out.flag, 0);
    const std::vector<double> expected = referenceResize(in, c.newHeight, c.newWidth);
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(out.data[i], expected[i], 2e-6) << c.name << " i=" << i;

    // Input and output may be the same object; the outcome must then match the separate-output run
    // bit for bit.
    Image alias(in);
    resize(alias, c.newHeight, c.newWidth, alias);
    EXPECT_TRUE(sameSamples(alias, out)) << c.name;
}

// The cases reach each filter choice: both axes shrinking, growth, one axis unchanged, and one
// shrinking while the other grows. Names become test names, so they must be unique and free of
// spaces.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ResizeAgainstReference,
    ::testing::Values(ResizeCase{"halve", 4, 4, 1, 2, 2}, ResizeCase{"shrinkOdd", 7, 5, 1, 3, 2},
                      ResizeCase{"shrinkColour", 9, 8, 3, 5, 3}, ResizeCase{"shrinkToOne", 10, 10, 1, 1, 1},
                      ResizeCase{"shrinkSlightly", 31, 23, 1, 29, 19}, ResizeCase{"grow", 5, 7, 1, 10, 14},
                      ResizeCase{"growColour", 3, 4, 3, 8, 5}, ResizeCase{"growFromPixel", 1, 1, 2, 3, 2},
                      ResizeCase{"shrinkOneDirection", 6, 6, 1, 3, 6},   // one scale 1: 4 taps only
                      ResizeCase{"shrinkOtherDirection", 6, 7, 1, 6, 4},
                      ResizeCase{"shrinkOneDirectionStrongly", 10, 5, 1, 3, 5},  // triangle wider than 4 taps
                      ResizeCase{"shrinkOtherStrongly", 4, 11, 2, 4, 3},
                      ResizeCase{"mixed", 8, 4, 1, 4, 6},                // width shrinks, height grows
                      ResizeCase{"mixedOther", 4, 9, 3, 9, 2}),
    [](const ::testing::TestParamInfo<ResizeCase>& info) { return std::string(info.param.name); });

// Compared bit for bit, so a filter pass that only came close to the input would fail.
TEST(Resize, SameSizeIsExactCopy) {
    for (const int channels : {1, 3}) {
        const Image in = randomImage(13, 17, channels, 2);
        Image out;
        resize(in, 13, 17, out);
        EXPECT_TRUE(sameSamples(out, in)) << channels;
    }
}

TEST(Resize, HalvingFourByFourUsesWorkedWeights) {
    const Image in = randomImage(4, 4, 1, 3);
    Image out;
    resize(in, 2, 2, out);
    // After clamping merges the first three taps: rows/columns 0..2 weigh 0.5, 0.375, 0.125
    // for output 0 and rows/columns 1..3 weigh 0.125, 0.375, 0.5 for output 1.
    const double w0[4] = {0.5, 0.375, 0.125, 0.0};
    const double w1[4] = {0.0, 0.125, 0.375, 0.5};
    const double* w[2] = {w0, w1};
    for (int o = 0; o < 2; ++o)
        for (int p = 0; p < 2; ++p) {
            double expected = 0.0;
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 4; ++x) expected += w[o][y] * w[p][x] * in.at(x, y);
            EXPECT_NEAR(out.at(p, o), expected, 1e-6) << p << "," << o;
        }
}

// The outputs fall at input coordinates -0.25, 0.25, 0.75 and 1.25. The outer two lie beyond the
// sample centres and take the edge values a and b.
TEST(Resize, DoublingTwoSamplesInterpolatesLinearly) {
    Image in(1, 2, 1);
    const float a = 0.2f, b = 0.9f;
    in.data[0] = a;
    in.data[1] = b;
    Image out;
    resize(in, 1, 4, out);
    ASSERT_EQ(out.width, 4);
    ASSERT_EQ(out.height, 1);
    EXPECT_NEAR(out.data[0], a, 1e-7);
    EXPECT_NEAR(out.data[1], 0.75 * a + 0.25 * b, 1e-7);
    EXPECT_NEAR(out.data[2], 0.25 * a + 0.75 * b, 1e-7);
    EXPECT_NEAR(out.data[3], b, 1e-7);
}

TEST(Resize, ConstantStaysConstantAtAnySize) {
    // Pairs are width, height. Against the 40 x 40 input they include the unchanged size, a single
    // pixel, and 41 x 7 and 7 x 41, where one axis grows and the other shrinks.
    const int sizes[][2] = {{1, 1}, {3, 2}, {16, 9}, {40, 40}, {41, 7}, {7, 41}, {97, 60}, {200, 150}};
    Image in(40, 40, 3);
    for (int64_t i = 0; i < in.sampleCount(); ++i) in.data[i] = 0.37f;
    for (const auto& s : sizes) {
        Image out;
        resize(in, s[1], s[0], out);
        for (int64_t i = 0; i < out.sampleCount(); ++i)
            ASSERT_NEAR(out.data[i], 0.37f, 1e-6) << s[0] << "x" << s[1] << " i=" << i;
    }
}

TEST(Resize, EnlargingKeepsLinearFunctionsInEveryChannel) {
    // Channel c holds a different plane; bilinear interpolation reproduces
    // it at the new sample centres, clamped at the borders.
    const int w = 5, h = 4, nw = 12, nh = 7;
    Image in(h, w, 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            in.at(x, y, 0) = 0.1f * x;
            in.at(x, y, 1) = 0.2f * y;
            in.at(x, y, 2) = 1.0f - 0.05f * x - 0.1f * y;
        }
    Image out;
    resize(in, nh, nw, out);
    for (int o = 0; o < nh; ++o)
        for (int p = 0; p < nw; ++p) {
            // Expected position in input coordinates. For p = 0, 0.5 * 5 / 12 - 0.5 is about -0.29
            // and clamps to 0; for p = 2 it is about 0.54, so channel 0 should hold about 0.054.
            const double u = std::min(std::max((p + 0.5) * w / nw - 0.5, 0.0), double(w - 1));
            const double v = std::min(std::max((o + 0.5) * h / nh - 0.5, 0.0), double(h - 1));
            EXPECT_NEAR(out.at(p, o, 0), 0.1 * u, 1e-6) << p << "," << o;
            EXPECT_NEAR(out.at(p, o, 1), 0.2 * v, 1e-6) << p << "," << o;
            EXPECT_NEAR(out.at(p, o, 2), 1.0 - 0.05 * u - 0.1 * v, 1e-6) << p << "," << o;
        }
}

}  // namespace
