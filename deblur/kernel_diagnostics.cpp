/*
 * Measures how a kernel's mass lies in its box and turns the measures into flags, refusals, retry
 * sides and user warnings. diagnoseKernel comes first: it fills the shares and flags that
 * checkOnHalfCopy, the Robust refusal rules and kernelWarnings read. checkOnHalfCopy may then
 * change the too-small flag, so warnings belong after it. The functions share no state beyond the
 * KernelDiagnostics handed between them.
 */
#include "deblur/kernel_diagnostics.h"

#include "deblur/kernel_estimator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <vector>

namespace kernel_diagnostics {
int borderBand(int side) { return side >= 9 ? 2 : 1; }
// The copy is half as large, so 0.75 of the side there spans 1.5 times the asked box. For side 35,
// 26.25 rounds to 26 and is raised to 27.
int wideCheckSide(int side) { return oddBlurSide(int(std::lround(0.75 * side))); }

// The factor 2 brings lengths on the half-size copy back to the picture's pixels: extents of 20
// here and 18 on the copy give 1.8.
double extentRatio(const Image& kernel, const Image& twiceWide) {
    int h = 0, w = 0, th = 0, tw = 0;
    blur_size_finder::supportExtent(kernel, kExtentLevel, kExtentPartShare, h, w);
    blur_size_finder::supportExtent(twiceWide, kExtentLevel, kExtentPartShare, th, tw);
    const int own = std::max(h, w);
    const int wide = std::max(th, tw);
    // -1 lies below kTwiceWideExtentRatio, so a missing extent counts as no wider reach.
    if (own <= 0 || wide <= 0) return -1.0;
    return 2.0 * double(wide) / double(own);
}

// Works in two passes over the same samples, first the centroid, then the covariance about it. Two
// equal samples four columns apart give cxx = 4 and cyy = cxy = 0, hence a spread of 2.
double mainSpread(const Image& kernel) {
    const int w = kernel.width;
    const int h = kernel.height;
    if (w <= 0 || h <= 0 || kernel.data == nullptr) return 0.0;
    float peak = 0.0f;
    for (int i = 0; i < w * h; ++i) peak = std::max(peak, kernel.data[i]);
    if (!(peak > 0.0f)) return 0.0;
    const double level = kSupportLevel * double(peak);
    double mass = 0.0, my = 0.0, mx = 0.0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double v = kernel.data[y * w + x];
            if (!(v > level)) continue;
            mass += v;
            my += v * y;
            mx += v * x;
        }
    // The peak itself exceeds the level, so mass is positive here and the divisions are defined.
    my /= mass;
    mx /= mass;
    double cyy = 0.0, cxx = 0.0, cxy = 0.0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double v = kernel.data[y * w + x];
            if (!(v > level)) continue;
            cyy += v * (y - my) * (y - my);
            cxx += v * (x - mx) * (x - mx);
            cxy += v * (y - my) * (x - mx);
        }
    cyy /= mass;
    cxx /= mass;
    cxy /= mass;
    // The larger eigenvalue of [[cyy, cxy], [cxy, cxx]].
    const double larger = 0.5 * (cyy + cxx) + std::sqrt(0.25 * (cyy - cxx) * (cyy - cxx) + cxy * cxy);
    return std::sqrt(std::max(larger, 0.0));
}

double spreadRatio(const Image& kernel, const Image& twiceWide) {
    const double own = mainSpread(kernel);
    const double wide = mainSpread(twiceWide);
    if (!(own > 0.0) || !(wide > 0.0)) return -1.0;
    return 2.0 * wide / own;
}
}  // namespace kernel_diagnostics

// Scans row by row and floods from each unvisited sample above the level, so a part's first index
// is its first sample in scan order; the rest follow in stack order, not sorted.
std::vector<std::vector<int>> kernelParts(const Image& kernel, double level) {
    const int w = kernel.width;
    const int h = kernel.height;
    auto inSupport = [&](int i) { return double(kernel.data[i]) > level; };
    std::vector<std::vector<int>> parts;
    // The clamps keep a negative side from turning into a huge unsigned size.
    std::vector<char> seen(size_t(std::max(w, 0)) * size_t(std::max(h, 0)), 0);
    std::vector<int> stack;
    for (int start = 0; start < w * h; ++start) {
        if (seen[size_t(start)] || !inSupport(start)) continue;
        // A flood fill with an explicit stack: a long kernel would overflow recursion.
        std::vector<int> part;
        // Samples are marked when pushed, not when popped. Otherwise one with several neighbours
        // could enter the stack twice, and its mass would count twice in diagnoseKernel.
        seen[size_t(start)] = 1;
        stack.push_back(start);
        while (!stack.empty()) {
            const int i = stack.back();
            stack.pop_back();
            part.push_back(i);
            const int x = i % w;
            const int y = i / w;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = x + dx;
                    const int ny = y + dy;
                    // Checking nx and ny rather than the flat index keeps the fill from running
                    // off one row's end into the next row.
                    if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                    const int j = ny * w + nx;
                    if (!seen[size_t(j)] && inSupport(j)) {
                        seen[size_t(j)] = 1;
                        stack.push_back(j);
                    }
                }
            }
        }
        parts.push_back(std::move(part));
    }
    return parts;
}

