#pragma once

#include <string>
#include <vector>

#include "deblur/pipeline.h"
#include "imgproc/image.h"

// What an estimated kernel says about itself, measured after estimation. Each
// measure is a share of the kernel's total positive mass.
namespace kernel_diagnostics {
// Width of the outer band of the kernel's box: a tenth of the side, at least
// two samples (a blur size asked for is the blur's extent plus a small margin,
// so a kernel that fits leaves that band nearly empty).
int borderBand(int side);
// A sample belongs to the kernel's support when it is above this share of
// the largest sample; smaller ones are the solve's noise floor.
constexpr double kSupportLevel = 0.05;
// Thresholds that turn the measures into warnings.
constexpr double kTooSmallBorderShare = 0.08;
constexpr double kScatteredShare = 0.25;
constexpr double kDotShare = 0.85;  // mass within the 3 x 3 samples around the peak
}  // namespace kernel_diagnostics

// Measures a 1-channel kernel. A kernel without positive mass gives all zeros
// and no flag set.
KernelDiagnostics diagnoseKernel(const Image& kernel);

// The warnings for the flags that are set, as sentences for the user, in the
// order too small, scattered, dot.
std::vector<std::string> kernelWarnings(const KernelDiagnostics& diagnostics);
