/*
 * Finds the blur size when the user leaves it open, and measures afterwards how well a kernel and
 * its result explain the input. findBlurSize estimates a rough kernel on a reduced copy, turns its
 * extent into full-size sides, may settle for a smaller kernel or go once larger, and returns the
 * kernel it kept together with the sides. For finished results, reblurFits blurs the result again
 * and compares it with the input; further functions turn such measures into another side to try
 * and decide whether the new result wins. The estimator is passed in by the caller, and no state
 * is kept between calls.
 */
#include "deblur/blur_size_finder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "deblur/convolve_fftw.h"
#include "deblur/kernel_diagnostics.h"
#include "deblur/kernel_estimator.h"
#include "deblur/pipeline.h"
#include "deblur/robust_support.h"
#include "deblur/trace.h"
#include "imgproc/colour.h"

namespace blur_size_finder {

// Walks down from the upper limit in steps of two, so the side stays odd, until the estimator
// accepts it. The result is 0 when no side from kMinSide up fits the picture, and callers have to
// handle that.
int largestSide(int height, int width) {
    int side = oddBlurSide(std::min(blur_limits::kMaxSide, std::min(height, width)));
    // Rounding to an odd side goes upwards and may pass the limit by one.
    if (side > blur_limits::kMaxSide) side -= 2;
    while (side >= kMinSide && !KernelEstimator::canEstimate(height, width, side, side)) side -= 2;
    return side >= kMinSide ? side : 0;
}

// Averages blocks of 2 x 2 samples. With an odd height or width the last row or column is dropped:
// 101 x 75 becomes 50 x 37.
Image halfSize(const Image& picture) {
    const int h = picture.height / 2;
    const int w = picture.width / 2;
    const int c = picture.channels;
    Image out(h, w, c);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int k = 0; k < c; ++k) {
                out.at(x, y, k) = 0.25f * (picture.at(2 * x, 2 * y, k) + picture.at(2 * x + 1, 2 * y, k) +
                                           picture.at(2 * x, 2 * y + 1, k) + picture.at(2 * x + 1, 2 * y + 1, k));
            }
        }
    }
    return out;
}

// Takes the picture by value, so one that already fits is handed back as it is.
Image busiestWindow(Image picture, int maxSide) {
    const int h = picture.height;
    const int w = picture.width;
    if (h <= maxSide && w <= maxSide) return picture;
    int bestTop = 0, bestLeft = 0;
    busiestWindowCorner(picture, maxSide, bestTop, bestLeft);
    const int windowHeight = std::min(h, maxSide);
    const int windowWidth = std::min(w, maxSide);
    Image window;
    // The four numbers are the rows and columns to cut off: top, bottom, left, right. With 3000
    // rows, a top of 320 and a window of 1000, 1680 rows go at the bottom.
    crop(picture, bestTop, h - bestTop - windowHeight, bestLeft, w - bestLeft - windowWidth, window);
    return window;
}

