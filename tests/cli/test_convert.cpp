/*
 * Exercises the conversion between QImage and the float Image in both directions. toImage must
 * give samples on a 0..1 scale, one channel for grey pictures and three for the rest, and toQImage
 * must turn them back into an 8-bit or 16-bit picture. The two directions are first pinned apart
 * against hand-worked values and then joined in round trips that must return an equal picture. The
 * format queries for channel count and sample depth are checked against tables of formats.
 */
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <cmath>

#include "picture/picture.h"

namespace {

// A grey palette in any order; an index outside the palette reads as 0.
TEST(ToImage, GreyPaletteGivesOneChannel) {
    QImage picture(3, 2, QImage::Format_Indexed8);
    picture.setColorTable({qRgb(200, 200, 200), qRgb(255, 255, 255), qRgb(51, 51, 51)});
    // The 7 lies past the three palette entries. The indices go in through scanLine because
    // QImage::setPixel rejects an index outside the colour table.
    const uchar indices[2][3] = {{0, 1, 2}, {2, 1, 7}};
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) picture.scanLine(y)[x] = indices[y][x];
    }
    const Image image = toImage(picture);
    ASSERT_EQ(image.channels, 1);
    ASSERT_EQ(image.width, 3);
    ASSERT_EQ(image.height, 2);
    // Index 0 is level 200, index 1 is 255 and index 2 is 51, so the second row 2, 1, 7 reads as
    // 51/255 = 0.2, then 1, then 0 for the missing entry.
    const float expected[2][3] = {{200.0f / 255.0f, 1.0f, 0.2f}, {0.2f, 1.0f, 0.0f}};
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) EXPECT_FLOAT_EQ(image.at(x, y), expected[y][x]) << x << "," << y;
    }
}

struct FormatCase {
    const char* name;
    QImage::Format format;
};

class ToImageColour : public ::testing::TestWithParam<FormatCase> {};

// Every format not stored grey gives red, green, blue / 255 and drops alpha.
TEST_P(ToImageColour, ThreeChannelsAlphaDropped) {
    // Alpha is 255 throughout, so converting to a format without alpha does not alter the colours.
    QImage source(4, 3, QImage::Format_ARGB32);
    for (int y = 0; y < 3; ++y) {
        // The three channels follow different ramps, so swapped channels or swapped x and y show
        // up: pixel (3, 2) is red 30, green 140, blue 195.
        for (int x = 0; x < 4; ++x) source.setPixel(x, y, qRgba(10 * x, 60 + 40 * y, 255 - 20 * x, 255));
    }
    const QImage picture = source.convertToFormat(GetParam().format);
    const Image image = toImage(picture);
    ASSERT_EQ(image.channels, 3) << GetParam().name;
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 4; ++x) {
            // The expected colour is read from the converted picture, not from the source, because
            // RGB16 keeps only 5 or 6 bits per channel and has already changed the values.
            const QRgb p = picture.pixel(x, y);
            EXPECT_FLOAT_EQ(image.at(x, y, 0), float(qRed(p)) / 255.0f) << GetParam().name;
            EXPECT_FLOAT_EQ(image.at(x, y, 1), float(qGreen(p)) / 255.0f) << GetParam().name;
            EXPECT_FLOAT_EQ(image.at(x, y, 2), float(qBlue(p)) / 255.0f) << GetParam().name;
        }
    }
}

