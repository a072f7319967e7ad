#pragma once

// The one front door into the numerical core. The window, the command-line
// tool and the fuzz target include this header (and imgproc/image.h) and
// nothing else of deblur/: every choice of a run is a field of DeblurParams,
// every check before a run is checkRun, and a run is one call to runDeblur.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "imgproc/image.h"

// Where the Fourier transforms of a run go. Gpu and Auto both take the GPU
// when one answers and fall back to the CPU otherwise; any other value means
// the CPU.
enum class Processor : int { Cpu = 0, Gpu = 1, Auto = 2 };

// How the kernel is estimated and the picture restored. Standard is the
// original method and stays bit for bit as it is; Robust is meant for long,
// off-centre and noisy shake, and also rejects a kernel that is scattered and
// spread thin or whose estimate reached far beyond the size asked, also
// when estimated again in a narrower window (robustDistrusts), or whose
// result does not blur back to the input (fitsTheInput).
enum class Method : int { Standard = 0, Robust = 1 };

// The blur sizes offered by name, and the limits of a blur side.
enum class BlurPreset : int { Small = 0, Medium = 1, Large = 2 };
namespace blur_limits {
constexpr int kSmall = 19;
constexpr int kMedium = 33;
constexpr int kLarge = 51;
constexpr int kMinSide = 3;
constexpr int kMaxSide = 121;
}  // namespace blur_limits

// Side in pixels of a named blur size.
constexpr int blurPresetSide(BlurPreset preset) {
    return preset == BlurPreset::Large    ? blur_limits::kLarge
           : preset == BlurPreset::Medium ? blur_limits::kMedium
                                          : blur_limits::kSmall;
}

// Kernels have odd sides so that their centre is a pixel: an even side is
// raised by one.
constexpr int oddBlurSide(int side) { return side | 1; }

// A rectangle of the picture, in pixels; empty means the whole picture.
struct Region {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
};

// Every choice of one run.
struct DeblurParams {
    Method method = Method::Standard;
    // With autoBlur the run finds the blur size from the picture;
    // blurHeight and blurWidth are then ignored, and the size found is in
    // the result's report.
    bool autoBlur = false;
    int blurHeight = blur_limits::kSmall;  // kernel height in pixels (raised to odd)
    int blurWidth = blur_limits::kSmall;   // kernel width in pixels (raised to odd)
    int quality = 1;                       // 1 Low, 2 Medium, 3 High
    bool dering = true;                    // run the ringing reduction on the luminance
    bool denoise = false;                  // noise-robust solver with a 100-fold weight
    Processor processor = Processor::Auto;
    // Estimate the kernel from this part of the picture only; deconvolution
    // always covers the whole picture. Empty: the whole picture.
    Region region;
    // Deconvolve with this kernel (1 channel, odd sides, sum 1) instead of
    // estimating one; the blur size, autoBlur and region are then not used,
    // and the kernel is not checked (the caller chose it).
    std::shared_ptr<const Image> givenKernel;
};

// The fixed numbers of a run, in the order the pipeline uses them.
namespace deblur_constants {
constexpr float kExponent = 1.0f;            // grey picture = picture^1
constexpr float kPyramidRatio = 0.618f;      // scale between pyramid levels
constexpr float kEdgeCountFactor = 1.0f;     // edges kept per kernel pixel
constexpr float kKernelWeight = 40.0f;       // kernel solve regularisation
constexpr float kLatentWeight = 0.002f;      // latent update regularisation
constexpr float kKernelThreshold = 0.07f;    // kernel clean-up threshold
constexpr float kBaseWeight = 0.0004f;       // total-variation weight of the deconvolution
constexpr float kDenoiseFactor = 100.0f;     // weight factor of the noise-robust solver
// Kernel plausibility: a kernel with fewer than kMinNonzero samples above
// kNonzeroLevel and more than kMaxStrong samples above kStrongLevel is a few
// isolated spikes, which the estimator gives when it has diverged.
constexpr double kNonzeroLevel = 1e-5;
constexpr double kStrongLevel = 0.2;
constexpr int kMinNonzero = 25;
constexpr int kMaxStrong = 1;
}  // namespace deblur_constants

// Progress percentages written during a run, in this order. A rejected
// kernel stops at kKernel.
namespace deblur_progress {
constexpr int kSetUp = 5;
constexpr int kEstimated = 50;
constexpr int kKernel = 55;
constexpr int kDeconvolving = 60;
constexpr int kMerging = 90;
constexpr int kDone = 99;
}  // namespace deblur_progress

// What the kernel says about itself after estimation. Shares are of the
// kernel's total mass.
struct KernelDiagnostics {
    double borderShare = 0.0;   // mass in the outer band of the kernel's box
    double scatterShare = 0.0;  // mass outside the largest connected part
    double peakShare = 0.0;     // mass of the largest sample
    double supportShare = 0.0;  // share of the box's samples in the support (above 5 % of the peak)
    double medianLevel = 0.0;   // median sample of the support, relative to the largest
    // Border share of a second kernel estimated on the half-size copy of the
    // picture in a box 1.5 times as wide; -1 when not estimated.
    double wideBorderShare = -1.0;
    // Doubled extent of a third kernel, estimated on the half-size copy at the
    // asked side (twice as wide), over the extent of this one; -1 when not
    // estimated or without a part that counts.
    double wideExtentRatio = -1.0;
    // The same for the spread of its mass along its main direction; -1 when
    // not estimated or a kernel of one sample.
    double wideSpreadRatio = -1.0;
    bool mayBeTooSmall = false; // the blur probably extends beyond the box
    bool scattered = false;     // in pieces, or a haze of specks over the box
    bool nearDot = false;       // hardly any blur found
};