// One pass finds the total and the peak, which set the support level; a second gathers the band,
// the peak's neighbourhood and the support. The flags come last because they combine these shares.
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
        // Strictly greater, so among equal peaks the first in row order becomes the centre of the
        // 3 x 3 dot test.
        if (v > peak) {
            peak = v;
            peakIndex = i;
        }
    }
    if (!(total > 0.0)) return d;

    const int bandY = borderBand(h);
    const int bandX = borderBand(w);
    const double level = kSupportLevel * double(peak);
    double border = 0.0;
    double nearPeak = 0.0;
    std::vector<float> support;  // the samples above the support level
    const int px = peakIndex % w;
    const int py = peakIndex / w;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const float v = kernel.data[y * w + x];
            if (!(v > 0.0f)) continue;
            // One joined condition, so a corner sample lying in two bands is added once.
            if (y < bandY || y >= h - bandY || x < bandX || x >= w - bandX) border += v;
            if (std::abs(x - px) <= 1 && std::abs(y - py) <= 1) nearPeak += v;
            if (double(v) > level) support.push_back(v);
        }
    }
    d.borderShare = border / total;
    // Mass below the support level counts as scattered too: a kernel smeared
    // thinly over its box is as doubtful as one in pieces.
    double largest = 0.0;
    for (const std::vector<int>& part : kernelParts(kernel, level)) {
        double mass = 0.0;
        for (int i : part) mass += kernel.data[i];
        largest = std::max(largest, mass);
    }
    // If the heaviest part holds 0.6 of the mass, the share is 0.4, above kScatteredShare.
    d.scatterShare = std::max(0.0, (total - largest) / total);
    d.peakShare = double(peak) / total;
    d.supportShare = double(support.size()) / (double(w) * double(h));
    // The support holds at least the peak, so the middle element exists. For an even count this is
    // the upper median: of four samples, the third smallest.
    std::nth_element(support.begin(), support.begin() + int64_t(support.size() / 2), support.end());
    d.medianLevel = double(support[support.size() / 2]) / double(peak);
    const bool hazy = d.supportShare > kHazySupportShare && d.medianLevel < kHazyMedianLevel;
    // Must be set before the next two flags, which a dot suppresses: nearly all its mass is around
    // the peak.
    d.nearDot = nearPeak / total >= kDotShare;
    d.mayBeTooSmall = !d.nearDot && std::min(w, h) >= kMinTooSmallSide && d.borderShare > kTooSmallBorderShare;
    d.scattered = !d.nearDot && (d.scatterShare > kScatteredShare || hazy);
    return d;
}

// Runs up to two further estimations, the cheaper verdict first: a wider kernel leaning on its
// band settles the flag at once, and only otherwise is the kernel at the full asked side
// estimated. Each early return leaves the flag as diagnoseKernel set it, apart from the one that
// raises it.
void checkOnHalfCopy(const Image& picture, const Image& kernel, const KernelEstimation& estimate,
                     KernelDiagnostics& d) {
    using namespace kernel_diagnostics;
    if (d.nearDot || std::min(kernel.height, kernel.width) < kMinTooSmallSide ||
        !(d.borderShare > kWideCheckBorderShare) || d.borderShare > kCutBorderShare)
        return;
    // From here on a kernel flagged by its band alone keeps the flag unless
    // both kernels on the copy are estimated and find that the blur fits.
    const Image half = blur_size_finder::reducedCopy(picture);
    // Fits a kernel's sides to the copy; false when the copy cannot tell: on
    // a copy hardly larger than the box the kernel is mostly edge effects and
    // says nothing about the blur's length.
    auto sidesOnCopy = [&](int& height, int& width) {
        // A box of side 27 needs a copy whose shorter side is at least 81.
        if (std::min(half.height, half.width) < kWideCheckPictureFactor * std::max(height, width)) return false;
        if (!KernelEstimator::canEstimate(half.height, half.width, height, width)) {
            // A picture too small for the box: as wide as the copy allows.
            const int largest = blur_size_finder::largestSide(half.height, half.width);
            // The sides are references, so the caller estimates at the reduced size.
            height = std::min(height, largest);
            width = std::min(width, largest);
            if (std::min(height, width) < blur_size_finder::kMinSide) return false;
        }
        return true;
    };
    int height = wideCheckSide(kernel.height);
    int width = wideCheckSide(kernel.width);
    if (!sidesOnCopy(height, width)) return;
    // Only the band share of this kernel is used; its own flags are dropped.
    d.wideBorderShare = diagnoseKernel(estimate(half, height, width)).borderShare;
    if (d.wideBorderShare > kWideBorderShare) {
        d.mayBeTooSmall = true;
        return;
    }
    // Starts again from the kernel's sides, since the first fitting may have changed both.
    height = kernel.height;
    width = kernel.width;
    if (!sidesOnCopy(height, width)) return;
    const Image twiceWide = estimate(half, height, width);
    d.wideExtentRatio = extentRatio(kernel, twiceWide);
    d.wideSpreadRatio = spreadRatio(kernel, twiceWide);
    // A plain assignment, so it lowers a flag raised by the band share as well as raising one.
    // Both ratios must agree, as a faint tail can stretch the extent alone.
    d.mayBeTooSmall = d.wideExtentRatio > kTwiceWideExtentRatio && d.wideSpreadRatio > kTwiceWideSpreadRatio;
}

