#pragma once

#include <cstdint>
#include <string>

#include "deblur/pipeline.h"

// How much memory one deblurring run needs, worked out before it starts, so
// that a picture too large for the machine is refused with a clear message
// instead of failing (or swapping) half-way through.

// A conservative upper estimate, in bytes, of the peak memory of one run on
// a height x width picture with `channels` (1 or 3) and a kernel of
// kernelHeight x kernelWidth (raised to odd sides as the estimator does).
// Counts the caller's input and output copies, the estimator's grey pyramid
// and the working planes of its finest level, and the deconvolver's planes
// at the extended size (the plain solver, or the noise-robust one with
// `denoise`), channel by channel. Returns 0 for a non-positive size.
int64_t estimateRunBytes(int height, int width, int channels, int kernelHeight, int kernelWidth,
                         bool denoise);

// availableMemoryBytes() is declared with the front door (deblur/pipeline.h).

// True when no single sample buffer of such a run would exceed what one
// record can hold (4 GiB per buffer).
bool runFitsInBuffers(int height, int width, int channels, int kernelHeight, int kernelWidth);

// Checks the run against the buffer limit and against `availableBytes`
// (0: unknown, only the buffer limit is checked). When it does not fit,
// returns false and sets `message` to a sentence for the user, e.g.
// "The picture (20000 x 20000 px) with a 19 x 19 px blur needs about 180.0 GB
// of memory, but only 21.5 GB are available; use a smaller picture."
bool runFitsInMemory(int height, int width, int channels, int kernelHeight, int kernelWidth,
                     bool denoise, int64_t availableBytes, std::string& message);

// The same with availableMemoryBytes().
bool runFitsInMemory(int height, int width, int channels, int kernelHeight, int kernelWidth,
                     bool denoise, std::string& message);
