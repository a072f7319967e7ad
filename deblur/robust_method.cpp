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
// Solves per step of the prior's weight that refill the padding from the
// current estimate blurred by the kernel (0: the padding stays as padded).
constexpr int kFillPasses = 0;

void say(const RobustHooks& hooks, const std::string& line) {
    if (hooks.trace) hooks.trace(line);
}

}  // namespace

Image deconvolveRobust(const Image& input, const Image& kernel, int quality, bool denoise, bool dering,
                       const RobustHooks& hooks) {
    Image work;
    if (input.channels == 3) {
        rgbToYCbCr(input, work);
    } else {
        work = input;
    }
    Plane k(kernel.height, kernel.width);
    std::copy(kernel.data, kernel.data + int64_t(kernel.height) * kernel.width, k.v.begin());

    const Plane first = robust::planeOf(work, 0);
    const double noise = robust::immerkaerNoise(first);
    // Data weight of the hyper-Laplacian solve: lower for noisier pictures.
    robust::PriorSettings settings;
    settings.dataWeight = float(robust::dataWeightFor(noise));
    if (denoise) settings.dataWeight *= 0.25f;
    settings.betaMax = quality >= 3 ? 512.0f : 256.0f;
    say(hooks, "robust: deconvolution noise " + std::to_string(noise) + " weight " +
                   std::to_string(settings.dataWeight));

    const int pad = std::max(kernel.height, kernel.width);
    const int padRows = robust::fastSize(work.height + 2 * pad);
    const int padCols = robust::fastSize(work.width + 2 * pad);
    robust::Fourier f(hooks, padRows, padCols);
    std::vector<float> kSpec;
    f.kernelSpectrum(k, kSpec);

    Image out(work.height, work.width, work.channels);
    out.flag = work.flag;
    for (int c = 0; c < work.channels; ++c) {
        robust::PriorSettings s = settings;
        // Chroma carries little detail and much of the noise: restore it gently.
        if (c > 0) s.dataWeight *= kChromaShare;
                if (c == 0 && dering) s.dataWeight *= 0.8f;
        const Plane plane = c == 0 ? first : robust::planeOf(work, c);
        const Plane yPad = robust::padSmooth(plane, padRows, padCols, pad, pad);
        s.dataTop = pad;
        s.dataLeft = pad;
        s.dataRows = work.height;
        s.dataCols = work.width;
        s.fillPasses = kFillPasses;
        Plane x;
        if (!robust::deconvolveHyperLaplacian(f, kSpec, yPad, s, hooks, x)) return Image();
        for (int r = 0; r < work.height; ++r) {
            for (int col = 0; col < work.width; ++col) out.at(col, r, c) = x.at(r + pad, col + pad);
        }
    }
    Image rgb;
    if (input.channels == 3) {
        yCbCrToRgb(out, rgb);
    } else {
        rgb = std::move(out);
    }
    Image clamped;
    clamp(rgb, clamped, 0.0f, 1.0f);
    clamped.flag = 0;
    return clamped;
}
