/*
 * Checks colour conversion, channel splitting and merging, cropping and clamping on small float
 * images whose channels are interleaved sample by sample. Results are compared with hand-worked
 * values, with the same arithmetic written out in the test, or with another route through the same
 * functions, such as the one-step merge against merge, convert and clamp. The image's flag is
 * followed throughout: it is 1 after conversion to YCbCr, and 0 after conversion back, splitting,
 * merging, cropping or clamping. Random pictures come from fixed seeds, so a failing run can be
 * repeated.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>

#include "imgproc/colour.h"

namespace {

Image randomImage(int height, int width, int channels, unsigned seed, float lo = 0.0f, float hi = 1.0f) {
    Image img(height, width, channels);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    for (int64_t i = 0; i < img.sampleCount(); ++i) img.data[i] = dist(rng);
    return img;
}

Image pixel(float a, float b, float c) {
    Image img(1, 1, 3);
    img.data[0] = a;
    img.data[1] = b;
    img.data[2] = c;
    return img;
}

// Compares bit patterns, not values: NaNs with the same bits match, while 0 and -0 differ. The
// sizes are compared first, so memcmp never runs over buffers of different length. The flag is
// left out, so callers check it themselves.
bool sameSamples(const Image& a, const Image& b) {
    return a.width == b.width && a.height == b.height && a.channels == b.channels &&
           std::memcmp(a.data, b.data, size_t(a.sampleCount()) * sizeof(float)) == 0;
}

struct ColourCase {
    const char* name;
    float r, g, b;
    double y, cb, cr;  // worked out by hand
};

class RgbToYCbCrKnown : public ::testing::TestWithParam<ColourCase> {};

TEST_P(RgbToYCbCrKnown, ConvertsAndComesBack) {
    const ColourCase c = GetParam();
    const Image rgb = pixel(c.r, c.g, c.b);
    Image ycc;
    rgbToYCbCr(rgb, ycc);
    EXPECT_EQ(ycc.flag, 1);
    EXPECT_NEAR(ycc.data[0], c.y, 1e-6) << c.name;
    EXPECT_NEAR(ycc.data[1], c.cb, 1e-6) << c.name;
    EXPECT_NEAR(ycc.data[2], c.cr, 1e-6) << c.name;
    // The inverse uses coefficients rounded to five decimals, so the way back gets a wider
    // tolerance than the way there. For blue, green returns as 0.114 - 0.5 x 0.34414 + 0.08131 x
    // 0.71414, about -0.000003 instead of 0.
    Image back;
    yCbCrToRgb(ycc, back);
    EXPECT_EQ(back.flag, 0);
    EXPECT_NEAR(back.data[0], c.r, 1e-5) << c.name;
    EXPECT_NEAR(back.data[1], c.g, 1e-5) << c.name;
    EXPECT_NEAR(back.data[2], c.b, 1e-5) << c.name;
}

// The luma weights add up to 1 and each chroma row's weights to 0 (0.5 - 0.33126 - 0.16874), so
// black, white and grey keep their level as Y and give 0.502 for both Cb and Cr.
INSTANTIATE_TEST_SUITE_P(
    Colours, RgbToYCbCrKnown,
    ::testing::Values(ColourCase{"black", 0, 0, 0, 0.0, 0.502, 0.502},
                      ColourCase{"white", 1, 1, 1, 1.0, 0.502, 0.502},
                      ColourCase{"grey", 0.25f, 0.25f, 0.25f, 0.25, 0.502, 0.502},
                      ColourCase{"red", 1, 0, 0, 0.299, 0.502 - 0.16874, 1.002},  // Cr above 1 is kept
                      ColourCase{"green", 0, 1, 0, 0.587, 0.502 - 0.33126, 0.502 - 0.41869},
                      ColourCase{"blue", 0, 0, 1, 0.114, 1.002, 0.502 - 0.08131}),
    [](const ::testing::TestParamInfo<ColourCase>& info) { return std::string(info.param.name); });

// Samples must match to the last bit. Float addition depends on grouping, so the brackets below
// are part of what is tested: regrouping a sum, or fusing a multiply with an add, can change the
// last bit and fail the test.
TEST(Colour, ConversionFollowsTheStatedOperationOrderExactly) {
    const Image rgb = randomImage(9, 11, 3, 1);
    Image ycc, back;
    rgbToYCbCr(rgb, ycc);
    yCbCrToRgb(ycc, back);
    // 9 x 11 = 99 pixels, each with three neighbouring samples.
    for (int64_t p = 0; p < 99; ++p) {
        const float r = rgb.data[3 * p], g = rgb.data[3 * p + 1], b = rgb.data[3 * p + 2];
        const float y = (g * 0.587f + r * 0.299f) + b * 0.114f;
        const float cb = (b * 0.5f - (g * 0.33126f + r * 0.16874f)) + 0.502f;
        const float cr = ((r * 0.5f - g * 0.41869f) - b * 0.08131f) + 0.502f;
        ASSERT_EQ(ycc.data[3 * p], y) << p;
        ASSERT_EQ(ycc.data[3 * p + 1], cb) << p;
        ASSERT_EQ(ycc.data[3 * p + 2], cr) << p;
        // The way back is worked out from the stored YCbCr samples, not from the original RGB, so
        // rounding in the first conversion plays no part in this comparison.
        const float Y = ycc.data[3 * p], Cb = ycc.data[3 * p + 1], Cr = ycc.data[3 * p + 2];
        ASSERT_EQ(back.data[3 * p], (Cr - 0.502f) * 1.402f + Y) << p;
        ASSERT_EQ(back.data[3 * p + 1], (Y - (Cb - 0.502f) * 0.34414f) - (Cr - 0.502f) * 0.71414f) << p;
        ASSERT_EQ(back.data[3 * p + 2], (Cb - 0.502f) * 1.772f + Y) << p;
    }
}

TEST(Colour, RoundTripWithinTolerance) {
    const Image rgb = randomImage(31, 17, 3, 2);
    Image ycc, back;
    rgbToYCbCr(rgb, ycc);
    EXPECT_EQ(ycc.flag, 1);
    yCbCrToRgb(ycc, back);
    EXPECT_EQ(back.flag, 0);
    for (int64_t i = 0; i < rgb.sampleCount(); ++i) ASSERT_NEAR(back.data[i], rgb.data[i], 1e-5) << i;
}

TEST(Colour, OperationsGiveSameResultInPlace) {
    // Values from -0.5 to 1.5 give the clamp at the end something to cut on both sides.
    const Image rgb = randomImage(6, 7, 3, 3, -0.5f, 1.5f);
    Image separate, inPlace(rgb);

    // In each pair the separate output is made first, because the in-place call overwrites its own
    // input.
    rgbToYCbCr(rgb, separate);
    rgbToYCbCr(inPlace, inPlace);
    EXPECT_TRUE(sameSamples(separate, inPlace));
    EXPECT_EQ(inPlace.flag, 1);

    const Image ycc(inPlace);
    yCbCrToRgb(ycc, separate);
    yCbCrToRgb(inPlace, inPlace);
    EXPECT_TRUE(sameSamples(separate, inPlace));
    EXPECT_EQ(inPlace.flag, 0);

    // Cropping also changes the size: 6 rows less 1 and 2 leave 3, and 7 columns less 3 and 1
    // leave 3. In place, the output's shape therefore replaces the shape still needed for reading.
    crop(rgb, 1, 2, 3, 1, separate);
    inPlace = rgb;
    crop(inPlace, 1, 2, 3, 1, inPlace);
    EXPECT_TRUE(sameSamples(separate, inPlace));

    clamp(rgb, separate, 0.0f, 1.0f);
    inPlace = rgb;
    clamp(inPlace, inPlace, 0.0f, 1.0f);
    EXPECT_TRUE(sameSamples(separate, inPlace));
}

TEST(Channels, SplitAndMergeRestoreInputExactly) {
    for (const int channels : {1, 2, 3}) {
        Image in = randomImage(5, 8, channels, 10 + channels);
        // Set to 1 so that the zero expected on the planes and on the merged image can't simply be
        // the input's value carried over.
        in.flag = 1;
        Image* raw = nullptr;
        splitChannels(in, raw);
        // splitChannels hands back a bare array through its pointer argument; the unique_ptr takes
        // it over and frees it with delete[], even when an ASSERT leaves the test early.
        const std::unique_ptr<Image[]> planes(raw);
        for (int c = 0; c < channels; ++c) {
            EXPECT_EQ(planes[c].width, 8);
            EXPECT_EQ(planes[c].height, 5);
            EXPECT_EQ(planes[c].channels, 1);
            EXPECT_EQ(planes[c].flag, 0);
            for (int y = 0; y < 5; ++y)
                for (int x = 0; x < 8; ++x) ASSERT_EQ(planes[c].at(x, y), in.at(x, y, c)) << c;
        }
        if (channels == 1) {
            EXPECT_TRUE(sameSamples(planes[0], in));
        }
        Image merged;
        mergeChannels(planes.get(), channels, merged);
        EXPECT_TRUE(sameSamples(merged, in)) << channels << " channels";
        EXPECT_EQ(merged.flag, 0);
    }
}

TEST(Channels, MergeOfDifferentPlanesInterleavesInOrder) {
    Image planes[3] = {Image(2, 3, 1), Image(2, 3, 1), Image(2, 3, 1)};
    // The tens digit names the plane and the units digit the sample, so a swapped plane or
    // position shows in the value: sample 4 of plane 2 is 24 and belongs at index 3 x 4 + 2 = 14.
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 6; ++i) planes[c].data[i] = float(10 * c + i);
    Image out;
    mergeChannels(planes, 3, out);
    EXPECT_EQ(out.channels, 3);
    for (int i = 0; i < 6; ++i)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(out.data[3 * i + c], float(10 * c + i));
}

// Merging the solved planes straight to clamped RGB must give exactly what
// merging, converting and clamping one after the other give, with values
// outside [0, 1] and NaNs among the samples; planes large enough to be split
// between threads included.
struct MergeCase {
    int channels, height, width;
};

class MergeToRgb : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeToRgb, EqualsMergeConvertAndClamp) {
    const MergeCase m = GetParam();
    std::unique_ptr<Image[]> planes(new Image[size_t(m.channels)]);
    for (int c = 0; c < m.channels; ++c) {
        planes[c] = randomImage(m.height, m.width, 1, 40 + unsigned(c), -0.3f, 1.3f);
        // Plane c gets its NaN at pixel c, so they fall on different pixels. With three channels,
        // the one in Y reaches all three colours, the one in Cb green and blue, the one in Cr red
        // and green.
        planes[c].data[c] = std::numeric_limits<float>::quiet_NaN();
    }
    Image expected;
    mergeChannels(planes.get(), m.channels, expected);
    // One or two channels are merged and clamped without conversion. Clamping has to come last,
    // since Cb and Cr may properly exceed 1 (pure red has Cr 1.002) and would lose colour if cut
    // earlier.
    if (m.channels == 3) yCbCrToRgb(expected, expected);
    clamp(expected, expected, 0.0f, 1.0f);
    Image merged;
    mergeToRgb(planes.get(), m.channels, 0.0f, 1.0f, merged);
    EXPECT_TRUE(sameSamples(merged, expected));
    EXPECT_EQ(merged.flag, 0);
    int64_t outside = 0;
    // A NaN fails both comparisons, so it is counted as outside too.
    for (int64_t i = 0; i < merged.sampleCount(); ++i) outside += merged.data[i] >= 0.0f && merged.data[i] <= 1.0f ? 0 : 1;
    EXPECT_EQ(outside, 0);
}

INSTANTIATE_TEST_SUITE_P(Planes, MergeToRgb,
                         ::testing::Values(MergeCase{3, 5, 7}, MergeCase{1, 4, 9}, MergeCase{2, 3, 3},
                                           MergeCase{3, 401, 509}, MergeCase{1, 600, 300}));

TEST(MergeToRgbPixels, HandWorkedValues) {
    // (Y, Cb, Cr) -> RGB: neutral grey stays grey; Cr 0.5 above the offset
    // adds 0.701 to red, takes 0.35707 from green; too bright clips to 1,
    // NaN and negative to 0.
    struct Row {
        float y, cb, cr, r, g, b;
    };
    // In the second row green is 0.2 - 0.35707 = -0.15707, cut to 0; in the third red is 0.4 +
    // 0.701 = 1.101, cut to 1. A NaN in Y spreads to all three colours.
    const Row rows[] = {{0.5f, 0.502f, 0.502f, 0.5f, 0.5f, 0.5f},
                        {0.2f, 0.502f, 1.002f, 0.901f, 0.0f, 0.2f},
                        {0.4f, 0.502f, 1.002f, 1.0f, 0.04293f, 0.4f},
                        {1.3f, 0.502f, 0.502f, 1.0f, 1.0f, 1.0f},
                        {std::numeric_limits<float>::quiet_NaN(), 0.502f, 0.502f, 0.0f, 0.0f, 0.0f},
                        {-0.2f, 0.502f, 0.502f, 0.0f, 0.0f, 0.0f}};
    for (const Row& row : rows) {
        Image planes[3] = {Image(1, 1, 1), Image(1, 1, 1), Image(1, 1, 1)};
        planes[0].data[0] = row.y;
        planes[1].data[0] = row.cb;
        planes[2].data[0] = row.cr;
        Image out;
        mergeToRgb(planes, 3, 0.0f, 1.0f, out);
        EXPECT_NEAR(out.data[0], row.r, 1e-5) << row.y << " " << row.cr;
        EXPECT_NEAR(out.data[1], row.g, 1e-5) << row.y << " " << row.cr;
        EXPECT_NEAR(out.data[2], row.b, 1e-5) << row.y << " " << row.cr;
    }
}

// Width comes before height here, the reverse of randomImage's arguments.
struct CropCase {
    int width, height, top, bottom, left, right;
};

class CropMargins : public ::testing::TestWithParam<CropCase> {};

TEST_P(CropMargins, KeepsTheInnerRectangle) {
    const CropCase c = GetParam();
    Image in = randomImage(c.height, c.width, 2, 20);
    in.flag = 1;
    Image out;
    crop(in, c.top, c.bottom, c.left, c.right, out);
    // The size is asserted before the loops, which take their bounds from the output and would
    // otherwise read the input at wrong places.
    ASSERT_EQ(out.width, c.width - c.left - c.right);
    ASSERT_EQ(out.height, c.height - c.top - c.bottom);
    EXPECT_EQ(out.channels, 2);
    EXPECT_EQ(out.flag, 0);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
            for (int ch = 0; ch < 2; ++ch) ASSERT_EQ(out.at(x, y, ch), in.at(x + c.left, y + c.top, ch));
}

// Margins must leave at least one pixel. The last two cases leave exactly one: the bottom left
// corner of the 7 x 5 picture and the centre of the 3 x 3.
INSTANTIATE_TEST_SUITE_P(Margins, CropMargins,
                         ::testing::Values(CropCase{20, 10, 2, 3, 4, 5},  // gives 11 x 5
                                           CropCase{20, 10, 0, 0, 0, 0},  // exact copy
                                           CropCase{7, 5, 4, 0, 0, 6}, CropCase{3, 3, 1, 1, 1, 1}));

struct ClampCase {
    float in, expected;
};

TEST(Clamp, LimitsEverySampleAndMapsNaNToLowerBound) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Both bounds must pass unchanged, infinities go to the nearer bound, and 1e-30 must not be
    // flushed to 0.
    const ClampCase cases[] = {{-0.5f, 0.0f}, {1.5f, 1.0f}, {0.25f, 0.25f}, {0.0f, 0.0f}, {1.0f, 1.0f},
                               {inf, 1.0f},   {-inf, 0.0f}, {nan, 0.0f},    {1e-30f, 1e-30f}};
    const int n = int(sizeof cases / sizeof cases[0]);
    Image in(1, n, 1);
    for (int i = 0; i < n; ++i) in.data[i] = cases[i].in;
    in.flag = 1;
    Image out;
    clamp(in, out, 0.0f, 1.0f);
    EXPECT_EQ(out.flag, 0);
    for (int i = 0; i < n; ++i) EXPECT_EQ(out.data[i], cases[i].expected) << "in=" << cases[i].in;
}

// Bounds other than 0 and 1 show that the limits come from the arguments; NaN aside, a sample
// between them stays as it is.
TEST(Clamp, OtherRange) {
    Image in(1, 3, 1);
    in.data[0] = -5.0f;
    in.data[1] = 0.0f;
    in.data[2] = 5.0f;
    clamp(in, in, -2.0f, 3.0f);
    EXPECT_EQ(in.data[0], -2.0f);
    EXPECT_EQ(in.data[1], 0.0f);
    EXPECT_EQ(in.data[2], 3.0f);
}

}  // namespace
