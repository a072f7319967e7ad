#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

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

    // Transforms of real planes. The spectrum of a real plane is Hermitian
    // (X(-k, -l) = conj X(k, l)), so only its columns 0 .. cols / 2 are kept:
    // a half spectrum is a 2-channel record of rows x halfCols(). Products and
    // quotients of spectra work on the half spectrum as on the whole one.
    int halfCols() const { return cols / 2 + 1; }
    // Half spectrum of a 1-channel rows x cols plane.
    virtual void forwardReal(const Image& in, Image& out);
    // The real plane of a half spectrum, divided by rows * cols with
    // `normalise`. The imaginary parts of the self-conjugate columns (0 and,
    // for even cols, cols / 2) are taken as 0. May overwrite `in` (a
    // multi-dimensional complex-to-real transform uses its input as scratch);
    // `out` must not be `in`.
    virtual void inverseReal(Image& in, Image& out, bool normalise);
    // Half spectrum of a centred kernel: the first halfCols() columns of kernelSpectrum.
    void kernelSpectrumReal(const Image& kernel, Image& out);
};

// The centred kernel laid out for circular convolution at rows x cols: sample
// (r, s) at ((r - kh/2) mod rows, (s - kw/2) mod cols), zero elsewhere.
void wrapKernel(const Image& kernel, int rows, int cols, Image& out);

// Power of the difference filter (1, -1) at the frequencies 0 .. count - 1 of
// a length-n transform, |1 - e^(-2 pi i k / n)|^2 = 4 sin^2(pi k / n), in
// double: what the filter's transform gives, without making one.
std::vector<double> differencePower(int n, int count);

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
