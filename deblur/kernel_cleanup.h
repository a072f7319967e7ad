#pragma once

#include "imgproc/image.h"

// Removes samples not above kernelThreshold times the peak, scales to sum 1
// and re-centres the centroid when that keeps at least 0.9 of the mass.
// A kernel with no positive sample becomes the centred delta. dst may be src.
void cleanKernel(const Image& src, Image& dst, float kernelThreshold);

// Shifts the kernel by bilinear interpolation so that its centroid lies on
// the centre pixel; mass shifted in from outside is 0. dst may be src.
void recentreKernel(const Image& src, Image& dst);
