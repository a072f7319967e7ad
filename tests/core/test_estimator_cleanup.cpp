// Kernel clean-up: threshold, normalisation, re-centring and the delta
// fallback; the support a coarser level's kernel gives a finer one.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "deblur/kernel_cleanup.h"

namespace {

Image zeros(int h, int w) {
    Image k(h, w, 1);
    for (int64_t i = 0; i < k.sampleCount(); ++i) k.data[i] = 0.0f;
    return k;
}

void expectDelta(const Image& k, const char* what) {
    const int64_t n = k.sampleCount();
    for (int64_t i = 0; i < n; ++i) EXPECT_EQ(i == n / 2 ? 1.0f : 0.0f, k.data[i]) << what << " i=" << i;
}

double sum(const Image& k) {
    double s = 0;
    for (int64_t i = 0; i < k.sampleCount(); ++i) s += k.data[i];
    return s;
}

}  // namespace

TEST(EstimatorCleanup, KernelsWithoutPositiveSamplesBecomeTheCentredDelta) {
    Image k = zeros(3, 3);
    cleanKernel(k, k, 0.07f);
    ASSERT_EQ(3, k.width);
    expectDelta(k, "zeros 3x3");
    EXPECT_EQ(1.0f, k.data[4]);

    Image negative(5, 7, 1);
    for (int i = 0; i < 35; ++i) negative.data[i] = -0.01f * float(i + 1);
    Image out;
    cleanKernel(negative, out, 0.07f);
    ASSERT_EQ(7, out.width);
    ASSERT_EQ(5, out.height);
    expectDelta(out, "all negative");

    Image delta = zeros(5, 5);
    delta.data[12] = 1.0f;
    cleanKernel(delta, delta, 0.07f);
    expectDelta(delta, "delta");
}

TEST(EstimatorCleanup, ThresholdNegativesAndNormalisation) {
    // Peak 0.5, threshold 0.035: samples of 0.035 or less go, negatives go,
    // the rest is scaled to sum 1. The pattern is symmetric about the centre,
    // so re-centring changes nothing.
    Image k = zeros(3, 3);
    k.at(1, 1) = 0.5f;
    k.at(0, 1) = 0.25f;
    k.at(2, 1) = 0.25f;
    k.at(1, 0) = 0.035f;
    k.at(1, 2) = 0.035f;
    k.at(0, 0) = -0.3f;
    k.at(2, 2) = -0.3f;
    Image out;
    cleanKernel(k, out, 0.07f);
    EXPECT_FLOAT_EQ(0.5f, out.at(1, 1));
    EXPECT_FLOAT_EQ(0.25f, out.at(0, 1));
    EXPECT_FLOAT_EQ(0.25f, out.at(2, 1));
    EXPECT_EQ(0.0f, out.at(1, 0));
    EXPECT_EQ(0.0f, out.at(1, 2));
    EXPECT_EQ(0.0f, out.at(0, 0));
    EXPECT_EQ(0.0f, out.at(2, 2));

    // A sample equal to the threshold goes, one just below it stays (peak 0.5,
    // sides 0.25, threshold ratios 0.5 and 0.49).
    Image m = zeros(3, 3);
    m.at(1, 1) = 0.5f;
    m.at(0, 1) = 0.25f;
    m.at(2, 1) = 0.25f;
    cleanKernel(m, out, 0.5f);
    expectDelta(out, "sides equal to the threshold");
    cleanKernel(m, out, 0.49f);
    EXPECT_FLOAT_EQ(0.25f, out.at(0, 1));
    EXPECT_FLOAT_EQ(0.25f, out.at(2, 1));
    EXPECT_FLOAT_EQ(0.5f, out.at(1, 1));

    // Scaling to sum 1: a kernel summing to 2 is halved.
    Image twice = zeros(3, 3);
    twice.at(1, 1) = 1.0f;
    twice.at(1, 0) = 0.5f;
    twice.at(1, 2) = 0.5f;
    cleanKernel(twice, twice, 0.07f);
    EXPECT_FLOAT_EQ(0.5f, twice.at(1, 1));
    EXPECT_FLOAT_EQ(0.25f, twice.at(1, 0));
    EXPECT_FLOAT_EQ(0.25f, twice.at(1, 2));
}

