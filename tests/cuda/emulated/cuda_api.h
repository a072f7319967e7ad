#pragma once

// An emulated CUDA device for testing the GPU engine on machines without one.
// It offers the runtime and cuFFT calls the engine makes, under their usual
// names: device memory lives in host memory, the device query succeeds, and
// the transforms (complex-to-complex, real-to-complex, complex-to-real) are
// done with FFTW. Every call is checked
// (live pointers, the right side of each copy, sizes within the allocation,
// known plans) and counted; see emulated_device.h.

#include <cstddef>

namespace cudaemu {

enum cudaError_t {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorNoDevice = 100
};
enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3
};

using cufftHandle = int;
enum cufftResult {
    CUFFT_SUCCESS = 0,
    CUFFT_INVALID_PLAN = 1,
    CUFFT_ALLOC_FAILED = 2,
    CUFFT_INVALID_VALUE = 4,
    CUFFT_EXEC_FAILED = 6,
    CUFFT_SETUP_FAILED = 7
};
enum cufftType { CUFFT_R2C = 0x2a, CUFFT_C2R = 0x2c, CUFFT_C2C = 0x29 };
constexpr int CUFFT_FORWARD = -1;
constexpr int CUFFT_INVERSE = 1;

using cufftReal = float;
struct cufftComplex {
    float x;
    float y;
};

cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaMalloc(void** devPtr, size_t size);
cudaError_t cudaFree(void* devPtr);
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind);
cufftResult cufftPlan2d(cufftHandle* plan, int nx, int ny, cufftType type);
cufftResult cufftExecC2C(cufftHandle plan, cufftComplex* idata, cufftComplex* odata, int direction);
cufftResult cufftExecR2C(cufftHandle plan, cufftReal* idata, cufftComplex* odata);
cufftResult cufftExecC2R(cufftHandle plan, cufftComplex* idata, cufftReal* odata);
cufftResult cufftDestroy(cufftHandle plan);

}  // namespace cudaemu

// The engine calls the layer by the runtime's own names.
using namespace cudaemu;

#define LUCENTO_CUDA_LAYER emulated