// Sums the absolute differences to the right and lower neighbours into blocks once, then scores
// candidate windows from the block sums, which is far cheaper than visiting every sample for each
// window. A picture that fits gives the corner (0, 0).
void busiestWindowCorner(const Image& picture, int maxSide, int& bestTop, int& bestLeft) {
    const int h = picture.height;
    const int w = picture.width;
    const int channels = picture.channels;
    bestTop = 0;
    bestLeft = 0;
    if (h <= maxSide && w <= maxSide) return;
    const int windowHeight = std::min(h, maxSide);
    const int windowWidth = std::min(w, maxSide);
    // How much each block of kStep x kStep samples changes.
    constexpr int kStep = 32;
    // Rounded up so that a partial block at the right or bottom has a slot: a width of 100 needs 4
    // blocks.
    const int blockCols = (w + kStep - 1) / kStep;
    std::vector<double> activity(size_t((h + kStep - 1) / kStep) * size_t(blockCols), 0.0);
    for (int y = 0; y + 1 < h; ++y) {
        double* blocks = activity.data() + size_t(y / kStep) * size_t(blockCols);
        for (int x = 0; x + 1 < w; ++x) {
            double change = 0.0;
            for (int c = 0; c < channels; ++c) {
                const float v = picture.at(x, y, c);
                change += std::fabs(picture.at(x + 1, y, c) - v) + std::fabs(picture.at(x, y + 1, c) - v);
            }
            blocks[x / kStep] += change;
        }
    }
    // A window is scored by the blocks it covers whole; the first best wins.
    const int rowsCovered = windowHeight / kStep;
    // Rounded down: a window 100 wide is scored by 3 blocks, its first 96 columns.
    const int colsCovered = windowWidth / kStep;
    double best = -1.0;
    // Corners lie on multiples of kStep, which lines them up with the blocks. The last few rows
    // can stay out of reach: with 1000 rows and a window of 900 the tops are 0, 32, 64 and 96,
    // ending at row 996.
    for (int top = 0; top + windowHeight <= h; top += kStep) {
        for (int left = 0; left + windowWidth <= w; left += kStep) {
            double sum = 0.0;
            for (int by = top / kStep; by < top / kStep + rowsCovered; ++by)
                for (int bx = left / kStep; bx < left / kStep + colsCovered; ++bx)
                    sum += activity[size_t(by) * size_t(blockCols) + size_t(bx)];
            if (sum > best) {
                best = sum;
                bestTop = top;
                bestLeft = left;
            }
        }
    }
}

// Halving comes first, so the window covers up to twice kMaxCopySide samples of the original in
// each direction.
Image reducedCopy(const Image& picture) { return busiestWindow(halfSize(picture), kMaxCopySide); }

namespace {

// The mean of the channels of the window at (top, left), height x width.
Image greyWindow(const Image& picture, int top, int left, int height, int width) {
    // Nothing is clamped here: the caller must pass a window that lies inside the picture.
    Image grey(height, width, 1);
    const float scale = 1.0f / float(picture.channels);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            float sum = 0.0f;
            for (int c = 0; c < picture.channels; ++c) sum += picture.at(left + x, top + y, c);
            grey.at(x, y) = sum * scale;
        }
    return grey;
}

// Root mean square of a - b over the samples at least `border` from the edges.
double rmsInside(const Image& a, const Image& b, int border) {
    double sum = 0.0;
    int64_t count = 0;
    for (int y = border; y < a.height - border; ++y)
        for (int x = border; x < a.width - border; ++x) {
            const double d = double(a.at(x, y)) - double(b.at(x, y));
            sum += d * d;
            ++count;
        }
    // A border that leaves no samples gives 0 instead of a division by zero.
    return count > 0 ? std::sqrt(sum / double(count)) : 0.0;
}

// The largest size up to n whose only prime factors are 2, 3, 5 and 7: the
// transforms of such a size run several times faster than those of a size
// with a large prime factor.
int smoothSizeUpTo(int n) {
    // For 1031 the search passes 1030, which has the factor 103, and stops at 1029 = 3 x 7 x 7 x
    // 7.
    for (int m = n; m > 1; --m) {
        if (robust::hasOnlySmallFactors(m, 7)) return m;
    }
    return n;
}

}  // namespace

int fitBorder(const Image& input, int side) {
    // Capped because reblurFits measures a window no larger than this.
    const int across = std::min(std::min(input.height, input.width), kMaxCopySide);
    // Never nearer the edges than half the side, inside which the blurring
    // again reaches past the picture.
    return std::max(side / 2, std::min(side, (across - kMinFitInterior) / 2));
}

// Passes one object as both fits, which reblurFits allows for by comparing their addresses.
ReblurFit reblurFit(const Image& result, const Image& kernel, const Image& input, int border) {
    ReblurFit fit;
    reblurFits(result, kernel, input, border, border, fit, fit);
    return fit;
}

