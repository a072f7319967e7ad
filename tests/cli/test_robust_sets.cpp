#include <gtest/gtest.h>

#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "deblur/pipeline.h"
#include "deblur/robust_method.h"
#include "imgproc/fft_engine.h"
#include "picture/kernel_text.h"
#include "picture/picture.h"
#include "test_support.h"

// Quality floors of the Robust method on two benchmark sets, a little below
// what it measures today, scored as bench/method_eval scores them:
//  - the whole Levin set (32 grey real-shake captures, blur 31): mean PSNR
//    and how many pictures stay within 3 times the true kernel's error;
//  - the shake set (colour photographs, long synthetic shake and noise),
//    built at run time from its script: gain over the blurred input per kernel.
namespace {

constexpr int kMaxShift = 5;  // the captures are off-centre
constexpr int kBorder = 15;   // left out of every comparison

const std::string kLevin = std::string(LUCENTO_SHARED_DIR) + "/bench/levin";
const std::string kShakeScript = std::string(LUCENTO_SHARED_DIR) + "/bench/shake/make_set.py";

Image readPicture(const std::string& path, bool grey) {
    const QImage picture(QString::fromStdString(path));
    if (picture.isNull()) return Image();
    if (!grey) return toImage(picture.convertToFormat(QImage::Format_RGB888));
    QVector<QRgb> table(256);
    for (int i = 0; i < 256; ++i) table[i] = qRgb(i, i, i);
    return toImage(picture.convertToFormat(QImage::Format_Indexed8, table));
}

// A kernel stored as text, scaled to sum 1; empty with the reason on failure.
Image readKernel(const std::string& path, std::string& error) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    Image kernel;
    if (!file) {
        error = "cannot read " + path;
        return Image();
    }
    if (!kernel_text::parse(text.str(), kernel, error) || !kernel_text::normalise(kernel, error)) return Image();
    return kernel;
}

// The blind run as a user asks for it: Robust, the given blur, quality 1.
Image blindRobust(const Image& blurred, int blur) {
    DeblurParams params;
    params.method = Method::Robust;
    params.blurHeight = params.blurWidth = blur;
    params.quality = 1;
    params.processor = Processor::Cpu;
    return runDeblur(blurred, params).picture;
}

// The same deconvolution with the true kernel: the best the estimation could give.
Image knownRobust(const Image& blurred, const Image& kernel) {
    RobustHooks hooks;
    hooks.makeEngine = [](int rows, int cols) {
        return std::unique_ptr<imgproc::FFTEngine>(
            imgproc::EngineRegistry::instance().createEngine("FFTW", rows, cols));
    };
    return deconvolveRobust(blurred, kernel, 1, false, true, hooks);
}

TEST(RobustLevinSet, MeanPsnrAndShareNearTheTrueKernel) {
    if (!QFileInfo::exists(QString::fromStdString(kLevin + "/kernels/kernel1.txt"))) {
        GTEST_SKIP() << "Levin benchmark not found under " << kLevin;
    }
    double sumBlind = 0.0;
    int withinThree = 0, count = 0;
    for (int k = 1; k <= 8; ++k) {
        std::string error;
        const Image truth = readKernel(kLevin + "/kernels/kernel" + std::to_string(k) + ".txt", error);
        ASSERT_NE(truth.data, nullptr) << error;
        for (int im = 1; im <= 4; ++im) {
            const std::string name = "im" + std::to_string(im) + "_kernel" + std::to_string(k);
            const Image sharp = readPicture(kLevin + "/sharp/im" + std::to_string(im) + ".png", true);
            const Image blurred = readPicture(kLevin + "/blurred/" + name + ".png", true);
            ASSERT_TRUE(sharp.data && blurred.data) << name;
            ASSERT_EQ(blurred.channels, 1) << name;
            const double psnrBlind = test_support::psnrOverShifts(blindRobust(blurred, 31), sharp, kMaxShift, kBorder);
            const double psnrKnown =
                test_support::psnrOverShifts(knownRobust(blurred, truth), sharp, kMaxShift, kBorder);
            // SSD(blind) / SSD(known): both PSNRs come from the same sample count.
            const double ratio = std::pow(10.0, (psnrKnown - psnrBlind) / 10.0);
            std::printf("levin %-14s blind %6.2f dB  known %6.2f dB  ratio %5.2f\n", name.c_str(), psnrBlind,
                        psnrKnown, ratio);
            sumBlind += psnrBlind;
            withinThree += ratio <= 3.0;
            ++count;
        }
    }
    ASSERT_EQ(count, 32);
    const double mean = sumBlind / count;
    std::printf("levin robust: mean blind %.2f dB, %d of %d at ratio <= 3\n", mean, withinThree, count);
    RecordProperty("mean_psnr_db", std::to_string(mean));
    RecordProperty("within_ratio_3", withinThree);
    // Measured 30.51 dB and 29 of 32.
    EXPECT_GE(mean, 29.5);
    EXPECT_GE(withinThree, 27);
}

