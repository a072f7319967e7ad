// Deconvolution with the true kernels of the Levin et al. benchmark (real
// camera-shake captures, read from the shared folder at run time).
//
// The full table and the timing are disabled tests, run by hand:
//   test_deconv_levin --gtest_also_run_disabled_tests --gtest_filter='*Table*:*Timing*'

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>

#include "deblur/deconvolver.h"
#include "imgproc/fftw_engine.h"
#include "test_support.h"

namespace {

using test_support::levinBlurred;
using test_support::levinKernel;
using test_support::readKernelText;
using test_support::readPngGrey;

constexpr int kMaxShift = 5;   // captures are off the kernel's centre by up to 5 pixels
// Larger than kMaxShift: a pixel 15 from the edge, moved by 5, is still 10 inside the picture.
constexpr int kBorder = 15;    // border left out of the comparison

enum class Solver { Plain, Robust };

struct Pair {
    Image sharp, blurred, kernel;
};

// Reading stops at the first file that fails, which can leave p partly filled, so callers must not
// use it after false. Pictures are numbered 1 to 4 and kernels 1 to 8.
bool loadPair(int image, int kernel, Pair& p) {
    return readPngGrey(test_support::levinSharp(image), p.sharp) &&
           readPngGrey(levinBlurred(image, kernel), p.blurred) && readKernelText(levinKernel(kernel), p.kernel);
}

// Best PSNR over integer shifts of up to kMaxShift, kBorder pixels cropped.
double psnrUpToShift(const Image& restored, const Image& sharp) {
    return test_support::psnrOverShifts(restored, sharp, kMaxShift, kBorder);
}

// The deconvolution stage as the pipeline runs it on a grey or colour picture.
Image deconvolve(const Image& picture, const Image& kernel, Solver solver, bool dering, uint32_t quality = 1) {
    const bool robust = solver == Solver::Robust;
    // Each solver has its own weight, a hundred times larger for the robust one, so the two must
    // be switched together. Passing true selects the FFTW engine.
    Deconvolver d(picture, kernel, quality, true, robust ? 0.04f : 0.0004f);
    return d.run(robust, dering);
}

struct LevinCase {
    int image, kernel;
    Solver solver;
    bool dering;
    double floor;  // dB, a little below what was measured
};

class LevinTrueKernel : public ::testing::TestWithParam<LevinCase> {};

TEST_P(LevinTrueKernel, RestoresAboveFloor) {
    const LevinCase c = GetParam();
    Pair p;
    // A machine without the benchmark skips the case and does not fail it.
    if (!loadPair(c.image, c.kernel, p)) GTEST_SKIP() << "Levin benchmark not found under " << LUCENTO_SHARED_DIR;
    const double before = psnrUpToShift(p.blurred, p.sharp);
    const Image restored = deconvolve(p.blurred, p.kernel, c.solver, c.dering);
    ASSERT_EQ(restored.width, p.blurred.width);
    ASSERT_EQ(restored.height, p.blurred.height);
    const double after = psnrUpToShift(restored, p.sharp);
    // Two separate demands: beating the blurred input rules out a solver that hands the picture
    // back, and the floor catches a smaller loss of quality. Neither stops the test, so both are
    // reported.
    EXPECT_GT(after, before) << "im" << c.image << " kernel" << c.kernel;
    EXPECT_GE(after, c.floor) << "im" << c.image << " kernel" << c.kernel << ": blurred " << before
                              << " dB, restored " << after << " dB";
}

// The four cases cover both solvers with and without ringing reduction, each on a different
// picture and kernel. The floors sit about 0.5 to 0.6 dB under the measured values.
INSTANTIATE_TEST_SUITE_P(Cases, LevinTrueKernel,
                         ::testing::Values(LevinCase{1, 1, Solver::Plain, true, 30.5},     // measured 30.97 dB
                                           LevinCase{2, 5, Solver::Plain, false, 31.75},  // 32.25 dB
                                           LevinCase{3, 4, Solver::Robust, true, 26.0},   // 26.63 dB
                                           LevinCase{4, 8, Solver::Robust, false, 29.0}));  // 29.61 dB

TEST(LevinTrueKernel, DISABLED_Table) {
    // Only the first capture decides whether to skip. Once it has loaded, any other missing
    // capture fails the test, since the means below count on all 32.
    Pair probe;
    if (!loadPair(1, 1, probe)) GTEST_SKIP() << "Levin benchmark not found under " << LUCENTO_SHARED_DIR;
    // The order must match the column titles printed below; variant v fills column v + 1, because
    // column 0 holds the blurred picture.
    const struct {
        Solver solver;
        bool dering;
    } variants[] = {{Solver::Plain, false}, {Solver::Plain, true}, {Solver::Robust, false}, {Solver::Robust, true}};
    double sums[5] = {0, 0, 0, 0, 0};
    std::printf("%-14s %8s %8s %8s %8s %8s\n", "picture", "blurred", "plain", "plain+dr", "robust", "rob+dr");
    for (int image = 1; image <= 4; ++image) {
        for (int kernel = 1; kernel <= 8; ++kernel) {
            Pair p;
            ASSERT_TRUE(loadPair(image, kernel, p));
            double row[5];
            row[0] = psnrUpToShift(p.blurred, p.sharp);
            for (int v = 0; v < 4; ++v)
                row[v + 1] = psnrUpToShift(deconvolve(p.blurred, p.kernel, variants[v].solver, variants[v].dering),
                                           p.sharp);
            std::printf("im%d_kernel%d    %8.2f %8.2f %8.2f %8.2f %8.2f\n", image, kernel, row[0], row[1], row[2],
                        row[3], row[4]);
            // Shows each row as soon as it is done, even when the output is buffered; a full run
            // makes 128 deconvolutions.
            std::fflush(stdout);
            // Every capture gets sharper with its true kernel, whichever variant.
            for (int v = 1; v < 5; ++v) EXPECT_GT(row[v], row[0] + 2.0) << "im" << image << " kernel" << kernel;
            for (int v = 0; v < 5; ++v) sums[v] += row[v];
        }
    }
    // 32 is 4 pictures times 8 kernels and must follow the loop limits.
    std::printf("%-14s %8.2f %8.2f %8.2f %8.2f %8.2f\n", "mean", sums[0] / 32, sums[1] / 32, sums[2] / 32,
                sums[3] / 32, sums[4] / 32);
}

TEST(LevinTrueKernel, DISABLED_Timing1000x800Colour) {
    // FFTW applies a thread setting to plans made afterwards, so this comes before the first
    // Deconvolver.
    imgproc::enableFFTWThreads();
    Image picture(800, 1000, 3);
    // Smooth waves between 0.1 and 0.9, with a different horizontal frequency in each channel.
    for (int y = 0; y < 800; ++y)
        for (int x = 0; x < 1000; ++x)
            for (int c = 0; c < 3; ++c)
                picture.at(x, y, c) = 0.5f + 0.4f * std::sin(0.01f * float(x * (c + 1)) + 0.013f * float(y));
    Image kernel(33, 33, 1);
    for (int64_t i = 0; i < kernel.sampleCount(); ++i) kernel.data[i] = 1.0f / (33.0f * 33.0f);
    const struct {
        const char* name;
        Solver solver;
        bool dering;
    } runs[] = {{"plain", Solver::Plain, false},
                {"plain+dering", Solver::Plain, true},
                {"robust", Solver::Robust, false},
                {"robust+dering", Solver::Robust, true}};
    for (const auto& r : runs) {
        const auto start = std::chrono::steady_clock::now();
        const std::clock_t cpuStart = std::clock();
        // The helper builds a new Deconvolver, so the time includes its setup as well as the
        // solve.
        const Image out = deconvolve(picture, kernel, r.solver, r.dering);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Processor time adds up over threads where wall time does not: 2 s wall with 6 s cpu
        // would mean three threads busy on average.
        const double cpu = double(std::clock() - cpuStart) / CLOCKS_PER_SEC;
        std::printf("%-14s %.2f s wall, %.2f s cpu (%dx%d)\n", r.name, s, cpu, out.width, out.height);
        std::fflush(stdout);
    }
}

}  // namespace
