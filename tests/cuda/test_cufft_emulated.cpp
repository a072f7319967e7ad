// The GPU engine's own logic (widening and narrowing on the host, the copies,
// the plan, the normalisation, in-place use, failure handling) on an emulated
// device: device memory in host memory, the transform done with FFTW. Every
// device call is checked by the emulation; see emulated/emulated_device.h.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <ostream>
#include <random>
#include <vector>

#include "emulated_device.h"
#include "imgproc/cuda/cufft_engine.h"
#include "imgproc/fftw_engine.h"

namespace {

using imgproc::FFTEngine;
using Engine = std::unique_ptr<FFTEngine>;

// The pointer is null when the factory declines; the setup fault and empty size tests rely on
// that.
Engine gpuEngine(int rows, int cols) { return Engine(imgproc::newCUFFTEngine(rows, cols)); }
// The reference engine. The emulated device also transforms with FFTW, so agreement with this
// engine mainly tests the copies, plan shape, narrowing and scaling; directDft is the independent
// check of the numbers.
Engine cpuEngine(int rows, int cols) { return Engine(imgproc::newFFTWEngine(rows, cols)); }

// A record of rows x cols with samples uniform in [-1, 1].
Image randomImage(int rows, int cols, int channels, unsigned seed) {
    Image img(rows, cols, channels);
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int64_t i = 0; i < img.sampleCount(); ++i) img.data[i] = dist(gen);
    return img;
}

// The 2-channel widening of a real record (imaginary parts 0).
Image widen(const Image& real) {
    // The Image constructor takes rows before columns, so height goes first; swapping them would
    // still give the right sample count but the wrong shape.
    Image c(real.height, real.width, 2);
    for (int i = 0; i < real.width * real.height; ++i) {
        c.data[2 * i] = real.data[i];
        c.data[2 * i + 1] = 0.0f;
    }
    return c;
}

// Direct 2-D DFT in double precision: the sum over n, m of
// x(n, m) exp(sign 2 pi i (k n / rows + l m / cols)).
std::vector<std::complex<double>> directDft(const Image& x, int sign) {
    // The cost is the square of the pixel count: 48x64 takes about 9.4 million terms, 257x300
    // would take about 5.9 billion. Callers therefore keep it to small sizes.
    const int rows = x.height;
    const int cols = x.width;
    // Reads a one-channel record as complex with imaginary part 0, so one loop serves real and
    // complex input.
    auto sample = [&](int n, int m) {
        const int i = n * cols + m;
        return x.channels == 1 ? std::complex<double>(x.data[i], 0.0)
                               : std::complex<double>(x.data[2 * i], x.data[2 * i + 1]);
    };
    const double pi = std::acos(-1.0);
    std::vector<std::complex<double>> out(size_t(rows) * cols);
    for (int k = 0; k < rows; ++k)
        for (int l = 0; l < cols; ++l) {
            std::complex<double> sum = 0.0;
            for (int n = 0; n < rows; ++n)
                for (int m = 0; m < cols; ++m) {
                    // k and l are cast to double before the division, which would otherwise be an
                    // integer one. Example: sign -1, k = 1, n = 1, rows = 4, l = 0 gives -pi/2, a
                    // factor of -i.
                    const double phase = sign * 2.0 * pi * (double(k) * n / rows + double(l) * m / cols);
                    sum += sample(n, m) * std::polar(1.0, phase);
                }
            // The sum is stored without scaling. With sign +1 it therefore matches an inverse that
            // is asked not to normalise.
            out[size_t(k) * cols + l] = sum;
        }
    return out;
}

float peakAbs(const Image& img) {
    float peak = 0.0f;
    for (int64_t i = 0; i < img.sampleCount(); ++i) peak = std::max(peak, std::fabs(img.data[i]));
    return peak;
}

// Same shape and every sample within tol.
void expectNear(const Image& expected, const Image& got, float tol, const char* what) {
    // A failed ASSERT leaves this helper but not the calling test. The shapes must match before
    // the loop, which indexes got by the sample count of expected. A tol of 0 demands equal
    // values, and a NaN fails at whatever tol.
    ASSERT_EQ(expected.width, got.width) << what;
    ASSERT_EQ(expected.height, got.height) << what;
    ASSERT_EQ(expected.channels, got.channels) << what;
    for (int64_t i = 0; i < expected.sampleCount(); ++i)
        ASSERT_NEAR(expected.data[i], got.data[i], tol) << what << " sample " << i;
}

