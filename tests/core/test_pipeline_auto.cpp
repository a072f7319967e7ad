// runDeblur with autoBlur: the size it reports, that the result is the run at
// that size, progress and cancel during the search, the checks before it, and
// the kernel diagnostics in the report.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deblur/blur_size_finder.h"
#include "deblur/kernel_diagnostics.h"
#include "deblur/pipeline.h"
#include "test_support.h"

namespace {

using test_support::convolveReplicate;
using test_support::drawScene;
using test_support::motionKernel;

DeblurParams autoParams() {
    DeblurParams params;
    params.autoBlur = true;
    params.blurHeight = params.blurWidth = 999;  // ignored with autoBlur
    params.processor = Processor::Cpu;
    return params;
}

Image blurredScene() { return convolveReplicate(drawScene(96, 120, 3, 11), motionKernel(11, 9)); }

bool samePicture(const Image& a, const Image& b) {
    return a.width == b.width && a.height == b.height && a.channels == b.channels &&
           std::memcmp(a.data, b.data, size_t(a.sampleCount()) * sizeof(float)) == 0;
}

class Recorder : public RunObserver {
public:
    void progress(int percent) override { steps.push_back(percent); }
    void trace(const std::string& line) override {
        lines.push_back(line);
        if (!stopAt.empty() && line.rfind(stopAt, 0) == 0) stop = true;
    }
    bool cancelRequested() override { return stop; }
    std::vector<int> steps;
    std::vector<std::string> lines;
    std::string stopAt;  // stop at the first trace line starting with this
    bool stop = false;
};

TEST(PipelineAuto, RunsAtTheSizeItFoundAndSaysWhich) {
    const Image blurred = blurredScene();
    Recorder observer;
    const DeblurResult found = runDeblur(blurred, autoParams(), observer);
    ASSERT_FALSE(found.cancelled);
    const DeblurReport& report = found.report;
    EXPECT_TRUE(report.autoBlur);
    EXPECT_EQ(report.blurHeight, found.kernel.height);
    EXPECT_EQ(report.blurWidth, found.kernel.width);
    // The blur is 9 x 5; the search covers it and stays within the picture.
    EXPECT_GE(report.blurHeight, 9);
    EXPECT_GE(report.blurWidth, 9);
    EXPECT_LE(report.blurHeight, blur_size_finder::largestSide(96, 120));
    EXPECT_LE(report.blurWidth, blur_size_finder::largestSide(96, 120));

    // The outcome is that of a run asked for that size.
    DeblurParams given = autoParams();
    given.autoBlur = false;
    given.blurHeight = report.blurHeight;
    given.blurWidth = report.blurWidth;
    const DeblurResult direct = runDeblur(blurred, given);
    EXPECT_FALSE(direct.report.autoBlur);
    EXPECT_TRUE(samePicture(found.kernel, direct.kernel));
    EXPECT_TRUE(samePicture(found.picture, direct.picture));

    // Progress only moves forward although the search estimates more than once.
    EXPECT_EQ(observer.steps, report.progressSteps);
    const std::vector<int> expected = {deblur_progress::kSetUp, deblur_progress::kEstimated,
                                       deblur_progress::kKernel, deblur_progress::kDeconvolving,
                                       deblur_progress::kMerging, deblur_progress::kDone};
    EXPECT_EQ(observer.steps, expected);
    bool said = false;
    for (const std::string& line : observer.lines) said = said || line.rfind("blur size found: ", 0) == 0;
    EXPECT_TRUE(said);
    // The result explains its input well: no smaller size is tried.
    double misfit = -1.0;
    for (const std::string& line : observer.lines) {
        std::sscanf(line.c_str(), "auto: the result blurs back with a misfit of %lf", &misfit);
        EXPECT_NE(line.rfind("blur size tried smaller: ", 0), 0u) << line;
    }
    EXPECT_GE(misfit, 0.0);
    EXPECT_LT(misfit, blur_size_finder::kRetryMisfit);
}

// Upright grey streaks 20 to 90 samples long on a mid-grey ground, blurred
// along 7 samples across them: the search's pre-pass takes the streaks for
// a long blur, the estimate at the size it finds fails, and its result
// misses the input by far more than a right kernel's.
Image streakScene(unsigned seed) {
    Image scene(240, 320, 1);
    std::fill(scene.data, scene.data + scene.sampleCount(), 0.5f);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> column(0, 319), row(0, 239), length(20, 90), width(1, 2);
    std::uniform_real_distribution<float> grey(0.05f, 0.95f);
    for (int n = 0; n < 400; ++n) {
        const int x0 = column(random), y0 = row(random), l = length(random), w = width(random);
        const float g = grey(random);
        for (int y = y0; y < std::min(240, y0 + l); ++y)
            for (int x = x0; x < std::min(320, x0 + w); ++x) scene.at(x, y) = g;
    }
    return convolveReplicate(scene, motionKernel(9, 7));
}

// When the estimate at the size found fails, a kernel of 0.7 times its side
// is estimated; the one whose result blurs back closer to the input is kept,
// and the outcome is that of a run given that kernel.
TEST(PipelineAuto, TriesASmallerSizeWhenTheResultMissesItsInput) {
    const Image blurred = streakScene(1);
    Recorder observer;
    const DeblurResult found = runDeblur(blurred, autoParams(), observer);
    ASSERT_FALSE(found.cancelled);
    int first = 0, tried = 0, lowered = 0;
    double misfit = -1.0;
    for (const std::string& line : observer.lines) {
        int h = 0, w = 0;
        if (std::sscanf(line.c_str(), "blur size found: %d x %d", &h, &w) == 2) first = h;
        std::sscanf(line.c_str(), "auto: the result blurs back with a misfit of %lf", &misfit);
        if (std::sscanf(line.c_str(), "blur size tried smaller: %d x %d", &h, &w) == 2) tried = h;
        if (std::sscanf(line.c_str(), "blur size lowered to: %d x %d", &h, &w) == 2) lowered = h;
    }
    ASSERT_GT(first, 0);
    EXPECT_GT(misfit, blur_size_finder::kRetryMisfit);
    EXPECT_EQ(tried, oddBlurSide(int(std::lround(blur_size_finder::kSmallerFactor * first))));
    ASSERT_EQ(lowered, tried);
    EXPECT_EQ(found.report.blurHeight, tried);
    EXPECT_EQ(found.report.blurWidth, tried);
    EXPECT_EQ(found.kernel.height, tried);
    // The parts of the run's time add up to no more than its whole.
    EXPECT_GE(found.report.totalSeconds,
              found.report.estimationSeconds + found.report.deconvolutionSeconds + found.report.deringSeconds);

    DeblurParams given = autoParams();
    given.autoBlur = false;
    given.givenKernel = std::make_shared<const Image>(found.kernel);
    const DeblurResult direct = runDeblur(blurred, given);
    EXPECT_TRUE(samePicture(found.picture, direct.picture));

    // The kept result blurs back closer to the input than the rejected one.
    DeblurParams atFirst = autoParams();
    atFirst.autoBlur = false;
    atFirst.blurHeight = atFirst.blurWidth = first;
    const DeblurResult large = runDeblur(blurred, atFirst);
    EXPECT_LT(blur_size_finder::reblurFit(found.picture, found.kernel, blurred, first).residual,
              blur_size_finder::reblurFit(large.picture, large.kernel, blurred, first).residual);
}

// Robust searches with its own estimation: the size covers the blur, and the
// outcome is that of a Robust run asked for that size. With Auto, Robust's
// kernel may outgrow the search's guess, and then a run asked for the grown
// size estimates in another window; this scene's kernel stays inside the
// guess (checked first), so both runs must agree exactly.
TEST(PipelineAuto, RobustRunsAtTheSizeItFound) {
    const Image blurred = convolveReplicate(drawScene(96, 120, 3, 13), motionKernel(11, 9));
    DeblurParams params = autoParams();
    params.method = Method::Robust;
    Recorder observer;
    const DeblurResult found = runDeblur(blurred, params, observer);
    ASSERT_FALSE(found.cancelled);
    const std::string guess = "blur size found: " + std::to_string(found.report.blurHeight) + " x " +
                              std::to_string(found.report.blurWidth);
    ASSERT_NE(std::find(observer.lines.begin(), observer.lines.end(), guess), observer.lines.end())
        << "the kernel outgrew the search's size";
    EXPECT_TRUE(found.report.autoBlur);
    EXPECT_EQ(found.report.method, Method::Robust);
    EXPECT_GE(found.report.blurHeight, 9);
    EXPECT_GE(found.report.blurWidth, 9);
    EXPECT_LE(found.report.blurHeight, blur_size_finder::largestSide(96, 120));
    EXPECT_LE(found.report.blurWidth, blur_size_finder::largestSide(96, 120));

    params.autoBlur = false;
    params.blurHeight = found.report.blurHeight;
    params.blurWidth = found.report.blurWidth;
    const DeblurResult direct = runDeblur(blurred, params);
    EXPECT_TRUE(samePicture(found.kernel, direct.kernel));
    EXPECT_TRUE(samePicture(found.picture, direct.picture));
    EXPECT_EQ(found.report.diagnostics.mayBeTooSmall, direct.report.diagnostics.mayBeTooSmall);
    EXPECT_EQ(found.report.diagnostics.wideBorderShare, direct.report.diagnostics.wideBorderShare);
}

TEST(PipelineAuto, DiagnosesEveryEstimatedKernelButNotAGivenOne) {
    const Image blurred = blurredScene();
    DeblurParams params = autoParams();
    params.autoBlur = false;
    params.blurHeight = params.blurWidth = 5;  // too small for the 9 x 5 blur
    const DeblurResult estimated = runDeblur(blurred, params);
    const KernelDiagnostics expected = diagnoseKernel(estimated.kernel);
    EXPECT_DOUBLE_EQ(estimated.report.diagnostics.borderShare, expected.borderShare);
    EXPECT_DOUBLE_EQ(estimated.report.diagnostics.scatterShare, expected.scatterShare);
    EXPECT_GT(estimated.report.diagnostics.borderShare, 0.0);
    EXPECT_EQ(estimated.report.warnings, kernelWarnings(expected));

    params.givenKernel = std::make_shared<const Image>(motionKernel(11, 9));
    params.autoBlur = true;
    const DeblurResult given = runDeblur(blurred, params);
    EXPECT_FALSE(given.report.autoBlur);
    EXPECT_EQ(given.report.blurHeight, 11);
    EXPECT_DOUBLE_EQ(given.report.diagnostics.borderShare, 0.0);
    EXPECT_FALSE(given.report.diagnostics.nearDot);
    EXPECT_TRUE(given.report.warnings.empty());
}

struct AutoCancel {
    const char* name;
    const char* stopAt;
};

class PipelineAutoCancel : public ::testing::TestWithParam<AutoCancel> {};

TEST_P(PipelineAutoCancel, StopsDuringTheSearch) {
    Recorder observer;
    observer.stopAt = GetParam().stopAt;
    const DeblurResult result = runDeblur(blurredScene(), autoParams(), observer);
    EXPECT_TRUE(result.cancelled) << GetParam().name;
    EXPECT_EQ(result.picture.data, nullptr);
    // Stopped before the estimation at the chosen size was done.
    for (int step : observer.steps) EXPECT_LT(step, deblur_progress::kEstimated) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Search, PipelineAutoCancel,
                         ::testing::Values(AutoCancel{"in the pre-pass", "outer loop: "},
                                           AutoCancel{"once the size is found", "blur size found: "}),
                         [](const ::testing::TestParamInfo<AutoCancel>& info) {
                             return std::string(info.param.stopAt[0] == 'o' ? "PrePass" : "SizeFound");
                         });

struct AutoCheck {
    const char* name;
    int height, width;
    Region region;
    const char* refusal;  // nullptr: the run may go
};

class CheckRunAuto : public ::testing::TestWithParam<AutoCheck> {};

TEST_P(CheckRunAuto, ChecksTheSmallestSizeTheSearchMayTake) {
    const AutoCheck& c = GetParam();
    DeblurParams params = autoParams();
    params.region = c.region;
    const std::optional<std::string> refusal = checkRun(c.height, c.width, 3, params);
    if (!c.refusal) {
        EXPECT_FALSE(refusal.has_value()) << c.name << ": " << refusal.value_or("");
    } else {
        ASSERT_TRUE(refusal.has_value()) << c.name;
        EXPECT_EQ(*refusal, c.refusal) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckRunAuto,
    ::testing::Values(
        // The blur size asked (999) is not checked with autoBlur.
        AutoCheck{"picture", 64, 80, Region{}, nullptr},
        AutoCheck{"tiny picture", 12, 12, Region{}, "The picture (12 x 12 px) is too small to find its blur size."},
        AutoCheck{"region", 200, 200, Region{10, 10, 40, 40}, nullptr},
        AutoCheck{"tiny region", 200, 200, Region{10, 10, 10, 12},
                  "The chosen area (10 x 12 px) is too small to find the blur size in; choose a larger area."}),
    [](const ::testing::TestParamInfo<AutoCheck>& info) {
        std::string name = info.param.name;
        for (char& ch : name)
            if (ch == ' ') ch = '_';
        return name;
    });

}  // namespace

// --- The too-small warning through a run -----------------------------------------

struct TooSmallCase {
    const char* name;
    int length;  // of the horizontal motion blur
    int side;    // blur size asked for
    bool flagged;
    Method method;
};

class PipelineTooSmall : public ::testing::TestWithParam<TooSmallCase> {};

// A drawn scene blurred along a line, run at about half the blur's length and
// at a size that holds it: the warning comes with the first only, whichever
// measure raises it, and never changes the picture.
TEST_P(PipelineTooSmall, WarnsWhenTheBlurIsLargerThanTheSize) {
    const TooSmallCase& c = GetParam();
    const Image blurred = convolveReplicate(drawScene(160, 176, 1, 5), motionKernel(c.length, c.length));
    DeblurParams params = autoParams();
    params.autoBlur = false;
    params.blurHeight = params.blurWidth = c.side;
    params.quality = 1;
    params.method = c.method;
    const DeblurResult run = runDeblur(blurred, params);
    ASSERT_FALSE(run.cancelled);
    const KernelDiagnostics& d = run.report.diagnostics;
    SCOPED_TRACE(std::string(c.name) + ": border share " + std::to_string(d.borderShare) + ", wide " +
                 std::to_string(d.wideBorderShare) + ", twice-wide extent ratio " + std::to_string(d.wideExtentRatio) +
                 ", spread ratio " + std::to_string(d.wideSpreadRatio));
    EXPECT_EQ(c.flagged, d.mayBeTooSmall);
    // The check on the half copy runs only between the two border shares.
    const bool checked = d.borderShare > kernel_diagnostics::kWideCheckBorderShare &&
                         d.borderShare <= kernel_diagnostics::kCutBorderShare && !d.nearDot;
    EXPECT_EQ(checked, d.wideBorderShare >= 0.0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PipelineTooSmall,
                         ::testing::Values(TooSmallCase{"half_of_15", 15, 7, true, Method::Standard},
                                           TooSmallCase{"half_of_21", 21, 11, true, Method::Standard},
                                           TooSmallCase{"holds_15", 15, 21, false, Method::Standard},
                                           TooSmallCase{"holds_21", 21, 27, false, Method::Standard},
                                           TooSmallCase{"robust_half_of_21", 21, 11, true, Method::Robust},
                                           TooSmallCase{"robust_holds_21", 21, 27, false, Method::Robust}),
                         [](const ::testing::TestParamInfo<TooSmallCase>& info) {
                             return std::string(info.param.name);
                         });
