#pragma once

// Pictures, kernels and measures shared by the tests and the benchmarks.

#include <string>
#include <utility>
#include <vector>

#include "deblur/pipeline.h"
#include "imgproc/image.h"

namespace test_support {

// Keeps a run's trace lines and counts those holding a text.
class TraceLines : public RunObserver {
public:
    void trace(const std::string& line) override { lines.push_back(line); }
    int count(const std::string& part) const;
    std::vector<std::string> lines;
};

// Uniform samples in [lo, hi) from a fixed generator and seed.
Image randomPicture(int height, int width, int channels, unsigned seed, float lo = 0.0f, float hi = 1.0f);

// Random flat rectangles on a mid-grey ground: sharp edges in both directions.
Image drawScene(int height, int width, int channels, unsigned seed);

// Tall thin bright bars (2 to 9 px wide, 60 to 199 px high) on a dark
// ground: nearly every edge runs up and down, only the bars' ends run across.
Image tallBars(int height, int width, unsigned seed);

// A side x side kernel from ((x, y), weight) taps, scaled to sum 1.
Image makeKernel(int side, const std::vector<std::pair<std::pair<int, int>, float>>& taps);

// A short diagonal motion: `length` taps through the centre.
Image motionKernel(int side, int length);

// True convolution of a grey picture with the kernel's centre as origin,
// keeping only the part that saw no border (`margin` samples in from each
// edge): out(x, y) = sum over (r, s) of k(r, s) in(x + m + kw/2 - s, y + m + kh/2 - r).
Image blurValid(const Image& in, const Image& k, int margin);

// True convolution with the kernel's centre as origin, edges replicated.
Image convolveReplicate(const Image& picture, const Image& kernel);

// Best PSNR (peak 1) of the first channel of `picture` against `sharp` over
// integer shifts of up to maxShift pixels, `border` pixels of `sharp` left out.
double psnrOverShifts(const Image& picture, const Image& sharp, int maxShift, int border);

// The integer shift of `picture` (up to maxShift pixels) with the least sum
// of squared differences against `sharp`, every channel counted, `border`
// pixels of `sharp` left out (the picture must reach maxShift beyond them),
// with its PSNR (peak 1).
struct ShiftFit {
    double ssd = 0.0;
    double psnr = 0.0;
    int dx = 0;
    int dy = 0;
};
ShiftFit bestShiftFit(const Image& picture, const Image& sharp, int maxShift, int border);

// Best normalised cross-correlation of two kernels over integer shifts of
// up to maxShift pixels from centre on centre (negative: every overlap).
double kernelSimilarity(const Image& a, const Image& b, int maxShift = -1);

// Reads a non-interlaced PNG (grey, grey+alpha, RGB or RGBA; 8 or 16 bits)
// into a 1-channel record on the 0..1 scale (colour is reduced to its first
// channel). False when the file is missing or not such a PNG.
bool readPngGrey(const std::string& path, Image& out);

// A kernel stored as text, one row per line; false when unreadable.
bool readKernelText(const std::string& path, Image& out);

// The Levin benchmark under the shared data folder.
std::string levinDir();
std::string levinSharp(int image);
std::string levinBlurred(int image, int kernel);
std::string levinKernel(int kernel);

}  // namespace test_support