// Every test checks that the engine used the device by the rules and left
// no device memory or plan behind.
class EmulatedCufft : public ::testing::Test {
protected:
    // The counters belong to the emulated device and not to an engine, so without the reset the
    // counts of an earlier test would leak into this one.
    void SetUp() override { cudaemu::resetCounters(); }
    // Runs after the test body has returned, when engines held in local variables are already
    // destroyed. An engine kept as a fixture member would still be alive here and be reported as a
    // leak.
    void TearDown() override {
        for (const auto& m : cudaemu::misuse()) ADD_FAILURE() << "device misuse: " << m;
        EXPECT_EQ(cudaemu::liveAllocations(), 0u) << "device buffer left behind";
        EXPECT_EQ(cudaemu::livePlans(), 0u) << "cuFFT plan left behind";
    }
};

struct Size {
    int rows;
    int cols;
};

// GoogleTest finds this by argument-dependent lookup and prints a failing parameter as 5x6 instead
// of raw bytes.
void PrintTo(const Size& s, std::ostream* os) { *os << s.rows << "x" << s.cols; }

// A fixture type of its own gives this suite its own list of sizes, while SetUp and TearDown still
// come from EmulatedCufft.
class EmulatedCufftDft : public EmulatedCufft, public ::testing::WithParamInterface<Size> {};

TEST_P(EmulatedCufftDft, TransformsEqualDirectDft) {
    const Size s = GetParam();
    Engine engine = gpuEngine(s.rows, s.cols);
    ASSERT_TRUE(engine);
    // The bound grows with the number of summed terms: 5x6 gives 2e-5 * 30 = 6e-4.
    const float tol = 2e-5f * s.rows * s.cols;

    for (int channels : {1, 2}) {
        // The seed depends on the channel count, 8 for real and 9 for complex, so the two passes
        // do not share their samples.
        const Image x = randomImage(s.rows, s.cols, channels, 7u + channels);
        Image spectrum;
        engine->forward(x, spectrum);
        const auto expected = directDft(x, -1);
        ASSERT_EQ(spectrum.channels, 2);
        // expected holds one complex number per pixel and the spectrum two floats per pixel, hence
        // the indices 2 * i and 2 * i + 1.
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_NEAR(spectrum.data[2 * i], expected[i].real(), tol) << "channels=" << channels << " i=" << i;
            EXPECT_NEAR(spectrum.data[2 * i + 1], expected[i].imag(), tol) << "channels=" << channels << " i=" << i;
        }
    }

    const Image z = randomImage(s.rows, s.cols, 2, 11u);
    Image back;
    // Normalisation is off because directDft does not divide by the pixel count.
    engine->inverse(z, back, false, false);
    const auto expected = directDft(z, +1);
    ASSERT_EQ(back.channels, 2);
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(back.data[2 * i], expected[i].real(), tol) << "inverse i=" << i;
        EXPECT_NEAR(back.data[2 * i + 1], expected[i].imag(), tol) << "inverse i=" << i;
    }
}

// Non-square sizes catch rows and columns swapped in the plan.
INSTANTIATE_TEST_SUITE_P(Sizes, EmulatedCufftDft,
                         ::testing::Values(Size{4, 4}, Size{5, 6}, Size{6, 5}, Size{3, 7}, Size{1, 8}),
                         [](const ::testing::TestParamInfo<Size>& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, and they must be unique within the suite; "5x6" and "6x5"
                             // satisfy both.
                             return std::to_string(info.param.rows) + "x" + std::to_string(info.param.cols);
                         });

class EmulatedCufftVsFftw : public EmulatedCufft, public ::testing::WithParamInterface<Size> {};

TEST_P(EmulatedCufftVsFftw, AgreesWithFftwEngine) {
    const Size s = GetParam();
    Engine gpu = gpuEngine(s.rows, s.cols);
    Engine cpu = cpuEngine(s.rows, s.cols);
    ASSERT_TRUE(gpu);
    ASSERT_TRUE(cpu);

    const Image real = randomImage(s.rows, s.cols, 1, 3u);
    // Random complex samples lack the conjugate symmetry of a real record's spectrum. Their
    // inverse has imaginary parts that matter, so the realOutput cases below test how they are
    // reduced to one channel.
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
            // The tolerance follows the peak of this very result: for 48x64 the unnormalised
            // inverse is 3072 times larger than the normalised one.
            expectNear(a, b, 1e-5f * peakAbs(a), "inverse");
        }

    // inverse(forward(x)) gives x back as a real record.
    gpu->forward(real, a);
    gpu->inverse(a, b, true, true);
    expectNear(real, b, 2e-6f, "inverse(forward(x))");
}

