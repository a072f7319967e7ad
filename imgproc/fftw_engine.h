#pragma once

#include <fftw3.h>

#include "imgproc/fft_engine.h"

namespace imgproc {

class FFTWEngine : public FFTEngine {
public:
    FFTWEngine(int rows, int cols);
    ~FFTWEngine() override;
    FFTWEngine(const FFTWEngine&) = delete;
    FFTWEngine& operator=(const FFTWEngine&) = delete;

    void forward(const Image& in, Image& out) override;
    void inverse(const Image& in, Image& out, bool realOutput, bool normalise) override;

private:
    fftwf_plan forwardPlan_ = nullptr;
    fftwf_plan backwardPlan_ = nullptr;
    fftwf_complex* input_ = nullptr;
    fftwf_complex* output_ = nullptr;
};

FFTEngine* newFFTWEngine(int rows, int cols);

}  // namespace imgproc
