#include "deblur/median_filter.h"

#include <utility>

#include "deblur/deconvolver.h"

namespace {

constexpr int kRadius = 3;  // 7 x 7 window

}  // namespace

HistogramWindow::HistogramWindow(const Image& plane, int top_, int left_, int bottom_, int right_)
    : counts(new int32_t[256]()), levels(plane), top(top_), left(left_), bottom(bottom_), right(right_) {
    const int64_t n = int64_t(levels.width) * levels.height;
    for (int64_t i = 0; i < n; ++i) levels.data[i] = levels.data[i] * 255.0f + 0.5f;
    levels.flag = 0;
    for (int r = top; r <= bottom; ++r) addRow(r, 1);
}

int HistogramWindow::bin(int row, int col) const {
    const float level = levels.data[int64_t(row) * levels.width + col];
    // Keep the median's bins in range: samples outside [0, 1] (or NaN) would
    // otherwise index outside the histogram.
    if (level >= 0.0f && level < 256.0f) return int(level);
    return level >= 256.0f ? 255 : 0;
}

void HistogramWindow::addRow(int row, int delta) {
    for (int s = left; s <= right; ++s) counts[bin(row, s)] += delta;
    total += delta * (right - left + 1);
}

void HistogramWindow::addColumn(int col, int delta) {
    for (int r = top; r <= bottom; ++r) counts[bin(r, col)] += delta;
    total += delta * (bottom - top + 1);
}

void HistogramWindow::moveRight() {
    addColumn(left, -1);
    addColumn(right + 1, 1);
    ++left;
    ++right;
}

void HistogramWindow::moveDown() {
    addRow(top, -1);
    addRow(bottom + 1, 1);
    ++top;
    ++bottom;
}

void HistogramWindow::moveUp() {
    addRow(bottom, -1);
    addRow(top - 1, 1);
    --top;
    --bottom;
}

int HistogramWindow::median() const {
    const int half = total / 2;
    int sum = 0;
    for (int b = 0; b < binCount; ++b) {
        sum += counts[b];
        if (sum >= half) return b;
    }
    return binCount - 1;
}

void medianFilter(const Image& in, Image& out) {
    const int w = in.width, h = in.height;
    Image padded;
    padReplicate(in, kRadius, kRadius, kRadius, kRadius, padded);
    HistogramWindow window(padded, 0, 0, 2 * kRadius, 2 * kRadius);
    padded.release();
    Image filtered(h, w, 1);
    // Serpentine order: down the even columns, up the odd ones, so the window
    // only ever moves by one row or column.
    for (int x = 0; x < w; ++x) {
        if (x % 2 == 0) {
            for (int y = 0; y < h; ++y) {
                filtered.data[int64_t(y) * w + x] = float(window.median()) / 255.0f;
                if (y < h - 1) window.moveDown();
            }
        } else {
            for (int y = h - 1; y >= 0; --y) {
                filtered.data[int64_t(y) * w + x] = float(window.median()) / 255.0f;
                if (y > 0) window.moveUp();
            }
        }
        if (x < w - 1) window.moveRight();
    }
    out = std::move(filtered);
}
