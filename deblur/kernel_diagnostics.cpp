#include "deblur/kernel_diagnostics.h"

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <vector>

namespace kernel_diagnostics {
int borderBand(int side) { return side >= 9 ? 2 : 1; }
}  // namespace kernel_diagnostics

namespace {

// Mass of the largest 8-connected part of the support (the samples flagged
// in `support`), by a flood fill with an explicit stack.
double largestPartMass(const Image& kernel, const std::vector<char>& support) {
    const int w = kernel.width;
    const int h = kernel.height;
    std::vector<char> seen(support.size(), 0);
    std::vector<int> stack;
    double best = 0.0;
    for (int start = 0; start < w * h; ++start) {
        if (!support[size_t(start)] || seen[size_t(start)]) continue;
        double mass = 0.0;
        seen[size_t(start)] = 1;
        stack.push_back(start);
        while (!stack.empty()) {
            const int i = stack.back();
            stack.pop_back();
            mass += kernel.data[i];
            const int x = i % w;
            const int y = i / w;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = x + dx;
                    const int ny = y + dy;
                    if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                    const int j = ny * w + nx;
                    if (support[size_t(j)] && !seen[size_t(j)]) {
                        seen[size_t(j)] = 1;
                        stack.push_back(j);
                    }
                }
            }
        }
        best = std::max(best, mass);
    }
    return best;
}

}  // namespace

KernelDiagnostics diagnoseKernel(const Image& kernel) {
    using namespace kernel_diagnostics;
    KernelDiagnostics d;
    const int w = kernel.width;
    const int h = kernel.height;
    if (w <= 0 || h <= 0 || kernel.data == nullptr) return d;

    double total = 0.0;
    float peak = 0.0f;
    int peakIndex = 0;
    for (int i = 0; i < w * h; ++i) {
        const float v = kernel.data[i];
        if (v > 0.0f) total += v;
        if (v > peak) {
            peak = v;
            peakIndex = i;
        }
    }
    if (!(total > 0.0)) return d;

    const int bandY = borderBand(h);
    const int bandX = borderBand(w);
    const double level = kSupportLevel * double(peak);
    std::vector<char> support(size_t(w) * h, 0);
    double border = 0.0;
    double nearPeak = 0.0;
    const int px = peakIndex % w;
    const int py = peakIndex / w;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const float v = kernel.data[y * w + x];
            if (!(v > 0.0f)) continue;
            if (y < bandY || y >= h - bandY || x < bandX || x >= w - bandX) border += v;
            if (std::abs(x - px) <= 1 && std::abs(y - py) <= 1) nearPeak += v;
            if (double(v) > level) {
                support[size_t(y) * w + x] = 1;
            }
        }
    }
    d.borderShare = border / total;
    // Mass below the support level counts as scattered too: a kernel smeared
    // thinly over its box is as doubtful as one in pieces.
    d.scatterShare = std::max(0.0, (total - largestPartMass(kernel, support)) / total);
    d.peakShare = double(peak) / total;
    d.nearDot = nearPeak / total >= kDotShare;
    d.mayBeTooSmall = !d.nearDot && std::min(w, h) >= kMinTooSmallSide && d.borderShare > kTooSmallBorderShare;
    d.scattered = !d.nearDot && d.scatterShare > kScatteredShare;
    return d;
}

std::vector<std::string> kernelWarnings(const KernelDiagnostics& d) {
    std::vector<std::string> warnings;
    if (d.mayBeTooSmall)
        warnings.push_back("The blur may be larger than the blur size; try a larger size or Auto.");
    if (d.scattered) warnings.push_back("The blur kernel looks scattered; the result may be unreliable.");
    if (d.nearDot) warnings.push_back("Hardly any blur was found in this picture.");
    return warnings;
}
