#include "deblur/median_filter.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "imgproc/parallel.h"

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

namespace {

// Histogram bin of a sample, as HistogramWindow quantises it.
inline uint8_t binOfSample(float sample) {
    const float level = sample * 255.0f + 0.5f;
    if (level >= 0.0f && level < 256.0f) return uint8_t(int(level));
    return level >= 256.0f ? 255 : 0;
}

}  // namespace

void medianFilter(const Image& in, Image& out) {
    const int w = in.width, h = in.height;
    if (w <= 0 || h <= 0) {
        out = Image(h, w, 1);
        return;
    }
    constexpr int side = 2 * kRadius + 1;
    constexpr int half = side * side / 2;  // the median is the first bin whose running count reaches this
    // Every sample's bin once, instead of once per window it falls in.
    std::vector<uint8_t> bins(size_t(w) * size_t(h));
    const int64_t n = int64_t(w) * h;
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
    for (int64_t i = 0; i < n; ++i) bins[size_t(i)] = binOfSample(in.data[i]);
    Image filtered(h, w, 1);
    // Each row of the output slides its own window from left to right; the
    // window's histogram and the running count below the current median bin
    // are updated with each column that enters or leaves, so the median moves
    // by a few bins instead of being searched from 0. Edges are replicated.
#pragma omp parallel if (n >= kParallelSamples)
    {
        int32_t counts[256];
        const uint8_t* rows[side];
#pragma omp for schedule(static)
        for (int y = 0; y < h; ++y) {
            for (int r = 0; r < side; ++r)
                rows[r] = bins.data() + size_t(std::min(std::max(y + r - kRadius, 0), h - 1)) * size_t(w);
            std::fill(counts, counts + 256, 0);
            for (int c = -kRadius; c <= kRadius; ++c) {
                const int sx = std::min(std::max(c, 0), w - 1);
                for (int r = 0; r < side; ++r) ++counts[rows[r][sx]];
            }
            int median = 0;
            int below = 0;  // samples in bins below `median`
            float* dst = filtered.data + int64_t(y) * w;
            for (int x = 0;; ++x) {
                while (below + counts[median] < half) below += counts[median++];
                while (median > 0 && below >= half) below -= counts[--median];
                dst[x] = float(median) / 255.0f;
                if (x == w - 1) break;
                const int leaving = std::max(x - kRadius, 0);
                const int entering = std::min(x + kRadius + 1, w - 1);
                for (int r = 0; r < side; ++r) {
                    const int b0 = rows[r][leaving];
                    --counts[b0];
                    if (b0 < median) --below;
                    const int b1 = rows[r][entering];
                    ++counts[b1];
                    if (b1 < median) ++below;
                }
            }
        }
    }
    out = std::move(filtered);
}
