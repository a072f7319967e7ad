#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "imgproc/fft_engine.h"
#include "imgproc/image.h"

// Extends `in` by the four margins, repeating its edge samples (corners repeat
// the corner samples). `out` may be `in`.
void padReplicate(const Image& in, int top, int bottom, int left, int right, Image& out);

// Seconds spent in the parts of one deconvolution.
struct DeconvolutionTimes {
    double solveSeconds = 0.0;   // colour conversion, split and per-channel solves
    double deringSeconds = 0.0;  // ringing reduction
    double mergeSeconds = 0.0;   // merge, crop, back to RGB and clamp
};

// How a deconvolution is cut up: a grid of rows x cols tiles. Each tile is
// solved on its own window of the whole picture's extended (edge-replicated,
// periodic) plane, at least `margin` pixels wider than the tile on each
// side of a cut; a side that is not cut spans the whole extended plane.
// Only the tile's own part of the solution is kept; the margin keeps the
// cut from showing. 1 x 1: the whole picture.
struct DeconvolutionTiles {
    int rows = 1;
    int cols = 1;
    int margin = 0;
};

// Non-blind deconvolution of one picture with a known kernel.
class Deconvolver {
public:
    // Working memory a whole-picture deconvolution may take before the
    // picture is cut into tiles.
    static constexpr int64_t kDefaultBudgetBytes = int64_t(4) << 30;

    // Whole picture when workingBytes fits `budgetBytes`, else in tiles
    // (tilesFor); arguments as for the constructor and run(). Adds the
    // times of all tiles into `times`.
    static Image deconvolve(const Image& input, const Image& kernel, uint32_t quality, bool useCpu, float weight,
                            bool robust, bool dering, DeconvolutionTimes* times = nullptr,
                            int64_t budgetBytes = kDefaultBudgetBytes);
    // The same with a given grid (1 x 1, or a grid whose windows would be
    // longer than the extended picture: exactly one Deconvolver on the whole picture).
    static Image deconvolveInTiles(const Image& input, const Image& kernel, uint32_t quality, bool useCpu,
                                   float weight, bool robust, bool dering, const DeconvolutionTiles& tiles,
                                   DeconvolutionTimes* times = nullptr);

    // Upper estimate of the bytes a whole-picture deconvolve() of a height x
    // width picture with `channels` holds at once (the caller's picture not
    // counted): the solutions cropped to the picture, the padded plane of the
    // channel being solved and its solver planes (`robust`: the
    // noise-robust solver's).
    static int64_t workingBytes(int height, int width, int channels, int kernelHeight, int kernelWidth, bool robust);
    // Pixels of overlap a tile needs for a kernel: the solution of a tile
    // then stays within a small fraction of one 8-bit step of the whole
    // picture's.
    static int tileMargin(int kernelHeight, int kernelWidth);
    // The fewest tiles whose working memory fits the budget, cutting the
    // longer tile side first; 1 x 1 when the whole picture fits.
    static DeconvolutionTiles tilesFor(int height, int width, int channels, int kernelHeight, int kernelWidth,
                                       bool robust, int64_t budgetBytes = kDefaultBudgetBytes);
    // The transform sizes (rows, cols) deconvolve() will use.
    static std::vector<std::pair<int, int>> transformSizes(int height, int width, int channels, int kernelHeight,
                                                           int kernelWidth, bool robust,
                                                           int64_t budgetBytes = kDefaultBudgetBytes);

    // Copies `input` (1 or 3 channels) and `kernel`, extends the copy of the
    // picture by edge replication to PH x PW (extendedSize of each side) and
    // makes the FFT engine of that size (makeFFTEngine with `useCpu`).
    Deconvolver(const Image& input, const Image& kernel, uint32_t quality, bool useCpu, float weight);
    ~Deconvolver();
    Deconvolver(const Deconvolver&) = delete;
    Deconvolver& operator=(const Deconvolver&) = delete;

    // Transform side for a picture side and kernel side: the smallest multiple
    // of 256 strictly above size + 2 * kernel - 1.
    static int extendedSize(int size, int kernelSize);

    // The whole deconvolution: colour as luminance and chroma, one solve per
    // channel (the noise-robust solver with `robust`), the ringing reduction
    // on the luminance with `dering`, then merge, crop to the input's size,
    // back to RGB and clamp to [0, 1]. Reports deblur_progress::kMerging
    // before the merge and polls for a cancel between channels and solver
    // iterations. Call once.
    Image run(bool robust, bool dering, DeconvolutionTimes* times = nullptr);

private:
    friend struct DeconvolverTestAccess;

    // A tile's place in the whole picture's extended plane: the tile's
    // window is solved at its own size (no extension of its own), the parts
    // outside the tile's share are cropped, and the extended plane's edge,
    // where the whole solve's gradients stop, lies at row seamRow and column
    // seamCol of the window (0: at the window's own edge or nowhere in it).
    struct TileFrame {
        int cropTop = 0, cropBottom = 0, cropLeft = 0, cropRight = 0;
        int seamRow = 0, seamCol = 0;
    };

    // keepSamples: leave the freed buffers kept for reuse (the tiles after
    // the first have the same sizes). With `frame`, `input` is a tile's
    // window, solved as it is. With borrowInput the picture is not copied:
    // `input` must outlive run(), which makes each channel's plane from it
    // in turn.
    Deconvolver(const Image& input, const Image& kernel, uint32_t quality, bool useCpu, float weight,
                bool keepSamples, const TileFrame* frame, bool borrowInput);

    // A copy of `result` (shape, samples and flag).
    Image copyResult() const;
    // Splits `image` into `inputPlanes`, one 1-channel plane per channel.
    void splitInput();
    // Total-variation deconvolution of one PH x PW plane (half-quadratic
    // splitting with continuation); `x` receives the sharp plane.
    void deconvolveChannel(const Image& y, const Image& kernel, float weight, Image& x);
    // Deconvolution with a robust (L1-like) data term: nested splitting in
    // which the observation is replaced by a target that ignores large residuals.
    void deconvolveChannelRobust(const Image& y, const Image& kernel, float weight, Image& x);
    // Re-solve channel 0 with ten times the weight and subtract the median-filtered
    // difference from outputPlanes[0]. Use after deconvolveChannel ...
    void reduceRinging();
    // ... or after deconvolveChannelRobust.
    void reduceRingingRobust();
    void ringingFromSmoothSolution(Image& smooth);
    // Fills the kernel's transfer function K^, |K^|^2 and the gradient power
    // G unless they are already there for this kernel.
    void prepareKernelTerms(const Image& k);

    Image image;   // working copy of the input, PH x PW after construction (empty when borrowed)
    const Image* source = nullptr;  // the borrowed input, or null
    Image kernel;  // copy of the blur kernel
    Image result;  // merged output planes
    std::unique_ptr<Image[]> inputPlanes;   // null until splitInput()
    std::unique_ptr<Image[]> outputPlanes;  // image.channels empty planes at construction
    int32_t padTop = 0;
    int32_t padBottom = 0;
    int32_t padLeft = 0;
    int32_t padRight = 0;
    int32_t seamRow = 0;  // see TileFrame
    int32_t seamCol = 0;
    bool windowed = false;  // a tile's window: the pads above are its margins to crop
    float weight = 0.0f;
    uint32_t quality = 0;
    std::unique_ptr<imgproc::FFTEngine> engine;

    Image cachedKernel;
    Image cachedKernelSpectrum;  // K^, 2 channels
    Image cachedKernelPower;     // |K^|^2
    Image cachedGradientPower;   // G = |Dx^|^2 + |Dy^|^2
};
