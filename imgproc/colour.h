#pragma once

#include "imgproc/image.h"

// RGB <-> YCbCr on the 0..1 scale with a chroma offset of 0.502.
void rgbToYCbCr(const Image& in, Image& out);
void yCbCrToRgb(const Image& in, Image& out);
// Allocates an array of in.channels 1-channel records (new Image[]) owned by
// the caller, who releases it with delete[].
void splitChannels(const Image& in, Image*& channelsOut);
void mergeChannels(const Image* list, int count, Image& out);
void crop(const Image& in, int top, int bottom, int left, int right, Image& out);
void clamp(const Image& in, Image& out, float lo, float hi);
// The same as mergeChannels, then yCbCrToRgb when there are 3 planes (as
// luminance and chroma), then clamp, in one pass.
void mergeToRgb(const Image* list, int count, float lo, float hi, Image& out);
