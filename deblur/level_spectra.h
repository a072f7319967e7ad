#pragma once

#include "imgproc/image.h"

// Everything about one pyramid level's picture that stays fixed while the
// level iterates. The gradients have the level picture's size (H x W); the
// spectra are half spectra (H x (W / 2 + 1), see FFTEngine::forwardReal).
struct LevelSpectra {
    Image gradientPower;     // |Dx|^2 + |Dy|^2, 1 channel, half spectrum
    Image derivativeWeight;  // 1 + 0.5 (|Dx|^2+|Dy|^2) + 0.25 (|Dxx|^2+|Dyy|^2+|Dxy|^2), 1 channel, half spectrum
    Image blurredSpectrum;   // forward transform of the picture
    Image gradXSpectrum;     // forward transform of gradX
    Image gradYSpectrum;     // forward transform of gradY
    Image gradX;             // I(x+1, y) - I(x, y), 0 in the last column
    Image gradY;             // I(x, y+1) - I(x, y), 0 in the last row
};

// Window side of the usefulness map for a kernel side: trunc(0.6 side), made odd.
int usefulnessWindow(int kernelSide);

// How consistently the gradients around each pixel point one way, relative
// to 1: |mean gradient| / (|mean absolute gradient| + 1), in [0, 1).
Image edgeUsefulness(const LevelSpectra& spectra, int kernelHeight, int kernelWidth);
