/*
 * Takes finite differences, pads or crops with zeros, and shifts images round their edges. Each
 * function builds its result in local images and moves it out last, so an output may also be the
 * input. The difference functions step one float per column and need 1-channel input; the other
 * two carry interleaved channels.
 */
#include "imgproc/spatial.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "imgproc/parallel.h"

void forwardDiff(const Image& in, Image& gx, Image& gy) {
    const int w = in.width, h = in.height;
    Image dx(h, w, 1);
    Image dy(h, w, 1);
#pragma omp parallel for schedule(static) if (int64_t(w) * h >= kParallelSamples)
    for (int y = 0; y < h; ++y) {
        const float* row = in.data + int64_t(y) * w;
        // The last row and column repeat themselves, so their difference is 0.
        const float* below = in.data + int64_t(std::min(y + 1, h - 1)) * w;
        float* rx = dx.data + int64_t(y) * w;
        float* ry = dy.data + int64_t(y) * w;
        for (int x = 0; x < w - 1; ++x) rx[x] = row[x + 1] - row[x];
        // Without the guard an empty row would write rx[-1].
        if (w > 0) rx[w - 1] = row[w - 1] - row[w - 1];
        for (int x = 0; x < w; ++x) ry[x] = below[x] - row[x];
    }
    gx = std::move(dx);
    gy = std::move(dy);
}

// The first row and column come out 0 here, not the last: a row 3, 5, 9 gives 0, 2, 4, where
// forwardDiff gives 2, 4, 0.
void backwardDiff(const Image& in, Image& gx, Image& gy) {
    const int w = in.width, h = in.height;
    Image dx(h, w, 1);
    Image dy(h, w, 1);
    for (int y = 0; y < h; ++y) {
        const float* row = in.data + int64_t(y) * w;
        const float* above = in.data + int64_t(std::max(y - 1, 0)) * w;
        float* rx = dx.data + int64_t(y) * w;
        float* ry = dy.data + int64_t(y) * w;
        for (int x = 0; x < w; ++x) {
            rx[x] = row[x] - row[std::max(x - 1, 0)];
            ry[x] = row[x] - above[x];
        }
    }
    gx = std::move(dx);
    gy = std::move(dy);
}

void padZero(const Image& in, int top, int bottom, int left, int right, Image& out) {
    const int newWidth = in.width + left + right;
    const int newHeight = in.height + top + bottom;
    const int ch = in.channels;
    Image result(newHeight, newWidth, ch);
    // Columns of the output that come from the input (negative margins cut).
    const int x0 = std::max(left, 0);
    const int x1 = std::min(newWidth, left + in.width);
    const int copyCols = std::max(x1 - x0, 0);
    const size_t rowSamples = size_t(newWidth) * size_t(ch);
    for (int y = 0; y < newHeight; ++y) {
        float* dst = result.data + int64_t(y) * int64_t(rowSamples);
        const int sy = y - top;
        // With nothing to copy, x0 may lie past the row's end (width 3, left 5, right -6: newWidth
        // 2, x0 5), so the fills below must not run.
        if (sy < 0 || sy >= in.height || copyCols == 0) {
            std::fill(dst, dst + rowSamples, 0.0f);
            continue;
        }
        std::fill(dst, dst + size_t(x0) * ch, 0.0f);
        // A negative left skips input columns: width 5, left -2, right 1 gives x0 0, x1 3, and
        // columns 2 to 4 are copied before one zero.
        const float* src = in.data + (int64_t(sy) * in.width + (x0 - left)) * ch;
        std::memcpy(dst + size_t(x0) * ch, src, size_t(copyCols) * ch * sizeof(float));
        std::fill(dst + size_t(x1) * ch, dst + rowSamples, 0.0f);
    }
    out = std::move(result);
}

void circShift(const Image& in, int rowShift, int colShift, Image& out) {
    const int w = in.width, h = in.height, ch = in.channels;
    Image result(h, w, ch);
    if (w > 0 && h > 0 && ch > 0) {
        // Non-negative residues of the shifts, for shifts of any sign and size.
        const int rs = (rowShift % h + h) % h;
        // For w 5 and a shift of -1, % gives -1 and adding 5 gives 4: one left is four right. The
        // outer % turns 5 back into 0.
        const int cs = (colShift % w + w) % w;
        const size_t rowSamples = size_t(w) * ch;
        const size_t head = size_t(w - cs) * ch;  // input columns 0..w-cs-1 go right by cs
        const size_t tail = size_t(cs) * ch;      // the last cs columns wrap to the front
        for (int y = 0; y < h; ++y) {
            const float* src = in.data + int64_t(y) * int64_t(rowSamples);
            float* dst = result.data + int64_t((y + rs) % h) * int64_t(rowSamples);
            std::memcpy(dst + tail, src, head * sizeof(float));
            if (tail) std::memcpy(dst, src + head, tail * sizeof(float));
        }
    }
    out = std::move(result);
}
