#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "deblur/edge_prediction.h"
#include "deblur/level_spectra.h"
#include "imgproc/fft_engine.h"
#include "imgproc/image.h"

// The wider window's sides over the requested ones, and the narrower window
// the Robust method estimates in again when the wider one's estimate spreads
// too far beyond the requested size.
constexpr double kWideWindowFactor = 1.5;
constexpr double kNarrowWindowFactor = 1.25;

// The median share of the Robust method's cut (EstimatorOptions::faintCutShare)
// and the lowest the cut's threshold goes, as a share of the usual one.
constexpr float kFaintCutShare = 0.45f;
constexpr float kFaintCutLowest = 0.3f;
// Samples around the coarser kernel's support that EstimatorOptions::
// faintLoopShare's lower threshold reaches.
constexpr int kFaintSupportGrow = 2;

// Additions to the estimation, all off by default (the estimation is then
// exactly the original one).
struct EstimatorOptions {
    // After each clean-up drop 8-connected specks lighter than 0.75 % of the
    // kernel's mass, then islands lighter than a twentieth, samples up to
    // three rows and columns apart counting as one island.
    bool pruneIslands = false;
    // Raise the kernel solve's weight with the picture's noise level
    // (Immerkaer's estimate on the grey picture).
    bool noiseScaledWeight = false;
    // At the end, restore the grey picture with the kernel found (total
    // variation, five times the deconvolution's weight) and solve the kernel
    // once more from its gradients, with a quarter of the noise-free part of
    // the kernel weight and two and a half times the part added for noise.
    bool finalSolve = false;
    // Estimate inside a window windowFactor times the requested size, then
    // cut the requested size out where the kernel has the most mass.
    bool widerWindow = false;
    double windowFactor = kWideWindowFactor;
    // With widerWindow, when the requested size is only a search's guess:
    // cut no smaller than the kernel's heaviest island and a margin (up to a
    // fifth more than the guess), so a blur the guess fell short of keeps
    // its tail.
    bool cutToSupport = false;
    // Estimate every level on its picture padded by a smooth fill (blending
    // the opposite edges) a level's kernel wide on each side, the predicted
    // edges kept only inside the picture: the level's transforms then no
    // longer wrap a long blur round the picture's edges, which on a small
    // picture reach far into it at every level.
    bool paddedLevels = false;
    // With a sigma above 0, the kernel's Fourier solve (every level's, and the
    // final solve's start) smooths the predicted gradients and the picture's
    // alike by a Gaussian of that sigma (level samples): the kernel that maps
    // the one onto the other is the same, but the top frequencies, where a
    // noisy picture holds little but noise, weigh less. The final solve's
    // steps on the inside samples use the plain data.
    float dataSmoothing = 0.0f;
    // At the finest supportLevels levels (0: none) every kernel solve keeps
    // only the samples near the coarser level's kernel
    // (supportFromCoarser with supportShare and supportGrow), and the final
    // solve only those near the finest level's: a long faint path whose
    // shape the coarser levels found keeps its mass on the path instead of
    // spreading it over the window as a haze the noise of the fine levels
    // draws.
    int supportLevels = 0;
    float supportShare = 0.0f;
    int supportGrow = 2;
    // With widerWindow and a share above 0, the cut's clean-up threshold is
    // lowered for a kernel whose mass lies mostly in faint samples
    // (faintPathThreshold with this median share, never below
    // kFaintCutLowest of the threshold). The final solve's clean-up has
    // already thresholded the kernel and then shifted it onto its centre by
    // a fraction of a sample, which spreads a faint path's samples over
    // their neighbours; thresholded again at the same share of a bright
    // blot's peak, whole stretches of a long faint path would go.
    float faintCutShare = 0.0f;
    // With a share above 0, level 0's clean-ups (the coarse-to-fine loop's,
    // when there is a coarser level) and the final solve's lower their
    // threshold as the cut's does (faintPathThreshold with this median
    // share), but only on the samples near the coarser level's kernel
    // (level 0) or the finest level's (the final solve; supportFromCoarser,
    // any positive sample, kFaintSupportGrow samples around); elsewhere the
    // usual threshold holds. A long faint path the coarser levels found
    // then keeps its faint stretches, while the haze away from it goes as
    // before.
    float faintLoopShare = 0.0f;
    // For looking into a run (the bench's tools): called after every kernel
    // solve and clean-up of the coarse-to-fine loop with the level (0 the
    // finest) and the iteration, and once more with level -1 after the final
    // solve. It may replace the kernel by another of the same sides, which
    // the estimation then carries on from. Empty: not called.
    std::function<void(int level, int iteration, Image& kernel)> kernelObserver;

    // The Robust method's estimation: all four additions.
    static EstimatorOptions robust() {
        EstimatorOptions options;
        options.pruneIslands = true;
        options.noiseScaledWeight = true;
        options.finalSolve = true;
        options.widerWindow = true;
        options.faintCutShare = kFaintCutShare;
        return options;
    }
};

