// Edge prediction: selection, orientation thresholds and predictEdges.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "deblur/edge_prediction.h"

namespace {

Image randomImage(int h, int w, unsigned seed, float lo = 0.0f, float hi = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(lo, hi);
    Image img(h, w, 1);
    for (int64_t i = 0; i < img.sampleCount(); ++i) img.data[i] = u(rng);
    return img;
}

// Orientation bin of a gradient, as the prediction defines them.
int binOf(float gx, float gy) {
    float a = float(std::atan2(double(gy), double(gx)));
    if (a < 0.0f) a = a + 3.1415927f;
    return a < 0.7853982f ? 0 : (a < 1.5707964f ? 1 : (a < 2.3561945f ? 2 : 3));
}

}  // namespace

TEST(EstimatorSelection, KthLargest) {
    struct Case {
        int k;
        float expected;
    };
    const Case table[] = {{1, 5}, {2, 4}, {3, 4}, {4, 2}, {5, 1}, {6, 1}, {9, 1}};
    for (const Case& c : table) {
        float values[] = {5, 1, 4, 4, 2};
        EXPECT_EQ(c.expected, selectLargest(values, 0, 4, c.k)) << "k=" << c.k;
    }
    float none[] = {3};
    EXPECT_EQ(0.0f, selectLargest(none, 0, -1, 1));
    // A sub-range of a longer list.
    float padded[] = {9, 5, 1, 4, 4, 2, 9};
    EXPECT_EQ(4.0f, selectLargest(padded, 1, 5, 2));
    EXPECT_EQ(1.0f, selectLargest(padded, 1, 5, 7));
}

TEST(EstimatorSelection, AgreesWithSortingOnLargeLists) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> u(0, 50);  // many duplicates
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<float> values(1000 + trial * 37);
        for (float& v : values) v = float(u(rng));
        std::vector<float> sorted = values;
        std::sort(sorted.begin(), sorted.end(), std::greater<float>());
        const int k = 1 + trial * 53;
        EXPECT_EQ(sorted[size_t(k - 1)], selectLargest(values.data(), 0, int(values.size()) - 1, k)) << "k=" << k;
    }
}

TEST(EstimatorSelection, OrientationThresholdIsTheSmallestBinValue) {
    // Two pixels per bin: bin 0 values 3, 1; bin 1 7, 5; bin 2 6, 2; bin 3 8, 4.
    const float gx[] = {1, 1, 1, 0.5f, -0.5f, -0.4f, -1, 1};
    const float gy[] = {0, 0.2f, 1.5f, 1, 1, 2, 0.1f, -0.5f};
    const float v[] = {3, 1, 7, 5, 6, 2, 8, 4};
    Image igx(1, 8, 1), igy(1, 8, 1), iv(1, 8, 1);
    for (int i = 0; i < 8; ++i) {
        igx.data[i] = gx[i];
        igy.data[i] = gy[i];
        iv.data[i] = v[i];
    }
    const int bins[] = {0, 0, 1, 1, 2, 2, 3, 3};
    for (int i = 0; i < 8; ++i) ASSERT_EQ(bins[i], binOf(gx[i], gy[i])) << "test set-up, pixel " << i;
    EXPECT_EQ(3.0f, orientationThreshold(igx, igy, iv, 1));  // largest per bin: 3, 7, 6, 8
    EXPECT_EQ(1.0f, orientationThreshold(igx, igy, iv, 2));  // second: 1, 5, 2, 4
    EXPECT_EQ(1.0f, orientationThreshold(igx, igy, iv, 5));  // fewer than 5: smallest per bin

    // No gradient at all: everything in bin 0, the empty bins give 0.
    Image zero(1, 8, 1);
    for (int i = 0; i < 8; ++i) zero.data[i] = 0.0f;
    EXPECT_EQ(0.0f, orientationThreshold(zero, zero, iv, 1));
}

// Planes large enough to be sorted into bins in several stretches, one of
// them with a bin left empty; the threshold against a plain sort of each
// bin's values.
struct LargePlane {
    int h, w, k;
    bool lowerHalfOnly;  // gradients only pointing up and right: bins 0 and 1
    float lowest = 0.0f;    // values drawn from [lowest, 1)
    int zeroEvery = 0;      // every so many values set to 0 (masked pixels), 0 for none
    float step = 0.0f;      // values rounded down to multiples of it (ties), 0 for none
};

class OrientationThresholdLarge : public ::testing::TestWithParam<LargePlane> {};

