#pragma once

#include <cstdint>
#include <memory>

#include "imgproc/image.h"

// A rectangle of a plane with a 256-bin histogram of its samples (quantised to
// v * 255 + 0.5), moved one row or column at a time.
class HistogramWindow {
public:
    // `plane` holds samples in [0, 1]; the rectangle is inclusive.
    HistogramWindow(const Image& plane, int top, int left, int bottom, int right);

    void moveRight();
    void moveDown();
    void moveUp();
    // The first bin at which the running count reaches total / 2.
    int median() const;

    int32_t binCount = 256;
    std::unique_ptr<int32_t[]> counts;
    int32_t total = 0;
    Image levels;
    int32_t top = 0;
    int32_t left = 0;
    int32_t bottom = 0;
    int32_t right = 0;

private:
    int bin(int row, int col) const;
    void addRow(int row, int delta);
    void addColumn(int col, int delta);
};

// 7 x 7 median of a 1-channel plane with samples in [0, 1] (edges replicated),
// quantised to 256 levels: every output sample is (bin of the 24th smallest) / 255.
// `out` may be `in`.
void medianFilter(const Image& in, Image& out);
