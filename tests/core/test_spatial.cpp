/*
 * Checks the image differences, zero padding, cropping, cyclic shifts and the float square root
 * against results worked out sample by sample in the tests. Inputs are seeded random images, a
 * ramp or hand-set values, and most comparisons are exact, since the expected value comes from the
 * same arithmetic or from a plain copy. Output images are passed in and often reused at another
 * size, so the functions must reshape them. Padding, shifting and the root also run with input and
 * output being the same object.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "imgproc/colour.h"
#include "imgproc/float_sqrt.h"
#include "imgproc/spatial.h"

namespace {

// The fixed seed makes a failure repeatable. The samples are filled as one flat run over all rows
// and channels.
Image randomImage(int height, int width, int channels, unsigned seed) {
    Image img(height, width, channels);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int64_t i = 0; i < img.sampleCount(); ++i) img.data[i] = dist(rng);
    return img;
}

// The shape is compared first, so the memory comparison reads the same number of samples from
// both. It works on bits: 0.0 and -0.0 count as different. The flag is not compared.
bool sameSamples(const Image& a, const Image& b) {
    return a.width == b.width && a.height == b.height && a.channels == b.channels &&
           std::memcmp(a.data, b.data, size_t(a.sampleCount()) * sizeof(float)) == 0;
}

// Every row is 0, 1, ..., width - 1, so neighbours differ by 1 along x and by 0 along y.
Image ramp(int height, int width) {
    Image img(height, width, 1);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) img.at(x, y) = float(x);
    return img;
}

// A single pixel has no neighbour on any side, so the repeated border compares it with itself: 5 -
// 5 = 0.
TEST(Differences, OfSinglePixelAreZero) {
    Image one(1, 1, 1);
    one.data[0] = 5.0f;
    Image gx, gy;
    forwardDiff(one, gx, gy);
    EXPECT_EQ(gx.data[0], 0.0f);
    EXPECT_EQ(gy.data[0], 0.0f);
    backwardDiff(one, gx, gy);
    EXPECT_EQ(gx.data[0], 0.0f);
    EXPECT_EQ(gy.data[0], 0.0f);
}

// With six columns the forward difference has no right neighbour at x = 5 and the backward one no
// left neighbour at x = 0. Those columns give 0 and the others 1.
TEST(Differences, OfHorizontalRamp) {
    const Image in = ramp(4, 6);
    Image fx, fy, bx, by;
    forwardDiff(in, fx, fy);
    backwardDiff(in, bx, by);
    for (const Image* g : {&fx, &fy, &bx, &by}) {
        EXPECT_EQ(g->width, 6);
        EXPECT_EQ(g->height, 4);
        EXPECT_EQ(g->channels, 1);
        EXPECT_EQ(g->flag, 0);
    }
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) {
            EXPECT_EQ(fx.at(x, y), x == 5 ? 0.0f : 1.0f) << x << "," << y;
            EXPECT_EQ(bx.at(x, y), x == 0 ? 0.0f : 1.0f) << x << "," << y;
            EXPECT_EQ(fy.at(x, y), 0.0f);
            EXPECT_EQ(by.at(x, y), 0.0f);
        }
}

// Random samples and unequal sides expose swapped axes or a wrong row stride, which the ramp could
// miss. Exact equality holds because each expected value is a single float subtraction of the same
// two samples.
TEST(Differences, MatchNeighbourDifferencesWithRepeatedBorder) {
    const int w = 7, h = 5;
    const Image in = randomImage(h, w, 1, 1);
    Image fx, fy, bx, by;
    forwardDiff(in, fx, fy);
    backwardDiff(in, bx, by);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float c = in.data[y * w + x];
            const float right = x + 1 < w ? in.data[y * w + x + 1] : c;
            const float below = y + 1 < h ? in.data[(y + 1) * w + x] : c;
            const float left = x > 0 ? in.data[y * w + x - 1] : c;
            const float above = y > 0 ? in.data[(y - 1) * w + x] : c;
            ASSERT_EQ(fx.data[y * w + x], right - c) << x << "," << y;
            ASSERT_EQ(fy.data[y * w + x], below - c) << x << "," << y;
            ASSERT_EQ(bx.data[y * w + x], c - left) << x << "," << y;
            ASSERT_EQ(by.data[y * w + x], c - above) << x << "," << y;
        }
}

// Margins are samples added on each side; a negative one removes that many instead.
struct PadCase {
    int width, height, channels, top, bottom, left, right;
};

class PadZeroMargins : public ::testing::TestWithParam<PadCase> {};

TEST_P(PadZeroMargins, PlacesInputAndZeroFills) {
    const PadCase c = GetParam();
    const Image in = randomImage(c.height, c.width, c.channels, 2);
    // The output starts with another shape and filled with 7, so a margin left unwritten or a
    // missing resize shows up.
    Image out(3, 3, 1);
    for (int i = 0; i < 9; ++i) out.data[i] = 7.0f;
    padZero(in, c.top, c.bottom, c.left, c.right, out);
    ASSERT_EQ(out.width, c.width + c.left + c.right);
    ASSERT_EQ(out.height, c.height + c.top + c.bottom);
    ASSERT_EQ(out.channels, c.channels);
    EXPECT_EQ(out.flag, 0);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
            for (int ch = 0; ch < c.channels; ++ch) {
                // Maps an output position back to the input. With width 6, left -2 and right 1 the
                // output is 5 wide: x = 0 reads column 2, and x = 4 maps to column 6, outside the
                // input, so it must be 0.
                const int sx = x - c.left, sy = y - c.top;
                const bool inside = sx >= 0 && sx < c.width && sy >= 0 && sy < c.height;
                ASSERT_EQ(out.at(x, y, ch), inside ? in.at(sx, sy, ch) : 0.0f) << x << "," << y << "," << ch;
            }
    // In place gives the same.
    Image alias(in);
    // The input is read while the same image takes on the new size, so the old samples must
    // survive until they are copied.
    padZero(alias, c.top, c.bottom, c.left, c.right, alias);
    EXPECT_TRUE(sameSamples(alias, out));
}

// The last case mixes both signs: 6 + 3 - 4 = 5 columns and 5 + 1 - 2 = 4 rows.
INSTANTIATE_TEST_SUITE_P(Margins, PadZeroMargins,
                         ::testing::Values(PadCase{3, 2, 1, 0, 2, 0, 3},  // 6 x 4, input top-left
                                           PadCase{4, 3, 1, 0, 0, 0, 0},  // exact copy
                                           PadCase{5, 4, 2, 1, 2, 3, 1},  // complex, all sides
                                           PadCase{5, 4, 3, 2, 0, 0, 2},
                                           PadCase{6, 5, 1, -1, 2, -2, 1},  // negative margins cut
                                           PadCase{6, 5, 2, 1, -2, 3, -4}));

// Cropping by the same four margins must return the input bit for bit. The second round uses four
// different margins, so mixing up two sides would fail, and it reuses both images at a new size.
TEST(PadZero, CropUndoesIt) {
    const Image in = randomImage(2, 3, 1, 3);
    Image padded, back;
    padZero(in, 0, 2, 0, 3, padded);
    EXPECT_EQ(padded.width, 6);
    EXPECT_EQ(padded.height, 4);
    crop(padded, 0, 2, 0, 3, back);
    EXPECT_TRUE(sameSamples(back, in));
    padZero(in, 3, 1, 2, 5, padded);
    crop(padded, 3, 1, 2, 5, back);
    EXPECT_TRUE(sameSamples(back, in));
}

// Positive shifts move samples to higher rows and columns. The amounts may be negative or larger
// than the image.
struct ShiftCase {
    int width, height, channels, rowShift, colShift;
};

class CircShiftAmounts : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(CircShiftAmounts, MovesEverySampleCyclically) {
    const ShiftCase c = GetParam();
    Image in = randomImage(c.height, c.width, c.channels, 4);
    // Set so that the check for 0 below proves the output does not take over the flag of the
    // input.
    in.flag = 1;
    Image out;
    circShift(in, c.rowShift, c.colShift, out);
    ASSERT_EQ(out.width, c.width);
    ASSERT_EQ(out.height, c.height);
    ASSERT_EQ(out.channels, c.channels);
    EXPECT_EQ(out.flag, 0);
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x) {
            // The remainder in C++ keeps the sign of the dividend, hence the second step. For
            // height 3 and shift -13, row 0 gives -13 % 3 = -1, then (-1 + 3) % 3 = 2.
            const int ty = ((y + c.rowShift) % c.height + c.height) % c.height;
            const int tx = ((x + c.colShift) % c.width + c.width) % c.width;
            for (int ch = 0; ch < c.channels; ++ch)
                ASSERT_EQ(out.at(tx, ty, ch), in.at(x, y, ch)) << x << "," << y << "," << ch;
        }
    Image alias(in);
    // In place a sample's target still holds another sample not yet moved, so a plain copy loop
    // would lose data.
    circShift(alias, c.rowShift, c.colShift, alias);
    EXPECT_TRUE(sameSamples(alias, out));
    // The opposite shift undoes it.
    circShift(out, -c.rowShift, -c.colShift, out);
    EXPECT_TRUE(sameSamples(out, in));
}

// Covers whole turns, no shift, negative amounts, amounts beyond the size, a single row and a
// single pixel, where any shift changes nothing.
INSTANTIATE_TEST_SUITE_P(Shifts, CircShiftAmounts,
                         ::testing::Values(ShiftCase{6, 5, 1, 5, 0}, ShiftCase{6, 5, 1, 0, 6},
                                           ShiftCase{6, 5, 1, 0, 0}, ShiftCase{6, 5, 1, -1, 0},
                                           ShiftCase{6, 5, 1, -2, -3}, ShiftCase{7, 3, 2, 4, -9},
                                           ShiftCase{7, 3, 2, -13, 27}, ShiftCase{4, 4, 3, 1, 1},
                                           ShiftCase{1, 1, 1, 3, -2}, ShiftCase{9, 1, 2, 0, -4}));

// Row shifts that are multiples of 5 and column shifts that are multiples of 6, such as -10 and
// 12, bring every sample back to its place.
TEST(CircShift, WholeShiftsAreExactCopiesAndUpMovesFirstRowToLast) {
    const Image in = randomImage(5, 6, 1, 5);
    Image out;
    for (const auto& s : {std::make_pair(5, 0), std::make_pair(0, 6), std::make_pair(0, 0), std::make_pair(-10, 12)}) {
        circShift(in, s.first, s.second, out);
        EXPECT_TRUE(sameSamples(out, in)) << s.first << "," << s.second;
    }
    // Row 0 goes to (0 - 1 + 5) % 5 = 4.
    circShift(in, -1, 0, out);
    for (int x = 0; x < 6; ++x) EXPECT_EQ(out.at(x, 4), in.at(x, 0));
}

// Halving 5 gives 2, so the shift is -2 both ways: the centre (2, 2) lands on (0, 0) and its right
// neighbour on (1, 0). The total shows that nothing was lost or doubled.
TEST(CircShift, MovesKernelCentreToOrigin) {
    Image k(5, 5, 1);
    for (int i = 0; i < 25; ++i) k.data[i] = 0.0f;
    k.at(2, 2) = 1.0f;
    k.at(3, 2) = 0.5f;  // column 3, row 2
    circShift(k, -(k.height / 2), -(k.width / 2), k);
    EXPECT_EQ(k.at(0, 0), 1.0f);
    EXPECT_EQ(k.at(1, 0), 0.5f);
    float total = 0.0f;
    for (int i = 0; i < 25; ++i) total += k.data[i];
    EXPECT_EQ(total, 1.5f);
}

}  // namespace

// The quick roots equal float(sqrt(double(x))) bit for bit: every exponent
// with a spread of fractions, the ends of the range, zeros of both signs,
// infinity, and an odd count so that the last samples go one by one.
TEST(FloatSqrt, EqualsTheRootTakenInDouble) {
    std::vector<float> values = {0.0f, -0.0f, std::numeric_limits<float>::denorm_min(),
                                 std::numeric_limits<float>::min(), std::numeric_limits<float>::max(),
                                 std::numeric_limits<float>::infinity(), 1.0f, 2.0f, 0.5f, 3.0f};
    // Walks the bit patterns from zero up to just below infinity. The step of 257 is odd, so the
    // low fraction bits vary too, and each full exponent gets about 32640 values.
    for (uint32_t bits = 0; bits < 0x7f800000u; bits += 0x101u) {
        float v;
        std::memcpy(&v, &bits, sizeof v);
        values.push_back(v);
    }
    // Keeps the count off a multiple of four, so that samples are left over after any groups of
    // four.
    if (values.size() % 4 == 0) values.push_back(7.0f);
    std::vector<float> roots(values.size());
    sqrtAsDouble(values.data(), roots.data(), int64_t(values.size()));
    for (size_t i = 0; i < values.size(); ++i) {
        const float expected = float(std::sqrt(double(values[i])));
        uint32_t a, b;
        // Comparing the bits as integers tells -0.0 from 0.0, which a float comparison would treat
        // as equal.
        std::memcpy(&a, &expected, sizeof a);
        std::memcpy(&b, &roots[i], sizeof b);
        ASSERT_EQ(a, b) << "sqrt of " << values[i];
    }
    // In place, as the callers use it; a negative value gives NaN.
    float inPlace[] = {4.0f, 2.0f, -1.0f, 9.0f, 1e-40f};
    // Five samples make one group of four and one left over; the last is a subnormal number.
    sqrtAsDouble(inPlace, inPlace, 5);
    EXPECT_EQ(2.0f, inPlace[0]);
    EXPECT_EQ(float(std::sqrt(2.0)), inPlace[1]);
    // NaN is unequal even to itself, so it needs its own test.
    EXPECT_TRUE(std::isnan(inPlace[2]));
    EXPECT_EQ(3.0f, inPlace[3]);
    EXPECT_EQ(float(std::sqrt(double(1e-40f))), inPlace[4]);
}
