#pragma once

// Blur kernels as text: one kernel row per line, samples as decimal numbers
// separated by spaces, tabs or commas. Blank lines are ignored. No Qt.

#include <string>

#include "imgproc/image.h"

namespace kernel_text {

// Parses `text` into a 1-channel kernel of at most blur_limits::kMaxSide
// rows and columns. Returns false with a reason in `error` ("line 3: 'abc'
// is not a number", "line 2 has 2 numbers, the first row 3", ...).
bool parse(const std::string& text, Image& kernel, std::string& error);

// One row per line, each sample with enough digits to read back the same float.
std::string format(const Image& kernel);

// Checks that a kernel can be deconvolved with (1 channel, odd sides from 1
// to blur_limits::kMaxSide, finite samples, a positive sum) and scales it to
// sum 1. The reason names no file (the caller does).
bool normalise(Image& kernel, std::string& error);

}  // namespace kernel_text
