#include <gtest/gtest.h>

#include <QFileInfo>
#include <QImage>

#include <cmath>
#include <memory>
#include <string>

#include "deblur/pipeline.h"
#include "picture/kernel_file.h"
#include "picture/picture.h"
#include "test_support.h"

// Whole-pipeline quality on two real camera-shake captures of the Levin
// benchmark: the blind result must be clearly sharper than the capture and
// close to the result with the true kernel, and the kernel found must look
// like the true one.
namespace {

const std::string kLevin = std::string(LUCENTO_SHARED_DIR) + "/bench/levin";

Image readGrey(const std::string& path) {
    QVector<QRgb> table(256);
    for (int i = 0; i < 256; ++i) table[i] = qRgb(i, i, i);
    return toImage(QImage(QString::fromStdString(path)).convertToFormat(QImage::Format_Indexed8, table));
}

class LevinQuality : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(LevinQuality, BlindResultNearTheTrueKernelsResult) {
    const int picture = GetParam().first;
    const int kernelIndex = GetParam().second;
    const std::string name = "im" + std::to_string(picture) + "_kernel" + std::to_string(kernelIndex);
    const std::string kernelPath = kLevin + "/kernels/kernel" + std::to_string(kernelIndex) + ".png";
    if (!QFileInfo::exists(QString::fromStdString(kernelPath))) {
        GTEST_SKIP() << "Levin benchmark not found under " << kLevin;
    }
    const Image sharp = readGrey(kLevin + "/sharp/im" + std::to_string(picture) + ".png");
    const Image blurred = readGrey(kLevin + "/blurred/" + name + ".png");
    ASSERT_EQ(blurred.channels, 1);
    Image truth;
    QString error;
    // The 16-bit picture form, as --kernel-in reads it.
    ASSERT_TRUE(readKernelFile(QString::fromStdString(kernelPath), truth, error)) << error.toStdString();

    DeblurParams params;
    params.blurHeight = params.blurWidth = 31;
    const DeblurResult blindRun = runDeblur(blurred, params);
    ASSERT_TRUE(blindRun.kernelAccepted) << name;
    const Image& blind = blindRun.picture;
    const Image& found = blindRun.kernel;
    params.givenKernel = std::make_shared<const Image>(truth);
    const Image known = runDeblur(blurred, params).picture;

    // Shifts of up to 5 pixels (the captures are off-centre), 15-pixel border left out.
    const double psnrBlurred = test_support::psnrOverShifts(blurred, sharp, 5, 15);
    const double psnrBlind = test_support::psnrOverShifts(blind, sharp, 5, 15);
    const double psnrKnown = test_support::psnrOverShifts(known, sharp, 5, 15);
    EXPECT_GT(psnrBlind, psnrBlurred + 3.0) << name;
    EXPECT_GT(psnrKnown, psnrBlurred + 2.0) << name;
    // The error ratio SSD(blind) / SSD(known), from the same sample count.
    EXPECT_LT(std::pow(10.0, (psnrKnown - psnrBlind) / 10.0), 3.0) << name << ": error ratio";
    EXPECT_GT(test_support::kernelSimilarity(found, truth, 10), 0.7) << name;
}

INSTANTIATE_TEST_SUITE_P(Levin, LevinQuality,
                         ::testing::Values(std::make_pair(3, 3), std::make_pair(2, 8)),
                         [](const ::testing::TestParamInfo<std::pair<int, int>>& info) {
                             return "im" + std::to_string(info.param.first) + "_kernel" +
                                    std::to_string(info.param.second);
                         });

}  // namespace
