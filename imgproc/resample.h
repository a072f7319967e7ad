/*
 * Resizing to a given height and width, height passed first.
 */
#pragma once

#include "imgproc/image.h"

void resize(const Image& in, int newHeight, int newWidth, Image& out);
void resizePlane(const Image& in, int newHeight, int newWidth, Image& out);