TEST_P(OrientationThresholdLarge, EqualsTheSmallestOfThePerBinSelections) {
    const LargePlane p = GetParam();
    const float lo = p.lowerHalfOnly ? 0.01f : -1.0f;
    const Image gx = randomImage(p.h, p.w, 21, lo, 1.0f);
    const Image gy = randomImage(p.h, p.w, 22, lo, 1.0f);
    Image values = randomImage(p.h, p.w, 23, p.lowest, 1.0f);
    if (p.zeroEvery > 0)
        for (int64_t i = 0; i < values.sampleCount(); i += p.zeroEvery) values.data[i] = 0.0f;
    if (p.step > 0.0f)
        for (int64_t i = 0; i < values.sampleCount(); ++i) values.data[i] = std::floor(values.data[i] / p.step) * p.step;
    std::vector<float> bins[4];
    for (int64_t i = 0; i < gx.sampleCount(); ++i) bins[binOf(gx.data[i], gy.data[i])].push_back(values.data[i]);
    float expected = 0.0f;
    for (int b = 0; b < 4; ++b) {
        std::vector<float>& list = bins[b];
        std::sort(list.begin(), list.end(), std::greater<float>());
        float largest = 0.0f;
        if (!list.empty()) largest = int(list.size()) < p.k ? list.back() : list[size_t(p.k - 1)];
        expected = b == 0 ? largest : std::min(expected, largest);
    }
    if (p.lowerHalfOnly) {
        ASSERT_TRUE(bins[2].empty() && bins[3].empty()) << "test set-up";
    }
    EXPECT_EQ(expected, orientationThreshold(gx, gy, values, p.k));
}

INSTANTIATE_TEST_SUITE_P(Planes, OrientationThresholdLarge,
                         ::testing::Values(LargePlane{400, 601, 1, false}, LargePlane{400, 601, 5000, false},
                                           LargePlane{517, 1031, 77, false}, LargePlane{300, 500, 40, true},
                                           // negative values, and a k beyond every bin: the smallest
                                           LargePlane{400, 601, 77, false, -1.0f},
                                           LargePlane{400, 601, 1 << 20, false, -1.0f},
                                           // mostly masked: the k-th largest is one of many zeros
                                           LargePlane{400, 601, 30000, false, 0.0f, 1},
                                           LargePlane{400, 601, 30000, false, 0.0f, 2},
                                           // values on a coarse grid: many ties around the k-th
                                           LargePlane{400, 601, 999, false, -1.0f, 0, 0.0625f}));

TEST(EstimatorPrediction, FlatLatentPredictsNothing) {
    Image flat(20, 24, 1), useful(20, 24, 1);
    for (int i = 0; i < 480; ++i) {
        flat.data[i] = 0.5f;  // sums of halves are exact, so the blur keeps it flat
        useful.data[i] = 0.0f;
    }
    PredictionParams p;
    p.blurHeight = p.blurWidth = 9;
    Image px, py;
    predictEdges(p, flat, useful, px, py);
    EXPECT_EQ(0.0f, p.usefulnessThreshold);
    EXPECT_EQ(0.0f, p.magnitudeThreshold);
    ASSERT_EQ(24, px.width);
    ASSERT_EQ(20, py.height);
    for (int i = 0; i < 480; ++i) {
        EXPECT_EQ(0.0f, px.data[i]);
        EXPECT_EQ(0.0f, py.data[i]);
    }
}

TEST(EstimatorPrediction, UsefulnessThresholdFromTheEdgeCount) {
    // 90 x 72 pixels with a 31 x 31 kernel: count = round(sqrt(6480 / 961) * 961) = 2495.
    // Noise spreads the gradients over the four bins with fewer than 2495 pixels
    // each, so every bin yields its smallest usefulness.
    const Image latent = randomImage(72, 90, 3);
    PredictionParams p;
    p.blurHeight = p.blurWidth = 31;
    Image px, py;

    Image useful = randomImage(72, 90, 4, 0.1f, 0.9f);
    useful.at(17, 33) = 0.02f;
    predictEdges(p, latent, useful, px, py);
    EXPECT_EQ(0.02f, p.usefulnessThreshold);

    PredictionParams q;
    q.blurHeight = q.blurWidth = 31;
    const Image high = randomImage(72, 90, 5, 0.3f, 0.9f);
    predictEdges(q, latent, high, px, py);
    EXPECT_EQ(0.05f, q.usefulnessThreshold);

    // A 5 x 5 kernel: count = round(sqrt(6480 / 25) * 25) = 402, the 402nd largest
    // usefulness in each bin of the latent image's own gradient orientations.
    PredictionParams r;
    r.blurHeight = r.blurWidth = 5;
    const Image lowUseful = randomImage(72, 90, 6, 0.0f, 0.04f);
    predictEdges(r, latent, lowUseful, px, py);
    std::vector<float> bins[4];
    for (int y = 0; y < 72; ++y)
        for (int x = 0; x < 90; ++x) {
            const float gx = x < 89 ? latent.at(x + 1, y) - latent.at(x, y) : 0.0f;
            const float gy = y < 71 ? latent.at(x, y + 1) - latent.at(x, y) : 0.0f;
            bins[binOf(gx, gy)].push_back(lowUseful.at(x, y));
        }
    float expected = 1.0f;
    for (auto& b : bins) {
        ASSERT_GE(b.size(), 402u);
        std::sort(b.begin(), b.end(), std::greater<float>());
        expected = std::min(expected, b[401]);
    }
    EXPECT_EQ(expected, r.usefulnessThreshold);
}

