#pragma once

// The Robust method: blind kernel estimation and deconvolution for long,
// off-centre and noisy camera shake. A self-contained pair of entry points
// that the pipeline calls in place of the Standard estimator and deconvolver.
//
// Estimation works on the grey picture, coarse to fine, alternating an L0
// gradient-sparse latent picture (half-quadratic splitting, Fourier solve)
// with a Tikhonov kernel solve in the gradient domain; the kernel is
// estimated inside a window 1.5 times the requested size and cut back to the
// requested size where its mass lies. Deconvolution uses a hyper-Laplacian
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

// Blind kernel estimation. `input` has 1 (grey) or 3 (RGB) channels on 0..1.
// Returns a 1-channel kernel of blurHeight x blurWidth (each raised to odd),
// samples >= 0 summing to 1, its centre pixel the origin. A picture without
// edges gives the centred delta. Cancelled: an empty record.
Image estimateKernelRobust(const Image& input, int blurHeight, int blurWidth, int quality,
                           const RobustHooks& hooks);

// Non-blind deconvolution of the whole picture (1 or 3 channels on 0..1) with
// a 1-channel kernel of odd sides and sum 1. Colour is restored in YCbCr with
// chroma regularised more strongly than luminance. `denoise` weights the
// prior more for noisy pictures; `dering` adds a little prior weight on the
// luminance against ringing. Returns the input's shape, samples in [0, 1];
// cancelled: an empty record.
Image deconvolveRobust(const Image& input, const Image& kernel, int quality, bool denoise, bool dering,
                       const RobustHooks& hooks);

// Noise standard deviation of a 1-channel picture by Immerkaer's fast
// estimate (a Laplacian-difference mask that cancels smooth content).
double estimateNoiseRobust(const Image& grey);