void reblurFits(const Image& result, const Image& kernel, const Image& input, int border, int otherBorder,
                ReblurFit& fit, ReblurFit& other) {
    fit = ReblurFit();
    other = ReblurFit();
    // With no kernel or with unequal sizes both fits keep their default values, set just above.
    if (kernel.sampleCount() <= 0 || result.height != input.height || result.width != input.width) return;
    int top = 0, left = 0;
    // The corner is chosen on the input and used for the result too, so the same pixels are
    // compared.
    busiestWindowCorner(input, kMaxCopySide, top, left);
    // The convolution's transforms span the window and half the kernel: the
    // window loses the few rows and columns at its bottom and right that
    // make that size a fast one.
    const int padH = kernel.height / 2, padW = kernel.width / 2;
    // For example, 1020 rows and a pad of 15 span 1035; the next fast size down is 1029, so 1014
    // rows are kept.
    const int height = std::max(1, smoothSizeUpTo(std::min(input.height, kMaxCopySide) + padH) - padH);
    const int width = std::max(1, smoothSizeUpTo(std::min(input.width, kMaxCopySide) + padW) - padW);
    const Image observed = greyWindow(input, top, left, height, width);
    Image again;
    // If the kernel and the result are right, blurring the result gives the input back; what
    // differs is the residual.
    convolveFFTW(greyWindow(result, top, left, height, width), kernel, again);
    Image blurred;
    // The input blurred once more shows how strongly this kernel changes the picture at all, a
    // scale for reading the residual.
    convolveFFTW(observed, kernel, blurred);
    robust::Plane grey(observed.height, observed.width);
    std::copy(observed.data, observed.data + observed.sampleCount(), grey.v.begin());
    const double noise = robust::immerkaerNoise(grey);
    // The other border's measures come from the same planes (the same fit
    // when the borders are one).
    other.residual = rmsInside(again, observed, otherBorder);
    other.blurring = rmsInside(blurred, observed, otherBorder);
    other.noise = noise;
    if (&fit == &other) return;
    fit.residual = rmsInside(again, observed, border);
    fit.blurring = rmsInside(blurred, observed, border);
    fit.noise = noise;
}

// `tried` counts the smaller sides already tried, and 0 is returned when no further try is worth
// making. The first matching limit decides, so the tests must run from the largest misfit to the
// smallest. The scatter share counts on the first try alone, and only when the misfit passes none
// of the limits.
int smallerSideToTry(int side, const ReblurFit& fit, int tried, double scatterShare) {
    if (tried < 0 || tried >= kMaxSmallerTries) return 0;
    const double unexplained = fit.unexplainedMisfit();
    double factor = 0.0;
    if (tried == 0) {
        if (unexplained > kFarOffUnexplained)
            factor = kFarOffFactor;
        else if (unexplained > kRetryUnexplained)
            factor = kSmallerFactor;
        else if (unexplained > kNearRetryUnexplained)
            factor = kNearFactor;
        else if (scatterShare > kScatteredTryShare)
            factor = kScatteredFactor;
    } else if (unexplained > kRetryAgainUnexplained) {
        factor = kSmallerAgainFactor;
    } else if (unexplained > kNearAgainUnexplained) {
        factor = kNearFactor;
    }
    if (factor == 0.0) return 0;
    // A far step from a small side stops at the smallest side.
    const int smaller = std::max(kMinSide, oddBlurSide(int(std::lround(factor * side))));
    // Rounding can undo a small step: side 15 with a factor of 0.9 gives 13.5, rounded to 14 and
    // raised to 15 again. Returning 0 then avoids repeating the same estimate.
    return smaller < side ? smaller : 0;
}

int largerSideToTry(const Image& kernel, int asked) {
    // The extent as the search reads it off its pre-pass.
    const BlurSizeSearch search;
    int height = 0, width = 0;
    supportExtent(kernel, search.supportLevel, search.minPartShare, height, width);
    const int extent = std::max(height, width);
    const int dense = denseSide(kernel);
    // Asks for a larger side when the dense part is small against the whole extent. An empty
    // kernel has extent 0 and so never leads to a retry.
    if (!(extent > 0 && dense > 0 && double(dense) < kBlotDenseShare * double(extent))) return 0;
    const int larger = oddBlurSide(int(std::lround(kLargerFactor * asked)));
    return larger > asked ? larger : 0;
}

