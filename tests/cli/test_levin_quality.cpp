/*
 * Runs the full deblurring twice on each capture, once finding the kernel itself and once with the
 * true kernel given, and scores both against the sharp picture. Scores come from squared error and
 * kernel correlation, each taken at the best small shift, because a blind result may be displaced
 * without being worse. The thresholds compare the runs with each other and with the untouched
 * capture, and the test is skipped when the data is absent.
 */
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QImage>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "deblur/pipeline.h"
#include "picture/kernel_file.h"
#include "picture/picture.h"

// Whole-pipeline quality on two real camera-shake captures of the Levin
// benchmark: the blind result must be clearly sharper than the capture and
// close to the result with the true kernel, and the kernel found must look
// like the true one.
namespace {

const std::string kLevin = std::string(LUCENTO_SHARED_DIR) + "/bench/levin";

Image readGrey(const std::string& path) {
    QVector<QRgb> table(256);
    for (int i = 0; i < 256; ++i) table[i] = qRgb(i, i, i);
    // Converting to Indexed8 with an identity grey table makes toImage return one channel,
    // whatever format the file was stored in.
    return toImage(QImage(QString::fromStdString(path)).convertToFormat(QImage::Format_Indexed8, table));
}

// Smallest SSD over shifts up to 5 pixels (the captures are off-centre),
// 15-pixel border left out.
double bestSsd(const Image& picture, const Image& sharp, int& count) {
    // The 15-pixel border exceeds the largest shift of 5, so x + dx stays inside as long as
    // picture is at least as large as sharp.
    double best = std::numeric_limits<double>::infinity();
    for (int dy = -5; dy <= 5; ++dy) {
        for (int dx = -5; dx <= 5; ++dx) {
            double ssd = 0.0;
            // Restarted for each shift, so it ends as the pixel count of one pass, (height - 30) *
            // (width - 30), and not the sum over 121 shifts.
            count = 0;
            for (int y = 15; y < sharp.height - 15; ++y) {
                for (int x = 15; x < sharp.width - 15; ++x) {
                    const double d = double(picture.at(x + dx, y + dy)) - sharp.at(x, y);
                    ssd += d * d;
                    ++count;
                }
            }
            best = std::min(best, ssd);
        }
    }
    return best;
}

// Samples peak at 1, so this is 10 * log10(1 / mean squared error). Halving the error adds about 3
// dB.
double psnr(double ssd, int count) { return 10.0 * std::log10(count / ssd); }

// Best normalised cross-correlation over shifts up to 10 pixels.
double similarity(const Image& found, const Image& truth) {
    // The energies cover both kernels in full, so a shift that pushes part of a kernel out of the
    // overlap lowers the score.
    double aa = 0.0;
    double bb = 0.0;
    for (int64_t i = 0; i < found.sampleCount(); ++i) aa += double(found.data[i]) * found.data[i];
    for (int64_t i = 0; i < truth.sampleCount(); ++i) bb += double(truth.data[i]) * truth.data[i];
    double best = -1.0;
    for (int dy = -10; dy <= 10; ++dy) {
        for (int dx = -10; dx <= 10; ++dx) {
            double ab = 0.0;
            for (int y = 0; y < found.height; ++y) {
                for (int x = 0; x < found.width; ++x) {
                    // Lines up the centres before shifting, so kernels of different sizes compare:
                    // for widths 31 and 19, x = 15 maps to 9 + dx.
                    const int tx = x - found.width / 2 + truth.width / 2 + dx;
                    const int ty = y - found.height / 2 + truth.height / 2 + dy;
                    if (tx >= 0 && ty >= 0 && tx < truth.width && ty < truth.height) {
                        ab += double(found.at(x, y)) * truth.at(tx, ty);
                    }
                }
            }
            // If either kernel is all zero this is NaN, which std::max ignores here, and the
            // result stays -1.
            best = std::max(best, ab / std::sqrt(aa * bb));
        }
    }
    return best;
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
    // Sets the size for the blind run; the true kernel is not given until that run is done.
    params.blurHeight = params.blurWidth = 31;
    const DeblurResult blindRun = runDeblur(blurred, params);
    ASSERT_TRUE(blindRun.kernelAccepted) << name;
    const Image& blind = blindRun.picture;
    const Image& found = blindRun.kernel;
    // Added only after the blind run, so both runs share all other parameters.
    params.givenKernel = std::make_shared<const Image>(truth);
    const Image known = runDeblur(blurred, params).picture;

    int count = 0;
    const double ssdBlurred = bestSsd(blurred, sharp, count);
    const double ssdBlind = bestSsd(blind, sharp, count);
    const double ssdKnown = bestSsd(known, sharp, count);
    // The three errors share one count, since it depends only on sharp. A gain of 3 dB means at
    // most about half the squared error of the capture.
    EXPECT_GT(psnr(ssdBlind, count), psnr(ssdBlurred, count) + 3.0) << name;
    EXPECT_GT(psnr(ssdKnown, count), psnr(ssdBlurred, count) + 2.0) << name;
    // The blind error may be up to three times that of the true kernel, which separates a poor
    // kernel from the limits of the deconvolution itself.
    EXPECT_LT(ssdBlind / ssdKnown, 3.0) << name << ": error ratio";
    EXPECT_GT(similarity(found, truth), 0.7) << name;
}

INSTANTIATE_TEST_SUITE_P(Levin, LevinQuality,
                         ::testing::Values(std::make_pair(3, 3), std::make_pair(2, 8)),
                         [](const ::testing::TestParamInfo<std::pair<int, int>>& info) {
                             // Gives names such as im3_kernel3, matching the blurred file names,
                             // so a failing case points at its picture.
                             return "im" + std::to_string(info.param.first) + "_kernel" +
                                    std::to_string(info.param.second);
                         });

}  // namespace
