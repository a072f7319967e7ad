#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "deblur/deconvolver.h"
#include "imgproc/colour.h"
#include "imgproc/fft_engine.h"
#include "internals_access.h"
#include "test_support.h"

namespace {

// Passes every transform on to a real engine and counts them (complex and
// real transforms alike).
class CountingEngine : public imgproc::FFTEngine {
public:
    explicit CountingEngine(std::unique_ptr<imgproc::FFTEngine> inner) : inner_(std::move(inner)) {
        rows = inner_->rows;
        cols = inner_->cols;
    }
    void forward(const Image& in, Image& out) override {
        ++forwards;
        inner_->forward(in, out);
    }
    void inverse(const Image& in, Image& out, bool realOutput, bool normalise) override {
        ++inverses;
        inner_->inverse(in, out, realOutput, normalise);
    }
    void forwardReal(const Image& in, Image& out) override {
        ++forwards;
        inner_->forwardReal(in, out);
    }
    void inverseReal(Image& in, Image& out, bool normalise) override {
        ++inverses;
        inner_->inverseReal(in, out, normalise);
    }
    int forwards = 0;
    int inverses = 0;

private:
    std::unique_ptr<imgproc::FFTEngine> inner_;
};

CountingEngine* installCounter(DeconvolverTestAccess& d) {
    auto counter = std::make_unique<CountingEngine>(std::move(d.engine));
    CountingEngine* raw = counter.get();
    d.engine = std::move(counter);
    return raw;
}

Image randomPlane(int h, int w, int ch, unsigned seed) { return test_support::randomPicture(h, w, ch, seed); }

// Non-negative kernel summing to 1 (a short diagonal stroke plus a little spread).
Image strokeKernel(int size) {
    Image k(size, size, 1);
    double sum = 0.0;
    for (int r = 0; r < size; ++r) {
        for (int s = 0; s < size; ++s) {
            const int off = std::abs(r - s);
            const float v = off == 0 ? 1.0f : (off == 1 && r % 2 == 0 ? 0.3f : 0.0f);
            k.at(s, r) = v;
            sum += v;
        }
    }
    for (int64_t i = 0; i < k.sampleCount(); ++i) k.data[i] = float(k.data[i] / sum);
    return k;
}

struct ScheduleCase {
    bool robust;
    uint32_t quality;
    float weight;
    int iterations;  // inverse transforms: one per (inner) iteration
    int outerPasses;
};

std::string caseName(const ScheduleCase& c) {
    return std::string(c.robust ? "robust" : "plain") + " q=" + std::to_string(c.quality) +
           " w=" + std::to_string(c.weight);
}

class SolverSchedule : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(SolverSchedule, TransformCounts) {
    const ScheduleCase c = GetParam();
    Deconvolver dDeconvolver(randomPlane(8, 8, 1, 1u), strokeKernel(3), c.quality, true, c.weight);
    DeconvolverTestAccess d(dDeconvolver);
    d.splitInput();
    CountingEngine* counter = installCounter(d);
    Image x;
    if (c.robust) {
        d.deconvolveChannelRobust(d.inputPlanes[0], d.kernel, c.weight, x);
        // Preparation: the kernel (the difference filters' powers need no
        // transform); one target per outer pass.
        EXPECT_EQ(counter->forwards, 1 + c.outerPasses + c.iterations) << caseName(c);
    } else {
        d.deconvolveChannel(d.inputPlanes[0], d.kernel, c.weight, x);
        // Preparation: kernel and picture.
        EXPECT_EQ(counter->forwards, 2 + c.iterations) << caseName(c);
    }
    EXPECT_EQ(counter->inverses, c.iterations) << caseName(c);
    EXPECT_EQ(x.width, d.image.width);
    EXPECT_EQ(x.height, d.image.height);
    EXPECT_EQ(x.channels, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Schedules, SolverSchedule,
    ::testing::Values(ScheduleCase{false, 1, 0.0004f, 13, 0}, ScheduleCase{false, 2, 0.0004f, 15, 0},
                      ScheduleCase{false, 3, 0.0004f, 18, 0}, ScheduleCase{false, 7, 0.0004f, 18, 0},
                      ScheduleCase{false, 1, 0.004f, 10, 0}, ScheduleCase{false, 2, 0.004f, 12, 0},
                      ScheduleCase{false, 3, 0.004f, 15, 0}, ScheduleCase{false, 1, 150.0f, 0, 0},
                      ScheduleCase{true, 1, 0.04f, 50, 5}, ScheduleCase{true, 3, 0.4f, 40, 5},
                      ScheduleCase{true, 1, 0.0004f, 50, 5}, ScheduleCase{true, 1, 150.0f, 0, 5}));

TEST(Solvers, WeightAbove100LeavesPlaneUnchanged) {
    Deconvolver dDeconvolver(randomPlane(10, 9, 1, 3u), strokeKernel(5), 1, true, 150.0f);
    DeconvolverTestAccess d(dDeconvolver);
    d.splitInput();
    Image plain, robust;
    d.deconvolveChannel(d.inputPlanes[0], d.kernel, d.weight, plain);
    d.deconvolveChannelRobust(d.inputPlanes[0], d.kernel, d.weight, robust);
    for (int64_t i = 0; i < d.inputPlanes[0].sampleCount(); ++i) {
        ASSERT_EQ(plain.data[i], d.inputPlanes[0].data[i]) << "i=" << i;
        ASSERT_EQ(robust.data[i], d.inputPlanes[0].data[i]) << "i=" << i;
    }
}

// True when (x, y) of the extended plane lies on the picture, not on the margins.
bool onPicture(const DeconvolverTestAccess& d, int x, int y) {
    return x >= d.padLeft && x < d.image.width - d.padRight && y >= d.padTop && y < d.image.height - d.padBottom;
}

TEST(Solvers, ConstantPlaneComesBackUnchanged) {
    Image flat(12, 16, 1);
    for (int64_t i = 0; i < flat.sampleCount(); ++i) flat.data[i] = 0.625f;
    Deconvolver dDeconvolver(flat, strokeKernel(7), 2, true, 0.0004f);
    DeconvolverTestAccess d(dDeconvolver);
    d.splitInput();
    Image plain, robust;
    d.deconvolveChannel(d.inputPlanes[0], d.kernel, 0.0004f, plain);
    d.deconvolveChannelRobust(d.inputPlanes[0], d.kernel, 0.04f, robust);
    for (int y = 0; y < plain.height; ++y) {
        for (int x = 0; x < plain.width; ++x) {
            ASSERT_NEAR(plain.at(x, y), 0.625f, 1e-4) << "x=" << x << " y=" << y;
            // The robust solver re-blurs with a zero boundary, which darkens the
            // outer rim of the margins; the picture itself stays flat.
            if (onPicture(d, x, y)) {
                ASSERT_NEAR(robust.at(x, y), 0.625f, 1e-4) << "x=" << x << " y=" << y;
            }
        }
    }
}

TEST(Solvers, DeltaKernelKeepsSharpPlane) {
    // Nothing to undo: the data term pins x to y, only tiny steps get flattened.
    // (The margins are left out: the last and first rows meet across the
    // circular boundary, where the replicated edges differ.)
    const Image y = randomPlane(20, 24, 1, 9u);
    Image k(3, 3, 1);
    for (int i = 0; i < 9; ++i) k.data[i] = i == 4 ? 1.0f : 0.0f;
    Deconvolver dDeconvolver(y, k, 3, true, 0.0004f);
    DeconvolverTestAccess d(dDeconvolver);
    d.splitInput();
    d.deconvolveChannel(d.inputPlanes[0], d.kernel, d.weight, d.outputPlanes[0]);
    double err = 0.0;
    for (int row = 0; row < d.image.height; ++row)
        for (int col = 0; col < d.image.width; ++col)
            if (onPicture(d, col, row))
                err = std::max(err, double(std::fabs(d.outputPlanes[0].at(col, row) - d.inputPlanes[0].at(col, row))));
    EXPECT_LT(err, 4e-3);
}

class Ringing : public ::testing::TestWithParam<bool> {};

// With a weight above 100 both solves return the input, so the difference is 0
// everywhere: the median of 0.5 is 128/255 and channel 0 drops by 2*128/255 - 1.
TEST_P(Ringing, ZeroDifferenceLowersChannelZeroOnly) {
    const bool robust = GetParam();
    Deconvolver dDeconvolver(randomPlane(9, 11, 3, 4u), strokeKernel(3), 1, true, 150.0f);
    DeconvolverTestAccess d(dDeconvolver);
    rgbToYCbCr(d.image, d.image);
    d.splitInput();
    for (int c = 0; c < 3; ++c) {
        if (robust)
            d.deconvolveChannelRobust(d.inputPlanes[c], d.kernel, d.weight, d.outputPlanes[c]);
        else
            d.deconvolveChannel(d.inputPlanes[c], d.kernel, d.weight, d.outputPlanes[c]);
    }
    if (robust)
        d.reduceRingingRobust();
    else
        d.reduceRinging();
    const float drop = 128.0f / 255.0f * 2.0f - 1.0f;
    EXPECT_NEAR(drop, 1.0f / 255.0f, 1e-7);
    for (int64_t i = 0; i < d.inputPlanes[0].sampleCount(); ++i) {
        ASSERT_FLOAT_EQ(d.outputPlanes[0].data[i], d.inputPlanes[0].data[i] - drop) << "i=" << i;
        ASSERT_EQ(d.outputPlanes[1].data[i], d.inputPlanes[1].data[i]);
        ASSERT_EQ(d.outputPlanes[2].data[i], d.inputPlanes[2].data[i]);
    }
}

// Differences beyond +-1 are clipped: x0 = y + 3 loses 1, x0 = y - 3 gains 1.
TEST_P(Ringing, LargeDifferencesAreClipped) {
    const bool robust = GetParam();
    const float offsets[] = {3.0f, -3.0f, 1.0f};
    for (const float off : offsets) {
        Deconvolver dDeconvolver(randomPlane(9, 11, 1, 6u), strokeKernel(3), 1, true, 150.0f);
        DeconvolverTestAccess d(dDeconvolver);
        d.splitInput();
        d.outputPlanes[0] = d.inputPlanes[0] + off;
        if (robust)
            d.reduceRingingRobust();
        else
            d.reduceRinging();
        const float change = off > 0 ? -1.0f : 1.0f;
        for (int64_t i = 0; i < d.inputPlanes[0].sampleCount(); ++i)
            ASSERT_NEAR(d.outputPlanes[0].data[i], d.inputPlanes[0].data[i] + off + change, 1e-6)
                << "offset " << off << " i=" << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Solvers, Ringing, ::testing::Values(false, true));

// A drawn test picture: blocks, a disc, a ramp and thin lines.
Image drawScene(int h, int w) {
    Image im(h, w, 1);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            float v = 0.2f + 0.3f * float(x) / float(w);
            if (x > w / 5 && x < w / 2 && y > h / 6 && y < h / 2) v = 0.85f;
            const float dx = float(x - 2 * w / 3), dy = float(y - 2 * h / 3);
            if (dx * dx + dy * dy < float(h * h) / 36.0f) v = 0.1f;
            if ((x + y) % 23 == 0 && y < h / 3) v = 0.95f;
            if (y == h / 2 + 9 && x > 5 && x < w - 5) v = 0.0f;
            im.at(x, y) = v;
        }
    }
    return im;
}

Image blurReplicated(const Image& sharp, const Image& k) { return test_support::convolveReplicate(sharp, k); }

double psnrInterior(const Image& a, const Image& b, int border) {
    return test_support::psnrOverShifts(a, b, 0, border);
}

Image restoreGrey(const Image& blurred, const Image& k, bool robust, bool dering) {
    const float weight = robust ? 0.04f : 0.0004f;
    Deconvolver d(blurred, k, 1, true, weight);
    return d.run(robust, dering);
}

TEST(Solvers, SyntheticPictureGetsSharper) {
    const Image sharp = drawScene(90, 110);
    Image k(9, 9, 1);
    // A bent motion stroke.
    for (int64_t i = 0; i < k.sampleCount(); ++i) k.data[i] = 0.0f;
    const int path[][2] = {{0, 4}, {1, 4}, {2, 3}, {3, 3}, {4, 4}, {5, 5}, {6, 5}, {7, 6}, {8, 6}};
    for (const auto& p : path) k.at(p[0], p[1]) = 1.0f / 9.0f;
    const Image blurred = blurReplicated(sharp, k);
    const double before = psnrInterior(blurred, sharp, 8);
    struct Variant {
        bool robust, dering;
        double gain;  // dB over the blurred picture; measured 10.4, 10.6, 14.0, 11.8
    };
    const Variant variants[] = {{false, false, 9.0}, {false, true, 9.0}, {true, false, 12.0}, {true, true, 10.0}};
    for (const Variant& v : variants) {
        const Image restored = restoreGrey(blurred, k, v.robust, v.dering);
        const double after = psnrInterior(restored, sharp, 8);
        EXPECT_GT(after, before + v.gain) << "robust=" << v.robust << " dering=" << v.dering << " blurred "
                                          << before << " dB, restored " << after << " dB";
    }
}

// A bent 9 x 9 motion stroke with uneven weights.
Image bentStroke() {
    return test_support::makeKernel(
        9, {{{0, 4}, 1.0f}, {{1, 4}, 1.0f}, {{2, 3}, 2.0f}, {{3, 3}, 1.0f}, {{4, 4}, 1.0f}, {{5, 5}, 3.0f},
            {{6, 5}, 1.0f}, {{7, 6}, 1.0f}, {{8, 7}, 0.5f}});
}

double largestDifference(const Image& a, const Image& b) {
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.channels, b.channels);
    double largest = 0.0;
    for (int64_t i = 0; i < std::min(a.sampleCount(), b.sampleCount()); ++i)
        largest = std::max(largest, std::fabs(double(a.data[i]) - double(b.data[i])));
    return largest;
}

