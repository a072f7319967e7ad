#include "deblur/convolve_fftw.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "imgproc/colour.h"
#include "imgproc/fft_stats.h"
#include "imgproc/fft_tuning.h"
#include "imgproc/fftw_engine.h"
#include "imgproc/spatial.h"

using imgproc::FftwBuffer;
using imgproc::FftwPlan;
using imgproc::makeFftwBuffer;

namespace {

// Plans (FFTW_ESTIMATE, so the buffers are not touched), runs and releases
// one real transform: real-to-complex forward, complex-to-real backward.
void transformOnce(int rows, int cols, float* real, fftwf_complex* half, int sign) {
    imgproc::SharedFftwPlan plan;
    {
        // The planner may be busy tuning a size on another thread.
        const std::lock_guard<std::mutex> lock(imgproc::fftwPlannerMutex());
        plan = imgproc::sharedRealPlanLocked(rows, cols, real, half, sign);
    }
    if (!plan) throw std::bad_alloc();  // the estimating planner fails only without memory
    imgproc::recordFFT(rows, cols, sign, false, true);
    // A kept plan may have been made for other buffers of the same alignment.
    if (sign == FFTW_FORWARD)
        fftwf_execute_dft_r2c(plan.get(), real, half);
    else
        fftwf_execute_dft_c2r(plan.get(), half, real);
    const std::lock_guard<std::mutex> lock(imgproc::fftwPlannerMutex());
    plan.reset();
}

// The kernel with its centre sample at index 0, samples before it wrapped
// to the last rows and columns, as a real rows x cols plane.
Image wrappedKernel(const Image& k, int rows, int cols) {
    Image plane(rows, cols, 1);
    std::fill(plane.data, plane.data + int64_t(rows) * cols, 0.0f);
    const int kh = k.height, kw = k.width;
    for (int r = 0; r < kh; ++r) {
        const int rr = ((r - kh / 2) % rows + rows) % rows;
        for (int s = 0; s < kw; ++s) {
            const int ss = ((s - kw / 2) % cols + cols) % cols;
            plane.data[int64_t(rr) * cols + ss] = k.data[int64_t(r) * kw + s];
        }
    }
    return plane;
}

}  // namespace

void kernelSpectrumFFTW(const Image& k, int rows, int cols, fftwf_complex* out) {
    const size_t n = size_t(rows) * size_t(cols);
    const size_t half = size_t(cols / 2 + 1);
    Image plane = wrappedKernel(k, rows, cols);
    FftwBuffer spectrum = makeFftwBuffer(size_t(rows) * half);
    transformOnce(rows, cols, plane.data, spectrum.get(), FFTW_FORWARD);
    // The whole spectrum from the half: X(r, c) = conj X(-r mod rows, cols - c).
    for (int r = 0; r < rows; ++r) {
        const int mirror = (rows - r) % rows;
        for (int c = 0; c < cols; ++c) {
            fftwf_complex& dst = out[size_t(r) * cols + c];
            if (size_t(c) < half) {
                dst[0] = spectrum[size_t(r) * half + c][0];
                dst[1] = spectrum[size_t(r) * half + c][1];
            } else {
                dst[0] = spectrum[size_t(mirror) * half + (cols - c)][0];
                dst[1] = -spectrum[size_t(mirror) * half + (cols - c)][1];
            }
        }
    }
    (void)n;
}

void convolveChannelFFTW(Image plane, Image k, Image& out) {
    const int rows = plane.height, cols = plane.width;
    const size_t half = size_t(rows) * size_t(cols / 2 + 1);
    // I = FFT(P), K^ = FFT(wrapped kernel), both on the half spectrum
    FftwBuffer image = makeFftwBuffer(half);
    transformOnce(rows, cols, plane.data, image.get(), FFTW_FORWARD);
    FftwBuffer kernelSpectrum = makeFftwBuffer(half);
    {
        Image wrapped = wrappedKernel(k, rows, cols);
        transformOnce(rows, cols, wrapped.data, kernelSpectrum.get(), FFTW_FORWARD);
    }
    // I = I * K^
    for (size_t i = 0; i < half; ++i) {
        const float a = image[i][0], b = image[i][1];
        const float c = kernelSpectrum[i][0], d = kernelSpectrum[i][1];
        image[i][0] = a * c - b * d;
        image[i][1] = a * d + b * c;
    }
    kernelSpectrum.reset();
    // result = IFFT(I) / (H' * W'), into the plane's own samples
    transformOnce(rows, cols, plane.data, image.get(), FFTW_BACKWARD);
    const float scale = float(rows * cols);
    const int64_t n = int64_t(rows) * cols;
    for (int64_t i = 0; i < n; ++i) plane.data[i] = plane.data[i] / scale;
    crop(plane, 0, k.height / 2, 0, k.width / 2, out);
}

void convolveFFTW(Image a, Image k, Image& out) {
    const Image kernel(k);
    const int ch = a.channels;
    Image extended;
    padZero(a, 0, kernel.height / 2, 0, kernel.width / 2, extended);
    Image* split = nullptr;
    splitChannels(extended, split);
    const std::unique_ptr<Image[]> planes(split);
    extended.release();
    for (int c = 0; c < ch; ++c) convolveChannelFFTW(std::move(planes[c]), kernel, planes[c]);
    mergeChannels(planes.get(), ch, out);
}
