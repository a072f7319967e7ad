#include "deblur/robust_method.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "deblur/robust_support.h"
#include "imgproc/colour.h"

namespace {

using robust::Plane;

// Chroma's data weight as a share of luminance's.
constexpr float kChromaShare = 0.5f;
// For an estimated kernel: the interior's prior exponent, chroma's share and
// the prior's last weight (six steps of 4 instead of five). Blind on the
// shake set's photographs, the three together raise every kernel's mean
// gain (+4.57 -> +4.70 dB; on the held-out paths +4.25 -> +4.38) and Levin
// stays at 30.4 dB; the pictures whose kernel is furthest off gain nothing
// (-0.12 to 0.00 dB), and on drawn scenes of flat patches the plain settings
// restore closer. With the true kernel the exponent and chroma's
// share would lift the shake set's PSNR by 0.4 to 0.5 dB but raise the
// edges' error against the interior's by 0.03 to 0.08 (the last weight alone
// lowers it), so a given kernel keeps 2/3, 0.5 and 256. From an exponent of
// 0.85 on, one picture ends with a wrong kernel below its input.
constexpr float kEstimatedAlpha = 0.75f;
constexpr float kEstimatedChromaShare = 0.8f;
constexpr float kEstimatedBetaMax = 1024.0f;
// For an estimated kernel the luminance's data are weighed again each step by
// their residual (PriorSettings::outlierScale), on a scale of this many
// times the noise level (at least kOutlierNoiseFloor): the kernel's errors
// leave residuals along strong edges well above the noise. Blind on Levin
// (noise about 0.002) 30.42 -> 30.51 dB, every picture as good or better; on
// the shake sets (noise 0.0066 in the luminance) within 0.02 dB a kernel
// group. 6 x gave Levin 30.53 and 10 or 12 x 30.48-30.49.
constexpr double kOutlierNoiseShare = 8.0;
constexpr double kOutlierNoiseFloor = 0.001;
// Conjugate-gradient steps per step of the prior's weight that solve the
// luminance on its observed samples alone, the padding left free: with the
// known kernel, the error along the edges of the shake set's pictures falls
// from 1.23-1.73 to 1.08-1.64 times the interior's. Each step after the first
// carries the last one's on from its estimate and residual (see
// PriorSettings::carriedSolves): four such steps gave the known-kernel PSNR
// and border of one refill of the padding, a padded solve and three steps,
// for two transforms a step fewer; three gave 0.02 to 0.11 dB less. Chroma
// gains 0.01 in the border from them and stays padded.
constexpr int kCarriedSolves = 4;
// The luminance's prior exponent on the observed samples that send less than
// kEdgeShare of their light onto observed samples (2/3 elsewhere). With the
// known kernel on the shake set: border / interior 1.07 1.08 1.13 1.40 1.21
// 1.63 -> 1.05 1.07 1.11 1.39 1.18 1.61 and 0.00 to 0.07 dB more on every
// kernel; on the held-out paths 0.00 to 0.05 dB more and the borders 0.00 to
// 0.03 lower. 0.8 and 1.0 did alike; 1.2 and above raised kernel 6's border
// and lowered its PSNR, and so did the padding's samples taken in as well.
constexpr float kEdgeAlpha = 0.9f;
constexpr float kEdgeShare = 0.97f;
// A right kernel's result blurs back to its input within this RMS plus
// kFitNoiseFactor x the noise level (the prior takes out noise and a little
// texture); measured at most 0.0056 on clean real captures and 0.0112 on
// pictures with noise of 0.0067 in their luminance. Grossly wrong kernels on
// the same pictures gave 0.03 to 0.2.
constexpr double kFitBase = 0.01;
constexpr double kFitNoiseFactor = 2.0;

void say(const RobustHooks& hooks, const std::string& line) {
    if (hooks.trace) hooks.trace(line);
}

}  // namespace

bool fitsTheInput(const RobustFit& fit) { return !(fit.residual > kFitBase + kFitNoiseFactor * fit.noise); }

