#pragma once

#include <QImage>

#include "imgproc/image.h"

// Picture <-> Image, samples on a 0..1 scale.
//
// An 8-bit indexed picture becomes 1 channel (the blue byte of each palette
// colour / 255); every other picture becomes red, green, blue / 255, alpha
// dropped. Back: 1 channel gives an 8-bit indexed picture with a 256-step
// grey table, 3 channels an RGB888 picture; each sample * 255 is truncated
// toward zero (1.0 -> 255, 0.999 -> 254), so callers clamp to [0, 1] first.
// When the picture cannot be allocated, `out` is a null QImage.
void toImage(const QImage& picture, Image& out);
void toQImage(const Image& image, QImage& out);

Image toImage(const QImage& picture);
QImage toQImage(const Image& image);
