#include "imgproc/fft_engine.h"

#include <algorithm>

#include "imgproc/cuda/cufft_engine.h"
#include "imgproc/fftw_engine.h"
#include "imgproc/spatial.h"

namespace imgproc {

void FFTEngine::kernelSpectrum(const Image& kernel, Image& out) {
    if (kernel.channels == 1 && kernel.height <= rows && kernel.width <= cols && kernel.height > 0 &&
        kernel.width > 0) {
        // The zero-padded, shifted kernel built in one pass: sample (r, s)
        // lands at ((r - kh/2) mod rows, (s - kw/2) mod cols).
        Image k(rows, cols, 1);
        std::fill(k.data, k.data + int64_t(rows) * cols, 0.0f);
        const int kh = kernel.height, kw = kernel.width;
        for (int r = 0; r < kh; ++r) {
            const int rr = (r - kh / 2 + rows) % rows;
            for (int s = 0; s < kw; ++s) {
                const int ss = (s - kw / 2 + cols) % cols;
                k.data[int64_t(rr) * cols + ss] = kernel.data[int64_t(r) * kw + s];
            }
        }
        forward(k, out);
        return;
    }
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