TEST(EstimatorCleanup, RecentreMovesTheCentroidToTheCentre) {
    // 0.5 at columns 1 and 2 of row 2: centroid column 2.5 (1-based), shift 0.5.
    Image k = zeros(5, 5);
    k.at(1, 2) = 0.5f;
    k.at(2, 2) = 0.5f;
    Image shifted;
    recentreKernel(k, shifted);
    EXPECT_FLOAT_EQ(0.25f, shifted.at(1, 2));
    EXPECT_FLOAT_EQ(0.5f, shifted.at(2, 2));
    EXPECT_FLOAT_EQ(0.25f, shifted.at(3, 2));
    EXPECT_NEAR(1.0, sum(shifted), 1e-6);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x)
            if (y != 2 || x < 1 || x > 3) {
                EXPECT_EQ(0.0f, shifted.at(x, y)) << x << "," << y;
            }

    Image cleaned;
    cleanKernel(k, cleaned, 0.07f);
    EXPECT_FLOAT_EQ(0.25f, cleaned.at(1, 2));
    EXPECT_FLOAT_EQ(0.5f, cleaned.at(2, 2));
    EXPECT_FLOAT_EQ(0.25f, cleaned.at(3, 2));

    // An integral shift moves samples exactly: one sample at (0, 0) of a 3 x 3
    // kernel goes to the centre.
    Image corner = zeros(3, 3);
    corner.at(0, 0) = 1.0f;
    recentreKernel(corner, shifted);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(i == 4 ? 1.0f : 0.0f, shifted.data[i]) << "i=" << i;
}

TEST(EstimatorCleanup, ShiftLosingMoreThanATenthKeepsTheUnshiftedKernel) {
    // Two equal samples in opposite corners of row 0 and one at (0, 4): the
    // shift towards the centre pushes mass out of the kernel.
    Image k = zeros(5, 5);
    k.at(0, 0) = 0.4f;
    k.at(4, 0) = 0.4f;
    k.at(0, 4) = 0.2f;
    Image shifted;
    recentreKernel(k, shifted);
    ASSERT_LT(sum(shifted), 0.9) << "test set-up: the shift must lose mass";
    Image out;
    cleanKernel(k, out, 0.07f);
    for (int i = 0; i < 25; ++i) EXPECT_FLOAT_EQ(k.data[i], out.data[i]) << "i=" << i;

    // A kernel in one corner whose whole-pixel shift keeps its mass is moved
    // to the centre: 0.5 at (0, 0) and (2, 0) has its centroid at (1, 0).
    Image c = zeros(5, 5);
    c.at(0, 0) = 0.5f;
    c.at(2, 0) = 0.5f;
    cleanKernel(c, c, 0.07f);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ((y == 2 && (x == 1 || x == 3)) ? 0.5f : 0.0f, c.at(x, y)) << x << "," << y;
}

// The support a coarser level's kernel gives a finer one: each coarse sample
// above the share of its peak, drawn at 1 / ratio times its distance from
// the centre, marks the fine samples within half a coarse sample's footprint
// (0.5 / ratio) and `grow` more, in rows and columns alike. The expected
// masks are boxes worked out by hand (inclusive rows and columns).
struct SupportBox {
    int top, bottom, left, right;
};

struct SupportCase {
    const char* name;
    int coarseSide;
    std::vector<std::pair<int, float>> coarse;  // sample index, value
    float ratio;
    int rows, cols;
    float share;
    int grow;
    std::vector<SupportBox> boxes;  // empty: the whole window
};

class EstimatorSupport : public ::testing::TestWithParam<SupportCase> {};