INSTANTIATE_TEST_SUITE_P(Sizes, EmulatedCufftVsFftw,
                         ::testing::Values(Size{48, 64}, Size{64, 48}, Size{257, 300}),
                         [](const ::testing::TestParamInfo<Size>& info) {
                             return std::to_string(info.param.rows) + "x" + std::to_string(info.param.cols);
                         });

class EmulatedCufftReal : public EmulatedCufft, public ::testing::WithParamInterface<Size> {};

// The real transforms against the direct sum (half spectrum) and against the
// FFTW engine's real transforms.
TEST_P(EmulatedCufftReal, RealTransformsEqualDirectDftAndFftw) {
    const Size s = GetParam();
    Engine gpu = gpuEngine(s.rows, s.cols);
    Engine cpu = cpuEngine(s.rows, s.cols);
    ASSERT_TRUE(gpu);
    // The spectrum of a real record is conjugate symmetric, so the remaining columns carry nothing
    // new. Integer division gives 4 columns for widths 6 and 7 alike.
    const int half = s.cols / 2 + 1;
    const Image x = randomImage(s.rows, s.cols, 1, 31u);

    Image spectrum;
    gpu->forwardReal(x, spectrum);
    ASSERT_EQ(spectrum.width, half);
    ASSERT_EQ(spectrum.height, s.rows);
    ASSERT_EQ(spectrum.channels, 2);
    // Keeps the direct sum affordable: 48x64 = 3072 pixels is below the limit of 4096 and is
    // summed, 257x300 = 77100 is compared with FFTW alone.
    if (s.rows * s.cols <= 64 * 64) {
        const auto expected = directDft(x, -1);
        const float tol = 2e-5f * s.rows * s.cols;
        for (int r = 0; r < s.rows; ++r)
            for (int c = 0; c < half; ++c) {
                // The direct sum has full width, so its rows are s.cols apart and not half. For
                // 4x6, row 1 and column 3 is entry 9.
                const auto& e = expected[size_t(r) * s.cols + c];
                // at() takes the column first, then the row, then the channel, the reverse of the
                // rows-then-columns order of the constructor.
                ASSERT_NEAR(spectrum.at(c, r, 0), e.real(), tol) << r << "," << c;
                ASSERT_NEAR(spectrum.at(c, r, 1), e.imag(), tol) << r << "," << c;
            }
    }
    Image cpuSpectrum;
    cpu->forwardReal(x, cpuSpectrum);
    expectNear(cpuSpectrum, spectrum, 1e-5f * peakAbs(cpuSpectrum), "forwardReal against FFTW");

    for (bool normalise : {false, true}) {
        // Separate copies, so that whatever one engine does to its input reaches neither the other
        // engine nor the round trip below, which needs spectrum unchanged.
        Image a = spectrum, b = spectrum, outA, outB;
        cpu->inverseReal(a, outA, normalise);
        gpu->inverseReal(b, outB, normalise);
        SCOPED_TRACE(::testing::Message() << "normalise=" << normalise);
        ASSERT_EQ(outB.channels, 1);
        // The width has to come from the engine, since a half spectrum of 4 columns may belong to
        // 6 or 7 output columns.
        ASSERT_EQ(outB.width, s.cols);
        expectNear(outA, outB, 1e-5f * peakAbs(outA), "inverseReal against FFTW");
    }
    // inverseReal(forwardReal(x)) gives x back.
    Image back;
    gpu->inverseReal(spectrum, back, true);
    expectNear(x, back, 2e-6f, "inverseReal(forwardReal(x))");
}

// Odd and even widths: the half spectrum has cols / 2 + 1 columns either way.
INSTANTIATE_TEST_SUITE_P(Sizes, EmulatedCufftReal,
                         ::testing::Values(Size{4, 6}, Size{5, 7}, Size{1, 8}, Size{48, 64}, Size{257, 300}),
                         [](const ::testing::TestParamInfo<Size>& info) {
                             return std::to_string(info.param.rows) + "x" + std::to_string(info.param.cols);
                         });

