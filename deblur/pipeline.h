#pragma once

#include <atomic>
#include <vector>

#include "imgproc/image.h"

// Where the Fourier transforms of a run go. Gpu and Auto both take the GPU
// when one answers and fall back to the CPU otherwise; any other value means
// the CPU.
enum class Processor : int { Cpu = 0, Gpu = 1, Auto = 2 };

// The user's choices for one run.
struct DeblurParams {
    int blurHeight = 19;   // kernel height in pixels (odd after the estimator's rounding)
    int blurWidth = 19;    // kernel width in pixels
    int quality = 1;       // 1 Low, 2 Medium, 3 High
    bool dering = true;    // run the ringing reduction on the luminance
    bool denoise = false;  // noise-robust solver with a 100-fold weight
    Processor processor = Processor::Auto;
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

// What a run did, for callers that tell the user or write a report.
struct DeblurReport {
    bool usedGpu = false;
    bool kernelGiven = false;     // deconvolved with a caller's kernel, no estimation
    bool kernelAccepted = false;  // false: the output is an unchanged copy of the input
    double estimationSeconds = 0.0;
    double deconvolutionSeconds = 0.0;  // solves, merge, colour conversion and clamp
    double deringSeconds = 0.0;         // ringing reduction
    double totalSeconds = 0.0;
    std::vector<int> progressSteps;  // every value written to the progress counter, in order
};

// True when the kernel is plausible enough to deconvolve with: at least 25
// samples above 1e-5, or else at most one sample above 0.2.
bool checkKernel(const Image& kernel);

// One blind deblurring run. `input` has 1 (grey) or 3 (RGB) channels on a
// 0..1 scale. Writes the estimated kernel to `kernel` and the result
// (the input's size and channels, samples in [0, 1]) to `output`; a rejected
// kernel makes `output` an exact copy of `input`. `progress` receives
// 5, 50, 55, 60, 90, 99 (5, 50, 55 when the kernel is rejected).
// Fills `report` when given. Throws std::bad_alloc when memory runs out.
void runDeblur(const Image& input, int blurHeight, int blurWidth, std::atomic<int>& progress,
               Image& output, Image& kernel, int quality, bool dering, bool denoise,
               Processor processor, float edgeCountFactor, float baseWeight, float exponent,
               DeblurReport* report = nullptr);

// The same with the fixed values of a run.
DeblurReport runDeblur(const Image& input, const DeblurParams& params,
                       std::atomic<int>& progress, Image& output, Image& kernel);

// Non-blind run: deconvolves with `givenKernel` (1 channel, odd sides, sum 1)
// instead of estimating one; blurHeight and blurWidth of `params` are not
// used. The kernel is not checked (the caller chose it). Progress as above.
DeblurReport runDeblurWithKernel(const Image& input, const Image& givenKernel,
                                 const DeblurParams& params, std::atomic<int>& progress,
                                 Image& output);
