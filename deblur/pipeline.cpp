#include "deblur/pipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "deblur/blur_size_finder.h"
#include "deblur/deconvolver.h"
#include "deblur/engine_choice.h"
#include "deblur/kernel_diagnostics.h"
#include "deblur/kernel_estimator.h"
#include "deblur/robust_method.h"
#include "deblur/run_limits.h"
#include "deblur/trace.h"
#include "imgproc/colour.h"
#include "imgproc/fft_tuning.h"
#include "imgproc/fftw_engine.h"

namespace {

// Gaussian sigma (samples of each level) of the smoothed kernel data that
// Robust's estimate for a doubtful result uses (EstimatorOptions::dataSmoothing).
constexpr float kSmoothedDataSigma = 0.5f;
// Finest levels of the estimate made after the padded levels' kernel was
// refused too (at a size asked for, or with Auto at the size found) that
// keep their kernel near the coarser level's (EstimatorOptions::supportLevels).
constexpr int kHeldLevels = 2;
// The held estimate has lost the haze that gives a wrong kernel away, so its
// result must blur back as closely as Robust's results on the Levin set do:
// an unexplained misfit (blur_size_finder::ReblurFit) of at most the
// highest measured there, below kDoubtfulMisfit's fifth of margin. On the
// shake sets the held results kept measured 0.09 to 0.14; wrong kernels
// 0.16 (one picture, 0.3 dB below its input) to 0.35.
constexpr double kHeldMisfit = 0.15;
// Robust's last estimate: padded, its finest levels held near the coarser
// levels' support (kHeldLevels) and, at level 0 and in the final solve, the
// clean-up threshold lowered on that support for a faint path
// (EstimatorOptions::faintLoopShare, this median share). It is made at a
// size asked for after every other estimate was refused, and for a result
// that the other weighings leave above kFaintWeighedMisfit unexplained
// (below their own doubtful limit: on the shake sets results of 0.15 to
// 0.18 gained from it, stars k2 +6.1 -> +8.0; above 0.12 it lost p3's k5
// and k6, and every result of the timing picture, 0.125, would pay it).
constexpr float kFaintPathShare = 0.35f;
constexpr double kFaintWeighedMisfit = 0.15;
// A kernel of at least this side whose first estimate gave the result kept
// is weighed against the same estimate with level 0's and the final solve's
// clean-up threshold lowered on the coarser kernel's support for a faint path
// (kFaintPathShare): a long path whose stretches lie below the usual
// threshold loses them there, and its result, made with the shorter path,
// can still blur back closely (a faint loop or tail of a quarter of the
// mass). Shorter kernels have few such stretches and are left as they are.
constexpr int kLongPathSide = 50;

// The estimates an accepted Robust result is weighed against (runStages'
// weighAgainst): one with padded levels, one whose kernel solves smooth
// their data, one held to the coarser levels' support (padded, or not),
// the last one that keeps a faint path, and a long kernel's first estimate
// made again keeping a faint path.
enum class Rival { Padded, Smoothed, Held, HeldUnpadded, Faint, FaintFirst };

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Kernel sides the run will deconvolve with, on a picture of pictureHeight x
// pictureWidth; with autoBlur the largest the size search may choose.
void runKernelSides(const DeblurParams& params, int pictureHeight, int pictureWidth, int& height,
                    int& width) {
    if (params.givenKernel) {
        height = params.givenKernel->height;
        width = params.givenKernel->width;
    } else if (params.autoBlur) {
        const bool whole = params.region.empty();
        height = width = std::max(blur_size_finder::kMinSide,
                                  blur_size_finder::largestSide(whole ? pictureHeight : params.region.height,
                                                                whole ? pictureWidth : params.region.width));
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

// Working memory the deconvolution may take before it cuts the picture into
// tiles: the deconvolver's default, or half of the memory available now if
// that is less.
int64_t deconvolutionBudget() {
    const int64_t available = availableMemoryBytes();
    return available > 0 ? std::min(Deconvolver::kDefaultBudgetBytes, available / 2)
                         : Deconvolver::kDefaultBudgetBytes;
}

// The part of the picture the kernel is estimated from (empty: all of it).
Image regionOf(const Image& input, const Region& region) {
    Image part;
    if (!region.empty())
        crop(input, region.y, input.height - region.y - region.height, region.x,
             input.width - region.x - region.width, part);
    return part;
}

// Passes progress on only when it moves forward (a size search estimates
// more than once, and each estimation reports its set-up: the search lies
// between kSetUp, from its first estimation, and kEstimated); the rest as is.
class ForwardProgress : public RunObserver {
public:
    ForwardProgress(RunObserver& observer, std::vector<int>& steps) : m_observer(observer), m_steps(steps) {}
    void progress(int percent) override {
        if (percent <= m_last) return;
        m_last = percent;
        m_steps.push_back(percent);
        m_observer.progress(percent);
    }
    void trace(const std::string& line) override { m_observer.trace(line); }
    bool cancelRequested() override { return m_observer.cancelRequested(); }

private:
    RunObserver& m_observer;
    std::vector<int>& m_steps;
    int m_last = -1;
};

// The Robust method's estimation: the standard estimator with its additions
// for long, off-centre and noisy shake.
EstimatorOptions estimatorOptionsFor(Method method) {
    return method == Method::Robust ? EstimatorOptions::robust() : EstimatorOptions();
}

// The Robust method's deconvolution, through the run's engines, trace and
// cancel; with `fit`, how well its result explains the input. A kernel not
// given was estimated, and is deconvolved as one.
Image deconvolveRobustly(const Image& input, const Image& kernel, const DeblurParams& params, bool useCpu,
                         RobustFit* fit) {
    RobustHooks hooks;
    hooks.makeEngine = [useCpu](int rows, int cols) { return makeFFTEngine(useCpu, rows, cols); };
    hooks.trace = [](const std::string& line) { traceLine(line); };
    hooks.cancelled = [] {
        throwIfCancelled();
        return false;
    };
    Image result =
        deconvolveRobust(input, kernel, params.quality, params.denoise, params.dering, hooks, fit, !params.givenKernel);
    if (fit) traceLine("robust: result blurs back within " + std::to_string(fit->residual) + " of the input");
    return result;
}

// The method's estimation of a kernel of height x width from `picture`;
// `ownPicture` when that is the picture (or region) itself, not one of the
// size search's half-size copies. For the picture itself it sets how much of
// Robust's estimate lay outside the size asked, and the limit that share is
// held to (see robustDistrusts). `keepSide`: the size was measured on
// refused kernels (retrySide), not guessed, and the cut stays at it.
Image estimateKernelOf(const Image& picture, bool ownPicture, int height, int width, const DeblurParams& params,
                       bool useCpu, bool paddedLevels, bool smoothedData, bool heldToSupport, bool faintPath,
                       bool faintFirst, bool keepSide, double& outsideShare, double& outsideLimit) {
    using namespace deblur_constants;
    EstimatorOptions options = estimatorOptionsFor(params.method);
    options.paddedLevels = paddedLevels;
    if (smoothedData) options.dataSmoothing = kSmoothedDataSigma;
    if (heldToSupport) options.supportLevels = kHeldLevels;
    if (faintPath) {
        options.paddedLevels = true;
        options.supportLevels = kHeldLevels;
        options.faintLoopShare = kFaintPathShare;
    }
    if (faintFirst) options.faintLoopShare = kFaintPathShare;
    // With Auto the size is the search's guess: the picture's kernel
    // may outgrow it (not the copies', whose extent the search measures).
    options.cutToSupport = params.autoBlur && ownPicture && !keepSide;
    Image kernel;
    double outside = 0.0;
    {
        // Released before a second estimation below.
        KernelEstimator estimator(picture, height, width, params.quality, useCpu, options);
        kernel = estimator.run();
        outside = estimator.massOutsideCut();
    }
    if (!ownPicture) return kernel;
    outsideShare = outside;
    outsideLimit = kOutsideCutShare;
    // An estimate spread that far beyond the size asked would be
    // refused; a narrower window holds a long blur's estimate
    // together more often. Its kernel is held to the same density
    // of mass outside the cut.
    if (params.method == Method::Robust && outsideShare > kOutsideCutShare) {
        throwIfCancelled();
        traceLine("robust: " + std::to_string(outsideShare) +
                  " of the kernel outside the size asked; estimating in a narrower window");
        options.windowFactor = kNarrowWindowFactor;
        KernelEstimator narrower(picture, height, width, params.quality, useCpu, options);
        kernel = narrower.run();
        outsideShare = narrower.massOutsideCut();
        outsideLimit = outsideCutLimit(kNarrowWindowFactor);
    }
    return kernel;
}

// The method's estimation on the run's picture (or the copy of `region`),
// as the run, the size search and the checks after a run call it; it keeps
// Robust's share of the estimate outside the size asked and its limit.
struct SourceEstimation {
    SourceEstimation(const Image& input, const Region& region, const DeblurParams& params, bool useCpu)
        : part(regionOf(input, region)), source(region.empty() ? input : part) {
        estimate = [this, &params, useCpu](const Image& picture, int height, int width) {
            // The picture itself, not one of the size search's half-size copies.
            return estimateKernelOf(picture, picture.data == source.data, height, width, params, useCpu,
                                    paddedLevels, smoothedData, heldToSupport, faintPath, faintFirst, keepSide,
                                    outsideShare, outsideLimit);
        };
    }
    SourceEstimation(const SourceEstimation&) = delete;
    SourceEstimation& operator=(const SourceEstimation&) = delete;

    Image part;  // the region's copy; empty for the whole picture
    const Image& source;
    bool paddedLevels = false;  // Robust's second estimate
    bool smoothedData = false;  // and its third, for a doubtful result
    bool heldToSupport = false;  // and its third, after two refusals
    bool faintPath = false;      // and its last, padded, held and keeping a faint path
    bool faintFirst = false;     // the first estimate keeping a faint path, for a long kernel
    bool keepSide = false;      // Robust's estimate at the side of retrySide
    double outsideShare = 0.0;
    double outsideLimit = kOutsideCutShare;
    KernelEstimation estimate;
};

// A size tried after the run's with Auto (smaller or larger): the kernel
// estimated at `side`, its diagnostics, and whether Robust's Auto would
// refuse it on them. False when the run at that side would not fit in what
// is left beside the result held meanwhile.
struct TriedSide {
    Image kernel;
    KernelDiagnostics diagnostics;
    bool robustRefuses = false;
};
bool estimateTriedSide(const Image& input, const DeblurParams& params, bool useCpu, int side, const char* which,
                       TriedSide& tried) {
    std::string message;
    if (!runFitsInMemory(input.height, input.width, input.channels, side, side, params.denoise, message))
        return false;
    throwIfCancelled();
    traceLine(std::string("blur size tried ") + which + ": " + std::to_string(side) + " x " + std::to_string(side));
    SourceEstimation estimation(input, params.region, params, useCpu);
    tried.kernel = estimation.estimate(estimation.source, side, side);
    tried.diagnostics = diagnoseKernel(tried.kernel);
    tried.robustRefuses = robustDistrusts(tried.diagnostics, estimation.outsideShare, estimation.outsideLimit) ||
                          robustAutoDistrusts(tried.diagnostics);
    return true;
}

// The tried side's kernel and picture kept as the run's, its size and
// diagnostics in the report.
void keepTriedSide(TriedSide& tried, Image&& picture, DeblurResult& result) {
    result.kernel = std::move(tried.kernel);
    result.picture = std::move(picture);
    result.report.diagnostics = tried.diagnostics;
    result.report.blurHeight = result.kernel.height;
    result.report.blurWidth = result.kernel.width;
}

// With Auto, after the deconvolution at the size found: when the result
// explains its input badly (blurred again with its kernel it misses the
// input by more than blur_size_finder::kRetryMisfit of what the kernel blurs
// at all), the estimate at that size has probably failed, most often because
// the size is far larger than the blur. The kernel is estimated once more at
// kSmallerFactor of its side; the result whose blurring again misses the
// input less is kept, with its kernel and diagnostics. Standard weighs the
// misfit with the noise left out and may lower the size once more from the
// kept smaller one; it also tries a slightly smaller size after a result
// that explains its input from a kernel in pieces, and a far smaller one
// after a result far off its input (blur_size_finder::smallerSideToTry).
// True when a smaller kernel was kept. `leftFit`, when given, gets the fit of
// the result left in `result`, away from the edges by its kernel's side
// (Robust's by blur_size_finder::fitBorder of it).
bool trySmallerSize(const Image& input, const DeblurParams& params, bool useCpu, float weight, int64_t budget,
                    DeblurResult& result, std::optional<blur_size_finder::ReblurFit>* leftFit = nullptr,
                    bool belowLargest = false) {
    using namespace blur_size_finder;
    DeblurReport& report = result.report;
    const bool robust = params.method == Method::Robust;
    // A size the search lowered from beyond the largest side counts as a
    // first smaller size kept.
    bool lowered = belowLargest;
    // A kept smaller result's fit away from the edges by its own kernel's
    // side, measured with the fit that weighed it.
    std::optional<ReblurFit> keptFit;
    for (int tried = belowLargest ? 1 : 0;; ++tried) {
        const int side = std::max(result.kernel.height, result.kernel.width);
        const int border = robust ? fitBorder(input, side) : side;
        const ReblurFit first = keptFit ? *keptFit : reblurFit(result.picture, result.kernel, input, border);
        // Every return below before a kept smaller size leaves this result.
        if (leftFit) *leftFit = first;
        traceLine(std::string(tried == 0 ? "auto: the result" : "auto: the smaller size's result") +
                  " blurs back with a misfit of " + std::to_string(first.misfit()) + " (unexplained " +
                  std::to_string(first.unexplainedMisfit()) + ")");
        int smaller = 0;
        if (!robust) {
            smaller = smallerSideToTry(side, first, tried, report.diagnostics.scatterShare);
        } else if (first.misfit() > kRetryMisfit) {
            smaller = oddBlurSide(int(std::lround(kSmallerFactor * side)));
            if (smaller < kMinSide || smaller >= side) smaller = 0;
        }
        if (smaller == 0) return lowered;
        // The result so far is held while the next is made: the run at the
        // smaller size must fit in what is left.
        TriedSide next;
        if (!estimateTriedSide(input, params, useCpu, smaller, "smaller", next)) return lowered;
        const Image& kernel = next.kernel;
        // Refused as the run refuses Robust's kernels with Auto.
        if (!checkKernel(kernel) || (robust && next.robustRefuses)) return lowered;
        throwIfCancelled();
        Image picture;
        if (robust) {
            RobustFit fit;
            picture = deconvolveRobustly(input, kernel, params, useCpu, &fit);
            if (!fitsTheInput(fit)) return lowered;
        } else {
            picture = Deconvolver::deconvolve(input, kernel, uint32_t(params.quality), useCpu, weight,
                                              params.denoise, params.dering, nullptr, budget);
        }
        throwIfCancelled();
        ReblurFit second, own;
        const int ownSide = std::max(kernel.height, kernel.width);
        reblurFits(picture, kernel, input, border, robust ? fitBorder(input, ownSide) : ownSide, second, own);
        if (!(second.residual < first.residual)) {
            traceLine("auto: the larger size explains the picture better; kept");
            return lowered;
        }
        traceLine("blur size lowered to: " + std::to_string(kernel.height) + " x " + std::to_string(kernel.width));
        keepTriedSide(next, std::move(picture), result);
        lowered = true;
        keptFit = own;
        if (robust) {
            if (leftFit) *leftFit = own;
            return true;
        }
    }
}

// With Auto and Robust, after the deconvolution at the size found: a
// kernel that is a compact blot with a faint tail (blur_size_finder::
// largerSideToTry) has most often been cut short of a long path the search
// found short. It is estimated once more at kLargerFactor times the size
// asked; that kernel is kept, with its result and diagnostics, when Robust
// accepts it, its result blurs back to the input (fitsTheInput) and its mass
// reaches further along its main direction than the first's
// (blur_size_finder::largerKernelReachesFurther). True when it was kept.
bool tryLargerSize(const Image& input, const DeblurParams& params, bool useCpu, int askedSide,
                   DeblurResult& result) {
    using namespace blur_size_finder;
    const int side = std::max(result.kernel.height, result.kernel.width);
    const bool whole = params.region.empty();
    const int largest = largestSide(whole ? input.height : params.region.height,
                                    whole ? input.width : params.region.width);
    const int larger = std::min(largest, largerSideToTry(result.kernel, askedSide));
    if (larger <= side) return false;
    // The result so far is held while the next is made.
    TriedSide tried;
    if (!estimateTriedSide(input, params, useCpu, larger, "larger", tried)) return false;
    const Image& kernel = tried.kernel;
    if (!checkKernel(kernel) || tried.robustRefuses || !largerKernelReachesFurther(result.kernel, kernel)) {
        traceLine("auto: the larger kernel refused or no longer; the first kept");
        return false;
    }
    throwIfCancelled();
    RobustFit fit;
    Image picture = deconvolveRobustly(input, kernel, params, useCpu, &fit);
    if (!fitsTheInput(fit)) {
        traceLine("auto: the larger kernel's result does not blur back; the first kept");
        return false;
    }
    traceLine("blur size raised after the run to: " + std::to_string(kernel.height) + " x " +
              std::to_string(kernel.width));
    keepTriedSide(tried, std::move(picture), result);
    return true;
}

// Whether Robust refuses its accepted result from how it blurs back, how
// faint the blur is against the noise and which way the result's gradients
// run (robustDistrustsResult), all measured away from the edges by the
// kernel's side. The balance is measured only for a result far off.
// `known`, when given, is that fit measured already.
bool resultDistrusted(const Image& picture, const Image& kernel, const Image& input,
                      const std::optional<blur_size_finder::ReblurFit>& known) {
    const int side = std::max(kernel.height, kernel.width);
    const blur_size_finder::ReblurFit fit =
        known ? *known : blur_size_finder::reblurFit(picture, kernel, input, blur_size_finder::fitBorder(input, side));
    if (!(fit.unexplainedMisfit() > kUntrustedMisfit)) return false;
    const double balance = gradientBalance(picture, side);
    if (!robustDistrustsResult(fit, balance)) return false;
    traceLine("robust: the result leaves " + std::to_string(fit.unexplainedMisfit()) +
              " of its blurring unexplained, its gradients balanced " + std::to_string(balance) + "; refused");
    return true;
}

// With Auto the check on the half copy waits until the run knows which
// kernel it keeps (see trySmallerSize): it is advice only and changes
// neither the kernel nor its acceptance. It is left out when the size
// search's pre-pass, on the same half copy, had a box at least as wide as
// the check's widest (the kernel's side on the copy, twice the kernel in
// the picture's pixels) and the kernel's band does not say it is cut off:
// the size came from what that kernel showed, and the check would ask the
// same question in a smaller box. A kernel leaning on its band against the
// pre-pass's reading is still settled by the check.
void checkKeptKernel(const Image& input, const DeblurParams& params, bool useCpu, int prepassSide,
                     DeblurResult& result) {
    if (prepassSide < std::max(result.kernel.height, result.kernel.width) ||
        result.report.diagnostics.mayBeTooSmall) {
        const SourceEstimation estimation(input, params.region, params, useCpu);
        checkOnHalfCopy(estimation.source, result.kernel, estimation.estimate, result.report.diagnostics);
    }
    result.report.warnings = kernelWarnings(result.report.diagnostics);
}

// The size search's numbers for a method. Robust's estimation already cuts
// its kernel no smaller than the kernel's support and a margin (up to a
// fifth beyond the size asked, EstimatorOptions::cutToSupport), so its
// search keeps the plain extent; Standard's margin grows with the extent.
BlurSizeSearch sizeSearchFor(Method method) {
    BlurSizeSearch search;
    if (method == Method::Robust) search.extentFactor = 1.0;
    // Standard's estimate at a size far beyond the blur fails (see
    // trySmallerSize); a pre-pass that asks for the largest side starts at
    // the far try's side instead.
    if (method == Method::Standard) search.beyondFactor = blur_size_finder::kFarOffFactor;
    return search;
}

// Everything of a run but the cancel; throws RunCancelled when asked to stop.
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

    // A refused Robust estimate is made once more with the levels padded,
    // and that kernel is used when it passes every check (else the picture
    // stays unchanged). Not as the first estimate: on the Levin set it lost
    // one picture at error ratio 3 for 0.08 dB more. With Auto the second
    // estimate is made at the size the search asked for last, not searched
    // again; when it is refused too, Auto tries a smaller side (see
    // retrySide) with a second chance of its own.
    const bool secondChance = params.method == Method::Robust && !params.givenKernel;
    int foundHeight = 0, foundWidth = 0;  // with Auto: the size the search (or retrySide) asked for last
    int prepassSide = 0;                  // and the side of its pre-pass on the half copy
    bool belowLargest = false;            // and whether it lowered its size from beyond the largest
    // The region's copy is kept for a second estimate.
    SourceEstimation estimation(input, params.givenKernel ? Region() : params.region, params, useCpu);
    const Image& source = estimation.source;
    const KernelEstimation& estimate = estimation.estimate;
    // The kernel of the size asked (or found), its diagnostics and warnings.
    // The check on the half copy may wait (`checkNow` false) until the run
    // knows which kernel it keeps.
    const auto estimateKernel = [&](bool checkNow = true) {
        if (params.autoBlur && foundHeight > 0) {
            result.kernel = estimate(source, foundHeight, foundWidth);
        } else if (params.autoBlur) {
            BlurSizeChoice choice = findBlurSize(source, estimate, sizeSearchFor(params.method));
            foundHeight = choice.askedHeight;
            prepassSide = choice.prepassSide;
            foundWidth = choice.askedWidth;
            belowLargest = choice.belowLargest;
            result.kernel = std::move(choice.kernel);
        } else
            result.kernel = estimate(source, params.blurHeight, params.blurWidth);
        // Advice only: acceptance stays with checkKernel, and the kernel is
        // the one estimated above whatever the check on the half copy finds.
        // With Auto the check waits until the run knows which kernel it keeps.
        report.diagnostics = diagnoseKernel(result.kernel);
        if (!params.autoBlur && checkNow) checkOnHalfCopy(source, result.kernel, estimate, report.diagnostics);
        report.warnings = kernelWarnings(report.diagnostics);
    };
    // Robust also refuses the kernels its own measures distrust, with Auto a
    // haze over most of the box too.
    const auto accepted = [&] {
        const bool distrusted =
            params.method == Method::Robust &&
            (robustDistrusts(report.diagnostics, estimation.outsideShare, estimation.outsideLimit) ||
             (params.autoBlur && robustAutoDistrusts(report.diagnostics)));
        return report.kernelGiven || (checkKernel(result.kernel) && !distrusted);
    };

    if (params.givenKernel) {
        // No estimation: the estimation milestones are passed at once.
        report.kernelGiven = true;
        params.givenKernel->copyTo(result.kernel);
        reportProgress(deblur_progress::kSetUp);
        reportProgress(deblur_progress::kEstimated);
        reportProgress(deblur_progress::kKernel);
    } else {
        report.region = params.region;
        estimateKernel();
        if (!secondChance) estimation.part.release();
        reportProgress(deblur_progress::kEstimated);
        reportProgress(deblur_progress::kKernel);
        report.estimationSeconds = secondsSince(start);
    }
    // Sets the kernel's size and acceptance in the report. With Auto it also
    // notes the largest denseSide of Robust's kernels refused at the size
    // found, for the smaller side tried after them (estimateSmaller), and
    // the held estimate's, for the side tried after that (estimateLast).
    const bool retriesSmaller = secondChance && params.autoBlur;
    bool smallerTried = false;  // retrySide was asked (after the refusals at the size found)
    bool smallerMade = false;   // and an estimate made at its side
    int refusedDense = 0;
    int heldDense = 0;  // the denseSide of the held estimate refused at the size found
    // A refused kernel's dense side, noted until the smaller side is asked.
    const auto noteRefused = [&] {
        if (!retriesSmaller || smallerTried) return;
        const int dense = denseSide(result.kernel);
        refusedDense = std::max(refusedDense, dense);
        if (estimation.heldToSupport) heldDense = dense;
    };
    const auto judge = [&] {
        report.blurHeight = result.kernel.height;
        report.blurWidth = result.kernel.width;
        report.kernelAccepted = accepted();
        if (!report.kernelAccepted) noteRefused();
    };
    judge();

    // One more estimate of the kernel at the same side, with the settings
    // `setUp` makes, judged as the first was. Returns the seconds it took,
    // which count as estimation.
    const auto estimateAnew = [&](const std::string& line, const auto& setUp) {
        throwIfCancelled();
        const Clock::time_point anewStart = Clock::now();
        traceLine(line);
        setUp();
        estimateKernel();
        const double seconds = secondsSince(anewStart);
        report.estimationSeconds += seconds;
        judge();
        return seconds;
    };
    const auto estimateAgain = [&] {
        return estimateAnew("robust: kernel refused; estimating again with padded levels",
                            [&] { estimation.paddedLevels = true; });
    };
    // After the padded levels' kernel was refused too (at a size asked for,
    // or with Auto at the size found, before a smaller side is tried): a
    // third estimate, padded and with its finest levels held near the
    // coarser levels' support (kHeldLevels). A long faint path the coarse
    // levels found then keeps its mass instead of spreading it into a haze.
    const bool heldChance = secondChance;
    const auto estimateHeld = [&] {
        const char* line =
            "robust: kernel refused again; estimating with the finest levels held to the coarser support";
        return estimateAnew(line, [&] {
            estimation.paddedLevels = true;
            estimation.heldToSupport = true;
            // With Auto its cut stays at the size found, as at a size asked for.
            estimation.keepSide = true;
        });
    };
    // An estimate at `side` after the refusals `what` says of, and one with
    // padded levels when that is refused too; `made` is set once it starts.
    // The side is measured, so the cut is not grown beyond it. Returns the
    // seconds it took, which count as estimation.
    const auto estimateAtSide = [&](int side, const std::string& what, bool& made) {
        throwIfCancelled();
        const Clock::time_point sideStart = Clock::now();
        traceLine("robust: kernels refused " + what + "; estimating again at " + std::to_string(side) + " x " +
                  std::to_string(side));
        made = true;
        foundHeight = foundWidth = side;
        estimation.paddedLevels = false;
        estimation.heldToSupport = false;
        estimation.keepSide = true;
        estimateKernel();
        report.estimationSeconds += secondsSince(sideStart);
        judge();
        if (!report.kernelAccepted) estimateAgain();
        return secondsSince(sideStart);
    };
    // After both estimates at the size found were refused: the estimate at
    // retrySide (0 seconds when that side is not below the size found).
    const auto estimateSmaller = [&] {
        smallerTried = true;
        const int side = retrySide(refusedDense, std::max(foundHeight, foundWidth));
        return side == 0 ? 0.0 : estimateAtSide(side, "at the size found", smallerMade);
    };
    // After both estimates at retrySide's side were refused too: the
    // estimate at lastRetrySide, the held estimate's dense side (0 seconds
    // when there is no such side).
    bool lastTried = false;  // lastRetrySide was asked
    bool lastMade = false;   // and an estimate made at its side
    const auto estimateLast = [&] {
        lastTried = true;
        const int side = lastRetrySide(heldDense, std::max(foundHeight, foundWidth));
        return side == 0 ? 0.0 : estimateAtSide(side, "at the smaller side too", lastMade);
    };
    // At a size asked for, after every other estimate was refused: the
    // padded and held estimate whose level 0 and final solve keep a faint
    // path near the coarser kernel's support (kFaintPathShare). Its result
    // must blur back as closely as a held estimate's (kHeldMisfit). Returns
    // the seconds it took, which count as estimation.
    const bool faintChance = secondChance && !params.autoBlur;
    const auto estimateFaint = [&] {
        const char* line = "robust: kernels refused; estimating with the faint path kept near the coarser support";
        return estimateAnew(line, [&] {
            estimation.paddedLevels = true;
            estimation.smoothedData = false;
            estimation.heldToSupport = false;
            estimation.faintPath = true;
        });
    };
    if (!report.kernelAccepted && secondChance) estimateAgain();
    if (!report.kernelAccepted && heldChance) estimateHeld();
    if (!report.kernelAccepted && retriesSmaller) estimateSmaller();
    if (!report.kernelAccepted && smallerMade) estimateLast();
    if (!report.kernelAccepted && faintChance) estimateFaint();
    // A result that Robust accepted (at a size asked for or found) but that
    // blurs back doubtfully (more of its misfit than the noise explains, above
    // blur_size_finder::kDoubtfulMisfit) is weighed against one made with
    // padded levels and, when the one kept is still doubtful, against one
    // whose kernel solves smooth their data (kSmoothedDataSigma). The other
    // result is kept, with its kernel and diagnostics, when its blurring
    // again lies clearly closer to the input (blur_size_finder::kClearlyCloser).
    // A doubtful result of the padded levels' kernel (after a refusal) is
    // weighed the same way against the held estimate (`held`), whose result
    // must also blur back closely (kHeldMisfit).
    // An accepted result of the held estimate made after two refusals,
    // doubtful or not, is weighed against the held estimate without padding
    // (`held` and not `padded`), which must pass the same close limit: the
    // padding does not always help a held estimate (a long faint path may
    // keep its mass unpadded and lose it padded, or the other way round), so
    // neither is the one to keep unless clearly beaten, and the one whose
    // unexplained misfit is lower is kept. False when nothing was weighed
    // (the result is not doubtful, or the second would not fit in memory).
    // With `faint` (neither padded nor held) the other is the estimate
    // that keeps a faint path (estimateFaint's), for a result above
    // kFaintWeighedMisfit; neither is the one to keep unless beaten, as
    // between the held estimates, but by the unexplained residual, and its
    // result must blur back within kHeldMisfit as a held estimate's. A long
    // kernel's first estimate made again keeping a faint path (FaintFirst)
    // is weighed as the held estimate without padding is, but without the
    // close limit (see weighLongPath).
    // The fit of the result in `result` once a weighing measured it (away
    // from the edges by fitBorder of its kernel's side): the next weighing
    // and the refusal after them take it instead of blurring the same result
    // again. A weighing that replaces the result, or a deconvolution, resets it.
    std::optional<blur_size_finder::ReblurFit> weighedFit;
    const auto weighAgainst = [&](Rival rival) {
        const bool padded = rival == Rival::Padded || rival == Rival::Held;
        const bool held = rival == Rival::Held || rival == Rival::HeldUnpadded;
        const bool faint = rival == Rival::Faint;
        const bool heldUnpadded = rival == Rival::HeldUnpadded;
        const bool longPath = rival == Rival::FaintFirst;
        const std::string other = heldUnpadded ? "held levels without padding"
                                  : held       ? "held levels"
                                  : padded     ? "padded levels"
                                  : faint      ? "the estimate keeping a faint path"
                                  : longPath   ? "the first estimate keeping a faint path"
                                               : "smoothed kernel data";
        using namespace blur_size_finder;
        const int firstSide = std::max(result.kernel.height, result.kernel.width);
        if (!weighedFit) {
            weighedFit = reblurFit(result.picture, result.kernel, input, fitBorder(input, firstSide));
            traceLine("robust: the result blurs back with a misfit of " + std::to_string(weighedFit->misfit()) +
                      ", unexplained by the noise " + std::to_string(weighedFit->unexplainedMisfit()));
        }
        const ReblurFit first = *weighedFit;
        const double doubtful = faint ? kFaintWeighedMisfit : kDoubtfulMisfit;
        if (!heldUnpadded && !longPath && !(first.unexplainedMisfit() > doubtful)) return false;
        // The first result is held while the second is made.
        std::string message;
        if (!runFitsInMemory(input.height, input.width, input.channels, result.kernel.height, result.kernel.width,
                             params.denoise, message))
            return false;
        throwIfCancelled();
        traceLine(heldUnpadded ? "robust: weighing the held result against " + other
                  : longPath   ? "robust: a long kernel; weighing it against " + other
                               : "robust: doubtful result; weighing it against " + other);
        Image firstKernel = std::move(result.kernel);
        const KernelDiagnostics firstDiagnostics = report.diagnostics;
        const std::vector<std::string> firstWarnings = report.warnings;
        const bool firstPadded = estimation.paddedLevels, firstSmoothed = estimation.smoothedData,
                   firstHeld = estimation.heldToSupport, firstFaint = estimation.faintPath,
                   firstFaintFirst = estimation.faintFirst;
        const double firstOutside = estimation.outsideShare, firstLimit = estimation.outsideLimit;
        // The other kernel's check on the half copy (advice, which the
        // acceptance does not use) waits until it is kept.
        estimation.paddedLevels = padded;
        estimation.smoothedData = rival == Rival::Smoothed;
        estimation.heldToSupport = held;
        estimation.faintPath = faint;
        estimation.faintFirst = longPath;
        estimateKernel(false);
        bool keep = accepted();
        Image picture;
        if (keep) {
            throwIfCancelled();
            RobustFit fit;
            picture = deconvolveRobustly(input, result.kernel, params, useCpu, &fit);
            keep = fitsTheInput(fit);
        }
        if (keep) {
            // Both measured away from the edges by the larger kernel.
            const int side = std::max(firstSide, std::max(result.kernel.height, result.kernel.width));
            const ReblurFit firstFit =
                side == firstSide ? first : reblurFit(result.picture, firstKernel, input, fitBorder(input, side));
            const double firstUnexplained = firstFit.unexplained();
            const ReblurFit second = reblurFit(picture, result.kernel, input, fitBorder(input, side));
            const double secondUnexplained = second.unexplained();
            traceLine("robust: with " + other + ", " + std::to_string(secondUnexplained) +
                      " unexplained against " + std::to_string(firstUnexplained) + " (misfits " +
                      std::to_string(second.unexplainedMisfit()) + " and " +
                      std::to_string(firstFit.unexplainedMisfit()) + ")");
            // The two held estimates by the unexplained misfit, the measure
            // their close limit holds them to: on the long paths it tells
            // the two apart by a wider margin than the residual (0.89 and
            // 1.24 of the first's, against 0.97 to 0.997 and 1.06 to 1.10).
            // The long kernel's two first estimates the same way: a result
            // made with the shorter path can blur back closely too.
            keep = heldUnpadded || longPath
                       ? replacesResult(firstFit.unexplainedMisfit(), second.unexplainedMisfit(), true)
                       : replacesResult(firstUnexplained, secondUnexplained, faint);
            // A held estimate's result must blur back closely (kHeldMisfit),
            // the last estimate's too (it is held as well).
            if ((held || faint) && second.unexplainedMisfit() > kHeldMisfit) keep = false;
        }
        if (keep) {
            traceLine(heldUnpadded ? "robust: the held levels without padding kept"
                      : held       ? "robust: the held levels' result kept"
                      : padded     ? "robust: the padded levels' result kept"
                      : faint      ? "robust: the faint path's result kept"
                      : longPath   ? "robust: the first estimate keeping a faint path kept"
                                   : "robust: the smoothed kernel data's result kept");
            // With Auto the kept kernel is checked after the run.
            if (!params.autoBlur) checkOnHalfCopy(source, result.kernel, estimate, report.diagnostics);
            report.warnings = kernelWarnings(report.diagnostics);
            result.picture = std::move(picture);
            report.blurHeight = result.kernel.height;
            report.blurWidth = result.kernel.width;
            weighedFit.reset();
        } else {
            traceLine("robust: " + other + " not kept; the result before it kept");
            result.kernel = std::move(firstKernel);
            report.diagnostics = firstDiagnostics;
            report.warnings = firstWarnings;
            estimation.paddedLevels = firstPadded;
            estimation.smoothedData = firstSmoothed;
            estimation.heldToSupport = firstHeld;
            estimation.faintPath = firstFaint;
            estimation.faintFirst = firstFaintFirst;
            estimation.outsideShare = firstOutside;
            estimation.outsideLimit = firstLimit;
        }
        return true;
    };
    // An accepted result of the held estimate weighed against the held
    // estimate without padding. Returns the seconds it took, which count as
    // estimation (its deconvolution too).
    const auto timed = [&](const auto& weigh) {
        const Clock::time_point weighStart = Clock::now();
        weigh();
        const double seconds = secondsSince(weighStart);
        report.estimationSeconds += seconds;
        return seconds;
    };
    const auto weighHeld = [&] { return timed([&] { weighAgainst(Rival::HeldUnpadded); }); };
    // A doubtful accepted result weighed against the estimate that keeps a
    // faint path. Returns the seconds it took, which count as estimation
    // (its deconvolution too).
    const auto weighFaint = [&] { return timed([&] { weighAgainst(Rival::Faint); }); };
    // An accepted result of a long kernel's first estimate (none of the
    // other estimates' settings; at the size asked for or found, or at a
    // smaller side tried after refusals) weighed against the same estimate
    // keeping a faint path (faintFirst, kLongPathSide), doubtful or not. The
    // other result is kept when it passes every check and leaves less of its
    // blurring unexplained at all (the unexplained misfit, by the even rule:
    // neither is the one to keep unless beaten). Returns the seconds it
    // took, which count as estimation (its deconvolution too).
    const auto weighLongPath = [&] {
        const int side = std::max(result.kernel.height, result.kernel.width);
        if (side < kLongPathSide || estimation.paddedLevels || estimation.smoothedData ||
            estimation.heldToSupport || estimation.faintPath)
            return 0.0;
        return timed([&] { weighAgainst(Rival::FaintFirst); });
    };
    if (!report.kernelAccepted) {
        if (report.autoBlur) {
            const Clock::time_point checkStart = Clock::now();
            checkKeptKernel(input, params, useCpu, prepassSide, result);
            report.estimationSeconds += secondsSince(checkStart);
        }
        input.copyTo(result.picture);
        report.totalSeconds = secondsSince(start);
        return;
    }

    throwIfCancelled();
    const Clock::time_point deconvolutionStart = Clock::now();
    reportProgress(deblur_progress::kDeconvolving);
    const float weight = params.denoise ? kBaseWeight * kDenoiseFactor : kBaseWeight;
    // The deconvolution's sizes (the whole picture's, or its tiles') are
    // measured after the run when no measured plans are cached for them yet
    // (the window measures them while the user chooses, prepareRun):
    // measuring here would cost more than it saves unless the picture is
    // large, and on many threads it takes many times the deconvolution.
    const int64_t budget = deconvolutionBudget();
    if (useCpu && params.method == Method::Standard)
        imgproc::queueFFTTuning(Deconvolver::transformSizes(input.height, input.width, input.channels,
                                                            result.kernel.height, result.kernel.width,
                                                            params.denoise, budget),
                                imgproc::kRunTuningSeconds, imgproc::kRunTuningSecondsPerPoint);
    DeconvolutionTimes times;
    double againSeconds = 0.0;  // a second estimate after a result that does not blur back
    if (params.method == Method::Robust) {
        // A given kernel is used as it is; an estimated one whose result does
        // not blur back to the input is wrong: refuse it as an implausible
        // kernel is refused.
        RobustFit fit;
        // An estimate held to its coarser levels' support must also blur
        // back closely (kHeldMisfit).
        const auto fits = [&] {
            if (!fitsTheInput(fit)) return false;
            if (!estimation.heldToSupport && !estimation.faintPath) return true;
            const int side = std::max(result.kernel.height, result.kernel.width);
            const blur_size_finder::ReblurFit back = blur_size_finder::reblurFit(
                result.picture, result.kernel, input, blur_size_finder::fitBorder(input, side));
            traceLine(std::string(estimation.faintPath ? "robust: the faint path's" : "robust: the held estimate's") +
                      " result blurs back with a misfit of " +
                      std::to_string(back.misfit()) + ", unexplained by the noise " +
                      std::to_string(back.unexplainedMisfit()));
            return !(back.unexplainedMisfit() > kHeldMisfit);
        };
        result.picture =
            deconvolveRobustly(input, result.kernel, params, useCpu, report.kernelGiven ? nullptr : &fit);
        if (!report.kernelGiven && !fits()) {
            // Refused; its dense side noted as judge notes it.
            const auto refuse = [&] {
                report.kernelAccepted = false;
                noteRefused();
            };
            // The refused picture is let go before the next is made.
            const auto deconvolveAgain = [&] {
                weighedFit.reset();
                result.picture.release();
                result.picture = deconvolveRobustly(input, result.kernel, params, useCpu, &fit);
                if (!fits()) refuse();
            };
            refuse();
            // The faint path's estimate is the last of all.
            const bool lastDone = estimation.faintPath;
            if (secondChance && !estimation.paddedLevels && !lastDone) {
                againSeconds = estimateAgain();
                if (report.kernelAccepted) deconvolveAgain();
            }
            if (!report.kernelAccepted && heldChance && !estimation.heldToSupport && !smallerMade && !lastDone) {
                againSeconds += estimateHeld();
                if (report.kernelAccepted) deconvolveAgain();
                if (report.kernelAccepted) againSeconds += weighHeld();
            }
            if (!report.kernelAccepted && retriesSmaller && !smallerTried) {
                againSeconds += estimateSmaller();
                if (report.kernelAccepted) deconvolveAgain();
                if (!report.kernelAccepted && smallerMade && !estimation.paddedLevels) {
                    againSeconds += estimateAgain();
                    if (report.kernelAccepted) deconvolveAgain();
                }
            }
            if (!report.kernelAccepted && smallerMade && !lastTried) {
                againSeconds += estimateLast();
                if (report.kernelAccepted) deconvolveAgain();
                if (!report.kernelAccepted && lastMade && !estimation.paddedLevels) {
                    againSeconds += estimateAgain();
                    if (report.kernelAccepted) deconvolveAgain();
                }
            }
            if (!report.kernelAccepted && faintChance && !estimation.faintPath) {
                againSeconds += estimateFaint();
                if (report.kernelAccepted) deconvolveAgain();
            }
            if (!report.kernelAccepted) input.copyTo(result.picture);
        } else if (estimation.faintPath) {
            // The last estimate, after every other was refused: nothing to weigh.
        } else if (secondChance && !estimation.paddedLevels) {
            // Counted as estimation, its deconvolution too. A result the
            // first weighing finds not doubtful the second would find so too:
            // it is not weighed again.
            againSeconds = timed([&] {
                if (weighAgainst(Rival::Padded)) weighAgainst(Rival::Smoothed);
            });
        } else if (heldChance && estimation.heldToSupport) {
            // The held estimate's result (accepted before its deconvolution).
            againSeconds = weighHeld();
        } else if (heldChance && !estimation.heldToSupport && !smallerMade) {
            // The padded levels' kernel of a refused one: a doubtful result
            // is weighed against the held estimate (at the size asked for or
            // found; retrySide's side has no held estimate).
            againSeconds = timed([&] { weighAgainst(Rival::Held); });
        }
        // A long kernel's result from the first estimate is weighed against
        // the same estimate keeping a faint path.
        if (report.kernelAccepted && !report.kernelGiven && secondChance) againSeconds += weighLongPath();
        // A result the weighings left above kFaintWeighedMisfit is weighed
        // last against the estimate that keeps a faint path, at the side the
        // result was made at (with Auto before another size is tried).
        if (report.kernelAccepted && !report.kernelGiven && secondChance && !estimation.faintPath)
            againSeconds += weighFaint();
        // A result the weighings left far off its input, on a picture that
        // holds the kernel poorly, is refused (at a size asked for; with
        // Auto a result far off is tried at a smaller size instead).
        if (report.kernelAccepted && !report.kernelGiven && !params.autoBlur &&
            resultDistrusted(result.picture, result.kernel, input, weighedFit)) {
            report.kernelAccepted = false;
            input.copyTo(result.picture);
        }
    } else {
        result.picture = Deconvolver::deconvolve(input, result.kernel, uint32_t(params.quality), useCpu, weight,
                                                 params.denoise, params.dering, &times, budget);
    }
    throwIfCancelled();
    // With Auto the smaller size and the check on the half copy count as
    // estimation.
    double autoSeconds = 0.0;
    if (report.autoBlur) {
        const Clock::time_point autoStart = Clock::now();
        // A result of retrySide's side that blurs back as badly as a failed
        // estimate's (blur_size_finder::retriedResultFails) is refused: it is
        // a third chance at a kernel that two refusals say is hard to find,
        // and on a scene with a long straight structure it gave a haze over
        // its box that passed the other checks. Such a result ends the run
        // unchanged; a smaller side's kernel refused by the kernel's checks,
        // or whose result does not blur back, goes on to lastRetrySide's
        // side instead (estimateLast), since that refusal says nothing of a
        // much shorter path.
        if (smallerMade && report.kernelAccepted) {
            const int side = std::max(result.kernel.height, result.kernel.width);
            const int border = params.method == Method::Robust ? blur_size_finder::fitBorder(input, side) : side;
            const blur_size_finder::ReblurFit fit =
                blur_size_finder::reblurFit(result.picture, result.kernel, input, border);
            if (blur_size_finder::retriedResultFails(fit)) {
                traceLine("robust: the smaller side's result blurs back with a misfit of " +
                          std::to_string(fit.misfit()) + " (unexplained " + std::to_string(fit.unexplainedMisfit()) +
                          "); refused");
                report.kernelAccepted = false;
                input.copyTo(result.picture);
            }
        }
        // Robust's larger size, for a kernel the size found cut short. Not
        // after retrySide's side: the larger sizes were refused already.
        const bool raised = report.kernelAccepted && params.method == Method::Robust && !smallerMade &&
                            tryLargerSize(input, params, useCpu, std::max(foundHeight, foundWidth), result);
        // A smaller kernel kept over the size found has been weighed against
        // a larger box already, which is what the check on the half copy asks
        // about; it is not checked again (that would cost about one more
        // estimation).
        std::optional<blur_size_finder::ReblurFit> leftFit;
        const bool lowered = report.kernelAccepted && !raised &&
                             trySmallerSize(input, params, useCpu, weight, budget, result, &leftFit,
                                            belowLargest);
        if (lowered)
            report.warnings = kernelWarnings(report.diagnostics);
        else
            checkKeptKernel(input, params, useCpu, prepassSide, result);
        // Robust's result kept after the tries is held to the same measure:
        // one that still blurs back as badly as a failed estimate's is
        // refused. A haze over a much too large box can pass the kernel's
        // checks by a hair and leave the smaller side's estimate refused.
        if (report.kernelAccepted && params.method == Method::Robust && !smallerMade) {
            const int side = std::max(result.kernel.height, result.kernel.width);
            const blur_size_finder::ReblurFit fit =
                leftFit ? *leftFit
                        : blur_size_finder::reblurFit(result.picture, result.kernel, input,
                                                      blur_size_finder::fitBorder(input, side));
            if (blur_size_finder::retriedResultFails(fit)) {
                traceLine("robust: the kept result blurs back with a misfit of " + std::to_string(fit.misfit()) +
                          " (unexplained " + std::to_string(fit.unexplainedMisfit()) + "); refused");
                report.kernelAccepted = false;
                input.copyTo(result.picture);
            }
        }
        autoSeconds = secondsSince(autoStart);
        report.estimationSeconds += autoSeconds;
    }
    reportProgress(deblur_progress::kDone);
    report.deconvolutionSeconds = secondsSince(deconvolutionStart) - times.deringSeconds - autoSeconds - againSeconds;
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
        // The size search stays within what the picture (or region) allows, so
        // with autoBlur only its smallest size has to fit.
        const bool autoBlur = params.autoBlur;
        const int kh = autoBlur ? blur_size_finder::kMinSide : params.blurHeight;
        const int kw = autoBlur ? blur_size_finder::kMinSide : params.blurWidth;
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
            if (autoBlur)
                return "The chosen area (" + sizeText(region.width, region.height) +
                       ") is too small to find the blur size in; choose a larger area.";
            return "The chosen area (" + sizeText(region.width, region.height) +
                   ") is too small for a blur size of " + sizeText(kw, kh) +
                   "; choose a larger area or a smaller blur size.";
        }
        if (region.empty() && !KernelEstimator::canEstimate(height, width, kh, kw)) {
            if (autoBlur)
                return "The picture (" + sizeText(width, height) + ") is too small to find its blur size.";
            return "The picture (" + sizeText(width, height) + ") is too small for a blur size of " +
                   sizeText(kw, kh) + "; choose a smaller blur size.";
        }
    }
    int kh = 0, kw = 0;
    runKernelSides(params, height, width, kh, kw);
    std::string message;
    if (!runFitsInMemory(height, width, channels, kh, kw, params.denoise, message)) return message;
    return std::nullopt;
}