TEST(EstimatorPrediction, MagnitudeThresholdKeepsTheStrongestPerOrientation) {
    // Kernel 31 x 15: the threshold is the smallest over the bins of the 62nd
    // largest masked magnitude; since only magnitudes strictly above it are
    // kept, the bin that sets it keeps 61 pixels and every bin at least 61.
    Image latent = randomImage(64, 64, 7);
    Image useful(64, 64, 1);
    for (int i = 0; i < 64 * 64; ++i) useful.data[i] = 1.0f;
    PredictionParams p;
    p.blurHeight = 31;
    p.blurWidth = 15;
    p.usefulnessThreshold = 0.5f;  // already known: everything is useful enough
    Image px, py;
    predictEdges(p, latent, useful, px, py);
    EXPECT_GT(p.magnitudeThreshold, 0.0f);
    int kept[4] = {0, 0, 0, 0};
    for (int i = 0; i < 64 * 64; ++i)
        if (px.data[i] != 0.0f || py.data[i] != 0.0f) {
            ++kept[binOf(px.data[i], py.data[i])];
            EXPECT_GT(std::sqrt(px.data[i] * px.data[i] + py.data[i] * py.data[i]), p.magnitudeThreshold * 0.999f);
        }
    const int fewest = *std::min_element(kept, kept + 4);
    EXPECT_EQ(61, fewest) << kept[0] << " " << kept[1] << " " << kept[2] << " " << kept[3];
}

TEST(EstimatorPrediction, UsefulnessMaskAndGivenThresholds) {
    // Left half below the usefulness threshold, right half exactly at it (kept).
    const Image latent = randomImage(30, 40, 8);
    Image useful(30, 40, 1);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) useful.at(x, y) = x < 20 ? 0.2f : 0.3f;
    PredictionParams p;
    p.blurHeight = p.blurWidth = 9;
    p.usefulnessThreshold = 0.3f;
    p.magnitudeThreshold = 1e-9f;
    Image px, py;
    predictEdges(p, latent, useful, px, py);
    EXPECT_EQ(0.3f, p.usefulnessThreshold);  // given thresholds stay
    EXPECT_EQ(1e-9f, p.magnitudeThreshold);
    int keptRight = 0;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            if (x < 20) {
                EXPECT_EQ(0.0f, px.at(x, y));
                EXPECT_EQ(0.0f, py.at(x, y));
            } else if (px.at(x, y) != 0.0f || py.at(x, y) != 0.0f) {
                ++keptRight;
            }
        }
    EXPECT_GT(keptRight, 500);
}

// The quick bin must equal the angle's bin everywhere, above all next to the
// bin edges, on the axes, for signed zeros and for values that are not finite.
TEST(OrientationBin, EqualsTheBinOfTheRoundedAngle) {
    std::vector<std::pair<float, float>> cases;
    const float specials[] = {0.0f, -0.0f, 1.0f, -1.0f, 1e-30f, -1e-30f, 1e-45f, 3e38f, -3e38f,
                              INFINITY, -INFINITY, NAN};
    for (const float x : specials)
        for (const float y : specials) cases.push_back({x, y});
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::uniform_real_distribution<float> tiny(-2e-4f, 2e-4f);
    for (int i = 0; i < 200000; ++i) {
        const float x = u(rng);
        cases.push_back({x, u(rng)});
        // Next to the diagonals and the vertical, where the rounding decides.
        cases.push_back({x, x * (1.0f + tiny(rng))});
        cases.push_back({x, -x * (1.0f + tiny(rng))});
        cases.push_back({x * tiny(rng), x});
        cases.push_back({x, x * tiny(rng)});
        cases.push_back({x, x * 1e-30f});
        cases.push_back({x, std::nextafter(x, 2.0f)});
        cases.push_back({x, -std::nextafter(x, -2.0f)});
    }
    for (const auto& c : cases) {
        ASSERT_EQ(orientationBin(c.first, c.second), binOf(c.first, c.second)) << c.first << ", " << c.second;
        ASSERT_EQ(orientationBinByAngle(c.first, c.second), binOf(c.first, c.second)) << c.first << ", " << c.second;
    }
    // All of them at once, as the thresholds bin a plane.
    std::vector<float> xs, ys;
    for (const auto& c : cases) {
        xs.push_back(c.first);
        ys.push_back(c.second);
    }
    std::vector<uint8_t> bins(cases.size());
    orientationBins(xs.data(), ys.data(), int64_t(cases.size()), bins.data());
    for (size_t i = 0; i < cases.size(); ++i)
        ASSERT_EQ(binOf(xs[i], ys[i]), int(bins[i])) << xs[i] << ", " << ys[i];
}
