#pragma once

#include <string>

#include "deblur/pipeline.h"
#include "imgproc/image.h"

// Blur kernels as text: one kernel row per line, samples as decimal numbers
// separated by spaces, tabs or commas. Blank lines are ignored.

// Parses `text` into a 1-channel kernel. Returns false with a reason in
// `error` ("line 3: 'abc' is not a number", "rows of different lengths", ...).
bool parseKernelText(const std::string& text, Image& kernel, std::string& error);

// Reads and parses a kernel file; the reason names no file (the caller does).
bool readKernelText(const std::string& path, Image& kernel, std::string& error);

// One row per line, each sample with enough digits to read back the same float.
std::string formatKernelText(const Image& kernel);

// Checks that a kernel can be deconvolved with (odd sides from 1 to
// blur_limits::kMaxSide, finite samples, a positive sum) and scales it to sum 1.
constexpr int kMaxKernelSide = blur_limits::kMaxSide;
bool normaliseKernel(Image& kernel, std::string& error);
