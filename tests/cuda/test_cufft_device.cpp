// The "CUFFT" engine of this build, through the registry. Without a usable
// CUDA device (or without CUDA in the build) the device query fails and the
// registry declines the engine, so callers take "FFTW"; with a device the
// engine must agree with the FFTW engine.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>

#include "imgproc/fft_engine.h"
#include "imgproc/gpu_device.h"

namespace {

using Engine = std::unique_ptr<imgproc::FFTEngine>;

// The registry returns a raw pointer; the unique_ptr takes it at once, so the engine is also freed
// when an ASSERT leaves the test early. A declined request shows up as an empty Engine.
Engine create(const char* name, int rows, int cols) {
    return Engine(imgproc::EngineRegistry::instance().createEngine(name, rows, cols));
}

Image randomImage(int rows, int cols, int channels, unsigned seed) {
    Image img(rows, cols, channels);
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int64_t i = 0; i < img.sampleCount(); ++i) img.data[i] = dist(gen);
    return img;
}

// Gives the scale for relative tolerances. An unnormalised transform sums rows * cols samples, so
// its rounding error grows with its values and a fixed bound would not suit both 48x64 and
// 257x300.
float peakAbs(const Image& img) {
    float peak = 0.0f;
    for (int64_t i = 0; i < img.sampleCount(); ++i) peak = std::max(peak, std::fabs(img.data[i]));
    return peak;
}

// The shape checks come first because the loop indexes both records by the sample count of
// expected. A failed ASSERT returns from this helper and not from the test that called it.
void expectNear(const Image& expected, const Image& got, float tol, const char* what) {
    ASSERT_EQ(expected.width, got.width) << what;
    ASSERT_EQ(expected.height, got.height) << what;
    ASSERT_EQ(expected.channels, got.channels) << what;
    for (int64_t i = 0; i < expected.sampleCount(); ++i)
        ASSERT_NEAR(expected.data[i], got.data[i], tol) << what << " sample " << i;
}

TEST(CufftDevice, BuildWithoutCudaHasNoDevice) {
    // strcmp gives 0 for equal names, so a layer other than "nocuda" is skipped here; GTEST_SKIP
    // returns before the expectation below.
    if (std::strcmp(LUCENTO_CUDA_LAYER_NAME, "nocuda") != 0)
        GTEST_SKIP() << "this build uses the CUDA runtime (" << LUCENTO_CUDA_LAYER_NAME << ")";
    EXPECT_FALSE(gpuAvailable());
}

TEST(CufftDevice, RegistryGivesAnEngineExactlyWhenADeviceAnswers) {
    // The answer decides which branch applies, so the test has something to check on machines with
    // and without a device.
    const bool device = gpuAvailable();
    Engine engine = create("CUFFT", 64, 48);
    if (device) {
        ASSERT_TRUE(engine) << "the CUDA device answers but the engine could not be set up";
        EXPECT_EQ(engine->rows, 64);
        EXPECT_EQ(engine->cols, 48);
    } else {
        EXPECT_FALSE(engine) << "without a device the registry must decline so callers use FFTW";
    }
    EXPECT_TRUE(create("FFTW", 64, 48));
}

class CufftOnGpu : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, which is why the bodies may assert
        // that "CUFFT" yields an engine.
        if (!gpuAvailable())
            GTEST_SKIP() << "no CUDA device: cudaGetDeviceCount failed or found none "
                            "(build layer " << LUCENTO_CUDA_LAYER_NAME << "); GPU checks skipped";
    }
};

TEST_F(CufftOnGpu, AgreesWithFftwEngine) {
    struct Size {
        int rows;
        int cols;
    };
    // 48x64 and 64x48 tell swapped dimensions apart; 257 is prime, so the last size is not a
    // product of small factors.
    for (const Size s : {Size{48, 64}, Size{64, 48}, Size{257, 300}}) {
        SCOPED_TRACE(::testing::Message() << s.rows << "x" << s.cols);
        Engine gpu = create("CUFFT", s.rows, s.cols);
        Engine cpu = create("FFTW", s.rows, s.cols);
        ASSERT_TRUE(gpu);
        ASSERT_TRUE(cpu);
        const Image real = randomImage(s.rows, s.cols, 1, 3u);
        const Image complex = randomImage(s.rows, s.cols, 2, 5u);
        Image a, b;

        cpu->forward(real, a);
        gpu->forward(real, b);
        expectNear(a, b, 1e-5f * peakAbs(a), "forward of a real record");

        cpu->forward(complex, a);
        gpu->forward(complex, b);
        expectNear(a, b, 1e-5f * peakAbs(a), "forward of a complex record");

        for (bool realOutput : {false, true})
            for (bool normalise : {false, true}) {
                cpu->inverse(complex, a, realOutput, normalise);
                gpu->inverse(complex, b, realOutput, normalise);
                SCOPED_TRACE(::testing::Message() << "realOutput=" << realOutput << " normalise=" << normalise);
                // The peak is taken again for each combination, because normalising shrinks the
                // values by rows * cols, a factor of 3072 for 48x64.
                expectNear(a, b, 1e-5f * peakAbs(a), "inverse");
            }

        gpu->forward(real, a);
        gpu->inverse(a, b, true, true);
        expectNear(real, b, 1e-5f, "inverse(forward(x))");
    }
}

TEST_F(CufftOnGpu, RealAndWidenedInputAndInPlaceUse) {
    Engine gpu = create("CUFFT", 40, 24);
    ASSERT_TRUE(gpu);
    const Image real = randomImage(40, 24, 1, 7u);
    Image widened(40, 24, 2);
    // Real and imaginary parts alternate, so pixel 5 lands in samples 10 and 11.
    for (int i = 0; i < 40 * 24; ++i) {
        widened.data[2 * i] = real.data[i];
        widened.data[2 * i + 1] = 0.0f;
    }
    Image a, b;
    gpu->forward(real, a);
    gpu->forward(widened, b);
    expectNear(a, b, 1e-5f * peakAbs(a), "real and widened input");

    // x grows from 960 to 1920 samples during the call, so the engine has to be done with the
    // input before it reshapes the output.
    Image x(real);
    gpu->forward(x, x);
    EXPECT_EQ(x.channels, 2);
    expectNear(a, x, 1e-5f * peakAbs(a), "forward(x, x)");
    gpu->inverse(x, x, true, true);
    EXPECT_EQ(x.channels, 1);
    expectNear(real, x, 1e-5f, "inverse(x, x, true, true)");
}

}  // namespace