TEST_F(EmulatedCufft, RealPlansAndTheHalfBufferComeOnFirstUseOnly) {
    {
        // The inner scope ends the engine's life before the last two checks, which expect its
        // plans and buffers to be gone.
        Engine engine = gpuEngine(24, 40);
        ASSERT_TRUE(engine);
        EXPECT_EQ(cudaemu::livePlans(), 1u) << "an engine used for complex transforms only makes no real plans";
        const Image real = randomImage(24, 40, 1, 91u);
        Image spectrum, back;
        // From here the counters cover the real transforms and not the construction. The live
        // plans and allocations are tracked apart from them: the complex plan and buffer still
        // show up below.
        cudaemu::resetCounters();
        engine->forwardReal(real, spectrum);
        engine->inverseReal(spectrum, back, true);
        // The second pair must find the plans and the half buffer in place; a rebuild would raise
        // c.plans above 2 or c.mallocs above 1.
        engine->forwardReal(real, spectrum);
        engine->inverseReal(spectrum, back, false);

        std::vector<int> types;
        for (const auto& p : cudaemu::livePlanInfo()) {
            EXPECT_EQ(p.nx, 24);
            EXPECT_EQ(p.ny, 40);
            types.push_back(p.type);
        }
        // Sorting makes the check independent of the order in which the plans were made. The
        // expected list is in ascending order of cuFFT's type values.
        std::sort(types.begin(), types.end());
        EXPECT_EQ(types, (std::vector<int>{int(CUFFT_C2C), int(CUFFT_R2C), int(CUFFT_C2R)}));
        EXPECT_EQ(cudaemu::liveAllocations(), 2u);
        // A complex sample takes 8 bytes. The full buffer has 24 * 40 * 8 = 7680 bytes and the
        // half spectrum, 40 / 2 + 1 = 21 columns wide, has 24 * 21 * 8 = 4032.
        EXPECT_EQ(cudaemu::liveAllocationBytes(), 24u * 40u * 8u + 24u * 21u * 8u);
        const cudaemu::Counters& c = cudaemu::counters();
        EXPECT_EQ(c.plans, 2) << "the real plans are made once";
        EXPECT_EQ(c.mallocs, 1) << "the half-spectrum buffer is allocated once";
        EXPECT_EQ(c.hostToDevice, 4);
        EXPECT_EQ(c.deviceToHost, 4);
        EXPECT_EQ(c.forwardExecs, 2);
        EXPECT_EQ(c.inverseExecs, 2);
    }
    EXPECT_EQ(cudaemu::livePlans(), 0u);
    EXPECT_EQ(cudaemu::liveAllocations(), 0u);
}

TEST_F(EmulatedCufft, FailedRealTransformsGiveNanAndTheEngineRecovers) {
    Engine engine = gpuEngine(8, 10);
    ASSERT_TRUE(engine);
    const Image x = randomImage(8, 10, 1, 93u);
    struct Case {
        const char* what;
        cudaemu::Call call;
        bool forward;
    };
    const Case cases[] = {
        {"forward, real plans cannot be made", cudaemu::Call::Plan2d, true},
        {"forward, half buffer cannot be had", cudaemu::Call::Malloc, true},
        {"forward, upload fails", cudaemu::Call::Memcpy, true},
        {"forward, transform fails", cudaemu::Call::ExecR2C, true},
        {"inverse, upload fails", cudaemu::Call::Memcpy, false},
        {"inverse, transform fails", cudaemu::Call::ExecC2R, false},
    };
    for (const Case& c : cases) {
        Image good;
        // Made before the fault is armed, because the inverse cases need a valid spectrum as
        // input.
        engine->forwardReal(x, good);
        if (c.call == cudaemu::Call::Plan2d || c.call == cudaemu::Call::Malloc) {
            // Only a fresh engine still has to make its real plans and buffer.
            engine = gpuEngine(8, 10);
            ASSERT_TRUE(engine);
        }
        // Armed after the engine is built: the factory also allocates and plans, and would
        // otherwise use up the fault and return null.
        cudaemu::failNext(c.call);
        Image out;
        if (c.forward) engine->forwardReal(x, out);
        else engine->inverseReal(good, out, true);
        // A failed transform still shapes its output like a successful one: 2 channels and 10 / 2
        // + 1 = 6 columns forward, 1 channel and 10 columns back.
        ASSERT_EQ(out.channels, c.forward ? 2 : 1) << c.what;
        ASSERT_EQ(out.width, c.forward ? 6 : 10) << c.what;
        for (int64_t i = 0; i < out.sampleCount(); ++i) ASSERT_TRUE(std::isnan(out.data[i])) << c.what << " sample " << i;

        // The next transform works again.
        Image again, spectrum;
        // Uses the same engine that just failed, so a failed first attempt at the plans or the
        // buffer must leave it able to try again.
        engine->forwardReal(x, spectrum);
        engine->inverseReal(spectrum, again, true);
        expectNear(x, again, 2e-6f, c.what);
    }
}

