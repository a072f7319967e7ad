#pragma once

#include <array>

#include "imgproc/image.h"

// Summed-area table: S(x, y) = ((I(x, y) + S(x-1, y)) + S(x, y-1)) - S(x-1, y-1),
// per channel, single precision.
void integralImage(const Image& src, Image& dst);

// Mean over a windowHeight x windowWidth window centred on each pixel, clipped
// at the borders (the mean is over the pixels inside). Constant cost per pixel.
// Any channel count; dst may be src.
void boxMean(const Image& src, int windowHeight, int windowWidth, Image& dst);

// boxMean of the magnitudes of a 1-channel plane, without making them a
// plane first. dst must not be src.
void boxMeanOfMagnitude(const Image& src, int windowHeight, int windowWidth, Image& dst);

// Three odd box widths whose successive box means approximate a Gaussian of
// standard deviation sigma.
std::array<int, 3> gaussianBoxSizes(float sigma);

// Approximate Gaussian: up to three box means (widths of 1 are skipped).
// dst may be src.
void gaussianBlur(const Image& src, float sigma, Image& dst);

// Second differences of a 1-channel picture; neighbours outside the picture
// are left out of the sums.
void secondDerivatives(const Image& src, Image& xx, Image& xy, Image& yy);

// Shock filter: moves each pixel against the sign of the second derivative
// along the gradient by its minmod gradient magnitude, turning ramps into steps.
// dst may be src.
void shockFilter(const Image& src, int iterations, float step, float scale, Image& dst);
