#include "deblur/run_limits.h"

#include "deblur/deconvolver.h"
#include "deblur/kernel_estimator.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

namespace {

constexpr int64_t kBytesPerSample = 4;

// Floats alive at once, per pixel of the plane they scale with. Each counts
// the records a stage keeps plus the short-lived results of one transform
// or one element-wise step, so that the sum stays an upper bound.
// Spectra are half spectra (real transforms): a complex spectrum takes as
// many floats as its plane, a real power half as many, and the engines keep
// no buffers of their own.
constexpr int64_t kCallerPlanes = 2;        // a picture of the input and one of the result
constexpr int64_t kPyramidPlanes = 3;       // grey picture, level 0 copy, coarser levels (0.62)
constexpr int64_t kLevelPlanes = 44;        // finest level: spectra, gradients, predictions, transients
constexpr int64_t kPlainSolverPlanes = 12;  // K^, |K^|^2, G, Y^, x, divergence, update, ringing, slack
constexpr int64_t kRobustSolverPlanes = 24; // the same plus target, M and the re-blurring
// FFTW plans, thread stacks and the program's own code and data.
constexpr int64_t kFixedBytes = int64_t(96) << 20;
// Largest sample buffer one record may hold.
constexpr int64_t kMaxBufferBytes = int64_t(std::numeric_limits<uint32_t>::max());

// Kernel side as the estimator makes it.
int64_t oddSide(int side) { return KernelEstimator::finestKernelSide(side); }

// Side of the deconvolver's planes. A side so large that the sum would not
// fit an int is far beyond every buffer limit: any larger number will do.
int64_t extendedSide(int64_t side, int64_t kernelSide) {
    const int64_t limit = int64_t(1) << 29;
    if (side > limit || kernelSide > limit) return side + 2 * kernelSide;
    return Deconvolver::extendedSize(int(side), int(kernelSide));
}

std::string sizeText(int64_t bytes) {
    char text[32];
    const double mb = double(bytes) / double(1 << 20);
    if (mb < 1024.0)
        std::snprintf(text, sizeof text, "%.0f MB", std::max(mb, 1.0));
    else
        std::snprintf(text, sizeof text, "%.1f GB", mb / 1024.0);
    return text;
}

}  // namespace

int64_t estimateRunBytes(int height, int width, int channels, int kernelHeight, int kernelWidth,
                         bool denoise) {
    if (height <= 0 || width <= 0 || channels <= 0) return 0;
    const int64_t c = channels;
    const int64_t pixels = int64_t(height) * width;
    const int64_t kh = oddSide(kernelHeight);
    const int64_t kw = oddSide(kernelWidth);
    const int64_t planePixels = extendedSide(height, kh) * extendedSide(width, kw);

    const int64_t caller = (2 * c + kCallerPlanes) * pixels;
    const int64_t estimator = c * pixels + (kPyramidPlanes + kLevelPlanes) * pixels;
    // The channels are solved one after the other: the channel planes not
    // yet solved and the solution of the one being solved are padded, the
    // solved ones cropped (counted padded here); the padded picture goes
    // once it is split. At the merge only cropped planes are left: the
    // solutions, the merged result and the result of a conversion.
    const int64_t solver = denoise ? kRobustSolverPlanes : kPlainSolverPlanes;
    const int64_t solving = (2 * c + solver) * planePixels;
    const int64_t merging = 4 * c * pixels;
    const int64_t deconvolver = std::max(solving, merging) + c * pixels;  // plus the deconvolver's input copy

    return (caller + std::max(estimator, deconvolver)) * kBytesPerSample + kFixedBytes;
}

int64_t availableMemoryBytes() {
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line)) {
        if (line.compare(0, 13, "MemAvailable:") != 0) continue;
        std::istringstream fields(line.substr(13));
        int64_t kib = 0;
        if (fields >> kib && kib > 0) return kib * 1024;
    }
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0) return int64_t(pages) * pageSize;
    return 0;
}

bool runFitsInBuffers(int height, int width, int channels, int kernelHeight, int kernelWidth) {
    if (height <= 0 || width <= 0) return true;
    const int64_t planePixels =
        extendedSide(height, oddSide(kernelHeight)) * extendedSide(width, oddSide(kernelWidth));
    // The padded colour picture or a complex plane is the largest record.
    const int64_t widest = std::max<int64_t>(channels, 2);
    const int64_t bytes = widest * (planePixels + 4) * kBytesPerSample;
    return bytes <= kMaxBufferBytes;
}

bool runFitsInMemory(int height, int width, int channels, int kernelHeight, int kernelWidth,
                     bool denoise, int64_t availableBytes, std::string& message) {
    std::ostringstream text;
    text << "The picture (" << width << " x " << height << " px) ";
    if (!runFitsInBuffers(height, width, channels, kernelHeight, kernelWidth)) {
        text << "is too large to deblur: a working plane would exceed 4 GB; use a smaller picture.";
        message = text.str();
        return false;
    }
    const int64_t needed = estimateRunBytes(height, width, channels, kernelHeight, kernelWidth, denoise);
    if (availableBytes > 0 && needed > availableBytes) {
        text << "needs about " << sizeText(needed) << " of memory for a " << kernelWidth << " x " << kernelHeight
             << " px blur, but only " << sizeText(availableBytes)
             << " are available; use a smaller picture or blur size, or close other programs.";
        message = text.str();
        return false;
    }
    message.clear();
    return true;
}

bool runFitsInMemory(int height, int width, int channels, int kernelHeight, int kernelWidth,
                     bool denoise, std::string& message) {
    return runFitsInMemory(height, width, channels, kernelHeight, kernelWidth, denoise, availableMemoryBytes(),
                           message);
}
