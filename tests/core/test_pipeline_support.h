/*
 * Builds a known blur problem in memory: a sharp scene of flat rectangles, a kernel scaled to sum
 * 1, and the scene convolved with that kernel. No state is kept between calls, so with one
 * standard library the same sizes and seed give the same samples again.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "imgproc/image.h"

// Small pictures for whole-pipeline tests, drawn here.
namespace pipeline_test {

// Random flat rectangles on a mid-grey ground: sharp edges in both directions.
inline Image drawScene(int height, int width, int channels, unsigned seed) {
    Image scene(height, width, channels);
    for (int64_t i = 0; i < scene.sampleCount(); ++i) scene.data[i] = 0.5f;
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> column(0, width - 1);
    std::uniform_int_distribution<int> row(0, height - 1);
    std::uniform_real_distribution<float> value(0.05f, 0.95f);
    // One rectangle per 300 pixels, with a floor of 6: 96 x 120 gives 38, while 40 x 40 gives 6
    // instead of 5.
    const int count = std::max(6, width * height / 300);
    for (int n = 0; n < count; ++n) {
        const int x0 = column(random);
        const int y0 = row(random);
        const int x1 = std::min(width, x0 + 4 + column(random) / 3);
        const int y1 = std::min(height, y0 + 4 + row(random) / 3);
        // Three values are drawn whatever the channel count, so one seed places the same
        // rectangles in grey and in colour. channels must not exceed 3, the length of this array.
        float colour[3] = {value(random), value(random), value(random)};
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                for (int c = 0; c < channels; ++c) scene.at(x, y, c) = colour[c];
            }
        }
    }
    return scene;
}

// A side x side kernel from (sample x, sample y, weight) triples, scaled to sum 1.
inline Image makeKernel(int side, const std::vector<std::pair<std::pair<int, int>, float>>& taps) {
    Image kernel(side, side, 1);
    std::fill(kernel.data, kernel.data + kernel.sampleCount(), 0.0f);
    float sum = 0.0f;
    for (const auto& tap : taps) sum += tap.second;
    // Positions must differ: a repeated one is overwritten here although sum counted it twice, and
    // the kernel would total less than 1.
    for (const auto& tap : taps) kernel.at(tap.first.first, tap.first.second) = tap.second / sum;
    return kernel;
}

// A short diagonal motion: `length` taps through the centre.
inline Image motionKernel(int side, int length) {
    std::vector<std::pair<std::pair<int, int>, float>> taps;
    const int c = side / 2;
    for (int i = 0; i < length; ++i) {
        // Offsets run around the centre, and d / 2 rounds toward zero. Side 9 with length 5 has c
        // = 4 and d = -2..2, so x is 2..6 and y is 3, 4, 4, 4, 5.
        const int d = i - length / 2;
        taps.push_back({{c + d, c + d / 2}, 1.0f});
    }
    return makeKernel(side, taps);
}

// True convolution with the kernel's centre as origin, edges replicated.
inline Image convolve(const Image& picture, const Image& kernel) {
    Image out(picture.height, picture.width, picture.channels);
    const int cx = kernel.width / 2;
    const int cy = kernel.height / 2;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            for (int c = 0; c < picture.channels; ++c) {
                double sum = 0.0;
                for (int ky = 0; ky < kernel.height; ++ky) {
                    // Subtracting the offset mirrors the kernel: with cy = 2, kernel row 0 reads
                    // picture row y + 2.
                    const int sy = std::clamp(y - (ky - cy), 0, picture.height - 1);
                    for (int kx = 0; kx < kernel.width; ++kx) {
                        const int sx = std::clamp(x - (kx - cx), 0, picture.width - 1);
                        sum += double(kernel.at(kx, ky)) * picture.at(sx, sy, c);
                    }
                }
                out.at(x, y, c) = float(sum);
            }
        }
    }
    return out;
}

}  // namespace pipeline_test