TEST_P(EstimatorSupport, MarksTheSamplesNearTheCoarseKernel) {
    const SupportCase& c = GetParam();
    Image coarse = zeros(c.coarseSide, c.coarseSide);
    for (const auto& s : c.coarse) coarse.data[s.first] = s.second;
    const Image mask = supportFromCoarser(coarse, c.ratio, c.rows, c.cols, c.share, c.grow);
    ASSERT_EQ(c.rows, mask.height);
    ASSERT_EQ(c.cols, mask.width);
    for (int y = 0; y < c.rows; ++y)
        for (int x = 0; x < c.cols; ++x) {
            bool inside = c.boxes.empty();
            for (const SupportBox& b : c.boxes)
                inside = inside || (y >= b.top && y <= b.bottom && x >= b.left && x <= b.right);
            EXPECT_EQ(inside ? 1.0f : 0.0f, mask.at(x, y)) << c.name << " at " << x << "," << y;
        }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EstimatorSupport,
    ::testing::Values(
        // Scale 2: the centre lands on (3, 3), reach 1.
        SupportCase{"centre", 3, {{4, 1.0f}}, 0.5f, 7, 7, 0.0f, 0, {{2, 4, 2, 4}}},
        // Reach 1 + 1.
        SupportCase{"centre_grown", 3, {{4, 1.0f}}, 0.5f, 7, 7, 0.0f, 1, {{1, 5, 1, 5}}},
        // The top right sample lands on row 3 - 2 = 1, column 3 + 2 = 5; the
        // centre's half of the peak is not above the share 0.6.
        SupportCase{"share", 3, {{2, 1.0f}, {4, 0.5f}}, 0.5f, 7, 7, 0.6f, 0, {{0, 2, 4, 6}}},
        // Both count at share 0.4.
        SupportCase{"two", 3, {{2, 1.0f}, {4, 0.5f}}, 0.5f, 7, 7, 0.4f, 0, {{0, 2, 4, 6}, {2, 4, 2, 4}}},
        // The same level (ratio 1): row 1, column 3 of a 5 x 5 window, reach
        // 2.5, cut at the window's edges.
        SupportCase{"same_level", 5, {{8, 0.3f}}, 1.0f, 5, 5, 0.0f, 2, {{0, 3, 1, 4}}},
        // A wider fine window (5 rows x 9 columns) around the same centre:
        // the left sample of a 3 x 3 kernel lands on column 4 - 2 = 2.
        SupportCase{"wide_window", 3, {{3, 1.0f}}, 0.5f, 5, 9, 0.0f, 0, {{1, 3, 1, 3}}},
        // No positive sample: nothing to hold the kernel to.
        SupportCase{"no_mass", 3, {{4, -1.0f}}, 0.5f, 7, 7, 0.0f, 0, {}}),
    [](const ::testing::TestParamInfo<SupportCase>& info) { return std::string(info.param.name); });

TEST(EstimatorSupport, KeepOnSupportZeroesTheRest) {
    Image k = zeros(3, 3), mask = zeros(3, 3);
    for (int i = 0; i < 9; ++i) k.data[i] = float(i + 1);
    mask.data[1] = 1.0f;
    mask.data[5] = 1.0f;
    keepOnSupport(k, mask);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(i == 1 || i == 5 ? float(i + 1) : 0.0f, k.data[i]) << i;
}

// The cut's threshold for a kernel whose mass lies in faint samples: the
// value at which the samples above the threshold, brightest first, reach
// half their mass, over the peak (m), lowers the threshold 0.07 by m / 0.45
// when m is below 0.45, to no less than 0.3 of it. Each kernel is a bright
// blot of 10 in the middle of an 11 x 11 window and samples placed
// symmetrically around it (no re-centring shift); the expected thresholds are
// worked out by hand from the listed values.
struct FaintCase {
    const char* name;
    std::vector<std::pair<int, float>> samples;  // index, value (besides the blot)
    float rest;                                 // every other sample
    float expected;
};

class EstimatorFaintPath : public ::testing::TestWithParam<FaintCase> {};

