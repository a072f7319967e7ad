#include "imgproc/fft_engine.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "imgproc/cuda/cufft_engine.h"
#include "imgproc/fftw_engine.h"
#include "imgproc/spatial.h"

namespace imgproc {

void wrapKernel(const Image& kernel, int rows, int cols, Image& out) {
    Image k(rows, cols, 1);
    std::fill(k.data, k.data + int64_t(rows) * cols, 0.0f);
    const int kh = kernel.height, kw = kernel.width;
    for (int r = 0; r < kh; ++r) {
        const int rr = ((r - kh / 2) % rows + rows) % rows;
        for (int s = 0; s < kw; ++s) {
            const int ss = ((s - kw / 2) % cols + cols) % cols;
            // Samples of a kernel larger than the plane add up where they wrap.
            k.data[int64_t(rr) * cols + ss] += kernel.data[int64_t(r) * kw + s];
        }
    }
    out = std::move(k);
}

std::vector<double> differencePower(int n, int count) {
    constexpr double kPi = 3.14159265358979323846;
    std::vector<double> power(size_t(std::max(count, 0)));
    for (int k = 0; k < count; ++k) {
        const double s = std::sin(kPi * double(k) / double(n));
        power[size_t(k)] = 4.0 * s * s;
    }
    return power;
}

void FFTEngine::forwardReal(const Image& in, Image& out) {
    // Through the complex transform: keep its first halfCols() columns.
    Image full;
    forward(in, full);
    const int half = halfCols();
    Image h(rows, half, 2);
    for (int r = 0; r < rows; ++r)
        std::copy(full.data + 2 * int64_t(r) * cols, full.data + 2 * (int64_t(r) * cols + half),
                  h.data + 2 * int64_t(r) * half);
    out = std::move(h);
}

void FFTEngine::inverseReal(Image& in, Image& out, bool normalise) {
    // Through the complex transform: the missing columns are the conjugates
    // of their mirror images, X(r, c) = conj X(-r mod rows, cols - c).
    const int half = halfCols();
    Image full(rows, cols, 2);
    for (int r = 0; r < rows; ++r) {
        float* row = full.data + 2 * int64_t(r) * cols;
        std::copy(in.data + 2 * int64_t(r) * half, in.data + 2 * (int64_t(r) * half + half), row);
        const float* mirror = in.data + 2 * int64_t((rows - r) % rows) * half;
        for (int c = half; c < cols; ++c) {
            row[2 * c] = mirror[2 * (cols - c)];
            row[2 * c + 1] = -mirror[2 * (cols - c) + 1];
        }
    }
    // Column 0 and the Nyquist column are Hermitian along the rows only when
    // the input is; make them so, as a complex-to-real transform assumes.
    for (int c : {0, cols % 2 == 0 ? cols / 2 : -1}) {
        if (c < 0) continue;
        full.data[2 * c + 1] = 0.0f;  // row 0 is its own mirror
        for (int r = 1; r < rows; ++r) {
            const int m = rows - r;
            if (m < r) break;
            float* a = full.data + 2 * (int64_t(r) * cols + c);
            float* b = full.data + 2 * (int64_t(m) * cols + c);
            const float re = 0.5f * (a[0] + b[0]), im = 0.5f * (a[1] - b[1]);
            a[0] = re;
            a[1] = im;
            b[0] = re;
            b[1] = m == r ? 0.0f : -im;
        }
    }
    inverse(full, out, true, normalise);
}

void FFTEngine::kernelSpectrumReal(const Image& kernel, Image& out) {
    Image k;
    wrapKernel(kernel, rows, cols, k);
    forwardReal(k, out);
}

void FFTEngine::kernelSpectrum(const Image& kernel, Image& out) {
    if (kernel.channels == 1 && kernel.height <= rows && kernel.width <= cols && kernel.height > 0 &&
        kernel.width > 0) {
        // The zero-padded, shifted kernel built in one pass: sample (r, s)
        // lands at ((r - kh/2) mod rows, (s - kw/2) mod cols).
        Image k(rows, cols, 1);
        std::fill(k.data, k.data + int64_t(rows) * cols, 0.0f);
        const int kh = kernel.height, kw = kernel.width;
        for (int r = 0; r < kh; ++r) {
            const int rr = (r - kh / 2 + rows) % rows;
            for (int s = 0; s < kw; ++s) {
                const int ss = (s - kw / 2 + cols) % cols;
                k.data[int64_t(rr) * cols + ss] = kernel.data[int64_t(r) * kw + s];
            }
        }
        forward(k, out);
        return;
    }
    Image k(kernel);
    if (kernel.height < rows || kernel.width < cols)
        padZero(k, 0, rows - kernel.height, 0, cols - kernel.width, k);
    // Centre sample to (0, 0); the rest of the kernel wraps around the edges.
    circShift(k, -(kernel.height / 2), -(kernel.width / 2), k);
    forward(k, out);
}

EngineRegistry& EngineRegistry::instance() {
    // Built on first use; if building throws, the next call tries again.
    static EngineRegistry registry;
    return registry;
}

EngineRegistry::EngineRegistry() {
    factories_.emplace("CUFFT", &newCUFFTEngine);
    factories_.emplace("FFTW", &newFFTWEngine);
}

FFTEngine* EngineRegistry::createEngine(const std::string& name, int rows, int cols) const {
    const auto it = factories_.find(name);
    if (it == factories_.end()) return nullptr;
    return it->second(rows, cols);
}

}  // namespace imgproc
