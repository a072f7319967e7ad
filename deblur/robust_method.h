#pragma once

// The Robust method's deconvolution, for long, off-centre and noisy camera
// shake (its estimation is the standard estimator with the additions of
// EstimatorOptions). Deconvolution uses a hyper-Laplacian
// gradient prior on a padded picture that wraps smoothly, so the Fourier
// solve leaves clean borders; chroma is restored more gently than luminance.

#include <functional>
#include <memory>
#include <string>

#include "imgproc/fft_engine.h"
#include "imgproc/image.h"

// What the pipeline lends the method.
struct RobustHooks {
    // An FFT engine of a size (rows x cols).
    std::function<std::unique_ptr<imgproc::FFTEngine>(int rows, int cols)> makeEngine;
    // One line of the run's trace; may be empty.
    std::function<void(const std::string&)> trace;
    // Polled between iterations; true stops the work soon. May be empty.
    std::function<bool()> cancelled;
};

// How well a result explains its input: the RMS difference between the
// input's luminance and the result's (clamped to [0, 1]) blurred again by the
// kernel, inside a border of half the kernel, and the input's noise level
// (Immerkaer's estimate on the luminance).
struct RobustFit {
    double residual = 0.0;
    double noise = 0.0;
};
// Whether a result explains its input as a right kernel's does: a residual of
// at most 0.01 + 2 x the noise level. A wrong kernel's result lies outside
// [0, 1] almost everywhere, and clamped it does not blur back to the input.
bool fitsTheInput(const RobustFit& fit);

// Non-blind deconvolution of the whole picture (1 or 3 channels on 0..1) with
// a 1-channel kernel of odd sides and sum 1. Colour is restored in YCbCr with
// chroma regularised more strongly than luminance. `denoise` weights the
// prior more for noisy pictures; `dering` adds a little prior weight on the
// luminance against ringing. Returns the input's shape, samples in [0, 1];
// cancelled: an empty record. With `fit`, measures how well the result
// explains the input. `estimatedKernel`: the kernel was estimated from the
// picture, not given; its errors blur back as extra misfit, and the solve's
// prior is set for them (a less sparse interior exponent, chroma restored
// more firmly, the prior's weight carried one step further).
Image deconvolveRobust(const Image& input, const Image& kernel, int quality, bool denoise, bool dering,
                       const RobustHooks& hooks, RobustFit* fit = nullptr, bool estimatedKernel = false);