// The whole-picture deconvolution reads the caller's picture a channel at a
// time instead of copying it: the result is exactly that of a Deconvolver
// on its own copy.
TEST(WholePicture, BorrowedPictureGivesTheCopysResult) {
    const Image k = bentStroke();
    struct Case {
        int height, width, channels;
        bool robust, dering;
    };
    const Case cases[] = {{70, 90, 1, false, true}, {61, 83, 3, false, true}, {64, 64, 3, true, true},
                          {50, 77, 3, false, false}};
    for (const Case& c : cases) {
        const Image blurred = test_support::convolveReplicate(test_support::drawScene(c.height, c.width, c.channels, 4), k);
        const float weight = c.robust ? 0.04f : 0.0004f;
        Deconvolver own(blurred, k, 1, true, weight);
        const Image expected = own.run(c.robust, c.dering);
        const Image got = Deconvolver::deconvolve(blurred, k, 1, true, weight, c.robust, c.dering);
        ASSERT_EQ(expected.sampleCount(), got.sampleCount());
        for (int64_t i = 0; i < got.sampleCount(); ++i)
            ASSERT_EQ(expected.data[i], got.data[i]) << c.height << " x " << c.width << " x " << c.channels << " i=" << i;
    }
}

// Tiles cut from the whole picture's extended plane, each with a margin of
// the picture around it, give the whole picture's solution to well within
// one 8-bit step at every sample, picture edges and corners included.
struct TileCase {
    const char* name;
    int height, width, channels;
    int rows, cols, margin;
    bool robust;
};

