#pragma once

#include <cstdint>

#include "imgproc/image.h"

// Parameters of one edge prediction; the estimation loop updates them from
// iteration to iteration. Negative thresholds mean "not yet computed".
struct PredictionParams {
    int32_t blurHeight = 0;
    int32_t blurWidth = 0;
    float edgeCountFactor = 1.0f;
    float smoothSigma = 1.8f;
    float shockStep = 1.0f;
    float shockScale = 1.0f;
    int32_t shockIterations = 1;
    float magnitudeThreshold = -1.0f;
    float usefulnessThreshold = -100.0f;
};

// Predicts the sharp gradients of the latent image at its salient edges and
// zeroes all others. Computes the thresholds in params when they are unset.
void predictEdges(PredictionParams& params, const Image& latent, const Image& usefulness,
                  Image& predX, Image& predY);

// Orientation bin 0..3 of a gradient: its angle atan2(gy, gx) (in double,
// rounded to float) folded into [0, pi] by adding pi to negative angles, then
// cut at pi/4, pi/2 and 3pi/4 (float constants). orientationBinByAngle
// computes exactly that; orientationBin gives the same bin and computes the
// angle only near a bin edge.
int orientationBinByAngle(float gx, float gy);
int orientationBin(float gx, float gy);
// orientationBin of count gradients at once.
void orientationBins(const float* gx, const float* gy, int64_t count, uint8_t* bins);

// Smallest over four orientation bins of the k-th largest value in each bin.
float orientationThreshold(const Image& gx, const Image& gy, const Image& values, int k);

// The k-th largest (from 1) of values[first..last]; the smallest when the range
// holds fewer than k values, 0 when it is empty. Reorders the range.
float selectLargest(float* values, int first, int last, int k);
