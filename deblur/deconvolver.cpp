#include "deblur/deconvolver.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "deblur/convolve_fftw.h"
#include "deblur/engine_choice.h"
#include "deblur/median_filter.h"
#include "deblur/pipeline.h"
#include "deblur/trace.h"
#include "imgproc/colour.h"
#include "imgproc/fft_tuning.h"
#include "imgproc/parallel.h"

namespace {


// Keeps the sign of a and lowers its magnitude by thr, stopping at 0.
inline float shrink(float a, float thr) {
    const float m = std::max(std::fabs(a) - thr, 0.0f);
    return a > 0.0f ? m : (a < 0.0f ? -m : 0.0f);
}

// G = |Dx^|^2 + |Dy^|^2 for the forward-difference filters at the engine's
// size, on the half spectrum.
Image gradientPowerOf(imgproc::FFTEngine& engine) {
    const int rows = engine.rows, half = engine.halfCols();
    const std::vector<double> across = imgproc::differencePower(engine.cols, half);
    const std::vector<double> down = imgproc::differencePower(rows, rows);
    Image g(rows, half, 1);
#pragma omp parallel for schedule(static) if (int64_t(rows) * half >= kParallelSamples)
    for (int r = 0; r < rows; ++r) {
        const float py = float(down[size_t(r)]);
        float* out = g.data + int64_t(r) * half;
        for (int c = 0; c < half; ++c) out[c] = float(across[size_t(c)]) + py;
    }
    return g;
}

// One row of v = shrink(grad x, thr): vx(col) from x(col + 1) - x(col) (0 in
// the last column), vy(col) from x(row + 1, col) - x(row, col) (0 in the last row).
void shrinkRowX(const float* cur, int w, float thr, float* vx) {
    for (int col = 0; col < w - 1; ++col) vx[col] = shrink(cur[col + 1] - cur[col], thr);
    vx[w - 1] = shrink(cur[w - 1] - cur[w - 1], thr);
}

void shrinkRowY(const Image& x, int row, float thr, float* vy) {
    const int w = x.width, h = x.height;
    const float* cur = x.data + int64_t(row) * w;
    const float* below = x.data + int64_t(std::min(row + 1, h - 1)) * w;
    for (int col = 0; col < w; ++col) vy[col] = shrink(below[col] - cur[col], thr);
}

// f = -(backward x-difference of vx) - (backward y-difference of vy) with
// v = shrink(grad x, thr), a real plane of x's size, ready for the forward
// transform. v is made one row at a time and
// never stored whole; each thread keeps the row above its current one.
// A seam row (column) s > 0 is treated like the plane's first row (column):
// no difference is taken across it, as the whole plane takes none across
// its edges (a tile's window may hold the whole plane's edge inside).
void shrunkNegativeDivergence(const Image& x, float thr, Image& f, int seamRow = 0, int seamCol = 0) {
    const int w = x.width, h = x.height;
    const bool colSeam = seamCol > 0 && seamCol < w;
#pragma omp parallel if (int64_t(w) * h >= kParallelSamples)
    {
        const int threads = omp_get_num_threads(), thread = omp_get_thread_num();
        const int first = int(int64_t(h) * thread / threads);
        const int last = int(int64_t(h) * (thread + 1) / threads);
        std::vector<float> vx(size_t(std::max(w, 1))), vy(size_t(std::max(w, 1))), vyAbove(size_t(std::max(w, 1)));
        if (first > 0 && first < last) shrinkRowY(x, first - 1, thr, vyAbove.data());
        for (int row = first; row < last; ++row) {
            shrinkRowX(x.data + int64_t(row) * w, w, thr, vx.data());
            shrinkRowY(x, row, thr, vy.data());
            if (colSeam) vx[size_t(seamCol) - 1] = 0.0f;
            if (seamRow > 0 && row == seamRow - 1) std::fill(vy.begin(), vy.end(), 0.0f);
            // The first row's backward difference reads the row itself.
            const float* above = row == 0 || (seamRow > 0 && row == seamRow) ? vy.data() : vyAbove.data();
            float* out = f.data + int64_t(row) * w;
            {
                const float bx = vx[0] - vx[0];
                const float by = vy[0] - above[0];
                out[0] = -bx - by;
            }
            for (int col = 1; col < w; ++col) {
                const float bx = vx[size_t(col)] - vx[size_t(col) - 1];
                const float by = vy[size_t(col)] - above[col];
                out[col] = -bx - by;
            }
            if (colSeam) {
                const float bx = vx[size_t(seamCol)] - vx[size_t(seamCol)];
                const float by = vy[size_t(seamCol)] - above[seamCol];
                out[seamCol] = -bx - by;
            }
            vyAbove.swap(vy);
        }
    }
}

// Channel c of `picture` (as luminance and chroma when it has 3 channels,
// exactly as rgbToYCbCr makes them) extended by the four margins like
// padReplicate.
Image paddedChannel(const Image& picture, int c, int top, int bottom, int left, int right) {
    const int w = picture.width, h = picture.height, ch = picture.channels;
    const int width = w + left + right, height = h + top + bottom;
    Image plane(height, width, 1);
    // Converted a band of rows at a time, so that only the band is held twice.
    const int bandRows = std::max(1, int((int64_t(1) << 20) / std::max(w, 1)));
    Image band;
    for (int first = 0; first < h; first += bandRows) {
        const int rows = std::min(bandRows, h - first);
        crop(picture, first, h - first - rows, 0, 0, band);
        if (ch == 3) rgbToYCbCr(band, band);
#pragma omp parallel for schedule(static) if (int64_t(rows) * width >= kParallelSamples)
        for (int r = 0; r < rows; ++r) {
            const float* src = band.data + int64_t(r) * w * ch + c;
            float* dst = plane.data + int64_t(top + first + r) * width;
            for (int x = 0; x < left; ++x) dst[x] = src[0];
            for (int x = 0; x < w; ++x) dst[left + x] = src[int64_t(x) * ch];
            for (int x = left + w; x < width; ++x) dst[x] = src[int64_t(w - 1) * ch];
        }
    }
    // The margins above and below repeat the first and last rows.
    const float* firstRow = plane.data + int64_t(top) * width;
    const float* lastRow = plane.data + int64_t(top + h - 1) * width;
    for (int y = 0; y < top; ++y) std::copy(firstRow, firstRow + width, plane.data + int64_t(y) * width);
    for (int y = top + h; y < height; ++y) std::copy(lastRow, lastRow + width, plane.data + int64_t(y) * width);
    return plane;
}

// k * x with zero boundary, as convolveFFTW; a seam row (column) s > 0 is
// a boundary too: the parts on either side are convolved on their own, as
// the whole plane is at its edges.
void reblur(const Image& x, const Image& k, int seamRow, int seamCol, Image& out) {
    const int h = x.height, w = x.width;
    const bool rowSeam = seamRow > 0 && seamRow < h, colSeam = seamCol > 0 && seamCol < w;
    if (!rowSeam && !colSeam) {
        convolveFFTW(x, k, out);
        return;
    }
    const int rowCuts[] = {0, rowSeam ? seamRow : h, h};
    const int colCuts[] = {0, colSeam ? seamCol : w, w};
    Image result(h, w, x.channels);
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
            const int top = rowCuts[i], bottom = rowCuts[i + 1], left = colCuts[j], right = colCuts[j + 1];
            if (bottom <= top || right <= left) continue;
            Image part, blurred;
            crop(x, top, h - bottom, left, w - right, part);
            convolveFFTW(part, k, blurred);
            const size_t rowFloats = size_t(right - left) * size_t(x.channels);
            for (int r = top; r < bottom; ++r)
                std::memcpy(result.data + (int64_t(r) * w + left) * x.channels,
                            blurred.data + int64_t(r - top) * blurred.width * x.channels, rowFloats * sizeof(float));
        }
    }
    out = std::move(result);
}

}  // namespace

