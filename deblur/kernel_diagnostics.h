#pragma once

#include <string>
#include <vector>

#include "deblur/pipeline.h"
#include "imgproc/image.h"

// What an estimated kernel says about itself, measured after estimation. Each
// measure is a share of the kernel's total positive mass.
namespace kernel_diagnostics {
// Width of the outer band of the kernel's box: two samples, one on sides
// below 9. A blur size that fits is the blur's extent plus a few samples, so
// a kernel that fits leaves that band nearly empty whatever its side; a band
// growing with the side would take in the ends of a long blur that fits.
int borderBand(int side);
// Kernels with a side below this have too little inside to tell a cut-off
// blur from one that just fits: they are never flagged as too small.
constexpr int kMinTooSmallSide = 7;
// A sample belongs to the kernel's support when it is above this share of
// the largest sample; smaller ones are the solve's noise floor.
constexpr double kSupportLevel = 0.05;
// Thresholds that turn the measures into warnings, set on estimated kernels
// of camera-shake pictures at their right size and at half of it
// (bench/auto_eval): at 0.08 the border share flags about 6 % of the kernels
// at the right size and about 60 % at half size.
constexpr double kTooSmallBorderShare = 0.08;
constexpr double kScatteredShare = 0.35;
constexpr double kDotShare = 0.85;  // mass within the 3 x 3 samples around the peak
}  // namespace kernel_diagnostics

// Measures a 1-channel kernel. A kernel without positive mass gives all zeros
// and no flag set.
KernelDiagnostics diagnoseKernel(const Image& kernel);

// The warnings for the flags that are set, as sentences for the user, in the
// order too small, scattered, dot.
std::vector<std::string> kernelWarnings(const KernelDiagnostics& diagnostics);