// The format name becomes the test name suffix, so each must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Convert, ToImageColour,
                         ::testing::Values(FormatCase{"RGB32", QImage::Format_RGB32},
                                           FormatCase{"ARGB32", QImage::Format_ARGB32},
                                           FormatCase{"RGB888", QImage::Format_RGB888},
                                           FormatCase{"RGB16", QImage::Format_RGB16}),
                         [](const ::testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

// Grey formats give one channel on a 0..1 scale, 16 bits kept.
TEST(ToImage, GreyFormatsGiveOneChannel) {
    QImage grey8(3, 1, QImage::Format_Grayscale8);
    const uchar bytes[3] = {0, 51, 255};
    for (int x = 0; x < 3; ++x) grey8.scanLine(0)[x] = bytes[x];
    Image image = toImage(grey8);
    ASSERT_EQ(image.channels, 1);
    EXPECT_FLOAT_EQ(image.at(0, 0), 0.0f);
    EXPECT_FLOAT_EQ(image.at(1, 0), 0.2f);
    EXPECT_FLOAT_EQ(image.at(2, 0), 1.0f);

    QImage grey16(3, 1, QImage::Format_Grayscale16);
    // 65535 = 255 * 257, so word 257 is exactly one 8-bit step, 1/255.
    const quint16 words[3] = {0, 257, 65535};
    for (int x = 0; x < 3; ++x) reinterpret_cast<quint16*>(grey16.scanLine(0))[x] = words[x];
    image = toImage(grey16);
    ASSERT_EQ(image.channels, 1);
    EXPECT_FLOAT_EQ(image.at(0, 0), 0.0f);
    EXPECT_FLOAT_EQ(image.at(1, 0), 1.0f / 255.0f);
    EXPECT_FLOAT_EQ(image.at(2, 0), 1.0f);
}

// An indexed picture with a colour palette is a colour picture.
TEST(ToImage, ColourPaletteGivesThreeChannels) {
    QImage picture(2, 1, QImage::Format_Indexed8);
    // The table must be set before the pixels, since setPixel takes a palette index here and
    // checks it against the table.
    picture.setColorTable({qRgb(255, 0, 51), qRgb(0, 102, 0)});
    picture.setPixel(0, 0, 0);
    picture.setPixel(1, 0, 1);
    const Image image = toImage(picture);
    ASSERT_EQ(image.channels, 3);
    EXPECT_FLOAT_EQ(image.at(0, 0, 0), 1.0f);
    EXPECT_FLOAT_EQ(image.at(0, 0, 2), 0.2f);
    EXPECT_FLOAT_EQ(image.at(1, 0, 1), 0.4f);
}

// Pairs a format with the channel count that both overloads of pictureChannels must report.
struct ChannelRule {
    QImage::Format format;
    int channels;
};

class PictureChannels : public ::testing::TestWithParam<ChannelRule> {};

TEST_P(PictureChannels, GreyFormatsAreOneChannel) {
    EXPECT_EQ(pictureChannels(GetParam().format), GetParam().channels);
    // A picture of the format (an indexed one with a grey palette) follows the same rule.
    QImage picture(2, 2, GetParam().format);
    // The format alone cannot tell a grey palette from a coloured one and is expected to answer 1
    // for Indexed8. The picture overload gets a grey palette here so that both answers agree.
    if (GetParam().format == QImage::Format_Indexed8) picture.setColorTable({qRgb(0, 0, 0), qRgb(9, 9, 9)});
    EXPECT_EQ(pictureChannels(picture), GetParam().channels);
}

// Mono counts as three channels although it stores one bit per pixel: only the Indexed8 and
// Grayscale rows expect one.
INSTANTIATE_TEST_SUITE_P(Convert, PictureChannels,
                         ::testing::Values(ChannelRule{QImage::Format_Indexed8, 1},
                                           ChannelRule{QImage::Format_Grayscale8, 1},
                                           ChannelRule{QImage::Format_Grayscale16, 1},
                                           ChannelRule{QImage::Format_Mono, 3},
                                           ChannelRule{QImage::Format_RGB32, 3},
                                           ChannelRule{QImage::Format_ARGB32, 3},
                                           ChannelRule{QImage::Format_RGB888, 3},
                                           ChannelRule{QImage::Format_RGBA64, 3}));

TEST(ToImage, TranslucentPixelKeepsItsColourNotItsAlpha) {
    QImage picture(1, 1, QImage::Format_ARGB32);
    // With alpha 20, a premultiplied reading would turn red 255 into about 20, or 0.08, instead of
    // the expected 1.0.
    picture.setPixel(0, 0, qRgba(255, 102, 51, 20));
    const Image image = toImage(picture);
    ASSERT_EQ(image.channels, 3);
    EXPECT_FLOAT_EQ(image.at(0, 0, 0), 1.0f);
    EXPECT_FLOAT_EQ(image.at(0, 0, 1), 0.4f);
    EXPECT_FLOAT_EQ(image.at(0, 0, 2), 0.2f);
}

TEST(ToQImage, OneChannelGivesIndexed8WithGreyTable) {
    // The constructor takes height, width, channels, while at takes x before y, so this is one row
    // of four samples.
    Image image(1, 4, 1);
    const float samples[4] = {0.0f, 0.5f, 0.999f, 1.0f};
    for (int x = 0; x < 4; ++x) image.at(x, 0) = samples[x];
    const QImage picture = toQImage(image);
    ASSERT_EQ(picture.format(), QImage::Format_Indexed8);
    ASSERT_EQ(picture.colorCount(), 256);
    // Entry i must be the opaque grey i, which makes the palette index equal to the grey level and
    // lets the indices below be compared as levels.
    for (int i = 0; i < 256; ++i) EXPECT_EQ(picture.color(i), qRgba(i, i, i, 255)) << i;
    const int expected[4] = {0, 127, 254, 255};  // truncated: 127.5 -> 127, 254.745 -> 254
    for (int x = 0; x < 4; ++x) EXPECT_EQ(picture.pixelIndex(x, 0), expected[x]) << samples[x];
}

TEST(ToQImage, ThreeChannelsGiveOpaqueRgb888Truncated) {
    Image image(1, 2, 3);
    // Samples are interleaved by pixel: the first three are red, green and blue of pixel 0, the
    // next three those of pixel 1.
    const float samples[6] = {1.0f, 0.999f, 0.0f, 0.5f, 0.25f, 0.002f};
    std::copy(samples, samples + 6, image.data);
    const QImage picture = toQImage(image);
    ASSERT_EQ(picture.format(), QImage::Format_RGB888);
    EXPECT_EQ(picture.pixel(0, 0), qRgba(255, 254, 0, 255));
    // 0.25 * 255 = 63.75 gives 63 and 0.002 * 255 = 0.51 gives 0; rounding to nearest would give
    // 64 and 1.
    EXPECT_EQ(picture.pixel(1, 0), qRgba(127, 63, 0, 255));
}

TEST(Convert, EightBitPicturesSurviveTheRoundTrip) {
    QImage colour(16, 16, QImage::Format_RGB888);
    for (int y = 0; y < 16; ++y) {
        // Red x * 16 + y takes each value 0..255 once. Because toQImage truncates, a product v /
        // 255 * 255 that landed just below v would come back as v - 1 and fail here.
        for (int x = 0; x < 16; ++x) colour.setPixel(x, y, qRgb(x * 16 + y, 255 - x * 16, y * 16));
    }
    EXPECT_EQ(toQImage(toImage(colour)), colour);

    QImage grey(16, 16, QImage::Format_Indexed8);
    // This is the same identity grey table that toQImage produces, and the format is Indexed8 too,
    // because QImage equality compares the format as well as the pixels.
    QVector<QRgb> table(256);
    for (int i = 0; i < 256; ++i) table[i] = qRgb(i, i, i);
    grey.setColorTable(table);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) grey.setPixel(x, y, uint(x * 16 + y));
    }
    EXPECT_EQ(toQImage(toImage(grey)), grey);
}

