#include "app/plan_warmup.h"

#include <chrono>
#include <cstdint>
#include <new>

#include "deblur/deconvolver.h"
#include "deblur/kernel_estimator.h"
#include "imgproc/fft_tuning.h"
#include "imgproc/fftw_engine.h"

PlanWarmup::PlanWarmup()
{
    // FFTW's threads, as many as OpenMP reports, and the plans measured before.
    imgproc::enableFFTWThreads();
    imgproc::initFFTTuning();
}

PlanWarmup::~PlanWarmup()
{
    if (m_measuring.valid())
        m_measuring.wait();
}

void PlanWarmup::start(int height, int width, int /*channels*/, const DeblurParams& params)
{
    if (!imgproc::fftTuningEnabled() || height <= 0 || width <= 0)
        return;
    if (m_measuring.valid() &&
        m_measuring.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return;
    // The deconvolution's size for that blur size (the kernel side made odd,
    // as the estimator does).
    const int kernelHeight = KernelEstimator::kernelSide(params.blurHeight, KernelEstimator::kPyramidRatio, 0);
    const int kernelWidth = KernelEstimator::kernelSide(params.blurWidth, KernelEstimator::kPyramidRatio, 0);
    const int rows = Deconvolver::extendedSize(height, kernelHeight);
    const int cols = Deconvolver::extendedSize(width, kernelWidth);
    // Very large sizes take up to a minute to measure, which closing the
    // window would have to wait for; their run measures them instead.
    constexpr int64_t kMaxBackgroundPoints = int64_t(12) << 20;
    if (int64_t(rows) * cols > kMaxBackgroundPoints)
        return;
    m_measuring = std::async(std::launch::async, [rows, cols] {
        try {
            imgproc::tuneFFTSize(rows, cols);
        } catch (const std::bad_alloc&) {
            // Without memory for the measurement the run plans without it.
        }
    });
}