TEST_F(EmulatedCufft, RealAndWidenedInputGiveTheSameSpectrum) {
    Engine engine = gpuEngine(20, 12);
    ASSERT_TRUE(engine);
    const Image real = randomImage(20, 12, 1, 21u);
    Image a, b;
    engine->forward(real, a);
    engine->forward(widen(real), b);
    ASSERT_EQ(a.channels, 2);
    ASSERT_EQ(b.channels, 2);
    // Equality is exact because both calls hand the same numbers to the same plan; a difference
    // would come from the widening.
    for (int64_t i = 0; i < a.sampleCount(); ++i) ASSERT_EQ(a.data[i], b.data[i]) << "sample " << i;
}

TEST_F(EmulatedCufft, NormaliseDividesByThePixelCount) {
    // 6 x 5 = 30, whose reciprocal is inexact: a true division and a
    // multiplication by 1/30 round differently for some samples.
    Engine engine = gpuEngine(5, 6);
    ASSERT_TRUE(engine);
    const Image z = randomImage(5, 6, 2, 31u);
    for (bool realOutput : {false, true}) {
        Image raw, scaled;
        engine->inverse(z, raw, realOutput, false);
        engine->inverse(z, scaled, realOutput, true);
        ASSERT_EQ(raw.channels, realOutput ? 1 : 2);
        ASSERT_EQ(scaled.channels, raw.channels);
        // Guards the test itself. If no sample rounded differently, the exact comparison below
        // would also pass for an engine that multiplies by 1/30.
        int differsFromReciprocal = 0;
        for (int64_t i = 0; i < raw.sampleCount(); ++i) {
            // Holds to the last bit because raw and scaled come from the same transform of z and
            // differ in the final division alone.
            ASSERT_EQ(scaled.data[i], raw.data[i] / 30.0f) << "realOutput=" << realOutput << " sample " << i;
            if (raw.data[i] * (1.0f / 30.0f) != raw.data[i] / 30.0f) ++differsFromReciprocal;
        }
        EXPECT_GT(differsFromReciprocal, 0) << "test data cannot tell division from multiplication";
    }
}

TEST_F(EmulatedCufft, InPlaceTransformsMatchSeparateOutputs) {
    Engine engine = gpuEngine(12, 10);
    ASSERT_TRUE(engine);
    const Image original = randomImage(12, 10, 1, 41u);

    Image expectedSpectrum;
    engine->forward(original, expectedSpectrum);
    // A copy, since original is needed again as the reference for the round trip at the end.
    Image x(original);
    // The record goes from 120 to 240 samples while being input and output at once, so the input
    // has to be consumed before the output is reshaped.
    engine->forward(x, x);
    EXPECT_EQ(x.channels, 2);
    expectNear(expectedSpectrum, x, 0.0f, "forward(x, x)");

    Image expectedComplex;
    engine->inverse(x, expectedComplex, false, false);
    // x must stay the spectrum for the last in-place call, so the complex inverse works on a copy.
    Image y(x);
    engine->inverse(y, y, false, false);
    expectNear(expectedComplex, y, 0.0f, "inverse(y, y, false, false)");

    engine->inverse(x, x, true, true);
    EXPECT_EQ(x.channels, 1);
    expectNear(original, x, 2e-6f, "inverse(x, x, true, true)");
}

TEST_F(EmulatedCufft, OutputsTakeTheInputShapeAndAFreshFlag) {
    Engine engine = gpuEngine(8, 16);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->rows, 8);
    EXPECT_EQ(engine->cols, 16);
    Image x = randomImage(8, 16, 1, 51u);
    // Set to 1 so that the 0 expected on the output shows that the flag is not carried over from
    // the input; the inverse is checked the same way.
    x.flag = 1;
    Image spectrum;
    engine->forward(x, spectrum);
    EXPECT_EQ(spectrum.width, 16);
    EXPECT_EQ(spectrum.height, 8);
    EXPECT_EQ(spectrum.channels, 2);
    EXPECT_EQ(spectrum.flag, 0);
    spectrum.flag = 1;
    Image back;
    engine->inverse(spectrum, back, true, true);
    EXPECT_EQ(back.width, 16);
    EXPECT_EQ(back.height, 8);
    EXPECT_EQ(back.channels, 1);
    EXPECT_EQ(back.flag, 0);
}

