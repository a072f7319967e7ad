/*
 * Runs 2-D Fourier transforms of one fixed size on a CUDA device: each call uploads host samples,
 * executes a cuFFT plan and downloads into a fresh image that is moved to the output last. The
 * complex pair works in place in one device buffer; the real pair adds a half-spectrum buffer and
 * two plans made at first use. The transforms share these buffers, so calls on one engine must not
 * overlap. A device failure during a transform yields an image of NaN, not an exception.
 */
#include "imgproc/cuda/cufft_engine.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

namespace imgproc {
inline namespace LUCENTO_CUDA_LAYER {

static_assert(sizeof(cufftComplex) == 2 * sizeof(float),
              "a spectrum sample (real, imaginary) must match cuFFT's complex layout");

namespace {

// A transform whose device calls failed leaves NaN in its output, never stale
// or uninitialised samples that would pass for a result.
void markFailed(Image& record) {
    std::fill(record.data, record.data + record.sampleCount(), std::numeric_limits<float>::quiet_NaN());
}

}  // namespace

CufftPlan::CufftPlan(CufftPlan&& other) noexcept : handle_(other.handle_), valid_(other.valid_) {
    // The source keeps its handle number but no longer owns it; otherwise both objects would
    // destroy the same plan.
    other.valid_ = false;
}

CufftPlan& CufftPlan::operator=(CufftPlan&& other) noexcept {
    // Without this check a self-move would destroy the plan and then mark it invalid.
    if (this != &other) {
        reset();
        handle_ = other.handle_;
        valid_ = other.valid_;
        other.valid_ = false;
    }
    return *this;
}

bool CufftPlan::make2d(int rows, int cols, cufftType type) {
    // The old plan goes first, so a failed creation leaves this object empty rather than holding a
    // plan of another size.
    reset();
    cufftHandle handle{};
    if (cufftPlan2d(&handle, rows, cols, type) != CUFFT_SUCCESS) return false;
    handle_ = handle;
    valid_ = true;
    return true;
}

void CufftPlan::reset() {
    if (valid_) cufftDestroy(handle_);
    valid_ = false;
}

void DeviceFree::operator()(cufftComplex* p) const { cudaFree(p); }

// Pairs with the malloc in the constructor.
void HostFree::operator()(cufftComplex* p) const { std::free(p); }

CUFFTEngine::CUFFTEngine(int rows_, int cols_) {
    rows = rows_;
    cols = cols_;
    // An early return here or after a failed device allocation skips the assignment to ready_,
    // which newCUFFTEngine tests; only a failed host allocation throws.
    if (rows <= 0 || cols <= 0) return;

    staging_.reset(static_cast<cufftComplex*>(std::malloc(bytes())));
    if (!staging_) throw std::bad_alloc();

    void* device = nullptr;
    if (cudaMalloc(&device, bytes()) != cudaSuccess) return;
    device_.reset(static_cast<cufftComplex*>(device));

    ready_ = plan_.make2d(rows, cols);
}

CUFFTEngine::~CUFFTEngine() {
    // Host buffer, device buffers, then the plans.
    staging_.reset();
    deviceHalf_.reset();
    device_.reset();
    plan_.reset();
    realForwardPlan_.reset();
    realInversePlan_.reset();
}

// Creates whatever the real transforms still lack. Pieces already made are kept, so a call after a
// failure retries only the missing ones.
bool CUFFTEngine::readyForReal() {
    if (!ready_) return false;
    if (!deviceHalf_) {
        void* device = nullptr;
        if (cudaMalloc(&device, halfBytes()) != cudaSuccess) return false;
        deviceHalf_.reset(static_cast<cufftComplex*>(device));
    }
    if (!realForwardPlan_.valid() && !realForwardPlan_.make2d(rows, cols, CUFFT_R2C)) return false;
    if (!realInversePlan_.valid() && !realInversePlan_.make2d(rows, cols, CUFFT_C2R)) return false;
    return true;
}

// Only the non-redundant half of the spectrum is produced, since a real input makes the rest its
// complex conjugate: 8 columns give 5.
void CUFFTEngine::forwardReal(const Image& in, Image& out) {
    Image result(rows, halfCols(), 2);
    // The real plane goes to the front of the complex buffer, which holds twice its size.
    cufftReal* real = reinterpret_cast<cufftReal*>(device_.get());
    // readyForReal must come first: it allocates deviceHalf_, which the later operands fetch. The
    // chain stops at the first failure.
    const bool ok = readyForReal() &&
                    cudaMemcpy(real, in.data, count() * sizeof(float), cudaMemcpyHostToDevice) == cudaSuccess &&
                    cufftExecR2C(realForwardPlan_.get(), real, deviceHalf_.get()) == CUFFT_SUCCESS &&
                    cudaMemcpy(result.data, deviceHalf_.get(), halfBytes(), cudaMemcpyDeviceToHost) == cudaSuccess;
    if (!ok) markFailed(result);
    out = std::move(result);
}

// cuFFT leaves its transforms unscaled, so a forward and inverse round trip multiplies by rows *
// cols, 65536 for 256 x 256; normalise divides that out. The C2R transform may overwrite its
// input, which here is just the device copy.
void CUFFTEngine::inverseReal(Image& in, Image& out, bool normalise) {
    Image result(rows, cols, 1);
    cufftReal* real = reinterpret_cast<cufftReal*>(device_.get());
    const bool ok = readyForReal() &&
                    cudaMemcpy(deviceHalf_.get(), in.data, halfBytes(), cudaMemcpyHostToDevice) == cudaSuccess &&
                    cufftExecC2R(realInversePlan_.get(), deviceHalf_.get(), real) == CUFFT_SUCCESS &&
                    cudaMemcpy(result.data, real, count() * sizeof(float), cudaMemcpyDeviceToHost) == cudaSuccess;
    if (!ok) {
        markFailed(result);
    } else if (normalise) {
        // A true division, as the CPU engine does.
        const float s = float(uint32_t(rows) * uint32_t(cols));
        const int64_t n = result.sampleCount();
        for (int64_t i = 0; i < n; ++i) result.data[i] = result.data[i] / s;
    }
    out = std::move(result);
}

// The byte counts come from the engine's size, not from the image, so the input must be rows x
// cols. Any channel count other than 1 is read as interleaved (real, imaginary) pairs.
void CUFFTEngine::forward(const Image& in, Image& out) {
    Image result(in.height, in.width, 2);

    cudaError_t uploaded;
    if (in.channels == 1) {
        // Real input: widen to (x, 0) on the host, then upload.
        cufftComplex* staging = staging_.get();
        const size_t n = count();
        for (size_t i = 0; i < n; ++i) {
            staging[i].x = in.data[i];
            staging[i].y = 0.0f;
        }
        uploaded = cudaMemcpy(device_.get(), staging, bytes(), cudaMemcpyHostToDevice);
    } else {
        uploaded = cudaMemcpy(device_.get(), in.data, bytes(), cudaMemcpyHostToDevice);
    }
    const bool ok = uploaded == cudaSuccess &&
                    cufftExecC2C(plan_.get(), device_.get(), device_.get(), CUFFT_FORWARD) == CUFFT_SUCCESS &&
                    cudaMemcpy(result.data, device_.get(), bytes(), cudaMemcpyDeviceToHost) == cudaSuccess;
    if (!ok) markFailed(result);

    out = std::move(result);
}

// Takes a full complex spectrum of the engine's size. With realOutput the imaginary parts are
// dropped, which loses nothing but rounding error when the spectrum is conjugate symmetric.
void CUFFTEngine::inverse(const Image& in, Image& out, bool realOutput, bool normalise) {
    bool ok = cudaMemcpy(device_.get(), in.data, bytes(), cudaMemcpyHostToDevice) == cudaSuccess &&
              cufftExecC2C(plan_.get(), device_.get(), device_.get(), CUFFT_INVERSE) == CUFFT_SUCCESS;

    Image result(in.height, in.width, realOutput ? 1 : 2);
    if (realOutput) {
        // Download to the staging buffer and keep the real parts.
        ok = ok && cudaMemcpy(staging_.get(), device_.get(), bytes(), cudaMemcpyDeviceToHost) == cudaSuccess;
        const cufftComplex* staging = staging_.get();
        const int n = in.width * in.height;
        for (int i = 0; i < n; ++i) result.data[i] = staging[i].x;
    } else {
        ok = ok && cudaMemcpy(result.data, device_.get(), bytes(), cudaMemcpyDeviceToHost) == cudaSuccess;
    }

    if (!ok) {
        markFailed(result);
    } else if (normalise) {
        // A true division by the pixel count, as the CPU engine does, so both
        // engines round alike.
        const float s = float(in.width * in.height);
        // sampleCount covers both floats of a complex sample, so real and imaginary parts are
        // scaled alike.
        const int64_t n = result.sampleCount();
        for (int64_t i = 0; i < n; ++i) result.data[i] = result.data[i] / s;
    }

    out = std::move(result);
}

// The caller owns the returned engine. One that is not ready is destroyed here, with whatever it
// had allocated, and null is returned.
FFTEngine* newCUFFTEngine(int rows, int cols) {
    auto engine = std::make_unique<CUFFTEngine>(rows, cols);
    return engine->ready() ? engine.release() : nullptr;
}

}  // namespace LUCENTO_CUDA_LAYER
}  // namespace imgproc
