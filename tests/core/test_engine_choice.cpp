// The one place that turns the processor choice into an FFT engine.

#include <gtest/gtest.h>

#include "deblur/engine_choice.h"
#include "imgproc/fftw_engine.h"
#include "imgproc/gpu_device.h"

namespace {

bool isFftw(const imgproc::FFTEngine* engine) { return dynamic_cast<const imgproc::FFTWEngine*>(engine) != nullptr; }

TEST(EngineChoice, ProcessorChoice) {
    EXPECT_TRUE(runsOnCpu(Processor::Cpu));
    EXPECT_TRUE(runsOnCpu(static_cast<Processor>(7)));
    EXPECT_EQ(runsOnCpu(Processor::Gpu), !gpuAvailable());
    EXPECT_EQ(runsOnCpu(Processor::Auto), !gpuAvailable());
}

TEST(EngineChoice, CpuGivesFftwOfTheSize) {
    const auto engine = makeFFTEngine(true, 12, 20);
    ASSERT_TRUE(engine);
    EXPECT_TRUE(isFftw(engine.get()));
    EXPECT_EQ(engine->rows, 12);
    EXPECT_EQ(engine->cols, 20);
}

// Asking for the GPU where none answers still gives an engine: FFTW.
TEST(EngineChoice, GpuAskedWithoutOneFallsBackToFftw) {
    if (gpuAvailable()) GTEST_SKIP() << "a GPU answers on this machine";
    const auto engine = makeFFTEngine(Processor::Gpu, 16, 8);
    ASSERT_TRUE(engine);
    EXPECT_TRUE(isFftw(engine.get()));
    EXPECT_EQ(engine->rows, 16);
    EXPECT_EQ(engine->cols, 8);
}

// Even when the device query answers, a GPU engine that cannot be made
// leaves the caller with a working engine of the size asked.
TEST(EngineChoice, GpuEngineRequestNeverGivesNull) {
    const std::unique_ptr<imgproc::FFTEngine> gpu(imgproc::EngineRegistry::instance().createEngine("CUFFT", 8, 8));
    const auto engine = makeFFTEngine(false, 8, 8);
    ASSERT_TRUE(engine);
    EXPECT_EQ(isFftw(engine.get()), gpu == nullptr);
    EXPECT_EQ(engine->rows, 8);
    EXPECT_EQ(engine->cols, 8);
}

}  // namespace