TEST_F(EmulatedCufft, AllOnesGivesThePixelCountAtTheOrigin) {
    Engine engine = gpuEngine(6, 10);
    ASSERT_TRUE(engine);
    Image ones(6, 10, 1);
    for (int i = 0; i < 60; ++i) ones.data[i] = 1.0f;
    Image spectrum;
    engine->forward(ones, spectrum);
    // At the origin the phase factors are 1, so the value is the plain sum of 6 * 10 ones. At
    // other frequencies the factors run through full turns and cancel.
    EXPECT_NEAR(spectrum.data[0], 60.0f, 1e-4f);
    EXPECT_NEAR(spectrum.data[1], 0.0f, 1e-4f);
    // Starts at 2 because samples 0 and 1 are the real and imaginary part of the origin.
    for (int64_t i = 2; i < spectrum.sampleCount(); ++i) EXPECT_NEAR(spectrum.data[i], 0.0f, 1e-4f) << i;
}

TEST_F(EmulatedCufft, KernelSpectrumOfACentredDeltaIsOne) {
    Engine engine = gpuEngine(9, 7);
    ASSERT_TRUE(engine);
    // The kernel is smaller than the engine's 9x7, and the spectrum must come out at the engine's
    // size.
    Image delta(3, 3, 1);
    for (int i = 0; i < 9; ++i) delta.data[i] = 0.0f;
    delta.at(1, 1) = 1.0f;
    Image spectrum;
    // A spectrum of 1 everywhere requires the kernel centre (1, 1) to be moved to the origin. Left
    // at (1, 1), the delta would keep magnitude 1 but its phase would turn with the frequency.
    engine->kernelSpectrum(delta, spectrum);
    ASSERT_EQ(spectrum.width, 7);
    ASSERT_EQ(spectrum.height, 9);
    for (int i = 0; i < 63; ++i) {
        EXPECT_NEAR(spectrum.data[2 * i], 1.0f, 1e-6f) << i;
        EXPECT_NEAR(spectrum.data[2 * i + 1], 0.0f, 1e-6f) << i;
    }
}

TEST_F(EmulatedCufft, OnePlanOneDeviceBufferAndOneRoundTripPerTransform) {
    {
        Engine engine = gpuEngine(24, 40);
        ASSERT_TRUE(engine);
        EXPECT_EQ(cudaemu::liveAllocations(), 1u);
        // One complex sample of 8 bytes per pixel, 7680 bytes, is enough for both directions, so
        // the transform has to run in place on the device.
        EXPECT_EQ(cudaemu::liveAllocationBytes(), 24u * 40u * 8u);
        const auto plans = cudaemu::livePlanInfo();
        ASSERT_EQ(plans.size(), 1u);
        EXPECT_EQ(plans[0].nx, 24) << "first plan dimension is the row count";
        EXPECT_EQ(plans[0].ny, 40);
        EXPECT_EQ(plans[0].type, int(CUFFT_C2C));

        const Image real = randomImage(24, 40, 1, 61u);
        Image spectrum, back;
        engine->forward(real, spectrum);
        // An in-place call on complex input; it must cost one upload and one download like the
        // others.
        engine->forward(spectrum, spectrum);
        engine->inverse(spectrum, back, true, true);
        engine->inverse(spectrum, back, false, false);

        const cudaemu::Counters& c = cudaemu::counters();
        EXPECT_EQ(c.hostToDevice, 4);
        EXPECT_EQ(c.deviceToHost, 4);
        EXPECT_EQ(c.forwardExecs, 2);
        EXPECT_EQ(c.inverseExecs, 2);
        // The counters were last reset in SetUp, so the one allocation and the one plan are those
        // of the factory call.
        EXPECT_EQ(c.mallocs, 1) << "no device allocation per transform";
        EXPECT_EQ(c.plans, 1) << "no planning per transform";
    }
    // The engine was destroyed at the closing brace above; its destructor must have freed the
    // buffer and the plan once.
    EXPECT_EQ(cudaemu::counters().frees, 1);
    EXPECT_EQ(cudaemu::counters().destroys, 1);
}

