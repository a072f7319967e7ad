/*
 * Tests a 7 x 7 median filter that works on values rounded to 256 levels, and the movable
 * histogram window declared with it. A slow sort-based reference gives the expected planes for
 * random input, while small hand-made planes pin down the rounding, the rank taken and the edges.
 * The window is also driven directly, one step at a time, and its counts compared with a fresh
 * count of the same rectangle.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "deblur/median_filter.h"

namespace {

Image filled(int h, int w, float v) {
    Image im(h, w, 1);
    for (int64_t i = 0; i < im.sampleCount(); ++i) im.data[i] = v;
    return im;
}

// Rounds half up: 0.5 gives 127.5 + 0.5 = 128. It does not clamp, so 5.0 would give bin 1275; use
// it only for samples in [0, 1].
int binOf(float v) { return int(v * 255.0f + 0.5f); }

// Plain reference: gather the 7 x 7 neighbourhood with replicated edges,
// sort the quantised values and take the 24th smallest.
Image referenceMedian(const Image& p) {
    Image out(p.height, p.width, 1);
    std::vector<int> window;
    for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
            window.clear();
            for (int dy = -3; dy <= 3; ++dy) {
                for (int dx = -3; dx <= 3; ++dx) {
                    // Clamping the coordinates repeats the edge samples, so the window holds 49
                    // values even on a plane one sample wide or high.
                    const int sx = std::min(std::max(x + dx, 0), p.width - 1);
                    const int sy = std::min(std::max(y + dy, 0), p.height - 1);
                    window.push_back(binOf(p.at(sx, sy)));
                }
            }
            std::sort(window.begin(), window.end());
            // Index 23 is the 24th smallest; the true middle of 49 would be index 24.
            out.at(x, y) = float(window[23]) / 255.0f;
        }
    }
    return out;
}

TEST(MedianFilter, ConstantPlaneIsQuantised) {
    const float values[] = {0.0f, 0.5f, 1.0f, 0.2f};
    for (const float c : values) {
        const Image p = filled(9, 12, c);
        Image out;
        medianFilter(p, out);
        ASSERT_EQ(out.width, 12);
        ASSERT_EQ(out.height, 9);
        ASSERT_EQ(out.channels, 1);
        const float expected = float(int(c * 255.0f + 0.5f)) / 255.0f;
        for (int64_t i = 0; i < out.sampleCount(); ++i) ASSERT_FLOAT_EQ(out.data[i], expected) << "c=" << c;
    }
    Image half = filled(4, 4, 0.5f);
    medianFilter(half, half);  // in place
    EXPECT_FLOAT_EQ(half.data[5], 128.0f / 255.0f);
}

TEST(MedianFilter, IsolatedSampleVanishes) {
    // The spike is 7 samples from each edge, so replication never repeats it. A window holds it at
    // most once, and the 24th smallest of 48 zeros and a one is zero.
    Image p = filled(15, 15, 0.0f);
    p.at(7, 7) = 1.0f;
    Image out;
    medianFilter(p, out);
    for (int64_t i = 0; i < out.sampleCount(); ++i) EXPECT_EQ(out.data[i], 0.0f) << "i=" << i;
}

TEST(MedianFilter, TakesTheSampleBelowTheMiddle) {
    // 7 x 7 plane: the window at the centre pixel covers it exactly (no replication).
    struct Case {
        int zeros;
        float expected;
    };
    // With 24 zeros index 23 is the last zero, with 23 zeros it is the first one. A filter taking
    // the true middle would fail the first case.
    const Case cases[] = {{24, 0.0f}, {23, 1.0f}, {25, 0.0f}, {0, 1.0f}};
    for (const Case& c : cases) {
        Image p(7, 7, 1);
        for (int i = 0; i < 49; ++i) p.data[i] = i < c.zeros ? 0.0f : 1.0f;
        Image out;
        medianFilter(p, out);
        EXPECT_EQ(out.at(3, 3), c.expected) << "zeros=" << c.zeros;
    }
}

TEST(MedianFilter, MatchesSortedWindowOnRandomPlane) {
    // Odd and even widths end the serpentine at the bottom and at the top.
    const int sizes[][2] = {{23, 31}, {17, 12}, {1, 5}, {6, 1}};
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> dist(0.0f, 1.0f);
    for (const auto& s : sizes) {
        Image p(s[0], s[1], 1);
        for (int64_t i = 0; i < p.sampleCount(); ++i) p.data[i] = dist(rng);
        Image out;
        medianFilter(p, out);
        const Image ref = referenceMedian(p);
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x)
                ASSERT_EQ(out.at(x, y), ref.at(x, y)) << s[0] << "x" << s[1] << " at x=" << x << " y=" << y;
    }
}

TEST(HistogramWindow, MovesKeepCountsOfTheRectangle) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(0.0f, 1.0f);
    Image p(12, 12, 1);
    for (int64_t i = 0; i < p.sampleCount(); ++i) p.data[i] = dist(rng);
    // The arguments are top, left, bottom, right, with both ends included: 7 x 7 = 49 samples. Two
    // moves right and a net one down turn 2, 1, 8, 7 into 3, 3, 9, 9.
    HistogramWindow win(p, 2, 1, 8, 7);
    EXPECT_EQ(win.binCount, 256);
    EXPECT_EQ(win.total, 49);
    win.moveRight();
    win.moveDown();
    win.moveDown();
    win.moveUp();
    win.moveRight();
    EXPECT_EQ(win.top, 3);
    EXPECT_EQ(win.bottom, 9);
    EXPECT_EQ(win.left, 3);
    EXPECT_EQ(win.right, 9);
    std::vector<int> expected(256, 0);
    for (int r = 3; r <= 9; ++r)
        for (int c = 3; c <= 9; ++c) ++expected[size_t(binOf(p.at(c, r)))];
    for (int b = 0; b < 256; ++b) EXPECT_EQ(win.counts[b], expected[size_t(b)]) << "bin " << b;
    EXPECT_EQ(win.total, 49);
}

TEST(MedianFilter, OutOfRangeSamplesStayInsideTheHistogram) {
    // Samples outside [0, 1] or NaN count in the first or last bin instead of
    // writing outside the histogram.
    Image p = filled(9, 9, 0.5f);
    // Fills rows 0 to 2 and three samples of row 3. The window at (0, 0) then holds 48 high
    // samples of 49, while the one at (8, 8) reaches only up to row 5 and sees none of the changed
    // samples.
    for (int i = 0; i < 30; ++i) p.data[i] = 5.0f;
    p.data[40] = std::numeric_limits<float>::quiet_NaN();
    p.data[41] = -3.0f;
    Image out;
    medianFilter(p, out);
    EXPECT_EQ(out.at(0, 0), 1.0f);
    EXPECT_FLOAT_EQ(out.at(8, 8), 128.0f / 255.0f);
    // NaN fails both comparisons, so this also shows that none reaches the output.
    for (int64_t i = 0; i < out.sampleCount(); ++i) {
        EXPECT_GE(out.data[i], 0.0f);
        EXPECT_LE(out.data[i], 1.0f);
    }
}

}  // namespace
