#pragma once

// The device layer of a build with the CUDA toolkit: NVIDIA's own runtime and
// cuFFT. Each folder that holds a cuda_api.h is one device layer; the build
// picks one by include path.
#include <cuda_runtime.h>
#include <cufft.h>

// Namespace that keeps the engine built against this layer apart from an
// engine built against another one in the same program (the tests link both).
#define LUCENTO_CUDA_LAYER cudart