Image deconvolveRobust(const Image& input, const Image& kernel, int quality, bool denoise, bool dering,
                       const RobustHooks& hooks, RobustFit* fit, bool estimatedKernel) {
    Image work;
    if (input.channels == 3) {
        rgbToYCbCr(input, work);
    } else {
        work = input;
    }
    Plane k(kernel.height, kernel.width);
    std::copy(kernel.data, kernel.data + int64_t(kernel.height) * kernel.width, k.v.begin());

    Plane first = robust::planeOf(work, 0);
    const double noise = robust::immerkaerNoise(first);
    // Data weight of the hyper-Laplacian solve: lower for noisier pictures.
    robust::PriorSettings settings;
    settings.dataWeight = float(robust::dataWeightFor(noise));
    if (denoise) settings.dataWeight *= 0.25f;
    settings.betaMax = quality >= 3 ? 512.0f : 256.0f;
    float chromaShare = kChromaShare;
    if (estimatedKernel) {
        settings.alpha = kEstimatedAlpha;
        settings.betaMax = kEstimatedBetaMax;
        chromaShare = kEstimatedChromaShare;
    }
    say(hooks, "robust: deconvolution noise " + std::to_string(noise) + " weight " +
                   std::to_string(settings.dataWeight));

    const int pad = std::max(kernel.height, kernel.width);
    // Even sizes of small factors: a side of 875 (5^3 7) made every
    // transform of a 1000 x 800 picture about 1.5 x as slow as 900.
    const int padRows = robust::fastEvenSize(work.height + 2 * pad);
    const int padCols = robust::fastEvenSize(work.width + 2 * pad);
    std::vector<Image> restored(size_t(work.channels));
    {
        robust::Fourier f(hooks, padRows, padCols);
        std::vector<float> kSpec;
        f.kernelSpectrum(k, kSpec);
        for (int c = 0; c < work.channels; ++c) {
            robust::PriorSettings s = settings;
            // Chroma carries little detail and much of the noise: restore it gently.
            if (c > 0) s.dataWeight *= chromaShare;
            if (c == 0 && dering) s.dataWeight *= 0.8f;
            Plane yPad;
            if (c == 0) {
                yPad = robust::padSmooth(first, padRows, padCols, pad, pad);
                Plane().v.swap(first.v);
            } else {
                yPad = robust::padSmooth(robust::planeOf(work, c), padRows, padCols, pad, pad);
            }
            s.dataTop = pad;
            s.dataLeft = pad;
            s.dataRows = work.height;
            s.dataCols = work.width;
            // Luminance carries the detail that the border band would streak.
            s.carriedSolves = c == 0 ? kCarriedSolves : 0;
            if (c == 0 && estimatedKernel)
                s.outlierScale = float(kOutlierNoiseShare * std::max(noise, kOutlierNoiseFloor));
            if (c == 0) {
                s.edgeAlpha = kEdgeAlpha;
                s.edgeShare = kEdgeShare;
            }
            Plane x;
            if (!robust::deconvolveHyperLaplacian(f, kSpec, yPad, s, hooks, x)) return Image();
            // How well the luminance blurs back, on the padded planes at hand.
            if (c == 0 && fit)
                fit->residual = robust::reblurResidual(f, kSpec, x, yPad, pad, pad, work.height, work.width,
                                                       kernel.height, kernel.width);
            Image& out = restored[size_t(c)];
            out = Image(work.height, work.width, 1);
            for (int r = 0; r < work.height; ++r) {
                const auto row = x.v.begin() + (int64_t(r + pad) * padCols + pad);
                std::copy(row, row + work.width, out.data + int64_t(r) * work.width);
            }
        }
    }
    if (fit) fit->noise = noise;
    work.release();
    // Back to RGB (from luminance and chroma) and into [0, 1], in one pass.
    Image result;
    mergeToRgb(restored.data(), int(restored.size()), 0.0f, 1.0f, result);
    result.flag = 0;
    return result;
}
