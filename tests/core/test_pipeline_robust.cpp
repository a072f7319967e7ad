// runDeblur with the Robust method: the decisions it takes late in a run,
// after its estimates were made and judged, seen from their outcome.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "deblur/pipeline.h"
#include "test_support.h"

namespace {

using test_support::TraceLines;

bool samePicture(const Image& a, const Image& b) {
    return a.width == b.width && a.height == b.height && a.channels == b.channels &&
           std::memcmp(a.data, b.data, size_t(a.sampleCount()) * sizeof(float)) == 0;
}

// A straight diagonal stroke of `length` samples through the centre of a
// side x side box, summing to 1.
Image diagonalStroke(int side, int length) {
    Image k(side, side, 1);
    std::fill(k.data, k.data + k.sampleCount(), 0.0f);
    for (int i = 0; i < length; ++i) {
        const int o = i - length / 2;
        k.at(side / 2 + o, side / 2 + o) = 1.0f / float(length);
    }
    return k;
}

using test_support::tallBars;

using test_support::blurValid;

void addNoise(Image& picture, float sigma, unsigned seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    for (int64_t i = 0; i < picture.sampleCount(); ++i) picture.data[i] += sigma * gauss(generator);
}

// How much of a grey picture's edge energy runs across its main direction:
// the smaller over the larger eigenvalue of the summed products of its
// central differences. 1 when edges run every way alike, 0 when all run one
// way.
double acrossShare(const Image& picture) {
    double xx = 0.0, yy = 0.0, xy = 0.0;
    for (int y = 1; y + 1 < picture.height; ++y)
        for (int x = 1; x + 1 < picture.width; ++x) {
            const double dx = 0.5 * (double(picture.at(x + 1, y)) - picture.at(x - 1, y));
            const double dy = 0.5 * (double(picture.at(x, y + 1)) - picture.at(x, y - 1));
            xx += dx * dx;
            yy += dy * dy;
            xy += dx * dy;
        }
    const double mean = 0.5 * (xx + yy), spread = std::sqrt(0.25 * (xx - yy) * (xx - yy) + xy * xy);
    return (mean - spread) / (mean + spread);
}

DeblurParams robustAt(int side) {
    DeblurParams params;
    params.method = Method::Robust;
    params.blurHeight = params.blurWidth = side;
    params.processor = Processor::Cpu;
    return params;
}

// At a size asked for, a result that Robust accepted but that still blurs
// back far off its input, on a picture whose edges nearly all run one way
// and whose noise is large against what the kernel blurs, is refused after
// the weighings: the run ends as after a refused kernel, the input handed
// back unchanged. The scene: tall bars on a dark ground, blurred by a
// 21-sample diagonal stroke in a 25 x 25 box, noise of 0.03. Its first
// kernel passes every check and every weighing (the result blurs back with
// 0.38 and 0.37 of its blurring unexplained by the noise, gradients
// balanced 0.12 and 0.14); with this refusal switched off both runs keep
// that kernel and hand back a changed picture. (Those pictures measured 0.8
// and 0.3 dB closer to the sharp bars than their input: the refusal is the
// careful side here, not a gain.)
class RobustOneWayResult : public ::testing::TestWithParam<unsigned> {};

TEST_P(RobustOneWayResult, IsRefusedAndTheInputHandedBack) {
    constexpr int kSide = 25, kMargin = 25, kScene = 240;
    const Image sharp = tallBars(kScene + 2 * kMargin, kScene + 2 * kMargin, GetParam());
    // The scene holds the kernel poorly across the bars.
    EXPECT_LT(acrossShare(sharp), 0.2);
    Image blurred = blurValid(sharp, diagonalStroke(kSide, 21), kMargin);
    addNoise(blurred, 0.03f, GetParam() + 100);

    TraceLines trace;
    const DeblurResult result = runDeblur(blurred, robustAt(kSide), trace);
    // The branch: an accepted result refused on its own fit, not a kernel
    // refused by its checks.
    EXPECT_EQ(trace.count("kernel refused"), 0);
    EXPECT_EQ(trace.count("gradients balanced"), 1);
    EXPECT_FALSE(result.cancelled);
    EXPECT_FALSE(result.kernelAccepted);
    EXPECT_FALSE(result.report.kernelAccepted);
    EXPECT_TRUE(samePicture(result.picture, blurred));
    EXPECT_EQ(result.report.blurHeight, kSide);
    EXPECT_EQ(result.report.blurWidth, kSide);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RobustOneWayResult, ::testing::Values(2u, 4u));

}  // namespace

namespace {

// With Auto, a kernel whose result does not blur back closely enough is
// refused after its deconvolution, and the run goes on to the smaller side
// it would have tried after refusals at the size found. Rectangles on a
// mid-grey ground blurred by a 21-sample diagonal stroke in a 25 x 25 box,
// noise 0.015: the search finds 65 x 65; the first two estimates there are
// refused by the kernel's checks, the held one is accepted but its result
// leaves 0.26 of its blurring unexplained, above the held limit, and is
// refused; the estimate at 49 x 49 (padded after a refusal) is kept, its
// result measured 4.40 dB closer to the sharp scene than the input and its
// kernel 0.42 alike the stroke. With that smaller side switched off after a
// refused deconvolution the run ends refused, the input unchanged (0 dB).
// (With the held limit switched off instead the 65 x 65 result is kept,
// +3.69 dB: too near to tell apart here.)
TEST(RobustAutoAfterARefusedResult, TriesTheSmallerSideAndGains) {
    constexpr int kSide = 25, kMargin = 25, kScene = 240;
    const Image scene = test_support::drawScene(kScene + 2 * kMargin, kScene + 2 * kMargin, 1, 1);
    const Image stroke = diagonalStroke(kSide, 21);
    Image blurred = blurValid(scene, stroke, kMargin);
    addNoise(blurred, 0.015f, 101);
    Image sharp(kScene, kScene, 1);
    for (int y = 0; y < kScene; ++y)
        for (int x = 0; x < kScene; ++x) sharp.at(x, y) = scene.at(x + kMargin, y + kMargin);

    DeblurParams params = robustAt(kSide);
    params.autoBlur = true;
    const DeblurResult result = runDeblur(blurred, params);
    ASSERT_TRUE(result.kernelAccepted);
    // The smaller side's result, not the one at the size found.
    EXPECT_LT(result.report.blurHeight, 65);
    const double gain = test_support::psnrOverShifts(result.picture, sharp, 8, 40) -
                        test_support::psnrOverShifts(blurred, sharp, 8, 40);
    EXPECT_GE(gain, 3.0);
    EXPECT_GE(test_support::kernelSimilarity(result.kernel, stroke, 10), 0.3);
}

}  // namespace