bool largerKernelReachesFurther(const Image& first, const Image& larger) {
    const double before = kernel_diagnostics::mainSpread(first);
    const double after = kernel_diagnostics::mainSpread(larger);
    // A first kernel without spread gives nothing to measure growth against, so the answer is
    // false.
    return before > 0.0 && after > kLargerSpreadGrowth * before;
}

// Uses the same limit that sends a first result on to a smaller side by kSmallerFactor.
bool retriedResultFails(const ReblurFit& fit) { return fit.unexplainedMisfit() > kRetryUnexplained; }

// With `even` any lower misfit wins, so 0.19 replaces 0.20 but an equal 0.20 does not. Otherwise
// the second must fall below kClearlyCloser times the first.
bool replacesResult(double firstUnexplained, double secondUnexplained, bool even) {
    return secondUnexplained < (even ? 1.0 : kClearlyCloser) * firstUnexplained;
}

// Gives the box around the connected parts that hold enough of the kernel's mass, so faint specks
// far out do not widen it. Height and width stay 0 when there is no positive mass or no part is
// heavy enough.
void supportExtent(const Image& kernel, double supportLevel, double minPartShare, int& height, int& width) {
    height = 0;
    width = 0;
    const int w = kernel.width;
    const int h = kernel.height;
    if (w <= 0 || h <= 0 || kernel.data == nullptr) return;
    float peak = 0.0f;
    double total = 0.0;
    for (int i = 0; i < w * h; ++i) {
        peak = std::max(peak, kernel.data[i]);
        if (kernel.data[i] > 0.0f) total += kernel.data[i];
    }
    if (!(total > 0.0)) return;
    int y0 = h, y1 = -1, x0 = w, x1 = -1;
    for (const std::vector<int>& part : kernelParts(kernel, supportLevel * double(peak))) {
        double mass = 0.0;
        for (int i : part) mass += kernel.data[i];
        if (mass < minPartShare * total) continue;
        for (int i : part) {
            // Samples are indexed row by row: in a kernel 31 wide, index 70 is row 2, column 8.
            y0 = std::min(y0, i / w);
            y1 = std::max(y1, i / w);
            x0 = std::min(x0, i % w);
            x1 = std::max(x1, i % w);
        }
    }
    if (y1 < 0) return;
    // Both ends count: rows 3 to 9 make a height of 7.
    height = y1 - y0 + 1;
    width = x1 - x0 + 1;
}

// Clears samples whose neighbourhood holds little mass compared with the median neighbourhood. The
// result is not scaled back to its former sum, so it suits reading an extent, not deconvolving.
Image withoutHaze(const Image& kernel, double fill, double density, int radius) {
    Image out;
    kernel.copyTo(out);
    const int w = kernel.width;
    const int h = kernel.height;
    const int64_t count = kernel.sampleCount();
    if (count <= 0 || kernel.data == nullptr) return out;
    int64_t positive = 0;
    for (int64_t i = 0; i < count; ++i) positive += kernel.data[i] > 0.0f ? 1 : 0;
    // A kernel with few positive samples is returned unchanged. With a fill of 0.5, a 31 x 31
    // kernel has 961 samples and needs 481 positive ones to go on.
    if (!(double(positive) > fill * double(count))) return out;
    // Window masses of the positive samples; a kernel is at most a few
    // hundred samples wide, so plain sums do.
    std::vector<double> windowMass(size_t(count), 0.0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            double sum = 0.0;
            for (int yy = std::max(0, y - radius); yy <= std::min(h - 1, y + radius); ++yy)
                for (int xx = std::max(0, x - radius); xx <= std::min(w - 1, x + radius); ++xx)
                    sum += std::max(0.0f, kernel.data[int64_t(yy) * w + xx]);
            windowMass[size_t(int64_t(y) * w + x)] = sum;
        }
    }
    // Sorted on a copy, because nth_element reorders its input and windowMass must still match the
    // kernel's positions.
    std::vector<double> sorted = windowMass;
    std::nth_element(sorted.begin(), sorted.begin() + int64_t(sorted.size() / 2), sorted.end());
    // A median of 0 makes the level 0, and then just the samples with no positive one within the
    // radius are cleared.
    const double level = density * sorted[sorted.size() / 2];
    for (int64_t i = 0; i < count; ++i)
        if (!(windowMass[size_t(i)] > level)) out.data[i] = 0.0f;
    return out;
}

}  // namespace blur_size_finder