TEST_P(EstimatorFaintPath, LowersTheThresholdForAFaintKernel) {
    const FaintCase& c = GetParam();
    Image k = zeros(11, 11);
    for (int64_t i = 0; i < k.sampleCount(); ++i) k.data[i] = c.rest;
    k.data[60] = 10.0f;
    for (const auto& s : c.samples) k.data[s.first] = s.second;
    EXPECT_NEAR(c.expected, faintPathThreshold(k, 0.07f, 0.45f, 0.3f), 1e-5) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EstimatorFaintPath,
    ::testing::Values(
        // The blot alone: m = 1.
        FaintCase{"blot", {}, 0.0f, 0.07f},
        // Four samples of 5 beside it (row 5, columns 3, 4, 6, 7): mass 30,
        // 10 + 5 reach half, m = 0.5: kept.
        FaintCase{"bright_stroke", {{58, 5.0f}, {59, 5.0f}, {61, 5.0f}, {62, 5.0f}}, 0.0f, 0.07f},
        // The same at 3: mass 22, 10 + 3 reach half, m = 0.3: 0.07 x 0.3 / 0.45.
        FaintCase{"faint_stroke", {{58, 3.0f}, {59, 3.0f}, {61, 3.0f}, {62, 3.0f}}, 0.0f, 0.07f * 0.3f / 0.45f},
        // The rest of the window at 0.6 (0.06 of the peak) does not count:
        // it is below the threshold, and the stroke's m stays 0.3 (with it m
        // would be 0.06).
        FaintCase{"below_threshold_ignored", {{58, 3.0f}, {59, 3.0f}, {61, 3.0f}, {62, 3.0f}}, 0.6f,
                  0.07f * 0.3f / 0.45f},
        // A long line at 1 (row 5 and column 5 but the blot, 20 samples):
        // mass 30, 10 + 5 reach half, m = 0.1: 0.1 / 0.45 is below 0.3, so
        // 0.07 x 0.3.
        FaintCase{"faint_loop",
                  {{55, 1.0f}, {56, 1.0f}, {57, 1.0f}, {58, 1.0f}, {59, 1.0f}, {61, 1.0f}, {62, 1.0f},
                   {63, 1.0f}, {64, 1.0f}, {65, 1.0f}, {5, 1.0f}, {16, 1.0f}, {27, 1.0f}, {38, 1.0f},
                   {49, 1.0f}, {71, 1.0f}, {82, 1.0f}, {93, 1.0f}, {104, 1.0f}, {115, 1.0f}},
                  0.0f, 0.07f * 0.3f},
        // No positive sample: the threshold as it is.
        FaintCase{"no_mass", {{60, -1.0f}}, 0.0f, 0.07f}),
    [](const ::testing::TestParamInfo<FaintCase>& info) { return std::string(info.param.name); });

// What the lowered threshold keeps: a blot of 10 and a line of 0.8 through it
// (row 10 of a 21 x 21 window), with the line's spread onto the rows above
// and below at 0.5 (0.05 of the peak, as a shift by a fraction of a sample
// leaves a faint path). The threshold 0.07 drops the spread rows; the faint
// kernel's threshold (m = 0.08, so 0.07 x 0.3 = 0.021) keeps them: 42 x 0.5
// = 21 of the mass 10 + 20 x 0.8 + 21 = 47.
TEST(EstimatorFaintPath, KeepsTheSpreadOfAFaintLine) {
    Image k = zeros(21, 21);
    for (int x = 0; x < 21; ++x) {
        k.data[9 * 21 + x] = 0.5f;
        k.data[10 * 21 + x] = x == 10 ? 10.0f : 0.8f;
        k.data[11 * 21 + x] = 0.5f;
    }
    const float threshold = faintPathThreshold(k, 0.07f, 0.45f, 0.3f);
    EXPECT_NEAR(0.021f, threshold, 1e-6);
    const auto spread = [](const Image& cleaned) {
        double outside = 0.0;
        for (int x = 0; x < 21; ++x) outside += cleaned.data[9 * 21 + x] + cleaned.data[11 * 21 + x];
        return outside;
    };
    Image plain, faint;
    cleanKernel(k, plain, 0.07f);
    cleanKernel(k, faint, threshold);
    EXPECT_NEAR(0.0, spread(plain), 1e-4);
    EXPECT_NEAR(21.0 / 47.0, spread(faint), 1e-4);
    EXPECT_NEAR(1.0, sum(faint), 1e-5);
}

