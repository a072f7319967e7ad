#include "deblur/pipeline.h"

#include <chrono>
#include <cstdint>
#include <utility>

#include "deblur/deconvolver.h"
#include "deblur/engine_choice.h"
#include "deblur/kernel_estimator.h"
#include "deblur/run_limits.h"
#include "deblur/trace.h"
#include "imgproc/colour.h"
#include "imgproc/fft_tuning.h"
#include "imgproc/fftw_engine.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Kernel sides the run will deconvolve with.
void runKernelSides(const DeblurParams& params, int& height, int& width) {
    if (params.givenKernel) {
        height = params.givenKernel->height;
        width = params.givenKernel->width;
    } else {
        height = KernelEstimator::finestKernelSide(params.blurHeight);
        width = KernelEstimator::finestKernelSide(params.blurWidth);
    }
}

bool regionInside(const Region& region, int height, int width) {
    return region.x >= 0 && region.y >= 0 && int64_t(region.x) + region.width <= width &&
           int64_t(region.y) + region.height <= height;
}

std::string sizeText(int width, int height) {
    return std::to_string(width) + " x " + std::to_string(height) + " px";
}

// The part of the picture the kernel is estimated from (empty: all of it).
Image regionOf(const Image& input, const Region& region) {
    Image part;
    if (!region.empty())
        crop(input, region.y, input.height - region.y - region.height, region.x,
             input.width - region.x - region.width, part);
    return part;
}

// Everything of a run but the cancel; throws RunCancelled when asked to stop.
// Method::Robust runs the standard method for now, and autoBlur is not used
// yet: the blur size asked is the one estimated.
void runStages(const Image& input, const DeblurParams& params, DeblurResult& result) {
    using namespace deblur_constants;
    const Clock::time_point start = Clock::now();
    DeblurReport& report = result.report;
    const RunMemory memory(int64_t(input.width) * input.height * int64_t(sizeof(float)));

    const bool useCpu = runsOnCpu(params.processor);
    report.usedGpu = !useCpu;
    if (useCpu) {
        imgproc::enableFFTWThreads();
        imgproc::initFFTTuning();
        traceLine("using cpu...");
    } else {
        traceLine("using gpu...");
    }

    if (params.givenKernel) {
        // No estimation: the estimation milestones are passed at once.
        report.kernelGiven = true;
        params.givenKernel->copyTo(result.kernel);
        reportProgress(deblur_progress::kSetUp);
        reportProgress(deblur_progress::kEstimated);
        reportProgress(deblur_progress::kKernel);
    } else {
        report.region = params.region;
        {
            const Image part = regionOf(input, params.region);
            KernelEstimator estimator(params.region.empty() ? input : part, params.blurHeight,
                                      params.blurWidth, params.quality, useCpu);
            result.kernel = estimator.run();
        }
        reportProgress(deblur_progress::kEstimated);
        reportProgress(deblur_progress::kKernel);
        report.estimationSeconds = secondsSince(start);
    }
    report.blurHeight = result.kernel.height;
    report.blurWidth = result.kernel.width;

    report.kernelAccepted = report.kernelGiven || checkKernel(result.kernel);
    if (!report.kernelAccepted) {
        input.copyTo(result.picture);
        report.totalSeconds = secondsSince(start);
        return;
    }

    throwIfCancelled();
    const Clock::time_point deconvolutionStart = Clock::now();
    reportProgress(deblur_progress::kDeconvolving);
    const float weight = params.denoise ? kBaseWeight * kDenoiseFactor : kBaseWeight;
    // Measured FFTW plans for the deconvolution's size: a look-up once cached.
    if (useCpu)
        imgproc::tuneFFTSize(Deconvolver::extendedSize(input.height, result.kernel.height),
                             Deconvolver::extendedSize(input.width, result.kernel.width));
    DeconvolutionTimes times;
    {
        Deconvolver deconvolver(input, result.kernel, uint32_t(params.quality), useCpu, weight);
        result.picture = deconvolver.run(params.denoise, params.dering, &times);
    }
    throwIfCancelled();
    reportProgress(deblur_progress::kDone);
    report.deconvolutionSeconds = secondsSince(deconvolutionStart) - times.deringSeconds;
    report.deringSeconds = times.deringSeconds;
    report.totalSeconds = secondsSince(start);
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

std::optional<std::string> checkRun(int height, int width, int channels,
                                    const DeblurParams& params) {
    const bool given = params.givenKernel != nullptr;
    if (!given) {
        const int kh = params.blurHeight, kw = params.blurWidth;
        if (kh < blur_limits::kMinSide || kh > blur_limits::kMaxSide || kw < blur_limits::kMinSide ||
            kw > blur_limits::kMaxSide) {
            return "The blur size must be from " + std::to_string(blur_limits::kMinSide) + " to " +
                   std::to_string(blur_limits::kMaxSide) + " px.";
        }
        const Region& region = params.region;
        if (!region.empty() && !regionInside(region, height, width)) {
            return "The chosen area (" + sizeText(region.width, region.height) + " at " +
                   std::to_string(region.x) + ", " + std::to_string(region.y) +
                   ") is not inside the picture (" + sizeText(width, height) + "); choose it again.";
        }
        if (!region.empty() && !KernelEstimator::canEstimate(region.height, region.width, kh, kw)) {
            return "The chosen area (" + sizeText(region.width, region.height) +
                   ") is too small for a blur size of " + sizeText(kw, kh) +
                   "; choose a larger area or a smaller blur size.";
        }
        if (region.empty() && !KernelEstimator::canEstimate(height, width, kh, kw)) {
            return "The picture (" + sizeText(width, height) + ") is too small for a blur size of " +
                   sizeText(kw, kh) + "; choose a smaller blur size.";
        }
    }
    int kh = 0, kw = 0;
    runKernelSides(params, kh, kw);
    std::string message;
    if (!runFitsInMemory(height, width, channels, kh, kw, params.denoise, message)) return message;
    return std::nullopt;
}

bool prepareRun(int height, int width, int channels, const DeblurParams& params,
                int64_t maxTransformPoints) {
    (void)channels;  // every channel is transformed at the same size
    if (height <= 0 || width <= 0 || !imgproc::fftTuningEnabled() || !runsOnCpu(params.processor))
        return false;
    int kh = 0, kw = 0;
    runKernelSides(params, kh, kw);
    const int rows = Deconvolver::extendedSize(height, kh);
    const int cols = Deconvolver::extendedSize(width, kw);
    if (maxTransformPoints > 0 && int64_t(rows) * cols > maxTransformPoints) return false;
    // Plans are measured for the thread count the run will use, next to
    // those measured in earlier sessions.
    imgproc::enableFFTWThreads();
    imgproc::initFFTTuning();
    return imgproc::tuneFFTSize(rows, cols);
}

DeblurResult runDeblur(const Image& input, const DeblurParams& params, RunObserver& observer) {
    DeblurResult result;
    result.report.method = params.method;
    result.report.autoBlur = false;  // the size search comes later; the given size is used
    {
        RunScope scope(observer, &result.report.progressSteps);
        try {
            throwIfCancelled();
            runStages(input, params, result);
        } catch (const RunCancelled&) {
            result.picture = Image();
            result.kernel = Image();
            result.kernelAccepted = false;
            result.cancelled = true;
            return result;
        }
    }
    result.kernelAccepted = result.report.kernelAccepted;
    return result;
}

DeblurResult runDeblur(const Image& input, const DeblurParams& params) {
    RunObserver quiet;
    return runDeblur(input, params, quiet);
}
