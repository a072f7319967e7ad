#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "imgproc/fft_engine.h"
#include "imgproc/image.h"

// Spectra one solver call derives from its channel and the kernel.
// Plain solver: spectrum = conj(K^) * Y^, kernelPower = |K^|^2, gradientPower = G (real planes).
// Robust solver: spectrum = K^, kernelPower = (|K^|^2, 0), gradientPower = (G, 0) (complex planes).
struct DeconvSpectra {
    Image spectrum;
    Image kernelPower;
    Image gradientPower;
};

// Extends `in` by the four margins, repeating its edge samples (corners repeat
// the corner samples). `out` may be `in`.
void padReplicate(const Image& in, int top, int bottom, int left, int right, Image& out);

// Non-blind deconvolution of one picture with a known kernel.
//
// Usage by the pipeline:
//   Deconvolver d(input, kernel, quality, useCpu, weight);
//   if (d.image.channels == 3) rgbToYCbCr(d.image, d.image);
//   d.splitInput();                       // fills inputPlanes
//   for (c ...) d.deconvolveChannel(d.inputPlanes[c], d.kernel, d.weight, d.outputPlanes[c]);
//   if (dering) d.reduceRinging();        // reduceRingingRobust() with the robust solver
//   mergeChannels(d.outputPlanes.get(), d.image.channels, d.result);
//   crop(d.result, d.padTop, d.padBottom, d.padLeft, d.padRight, d.result); ...
//   Image out = d.copyResult();
class Deconvolver {
public:
    // Copies `input` and `kernel`, extends the copy of the picture by edge
    // replication to PH x PW (multiples of 256 with room for twice the kernel)
    // and creates the FFT engine of that size: "FFTW" when `useCpu`, else
    // "CUFFT". When the registry has no engine of that name (a build without
    // the GPU engine), the FFTW engine is used instead and `engineName` says so.
    Deconvolver(const Image& input, const Image& kernel, uint32_t quality, bool useCpu, float weight);
    ~Deconvolver();
    Deconvolver(const Deconvolver&) = delete;
    Deconvolver& operator=(const Deconvolver&) = delete;

    // Transform side for a picture side and kernel side: the smallest multiple
    // of 256 strictly above size + 2 * kernel - 1.
    static int extendedSize(int size, int kernelSize);

    // A copy of `result` (shape, samples and flag).
    Image copyResult() const;

    // Splits `image` into `inputPlanes`, one 1-channel plane per channel.
    void splitInput();

    // Fills conj(K^)*Y^, |K^|^2 and the gradient power for the plain solver.
    void prepareSpectra(const Image& y, const Image& kernel, DeconvSpectra& spectra);
    // Total-variation deconvolution of one PH x PW plane (half-quadratic
    // splitting with continuation); `x` receives the sharp plane.
    void deconvolveChannel(const Image& y, const Image& kernel, float weight, Image& x);

    // Fills K^, (|K^|^2, 0) and (G, 0) for the robust solver; only the size of `y` is read.
    void prepareRobustSpectra(const Image& y, const Image& kernel, DeconvSpectra& spectra);
    // Deconvolution with a robust (L1-like) data term: nested splitting in
    // which the observation is replaced by a target that ignores large residuals.
    void deconvolveChannelRobust(const Image& y, const Image& kernel, float weight, Image& x);

    // Re-solve channel 0 with ten times the weight and subtract the median-filtered
    // difference from outputPlanes[0]. Use after deconvolveChannel ...
    void reduceRinging();
    // ... or after deconvolveChannelRobust.
    void reduceRingingRobust();

    Image image;   // working copy of the input, PH x PW after construction
    Image kernel;  // copy of the blur kernel
    Image result;  // merged output planes (filled by the pipeline)
    std::unique_ptr<Image[]> inputPlanes;   // null until splitInput()
    std::unique_ptr<Image[]> outputPlanes;  // image.channels empty planes at construction
    int32_t padTop = 0;
    int32_t padBottom = 0;
    int32_t padLeft = 0;
    int32_t padRight = 0;
    float weight = 0.0f;
    uint32_t quality = 0;
    std::unique_ptr<imgproc::FFTEngine> engine;
    std::string engineName;

private:
    void ringingFromSmoothSolution(Image& smooth);
    // Fills the kernel's transfer function K^, |K^|^2 and the gradient power
    // G unless they are already there for this kernel.
    void prepareKernelTerms(const Image& k);

    Image cachedKernel;
    Image cachedKernelSpectrum;  // K^, 2 channels
    Image cachedKernelPower;     // |K^|^2
    Image cachedGradientPower;   // G = |Dx^|^2 + |Dy^|^2
};