// The faint path's clean-up held to a support (cleanFaintPath): the lowered
// threshold only on the support's samples, the usual one elsewhere. The
// kernel of KeepsTheSpreadOfAFaintLine (a blot of 10, a line of 0.8 through
// it in row 10, the spread rows 9 and 11 at 0.5) and two specks of 0.4 (0.04
// of the peak: between the faint threshold 0.021 and 0.07) at rows 2 and 18
// of column 10, symmetric about the centre, so no re-centring shift. The
// threshold is worked out from the samples above 0.07 alone (m = 0.08, as
// there), so the specks do not change it. The shares expected are worked out
// by hand: line 10 + 20 x 0.8 = 26, spread rows 42 x 0.5 = 21, specks 0.8.
struct FaintSupportCase {
    const char* name;
    int firstRow, lastRow;  // rows of the support (none when first > last)
    float line;             // the line's samples beside the blot
    double spread, specks;  // shares of the cleaned kernel's mass
};

class EstimatorFaintSupport : public ::testing::TestWithParam<FaintSupportCase> {};

TEST_P(EstimatorFaintSupport, LowersTheThresholdOnlyOnTheSupport) {
    const FaintSupportCase& c = GetParam();
    Image k = zeros(21, 21);
    for (int x = 0; x < 21; ++x) {
        k.data[9 * 21 + x] = 0.5f;
        k.data[10 * 21 + x] = x == 10 ? 10.0f : c.line;
        k.data[11 * 21 + x] = 0.5f;
    }
    k.data[2 * 21 + 10] = 0.4f;
    k.data[18 * 21 + 10] = 0.4f;
    Image support = zeros(21, 21);
    for (int y = c.firstRow; y <= c.lastRow; ++y)
        for (int x = 0; x < 21; ++x) support.data[y * 21 + x] = 1.0f;
    cleanFaintPath(k, support, 0.07f, 0.45f, 0.3f);
    double spread = 0.0;
    for (int x = 0; x < 21; ++x) spread += k.data[9 * 21 + x] + k.data[11 * 21 + x];
    EXPECT_NEAR(c.spread, spread, 1e-4) << c.name;
    EXPECT_NEAR(c.specks, k.data[2 * 21 + 10] + k.data[18 * 21 + 10], 1e-5) << c.name;
    EXPECT_NEAR(1.0, sum(k), 1e-5) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EstimatorFaintSupport,
    ::testing::Values(
        // The support on the line's three rows: the spread rows stay, the
        // specks off it go (mass 47).
        FaintSupportCase{"line_rows", 9, 11, 0.8f, 21.0 / 47.0, 0.0},
        // The whole window: the lowered threshold everywhere (mass 47.8).
        FaintSupportCase{"whole_window", 0, 20, 0.8f, 21.0 / 47.8, 0.8 / 47.8},
        // No support: the usual threshold everywhere (mass 26).
        FaintSupportCase{"no_support", 1, 0, 0.8f, 0.0, 0.0},
        // Only the line's own row: its spread rows lie off it and go.
        FaintSupportCase{"line_row_only", 10, 10, 0.8f, 0.0, 0.0},
        // A bright line (5: 10 + 9 x 5 reach half of 110, m = 0.5) is not
        // faint: the usual threshold on the support too, and the spread rows
        // (0.05 of the peak) go.
        FaintSupportCase{"bright_line", 9, 11, 5.0f, 0.0, 0.0}),
    [](const ::testing::TestParamInfo<FaintSupportCase>& info) { return std::string(info.param.name); });
