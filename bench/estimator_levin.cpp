// Measures the kernel estimation on the Levin benchmark: all 32 blurred
// pictures at one kernel size, best normalised cross-correlation (over integer
// shifts) between the found and the true kernel, and the time per picture.
// Also times one estimation on a 1000 x 800 picture.
//
// Usage: estimator_levin [kernelSide=31] [quality=1] [--save DIR] [--compare DIR] [--no-timing]
//   --save DIR     writes each found kernel to DIR/imI_kernelK.txt
//   --compare DIR  also gives each kernel's similarity to the one another
//                  build saved there, and the median of those similarities
//   --no-timing    leaves out the timed runs at the end

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <fstream>
#include <string>
#include <vector>

#include "deblur/kernel_estimator.h"
#include "imgproc/fftw_engine.h"
#include "test_support.h"

namespace {

double estimateKernel(const Image& picture, int side, int quality, Image& kernel) {
    const auto start = std::chrono::steady_clock::now();
    KernelEstimator estimator(picture, side, side, quality, true);
    kernel = estimator.run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Writes the kernel as text, one row a line.
void saveKernel(const std::string& path, const Image& k) {
    std::ofstream out(path);
    out.precision(9);
    for (int y = 0; y < k.height; ++y) {
        for (int x = 0; x < k.width; ++x) out << (x ? " " : "") << k.at(x, y);
        out << "\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> numbers;
    std::string saveDir, compareDir;
    bool timing = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--save" && i + 1 < argc) saveDir = argv[++i];
        else if (arg == "--compare" && i + 1 < argc) compareDir = argv[++i];
        else if (arg == "--no-timing") timing = false;
        else numbers.push_back(arg);
    }
    const int side = numbers.size() > 0 ? std::atoi(numbers[0].c_str()) : 31;
    const int quality = numbers.size() > 1 ? std::atoi(numbers[1].c_str()) : 1;
    imgproc::enableFFTWThreads();
    std::vector<double> agreement;

    double sum = 0, sumTime = 0;
    int count = 0;
    std::printf("kernel side %d, quality %d\n", side, quality);
    std::printf("picture        similarity  rotated  seconds\n");
    for (int image = 1; image <= 4; ++image) {
        for (int k = 1; k <= 8; ++k) {
            Image blurred, truth, found;
            if (!test_support::readPngGrey(test_support::levinBlurred(image, k), blurred) ||
                !test_support::readKernelText(test_support::levinKernel(k), truth)) {
                std::printf("im%d_kernel%d: missing\n", image, k);
                continue;
            }
            const double seconds = estimateKernel(blurred, side, quality, found);
            // The same kernel turned by 180 degrees, to see that the orientation is right.
            Image rotated(found);
            const int64_t n = found.sampleCount();
            for (int64_t i = 0; i < n; ++i) rotated.data[i] = found.data[n - 1 - i];
            const double sim = test_support::kernelSimilarity(found, truth);
            const double simRot = test_support::kernelSimilarity(rotated, truth);
            const std::string name = "im" + std::to_string(image) + "_kernel" + std::to_string(k) + ".txt";
            if (!saveDir.empty()) saveKernel(saveDir + "/" + name, found);
            Image other;
            double agree = NAN;
            if (!compareDir.empty() && test_support::readKernelText(compareDir + "/" + name, other)) {
                agree = test_support::kernelSimilarity(found, other);
                agreement.push_back(agree);
            }
            std::printf("im%d_kernel%d   %8.4f  %7.4f  %7.3f", image, k, sim, simRot, seconds);
            if (!compareDir.empty()) std::printf("  agreement %.4f", agree);
            std::printf("\n");
            std::fflush(stdout);
            sum += sim;
            sumTime += seconds;
            ++count;
        }
    }
    if (count > 0) std::printf("mean similarity %.4f over %d pictures, mean %.3f s\n", sum / count, count, sumTime / count);
    if (!agreement.empty()) {
        std::sort(agreement.begin(), agreement.end());
        const size_t m = agreement.size();
        const double median = m % 2 ? agreement[m / 2] : 0.5 * (agreement[m / 2 - 1] + agreement[m / 2]);
        std::printf("agreement with %s: median %.4f, lowest %.4f over %zu kernels\n", compareDir.c_str(), median,
                    agreement.front(), m);
    }
    if (!timing) return 0;

    // Timings, best of three runs: a 255 x 255 benchmark picture and a
    // 1000 x 800 picture (a smooth scene with noise, for timing only).
    Image small;
    if (test_support::readPngGrey(test_support::levinBlurred(1, 1), small)) {
        Image kernel;
        double best = 1e9;
        for (int run = 0; run < 3; ++run) best = std::min(best, estimateKernel(small, side, quality, kernel));
        std::printf("255 x 255 picture, kernel %d: %.3f s\n", side, best);
    }
    Image large(800, 1000, 1);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int y = 0; y < 800; ++y)
        for (int x = 0; x < 1000; ++x)
            large.at(x, y) = 0.5f + 0.25f * std::sin(x * 0.05f) * std::cos(y * 0.07f) + 0.05f * u(rng) +
                             ((x / 97 + y / 83) % 2 ? 0.15f : -0.15f);
    Image kernel;
    double best = 1e9;
    for (int run = 0; run < 3; ++run) best = std::min(best, estimateKernel(large, side, quality, kernel));
    std::printf("1000 x 800 picture, kernel %d: %.3f s\n", side, best);
    return 0;
}