class TiledDeconvolution : public ::testing::TestWithParam<TileCase> {};

TEST_P(TiledDeconvolution, AgreesWithTheWholePicture) {
    const TileCase c = GetParam();
    const Image k = bentStroke();
    const Image blurred = test_support::convolveReplicate(test_support::drawScene(c.height, c.width, c.channels, 7), k);
    const float weight = c.robust ? 0.04f : 0.0004f;
    // The ringing reduction's 256-level median would turn a rounding into a
    // whole level; the solves themselves are compared.
    const Image whole = Deconvolver::deconvolveInTiles(blurred, k, 1, true, weight, c.robust, false, DeconvolutionTiles());
    DeconvolutionTiles tiles;
    tiles.rows = c.rows;
    tiles.cols = c.cols;
    tiles.margin = c.margin;
    const Image tiled = Deconvolver::deconvolveInTiles(blurred, k, 1, true, weight, c.robust, false, tiles);
    // Measured: 0.002 to 0.08 of a step.
    EXPECT_LT(largestDifference(whole, tiled), 0.25 / 255.0);
}

INSTANTIATE_TEST_SUITE_P(
    Solvers, TiledDeconvolution,
    ::testing::Values(TileCase{"grey_two_columns", 300, 1100, 1, 1, 2, 220, false},
                      TileCase{"colour_two_rows", 1100, 260, 3, 2, 1, 220, false},
                      TileCase{"grey_grid_2x3", 760, 1000, 1, 2, 3, 120, false},
                      TileCase{"grey_robust_two_columns", 200, 1100, 1, 1, 2, 220, true}),
    [](const ::testing::TestParamInfo<TileCase>& info) { return std::string(info.param.name); });

