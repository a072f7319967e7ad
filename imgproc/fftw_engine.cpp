#include "imgproc/fftw_engine.h"

#include <omp.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>
#include <new>
#include <utility>

#include "imgproc/fft_stats.h"
#include "imgproc/fft_tuning.h"
#include "imgproc/parallel.h"

namespace imgproc {

FftwBuffer makeFftwBuffer(size_t n) {
    const size_t bytes = n * sizeof(fftwf_complex);
    FftwBuffer buffer(static_cast<fftwf_complex*>(fftwf_malloc(bytes)));
    if (!buffer) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    // A large buffer asks for huge pages before its first touch: with 4 KB
    // pages a 200 MB buffer costs 50000 page faults.
    constexpr size_t kHugePage = size_t(2) << 20;
    if (bytes >= 16 * kHugePage) {
        const uintptr_t start = (reinterpret_cast<uintptr_t>(buffer.get()) + kHugePage - 1) & ~(kHugePage - 1);
        const uintptr_t end = (reinterpret_cast<uintptr_t>(buffer.get()) + bytes) & ~(kHugePage - 1);
        if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
    }
#endif
    return buffer;
}

namespace {

// Holding the planner mutex: `plan()` made on the thread count that suits an
// estimated plan of that size (estimatedPlanThreadsLocked), or on the
// planner's own for any other flags; the planner's count is restored.
template <class Planner>
fftwf_plan onSuitedThreads(int rows, int cols, bool real, int sign, unsigned flags, Planner plan) {
    if (flags != FFTW_ESTIMATE) return plan();
    const int threads = fftwf_planner_nthreads();
    const int suited = estimatedPlanThreadsLocked(rows, cols, real, sign);
    if (suited == threads) return plan();
    fftwf_plan_with_nthreads(suited);
    const fftwf_plan made = plan();
    fftwf_plan_with_nthreads(threads);
    return made;
}

FftwPlan makePlan(int rows, int cols, fftwf_complex* in, fftwf_complex* out, int sign) {
    FftwPlan plan(planComplex(rows, cols, in, out, sign, FFTW_ESTIMATE));
    // With FFTW_ESTIMATE the planner only fails when it cannot get memory.
    if (!plan) throw std::bad_alloc();
    return plan;
}

}  // namespace

fftwf_plan planRealForward(int rows, int cols, float* real, fftwf_complex* half, unsigned flags) {
    return onSuitedThreads(rows, cols, true, FFTW_FORWARD, flags,
                           [&] { return fftwf_plan_dft_r2c_2d(rows, cols, real, half, flags); });
}

fftwf_plan planRealBackward(int rows, int cols, fftwf_complex* half, float* real, unsigned flags) {
    return onSuitedThreads(rows, cols, true, FFTW_BACKWARD, flags,
                           [&] { return fftwf_plan_dft_c2r_2d(rows, cols, half, real, flags); });
}

fftwf_plan planComplex(int rows, int cols, fftwf_complex* in, fftwf_complex* out, int sign, unsigned flags) {
    return onSuitedThreads(rows, cols, false, sign, flags,
                           [&] { return fftwf_plan_dft_2d(rows, cols, in, out, sign, flags); });
}

namespace {

// The PlanReuse open on this thread, innermost first.
thread_local PlanReuse* tCurrentReuse = nullptr;

// Holding fftwPlannerMutex(): a new estimated real plan that only the
// returned pointer owns.
SharedFftwPlan newRealPlanLocked(int rows, int cols, float* real, fftwf_complex* half, int sign) {
    const fftwf_plan plan = sign == FFTW_FORWARD ? planRealForward(rows, cols, real, half, FFTW_ESTIMATE)
                                                 : planRealBackward(rows, cols, half, real, FFTW_ESTIMATE);
    if (!plan) return SharedFftwPlan();
    return SharedFftwPlan(plan, FftwPlanDeleter());
}

}  // namespace

// The plans by what the planner sees of a problem: size, direction, the
// planner's thread count, the buffers' alignments and whether they are one.
struct PlanReuse::Store {
    using Key = std::tuple<int, int, int, int, int, int, bool>;
    std::map<Key, SharedFftwPlan> plans;
};

PlanReuse::PlanReuse() : m_store(std::make_unique<Store>()), m_previous(tCurrentReuse) { tCurrentReuse = this; }

PlanReuse::~PlanReuse() {
    tCurrentReuse = m_previous;
    // An engine still alive keeps its plans; the rest go here.
    const std::lock_guard<std::mutex> lock(fftwPlannerMutex());
    m_store->plans.clear();
}

SharedFftwPlan sharedRealPlanLocked(int rows, int cols, float* real, fftwf_complex* half, int sign) {
    PlanReuse* reuse = tCurrentReuse;
    if (!reuse) return newRealPlanLocked(rows, cols, real, half, sign);
    const PlanReuse::Store::Key key(rows, cols, sign, fftwf_planner_nthreads(), fftwf_alignment_of(real),
                                    fftwf_alignment_of(reinterpret_cast<float*>(half)),
                                    static_cast<void*>(real) == static_cast<void*>(half));
    auto found = reuse->m_store->plans.find(key);
    if (found != reuse->m_store->plans.end()) {
        ++reuse->m_reused;
        return found->second;
    }
    SharedFftwPlan plan = newRealPlanLocked(rows, cols, real, half, sign);
    if (plan) {
        ++reuse->m_made;
        reuse->m_store->plans.emplace(key, plan);
    }
    return plan;
}

FFTWEngine::FFTWEngine(int rows_, int cols_) {
    rows = rows_;
    cols = cols_;
    // The real plans now, so that the engine never plans while it works.
    if (rows_ > 0 && cols_ > 0) makeRealPlans();
}

FFTWEngine::~FFTWEngine() {
    const std::lock_guard<std::mutex> lock(fftwPlannerMutex());
    forwardPlan_.reset();
    backwardPlan_.reset();
    realForwardPlan_.reset();
    realBackwardPlan_.reset();
}

void FFTWEngine::makeComplexPlans() {
    if (forwardPlan_) return;
    const size_t n = size_t(rows) * size_t(cols);
    input_ = makeFftwBuffer(n);
    output_ = makeFftwBuffer(n);
    // The planner may be busy tuning a size on another thread.
    const std::lock_guard<std::mutex> lock(fftwPlannerMutex());
    // Rows first, so the column index varies fastest as in Image.
    forwardPlan_ = makePlan(rows, cols, input_.get(), output_.get(), FFTW_FORWARD);
    backwardPlan_ = makePlan(rows, cols, input_.get(), output_.get(), FFTW_BACKWARD);
}

void FFTWEngine::makeRealPlans() {
    if (realForwardPlan_) return;
    // The estimating planner reads neither buffer; they only give the plans
    // their alignment, which the records' samples share.
    const size_t halfCount = size_t(rows) * size_t(halfCols());
    const FftwBuffer real = makeFftwBuffer((size_t(rows) * size_t(cols) + 1) / 2);
    const FftwBuffer half = makeFftwBuffer(halfCount);
    float* r = reinterpret_cast<float*>(real.get());
    realAlignment_ = fftwf_alignment_of(r);
    const std::lock_guard<std::mutex> lock(fftwPlannerMutex());
    realForwardPlan_ = sharedRealPlanLocked(rows, cols, r, half.get(), FFTW_FORWARD);
    realBackwardPlan_ = sharedRealPlanLocked(rows, cols, r, half.get(), FFTW_BACKWARD);
    if (!realForwardPlan_ || !realBackwardPlan_) {
        realForwardPlan_.reset();
        realBackwardPlan_.reset();
        throw std::bad_alloc();
    }
}

namespace {

// A record of that shape to write a transform's result into: `out` itself
// when it already has that shape and is not the input (no allocation), else
// a fresh record in `fresh`.
float* resultBuffer(const Image& in, Image& out, int channels, Image& fresh) {
    if (&out != &in && out.data && out.width == in.width && out.height == in.height && out.channels == channels) {
        out.flag = 0;
        return out.data;
    }
    fresh = Image(in.height, in.width, channels);
    return fresh.data;
}

}  // namespace

void FFTWEngine::forward(const Image& in, Image& out) {
    makeComplexPlans();
    const int64_t n = int64_t(rows) * int64_t(cols);
    Image fresh;
    float* dst = resultBuffer(in, out, 2, fresh);
    const int alignment = fftwf_alignment_of(reinterpret_cast<float*>(input_.get()));
    // A complex record already has FFTW's layout: the plan can read it where it is.
    fftwf_complex* src = input_.get();
    if (in.channels == 1) {
        float* buf = reinterpret_cast<float*>(input_.get());
        const float* data = in.data;
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
        for (int64_t i = 0; i < n; ++i) {
            buf[2 * i] = data[i];
            buf[2 * i + 1] = 0.0f;
        }
    } else if (fftwf_alignment_of(in.data) == alignment) {
        src = reinterpret_cast<fftwf_complex*>(in.data);
    } else {
        float* buf = reinterpret_cast<float*>(input_.get());
        const float* data = in.data;
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
        for (int64_t i = 0; i < 2 * n; ++i) buf[i] = data[i];
    }
    recordFFT(rows, cols, FFTW_FORWARD, false);
    if (fftwf_alignment_of(dst) == fftwf_alignment_of(reinterpret_cast<float*>(output_.get()))) {
        fftwf_execute_dft(forwardPlan_.get(), src, reinterpret_cast<fftwf_complex*>(dst));
    } else {
        fftwf_execute_dft(forwardPlan_.get(), src, output_.get());
        const float* res = reinterpret_cast<const float*>(output_.get());
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
        for (int64_t i = 0; i < 2 * n; ++i) dst[i] = res[i];
    }
    if (fresh.data) out = std::move(fresh);
}

void FFTWEngine::inverse(const Image& in, Image& out, bool realOutput, bool normalise) {
    makeComplexPlans();
    const int64_t n = int64_t(rows) * int64_t(cols);
    fftwf_complex* src = input_.get();
    if (fftwf_alignment_of(in.data) == fftwf_alignment_of(reinterpret_cast<float*>(input_.get()))) {
        src = reinterpret_cast<fftwf_complex*>(in.data);
    } else {
        float* buf = reinterpret_cast<float*>(input_.get());
        const float* data = in.data;
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
        for (int64_t i = 0; i < 2 * n; ++i) buf[i] = data[i];
    }
    const float d = normalise ? float(uint32_t(in.width) * uint32_t(in.height)) : 1.0f;
    Image fresh;
    float* dst = resultBuffer(in, out, realOutput ? 1 : 2, fresh);
    recordFFT(rows, cols, FFTW_BACKWARD, false);
    const float* res = reinterpret_cast<const float*>(output_.get());
    if (!realOutput && fftwf_alignment_of(dst) == fftwf_alignment_of(reinterpret_cast<float*>(output_.get()))) {
        // The transform writes the result in place; then every value is divided.
        fftwf_execute_dft(backwardPlan_.get(), src, reinterpret_cast<fftwf_complex*>(dst));
        res = dst;
    } else {
        fftwf_execute_dft(backwardPlan_.get(), src, output_.get());
    }
    if (realOutput) {
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
        for (int64_t i = 0; i < n; ++i) dst[i] = res[2 * i] / d;
    } else {
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
        for (int64_t i = 0; i < 2 * n; ++i) dst[i] = res[i] / d;
    }
    if (fresh.data) out = std::move(fresh);
}

namespace {

// A record of rows x width x channels to write into: `out` itself when it
// has that shape and is not `in`, else a fresh one in `fresh`.
float* shapedBuffer(const Image& in, Image& out, int rows, int width, int channels, Image& fresh) {
    if (&out != &in && out.data && out.width == width && out.height == rows && out.channels == channels) {
        out.flag = 0;
        return out.data;
    }
    fresh = Image(rows, width, channels);
    return fresh.data;
}

// The real plans were made for buffers of one alignment: `in`'s samples when they
// have it, else a copy of `in` kept in `staged`.
float* alignedSource(const Image& in, int alignment, Image& staged) {
    if (fftwf_alignment_of(in.data) == alignment) return in.data;
    staged = in;
    return staged.data;
}

// `dst` when it has the plans' alignment, else a rows x width x channels
// record kept in `staged` for the transform to write into.
float* alignedTarget(float* dst, int alignment, int rows, int width, int channels, Image& staged) {
    if (fftwf_alignment_of(dst) == alignment) return dst;
    staged = Image(rows, width, channels);
    return staged.data;
}

}  // namespace

void FFTWEngine::forwardReal(const Image& in, Image& out) {
    makeRealPlans();
    const int half = halfCols();
    Image fresh;
    float* dst = shapedBuffer(in, out, rows, half, 2, fresh);
    Image staged, stagedOut;
    float* src = alignedSource(in, realAlignment_, staged);
    float* target = alignedTarget(dst, realAlignment_, rows, half, 2, stagedOut);
    recordFFT(rows, cols, FFTW_FORWARD, false, true);
    fftwf_execute_dft_r2c(realForwardPlan_.get(), src, reinterpret_cast<fftwf_complex*>(target));
    if (target != dst) std::copy(target, target + 2 * int64_t(rows) * half, dst);
    if (fresh.data) out = std::move(fresh);
}

void FFTWEngine::inverseReal(Image& in, Image& out, bool normalise) {
    makeRealPlans();
    const int64_t n = int64_t(rows) * int64_t(cols);
    Image fresh;
    float* dst = shapedBuffer(in, out, rows, cols, 1, fresh);
    Image staged, stagedOut;
    float* src = alignedSource(in, realAlignment_, staged);
    float* target = alignedTarget(dst, realAlignment_, rows, cols, 1, stagedOut);
    recordFFT(rows, cols, FFTW_BACKWARD, false, true);
    fftwf_execute_dft_c2r(realBackwardPlan_.get(), reinterpret_cast<fftwf_complex*>(src), target);
    if (normalise) {
        const float d = float(uint32_t(rows) * uint32_t(cols));
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
        for (int64_t i = 0; i < n; ++i) dst[i] = target[i] / d;
    } else if (target != dst) {
        std::copy(target, target + n, dst);
    }
    if (fresh.data) out = std::move(fresh);
}

FFTEngine* newFFTWEngine(int rows, int cols) { return new FFTWEngine(rows, cols); }

void enableFFTWThreads() {
    initFFTWThreading();
    const int threads = omp_get_max_threads();
    const std::lock_guard<std::mutex> lock(fftwPlannerMutex());
    fftwf_plan_with_nthreads(threads);
}

}  // namespace imgproc