TEST_F(EmulatedCufft, ManyEnginesLeaveNothingBehind) {
    const Size sizes[] = {{16, 16}, {33, 17}, {5, 64}, {128, 96}, {7, 7}};
    for (int round = 0; round < 3; ++round)
        for (const Size& s : sizes) {
            // Each pass destroys its engine before the next is built, so the 15 engines follow one
            // another and the sums below must balance.
            Engine engine = gpuEngine(s.rows, s.cols);
            ASSERT_TRUE(engine) << s.rows << "x" << s.cols;
            Image spectrum;
            engine->forward(randomImage(s.rows, s.cols, 1, 71u), spectrum);
        }
    EXPECT_EQ(cudaemu::counters().mallocs, cudaemu::counters().frees);
    EXPECT_EQ(cudaemu::counters().plans, cudaemu::counters().destroys);
}

struct SetupFault {
    const char* name;
    cudaemu::Call call;
};

class EmulatedCufftSetupFault : public EmulatedCufft, public ::testing::WithParamInterface<SetupFault> {};

TEST_P(EmulatedCufftSetupFault, FactoryDeclinesAndReleasesWhatItGot) {
    // Armed before the factory runs. Whichever of buffer and plan is obtained first has to be
    // given back when the other one fails.
    cudaemu::failNext(GetParam().call);
    Engine engine = gpuEngine(32, 32);
    EXPECT_FALSE(engine) << "an engine without its device buffer or plan must not be handed out";
    EXPECT_EQ(cudaemu::liveAllocations(), 0u);
    EXPECT_EQ(cudaemu::livePlans(), 0u);

    // The device itself still works for the next engine.
    Engine next = gpuEngine(32, 32);
    // The fault was spent on the first engine, so this one must succeed.
    EXPECT_TRUE(next);
}

INSTANTIATE_TEST_SUITE_P(Faults, EmulatedCufftSetupFault,
                         ::testing::Values(SetupFault{"DeviceAllocation", cudaemu::Call::Malloc},
                                           SetupFault{"Planning", cudaemu::Call::Plan2d}),
                         [](const ::testing::TestParamInfo<SetupFault>& info) { return info.param.name; });

TEST_F(EmulatedCufft, FactoryDeclinesAnEmptySize) {
    EXPECT_FALSE(gpuEngine(0, 16));
    EXPECT_FALSE(gpuEngine(16, 0));
    // The size must be refused before the device is asked for memory, not after a failed
    // allocation.
    EXPECT_EQ(cudaemu::counters().mallocs, 0);
}

TEST_F(EmulatedCufft, FailedDeviceCallsGiveNanNotStaleSamples) {
    Engine engine = gpuEngine(8, 8);
    ASSERT_TRUE(engine);
    const Image x = randomImage(8, 8, 1, 81u);
    Image good;
    // Serves twice: as input of the inverse cases and as the reference for the recovery check at
    // the end.
    engine->forward(x, good);

    struct Case {
        const char* what;
        cudaemu::Call call;
        bool forward;
    };
    const Case cases[] = {
        {"forward, upload fails", cudaemu::Call::Memcpy, true},
        {"forward, transform fails", cudaemu::Call::ExecC2C, true},
        {"inverse, upload fails", cudaemu::Call::Memcpy, false},
        {"inverse, transform fails", cudaemu::Call::ExecC2C, false},
    };
    for (const Case& c : cases) {
        cudaemu::failNext(c.call);
        Image out;
        if (c.forward) engine->forward(x, out);
        else engine->inverse(good, out, true, true);
        ASSERT_EQ(out.channels, c.forward ? 2 : 1) << c.what;
        // The engine's device buffer may still hold an earlier result, so an ignored failure could
        // pass for a plausible spectrum. NaN in each sample rules that out.
        for (int64_t i = 0; i < out.sampleCount(); ++i) ASSERT_TRUE(std::isnan(out.data[i])) << c.what << " sample " << i;
    }

    // The engine recovers once the device answers again.
    Image again;
    engine->forward(x, again);
    // Tolerance 0: the failures must leave no trace in the plan or the buffer, so the same input
    // gives the same values as before.
    expectNear(good, again, 0.0f, "forward after failures");
}

}  // namespace
