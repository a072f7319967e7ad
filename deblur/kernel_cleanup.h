#pragma once

#include "imgproc/image.h"

// Removes samples not above kernelThreshold times the peak, scales to sum 1
// and re-centres the centroid when that keeps at least 0.9 of the mass.
// A kernel with no positive sample becomes the centred delta. dst may be src.
void cleanKernel(const Image& src, Image& dst, float kernelThreshold);

// Shifts the kernel by bilinear interpolation so that its centroid lies on
// the centre pixel; mass shifted in from outside is 0. dst may be src.
void recentreKernel(const Image& src, Image& dst);

// The samples of a rows x cols kernel that lie near the support of a coarser
// level's kernel (1 on the support, 0 elsewhere): every coarse sample above
// share times the coarse peak, drawn around the same centre at 1 / ratio
// times its distance from it, marks the fine samples within half a coarse
// sample's footprint and `grow` samples more. A coarse kernel with no
// positive sample gives the whole window.
Image supportFromCoarser(const Image& coarse, float ratio, int rows, int cols, float share, int grow);

// Sets the kernel's samples outside the support (0 samples of the mask, of
// the kernel's sides) to 0.
void keepOnSupport(Image& kernel, const Image& support);

// The clean-up threshold for a kernel whose mass lies mostly in faint
// samples, such as a long faint path leading off a bright blot. The kernel
// is cleaned at `threshold` (cleanKernel, on a copy); m is the value at
// which its samples, brightest first, reach half its mass, over its peak.
// At m >= medianShare the threshold is returned as it is; below, times
// m / medianShare, but never below `lowest` times it. A kernel with no
// positive sample keeps the threshold.
float faintPathThreshold(const Image& kernel, float threshold, float medianShare, float lowest);

// cleanKernel with faintPathThreshold's lower threshold (of `threshold`,
// medianShare and lowest) on the samples of the support (positive samples of
// the mask, of the kernel's sides) and `threshold` itself elsewhere: a
// sample off the support not above threshold times the peak goes, the rest
// as cleanKernel at the lower one. A kernel that is not faint is cleaned
// as cleanKernel cleans it.
void cleanFaintPath(Image& kernel, const Image& support, float threshold, float medianShare, float lowest);
