#include "deblur/robust_method.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "deblur/robust_support.h"
#include "imgproc/colour.h"
#include "imgproc/resample.h"

namespace {

using robust::Plane;

// Steps of the pyramid: each level is 1/sqrt(2) of the next finer one, down
// to a kernel of about kCoarsestKernel pixels.
constexpr double kLevelRatio = 0.70710678;
constexpr int kCoarsestKernel = 5;
// The kernel is searched in a window this much larger than asked, so that a
// path whose mass sits off the box centre still fits while it is found.
constexpr double kWindowFactor = 1.5;
// L0 weight of the latent picture's gradients at the start of a level, its
// decay per iteration and floor.
constexpr float kLatentL0 = 0.004f;
constexpr float kLatentDecay = 0.9f;
constexpr float kLatentFloor = 0.0005f;
constexpr float kBetaMax = 1e5f;
// Kernel solve: Tikhonov weight as a share of the latent's gradient energy,
// raised with the picture's noise; samples under kKernelCut of the peak are
// dropped, and islands lighter than kIslandShare of the whole.
constexpr double kKernelWeight = 0.002;
constexpr double kNoiseReference = 0.01;
constexpr float kKernelCut = 0.05f;
// The kernel is solved against the strongest latent gradients only: at
// least kEdgeShare x the kernel's area of them, the bar lowered each iteration.
constexpr double kEdgeShare = 1.0;
constexpr double kEdgeDecay = 1.1;
// Rounds of latent and kernel solve at the asked size after the cut.
constexpr int kFinalRounds = 2;
// Conjugate-gradient steps of each kernel solve.
constexpr int kKernelSteps = 20;
// Chroma's data weight as a share of luminance's.
constexpr float kChromaShare = 0.5f;
constexpr double kIslandShare = 0.1;

bool stopRequested(const RobustHooks& hooks) { return hooks.cancelled && hooks.cancelled(); }

void say(const RobustHooks& hooks, const std::string& line) {
    if (hooks.trace) hooks.trace(line);
}

// Iterations per level of the pyramid, by quality.
int levelIterations(int quality) { return quality >= 3 ? 10 : quality == 2 ? 7 : 5; }

// Largest side of the part of the picture the kernel is estimated on.
int estimationSide(int quality) { return quality >= 3 ? 1200 : quality == 2 ? 900 : 640; }

// x = argmin |k * x - y|^2 + lambda |grad x|_0, by half-quadratic splitting:
//   g = grad x where |grad x|^2 >= lambda / beta, else 0
//   x = F^-1[(conj(K) Y + beta conj(D) G) / (|K|^2 + beta |D|^2)]
// with beta doubling from 2 lambda to kBetaMax.
void latentL0(robust::Fourier& f, const std::vector<float>& kSpec, const std::vector<float>& yNum,
              const Plane& y, float lambda, Plane& x) {
    x = y;
    Plane gx, gy, div;
    std::vector<float> spec;
    const int64_t n = int64_t(f.rows) * f.cols;
    for (float beta = 2.0f * lambda; beta < kBetaMax; beta *= 2.0f) {
        robust::gradients(x, gx, gy);
        const float limit = lambda / beta;
        for (int64_t i = 0; i < n; ++i) {
            if (gx.v[i] * gx.v[i] + gy.v[i] * gy.v[i] < limit) gx.v[i] = gy.v[i] = 0.0f;
        }
        robust::divergenceT(gx, gy, div);
        f.forward(div, spec);
        for (int r = 0; r < f.rows; ++r) {
            for (int c = 0; c < f.cols; ++c) {
                const int64_t i = int64_t(r) * f.cols + c;
                const float den = kSpec[2 * i] * kSpec[2 * i] + kSpec[2 * i + 1] * kSpec[2 * i + 1] +
                                  beta * (f.dx2[c] + f.dy2[r]);
                spec[2 * i] = (yNum[2 * i] + beta * spec[2 * i]) / den;
                spec[2 * i + 1] = (yNum[2 * i + 1] + beta * spec[2 * i + 1]) / den;
            }
        }
        f.inverse(spec, x);
    }
}

// k = argmin sum over d of |d x * k - d y|^2 + gamma |k|^2 over kernels
// inside the kh x kw window, by conjugate gradients from the current kernel.
// The normal matrix is the autocorrelation R of the latent's gradients, so
// each product is a small circular convolution with R cut to the window's
// lags; then the kernel is cleaned and normalised.
void solveKernel(robust::Fourier& f, const RobustHooks& hooks, const Plane& x, const Plane& y, double weight,
                 float& edgeBar, Plane& k) {
    const int kh = k.rows, kw = k.cols;
    Plane xgx, xgy, ygx, ygy;
    robust::gradients(x, xgx, xgy);
    if (edgeBar < 0.0f) {
        // First iteration of the level: the bar that keeps the wanted number of edges.
        std::vector<float> mags(xgx.v.size());
        for (size_t i = 0; i < mags.size(); ++i) mags[i] = xgx.v[i] * xgx.v[i] + xgy.v[i] * xgy.v[i];
        const size_t keep = std::min(mags.size() - 1, size_t(kEdgeShare * kh * kw));
        std::nth_element(mags.begin(), mags.begin() + (mags.size() - 1 - keep), mags.end());
        edgeBar = std::sqrt(mags[mags.size() - 1 - keep]);
    } else {
        edgeBar = float(edgeBar / kEdgeDecay);
    }
    const float bar2 = edgeBar * edgeBar;
    double energy = 0.0;
    for (size_t i = 0; i < xgx.v.size(); ++i) {
        if (xgx.v[i] * xgx.v[i] + xgy.v[i] * xgy.v[i] < bar2) xgx.v[i] = xgy.v[i] = 0.0f;
        energy += double(xgx.v[i]) * xgx.v[i] + double(xgy.v[i]) * xgy.v[i];
    }
    if (!(energy > 1e-12)) {
        // No edge left to learn from: nothing says the picture is blurred.
        std::fill(k.v.begin(), k.v.end(), 0.0f);
        k.at(kh / 2, kw / 2) = 1.0f;
        return;
    }
    robust::gradients(y, ygx, ygy);
    std::vector<float> ax, ay, bx, by;
    f.forward(xgx, ax);
    f.forward(xgy, ay);
    f.forward(ygx, bx);
    f.forward(ygy, by);
    const int64_t n = int64_t(f.rows) * f.cols;
    std::vector<float> cross(2 * n), power(2 * n, 0.0f);
    for (int64_t i = 0; i < n; ++i) {
        // sum over d of conj(A) B, and of |A|^2
        cross[2 * i] = ax[2 * i] * bx[2 * i] + ax[2 * i + 1] * bx[2 * i + 1] + ay[2 * i] * by[2 * i] +
                       ay[2 * i + 1] * by[2 * i + 1];
        cross[2 * i + 1] = ax[2 * i] * bx[2 * i + 1] - ax[2 * i + 1] * bx[2 * i] + ay[2 * i] * by[2 * i + 1] -
                           ay[2 * i + 1] * by[2 * i];
        power[2 * i] = ax[2 * i] * ax[2 * i] + ax[2 * i + 1] * ax[2 * i + 1] + ay[2 * i] * ay[2 * i] +
                       ay[2 * i + 1] * ay[2 * i + 1];
    }
    Plane rhsFull, autoFull;
    f.inverse(cross, rhsFull);
    f.inverse(power, autoFull);
    auto wrap = [](int i, int m) { return ((i % m) + m) % m; };
    // b: the cross-correlation at the window's lags.
    Plane b(kh, kw);
    for (int r = 0; r < kh; ++r) {
        for (int s = 0; s < kw; ++s) b.at(r, s) = rhsFull.at(wrap(r - kh / 2, f.rows), wrap(s - kw / 2, f.cols));
    }
    // R at lags within +-(side - 1), laid out for a circular convolution of size pr x pc.
    const int pr = robust::fastSize(2 * kh - 1), pc = robust::fastSize(2 * kw - 1);
    robust::Fourier small(hooks, pr, pc);
    Plane lagPlane(pr, pc);
    for (int dr = -(kh - 1); dr <= kh - 1; ++dr) {
        for (int dc = -(kw - 1); dc <= kw - 1; ++dc)
            lagPlane.at(wrap(dr, pr), wrap(dc, pc)) = autoFull.at(wrap(dr, f.rows), wrap(dc, f.cols));
    }
    std::vector<float> lagSpec;
    small.forward(lagPlane, lagSpec);
    const float gamma = float(weight * energy);
    Plane padded(pr, pc), product;
    std::vector<float> spec;
    // A p = R (*) p + gamma p on the window
    auto apply = [&](const Plane& p, Plane& out) {
        std::fill(padded.v.begin(), padded.v.end(), 0.0f);
        for (int r = 0; r < kh; ++r) {
            for (int s = 0; s < kw; ++s) padded.at(r, s) = p.at(r, s);
        }
        small.forward(padded, spec);
        for (size_t i = 0; i < spec.size(); i += 2) {
            const float re = spec[i] * lagSpec[i] - spec[i + 1] * lagSpec[i + 1];
            const float im = spec[i] * lagSpec[i + 1] + spec[i + 1] * lagSpec[i];
            spec[i] = re;
            spec[i + 1] = im;
        }
        small.inverse(spec, product);
        out = Plane(kh, kw);
        for (int r = 0; r < kh; ++r) {
            for (int s = 0; s < kw; ++s) out.at(r, s) = product.at(r, s) + gamma * p.at(r, s);
        }
    };
    auto dot = [](const Plane& a, const Plane& c) {
        double sum = 0.0;
        for (size_t i = 0; i < a.v.size(); ++i) sum += double(a.v[i]) * c.v[i];
        return sum;
    };
    Plane ak, res(kh, kw), dir, adir;
    apply(k, ak);
    for (size_t i = 0; i < res.v.size(); ++i) res.v[i] = b.v[i] - ak.v[i];
    dir = res;
    double rr = dot(res, res);
    for (int it = 0; it < kKernelSteps && rr > 0.0; ++it) {
        apply(dir, adir);
        const double alpha = rr / dot(dir, adir);
        for (size_t i = 0; i < k.v.size(); ++i) {
            k.v[i] += float(alpha * dir.v[i]);
            res.v[i] -= float(alpha * adir.v[i]);
        }
        const double next = dot(res, res);
        for (size_t i = 0; i < dir.v.size(); ++i) dir.v[i] = float(res.v[i] + next / rr * dir.v[i]);
        rr = next;
    }
    robust::cleanKernel(k, kKernelCut, kIslandShare);
}

// Rounds of latent update and kernel solve at one level; false when cancelled.
bool refine(robust::Fourier& f, const RobustHooks& hooks, const Plane& yPad, const std::vector<float>& ySpec,
            int rounds, double weight, float& lambda, float& edgeBar, Plane& k) {
    Plane x;
    for (int it = 0; it < rounds; ++it) {
        if (stopRequested(hooks)) return false;
        std::vector<float> kSpec;
        f.kernelSpectrum(k, kSpec);
        std::vector<float> yNum(ySpec.size());
        for (size_t i = 0; i < ySpec.size(); i += 2) {
            // conj(K) Y
            yNum[i] = kSpec[i] * ySpec[i] + kSpec[i + 1] * ySpec[i + 1];
            yNum[i + 1] = kSpec[i] * ySpec[i + 1] - kSpec[i + 1] * ySpec[i];
        }
        latentL0(f, kSpec, yNum, yPad, lambda, x);
        solveKernel(f, hooks, x, yPad, weight, edgeBar, k);
        lambda = std::max(kLatentFloor, lambda * kLatentDecay);
    }
    return true;
}

// Kernel of the next finer level: the coarse one resampled to kh x kw.
Plane growKernel(const Plane& k, int kh, int kw) {
    Image src(k.rows, k.cols, 1);
    std::copy(k.v.begin(), k.v.end(), src.data);
    Image dst;
    resizePlane(src, kh, kw, dst);
    Plane out(kh, kw);
    for (int64_t i = 0; i < int64_t(kh) * kw; ++i) out.v[i] = std::max(0.0f, dst.data[i]);
    robust::normalise(out);
    return out;
}

Plane resizedPlane(const Plane& p, int rows, int cols) {
    if (rows == p.rows && cols == p.cols) return p;
    Image src(p.rows, p.cols, 1);
    std::copy(p.v.begin(), p.v.end(), src.data);
    Image dst;
    resizePlane(src, rows, cols, dst);
    Plane out(rows, cols);
    std::copy(dst.data, dst.data + int64_t(rows) * cols, out.v.begin());
    return out;
}

}  // namespace