bool prepareRun(int height, int width, int channels, const DeblurParams& params,
                int64_t maxTransformPoints) {
    // With autoBlur the transform size is known only once the size is found.
    if (height <= 0 || width <= 0 || !imgproc::fftTuningEnabled() || !runsOnCpu(params.processor) ||
        (params.autoBlur && !params.givenKernel))
        return false;
    int kh = 0, kw = 0;
    runKernelSides(params, height, width, kh, kw);
    const std::vector<std::pair<int, int>> sizes =
        Deconvolver::transformSizes(height, width, channels, kh, kw, params.denoise, deconvolutionBudget());
    for (const std::pair<int, int>& size : sizes)
        if (maxTransformPoints > 0 && int64_t(size.first) * size.second > maxTransformPoints) return false;
    // Plans are measured for the thread count the run will use, next to
    // those measured in earlier sessions.
    imgproc::enableFFTWThreads();
    imgproc::initFFTTuning();
    bool tuned = !sizes.empty();
    for (const std::pair<int, int>& size : sizes) tuned = imgproc::tuneFFTSize(size.first, size.second) && tuned;
    return tuned;
}

DeblurResult runDeblur(const Image& input, const DeblurParams& params, RunObserver& observer) {
    DeblurResult result;
    result.report.method = params.method;
    result.report.autoBlur = params.autoBlur && !params.givenKernel;
    {
        // The sizes this run queues for measuring are measured once it is
        // over, never beside it.
        struct StartTuningAfter {
            ~StartTuningAfter() { imgproc::startBackgroundTuning(); }
        } startAfter;
        const imgproc::BackgroundTuningHold hold;
        ForwardProgress forward(observer, result.report.progressSteps);
        RunScope scope(forward, nullptr);
        // With Auto the size search, the sizes tried after it and their
        // checks transform the same sizes many times (the picture's levels
        // for every estimation, the deconvolution's padded size, the fits'
        // convolutions): their plans are made once for the run. The planner
        // makes the same plan for a size each time, so the results stay as
        // they were; no measured plans are added while the run goes on.
        std::optional<imgproc::PlanReuse> plans;
        if (result.report.autoBlur) plans.emplace();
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

bool planMeasurementsPending() { return imgproc::backgroundTuningPending(); }

void waitForPlanMeasurements(const std::function<bool()>& giveUp) { imgproc::waitForBackgroundTuning(giveUp); }

DeblurResult runDeblur(const Image& input, const DeblurParams& params) {
    RunObserver quiet;
    return runDeblur(input, params, quiet);
}
