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
// A plan an engine may share with the open PlanReuse (see below). Its last
// owner lets it go holding fftwPlannerMutex().
using SharedFftwPlan = std::shared_ptr<std::remove_pointer_t<fftwf_plan>>;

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
    SharedFftwPlan realForwardPlan_;
    SharedFftwPlan realBackwardPlan_;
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

// While a PlanReuse is open on a thread, the estimated real plans made on
// that thread (the engines' and the one-off transforms of convolveFFTW) are
// kept, and a plan asked again for the same size, direction, thread count
// and buffer alignment is the kept one instead of a new one: the planner
// makes the same plan for the same problem, so the transforms give the same
// values, only the planning is saved. A run that transforms the same sizes
// many times (the size search's estimations, each level's sizes again)
// opens one; its plans go when it closes. Open it where no measured plans
// are added meanwhile (they would change what the planner makes).
class PlanReuse {
public:
    PlanReuse();
    ~PlanReuse();
    PlanReuse(const PlanReuse&) = delete;
    PlanReuse& operator=(const PlanReuse&) = delete;
    // Plans made so far and plans handed out again (for tests and benches).
    int made() const { return m_made; }
    int reused() const { return m_reused; }

private:
    friend SharedFftwPlan sharedRealPlanLocked(int, int, float*, fftwf_complex*, int);
    struct Store;
    std::unique_ptr<Store> m_store;
    PlanReuse* m_previous;
    int m_made = 0;
    int m_reused = 0;
};

// Holding fftwPlannerMutex(): the estimated real plan (FFTW_FORWARD: real to
// half spectrum, FFTW_BACKWARD: half spectrum to real) for these buffers, the
// open PlanReuse's when it has one; null when the planner fails.
SharedFftwPlan sharedRealPlanLocked(int rows, int cols, float* real, fftwf_complex* half, int sign);

// Lets FFTW plans made from now on run on as many threads as OpenMP reports.
// Initialises FFTW's threads on the first call. Call it from the thread that
// makes the plans, before making them.
void enableFFTWThreads();

}  // namespace imgproc