// One kernel of the shake set with the floor of its mean gain over the six
// pictures (method PSNR minus blurred PSNR).
struct ShakeCase {
    int kernel;
    double meanGainFloor;
};

// The shake set, built once for the whole program by its script (the
// folder goes when the program ends); skipReason says why it is not there.
struct ShakeSetBuild {
    std::string skipReason;
    std::unique_ptr<QTemporaryDir> dir;
    std::map<std::string, int> sizes;
};

void buildShakeSet(ShakeSetBuild& set) {
    if (!QFileInfo::exists(QString::fromStdString(kShakeScript))) {
        set.skipReason = "shake set script not found at " + kShakeScript;
        return;
    }
    // Debian's interpreter first (the script's own), then any on the path.
    QString python;
    QStringList candidates = {"/usr/bin/python3"};
    const QString onPath = QStandardPaths::findExecutable("python3");
    if (!onPath.isEmpty()) candidates << onPath;
    for (const QString& candidate : candidates) {
        if (!QFileInfo(candidate).isExecutable()) continue;
        QProcess probe;
        probe.start(candidate, {"-c", "import numpy, scipy.ndimage, scipy.signal, PIL.Image"});
        if (probe.waitForFinished(60000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0) {
            python = candidate;
            break;
        }
    }
    if (python.isEmpty()) {
        set.skipReason = "no python3 with numpy, scipy and PIL (python3-numpy python3-scipy python3-pil) "
                         "to build the shake set";
        return;
    }
    auto dir = std::make_unique<QTemporaryDir>();
    ASSERT_TRUE(dir->isValid());
    QProcess build;
    build.setProcessChannelMode(QProcess::MergedChannels);
    build.start(python, {QString::fromStdString(kShakeScript), dir->path()});
    const bool finished = build.waitForFinished(300000);
    ASSERT_TRUE(finished && build.exitStatus() == QProcess::NormalExit && build.exitCode() == 0)
        << "make_set.py failed: " << build.readAll().toStdString();
    std::ifstream in(dir->path().toStdString() + "/blur-sizes.txt");
    std::string name;
    int side = 0;
    while (in >> name >> side) set.sizes[name] = side;
    ASSERT_FALSE(set.sizes.empty()) << "make_set.py wrote no blur sizes";
    set.dir = std::move(dir);
}

// Built at the first call; a failed build is reported there, and the later
// calls find no folder.
const ShakeSetBuild& shakeSet() {
    static ShakeSetBuild set;
    static bool tried = false;
    if (!tried) {
        tried = true;
        buildShakeSet(set);
    }
    return set;
}

class RobustShakeSet : public ::testing::TestWithParam<ShakeCase> {
protected:
    static void SetUpTestSuite() {
        const ShakeSetBuild& set = shakeSet();
        skipReason_ = set.skipReason;
        dir_ = set.dir.get();
        sizes_ = set.sizes;
    }

    static void TearDownTestSuite() {
        dir_ = nullptr;
        sizes_.clear();
    }

    static std::string skipReason_;
    static QTemporaryDir* dir_;
    static std::map<std::string, int> sizes_;
};

std::string RobustShakeSet::skipReason_;
QTemporaryDir* RobustShakeSet::dir_ = nullptr;
std::map<std::string, int> RobustShakeSet::sizes_;

TEST_P(RobustShakeSet, GainOverTheBlurredPicture) {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    ASSERT_NE(dir_, nullptr);
    const ShakeCase& c = GetParam();
    const std::string root = dir_->path().toStdString();
    const std::string kname = "kernel" + std::to_string(c.kernel);
    ASSERT_EQ(sizes_.count(kname), 1u) << kname;
    const int blur = sizes_[kname];
    const std::vector<std::string> pictures = {"astronaut", "coffee", "rocket", "motorcycle", "cat", "stars"};
    double sumGain = 0.0, worst = std::numeric_limits<double>::infinity();
    for (const std::string& picture : pictures) {
        const Image sharp = readPicture(root + "/sharp/" + picture + ".png", false);
        const Image blurred = readPicture(root + "/blurred/" + picture + "_" + kname + ".png", false);
        ASSERT_TRUE(sharp.data && blurred.data) << picture;
        ASSERT_EQ(blurred.channels, 3) << picture;
        const double psnrBlurred = test_support::bestShiftFit(blurred, sharp, kMaxShift, kBorder).psnr;
        const double psnrBlind =
            test_support::bestShiftFit(blindRobust(blurred, blur), sharp, kMaxShift, kBorder).psnr;
        const double gain = psnrBlind - psnrBlurred;
        std::printf("shake %-11s %s (blur %d): blurred %6.2f dB  robust %6.2f dB  gain %+6.2f\n", picture.c_str(),
                    kname.c_str(), blur, psnrBlurred, psnrBlind, gain);
        sumGain += gain;
        worst = std::min(worst, gain);
    }
    const double mean = sumGain / double(pictures.size());
    std::printf("shake robust %s: mean gain %+.2f dB, worst %+.2f dB\n", kname.c_str(), mean, worst);
    RecordProperty("mean_gain_db", std::to_string(mean));
    RecordProperty("worst_gain_db", std::to_string(worst));
    EXPECT_GE(mean, c.meanGainFloor) << kname;
}

// Two short kernels (23 and 31 px boxes), two long ones (41 and 51 px) and
// the two longest (61 and 71 px); kernels 2, 4 and 6 start slowly, so their
// mass sits far from the box centre. Measured mean gains +5.95, +5.61,
// +5.20, +6.20, +4.16 and +5.60 dB; floors about 1 dB under them, because a
// change at rounding level (another processor's FFT code) can turn one
// picture's estimate and move a kernel's mean by that much (kernel 6's
// floor a little more: two pictures hold +7.48 and +7.61 dB of its six).
INSTANTIATE_TEST_SUITE_P(Kernels, RobustShakeSet,
                         ::testing::Values(ShakeCase{1, 5.0}, ShakeCase{2, 4.6}, ShakeCase{3, 4.2},
                                           ShakeCase{4, 5.2}, ShakeCase{5, 3.1}, ShakeCase{6, 4.4}),
                         [](const ::testing::TestParamInfo<ShakeCase>& info) {
                             return "kernel" + std::to_string(info.param.kernel);
                         });

// Weighings of an accepted result at a size asked for, on shake set
// pictures whose gain they make. After the other weighings, a result that
// still leaves more than 0.15 of its blurring unexplained by the noise is
// weighed against the estimate that keeps a faint path near the coarser
// levels' support; that one is kept when it leaves less unexplained and
// blurs back as closely as a held estimate. Stars with kernel 2 (measured
// +8.04 dB over its input, +6.11 with that weighing switched off) and
// astronaut with kernel 3 (+6.36, +5.17) keep the faint path's result. The
// held estimate's accepted result (made after two refusals) is weighed
// against the held estimate without padding: on cat with kernel 6 the
// unpadded one is kept (+7.48; +1.13 with that weighing switched off). The
// floors lie between, about 0.6 dB or more from either: a rounding change
// (thread count, FFT plans) moves a single picture's gain, so they are not
// drawn closer.
struct WeighCase {
    const char* picture;
    int kernel;
    double gainFloor;
};

class RobustShakeWeighing : public ::testing::TestWithParam<WeighCase> {
protected:
    static void SetUpTestSuite() { shakeSet(); }
};

TEST_P(RobustShakeWeighing, KeepsTheWeighedResultsGain) {
    const ShakeSetBuild& set = shakeSet();
    if (!set.skipReason.empty()) GTEST_SKIP() << set.skipReason;
    ASSERT_NE(set.dir, nullptr);
    const WeighCase& c = GetParam();
    const std::string root = set.dir->path().toStdString();
    const std::string kname = "kernel" + std::to_string(c.kernel);
    ASSERT_EQ(set.sizes.count(kname), 1u) << kname;
    const int blur = set.sizes.at(kname);
    const Image sharp = readPicture(root + "/sharp/" + c.picture + ".png", false);
    const Image blurred = readPicture(root + "/blurred/" + c.picture + "_" + kname + ".png", false);
    ASSERT_TRUE(sharp.data && blurred.data) << c.picture;
    const double psnrBlurred = test_support::bestShiftFit(blurred, sharp, kMaxShift, kBorder).psnr;
    const double psnrBlind = test_support::bestShiftFit(blindRobust(blurred, blur), sharp, kMaxShift, kBorder).psnr;
    std::printf("shake %s_%s (blur %d): gain %+.2f dB\n", c.picture, kname.c_str(), blur, psnrBlind - psnrBlurred);
    EXPECT_GE(psnrBlind - psnrBlurred, c.gainFloor) << c.picture << " " << kname;
}

INSTANTIATE_TEST_SUITE_P(Pictures, RobustShakeWeighing,
                         ::testing::Values(WeighCase{"stars", 2, 7.1}, WeighCase{"astronaut", 3, 5.8},
                                           WeighCase{"cat", 6, 5.0}),
                         [](const ::testing::TestParamInfo<WeighCase>& info) {
                             return std::string(info.param.picture) + "_kernel" + std::to_string(info.param.kernel);
                         });

// Robust with Auto after the size search, on shake set pictures whose
// outcome the decisions taken late in the run make. The rocket picture's
// wide plain sky leads the search far above the blur (first sizes 109 and 85 for blurs of 27 and
// 35). Kernel 1: every estimate at the size found and at the smaller side
// after it is refused; the estimate at the held estimate's dense side (35)
// is accepted and the result is lowered to 31 x 31, measured +1.68 dB over
// the input (with that last side switched off the run ends refused at the
// smaller side, 83 x 83, the input handed back). Kernel 2: the result kept
// after the tries, at 103 x 103, still blurs back with 0.51 of its blurring
// unexplained by the noise and is refused, the input handed back (with that
// refusal switched off the run keeps it, 12.2 dB below the input).
// Motorcycle with kernel 4: the search finds 37 x 37 for a blur of 55 and
// its kernel comes out a compact blot with a faint tail; the larger size
// tried after the run (53 x 53) reaches further and is kept (measured
// +6.23 dB; with the larger size switched off the 37 x 37 result is kept,
// -0.04). Floors between, wide: a rounding change moves single estimates.
struct AutoCase {
    const char* picture;
    int kernel;
    double gainFloor;
    bool accepted;
};

class RobustShakeAuto : public ::testing::TestWithParam<AutoCase> {
protected:
    static void SetUpTestSuite() { shakeSet(); }
};

TEST_P(RobustShakeAuto, LateSidesAndRefusalKeepTheGain) {
    const ShakeSetBuild& set = shakeSet();
    if (!set.skipReason.empty()) GTEST_SKIP() << set.skipReason;
    ASSERT_NE(set.dir, nullptr);
    const AutoCase& c = GetParam();
    const std::string root = set.dir->path().toStdString();
    const std::string kname = "kernel" + std::to_string(c.kernel);
    const Image sharp = readPicture(root + "/sharp/" + c.picture + ".png", false);
    const Image blurred = readPicture(root + "/blurred/" + c.picture + "_" + kname + ".png", false);
    ASSERT_TRUE(sharp.data && blurred.data) << c.picture;
    DeblurParams params;
    params.method = Method::Robust;
    params.autoBlur = true;
    params.quality = 1;
    params.processor = Processor::Cpu;
    const DeblurResult result = runDeblur(blurred, params);
    const double psnrBlurred = test_support::bestShiftFit(blurred, sharp, kMaxShift, kBorder).psnr;
    const double psnrAuto = test_support::bestShiftFit(result.picture, sharp, kMaxShift, kBorder).psnr;
    std::printf("shake %s_%s auto %d x %d%s: gain %+.2f dB\n", c.picture, kname.c_str(), result.kernel.height,
                result.kernel.width, result.kernelAccepted ? "" : " refused", psnrAuto - psnrBlurred);
    EXPECT_GE(psnrAuto - psnrBlurred, c.gainFloor) << c.picture << " " << kname;
    EXPECT_EQ(result.kernelAccepted, c.accepted) << c.picture << " " << kname;
}

INSTANTIATE_TEST_SUITE_P(Pictures, RobustShakeAuto,
                         ::testing::Values(AutoCase{"rocket", 1, 1.0, true}, AutoCase{"rocket", 2, -0.5, false},
                                           AutoCase{"motorcycle", 4, 3.0, true}),
                         [](const ::testing::TestParamInfo<AutoCase>& info) {
                             return std::string(info.param.picture) + "_kernel" + std::to_string(info.param.kernel);
                         });

}  // namespace