// What a run did, for callers that tell the user or write a report.
struct DeblurReport {
    Method method = Method::Standard;
    bool usedGpu = false;
    bool kernelGiven = false;     // deconvolved with a caller's kernel, no estimation
    bool kernelAccepted = false;  // false: the output is an unchanged copy of the input
    bool autoBlur = false;        // the blur size below was found by the run
    int blurHeight = 0;           // the kernel size the run used (odd sides)
    int blurWidth = 0;
    Region region;                // where the kernel was estimated (empty: everywhere)
    KernelDiagnostics diagnostics;
    std::vector<std::string> warnings;  // sentences for the user, from the diagnostics
    double estimationSeconds = 0.0;
    double deconvolutionSeconds = 0.0;  // solves, merge, colour conversion and clamp
    double deringSeconds = 0.0;         // ringing reduction
    double totalSeconds = 0.0;
    std::vector<int> progressSteps;  // every value passed to progress, in order
};

// The outcome of one run, handed back by value.
struct DeblurResult {
    Image picture;  // the input's size and channels, samples in [0, 1]
    Image kernel;   // the kernel deconvolved with (or the rejected one)
    bool kernelAccepted = false;  // false: picture is an exact copy of the input
    bool cancelled = false;       // true: the run stopped early; picture and kernel are empty
    DeblurReport report;
};

// Hears from a run while it goes on, on the run's thread. The core prints
// nothing itself: trace lines ("using cpu...", "outer loop: 3", ...) come
// here and the caller decides where they go.
class RunObserver {
public:
    virtual ~RunObserver() = default;
    // A percentage from deblur_progress; only moves forward.
    virtual void progress(int percent) { (void)percent; }
    // One line of the run's trace, without its newline.
    virtual void trace(const std::string& line) { (void)line; }
    // Polled between stages and iterations; true stops the run soon.
    virtual bool cancelRequested() { return false; }
};

// An observer that keeps progress in an atomic counter (read by a timer on
// another thread) and cancels when an atomic flag is set.
class AtomicRunObserver : public RunObserver {
public:
    explicit AtomicRunObserver(std::atomic<int>& counter, const std::atomic<bool>* cancel = nullptr)
        : m_counter(counter), m_cancel(cancel) {}
    void progress(int percent) override { m_counter = percent; }
    bool cancelRequested() override { return m_cancel && m_cancel->load(); }

private:
    std::atomic<int>& m_counter;
    const std::atomic<bool>* m_cancel;
};

// True when the kernel is plausible enough to deconvolve with: at least 25
// samples above 1e-5, or else at most one sample above 0.2.
bool checkKernel(const Image& kernel);

// Checks a run before it starts, on a picture of height x width x channels:
// the blur size (sides from blur_limits), that the picture (or the region)
// is large enough for that size, that no buffer exceeds what one record can
// hold (4 GiB) and that the memory the run needs is available. With autoBlur
// the blur size is not read: the picture (or region) must take the smallest
// size the search may pick, and memory is counted for the largest it may.
// Returns the refusal as a sentence for the user, or nothing when the run
// can go.
std::optional<std::string> checkRun(int height, int width, int channels,
                                    const DeblurParams& params);

// Measures FFT plans ahead of a run on a height x width x channels picture
// with these params (the deconvolution's transform sizes: the whole
// picture's, or its tiles' when it is deconvolved in tiles), so that the run
// finds them cached; for a background thread while the user chooses. Does
// nothing when FFT tuning is off, the run would use the GPU, the size is
// found by the run (autoBlur), or a transform
// has more than maxTransformPoints points (0: no limit); measuring a large
// size can take a minute. Returns true when measured plans for the sizes are
// in effect. Safe to call while a run is going on.
bool prepareRun(int height, int width, int channels, const DeblurParams& params,
                int64_t maxTransformPoints = 0);

// A run queues the transform sizes it met untuned (its estimation's levels
// and its deconvolution's) for measuring, which starts when the run is over
// and pauses while another runs; later runs find the measured plans cached.
// Whether such measuring is left, and a wait for it to end, or until
// `giveUp` (asked every tenth of a second) returns true. A command-line tool
// waits before it ends, so that the measuring is not lost with the process.
bool planMeasurementsPending();
void waitForPlanMeasurements(const std::function<bool()>& giveUp = nullptr);

// Memory the system can give this process now: MemAvailable from
// /proc/meminfo, else free pages times the page size; 0 when unknown.
int64_t availableMemoryBytes();

// One run: estimates the kernel (unless params.givenKernel), checks it,
// deconvolves and returns the outcome. `input` has 1 (grey) or 3 (RGB)
// channels on a 0..1 scale. A rejected kernel gives an exact copy of the
// input. Throws std::bad_alloc when memory runs out.
DeblurResult runDeblur(const Image& input, const DeblurParams& params, RunObserver& observer);

// The same without an observer.
DeblurResult runDeblur(const Image& input, const DeblurParams& params);
