#pragma once

#include <cstddef>
#include <memory>

// The device layer this build was configured with (CUDA runtime and cuFFT,
// our stand-in without a device, or the tests' emulated device).
#include "cuda_api.h"

#include "imgproc/fft_engine.h"

namespace imgproc {
// The inline namespace names the device layer, so that an engine built
// against the emulated device can live in one program next to the real one.
inline namespace LUCENTO_CUDA_LAYER {

// A cuFFT plan handle, destroyed with the owner.
class CufftPlan {
public:
    CufftPlan() = default;
    ~CufftPlan() { reset(); }
    CufftPlan(const CufftPlan&) = delete;
    CufftPlan& operator=(const CufftPlan&) = delete;
    CufftPlan(CufftPlan&& other) noexcept;
    CufftPlan& operator=(CufftPlan&& other) noexcept;

    // A single-precision plan of rows x cols (rows first): complex-to-complex
    // unless another type is given.
    bool make2d(int rows, int cols, cufftType type = CUFFT_C2C);
    void reset();
    bool valid() const { return valid_; }
    cufftHandle get() const { return handle_; }

private:
    cufftHandle handle_{};
    bool valid_ = false;
};

struct DeviceFree {
    void operator()(cufftComplex* p) const;
};
struct HostFree {
    void operator()(cufftComplex* p) const;
};

// The GPU engine: one cuFFT plan for its size, one device buffer that every
// complex transform runs in place, one host staging buffer that widens real
// input and narrows real output. The real transforms get their two plans and
// a device buffer for the half spectrum on first use; they run from the
// real plane in the first buffer to the half spectrum and back, uploading and
// downloading the records' own samples. Results equal the FFTW engine's up to
// rounding.
class CUFFTEngine : public FFTEngine {
public:
    CUFFTEngine(int rows, int cols);
    ~CUFFTEngine() override;
    CUFFTEngine(const CUFFTEngine&) = delete;
    CUFFTEngine& operator=(const CUFFTEngine&) = delete;

    void forward(const Image& in, Image& out) override;
    void inverse(const Image& in, Image& out, bool realOutput, bool normalise) override;
    void forwardReal(const Image& in, Image& out) override;
    void inverseReal(Image& in, Image& out, bool normalise) override;

    // Whether the plan and both buffers were obtained. The factory hands out
    // only engines that are ready.
    bool ready() const { return ready_; }

private:
    size_t count() const { return size_t(rows) * size_t(cols); }
    size_t bytes() const { return count() * sizeof(cufftComplex); }
    size_t halfBytes() const { return size_t(rows) * size_t(halfCols()) * sizeof(cufftComplex); }
    // The real plans and the half-spectrum buffer; false when the device refused.
    bool readyForReal();

    CufftPlan plan_;
    CufftPlan realForwardPlan_;
    CufftPlan realInversePlan_;
    std::unique_ptr<cufftComplex[], DeviceFree> deviceHalf_;
    std::unique_ptr<cufftComplex[], HostFree> staging_;
    std::unique_ptr<cufftComplex[], DeviceFree> device_;
    bool ready_ = false;
};

// Registered as "CUFFT". Returns null when the device cannot take an engine of
// this size (no device, no CUDA in this build, out of device memory, planning
// failed); callers then use "FFTW".
FFTEngine* newCUFFTEngine(int rows, int cols);

}  // namespace LUCENTO_CUDA_LAYER
}  // namespace imgproc
