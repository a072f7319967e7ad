/*
 * Tests the deblurring run from blurred picture to result, and the kernel check that decides
 * whether the run goes on. The check is driven alone through a table of kernels built around its
 * two thresholds. The runs blur drawn scenes with known kernels, then either let the estimator
 * find the kernel or hand the known one in. They compare the picture, the report and what the
 * observer heard: an accepted kernel leads through all milestones, a refused one ends the run
 * early with the input as its picture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <memory>
#include <cstring>
#include <vector>

#include "deblur/pipeline.h"
#include "imgproc/gpu_device.h"
#include "test_support.h"

using namespace test_support;

namespace {

// 19 x 19 = 361 samples leave room for the largest case, 32 samples set, with plenty of zeros
// around them.
constexpr int kSide = 19;

// A kSide x kSide kernel with `strong` samples of strongValue and `weak`
// samples of weakValue at scattered places, zero elsewhere.
struct KernelCase {
    // Also becomes the test's name once punctuation is replaced, so names must still differ after
    // that.
    const char* name;
    int weak;           // samples set to weakValue
    float weakValue;
    int strong;         // samples set to strongValue
    float strongValue;
    bool accepted;
};

// Both loops share i, so the weak samples go on where the strong ones stopped and overwrite none
// of them. Steps of 7 modulo 361 repeat no place within 361 samples, as 7 and 361 have no common
// factor: two strong samples land at 0 and 7, the first weak one at 14.
Image kernelFor(const KernelCase& c) {
    Image kernel(kSide, kSide, 1);
    std::fill(kernel.data, kernel.data + kernel.sampleCount(), 0.0f);
    int i = 0;
    for (int n = 0; n < c.strong; ++n) kernel.data[i++ * 7 % (kSide * kSide)] = c.strongValue;
    for (int n = 0; n < c.weak; ++n) kernel.data[i++ * 7 % (kSide * kSide)] = c.weakValue;
    return kernel;
}

class CheckKernelTable : public ::testing::TestWithParam<KernelCase> {};

TEST_P(CheckKernelTable, AcceptsOrRejects) {
    const KernelCase& c = GetParam();
    EXPECT_EQ(checkKernel(kernelFor(c)), c.accepted) << c.name;
}

// Counts: nonzero = samples > 1e-5, strong = samples > 0.2, both compared in
// double; rejected only when nonzero <= 24 and strong >= 2.
INSTANTIATE_TEST_SUITE_P(
    Pipeline, CheckKernelTable,
    ::testing::Values(
        KernelCase{"all zero", 0, 0.0f, 0, 0.0f, true},
        KernelCase{"single spike", 0, 0.0f, 1, 1.0f, true},
        KernelCase{"two strong alone", 0, 0.0f, 2, 0.5f, false},
        KernelCase{"25 above 1e-5, two of them strong", 23, 0.01f, 2, 0.3f, true},
        KernelCase{"24 above 1e-5, two of them strong", 22, 0.01f, 2, 0.3f, false},
        KernelCase{"24 above 1e-5, one strong", 23, 0.01f, 1, 0.7f, true},
        KernelCase{"25 weak, none strong", 25, 0.04f, 0, 0.0f, true},
        // 0.2f widens to 0.20000000298 > 0.2: strong
        KernelCase{"two samples of 0.2f", 0, 0.0f, 2, 0.2f, false},
        // 1e-5f widens to 9.99999975e-6 < 1e-5: not counted
        KernelCase{"two strong among 30 of 1e-5f", 30, 1e-5f, 2, 0.4f, false},
        KernelCase{"two strong among 30 of 2e-5", 30, 2e-5f, 2, 0.4f, true}),
    [](const ::testing::TestParamInfo<KernelCase>& info) {
        std::string name = info.param.name;
        for (char& ch : name) {
            // GoogleTest takes only letters, digits and underscores in these names. The cast is
            // needed because isalnum is undefined for negative char values.
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

// Keeps everything a run tells its observer.
struct Recorder : RunObserver {
    // Kept in the order of the calls, so a test can compare the whole sequence with the one in the
    // report.
    std::vector<int> steps;
    std::vector<std::string> lines;
    void progress(int percent) override { steps.push_back(percent); }
    void trace(const std::string& line) override { lines.push_back(line); }
};

class PipelineRun : public ::testing::Test {
protected:
    // Sets a square blur size and fixes the processor to the CPU, so that results do not depend on
    // whether the machine has a GPU. Tests change single fields of the returned copy.
    static DeblurParams smallParams(int side) {
        DeblurParams params;
        params.blurHeight = side;
        params.blurWidth = side;
        params.quality = 1;
        params.processor = Processor::Cpu;
        return params;
    }
    static std::shared_ptr<const Image> shared(const Image& kernel) { return std::make_shared<const Image>(kernel); }
};

Image convolve(const Image& picture, const Image& kernel) { return convolveReplicate(picture, kernel); }

// An ASSERT here leaves only this helper; the calling test is marked failed but runs on. NaN fails
// too, since it compares false with both limits.
void expectInUnitRange(const Image& image) {
    for (int64_t i = 0; i < image.sampleCount(); ++i) {
        ASSERT_GE(image.data[i], 0.0f) << "sample " << i;
        ASSERT_LE(image.data[i], 1.0f) << "sample " << i;
    }
}

// The observer hears every milestone as it happens, in order, and the trace
// of the estimation; the core itself prints nothing.
TEST_F(PipelineRun, AcceptedRunReportsEveryStepToTheObserverInOrder) {
    const Image blurred = convolve(drawScene(72, 80, 1, 7), motionKernel(9, 5));
    Recorder recorder;
    ::testing::internal::CaptureStdout();
    // The size asked equals the side of the kernel that made the blur, so the estimate has room
    // for all of it.
    const DeblurResult result = runDeblur(blurred, smallParams(9), recorder);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "");
    const DeblurReport& report = result.report;
    ASSERT_TRUE(result.kernelAccepted);
    EXPECT_FALSE(result.cancelled);
    // The refused run below ends after 55, so 60, 90 and 99 are reached only once the kernel has
    // passed the check.
    EXPECT_EQ(recorder.steps, (std::vector<int>{5, 50, 55, 60, 90, 99}));
    EXPECT_EQ(report.progressSteps, recorder.steps);
    // 9 x 9 at ratio 0.618: levels of 9, 7, 5 and 3 samples, coarsest first.
    ASSERT_GE(recorder.lines.size(), 6u);
    EXPECT_EQ(recorder.lines[0], "using cpu...");
    // Levels are numbered downwards: four levels begin with 3 at the coarsest and end with 0 at
    // the full 9 x 9 size.
    EXPECT_EQ(recorder.lines[1], "outer loop: 3");
    EXPECT_EQ(recorder.lines[2], "inner loop: 0");
    EXPECT_NE(std::find(recorder.lines.begin(), recorder.lines.end(), "outer loop: 0"), recorder.lines.end());
    EXPECT_FALSE(report.usedGpu);
    EXPECT_FALSE(report.kernelGiven);
    EXPECT_EQ(report.method, Method::Standard);
    EXPECT_EQ(report.blurHeight, 9);
    EXPECT_EQ(report.blurWidth, 9);
    EXPECT_TRUE(report.region.empty());
    EXPECT_EQ(result.kernel.width, 9);
    EXPECT_EQ(result.kernel.height, 9);
    EXPECT_EQ(result.kernel.channels, 1);
    EXPECT_GT(report.estimationSeconds, 0.0);
    EXPECT_GT(report.deconvolutionSeconds, 0.0);
    EXPECT_GT(report.deringSeconds, 0.0);
    EXPECT_GE(report.totalSeconds, report.estimationSeconds + report.deconvolutionSeconds);
}

// Two taps one pixel apart: the estimator's 3 x 3 kernel comes out as two
// strong samples, which the check refuses.
TEST_F(PipelineRun, RejectedKernelStopsAt55AndCopiesTheInput) {
    const Image twoTaps = makeKernel(3, {{{0, 1}, 1.0f}, {{1, 1}, 1.0f}});
    const Image blurred = convolve(drawScene(96, 96, 1, 4), twoTaps);
    Recorder recorder;
    // A 3 x 3 kernel has at most 9 samples above 1e-5, always within the limit of 24, so two
    // samples above 0.2 are enough for refusal.
    const DeblurResult result = runDeblur(blurred, smallParams(3), recorder);
    const DeblurReport& report = result.report;
    // Stops the test here if the estimate passes, because the checks below make sense only for a
    // refused kernel.
    ASSERT_FALSE(report.kernelAccepted) << "the estimate was plausible after all";
    EXPECT_FALSE(result.kernelAccepted);
    // The refused kernel is still returned, and failing the check again shows that it is the one
    // that was judged.
    EXPECT_FALSE(checkKernel(result.kernel));
    EXPECT_EQ(recorder.steps, (std::vector<int>{5, 50, 55}));
    EXPECT_EQ(report.progressSteps, recorder.steps);
    const Image& output = result.picture;
    ASSERT_EQ(output.width, blurred.width);
    ASSERT_EQ(output.height, blurred.height);
    ASSERT_EQ(output.channels, 1);
    // Compares bytes, not values within a tolerance: the input must come back without any rounding
    // from a conversion or filter.
    EXPECT_EQ(std::memcmp(output.data, blurred.data, size_t(blurred.sampleCount()) * sizeof(float)), 0);
    EXPECT_EQ(report.deconvolutionSeconds, 0.0);
}

// A grey-valued colour picture has constant chroma, so deblurring it as
// luminance + chroma and converting back must give three equal channels
// that match the grey run; deblurring red, green and blue separately would
// dering only red.
TEST_F(PipelineRun, ColourIsDeblurredAsLuminanceAndChroma) {
    const Image grey = convolve(drawScene(64, 64, 1, 11), motionKernel(7, 5));
    Image colour(grey.height, grey.width, 3);
    for (int64_t i = 0; i < grey.sampleCount(); ++i) {
        // Channels are interleaved, so sample c of pixel i is at 3 * i + c.
        for (int c = 0; c < 3; ++c) colour.data[3 * i + c] = grey.data[i];
    }
    DeblurParams params = smallParams(7);
    params.dering = true;
    // With the kernel given, both runs deconvolve with the same one; two separate estimates could
    // differ and hide or fake a difference between the channels.
    params.givenKernel = shared(motionKernel(7, 5));
    const Image greyOut = runDeblur(grey, params).picture;
    const DeblurResult colourResult = runDeblur(colour, params);
    const Image& colourOut = colourResult.picture;
    // A given kernel skips the estimation but not its milestones: 5 and 50 are still reported.
    EXPECT_EQ(colourResult.report.progressSteps, (std::vector<int>{5, 50, 55, 60, 90, 99}));
    ASSERT_EQ(greyOut.channels, 1);
    ASSERT_EQ(colourOut.channels, 3);
    EXPECT_EQ(colourOut.flag, 0) << "the result is back in RGB";
    double worst = 0.0;
    for (int64_t i = 0; i < greyOut.sampleCount(); ++i) {
        for (int c = 0; c < 3; ++c) {
            // Keeps the largest difference over all pixels and channels, so one wrong channel is
            // enough to fail the limit below.
            worst = std::max(worst, double(std::abs(colourOut.data[3 * i + c] - greyOut.data[i])));
        }
    }
    // chroma offset 0.502 and luminance weights summing to 1 leave only rounding
    EXPECT_LT(worst, 0.01);
}

// A known kernel removes the blur it made: the result is closer to the sharp
// picture than the blurred one (border left out).
TEST_F(PipelineRun, GivenKernelSharpens) {
    const Image sharp = drawScene(80, 80, 1, 5);
    const Image kernel = motionKernel(9, 7);
    const Image blurred = convolve(sharp, kernel);
    DeblurParams params = smallParams(19);  // not used with a given kernel
    params.givenKernel = shared(kernel);
    const DeblurResult result = runDeblur(blurred, params);
    const DeblurReport& report = result.report;
    const Image& output = result.picture;
    EXPECT_TRUE(report.kernelGiven);
    EXPECT_TRUE(report.kernelAccepted);
    EXPECT_EQ(report.estimationSeconds, 0.0);
    // The report takes the size from the given kernel, 9 x 9, and not the 19 set in the
    // parameters.
    EXPECT_EQ(report.blurHeight, 9);
    EXPECT_EQ(report.blurWidth, 9);
    ASSERT_EQ(result.kernel.sampleCount(), kernel.sampleCount());
    EXPECT_EQ(std::memcmp(result.kernel.data, kernel.data, size_t(kernel.sampleCount()) * sizeof(float)), 0);
    double blurredError = 0.0;
    double outputError = 0.0;
    // Leaves out 10 samples on each side, more than the 4 that a 9 x 9 kernel reaches from its
    // centre, so the replicated edges of the blur do not touch the compared area directly.
    for (int y = 10; y < 70; ++y) {
        for (int x = 10; x < 70; ++x) {
            const double b = blurred.at(x, y) - sharp.at(x, y);
            const double o = output.at(x, y) - sharp.at(x, y);
            blurredError += b * b;
            outputError += o * o;
        }
    }
    // These are sums of squares over the same 60 x 60 samples, so half the sum means a root mean
    // square error below about 0.71 of the blurred picture's.
    EXPECT_LT(outputError, 0.5 * blurredError);
}

struct ShapeCase {
    int height;
    int width;
    int channels;
    bool denoise;
    bool dering;
};

// Adds only the parameter interface, because PipelineRun already derives from ::testing::Test;
// TestWithParam would bring in that base a second time.
class PipelineShape : public PipelineRun, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(PipelineShape, OutputHasTheInputsShapeAndUnitRange) {
    const ShapeCase& c = GetParam();
    const Image blurred = convolve(drawScene(c.height, c.width, c.channels, 3), motionKernel(7, 5));
    DeblurParams params = smallParams(7);
    params.denoise = c.denoise;
    params.dering = c.dering;
    // The kernel is estimated and its acceptance is not asserted. A refused one gives a copy of
    // the input, which has the right shape as well.
    const DeblurResult result = runDeblur(blurred, params);
    const Image& output = result.picture;
    EXPECT_EQ(output.width, c.width);
    EXPECT_EQ(output.height, c.height);
    EXPECT_EQ(output.channels, c.channels);
    expectInUnitRange(output);
    // With dering off the time must be exactly zero, which shows that the step was skipped and not
    // merely quick.
    if (!c.dering) {
        EXPECT_EQ(result.report.deringSeconds, 0.0);
    }
}

// The four cases cover each pairing of denoise and dering, and both one and three channels. Three
// of them are not square, so swapped height and width would show.
INSTANTIATE_TEST_SUITE_P(Pipeline, PipelineShape,
                         ::testing::Values(ShapeCase{61, 47, 1, false, true},
                                           ShapeCase{50, 70, 3, false, false},
                                           ShapeCase{45, 45, 3, true, true},
                                           ShapeCase{64, 40, 1, true, false}));

TEST_F(PipelineRun, ProcessorChoiceIsTraced) {
    const Image blurred = convolve(drawScene(40, 40, 1, 2), motionKernel(5, 3));
    // The expected processor is worked out at run time from gpuAvailable(), so the table holds on
    // machines with and without a GPU. The last entry, a bare 7 cast to the enum, must run on the
    // CPU even where a GPU is present.
    const struct {
        Processor processor;
        bool gpu;
    } cases[] = {{Processor::Cpu, false},
                 {Processor::Gpu, gpuAvailable()},
                 {Processor::Auto, gpuAvailable()},
                 {static_cast<Processor>(7), false}};
    for (const auto& c : cases) {
        DeblurParams params = smallParams(5);
        params.processor = c.processor;
        Recorder recorder;
        const DeblurResult result = runDeblur(blurred, params, recorder);
        // Must come first and end the test on failure, since lines[0] of an empty vector is
        // undefined.
        ASSERT_FALSE(recorder.lines.empty());
        EXPECT_EQ(recorder.lines[0], c.gpu ? "using gpu..." : "using cpu...") << int(c.processor);
        EXPECT_EQ(result.report.usedGpu, c.gpu) << int(c.processor);
    }
}

}  // namespace
