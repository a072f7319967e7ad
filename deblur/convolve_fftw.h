#pragma once

#include <fftw3.h>

#include "imgproc/image.h"

// Convolution with a centred kernel and zero boundary, computed with FFTW's
// real transforms on the CPU at the picture's size plus half the kernel. It
// does not go through makeFFTEngine: it needs transforms at a size of its own
// (not the solver engine's), and the noise-robust solver's results are pinned
// with FFTW's rounding of exactly these plans, so it stays on the CPU even
// when the solver's own transforms run on the GPU:
//   out(x, y, c) = sum over (s, r) of K(s, r) * A(x + kw/2 - s, y + kh/2 - r, c), A = 0 outside.
void convolveFFTW(Image a, Image k, Image& out);

// The same for one plane already extended by kh/2 zero rows at the bottom and
// kw/2 zero columns on the right; `out` receives the plane cropped back.
void convolveChannelFFTW(Image plane, Image k, Image& out);

// Transform (rows x cols, forward) of the kernel with its centre sample moved
// to index 0; `out` holds rows * cols complex values.
void kernelSpectrumFFTW(const Image& k, int rows, int cols, fftwf_complex* out);
