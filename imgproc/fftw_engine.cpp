#include "imgproc/fftw_engine.h"

#include <omp.h>

#include <cstdint>
#include <new>
#include <utility>

namespace imgproc {

FftwBuffer makeFftwBuffer(size_t n) {
    FftwBuffer buffer(static_cast<fftwf_complex*>(fftwf_malloc(n * sizeof(fftwf_complex))));
    if (!buffer) throw std::bad_alloc();
    return buffer;
}

namespace {

FftwPlan makePlan(int rows, int cols, fftwf_complex* in, fftwf_complex* out, int sign) {
    FftwPlan plan(fftwf_plan_dft_2d(rows, cols, in, out, sign, FFTW_ESTIMATE));
    // With FFTW_ESTIMATE the planner only fails when it cannot get memory.
    if (!plan) throw std::bad_alloc();
    return plan;
}

}  // namespace

FFTWEngine::FFTWEngine(int rows_, int cols_) {
    rows = rows_;
    cols = cols_;
    const size_t n = size_t(rows_) * size_t(cols_);
    input_ = makeFftwBuffer(n);
    output_ = makeFftwBuffer(n);
    // Rows first, so the column index varies fastest as in Image.
    forwardPlan_ = makePlan(rows_, cols_, input_.get(), output_.get(), FFTW_FORWARD);
    backwardPlan_ = makePlan(rows_, cols_, input_.get(), output_.get(), FFTW_BACKWARD);
}

FFTWEngine::~FFTWEngine() = default;

void FFTWEngine::forward(const Image& in, Image& out) {
    const size_t n = size_t(rows) * size_t(cols);
    fftwf_complex* buf = input_.get();
    if (in.channels == 1) {
        for (size_t i = 0; i < n; ++i) {
            buf[i][0] = in.data[i];
            buf[i][1] = 0.0f;
        }
    } else {
        for (size_t i = 0; i < n; ++i) {
            buf[i][0] = in.data[2 * i];
            buf[i][1] = in.data[2 * i + 1];
        }
    }
    fftwf_execute(forwardPlan_.get());
    Image result(in.height, in.width, 2);
    const fftwf_complex* res = output_.get();
    for (size_t i = 0; i < n; ++i) {
        result.data[2 * i] = res[i][0];
        result.data[2 * i + 1] = res[i][1];
    }
    out = std::move(result);
}

void FFTWEngine::inverse(const Image& in, Image& out, bool realOutput, bool normalise) {
    const size_t n = size_t(rows) * size_t(cols);
    fftwf_complex* buf = input_.get();
    for (size_t i = 0; i < n; ++i) {
        buf[i][0] = in.data[2 * i];
        buf[i][1] = in.data[2 * i + 1];
    }
    fftwf_execute(backwardPlan_.get());
    const float d = normalise ? float(uint32_t(in.width) * uint32_t(in.height)) : 1.0f;
    Image result(in.height, in.width, realOutput ? 1 : 2);
    const fftwf_complex* res = output_.get();
    if (realOutput) {
        for (size_t i = 0; i < n; ++i) result.data[i] = res[i][0] / d;
    } else {
        for (size_t i = 0; i < n; ++i) {
            result.data[2 * i] = res[i][0] / d;
            result.data[2 * i + 1] = res[i][1] / d;
        }
    }
    out = std::move(result);
}

FFTEngine* newFFTWEngine(int rows, int cols) { return new FFTWEngine(rows, cols); }

void enableFFTWThreads() {
    static const int initialised = fftwf_init_threads();
    (void)initialised;
    fftwf_plan_with_nthreads(omp_get_max_threads());
}

}  // namespace imgproc
