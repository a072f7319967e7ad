#pragma once

#include <cstdint>
#include <memory>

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

// Non-blind deconvolution of one picture with a known kernel.
class Deconvolver {
public:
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

    Image image;   // working copy of the input, PH x PW after construction
    Image kernel;  // copy of the blur kernel
    Image result;  // merged output planes
    std::unique_ptr<Image[]> inputPlanes;   // null until splitInput()
    std::unique_ptr<Image[]> outputPlanes;  // image.channels empty planes at construction
    int32_t padTop = 0;
    int32_t padBottom = 0;
    int32_t padLeft = 0;
    int32_t padRight = 0;
    float weight = 0.0f;
    uint32_t quality = 0;
    std::unique_ptr<imgproc::FFTEngine> engine;

    Image cachedKernel;
    Image cachedKernelSpectrum;  // K^, 2 channels
    Image cachedKernelPower;     // |K^|^2
    Image cachedGradientPower;   // G = |Dx^|^2 + |Dy^|^2
};
