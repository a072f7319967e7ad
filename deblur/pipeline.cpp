#include "deblur/pipeline.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <memory>

#include "deblur/deconvolver.h"
#include "deblur/kernel_estimator.h"
#include "deblur/trace.h"
#include "imgproc/colour.h"
#include "imgproc/fft_tuning.h"
#include "imgproc/fftw_engine.h"
#include "imgproc/gpu_device.h"
#include "deblur/run_limits.h"

namespace {

using Clock = std::chrono::steady_clock;

void setProgress(std::atomic<int>& progress, int value, DeblurReport& report) {
    progress = value;
    report.progressSteps.push_back(value);
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Gpu and Auto take the GPU when one answers; every other value the CPU.
bool chooseCpu(Processor processor) {
    if (processor != Processor::Gpu && processor != Processor::Auto) return true;
    return !gpuAvailable();
}

void announceProcessor(bool useCpu) {
    if (useCpu) {
        imgproc::enableFFTWThreads();
        imgproc::initFFTTuning();
        traceLine("using cpu...");
    } else {
        traceLine("using gpu...");
    }
}

// Steps from the deconvolver's construction to the clamped result; the
// kernel has been accepted.
void deconvolve(const Image& input, const Image& kernel, int quality, bool dering, bool denoise,
                bool useCpu, float baseWeight, std::atomic<int>& progress, Image& output,
                DeblurReport& report) {
    using namespace deblur_constants;
    const Clock::time_point start = Clock::now();
    setProgress(progress, deblur_progress::kDeconvolving, report);
    const float weight = denoise ? baseWeight * kDenoiseFactor : baseWeight;
    // Measured FFTW plans for the deconvolution's size: a look-up once cached.
    if (useCpu)
        imgproc::tuneFFTSize(Deconvolver::extendedSize(input.height, kernel.height),
                             Deconvolver::extendedSize(input.width, kernel.width));
    Deconvolver deconvolver(input, kernel, uint32_t(quality), useCpu, weight);

    // Colour is deblurred as luminance and chroma.
    if (deconvolver.image.channels == 3) rgbToYCbCr(deconvolver.image, deconvolver.image);
    deconvolver.splitInput();
    const int channels = deconvolver.image.channels;
    for (int c = 0; c < channels; ++c) {
        if (denoise) {
            deconvolver.deconvolveChannelRobust(deconvolver.inputPlanes[c], deconvolver.kernel,
                                                deconvolver.weight, deconvolver.outputPlanes[c]);
        } else {
            deconvolver.deconvolveChannel(deconvolver.inputPlanes[c], deconvolver.kernel,
                                          deconvolver.weight, deconvolver.outputPlanes[c]);
        }
    }
    double deconvolutionSeconds = secondsSince(start);

    if (dering) {
        const Clock::time_point deringStart = Clock::now();
        if (denoise) {
            deconvolver.reduceRingingRobust();
        } else {
            deconvolver.reduceRinging();
        }
        report.deringSeconds = secondsSince(deringStart);
    }

    const Clock::time_point mergeStart = Clock::now();
    setProgress(progress, deblur_progress::kMerging, report);
    mergeChannels(deconvolver.outputPlanes.get(), channels, deconvolver.result);
    crop(deconvolver.result, deconvolver.padTop, deconvolver.padBottom, deconvolver.padLeft,
         deconvolver.padRight, deconvolver.result);
    if (deconvolver.result.channels == 3) yCbCrToRgb(deconvolver.result, deconvolver.result);
    clamp(deconvolver.result, deconvolver.result, 0.0f, 1.0f);
    Image copy = deconvolver.copyResult();
    copy.swap(output);
    setProgress(progress, deblur_progress::kDone, report);
    deconvolutionSeconds += secondsSince(mergeStart);
    report.deconvolutionSeconds = deconvolutionSeconds;
}

}  // namespace

bool checkKernel(const Image& kernel) {
    using namespace deblur_constants;
    int strong = 0;
    int nonzero = 0;
    const int64_t count = int64_t(kernel.width) * kernel.height;
    for (int64_t i = 0; i < count; ++i) {
        const double sample = kernel.data[i];
        if (sample > kStrongLevel) ++strong;
        if (sample > kNonzeroLevel) ++nonzero;
    }
    return nonzero >= kMinNonzero || strong <= kMaxStrong;
}

namespace {

void runBlind(const Image& input, int blurHeight, int blurWidth, std::atomic<int>& progress,
               Image& output, Image& kernel, int quality, bool dering, bool denoise,
               Processor processor, float edgeCountFactor, float baseWeight, float exponent,
               DeblurReport* report) {
    using namespace deblur_constants;
    const Clock::time_point start = Clock::now();
    DeblurReport local;
    DeblurReport& r = report ? *report : local;
    r = DeblurReport{};
    const RunMemory memory(int64_t(input.width) * input.height * int64_t(sizeof(float)));

    const bool useCpu = chooseCpu(processor);
    r.usedGpu = !useCpu;
    announceProcessor(useCpu);

    {
        KernelEstimator estimator(input, blurHeight, blurWidth, quality, useCpu);
        estimator.setUp(exponent, kPyramidRatio);
        setProgress(progress, deblur_progress::kSetUp, r);
        estimator.estimate(edgeCountFactor, kKernelWeight, kLatentWeight, kKernelThreshold);
        setProgress(progress, deblur_progress::kEstimated, r);
        estimator.kernelPyramid[0].copyTo(kernel);
        setProgress(progress, deblur_progress::kKernel, r);
    }
    r.estimationSeconds = secondsSince(start);

    r.kernelAccepted = checkKernel(kernel);
    if (!r.kernelAccepted) {
        input.copyTo(output);
        r.totalSeconds = secondsSince(start);
        return;
    }
    deconvolve(input, kernel, quality, dering, denoise, useCpu, baseWeight, progress, output, r);
    r.totalSeconds = secondsSince(start);
}

DeblurReport runWithKernel(const Image& input, const Image& givenKernel,
                                 const DeblurParams& params, std::atomic<int>& progress,
                                 Image& output) {
    const Clock::time_point start = Clock::now();
    DeblurReport report;
    const RunMemory memory(int64_t(input.width) * input.height * int64_t(sizeof(float)));
    report.kernelGiven = true;
    report.kernelAccepted = true;
    const bool useCpu = chooseCpu(params.processor);
    report.usedGpu = !useCpu;
    announceProcessor(useCpu);
    // No estimation: the estimation milestones are passed at once.
    setProgress(progress, deblur_progress::kSetUp, report);
    setProgress(progress, deblur_progress::kEstimated, report);
    setProgress(progress, deblur_progress::kKernel, report);
    deconvolve(input, givenKernel, params.quality, params.dering, params.denoise, useCpu,
               deblur_constants::kBaseWeight, progress, output, report);
    report.totalSeconds = secondsSince(start);
    return report;
}

}  // namespace

std::optional<std::string> checkRun(int height, int width, int channels,
                                    const DeblurParams& params) {
    const bool given = params.givenKernel != nullptr;
    const int kh = given ? params.givenKernel->height : params.blurHeight;
    const int kw = given ? params.givenKernel->width : params.blurWidth;
    if (!given && (kh < blur_limits::kMinSide || kh > blur_limits::kMaxSide ||
                   kw < blur_limits::kMinSide || kw > blur_limits::kMaxSide)) {
        return "The blur size must be from " + std::to_string(blur_limits::kMinSide) + " to " +
               std::to_string(blur_limits::kMaxSide) + " px.";
    }
    if (!given && !KernelEstimator::canEstimate(height, width, kh, kw)) {
        return "The picture (" + std::to_string(width) + " x " + std::to_string(height) +
               " px) is too small for a blur size of " + std::to_string(kw) + " x " +
               std::to_string(kh) + " px; choose a smaller blur size.";
    }
    std::string message;
    if (!runFitsInMemory(height, width, channels, kh, kw, params.denoise, message)) return message;
    return std::nullopt;
}

DeblurResult runDeblur(const Image& input, const DeblurParams& params, RunObserver& observer) {
    using namespace deblur_constants;
    std::atomic<int> progress{0};
    DeblurResult result;
    if (params.givenKernel) {
        result.report = runWithKernel(input, *params.givenKernel, params, progress, result.picture);
        params.givenKernel->copyTo(result.kernel);
    } else {
        runBlind(input, params.blurHeight, params.blurWidth, progress, result.picture, result.kernel,
                 params.quality, params.dering, params.denoise, params.processor, kEdgeCountFactor,
                 kBaseWeight, kExponent, &result.report);
    }
    for (int step : result.report.progressSteps) observer.progress(step);
    result.kernelAccepted = result.report.kernelAccepted;
    result.report.method = params.method;
    result.report.blurHeight = result.kernel.height;
    result.report.blurWidth = result.kernel.width;
    return result;
}

DeblurResult runDeblur(const Image& input, const DeblurParams& params) {
    RunObserver quiet;
    return runDeblur(input, params, quiet);
}