namespace {

int clampSide(int side, int largest) {
    // The lower limit is applied last, so it wins even when `largest` is smaller than kMinSide.
    return std::max(blur_size_finder::kMinSide, std::min(largest, oddBlurSide(side)));
}

}  // namespace

BlurSizeChoice findBlurSize(const Image& picture, const KernelEstimation& estimate,
                            const BlurSizeSearch& search) {
    using namespace blur_size_finder;
    // `estimations` goes up for estimates on the picture itself; the pre-pass and the half-size
    // gate are not counted in it.
    BlurSizeChoice choice;
    // largestSide may return 0; raising it here gives the clamping below a usable upper limit.
    const int largest = std::max(kMinSide, largestSide(picture.height, picture.width));

    // Pre-pass: a generous kernel on the half-size copy, where it costs a
    // quarter (or, on a large photograph, on the copy's busiest window); its
    // main parts give the blur's extent.
    int height = std::min(largest, blur_limits::kSmall);
    // These sides stand when the copy is too small for a pre-pass or its kernel shows no extent.
    int width = height;
    const Image half = reducedCopy(picture);
    const int prepass = std::min(oddBlurSide(search.prepassSide), largestSide(half.height, half.width));
    if (prepass >= kMinSide) {
        const Image kernel = estimate(half, prepass, prepass);
        choice.prepassSide = prepass;
        int eh = 0, ew = 0;
        // Haze spread thinly over the kernel would otherwise stretch the measured extent towards
        // the full side.
        const Image dense = withoutHaze(kernel, search.hazyFill, search.hazyDensity, search.hazyRadius);
        supportExtent(dense, search.supportLevel, search.minPartShare, eh, ew);
        if (eh > 0 && ew > 0) {
            // Converts half-size samples to full size: an extent of 12 becomes 25, which is then
            // scaled by extentFactor. The margin is added separately, so the stored pre-pass sides
            // do not include it.
            choice.prepassHeight = int(std::lround(search.extentFactor * (2 * eh + 1)));
            choice.prepassWidth = int(std::lround(search.extentFactor * (2 * ew + 1)));
            height = choice.prepassHeight + search.margin;
            width = choice.prepassWidth + search.margin;
        }
    }
    if (search.square) height = width = std::max(height, width);
    height = clampSide(height, largest);
    width = clampSide(width, largest);
    // True when the pre-pass asks for as much as can be estimated or more. The first test keeps
    // the fallback sides from counting, since they say nothing about the blur.
    const bool beyond = choice.prepassHeight > 0 && std::max(height, width) >= largest;
    throwIfCancelled();
    traceLine("blur size found: " + std::to_string(height) + " x " + std::to_string(width));

    // A kernel estimated at a lower size than the one found, kept.
    const auto lowerTo = [&](Image&& kernel, int lowH, int lowW) {
        traceLine("blur size lowered to: " + std::to_string(lowH) + " x " + std::to_string(lowW));
        choice.kernel = std::move(kernel);
        // The estimator may return a kernel whose sides differ from those asked for, so both pairs
        // are recorded.
        choice.askedHeight = lowH;
        choice.askedWidth = lowW;
        choice.height = choice.kernel.height;
        choice.width = choice.kernel.width;
    };
    // At the upper limit a smaller size is tried first, and kept unless its kernel leans on the
    // border, a sign that the blur is cut off.
    if (beyond && search.beyondFactor > 0.0) {
        const int lowH = clampSide(int(std::lround(height * search.beyondFactor)), largest);
        const int lowW = clampSide(int(std::lround(width * search.beyondFactor)), largest);
        // Clamping can bring both sizes to the same value; a second estimate would then gain
        // nothing.
        if (std::max(lowH, lowW) < std::max(height, width)) {
            Image kernel = estimate(picture, lowH, lowW);
            ++choice.estimations;
            throwIfCancelled();
            const KernelDiagnostics d = diagnoseKernel(kernel);
            if (d.nearDot || !(d.borderShare > search.regrowBorderShare)) {
                lowerTo(std::move(kernel), lowH, lowW);
                choice.belowLargest = true;
                return choice;
            }
            traceLine("blur size kept at the largest: the smaller kernel leans on its border");
        }
    }

    // A large size found may overstate the blur. A cheap estimate on the half-size copy acts as a
    // gate, and the full-size estimate at the smaller side runs only if that kernel stays clear of
    // its border.
    if (search.shrinkFactor > 0.0 && std::max(height, width) >= search.shrinkFrom) {
        const int smallH = clampSide(int(std::lround(height * search.shrinkFactor)), largest);
        const int smallW = clampSide(int(std::lround(width * search.shrinkFactor)), largest);
        const int largestHalf = largestSide(half.height, half.width);
        // The smaller side at half scale plus a little room: 61 gives 30 + 3 = 33.
        const int gateH = std::min(oddBlurSide(smallH / 2 + 3), largestHalf);
        const int gateW = std::min(oddBlurSide(smallW / 2 + 3), largestHalf);
        if (std::min(gateH, gateW) >= kMinSide) {
            const KernelDiagnostics gate = diagnoseKernel(estimate(half, gateH, gateW));
            choice.checks = 1;
            throwIfCancelled();
            if (!gate.nearDot && gate.borderShare <= search.shrinkGateShare) {
                Image kernel = estimate(picture, smallH, smallW);
                ++choice.estimations;
                throwIfCancelled();
                const KernelDiagnostics d = diagnoseKernel(kernel);
                int eh = 0, ew = 0;
                supportExtent(kernel, search.supportLevel, search.minPartShare, eh, ew);
                const bool spread = std::max(eh, ew) >= search.shrinkKeepExtent * std::max(smallH, smallW);
                // The kernel must also fill enough of the smaller side. If one test fails it is
                // dropped, and the search goes on at the size found.
                if (!d.nearDot && d.borderShare <= search.shrinkKeepShare && spread) {
                    lowerTo(std::move(kernel), smallH, smallW);
                    choice.shrunk = true;
                    return choice;
                }
            }
        }
    }

    choice.kernel = estimate(picture, height, width);
    ++choice.estimations;
    // A kernel still leaning on its border is cut off: once more, larger.
    const KernelDiagnostics d = diagnoseKernel(choice.kernel);
    // Happens once at most, and the larger kernel is kept without another check. With both sides
    // at the limit there is no room to grow, so the first kernel stays.
    if (!d.nearDot && d.borderShare > search.regrowBorderShare && (height < largest || width < largest)) {
        height = clampSide(int(std::lround(height * search.regrowFactor)), largest);
        width = clampSide(int(std::lround(width * search.regrowFactor)), largest);
        throwIfCancelled();
        traceLine("blur size raised to: " + std::to_string(height) + " x " + std::to_string(width));
        choice.kernel = estimate(picture, height, width);
        ++choice.estimations;
    }
    // Read after the possible regrowth, so these are the sides of the last estimate.
    choice.askedHeight = height;
    choice.askedWidth = width;
    choice.height = choice.kernel.height;
    choice.width = choice.kernel.width;
    return choice;
}
