#pragma once

#include <map>
#include <memory>
#include <string>

#include "imgproc/image.h"

namespace imgproc {

// A 2-D complex Fourier transform of one fixed size (rows x cols).
// Spectra are 2-channel records (real, imaginary), frequency (0, 0) at index 0.
class FFTEngine {
public:
    int rows = 0;
    int cols = 0;

    virtual void forward(const Image& in, Image& out) = 0;
    virtual void inverse(const Image& in, Image& out, bool realOutput, bool normalise) = 0;
    virtual ~FFTEngine() {}

    // Transfer function of a centred kernel for circular convolution at this size.
    void kernelSpectrum(const Image& kernel, Image& out);
};

using EngineFactory = FFTEngine* (*)(int rows, int cols);

class EngineRegistry {
public:
    static EngineRegistry& instance();
    // A new engine of that size owned by the caller, or null for an unknown name.
    FFTEngine* createEngine(const std::string& name, int rows, int cols) const;

private:
    EngineRegistry();
    std::map<std::string, EngineFactory> factories_;
};

}  // namespace imgproc