// The bracketed terms are ring areas relative to the cut. A factor of 2 gives 0.3 x 3 / 1.25 =
// 0.72, and a factor of 1 gives 0.
double outsideCutLimit(double factor) {
    return kOutsideCutShare * (factor * factor - 1.0) / (kWideWindowFactor * kWideWindowFactor - 1.0);
}

// Either reason is enough. With the default outside share of 0 only the first can apply.
bool robustDistrusts(const KernelDiagnostics& d, double outsideShare, double outsideLimit) {
    return (d.scattered && d.peakShare < kThinPeakShare) || outsideShare > outsideLimit;
}

// Sums the gradient products over the whole inner area into one 2 x 2 matrix and compares its
// eigenvalues, so strong edges weigh more than faint ones.
double gradientBalance(const Image& picture, int border) {
    const int c = picture.channels;
    const int w = picture.width;
    if (c <= 0 || picture.data == nullptr) return 1.0;
    const auto grey = [&](int x, int y) {
        const float* p = picture.data + (int64_t(y) * w + x) * c;
        double sum = 0.0;
        for (int i = 0; i < c; ++i) sum += p[i];
        return sum / c;
    };
    double gxx = 0.0, gyy = 0.0, gxy = 0.0;
    border = std::max(border, 0);
    // The forward differences read one row and column ahead, so the loops stop one short of the
    // border. With height 10 and border 2, y runs from 2 to 6 and row 7 is the last one read.
    for (int y = border; y + 1 < picture.height - border; ++y)
        for (int x = border; x + 1 < w - border; ++x) {
            const double here = grey(x, y);
            const double dx = grey(x + 1, y) - here;
            const double dy = grey(x, y + 1) - here;
            gxx += dx * dx;
            gyy += dy * dy;
            gxy += dx * dy;
        }
    // The eigenvalues are half + root and half - root. For gxx = 4, gyy = 1 and gxy = 0 they are 4
    // and 1, a balance of 0.25.
    const double half = 0.5 * (gxx + gyy);
    const double root = std::sqrt(0.25 * (gxx - gyy) * (gxx - gyy) + gxy * gxy);
    if (!(half + root > 0.0)) return 1.0;
    // Rounding can push half - root slightly below 0 when the gradients run exactly one way.
    return std::max(half - root, 0.0) / (half + root);
}

// All conditions must hold together. The noise test multiplies instead of dividing, and a kernel
// that blurs next to nothing is not refused here.
bool robustDistrustsResult(const blur_size_finder::ReblurFit& fit, double balance) {
    return fit.unexplainedMisfit() > kUntrustedMisfit && balance < kOneWayBalance && fit.blurring > 1e-4 &&
           fit.noise > kFaintBlurNoise * fit.blurring;
}

bool robustAutoDistrusts(const KernelDiagnostics& d) { return d.supportShare > kernel_diagnostics::kHazySupportShare; }

int denseSide(const Image& kernel) {
    int height = 0, width = 0;
    blur_size_finder::supportExtent(kernel, kDenseLevel, kDensePartShare, height, width);
    const int extent = std::max(height, width);
    // The margin is added only to a real extent, so 0 still means that no dense part was found.
    return extent > 0 ? extent + kDenseMargin : 0;
}

// For 61 asked, the range is 47 to 53: a dense side of 20 gives 47, and 50 gives 51. Raising to
// odd can bring a small side back up to the asked one, which then yields 0.
int retrySide(int dense, int asked) {
    const int least = oddBlurSide(int(std::lround(kRetryLeast * asked)));
    const int most = oddBlurSide(int(std::lround(kRetryMost * asked)));
    const int side = oddBlurSide(std::min(std::max(dense, least), most));
    return side < asked && side >= blur_size_finder::kMinSide ? side : 0;
}

int lastRetrySide(int heldDense, int tried) {
    if (heldDense <= 0) return 0;
    const int side = oddBlurSide(heldDense);
    // A held dense side of 34 becomes 35, below 0.75 x 83 = 62.25 for a tried side of 83.
    return side < kRetryLeast * tried && side >= blur_size_finder::kMinSide ? side : 0;
}

// A dot warning comes alone for diagnostics from diagnoseKernel, since a dot suppresses the other
// flags there and checkOnHalfCopy leaves it untouched.
std::vector<std::string> kernelWarnings(const KernelDiagnostics& d) {
    std::vector<std::string> warnings;
    if (d.mayBeTooSmall)
        warnings.push_back("The blur may be larger than the blur size; try a larger size or Auto.");
    if (d.scattered) warnings.push_back("The blur kernel looks scattered; the result may be unreliable.");
    if (d.nearDot) warnings.push_back("Hardly any blur was found in this picture.");
    return warnings;
}
