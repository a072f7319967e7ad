/*
 * Tests blur kernels as they pass between text, files and a one-channel Image. Text is parsed into
 * rows of numbers first, and a separate normalise step then checks the sides and the sum and
 * scales the samples to sum to one. The file tests write a sample kernel as text or as a 16-bit
 * grey picture, read it back and compare, with tolerances set by what each form can keep. Refusals
 * must return false and leave a reason in the error string.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <string>

#include "picture/kernel_file.h"

namespace {

TEST(KernelText, ParsesRowsOfNumbers) {
    Image kernel;
    std::string error;
    // One text mixes spaces, a comma, a tab and an exponent, and its blank line must not count as
    // a row, so the height is 3 and not 4.
    ASSERT_TRUE(kernel_text::parse("0 1 0\n0.5, 2e-1\t3\n\n1 1 1\n", kernel, error)) << error;
    ASSERT_EQ(kernel.width, 3);
    ASSERT_EQ(kernel.height, 3);
    const float expected[9] = {0, 1, 0, 0.5f, 0.2f, 3, 1, 1, 1};
    for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(kernel.data[i], expected[i]) << i;
}

// The message is only a part of the expected error, searched for as a substring.
struct BadText {
    const char* text;
    const char* message;
};

class KernelTextErrors : public ::testing::TestWithParam<BadText> {};

TEST_P(KernelTextErrors, RefusedWithAReason) {
    Image kernel;
    std::string error;
    EXPECT_FALSE(kernel_text::parse(GetParam().text, kernel, error));
    EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
}

// Line numbers in messages start at 1. 1e39 is refused because the largest float is about 3.4e38,
// and 0.5.5 because the whole token has to be a number, not just its start.
INSTANTIATE_TEST_SUITE_P(KernelIo, KernelTextErrors,
                         ::testing::Values(BadText{"", "no kernel rows"},
                                           BadText{"\n \n", "no kernel rows"},
                                           BadText{"0 1 0\n0 x 0\n", "line 2: 'x' is not a number"},
                                           BadText{"0 1 0\n0 1\n", "line 2 has 2 numbers"},
                                           BadText{"1 nan 1\n", "'nan' is not a number"},
                                           BadText{"1 inf 1\n", "'inf' is not a number"},
                                           BadText{"1 1e39 1\n", "'1e39' is not a number"},
                                           BadText{"0.5.5\n", "'0.5.5' is not a number"}));

struct NormaliseCase {
    const char* text;
    bool ok;
    const char* message;
};

class KernelNormalise : public ::testing::TestWithParam<NormaliseCase> {};

TEST_P(KernelNormalise, ChecksSidesAndSum) {
    Image kernel;
    std::string error;
    // Parsing must succeed even for the bad cases: even sides and a sum of zero or less are
    // refused by normalise, not by parse.
    ASSERT_TRUE(kernel_text::parse(GetParam().text, kernel, error)) << error;
    EXPECT_EQ(kernel_text::normalise(kernel, error), GetParam().ok) << GetParam().text;
    if (!GetParam().ok) {
        EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
    }
}

// A single 4 is a valid 1 by 1 kernel. In 1 1 1 over 1 1 1 the width is odd but the height is 2,
// so both sides are checked. The negative kernel sums to -6.
INSTANTIATE_TEST_SUITE_P(KernelIo, KernelNormalise,
                         ::testing::Values(NormaliseCase{"0 1 0\n1 2 1\n0 1 0\n", true, ""},
                                           NormaliseCase{"4\n", true, ""},
                                           NormaliseCase{"1 1\n1 1\n", false, "odd"},
                                           NormaliseCase{"1 1 1\n1 1 1\n", false, "odd"},
                                           NormaliseCase{"0 -1 0\n-1 -2 -1\n0 -1 0\n", false,
                                                         "must be positive"},
                                           NormaliseCase{"0 0 0\n0 0 0\n0 0 0\n", false, "must be positive"}));

TEST(KernelNormalise, ScalesToSumOne) {
    Image kernel;
    std::string error;
    ASSERT_TRUE(kernel_text::parse("0 1 0\n1 4 1\n0 1 0\n", kernel, error));
    ASSERT_TRUE(kernel_text::normalise(kernel, error)) << error;
    // The samples sum to 8, so the centre becomes 4 / 8 and its neighbour 1 / 8.
    EXPECT_FLOAT_EQ(kernel.at(1, 1), 0.5f);
    EXPECT_FLOAT_EQ(kernel.at(0, 1), 0.125f);
}

// Builds a kernel of 5 rows and 7 columns that sums to one. The unequal sides expose a swap of
// width and height.
Image sampleKernel() {
    Image kernel(5, 7, 1);
    double sum = 0.0;
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 7; ++x) {
            // A Gaussian bump centred on (3, 2), narrower vertically. The last column is forced to
            // zero, so a reader or writer that trimmed empty edges would change the width.
            kernel.at(x, y) = float(std::exp(-0.3 * ((x - 3) * (x - 3) + 2 * (y - 2) * (y - 2))) * (x == 6 ? 0.0 : 1.0));
            sum += kernel.at(x, y);
        }
    }
    for (int i = 0; i < 35; ++i) kernel.data[i] = float(kernel.data[i] / sum);
    return kernel;
}

TEST(KernelFile, TextRoundTripIsExact) {
    QTemporaryDir dir;
    // The suffix selects the form: .txt here, while the same call with .png writes a picture.
    const QString path = dir.filePath(QStringLiteral("k.txt"));
    const Image kernel = sampleKernel();
    QString error;
    ASSERT_TRUE(writeKernelFile(path, kernel, error)) << error.toStdString();
    Image back;
    ASSERT_TRUE(readKernelFile(path, back, error)) << error.toStdString();
    ASSERT_EQ(back.width, 7);
    ASSERT_EQ(back.height, 5);
    // The written samples sum to 1 up to float rounding, so reading them
    // back and normalising again changes them by at most that rounding.
    for (int i = 0; i < 35; ++i) EXPECT_NEAR(back.data[i], kernel.data[i], 1e-7f) << i;
}

TEST(KernelFile, PngIsSixteenBitGreyScaledToTheLargestSample) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("k.png"));
    const Image kernel = sampleKernel();
    QString error;
    ASSERT_TRUE(writeKernelFile(path, kernel, error)) << error.toStdString();
    // Loaded directly with Qt, so the stored levels are checked apart from readKernelFile.
    const QImage picture(path);
    ASSERT_EQ(picture.format(), QImage::Format_Grayscale16);
    float largest = 0.0f;
    for (int i = 0; i < 35; ++i) largest = std::max(largest, kernel.data[i]);
    for (int y = 0; y < 5; ++y) {
        const quint16* line = reinterpret_cast<const quint16*>(picture.constScanLine(y));
        for (int x = 0; x < 7; ++x) {
            // The largest sample maps to 65535 and the rest in proportion. The absolute scale is
            // lost in the file, and reading restores it by scaling the sum back to one.
            EXPECT_EQ(line[x], quint16(std::lround(kernel.at(x, y) / largest * 65535.0))) << x << "," << y;
        }
    }
    Image back;
    ASSERT_TRUE(readKernelFile(path, back, error)) << error.toStdString();
    // Looser than the text test because rounding to a level shifts a sample by upto half a step,
    // largest / 131070.
    for (int i = 0; i < 35; ++i) EXPECT_NEAR(back.data[i], kernel.data[i], 1e-5f) << i;
}

TEST(KernelFile, BadFilesAreRefusedWithAReason) {
    QTemporaryDir dir;
    QString error;
    Image kernel;
    EXPECT_FALSE(readKernelFile(dir.filePath(QStringLiteral("missing.txt")), kernel, error));
    EXPECT_EQ(error, QStringLiteral("no such file"));

    const QString notPicture = dir.filePath(QStringLiteral("k.png"));
    QFile file(notPicture);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Neither rows of numbers nor picture data, so both ways of reading fail and the message has
    // to mention the picture too.
    file.write("not a picture");
    // Closing flushes the bytes to disk before the file is read by path.
    file.close();
    EXPECT_FALSE(readKernelFile(notPicture, kernel, error));
    EXPECT_TRUE(error.contains(QStringLiteral("nor a readable picture"))) << error.toStdString();

    QImage colour(3, 3, QImage::Format_RGB32);
    colour.fill(qRgb(200, 10, 10));
    const QString colourPath = dir.filePath(QStringLiteral("colour.png"));
    ASSERT_TRUE(colour.save(colourPath));
    EXPECT_FALSE(readKernelFile(colourPath, kernel, error));
    EXPECT_TRUE(error.contains(QStringLiteral("grey"))) << error.toStdString();

    // Grey passes the colour check, so the even width of 4 is what gets this one refused.
    QImage even(4, 3, QImage::Format_Grayscale8);
    even.fill(100);
    const QString evenPath = dir.filePath(QStringLiteral("even.png"));
    ASSERT_TRUE(even.save(evenPath));
    EXPECT_FALSE(readKernelFile(evenPath, kernel, error));
    EXPECT_TRUE(error.contains(QStringLiteral("odd"))) << error.toStdString();
}

TEST(KernelFile, FailedWriteLeavesNoFile) {
    QTemporaryDir dir;
    // The parent folder does not exist, so the file cannot be created.
    const QString path = dir.filePath(QStringLiteral("no-such-folder/k.txt"));
    QString error;
    EXPECT_FALSE(writeKernelFile(path, sampleKernel(), error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(QFile::exists(path));
    // The directory must stay empty: no partial or temporary file, and no folder created on the
    // way.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size(), 0);
}

}  // namespace
