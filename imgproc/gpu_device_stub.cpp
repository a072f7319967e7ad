#include "imgproc/gpu_device.h"

// Stand-in until the GPU engine is built: no device.
bool gpuAvailable() { return false; }
