#pragma once

#include <fftw3.h>

#include <cstddef>
#include <memory>
#include <type_traits>

#include "imgproc/fft_engine.h"

namespace imgproc {

// Move-only owners of FFTW handles.
struct FftwPlanDeleter {
    void operator()(fftwf_plan plan) const noexcept { fftwf_destroy_plan(plan); }
};
using FftwPlan = std::unique_ptr<std::remove_pointer_t<fftwf_plan>, FftwPlanDeleter>;

struct FftwBufferDeleter {
    void operator()(fftwf_complex* p) const noexcept { fftwf_free(p); }
};
using FftwBuffer = std::unique_ptr<fftwf_complex[], FftwBufferDeleter>;

// SIMD-aligned buffer of n complex values; throws std::bad_alloc on failure.
FftwBuffer makeFftwBuffer(size_t n);

class FFTWEngine : public FFTEngine {
public:
    FFTWEngine(int rows, int cols);
    ~FFTWEngine() override;
    FFTWEngine(const FFTWEngine&) = delete;
    FFTWEngine& operator=(const FFTWEngine&) = delete;

    void forward(const Image& in, Image& out) override;
    void inverse(const Image& in, Image& out, bool realOutput, bool normalise) override;

private:
    // Declared so that destruction releases the forward plan, the backward
    // plan, the input buffer and the output buffer, in that order.
    FftwBuffer output_;
    FftwBuffer input_;
    FftwPlan backwardPlan_;
    FftwPlan forwardPlan_;
};

FFTEngine* newFFTWEngine(int rows, int cols);

// Lets FFTW plans made from now on run on as many threads as OpenMP reports.
// Initialises FFTW's threads on the first call. Call it from the thread that
// makes the plans, before making them.
void enableFFTWThreads();

}  // namespace imgproc
