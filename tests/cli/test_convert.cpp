#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include "app/convert/image_convert.h"

namespace {

TEST(ToImage, Indexed8GivesOneChannelFromTheBlueByte) {
    QImage picture(3, 2, QImage::Format_Indexed8);
    // Palette entries with different red, green and blue: only blue counts.
    picture.setColorTable({qRgb(200, 100, 0), qRgb(10, 20, 255), qRgb(0, 0, 51)});
    const uchar indices[2][3] = {{0, 1, 2}, {2, 1, 0}};
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) picture.setPixel(x, y, indices[y][x]);
    }
    const Image image = toImage(picture);
    ASSERT_EQ(image.channels, 1);
    ASSERT_EQ(image.width, 3);
    ASSERT_EQ(image.height, 2);
    const float blue[3] = {0.0f, 255.0f / 255.0f, 51.0f / 255.0f};
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) EXPECT_FLOAT_EQ(image.at(x, y), blue[indices[y][x]]) << x << "," << y;
    }
}

struct FormatCase {
    const char* name;
    QImage::Format format;
};

class ToImageColour : public ::testing::TestWithParam<FormatCase> {};

// Every format other than Indexed8 gives red, green, blue / 255 and drops alpha.
TEST_P(ToImageColour, ThreeChannelsAlphaDropped) {
    QImage source(4, 3, QImage::Format_ARGB32);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 4; ++x) source.setPixel(x, y, qRgba(10 * x, 60 + 40 * y, 255 - 20 * x, 255));
    }
    const QImage picture = source.convertToFormat(GetParam().format);
    const Image image = toImage(picture);
    ASSERT_EQ(image.channels, 3) << GetParam().name;
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 4; ++x) {
            const QRgb p = picture.pixel(x, y);
            EXPECT_FLOAT_EQ(image.at(x, y, 0), float(qRed(p)) / 255.0f) << GetParam().name;
            EXPECT_FLOAT_EQ(image.at(x, y, 1), float(qGreen(p)) / 255.0f) << GetParam().name;
            EXPECT_FLOAT_EQ(image.at(x, y, 2), float(qBlue(p)) / 255.0f) << GetParam().name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Convert, ToImageColour,
                         ::testing::Values(FormatCase{"RGB32", QImage::Format_RGB32},
                                           FormatCase{"ARGB32", QImage::Format_ARGB32},
                                           FormatCase{"RGB888", QImage::Format_RGB888},
                                           FormatCase{"Grayscale8", QImage::Format_Grayscale8},
                                           FormatCase{"RGB16", QImage::Format_RGB16}),
                         [](const ::testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

TEST(ToImage, TranslucentPixelKeepsItsColourNotItsAlpha) {
    QImage picture(1, 1, QImage::Format_ARGB32);
    picture.setPixel(0, 0, qRgba(255, 102, 51, 20));
    const Image image = toImage(picture);
    ASSERT_EQ(image.channels, 3);
    EXPECT_FLOAT_EQ(image.at(0, 0, 0), 1.0f);
    EXPECT_FLOAT_EQ(image.at(0, 0, 1), 0.4f);
    EXPECT_FLOAT_EQ(image.at(0, 0, 2), 0.2f);
}

TEST(ToQImage, OneChannelGivesIndexed8WithGreyTable) {
    Image image(1, 4, 1);
    const float samples[4] = {0.0f, 0.5f, 0.999f, 1.0f};
    for (int x = 0; x < 4; ++x) image.at(x, 0) = samples[x];
    const QImage picture = toQImage(image);
    ASSERT_EQ(picture.format(), QImage::Format_Indexed8);
    ASSERT_EQ(picture.colorCount(), 256);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(picture.color(i), qRgba(i, i, i, 255)) << i;
    const int expected[4] = {0, 127, 254, 255};  // truncated: 127.5 -> 127, 254.745 -> 254
    for (int x = 0; x < 4; ++x) EXPECT_EQ(picture.pixelIndex(x, 0), expected[x]) << samples[x];
}

TEST(ToQImage, ThreeChannelsGiveOpaqueRgb888Truncated) {
    Image image(1, 2, 3);
    const float samples[6] = {1.0f, 0.999f, 0.0f, 0.5f, 0.25f, 0.002f};
    std::copy(samples, samples + 6, image.data);
    const QImage picture = toQImage(image);
    ASSERT_EQ(picture.format(), QImage::Format_RGB888);
    EXPECT_EQ(picture.pixel(0, 0), qRgba(255, 254, 0, 255));
    EXPECT_EQ(picture.pixel(1, 0), qRgba(127, 63, 0, 255));
}

TEST(Convert, EightBitPicturesSurviveTheRoundTrip) {
    QImage colour(16, 16, QImage::Format_RGB888);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) colour.setPixel(x, y, qRgb(x * 16 + y, 255 - x * 16, y * 16));
    }
    EXPECT_EQ(toQImage(toImage(colour)), colour);

    QImage grey(16, 16, QImage::Format_Indexed8);
    QVector<QRgb> table(256);
    for (int i = 0; i < 256; ++i) table[i] = qRgb(i, i, i);
    grey.setColorTable(table);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) grey.setPixel(x, y, uint(x * 16 + y));
    }
    EXPECT_EQ(toQImage(toImage(grey)), grey);
}

}  // namespace
