#include "deblur/deconvolver.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "deblur/convolve_fftw.h"
#include "deblur/median_filter.h"
#include "imgproc/colour.h"

namespace {

// Transform sizes are multiples of 256 with room for twice the kernel:
// the smallest multiple strictly above size + 2 * kernel - 1.
int extendedSize(int size, int kernelSize) { return ((size + 2 * kernelSize - 1) / 256 + 1) * 256; }

// Keeps the sign of a and lowers its magnitude by thr, stopping at 0.
inline float shrink(float a, float thr) {
    const float m = std::max(std::fabs(a) - thr, 0.0f);
    return a > 0.0f ? m : (a < 0.0f ? -m : 0.0f);
}

// G = |Dx^|^2 + |Dy^|^2 for the forward-difference filters at the engine's size.
Image gradientPowerOf(imgproc::FFTEngine& engine) {
    const int rows = engine.rows, cols = engine.cols;
    const int64_t n = int64_t(rows) * cols;
    // Filters (1, -1) laid out circularly: -1 at the origin, 1 in the last column (row).
    Image dx(rows, cols, 1);
    std::fill(dx.data, dx.data + n, 0.0f);
    dx.data[0] = -1.0f;
    dx.data[cols - 1] = 1.0f;
    Image dy(rows, cols, 1);
    std::fill(dy.data, dy.data + n, 0.0f);
    dy.data[0] = -1.0f;
    dy.data[int64_t(rows - 1) * cols] = 1.0f;
    engine.forward(dx, dx);
    engine.forward(dy, dy);
    Image g(rows, cols, 1);
    for (int64_t i = 0; i < n; ++i) {
        const float* a = dx.data + 2 * i;
        const float* b = dy.data + 2 * i;
        g.data[i] = a[0] * a[0] + a[1] * a[1] + b[0] * b[0] + b[1] * b[1];
    }
    return g;
}

// Forward differences of x, shrunk by thr, into vx and vy.
void shrinkGradients(const Image& x, float thr, Image& vx, Image& vy) {
    const int w = x.width, h = x.height;
    for (int row = 0; row < h; ++row) {
        const float* cur = x.data + int64_t(row) * w;
        const float* below = x.data + int64_t(std::min(row + 1, h - 1)) * w;
        float* ox = vx.data + int64_t(row) * w;
        float* oy = vy.data + int64_t(row) * w;
        for (int col = 0; col < w; ++col) {
            const float ax = cur[std::min(col + 1, w - 1)] - cur[col];
            const float ay = below[col] - cur[col];
            ox[col] = shrink(ax, thr);
            oy[col] = shrink(ay, thr);
        }
    }
}

// f = -(backward x-difference of vx) - (backward y-difference of vy), a real plane.
void negativeDivergence(const Image& vx, const Image& vy, Image& f) {
    const int w = vx.width, h = vx.height;
    for (int row = 0; row < h; ++row) {
        const float* px = vx.data + int64_t(row) * w;
        const float* py = vy.data + int64_t(row) * w;
        const float* pyAbove = vy.data + int64_t(std::max(row - 1, 0)) * w;
        float* out = f.data + int64_t(row) * w;
        for (int col = 0; col < w; ++col) {
            const float bx = px[col] - px[std::max(col - 1, 0)];
            const float by = py[col] - pyAbove[col];
            out[col] = -bx - by;
        }
    }
}

}  // namespace

void padReplicate(const Image& in, int top, int bottom, int left, int right, Image& out) {
    const int w = in.width, h = in.height, ch = in.channels;
    const int newWidth = w + left + right;
    const int newHeight = h + top + bottom;
    Image result(newHeight, newWidth, ch);
    for (int y = 0; y < newHeight; ++y) {
        const int sy = std::min(std::max(y - top, 0), h - 1);
        const float* src = in.data + int64_t(sy) * w * ch;
        float* dst = result.data + int64_t(y) * newWidth * ch;
        for (int x = 0; x < newWidth; ++x) {
            const int sx = std::min(std::max(x - left, 0), w - 1);
            for (int c = 0; c < ch; ++c) dst[int64_t(x) * ch + c] = src[int64_t(sx) * ch + c];
        }
    }
    out = std::move(result);
}