// Blind estimation of the blur kernel of one picture, coarse to fine over a
// scale pyramid of its grey version (ratio deblur_constants::kPyramidRatio
// between levels).
class KernelEstimator {
public:
    // Smallest level picture side the estimation supports (the second
    // difference filters must fit into the transform).
    static constexpr int kMinLevelSide = 5;

    KernelEstimator(const Image& input, int blurHeight, int blurWidth, int quality, bool useCpu,
                    const EstimatorOptions& options = EstimatorOptions());
    ~KernelEstimator();
    KernelEstimator(const KernelEstimator&) = delete;
    KernelEstimator& operator=(const KernelEstimator&) = delete;

    // The whole estimation with the pipeline's constants: the grey pyramid,
    // then the coarse-to-fine loop. Returns the full-resolution kernel
    // (odd sides, see kernelSide). Reports deblur_progress::kSetUp once the
    // pyramid stands, traces each level and iteration and polls for a cancel
    // between them. A picture that canEstimate rejects gives a centred delta.
    Image run();
    // With widerWindow, after run(): the share of the kernel's mass in the
    // wider window outside its heaviest part of the cut's size (0 otherwise).
    double massOutsideCut() const { return outsideCut; }

    // Whether a picture of height x width is large enough for the pyramid of
    // that kernel size: every level at least 5 x 5 and at least the size of
    // its kernel.
    static bool canEstimate(int height, int width, int kernelHeight, int kernelWidth);

    // Sizes and schedules of the pyramid.
    static int levelCountFor(int blurHeight, int blurWidth, float ratio);
    static float ratioPower(float ratio, int level);
    static int levelSide(int side, float ratio, int level);   // picture side of a level
    static int kernelSide(int side, float ratio, int level);  // odd kernel side of a level, >= 3
    static int iterationCount(int quality, int levelCount, int level);
    // Side of the kernel run() returns for a requested blur side.
    static int finestKernelSide(int side);

private:
    friend struct KernelEstimatorTestAccess;

    // Grey picture, level count, image pyramid and kernel sizes.
    void setUp(float exponent, float ratio);
    // Coarse-to-fine loop; afterwards kernelPyramid[0] is the estimated kernel.
    void estimate(float edgeCountFactor, float kernelWeight, float latentWeight, float kernelThreshold);
    // Steps of one level, using the current engine.
    void prepareLevel(const Image& picture, LevelSpectra& out);
    void solveKernel(const LevelSpectra& spectra, const Image& predX, const Image& predY,
                     float kernelWeight, Image& kernel);
    // Carries `kernel` on by `steps` conjugate-gradient steps towards the
    // kernel of its window that best maps the predicted gradients to the
    // picture's on the samples whose blur stays inside the picture, with the
    // same weight as solveKernel: no wrap-around across the edges, and no
    // mass outside the window.
    // With a support (a 0/1 mask of the kernel's sides), the steps move only
    // the samples on it.
    void solveKernelInside(const LevelSpectra& spectra, const Image& predX, const Image& predY,
                           float kernelWeight, int steps, Image& kernel, const Image* support = nullptr);
    // The new latent picture times height * width (the inverse transform
    // unnormalised), a real plane of the level's size.
    void updateLatent(const LevelSpectra& spectra, const Image& kernel, int height, int width,
                      float latentWeight, Image& out);
    // Whether the new latent picture (updateLatent's plane) stays close enough to the old one.
    bool latentIsStable(const Image& newSpectrum, const Image& latent) const;
    // Every level at least 5 x 5 and at least as large as its kernel.
    bool pyramidFits() const;
    void makeEngine(int rows, int cols);
    // The additions of EstimatorOptions.
    // (noise / reference)^2 of the grey picture with noiseScaledWeight, else 0:
    // the kernel weight is raised by that factor of itself.
    double relativeNoisePower() const;
    // Raises the cut's sides to the heaviest island's extent and a margin (cutToSupport).
    static void growToSupport(const Image& kernel, int& cutHeight, int& cutWidth);
    void pruneIslands(Image& kernel) const;
    void finalSolve(float kernelWeight, float kernelThreshold);
    // Queues every level's size for measured plans (see imgproc::queueFFTTuning).
    void tuneLevelSizes() const;

    Image input;
    std::unique_ptr<imgproc::FFTEngine> engine;
    int32_t blurHeight;
    int32_t blurWidth;
    int32_t quality;
    bool useCpu;
    std::vector<Image> kernelPyramid;  // element 0: full resolution
    std::vector<Image> imagePyramid;   // element 0: full-resolution grey picture
    int32_t levelCount = 0;
    EstimatorOptions options;
    int32_t requestedHeight;  // blurHeight and blurWidth before widening the window
    int32_t requestedWidth;
    double outsideCut = 0.0;
};
