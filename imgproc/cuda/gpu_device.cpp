/*
 * A device counts as available only if the query succeeds and finds one.
 */
#include "imgproc/gpu_device.h"

#include "cuda_api.h"

bool gpuAvailable() {
    int count = 0;
    return cudaGetDeviceCount(&count) == cudaSuccess && count > 0;
}
