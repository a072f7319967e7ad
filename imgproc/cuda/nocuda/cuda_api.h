#pragma once

// The device layer of a build without the CUDA toolkit. It offers the few
// runtime and cuFFT calls the GPU engine and the device query make, under
// their usual names, and every one of them fails: the device query reports no
// device, so every run takes the CPU path, and the "CUFFT" factory declines.

#include <cstddef>

namespace lucento_nocuda {

enum cudaError_t { cudaSuccess = 0, cudaErrorInvalidValue = 1, cudaErrorNoDevice = 100 };
enum cudaMemcpyKind { cudaMemcpyHostToDevice = 1, cudaMemcpyDeviceToHost = 2 };

using cufftHandle = int;
enum cufftResult { CUFFT_SUCCESS = 0, CUFFT_INVALID_PLAN = 1, CUFFT_SETUP_FAILED = 7 };
enum cufftType { CUFFT_R2C = 0x2a, CUFFT_C2R = 0x2c, CUFFT_C2C = 0x29 };
constexpr int CUFFT_FORWARD = -1;
constexpr int CUFFT_INVERSE = 1;

using cufftReal = float;
struct cufftComplex {
    float x;
    float y;
};

inline cudaError_t cudaGetDeviceCount(int* count) {
    *count = 0;
    return cudaErrorNoDevice;
}

inline cudaError_t cudaMalloc(void** devPtr, size_t) {
    *devPtr = nullptr;
    return cudaErrorNoDevice;
}

// Only the null pointer can reach here (no allocation ever succeeds).
inline cudaError_t cudaFree(void* devPtr) { return devPtr ? cudaErrorInvalidValue : cudaSuccess; }

inline cudaError_t cudaMemcpy(void*, const void*, size_t, cudaMemcpyKind) { return cudaErrorNoDevice; }

inline cufftResult cufftPlan2d(cufftHandle*, int, int, cufftType) { return CUFFT_SETUP_FAILED; }

inline cufftResult cufftExecC2C(cufftHandle, cufftComplex*, cufftComplex*, int) { return CUFFT_INVALID_PLAN; }

inline cufftResult cufftExecR2C(cufftHandle, cufftReal*, cufftComplex*) { return CUFFT_INVALID_PLAN; }

inline cufftResult cufftExecC2R(cufftHandle, cufftComplex*, cufftReal*) { return CUFFT_INVALID_PLAN; }

inline cufftResult cufftDestroy(cufftHandle) { return CUFFT_INVALID_PLAN; }

}  // namespace lucento_nocuda

// The engine and the device query call the layer by the runtime's own names.
using namespace lucento_nocuda;

#define LUCENTO_CUDA_LAYER nocuda