// 16-bit colour straight from its samples: / 65535, never through 8 bits
// (values 1 apart must stay apart). Premultiplied pixels are unpremultiplied.
TEST(ToImage, SixteenBitColourKeepsEverySample) {
    // Neighbours such as 12345 and 12346 fall into the same 8-bit level, so a detour through 8
    // bits would merge them.
    const quint16 samples[2][3][3] = {{{0, 1, 2}, {65535, 65534, 257}, {12345, 12346, 40000}},
                                      {{100, 200, 300}, {65535, 0, 65535}, {30000, 30001, 30002}}};
    for (const QImage::Format format : {QImage::Format_RGBX64, QImage::Format_RGBA64}) {
        QImage picture(3, 2, format);
        for (int y = 0; y < 2; ++y) {
            quint16* line = reinterpret_cast<quint16*>(picture.scanLine(y));
            for (int x = 0; x < 3; ++x) {
                // Both formats hold four 16-bit words per pixel in the order red, green, blue,
                // alpha, hence the stride of 4.
                for (int c = 0; c < 3; ++c) line[4 * x + c] = samples[y][x][c];
                // RGBA64 is not premultiplied, so a low alpha of 1000 must leave the colours
                // alone. RGBX64 expects its unused fourth word to be 65535.
                line[4 * x + 3] = format == QImage::Format_RGBA64 ? 1000 : 65535;  // alpha: dropped
            }
        }
        const Image image = toImage(picture);
        ASSERT_EQ(image.channels, 3);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                for (int c = 0; c < 3; ++c)
                    EXPECT_FLOAT_EQ(image.at(x, y, c), float(samples[y][x][c]) / 65535.0f) << format << " " << x << y << c;
    }
    // Premultiplied by half: the colour comes back whole (within a step).
    QImage premultiplied(1, 1, QImage::Format_RGBA64_Premultiplied);
    quint16* p = reinterpret_cast<quint16*>(premultiplied.scanLine(0));
    // Premultiplied samples must not exceed alpha. Dividing by alpha gives red 20000 / 32768 =
    // 0.61 and green 10000 / 32768 = 0.305.
    p[0] = 20000, p[1] = 10000, p[2] = 0, p[3] = 32768;
    const Image image = toImage(premultiplied);
    // Two 16-bit steps of slack leave room for integer rounding while unpremultiplying; blue is 0
    // and needs none.
    EXPECT_NEAR(image.at(0, 0, 0), 20000.0 / 32768.0, 2.0 / 65535);
    EXPECT_NEAR(image.at(0, 0, 1), 10000.0 / 32768.0, 2.0 / 65535);
    EXPECT_FLOAT_EQ(image.at(0, 0, 2), 0.0f);
}

