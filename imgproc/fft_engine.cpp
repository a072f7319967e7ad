#include "imgproc/fft_engine.h"

#include "imgproc/cuda/cufft_engine.h"
#include "imgproc/fftw_engine.h"
#include "imgproc/spatial.h"

namespace imgproc {

void FFTEngine::kernelSpectrum(const Image& kernel, Image& out) {
    Image k(kernel);
    if (kernel.height < rows || kernel.width < cols)
        padZero(k, 0, rows - kernel.height, 0, cols - kernel.width, k);
    // Centre sample to (0, 0); the rest of the kernel wraps around the edges.
    circShift(k, -(kernel.height / 2), -(kernel.width / 2), k);
    forward(k, out);
}

EngineRegistry& EngineRegistry::instance() {
    // Built on first use; if building throws, the next call tries again.
    static EngineRegistry registry;
    return registry;
}

EngineRegistry::EngineRegistry() {
    factories_.emplace("CUFFT", &newCUFFTEngine);
    factories_.emplace("FFTW", &newFFTWEngine);
}

FFTEngine* EngineRegistry::createEngine(const std::string& name, int rows, int cols) const {
    const auto it = factories_.find(name);
    if (it == factories_.end()) return nullptr;
    return it->second(rows, cols);
}

}  // namespace imgproc