Deconvolver::Deconvolver(const Image& input, const Image& kernel_, uint32_t quality_, bool useCpu,
                         float weight_)
    : image(input),
      kernel(kernel_),
      outputPlanes(std::make_unique<Image[]>(size_t(std::max(input.channels, 0)))),
      weight(weight_),
      quality(quality_) {
    const int w = input.width, h = input.height;
    const int rows = extendedSize(h, kernel_.height);
    const int cols = extendedSize(w, kernel_.width);
    padTop = (rows - h) / 2;
    padBottom = rows - h - padTop;
    padLeft = (cols - w) / 2;
    padRight = cols - w - padLeft;
    padReplicate(image, padTop, padBottom, padLeft, padRight, image);
    engineName = useCpu ? "FFTW" : "CUFFT";
    auto& registry = imgproc::EngineRegistry::instance();
    engine.reset(registry.createEngine(engineName, rows, cols));
    if (!engine && engineName != "FFTW") {
        // No GPU engine to be had (a build without it, or no usable device):
        // do the transforms on the CPU rather than keep a null engine.
        engineName = "FFTW";
        engine.reset(registry.createEngine(engineName, rows, cols));
    }
}

Deconvolver::~Deconvolver() {
    engine.reset();
    engineName.clear();
}

Image Deconvolver::copyResult() const { return Image(result); }

void Deconvolver::splitInput() {
    Image* planes = nullptr;
    splitChannels(image, planes);
    inputPlanes.reset(planes);
}

void Deconvolver::prepareSpectra(const Image& y, const Image& k, DeconvSpectra& spectra) {
    const int rows = engine->rows, cols = engine->cols;
    const int64_t n = int64_t(rows) * cols;
    Image kHat;
    engine->kernelSpectrum(k, kHat);
    Image yHat;
    engine->forward(y, yHat);
    Image spectrum(rows, cols, 2);
    Image kernelPower(rows, cols, 1);
    for (int64_t i = 0; i < n; ++i) {
        const float kr = kHat.data[2 * i], ki = kHat.data[2 * i + 1];
        const float yr = yHat.data[2 * i], yi = yHat.data[2 * i + 1];
        // spectrum = conj(K^) * Y^, kernelPower = |K^|^2
        spectrum.data[2 * i] = kr * yr + ki * yi;
        spectrum.data[2 * i + 1] = kr * yi - ki * yr;
        kernelPower.data[i] = kr * kr + ki * ki;
    }
    spectra.spectrum = std::move(spectrum);
    spectra.kernelPower = std::move(kernelPower);
    spectra.gradientPower = gradientPowerOf(*engine);
}

void Deconvolver::deconvolveChannel(const Image& y, const Image& k, float w, Image& x) {
    if (!engine) {
        y.copyTo(x);
        return;
    }
    // Continuation factor of beta: larger steps at lower quality, never below 2.
    const float d = 3.2f - 0.4f * float(quality);
    const float q = d > 2.0f ? d : 2.0f;
    float g = 1.0f / w;  // g = 1 / beta
    DeconvSpectra s;
    prepareSpectra(y, k, s);
    y.copyTo(x);
    const int rows = y.height, cols = y.width;
    const int64_t n = int64_t(rows) * cols;
    Image denom(rows, cols, 1);
    Image vx(rows, cols, 1);
    Image vy(rows, cols, 1);
    Image div(rows, cols, 1);
    Image divHat;
    Image update(rows, cols, 2);
    while (g >= 0.01) {
        const float thr = g * w;
        const float beta = 1.0f / g;
        // E = beta * G + |K^|^2
        for (int64_t i = 0; i < n; ++i) denom.data[i] = s.gradientPower.data[i] * beta + s.kernelPower.data[i];
        // v = shrink(grad x, w / beta)
        shrinkGradients(x, thr, vx, vy);
        // F = FFT(-div v), div by backward differences
        negativeDivergence(vx, vy, div);
        engine->forward(div, divHat);
        // U = (beta * F + conj(K^) Y^) / E
        for (int64_t i = 0; i < n; ++i) {
            const float e = denom.data[i];
            update.data[2 * i] = (divHat.data[2 * i] * beta + s.spectrum.data[2 * i]) / e;
            update.data[2 * i + 1] = (divHat.data[2 * i + 1] * beta + s.spectrum.data[2 * i + 1]) / e;
        }
        // x = Re(IFFT(U))
        engine->inverse(update, x, true, true);
        g = g / q;
    }
}

void Deconvolver::prepareRobustSpectra(const Image& y, const Image& k, DeconvSpectra& spectra) {
    (void)y;  // the engine already has the plane's size
    const int rows = engine->rows, cols = engine->cols;
    const int64_t n = int64_t(rows) * cols;
    engine->kernelSpectrum(k, spectra.spectrum);
    const Image g = gradientPowerOf(*engine);
    Image kernelPower(rows, cols, 2);
    Image gradientPower(rows, cols, 2);
    for (int64_t i = 0; i < n; ++i) {
        const float kr = spectra.spectrum.data[2 * i], ki = spectra.spectrum.data[2 * i + 1];
        kernelPower.data[2 * i] = kr * kr + ki * ki;
        kernelPower.data[2 * i + 1] = 0.0f;
        gradientPower.data[2 * i] = g.data[i];
        gradientPower.data[2 * i + 1] = 0.0f;
    }
    spectra.kernelPower = std::move(kernelPower);
    spectra.gradientPower = std::move(gradientPower);
}