// Back at 16 bits: Grayscale16 or RGBX64, clamped, rounded to the nearest
// step; a 16-bit picture read with toImage comes back unchanged.
TEST(ToQImage, SixteenBitsGiveGrey16OrRgbx64Rounded) {
    Image grey(1, 5, 1);
    // In steps of 1/65535 the middle values are 0, 1.4 and 1.6, which round to 0, 1 and 2. The
    // outer two lie outside 0..1 and clamp to 0 and 65535.
    const float greyIn[5] = {-0.5f, 0.0f, 1.4f / 65535, 1.6f / 65535, 2.0f};
    const quint16 greyOut[5] = {0, 0, 1, 2, 65535};
    for (int x = 0; x < 5; ++x) grey.at(x, 0) = greyIn[x];
    QImage picture;
    toQImage(grey, picture, 16);
    ASSERT_EQ(picture.format(), QImage::Format_Grayscale16);
    for (int x = 0; x < 5; ++x) EXPECT_EQ(reinterpret_cast<const quint16*>(picture.constScanLine(0))[x], greyOut[x]) << x;

    Image colour(1, 2, 3);
    // 0.5 * 65535 = 32767.5 rounds up to 32768. The NaN must become 0: it passes through plain
    // comparisons unclamped, and casting it to an integer is undefined in C++.
    colour.at(0, 0, 0) = 0.5f, colour.at(0, 0, 1) = 1.0f, colour.at(0, 0, 2) = std::nanf("");
    colour.at(1, 0, 0) = 3.0f / 65535, colour.at(1, 0, 1) = 0.0f, colour.at(1, 0, 2) = 65534.0f / 65535;
    // The same output picture held a Grayscale16 result before, so the call has to replace both
    // its format and its size.
    toQImage(colour, picture, 16);
    ASSERT_EQ(picture.format(), QImage::Format_RGBX64);
    const quint16* line = reinterpret_cast<const quint16*>(picture.constScanLine(0));
    // Two pixels of four words each; the fourth word is the opaque filler 65535, not a sample of
    // the image.
    const quint16 expected[8] = {32768, 65535, 0, 65535, 3, 0, 65534, 65535};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(line[i], expected[i]) << i;

    // Every 16-bit grey level survives the round trip.
    QImage ramp(256, 256, QImage::Format_Grayscale16);
    // 256 * y + x runs through 0..65535, so each 16-bit level occurs exactly once.
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) reinterpret_cast<quint16*>(ramp.scanLine(y))[x] = quint16(256 * y + x);
    QImage back;
    toQImage(toImage(ramp), back, 16);
    EXPECT_EQ(back, ramp);
    // Any other depth is the 8-bit conversion.
    toQImage(colour, picture, 8);
    EXPECT_EQ(picture.format(), QImage::Format_RGB888);
}

TEST(PictureDepth, DeepFormatsAreSixteenBits) {
    // A2RGB30 has 10-bit colour samples and counts as 16, since 8 bits could not hold them.
    for (const QImage::Format format : {QImage::Format_Grayscale16, QImage::Format_RGBX64, QImage::Format_RGBA64,
                                        QImage::Format_RGBA64_Premultiplied, QImage::Format_A2RGB30_Premultiplied})
        EXPECT_EQ(pictureBitsPerSample(format), 16) << format;
    // Mono, with one bit per pixel, reports 8 as well: the answer is the working depth, 8 or 16,
    // not the stored bit count.
    for (const QImage::Format format : {QImage::Format_Indexed8, QImage::Format_Grayscale8, QImage::Format_RGB32,
                                        QImage::Format_ARGB32, QImage::Format_RGB888, QImage::Format_Mono})
        EXPECT_EQ(pictureBitsPerSample(format), 8) << format;
}

}  // namespace
