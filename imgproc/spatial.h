/*
 * Differences, padding and circular shifts of images; margins and shifts may be negative.
 */
#pragma once

#include "imgproc/image.h"

void forwardDiff(const Image& in, Image& gx, Image& gy);
void backwardDiff(const Image& in, Image& gx, Image& gy);
void padZero(const Image& in, int top, int bottom, int left, int right, Image& out);
void circShift(const Image& in, int rowShift, int colShift, Image& out);
