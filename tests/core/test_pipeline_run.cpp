// What a caller sees of a run besides the picture: the checks before it,
// stopping it part-way, and estimating from a part of the picture.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deblur/pipeline.h"
#include "test_support.h"

namespace {

using test_support::convolveReplicate;
using test_support::drawScene;
using test_support::motionKernel;

DeblurParams cpuParams(int side) {
    DeblurParams params;
    params.blurHeight = side;
    params.blurWidth = side;
    params.processor = Processor::Cpu;
    return params;
}

// --- Cancel --------------------------------------------------------------

// Asks to stop at a chosen moment: when a progress value arrives, when a
// trace line arrives, or at the n-th poll. Records what it heard.
struct CancelWhen {
    const char* name;
    int atProgress;         // -1: not by progress
    const char* atTrace;    // nullptr: not by trace
    int atPoll;             // 0: not by poll count
    bool givenKernel;       // deconvolution only
    bool denoise;
};

class Canceller : public RunObserver {
public:
    explicit Canceller(const CancelWhen& when) : m_when(when) {}
    void progress(int percent) override {
        steps.push_back(percent);
        if (percent == m_when.atProgress) m_stop = true;
    }
    void trace(const std::string& line) override {
        lines.push_back(line);
        if (m_when.atTrace && line == m_when.atTrace) m_stop = true;
    }
    bool cancelRequested() override {
        ++polls;
        if (m_when.atPoll > 0 && polls >= m_when.atPoll) m_stop = true;
        return m_stop;
    }
    std::vector<int> steps;
    std::vector<std::string> lines;
    int polls = 0;

private:
    CancelWhen m_when;
    bool m_stop = false;
};

class PipelineCancel : public ::testing::TestWithParam<CancelWhen> {};

TEST_P(PipelineCancel, StopsSoonAndReturnsNothing) {
    const CancelWhen& c = GetParam();
    const Image blurred = convolveReplicate(drawScene(64, 72, 3, 5), motionKernel(9, 5));
    DeblurParams params = cpuParams(9);
    params.denoise = c.denoise;
    if (c.givenKernel) params.givenKernel = std::make_shared<const Image>(motionKernel(9, 5));
    Canceller observer(c);
    const DeblurResult result = runDeblur(blurred, params, observer);
    EXPECT_TRUE(result.cancelled) << c.name;
    EXPECT_FALSE(result.kernelAccepted);
    EXPECT_EQ(result.picture.data, nullptr);
    EXPECT_EQ(result.picture.sampleCount(), 0);
    EXPECT_EQ(result.kernel.data, nullptr);
    // Nothing is reported after the stop: the last step is the one that
    // asked for it (or one before it), never the end.
    ASSERT_FALSE(observer.steps.empty());
    EXPECT_NE(observer.steps.back(), deblur_progress::kDone) << c.name;
    if (c.atProgress >= 0) {
        EXPECT_EQ(observer.steps.back(), c.atProgress) << c.name;
    }
    if (c.atTrace) {
        EXPECT_EQ(observer.lines.back(), c.atTrace) << c.name;
    }
}

// 9 x 9 on a 64 x 72 picture: four levels, the coarsest traced "outer loop: 3".
INSTANTIATE_TEST_SUITE_P(
    Pipeline, PipelineCancel,
    ::testing::Values(CancelWhen{"after_set_up", deblur_progress::kSetUp, nullptr, 0, false, false},
                      CancelWhen{"at_a_level", -1, "outer loop: 2", 0, false, false},
                      CancelWhen{"at_an_iteration", -1, "inner loop: 2", 0, false, false},
                      CancelWhen{"before_deconvolving", deblur_progress::kKernel, nullptr, 0, false, false},
                      CancelWhen{"at_the_merge", deblur_progress::kMerging, nullptr, 0, false, false},
                      // Given kernel: the first polls are before and between
                      // the milestones; later ones are in the solver's loops.
                      CancelWhen{"inside_the_plain_solver", -1, nullptr, 4, true, false},
                      CancelWhen{"inside_the_robust_solver", -1, nullptr, 4, true, true}),
    [](const ::testing::TestParamInfo<CancelWhen>& info) { return std::string(info.param.name); });

// A deconvolution polls inside each channel's solve, not only between
// channels: a grey picture (one channel) still polls many times.
TEST(PipelineCancel, SolverPollsBetweenItsIterations) {
    const Image blurred = convolveReplicate(drawScene(40, 40, 1, 3), motionKernel(7, 5));
    DeblurParams params = cpuParams(7);
    params.dering = false;
    params.givenKernel = std::make_shared<const Image>(motionKernel(7, 5));
    CancelWhen never{"never", -1, nullptr, 0, false, false};
    Canceller observer(never);
    const DeblurResult result = runDeblur(blurred, params, observer);
    ASSERT_FALSE(result.cancelled);
    // Low quality: the weight's continuation from 1/w down to 0.01 by a factor
    // of 2.8 takes more than 5 steps, each of which polls.
    EXPECT_GT(observer.polls, 8);
}

// --- checkRun ----------------------------------------------------------------

struct CheckCase {
    const char* name;
    int height, width, channels;
    int blurHeight, blurWidth;
    Region region;
    bool givenKernel;
    const char* refusal;  // a piece of the message; nullptr: the run may go
};

class CheckRunTable : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckRunTable, RefusesWithOneSentence) {
    const CheckCase& c = GetParam();
    DeblurParams params;
    params.blurHeight = c.blurHeight;
    params.blurWidth = c.blurWidth;
    params.region = c.region;
    if (c.givenKernel) params.givenKernel = std::make_shared<const Image>(motionKernel(9, 5));
    const std::optional<std::string> refusal = checkRun(c.height, c.width, c.channels, params);
    if (!c.refusal) {
        EXPECT_FALSE(refusal) << c.name << ": " << *refusal;
        return;
    }
    ASSERT_TRUE(refusal) << c.name;
    EXPECT_NE(refusal->find(c.refusal), std::string::npos) << c.name << ": " << *refusal;
    EXPECT_EQ(refusal->back(), '.') << *refusal;
}

