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
    // Real-to-complex and complex-to-real plans (out of place), run on the
    // records' own samples.
    void forwardReal(const Image& in, Image& out) override;
    void inverseReal(Image& in, Image& out, bool normalise) override;

private:
    // The complex plans and their two buffers, made on the first complex
    // transform: an engine used only for real planes never holds them. The
    // real plans are made with the engine.
    void makeComplexPlans();
    void makeRealPlans();

    // Declared so that destruction releases the plans before the buffers.
    FftwBuffer output_;
    FftwBuffer input_;
    FftwPlan backwardPlan_;
    FftwPlan forwardPlan_;
    FftwPlan realForwardPlan_;
    FftwPlan realBackwardPlan_;
    int realAlignment_ = 0;  // fftwf_alignment_of of the buffers the real plans were made for
};

FFTEngine* newFFTWEngine(int rows, int cols);

// The FFTW plans of the engine's real transforms, for the tuning and the
// benchmark to make exactly the same problems: out of place, `real` holding
// rows x cols floats and `half` rows x (cols / 2 + 1) complex values. Call
// them holding fftwPlannerMutex(). Estimated plans (flags FFTW_ESTIMATE) are
// made on the thread count that suits their size (estimatedPlanThreadsLocked).
fftwf_plan planRealForward(int rows, int cols, float* real, fftwf_complex* half, unsigned flags);
fftwf_plan planRealBackward(int rows, int cols, fftwf_complex* half, float* real, unsigned flags);
// The same for the engine's complex transforms, out of place.
fftwf_plan planComplex(int rows, int cols, fftwf_complex* in, fftwf_complex* out, int sign, unsigned flags);

// Lets FFTW plans made from now on run on as many threads as OpenMP reports.
// Initialises FFTW's threads on the first call. Call it from the thread that
// makes the plans, before making them.
void enableFFTWThreads();

}  // namespace imgproc
