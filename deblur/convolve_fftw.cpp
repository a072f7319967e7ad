#include "deblur/convolve_fftw.h"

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

// Plans (FFTW_ESTIMATE, so the buffers are not touched), runs and releases one transform.
void transformOnce(int rows, int cols, fftwf_complex* in, fftwf_complex* out, int sign) {
    FftwPlan plan;
    {
        // The planner may be busy tuning a size on another thread.
        const std::lock_guard<std::mutex> lock(imgproc::fftwPlannerMutex());
        plan.reset(fftwf_plan_dft_2d(rows, cols, in, out, sign, FFTW_ESTIMATE));
    }
    if (!plan) throw std::bad_alloc();  // the estimating planner fails only without memory
    imgproc::recordFFT(rows, cols, sign, in == out);
    fftwf_execute(plan.get());
    const std::lock_guard<std::mutex> lock(imgproc::fftwPlannerMutex());
    plan.reset();
}

}  // namespace

void kernelSpectrumFFTW(const Image& k, int rows, int cols, fftwf_complex* out) {
    const size_t n = size_t(rows) * size_t(cols);
    FftwBuffer staging = makeFftwBuffer(n);
    for (size_t i = 0; i < n; ++i) {
        staging[i][0] = 0.0f;
        staging[i][1] = 0.0f;
    }
    const int kh = k.height, kw = k.width;
    // Centre sample at index 0; samples before it wrap to the last rows and columns.
    for (int r = 0; r < kh; ++r) {
        const int rr = ((r - kh / 2) % rows + rows) % rows;
        for (int s = 0; s < kw; ++s) {
            const int ss = ((s - kw / 2) % cols + cols) % cols;
            staging[size_t(rr) * cols + ss][0] = k.data[int64_t(r) * kw + s];
        }
    }
    transformOnce(rows, cols, staging.get(), out, FFTW_FORWARD);
}

void convolveChannelFFTW(Image plane, Image k, Image& out) {
    const int rows = plane.height, cols = plane.width;
    const size_t n = size_t(rows) * size_t(cols);
    FftwBuffer image = makeFftwBuffer(n);
    FftwBuffer kernelSpectrum = makeFftwBuffer(n);
    // I = (P, 0), transformed in place
    for (size_t i = 0; i < n; ++i) {
        image[i][0] = plane.data[i];
        image[i][1] = 0.0f;
    }
    transformOnce(rows, cols, image.get(), image.get(), FFTW_FORWARD);
    kernelSpectrumFFTW(k, rows, cols, kernelSpectrum.get());
    // I = I * K^
    for (size_t i = 0; i < n; ++i) {
        const float a = image[i][0], b = image[i][1];
        const float c = kernelSpectrum[i][0], d = kernelSpectrum[i][1];
        image[i][0] = a * c - b * d;
        image[i][1] = a * d + b * c;
    }
    Image blurred(rows, cols, 1);
    {
        FftwBuffer inverse = makeFftwBuffer(n);
        transformOnce(rows, cols, image.get(), inverse.get(), FFTW_BACKWARD);
        // result = Re(IFFT(I)) / (H' * W')
        const float scale = float(rows * cols);
        for (size_t i = 0; i < n; ++i) blurred.data[i] = inverse[i][0] / scale;
    }
    crop(blurred, 0, k.height / 2, 0, k.width / 2, out);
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