double estimateNoiseRobust(const Image& grey) {
    return robust::immerkaerNoise(robust::planeOf(grey, 0));
}

Image estimateKernelRobust(const Image& input, int blurHeight, int blurWidth, int quality,
                           const RobustHooks& hooks) {
    const int kh = std::max(1, blurHeight) | 1;
    const int kw = std::max(1, blurWidth) | 1;
    Plane grey = robust::greyPlane(input);
    // A large picture is estimated on its centre, where the subject usually is.
    const int side = estimationSide(quality);
    if (grey.rows > side || grey.cols > side) {
        const int rows = std::min(grey.rows, side), cols = std::min(grey.cols, side);
        grey = robust::cropPlane(grey, (grey.rows - rows) / 2, (grey.cols - cols) / 2, rows, cols);
    }
    const double noise = robust::immerkaerNoise(grey);
    const double weight = kKernelWeight * (1.0 + (noise / kNoiseReference) * (noise / kNoiseReference));
    say(hooks, "robust: noise " + std::to_string(noise));

    // Search window, kept well inside the picture.
    const int wh = std::min(int(std::lround(kh * kWindowFactor)) | 1, std::max(kh, (grey.rows / 2) | 1));
    const int ww = std::min(int(std::lround(kw * kWindowFactor)) | 1, std::max(kw, (grey.cols / 2) | 1));
    const int longest = std::max(wh, ww);
    int levels = 1;
    while (longest * std::pow(kLevelRatio, levels - 1) > kCoarsestKernel) ++levels;

    Plane k;
    const int iterations = levelIterations(quality);
    std::unique_ptr<robust::Fourier> finest;
    Plane finestY;
    std::vector<float> finestSpec;
    float finestLambda = kLatentL0;
    for (int level = levels - 1; level >= 0; --level) {
        const double scale = std::pow(kLevelRatio, level);
        const int lkh = std::max(3, int(std::lround(wh * scale)) | 1);
        const int lkw = std::max(3, int(std::lround(ww * scale)) | 1);
        const int rows = std::max(lkh + 2, int(std::lround(grey.rows * scale)));
        const int cols = std::max(lkw + 2, int(std::lround(grey.cols * scale)));
        const Plane y = resizedPlane(grey, rows, cols);
        if (k.v.empty()) {
            k = Plane(lkh, lkw);
            k.at(lkh / 2, lkw / 2) = 1.0f;
        } else {
            k = growKernel(k, lkh, lkw);
        }
        // The picture padded so that it wraps smoothly, by a kernel side each way.
        const int padRows = robust::fastSize(rows + 2 * lkh);
        const int padCols = robust::fastSize(cols + 2 * lkw);
        auto fourier = std::make_unique<robust::Fourier>(hooks, padRows, padCols);
        robust::Fourier& f = *fourier;
        const Plane yPad = robust::padSmooth(y, padRows, padCols, lkh, lkw);
        std::vector<float> ySpec;
        f.forward(yPad, ySpec);
        float lambda = kLatentL0;
        float edgeBar = -1.0f;
        if (!refine(f, hooks, yPad, ySpec, iterations, weight, lambda, edgeBar, k)) return Image();
        if (level == 0) {
            finest = std::move(fourier);
            finestY = yPad;
            finestSpec = std::move(ySpec);
            finestLambda = lambda;
        }
        robust::recentre(k);
        say(hooks, "robust: level " + std::to_string(level) + " kernel " + std::to_string(lkh) + "x" +
                       std::to_string(lkw));
    }
    // Cut to the asked size where the mass is, and solve again at that size,
    // so that no stray mass outside the cut pulls the kernel's centre.
    Plane cut = robust::cutToMass(k, kh, kw);
    float edgeBar = -1.0f;
    if (!refine(*finest, hooks, finestY, finestSpec, kFinalRounds, weight, finestLambda, edgeBar, cut))
        return Image();
    robust::recentre(cut);
    Image out(kh, kw, 1);
    std::copy(cut.v.begin(), cut.v.end(), out.data);
    return out;
}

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