void padReplicate(const Image& in, int top, int bottom, int left, int right, Image& out) {
    const int w = in.width, h = in.height, ch = in.channels;
    const int newWidth = w + left + right;
    const int newHeight = h + top + bottom;
    Image result(newHeight, newWidth, ch);
#pragma omp parallel for schedule(static) if (int64_t(newHeight) * newWidth >= kParallelSamples)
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

// Transform sizes are multiples of 256 with room for twice the kernel.
int Deconvolver::extendedSize(int size, int kernelSize) { return ((size + 2 * kernelSize - 1) / 256 + 1) * 256; }

Deconvolver::Deconvolver(const Image& input, const Image& kernel_, uint32_t quality_, bool useCpu,
                         float weight_)
    : Deconvolver(input, kernel_, quality_, useCpu, weight_, false, nullptr, false) {}

Deconvolver::Deconvolver(const Image& input, const Image& kernel_, uint32_t quality_, bool useCpu,
                         float weight_, bool keepSamples, const TileFrame* frame, bool borrowInput)
    : image(borrowInput ? Image() : input),
      source(borrowInput ? &input : nullptr),
      kernel(kernel_),
      outputPlanes(std::make_unique<Image[]>(size_t(std::max(input.channels, 0)))),
      weight(weight_),
      quality(quality_) {
    // The planes kept from the estimation have the level sizes: only those
    // with room to grow into ours stay.
    if (!keepSamples) releaseKeptSamples();
    const int w = input.width, h = input.height;
    if (frame) {
        // A tile's window is already extended.
        padTop = frame->cropTop;
        padBottom = frame->cropBottom;
        padLeft = frame->cropLeft;
        padRight = frame->cropRight;
        seamRow = frame->seamRow;
        seamCol = frame->seamCol;
        windowed = true;
        engine = makeFFTEngine(useCpu, h, w);
    } else {
        const int rows = extendedSize(h, kernel_.height);
        const int cols = extendedSize(w, kernel_.width);
        padTop = (rows - h) / 2;
        padBottom = rows - h - padTop;
        padLeft = (cols - w) / 2;
        padRight = cols - w - padLeft;
        if (!source) padReplicate(image, padTop, padBottom, padLeft, padRight, image);
        engine = makeFFTEngine(useCpu, rows, cols);
    }
}

Deconvolver::~Deconvolver() = default;

Image Deconvolver::copyResult() const { return Image(result); }

void Deconvolver::splitInput() {
    Image* planes = nullptr;
    splitChannels(image, planes);
    inputPlanes.reset(planes);
}

void Deconvolver::prepareKernelTerms(const Image& k) {
    const bool same = cachedKernel.data && cachedKernel.width == k.width && cachedKernel.height == k.height &&
                      cachedKernel.channels == k.channels &&
                      std::memcmp(cachedKernel.data, k.data, size_t(k.sampleCount()) * sizeof(float)) == 0;
    if (same) return;
    const int rows = engine->rows;
    const int64_t n = int64_t(rows) * engine->halfCols();
    engine->kernelSpectrumReal(k, cachedKernelSpectrum);
    Image power(rows, engine->halfCols(), 1);
    const float* kh = cachedKernelSpectrum.data;
    // |K^|^2
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
    for (int64_t i = 0; i < n; ++i) power.data[i] = kh[2 * i] * kh[2 * i] + kh[2 * i + 1] * kh[2 * i + 1];
    cachedKernelPower = std::move(power);
    // G depends only on the size, which every channel shares.
    if (!cachedGradientPower.data) cachedGradientPower = gradientPowerOf(*engine);
    k.copyTo(cachedKernel);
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
    // K^, |K^|^2 and G are the same for every channel; only Y^ is new.
    prepareKernelTerms(k);
    const int rows = y.height, cols = y.width;
    // Element-wise steps run on the half spectrum.
    const int64_t n = int64_t(rows) * engine->halfCols();
    Image spectrum;
    engine->forwardReal(y, spectrum);
    const float* kh = cachedKernelSpectrum.data;
    // spectrum = conj(K^) * Y^, in place
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
    for (int64_t i = 0; i < n; ++i) {
        const float kr = kh[2 * i], ki = kh[2 * i + 1];
        const float yr = spectrum.data[2 * i], yi = spectrum.data[2 * i + 1];
        spectrum.data[2 * i] = kr * yr + ki * yi;
        spectrum.data[2 * i + 1] = kr * yi - ki * yr;
    }
    const float* kernelPower = cachedKernelPower.data;
    const float* gradientPower = cachedGradientPower.data;
    y.copyTo(x);
    Image div(rows, cols, 1);
    Image update;
    while (g >= 0.01) {
        throwIfCancelled();
        const float thr = g * w;
        const float beta = 1.0f / g;
        // F = FFT(-div v), v = shrink(grad x, w / beta), div by backward differences
        shrunkNegativeDivergence(x, thr, div, seamRow, seamCol);
        engine->forwardReal(div, update);
        // U = (beta * F + conj(K^) Y^) / E, E = beta * G + |K^|^2, in place
        float* u = update.data;
        const float* sp = spectrum.data;
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
        for (int64_t i = 0; i < n; ++i) {
            const float e = gradientPower[i] * beta + kernelPower[i];
            u[2 * i] = (u[2 * i] * beta + sp[2 * i]) / e;
            u[2 * i + 1] = (u[2 * i + 1] * beta + sp[2 * i + 1]) / e;
        }
        // x = IFFT(U), real
        engine->inverseReal(update, x, true);
        g = g / q;
    }
}

void Deconvolver::deconvolveChannelRobust(const Image& y, const Image& k, float w, Image& x) {
    if (!engine) {
        y.copyTo(x);
        return;
    }
    constexpr float kEpsilon = 1.1920929e-7f;  // 2^-23: P may be 0 where the kernel passes nothing
    float t = 1.0f;                            // data threshold
    y.copyTo(x);
    prepareKernelTerms(k);
    const float* kh = cachedKernelSpectrum.data;
    const float* kernelPower = cachedKernelPower.data;
    const float* gradientPower = cachedGradientPower.data;
    const int rows = y.height, cols = y.width;
    const int64_t pixels = int64_t(rows) * cols;
    const int64_t n = int64_t(rows) * engine->halfCols();  // half-spectrum samples
    Image reblurred;
    Image target(rows, cols, 1);
    Image m;
    Image div(rows, cols, 1);
    Image update;
    do {
        throwIfCancelled();
        float b = 1.0f / w;  // b = 1 / beta
        reblur(x, k, seamRow, seamCol, reblurred);
        // z = y + shrink(k * x - y, t)
#pragma omp parallel for schedule(static) if (pixels >= kParallelSamples)
        for (int64_t i = 0; i < pixels; ++i) target.data[i] = y.data[i] + shrink(reblurred.data[i] - y.data[i], t);
        engine->forwardReal(target, m);
        // M = conj(K^) * Z^, in place
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
        for (int64_t i = 0; i < n; ++i) {
            const float kr = kh[2 * i], ki = kh[2 * i + 1];
            const float zr = m.data[2 * i], zi = m.data[2 * i + 1];
            m.data[2 * i] = kr * zr + ki * zi;
            m.data[2 * i + 1] = kr * zi - ki * zr;
        }
        if (b > 0.01f) {
            do {
                const float thr = b * w;
                const float rho = t / b;
                // V = FFT(-div v), v = shrink(grad x, b * w)
                shrunkNegativeDivergence(x, thr, div, seamRow, seamCol);
                engine->forwardReal(div, update);
                // U = (rho * V + M) / (Re P + eps), P = |K^|^2 + rho * G, in place
                float* u = update.data;
                const float* mm = m.data;
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
                for (int64_t i = 0; i < n; ++i) {
                    const float p = (kernelPower[i] + rho * gradientPower[i]) + kEpsilon;
                    u[2 * i] = (u[2 * i] * rho + mm[2 * i]) / p;
                    u[2 * i + 1] = (u[2 * i + 1] * rho + mm[2 * i + 1]) / p;
                }
                // x = IFFT(U), real
                engine->inverseReal(update, x, true);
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
    // u = clamp((x0 - s + 1) / 2, 0, 1); a NaN becomes 0 as clamp makes it
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
    for (int64_t i = 0; i < n; ++i) {
        const float v = ((x0.data[i] - smooth.data[i]) + 1.0f) / 2.0f;
        const float t = 0.0f <= v ? v : 0.0f;
        u.data[i] = t <= 1.0f ? t : 1.0f;
    }
    smooth.release();
    medianFilter(u, u);
    // x0 = x0 - (2 * median(u) - 1), in place
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
    for (int64_t i = 0; i < n; ++i) x0.data[i] = x0.data[i] - (u.data[i] * 2.0f + (-1.0f));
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

namespace {
using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
}  // namespace

Image Deconvolver::run(bool robust, bool dering, DeconvolutionTimes* times) {
    DeconvolutionTimes local;
    DeconvolutionTimes& t = times ? *times : local;
    const Clock::time_point start = Clock::now();
    int channels = 0;
    if (source) {
        // The caller's picture is read where it is; each channel's padded
        // plane is made when its turn comes.
        channels = source->channels;
        inputPlanes = std::make_unique<Image[]>(size_t(std::max(channels, 0)));
    } else {
        // Colour is deblurred as luminance and chroma.
        if (image.channels == 3) rgbToYCbCr(image, image);
        splitInput();
        channels = image.channels;
        // The planes hold everything from here on.
        image.release();
    }
    // Channel by channel: solve, reduce the ringing of the luminance, then
    // crop the solution to the picture and let the channel's padded planes go.
    double deringSeconds = 0.0;
    for (int c = 0; c < channels; ++c) {
        throwIfCancelled();
        // A tile's window is extended already; its margins are only cropped.
        if (source)
            inputPlanes[c] = windowed ? paddedChannel(*source, c, 0, 0, 0, 0)
                                      : paddedChannel(*source, c, padTop, padBottom, padLeft, padRight);
        if (robust)
            deconvolveChannelRobust(inputPlanes[c], kernel, weight, outputPlanes[c]);
        else
            deconvolveChannel(inputPlanes[c], kernel, weight, outputPlanes[c]);
        if (c == 0 && dering) {
            throwIfCancelled();
            const Clock::time_point deringStart = Clock::now();
            if (robust)
                reduceRingingRobust();
            else
                reduceRinging();
            deringSeconds = secondsSince(deringStart);
        }
        inputPlanes[c].release();
        crop(outputPlanes[c], padTop, padBottom, padLeft, padRight, outputPlanes[c]);
    }
    // The solver's spectra are not needed for the merge.
    cachedKernel.release();
    cachedKernelSpectrum.release();
    cachedKernelPower.release();
    cachedGradientPower.release();
    t.deringSeconds = deringSeconds;
    t.solveSeconds = secondsSince(start) - deringSeconds;

    throwIfCancelled();
    const Clock::time_point mergeStart = Clock::now();
    reportProgress(deblur_progress::kMerging);
    mergeToRgb(outputPlanes.get(), channels, 0.0f, 1.0f, result);
    for (int c = 0; c < channels; ++c) outputPlanes[c].release();
    Image out = std::move(result);
    result = Image();
    t.mergeSeconds = secondsSince(mergeStart);
    return out;
}

namespace {

constexpr int64_t kBytesPerSample = 4;
// Planes of the padded size one channel's solve holds at once: K^, |K^|^2,
// G, Y^, x, divergence, update, the ringing reduction's solution and
// spectra, and slack for short-lived results (the noise-robust solver
// adds its target, M and the re-blurring).
constexpr int64_t kPlainSolverPlanes = 12;
constexpr int64_t kRobustSolverPlanes = 24;
// Tiles are not cut smaller than this many pixels of their own (before margins).
constexpr int kMinTileSide = 256;

// Where the tiles along one side lie. Part `index` of `parts` keeps the
// picture's [begin, end); its window starts at `start` of the extended
// side (taken circularly), is `length` long and crops `before` and `after`;
// the extended side's edge lies at `seam` of the window (0: none inside).
struct Span {
    int begin, end, start, length, before, after, seam;
};

// Window length for a part and a margin on either side: a multiple of 256.
int windowLength(int part, int margin) { return ((part + 2 * margin + 255) / 256) * 256; }

Span spanOf(int size, int extended, int parts, int index, int margin) {
    Span s;
    s.begin = int(int64_t(size) * index / parts);
    s.end = int(int64_t(size) * (index + 1) / parts);
    const int offset = (extended - size) / 2;  // where the picture starts in the extended side
    if (parts <= 1) {
        // Not cut: the whole extended side, exactly as the whole solve has it.
        s.start = 0;
        s.length = extended;
        s.before = offset;
    } else {
        s.length = windowLength(s.end - s.begin, margin);
        s.before = (s.length - (s.end - s.begin)) / 2;
        s.start = offset + s.begin - s.before;
    }
    s.after = s.length - (s.end - s.begin) - s.before;
    const int edge = ((-s.start) % extended + extended) % extended;
    s.seam = edge < s.length ? edge : 0;
    return s;
}

// Longest window along a side.
int longestWindow(int size, int extended, int parts, int margin) {
    int longest = 0;
    for (int i = 0; i < parts; ++i) longest = std::max(longest, spanOf(size, extended, parts, i, margin).length);
    return longest;
}

// A window of the whole picture's periodic extension: the picture extended
// to padded rows x cols by edge replication (top and left margins `top`,
// `left`) and repeated. Row 0 of the window is row `firstRow` of the
// extended picture (taken circularly), column 0 column `firstCol`. A tile
// cut this way sees what the whole-picture solve sees around it, its
// edges and their wrap-around included.
Image periodicWindow(const Image& in, int top, int left, int padded_rows, int padded_cols, int firstRow,
                     int firstCol, int rows, int cols) {
    const int w = in.width, h = in.height, ch = in.channels;
    Image out(rows, cols, ch);
    std::vector<int> sourceCol(size_t(std::max(cols, 0)));
    for (int x = 0; x < cols; ++x) {
        const int px = ((firstCol + x) % padded_cols + padded_cols) % padded_cols;
        sourceCol[size_t(x)] = std::min(std::max(px - left, 0), w - 1);
    }
#pragma omp parallel for schedule(static) if (int64_t(rows) * cols >= kParallelSamples)
    for (int y = 0; y < rows; ++y) {
        const int py = ((firstRow + y) % padded_rows + padded_rows) % padded_rows;
        const float* src = in.data + int64_t(std::min(std::max(py - top, 0), h - 1)) * w * ch;
        float* dst = out.data + int64_t(y) * cols * ch;
        for (int x = 0; x < cols; ++x)
            for (int c = 0; c < ch; ++c) dst[int64_t(x) * ch + c] = src[int64_t(sourceCol[size_t(x)]) * ch + c];
    }
    return out;
}

void addTimes(const DeconvolutionTimes& part, DeconvolutionTimes& sum) {
    sum.solveSeconds += part.solveSeconds;
    sum.deringSeconds += part.deringSeconds;
    sum.mergeSeconds += part.mergeSeconds;
}

}  // namespace

int64_t Deconvolver::workingBytes(int height, int width, int channels, int kernelHeight, int kernelWidth,
                                  bool robust) {
    if (height <= 0 || width <= 0 || channels <= 0) return 0;
    const int64_t c = channels;
    const int64_t pixels = int64_t(height) * width;
    const int64_t padded = int64_t(extendedSize(height, kernelHeight)) * extendedSize(width, kernelWidth);
    const int64_t solver = robust ? kRobustSolverPlanes : kPlainSolverPlanes;
    // The solutions cropped to the picture, the channel's padded plane and its solve.
    return (c * pixels + (1 + solver) * padded) * kBytesPerSample;
}

namespace {

// Working memory of a tiled deconvolution: the result picture and one
// tile's solve: its window of the picture, the plane of the channel being
// solved and its solver planes (the solutions are cropped into the result).
int64_t tiledBytes(int height, int width, int channels, int windowRows, int windowCols, bool robust) {
    const int64_t c = channels;
    const int64_t window = int64_t(windowRows) * windowCols;
    const int64_t solver = robust ? kRobustSolverPlanes : kPlainSolverPlanes;
    return (c * int64_t(height) * width + (c + 1 + solver) * window) * kBytesPerSample;
}

}  // namespace

int Deconvolver::tileMargin(int kernelHeight, int kernelWidth) {
    return 32 * std::max(std::max(kernelHeight, kernelWidth), 16);
}

DeconvolutionTiles Deconvolver::tilesFor(int height, int width, int channels, int kernelHeight, int kernelWidth,
                                         bool robust, int64_t budgetBytes) {
    DeconvolutionTiles tiles;
    if (height <= 0 || width <= 0) return tiles;
    if (workingBytes(height, width, channels, kernelHeight, kernelWidth, robust) <= budgetBytes) return tiles;
    tiles.margin = tileMargin(kernelHeight, kernelWidth);
    const int rows = extendedSize(height, kernelHeight), cols = extendedSize(width, kernelWidth);
    for (;;) {
        const int h = longestWindow(height, rows, tiles.rows, tiles.margin);
        const int w = longestWindow(width, cols, tiles.cols, tiles.margin);
        if (tiledBytes(height, width, channels, h, w, robust) <= budgetBytes) break;
        // Cut the longer side again while its windows stay shorter than the
        // side (a longer window would not save anything) and its parts at
        // least kMinTileSide.
        auto canCut = [&](int size, int extended, int parts) {
            return size / (parts + 1) >= kMinTileSide &&
                   longestWindow(size, extended, parts + 1, tiles.margin) < extended;
        };
        const bool rowsCanGrow = canCut(height, rows, tiles.rows);
        const bool colsCanGrow = canCut(width, cols, tiles.cols);
        if (rowsCanGrow && (h >= w || !colsCanGrow))
            ++tiles.rows;
        else if (colsCanGrow)
            ++tiles.cols;
        else
            break;
    }
    if (tiles.rows == 1 && tiles.cols == 1) tiles.margin = 0;
    return tiles;
}

std::vector<std::pair<int, int>> Deconvolver::transformSizes(int height, int width, int channels,
                                                             int kernelHeight, int kernelWidth, bool robust,
                                                             int64_t budgetBytes) {
    std::vector<std::pair<int, int>> sizes;
    const DeconvolutionTiles tiles = tilesFor(height, width, channels, kernelHeight, kernelWidth, robust, budgetBytes);
    const int rows = extendedSize(height, kernelHeight), cols = extendedSize(width, kernelWidth);
    for (int ty = 0; ty < tiles.rows; ++ty) {
        for (int tx = 0; tx < tiles.cols; ++tx) {
            const std::pair<int, int> size(spanOf(height, rows, tiles.rows, ty, tiles.margin).length,
                                           spanOf(width, cols, tiles.cols, tx, tiles.margin).length);
            if (std::find(sizes.begin(), sizes.end(), size) == sizes.end()) sizes.push_back(size);
        }
    }
    return sizes;
}

Image Deconvolver::deconvolve(const Image& input, const Image& kernel, uint32_t quality, bool useCpu, float weight,
                              bool robust, bool dering, DeconvolutionTimes* times, int64_t budgetBytes) {
    const DeconvolutionTiles tiles =
        tilesFor(input.height, input.width, input.channels, kernel.height, kernel.width, robust, budgetBytes);
    return deconvolveInTiles(input, kernel, quality, useCpu, weight, robust, dering, tiles, times);
}

Image Deconvolver::deconvolveInTiles(const Image& input, const Image& kernel, uint32_t quality, bool useCpu,
                                     float weight, bool robust, bool dering, const DeconvolutionTiles& tiles,
                                     DeconvolutionTimes* times) {
    DeconvolutionTimes sum;
    // A window longer than the extended side would hold that side's edge
    // more than once; such a grid saves nothing: the whole picture is solved.
    const int m = std::max(tiles.margin, 0);
    const int gridRows = std::max(tiles.rows, 1), gridCols = std::max(tiles.cols, 1);
    const bool windowsFit =
        longestWindow(input.height, extendedSize(input.height, kernel.height), gridRows, m) <=
            extendedSize(input.height, kernel.height) &&
        longestWindow(input.width, extendedSize(input.width, kernel.width), gridCols, m) <=
            extendedSize(input.width, kernel.width);
    if ((gridRows == 1 && gridCols == 1) || !windowsFit) {
        Image out;
        {
            // `input` outlives the solve: it need not be copied.
            Deconvolver whole(input, kernel, quality, useCpu, weight, false, nullptr, true);
            out = whole.run(robust, dering, &sum);
        }
        if (times) *times = sum;
        return out;
    }
    const int h = input.height, w = input.width, ch = input.channels;
    // The whole-picture solve's extended plane, which every tile cuts its window from.
    const int rows = extendedSize(h, kernel.height), cols = extendedSize(w, kernel.width);
    const int top = (rows - h) / 2, left = (cols - w) / 2;
    Image out(h, w, ch);
    for (int ty = 0; ty < gridRows; ++ty) {
        for (int tx = 0; tx < gridCols; ++tx) {
            throwIfCancelled();
            const Span y = spanOf(h, rows, gridRows, ty, m);
            const Span x = spanOf(w, cols, gridCols, tx, m);
            Image solved;
            {
                TileFrame frame;
                frame.cropTop = y.before;
                frame.cropBottom = y.after;
                frame.cropLeft = x.before;
                frame.cropRight = x.after;
                frame.seamRow = y.seam;
                frame.seamCol = x.seam;
                // After the first tile the freed planes have the next tile's sizes.
                const Image window =
                    periodicWindow(input, top, left, rows, cols, y.start, x.start, y.length, x.length);
                Deconvolver d(window, kernel, quality, useCpu, weight, ty > 0 || tx > 0, &frame, true);
                DeconvolutionTimes t;
                solved = d.run(robust, dering, &t);
                addTimes(t, sum);
            }
            out.flag = solved.flag;
            // The solution is the tile's own part already.
            const size_t rowFloats = size_t(x.end - x.begin) * size_t(ch);
            for (int r = y.begin; r < y.end; ++r)
                std::memcpy(out.data + (int64_t(r) * w + x.begin) * ch,
                            solved.data + int64_t(r - y.begin) * solved.width * ch, rowFloats * sizeof(float));
        }
    }
    if (times) *times = sum;
    return out;
}