// The memory budget decides: a picture whose working set fits is solved
// whole; under a smaller budget it is cut, and the tiles' solution still
// agrees with the whole picture's.
TEST(TiledDeconvolution, BudgetChoosesTheTiles) {
    const Image k = bentStroke();
    const int h = 300, w = 2400;
    const int64_t whole = Deconvolver::workingBytes(h, w, 1, 9, 9, false);
    // Rows 300 + 2 * 9 - 1 go to 512, columns 2400 + 17 to 2560 (multiples of
    // 256 above); per pixel: the solution; per padded pixel: the plane and 12 solver planes.
    EXPECT_EQ((int64_t(h) * w + int64_t(13) * 512 * 2560) * 4, whole);
    const DeconvolutionTiles fits = Deconvolver::tilesFor(h, w, 1, 9, 9, false, whole);
    EXPECT_EQ(1, fits.rows);
    EXPECT_EQ(1, fits.cols);
    const DeconvolutionTiles cut = Deconvolver::tilesFor(h, w, 1, 9, 9, false, whole - 1);
    EXPECT_EQ(1, cut.rows);  // 300 rows cannot be cut into parts of 256
    EXPECT_EQ(2, cut.cols);
    EXPECT_EQ(512, cut.margin);
    // Each window: 1200 columns and two margins of 512, rounded up to 2304; all rows.
    const std::vector<std::pair<int, int>> sizes = Deconvolver::transformSizes(h, w, 1, 9, 9, false, whole - 1);
    ASSERT_EQ(1u, sizes.size());
    EXPECT_EQ(512, sizes[0].first);
    EXPECT_EQ(2304, sizes[0].second);

    const Image blurred = test_support::convolveReplicate(test_support::drawScene(h, w, 1, 9), k);
    const Image expected = Deconvolver::deconvolve(blurred, k, 1, true, 0.0004f, false, false);
    const Image got = Deconvolver::deconvolve(blurred, k, 1, true, 0.0004f, false, false, nullptr, whole - 1);
    EXPECT_LT(largestDifference(expected, got), 0.25 / 255.0);
    // With the ringing reduction a rounding may move a median by one level (2/255), no more.
    const Image expectedDering = Deconvolver::deconvolve(blurred, k, 1, true, 0.0004f, false, true);
    const Image gotDering = Deconvolver::deconvolve(blurred, k, 1, true, 0.0004f, false, true, nullptr, whole - 1);
    EXPECT_LT(largestDifference(expectedDering, gotDering), 2.25 / 255.0);
}

}  // namespace