INSTANTIATE_TEST_SUITE_P(
    Pipeline, CheckRunTable,
    ::testing::Values(
        CheckCase{"fits", 300, 400, 3, 19, 19, {}, false, nullptr},
        CheckCase{"smallest_blur", 300, 400, 1, 3, 3, {}, false, nullptr},
        CheckCase{"blur_side_2", 300, 400, 3, 2, 19, {}, false, "from 3 to 121 px"},
        CheckCase{"blur_side_122", 300, 400, 3, 19, 122, {}, false, "from 3 to 121 px"},
        // 20 x 20 with 19: the second level is 12 x 12, its kernel 13 x 13.
        CheckCase{"picture_too_small", 20, 20, 1, 19, 19, {}, false, "too small for a blur size of 19 x 19 px"},
        // 19 takes five levels; the fifth of 34 px is 34 * 0.618^4 = 4.96 -> 4 px,
        // below the smallest level of 5 px; 35 px gives 5 px.
        CheckCase{"picture_one_too_small", 34, 34, 1, 19, 19, {}, false, "too small"},
        CheckCase{"picture_just_large_enough", 35, 35, 1, 19, 19, {}, false, nullptr},
        CheckCase{"region_fits", 300, 400, 3, 19, 19, {10, 20, 200, 150}, false, nullptr},
        CheckCase{"region_beyond_the_right", 300, 400, 3, 19, 19, {250, 0, 200, 150}, false, "not inside"},
        CheckCase{"region_beyond_the_bottom", 300, 400, 3, 19, 19, {0, 200, 100, 101}, false, "not inside"},
        CheckCase{"region_negative", 300, 400, 3, 19, 19, {-1, 0, 100, 100}, false, "not inside"},
        CheckCase{"region_too_small", 300, 400, 3, 19, 19, {0, 0, 20, 20}, false, "area (20 x 20 px) is too small"},
        // A given kernel is not a blur size: these are not checked.
        CheckCase{"given_kernel_ignores_blur_and_size", 12, 12, 1, 500, 500, {}, true, nullptr},
        // 40000 px sides: a padded colour plane of about 19 GB.
        CheckCase{"buffer_over_4_gb", 40000, 40000, 3, 19, 19, {}, false, "exceed 4 GB"}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// --- Region ----------------------------------------------------------------

// The kernel comes from the region alone (the same as estimating on that
// crop by itself), while the whole picture is deconvolved.
TEST(PipelineRegion, EstimatesOnTheRegionAndDeconvolvesEverything) {
    const Image blurred = convolveReplicate(drawScene(90, 110, 1, 8), motionKernel(9, 5));
    const Region region{17, 9, 70, 64};
    Image crop(region.height, region.width, 1);
    for (int y = 0; y < region.height; ++y)
        for (int x = 0; x < region.width; ++x) crop.at(x, y) = blurred.at(x + region.x, y + region.y);

    DeblurParams params = cpuParams(9);
    const DeblurResult onCrop = runDeblur(crop, params);
    params.region = region;
    ASSERT_FALSE(checkRun(blurred.height, blurred.width, 1, params));
    const DeblurResult result = runDeblur(blurred, params);

    EXPECT_EQ(result.report.region.x, region.x);
    EXPECT_EQ(result.report.region.width, region.width);
    ASSERT_EQ(result.kernel.sampleCount(), onCrop.kernel.sampleCount());
    EXPECT_EQ(std::memcmp(result.kernel.data, onCrop.kernel.data, size_t(onCrop.kernel.sampleCount()) * sizeof(float)),
              0);
    EXPECT_EQ(result.picture.width, blurred.width);
    EXPECT_EQ(result.picture.height, blurred.height);
}

}  // namespace
