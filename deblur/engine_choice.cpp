/*
 * Turns a processor choice into a transform engine: the choice becomes a CPU flag, and the flag
 * decides which registry name is tried first.
 */
#include "deblur/engine_choice.h"

#include "imgproc/gpu_device.h"

bool runsOnCpu(Processor processor) {
    if (processor != Processor::Gpu && processor != Processor::Auto) return true;
    return !gpuAvailable();
}

std::unique_ptr<imgproc::FFTEngine> makeFFTEngine(bool useCpu, int rows, int cols) {
    auto& registry = imgproc::EngineRegistry::instance();
    std::unique_ptr<imgproc::FFTEngine> engine;
    if (!useCpu) engine.reset(registry.createEngine("CUFFT", rows, cols));
    // Taken both when the CPU was asked for and when "CUFFT" gave null.
    if (!engine) engine.reset(registry.createEngine("FFTW", rows, cols));
    return engine;
}

std::unique_ptr<imgproc::FFTEngine> makeFFTEngine(Processor processor, int rows, int cols) {
    return makeFFTEngine(runsOnCpu(processor), rows, cols);
}
