#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "deblur/blur_size_finder.h"
#include "deblur/pipeline.h"
#include "test_support.h"

namespace {

Image normalised(Image k) {
    double sum = 0.0;
    for (int64_t i = 0; i < k.sampleCount(); ++i) sum += k.data[i];
    for (int64_t i = 0; i < k.sampleCount(); ++i) k.data[i] = float(k.data[i] / sum);
    return k;
}

// A diagonal line through the centre
Image diagonalPath(int side, int length) {
    Image k(side, side, 1);
    std::fill(k.data, k.data + k.sampleCount(), 0.0f);
    for (int i = 0; i < length; ++i) {
        const int o = i - length / 2;
        k.at(side / 2 + o, side / 2 + o) = 1.0f;
    }
    return normalised(k);
}





Image sparse(int height, int width, unsigned seed, int objects) {
    Image img(height, width, 1);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) img.at(x, y) = 0.5f + 0.2f * float(y) / float(height);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int i = 0; i < objects; ++i) {
        const int w = 6 + int(u(rng) * 30), h = 10 + int(u(rng) * 60);
        const int x0 = int(u(rng) * (width - w)), y0 = int(u(rng) * (height - h));
        const float v = u(rng);
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x) img.at(x, y) = v;
    }
    return img;
}

using test_support::blurValid;

Image crop(const Image& in, int m) {
    Image out(in.height - 2 * m, in.width - 2 * m, 1);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) out.at(x, y) = in.at(x + m, y + m);
    return out;
}

}  // namespace

namespace {
// Robust with Auto on a picture of a few flat objects on a smooth ground
// with noise 0.01, blurred by a 23-sample diagonal stroke in a 27 x 27 box.
// The search finds far more (81 to 109), and on a picture this small a
// blur-back fit away from the edges by the kernel's side leaves an interior
// of 100 samples or fewer, mostly flat, where the result's misfit is about
// the noise: it read as explained and was kept 5.6 to 5.9 dB below the
// blurred input. Measured over an interior of a fair size the misfit is
// seen and the result is refused (the input back is within the floor). On
// larger sparse scenes (280 to 400 samples) the misfit still reads as
// explained over a wide interior: 2 to 12 dB below, not covered here.
class AutoSparseScene : public ::testing::TestWithParam<int> {};
TEST_P(AutoSparseScene, ResultNoWorseThanTheInput) {
    const int size = GetParam(), side = 27, margin = 27;
    const Image sharpBig = sparse(size + 2 * margin, size + 2 * margin, 1, 4);
    const Image truth = diagonalPath(side, 23);
    Image blurred = blurValid(sharpBig, truth, margin);
    const Image sharp = crop(sharpBig, margin);
    std::mt19937 g(101);
    std::normal_distribution<float> n(0.0f, 1.0f);
    for (int64_t i = 0; i < blurred.sampleCount(); ++i) blurred.data[i] += 0.01f * n(g);
    DeblurParams params;
    params.method = Method::Robust;
    params.processor = Processor::Cpu;
    params.autoBlur = true;
    const DeblurResult r = runDeblur(blurred, params);
    const double in = test_support::psnrOverShifts(blurred, sharp, 8, 40);
    const double out = test_support::psnrOverShifts(r.picture, sharp, 8, 40);
    EXPECT_GE(out, in - 0.5) << "kernel " << r.kernel.height << " accepted " << r.kernelAccepted;
}
INSTANTIATE_TEST_SUITE_P(Sizes, AutoSparseScene, ::testing::Values(200, 240, 260));
}  // namespace

namespace {
// The fit's border: the kernel's side, less where the measured window
// (the picture, at most kMaxCopySide across) would keep an interior below
// kMinFitInterior (128), never below half the side.
struct BorderCase {
    int height, width, side, border;
};
class FitBorder : public ::testing::TestWithParam<BorderCase> {};
TEST_P(FitBorder, CapsTheSideToLeaveAnInterior) {
    const BorderCase c = GetParam();
    ASSERT_EQ(blur_size_finder::kMinFitInterior, 128);
    const Image picture(c.height, c.width, 1);
    EXPECT_EQ(blur_size_finder::fitBorder(picture, c.side), c.border);
}
INSTANTIATE_TEST_SUITE_P(Cases, FitBorder,
                         ::testing::Values(BorderCase{290, 516, 75, 75},     // (290 - 128) / 2 = 81 above 75
                                           BorderCase{290, 516, 121, 81},    // capped to 81
                                           BorderCase{516, 290, 121, 81},    // the smaller side counts
                                           BorderCase{240, 240, 109, 56},    // 240 - 112 = 128 left
                                           BorderCase{200, 200, 109, 54},    // 36 below half of 109
                                           BorderCase{2000, 3000, 121, 121}, // window of 1024
                                           BorderCase{2000, 3000, 600, 448})); // (1024 - 128) / 2
}  // namespace