void Deconvolver::deconvolveChannelRobust(const Image& y, const Image& k, float w, Image& x) {
    if (!engine) {
        y.copyTo(x);
        return;
    }
    constexpr float kEpsilon = 1.1920929e-7f;  // 2^-23: P may be 0 where the kernel passes nothing
    float t = 1.0f;                            // data threshold
    y.copyTo(x);
    DeconvSpectra s;
    prepareRobustSpectra(y, k, s);
    const int rows = y.height, cols = y.width;
    const int64_t n = int64_t(rows) * cols;
    Image reblurred;
    Image target(rows, cols, 1);
    Image targetHat;
    Image m(rows, cols, 2);
    Image denom(rows, cols, 1);
    Image vx(rows, cols, 1);
    Image vy(rows, cols, 1);
    Image div(rows, cols, 1);
    Image divHat;
    Image update(rows, cols, 2);
    do {
        float b = 1.0f / w;  // b = 1 / beta
        convolveFFTW(x, k, reblurred);
        // z = y + shrink(k * x - y, t)
        for (int64_t i = 0; i < n; ++i) target.data[i] = y.data[i] + shrink(reblurred.data[i] - y.data[i], t);
        engine->forward(target, targetHat);
        // M = conj(K^) * Z^
        for (int64_t i = 0; i < n; ++i) {
            const float kr = s.spectrum.data[2 * i], ki = s.spectrum.data[2 * i + 1];
            const float zr = targetHat.data[2 * i], zi = targetHat.data[2 * i + 1];
            m.data[2 * i] = kr * zr + ki * zi;
            m.data[2 * i + 1] = kr * zi - ki * zr;
        }
        if (b > 0.01f) {
            do {
                const float thr = b * w;
                const float rho = t / b;
                // P = |K^|^2 + rho * G (its imaginary part stays 0)
                for (int64_t i = 0; i < n; ++i)
                    denom.data[i] = s.kernelPower.data[2 * i] + rho * s.gradientPower.data[2 * i];
                // v = shrink(grad x, b * w)
                shrinkGradients(x, thr, vx, vy);
                // V = FFT(-div v)
                negativeDivergence(vx, vy, div);
                engine->forward(div, divHat);
                // U = (rho * V + M) / (Re P + eps)
                for (int64_t i = 0; i < n; ++i) {
                    const float p = denom.data[i] + kEpsilon;
                    update.data[2 * i] = (divHat.data[2 * i] * rho + m.data[2 * i]) / p;
                    update.data[2 * i + 1] = (divHat.data[2 * i + 1] * rho + m.data[2 * i + 1]) / p;
                }
                // x = Re(IFFT(U))
                engine->inverse(update, x, true, true);
                b = b * 0.5f;
            } while (b > 0.01f && 1.0 / double(b) / double(w) < 1024.0);
        }
        t = t / 3.0f;
    } while (t > 0.01f);
}

void Deconvolver::ringingFromSmoothSolution(Image& smooth) {
    Image& x0 = outputPlanes[0];
    const int64_t n = int64_t(x0.width) * x0.height;
    Image u(x0.height, x0.width, 1);
    // u = clamp((x0 - s + 1) / 2, 0, 1)
    for (int64_t i = 0; i < n; ++i) u.data[i] = ((x0.data[i] - smooth.data[i]) + 1.0f) / 2.0f;
    smooth.release();
    clamp(u, u, 0.0f, 1.0f);
    medianFilter(u, u);
    Image corrected(x0.height, x0.width, 1);
    // x0 = x0 - (2 * median(u) - 1)
    for (int64_t i = 0; i < n; ++i) corrected.data[i] = x0.data[i] - (u.data[i] * 2.0f + (-1.0f));
    x0 = std::move(corrected);
}

void Deconvolver::reduceRinging() {
    Image smooth;
    deconvolveChannel(inputPlanes[0], kernel, 10.0f * weight, smooth);
    ringingFromSmoothSolution(smooth);
}

void Deconvolver::reduceRingingRobust() {
    Image smooth;
    deconvolveChannelRobust(inputPlanes[0], kernel, 10.0f * weight, smooth);
    ringingFromSmoothSolution(smooth);
}
