// Kernel diagnostics on hand-made kernels: the border band, scattered parts,
// a single dot, and the warnings they turn into.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "deblur/blur_size_finder.h"
#include "deblur/kernel_diagnostics.h"

namespace {

struct Sample {
    int y;
    int x;
    float value;
};

Image kernelOf(int h, int w, const std::vector<Sample>& samples) {
    Image k(h, w, 1);
    for (int64_t i = 0; i < k.sampleCount(); ++i) k.data[i] = 0.0f;
    for (const Sample& s : samples) k.data[s.y * w + s.x] = s.value;
    return k;
}

std::vector<Sample> row(int y, int x0, int x1, float value) {
    std::vector<Sample> out;
    for (int x = x0; x <= x1; ++x) out.push_back({y, x, value});
    return out;
}

struct Case {
    const char* name;
    Image kernel;
    double border;   // expected shares, worked out by hand
    double scatter;
    double peak;
    bool tooSmall;
    bool scattered;
    bool dot;
};

std::vector<Case> cases() {
    std::vector<Case> c;
    // 15 wide: the band is 2 samples on each side, so 4 of the 15 equal
    // samples of a full-width line lie in it.
    c.push_back({"line filling the box", kernelOf(15, 15, row(7, 0, 14, 1.0f / 15)), 4.0 / 15, 0.0,
                 1.0 / 15, true, false, false});
    // Seven samples in the middle: nothing in the band.
    c.push_back({"short line inside the box", kernelOf(15, 15, row(7, 4, 10, 1.0f / 7)), 0.0, 0.0,
                 1.0 / 7, false, false, false});
    // 5 wide: the band is one sample, so 2 of 5 lie in it; too small a
    // kernel to be called too small.
    c.push_back({"line filling a small box", kernelOf(5, 5, row(2, 0, 4, 0.2f)), 2.0 / 5, 0.0, 0.2, false,
                 false, false});
    // 7 wide: the same with 2 of 7, now flagged.
    c.push_back({"line filling a 7 box", kernelOf(7, 7, row(3, 0, 6, 1.0f / 7)), 2.0 / 7, 0.0, 1.0 / 7, true,
                 false, false});
    // Two parts of 0.7 and 0.3 apart: some mass off the main part, not yet
    // scattered.
    {
        std::vector<Sample> s = row(5, 4, 10, 0.1f);
        s.push_back({9, 10, 0.15f});
        s.push_back({10, 10, 0.15f});
        c.push_back({"a smaller second part", kernelOf(15, 15, s), 0.0, 0.3, 0.15, false, false, false});
    }
    // Two parts of 0.6 and 0.4 far apart, both off the band: 0.4 is scattered.
    {
        std::vector<Sample> s = row(5, 4, 6, 0.2f);
        s.push_back({9, 10, 0.2f});
        s.push_back({10, 10, 0.2f});
        c.push_back({"two parts", kernelOf(15, 15, s), 0.0, 0.4, 0.2, false, true, false});
    }
    // A cross of 0.8 and 0.05 on each side: all within 3 x 3 of the peak.
    c.push_back({"dot", kernelOf(15, 15, {{7, 7, 0.8f}, {6, 7, 0.05f}, {8, 7, 0.05f}, {7, 6, 0.05f}, {7, 8, 0.05f}}),
                 0.0, 0.0, 0.8, false, false, true});
    // A dot on the border is still only a dot: no other warning with it.
    c.push_back({"dot in the corner", kernelOf(15, 15, {{0, 0, 1.0f}}), 1.0, 0.0, 1.0, false, false, true});
    c.push_back({"all zero", kernelOf(15, 15, {}), 0.0, 0.0, 0.0, false, false, false});
    return c;
}

}  // namespace

TEST(KernelDiagnostics, SharesAndFlagsOfHandMadeKernels) {
    for (const Case& c : cases()) {
        const KernelDiagnostics d = diagnoseKernel(c.kernel);
        EXPECT_NEAR(c.border, d.borderShare, 1e-6) << c.name;
        EXPECT_NEAR(c.scatter, d.scatterShare, 1e-6) << c.name;
        EXPECT_NEAR(c.peak, d.peakShare, 1e-6) << c.name;
        EXPECT_EQ(c.tooSmall, d.mayBeTooSmall) << c.name;
        EXPECT_EQ(c.scattered, d.scattered) << c.name;
        EXPECT_EQ(c.dot, d.nearDot) << c.name;
    }
}

// A path in a haze: specks on most of the box join it into one part, so only
// the share of the box they cover and how faint most samples are tell it
// from a path; a smooth blob filling its box is neither.
TEST(KernelDiagnostics, HazeCountsAsScatteredButASmoothBlobDoesNot) {
    struct HazeCase {
        const char* name;
        Image kernel;
        double support;  // support samples / box, worked out by hand
        double median;   // median support sample / peak
        bool scattered;
    };
    std::vector<HazeCase> cases;
    // 21 x 21 = 441 samples. Specks of 0.1 on the 294 samples with
    // (x + y) % 3 != 0 (the diagonals left out keep none of them apart),
    // and a path of 1 along row 10, columns 3 to 17 (15 samples, 10 of them
    // on specks): 299 samples in the support, the median a speck.
    {
        Image k = kernelOf(21, 21, row(10, 3, 17, 1.0f));
        for (int y = 0; y < 21; ++y)
            for (int x = 0; x < 21; ++x)
                if ((x + y) % 3 != 0 && k.data[y * 21 + x] == 0.0f) k.data[y * 21 + x] = 0.1f;
        cases.push_back({"path in a haze", k, 299.0 / 441, 0.1, true});
    }
    // The same with specks only where (x + y) % 3 == 0: 147 such samples,
    // 5 of them on the path, so 157 in the support, about a third of the
    // box: no haze.
    {
        Image k = kernelOf(21, 21, row(10, 3, 17, 1.0f));
        for (int y = 0; y < 21; ++y)
            for (int x = 0; x < 21; ++x)
                if ((x + y) % 3 == 0 && k.data[y * 21 + x] == 0.0f) k.data[y * 21 + x] = 0.1f;
        cases.push_back({"path in a thin haze", k, 157.0 / 441, 0.1, false});
    }
    // A pyramid filling the box: sample 11 - max(|x - 10|, |y - 10|) of 11,
    // every sample in the support; rings of 8 d samples at level 11 - d, so the
    // median (221st of 441 from the top) lies on ring d = 7: 4 / 11.
    {
        Image k(21, 21, 1);
        for (int y = 0; y < 21; ++y)
            for (int x = 0; x < 21; ++x)
                k.data[y * 21 + x] = float(11 - std::max(std::abs(x - 10), std::abs(y - 10)));
        cases.push_back({"smooth blob filling the box", k, 1.0, 4.0 / 11, false});
    }
    for (const HazeCase& c : cases) {
        const KernelDiagnostics d = diagnoseKernel(c.kernel);
        EXPECT_NEAR(c.support, d.supportShare, 1e-9) << c.name;
        EXPECT_NEAR(c.median, d.medianLevel, 1e-6) << c.name;
        EXPECT_EQ(c.scattered, d.scattered) << c.name;
        EXPECT_LT(d.scatterShare, 0.35) << c.name;  // one part: the scatter share alone misses it
    }
}

TEST(KernelDiagnostics, BandIsTwoSamplesExceptOnSmallKernels) {
    EXPECT_EQ(1, kernel_diagnostics::borderBand(3));
    EXPECT_EQ(1, kernel_diagnostics::borderBand(7));
    EXPECT_EQ(2, kernel_diagnostics::borderBand(9));
    EXPECT_EQ(2, kernel_diagnostics::borderBand(75));
    EXPECT_EQ(2, kernel_diagnostics::borderBand(121));
}

TEST(KernelDiagnostics, FaintSamplesCountAsScattered) {
    // A line of 0.5 in all, and 0.04 spread over ten samples below 5 % of
    // the peak (0.004 < 0.005), away from the band.
    std::vector<Sample> s = row(7, 5, 9, 0.1f);
    const std::vector<Sample> faint = row(2, 3, 12, 0.004f);
    s.insert(s.end(), faint.begin(), faint.end());
    const KernelDiagnostics d = diagnoseKernel(kernelOf(15, 15, s));
    EXPECT_NEAR(0.04 / 0.54, d.scatterShare, 1e-5);
    EXPECT_NEAR(0.0, d.borderShare, 1e-9);
}

TEST(KernelDiagnostics, RobustDistrustsOnlyThinScatteredKernels) {
    struct TrustCase {
        const char* name;
        std::vector<Sample> samples;
        bool distrusted;
    };
    std::vector<TrustCase> cases;
    {
        // Three separate 40-sample strokes: 2/3 off the main one, peak 1/120.
        std::vector<Sample> s = row(10, 10, 49, 1.0f / 120);
        for (const Sample& t : row(30, 10, 49, 1.0f / 120)) s.push_back(t);
        for (const Sample& t : row(50, 10, 49, 1.0f / 120)) s.push_back(t);
        cases.push_back({"thin strokes apart", s, true});
    }
    {
        // A bright 3 x 3 blob of 0.54 and a faint stroke of 0.46 apart from
        // it: as scattered, but its peak holds 6 % of the mass.
        std::vector<Sample> s;
        for (int y = 29; y <= 31; ++y)
            for (const Sample& t : row(y, 5, 7, 0.06f)) s.push_back(t);
        for (const Sample& t : row(40, 10, 55, 0.01f)) s.push_back(t);
        cases.push_back({"bright blob and faint stroke", s, false});
    }
    {
        // One stroke two samples thick: as thin (peak 1/110), not scattered.
        std::vector<Sample> s = row(30, 3, 57, 1.0f / 110);
        for (const Sample& t : row(31, 3, 57, 1.0f / 110)) s.push_back(t);
        cases.push_back({"one thin stroke", s, false});
    }
    {
        // The thin stroke in a haze of faint specks over most of the box
        // (every sample with (x + y) % 3 != 0 outside it, 0.001 each): one
        // part, but a haze, and its peak holds well under 1 %.
        std::vector<Sample> s = row(30, 3, 57, 1.0f / 110);
        for (int y = 0; y < 61; ++y)
            for (int x = 0; x < 61; ++x)
                if ((x + y) % 3 != 0 && y != 30) s.push_back({y, x, 0.001f});
        cases.push_back({"thin stroke in a haze", s, true});
    }
    for (const TrustCase& c : cases)
        EXPECT_EQ(c.distrusted, robustDistrusts(diagnoseKernel(kernelOf(61, 61, c.samples)))) << c.name;
}

// Robust also refuses a kernel whose estimate held more than 0.3 of its mass
// outside the size asked, however clean the kernel cut from it looks.
TEST(KernelDiagnostics, RobustDistrustsKernelsSpreadBeyondTheSizeAsked) {
    std::vector<Sample> stroke = row(30, 3, 57, 1.0f / 110);
    for (const Sample& t : row(31, 3, 57, 1.0f / 110)) stroke.push_back(t);
    const KernelDiagnostics d = diagnoseKernel(kernelOf(61, 61, stroke));
    EXPECT_FALSE(robustDistrusts(d, 0.0));
    EXPECT_FALSE(robustDistrusts(d, 0.29));
    EXPECT_TRUE(robustDistrusts(d, 0.31));
    // The window 1.25 x the size: the same density of mass over the ring
    // outside the cut, 0.3 (1.5625 - 1) / (2.25 - 1) = 0.135.
    EXPECT_NEAR(outsideCutLimit(1.5), 0.3, 1e-12);
    EXPECT_NEAR(outsideCutLimit(1.25), 0.135, 1e-12);
    EXPECT_FALSE(robustDistrusts(d, 0.13, outsideCutLimit(1.25)));
    EXPECT_TRUE(robustDistrusts(d, 0.14, outsideCutLimit(1.25)));
}

// Robust refuses a result that leaves more than 0.27 of its blurring
// unexplained by the noise when its gradients run mostly one way (balance
// below 0.5) and the noise is more than 0.3 of the blurring; no one of the
// three alone is a reason.
TEST(KernelDiagnostics, RobustDistrustsResultsFarOffTheirInputThatThePicturePinsPoorly) {
    struct ResultCase {
        const char* name;
        double unexplained;  // unexplained misfit of the fit made for it
        double noise;        // and the noise, both against a blurring of 0.02
        double balance;
        bool distrusted;
    };
    const ResultCase cases[] = {
        {"one way, noisy, doubtful", 0.26, 0.012, 0.1, false},
        {"one way, noisy, far off", 0.28, 0.012, 0.1, true},
        {"mostly one way, noisy, far off", 0.28, 0.012, 0.49, true},
        {"edges every way, noisy, far off", 0.28, 0.012, 0.51, false},
        {"one way, noise just above the share, far off", 0.28, 0.0061, 0.1, true},
        {"one way, noise just below the share, far off", 0.28, 0.0059, 0.1, false},
        {"one way, clean, far off", 0.5, 0.0005, 0.1, false},
        {"one way, noisy, the noise explains it all", 0.0, 0.012, 0.0, false},
    };
    const double blurring = 0.02;
    for (const ResultCase& c : cases) {
        blur_size_finder::ReblurFit fit;
        fit.blurring = blurring;
        fit.noise = c.noise;
        fit.residual = std::sqrt(std::pow(c.unexplained * blurring, 2) + c.noise * c.noise);
        EXPECT_EQ(c.distrusted, robustDistrustsResult(fit, c.balance)) << c.name;
    }
    // A kernel that hardly blurs (below 1e-4) is not judged by its fit: its
    // unexplained misfit reads 0 (ReblurFit's own guard), whatever the noise.
    blur_size_finder::ReblurFit still;
    still.blurring = 5e-5;
    still.noise = 0.01;
    still.residual = 0.02;
    EXPECT_FALSE(robustDistrustsResult(still, 0.0));
}

// The balance of hand-made pictures, worked out from their differences.
TEST(KernelDiagnostics, GradientBalanceOfHandMadePictures) {
    const auto picture = [](int side, int channels, double (*value)(int x, int y)) {
        Image p(side, side, channels);
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                for (int c = 0; c < channels; ++c) p.at(x, y, c) = c == 0 ? float(channels * value(x, y)) : 0.0f;
        return p;
    };
    struct BalanceCase {
        const char* name;
        Image picture;
        int border;
        double balance;
    };
    const BalanceCase cases[] = {
        // One step between columns 4 and 5: only x differences.
        {"a vertical edge", picture(10, 1, [](int x, int) { return x < 5 ? 0.0 : 1.0; }), 0, 0.0},
        // Every difference (1, 1): all along the diagonal.
        {"a diagonal ramp", picture(10, 1, [](int x, int y) { return 0.1 * (x + y); }), 0, 0.0},
        // x differences 1, y differences +2 and -2 in turn over 10 rows:
        // sums 100 and 400, their product's sum 0.
        {"a ramp with alternating rows", picture(11, 1, [](int x, int y) { return x + 2.0 * (y % 2); }), 0, 0.25},
        // The same as the mean of three channels.
        {"the mean of the channels", picture(11, 3, [](int x, int y) { return x + 2.0 * (y % 2); }), 0, 0.25},
        {"a flat picture", picture(10, 1, [](int, int) { return 0.5; }), 0, 1.0},
        // The only step lies within the border.
        {"an edge in the border", picture(12, 1, [](int x, int) { return x < 1 ? 0.0 : 1.0; }), 2, 1.0},
    };
    for (const BalanceCase& c : cases)
        EXPECT_NEAR(gradientBalance(c.picture, c.border), c.balance, 1e-9) << c.name;
}

TEST(KernelDiagnostics, WarningsInOrder) {
    KernelDiagnostics d;
    EXPECT_TRUE(kernelWarnings(d).empty());
    d.mayBeTooSmall = true;
    d.scattered = true;
    const std::vector<std::string> w = kernelWarnings(d);
    ASSERT_EQ(2u, w.size());
    EXPECT_EQ("The blur may be larger than the blur size; try a larger size or Auto.", w[0]);
    EXPECT_EQ("The blur kernel looks scattered; the result may be unreliable.", w[1]);
    d = KernelDiagnostics{};
    d.nearDot = true;
    EXPECT_EQ(std::vector<std::string>{"Hardly any blur was found in this picture."}, kernelWarnings(d));
}

// --- The smaller side after Robust's refusals with Auto ------------------------

// With Auto Robust refuses a kernel whose support covers more than 0.45 of
// its box, a bright haze as well as a faint one.
TEST(KernelDiagnostics, RobustWithAutoDistrustsAHazeOverMostOfTheBox) {
    struct HazeCase {
        const char* name;
        Image kernel;
        bool distrusted;
    };
    // Rows of a 20 x 20 box filled with equal samples: 12 rows are 240 of
    // the 400 samples (0.6), 10 rows 0.5, 9 rows 0.45 (not above).
    const auto filledRows = [](int rows) {
        std::vector<Sample> s;
        for (int y = 0; y < rows; ++y)
            for (Sample& r : row(y, 0, 19, 1.0f / float(20 * rows))) s.push_back(r);
        return kernelOf(20, 20, s);
    };
    // A path of 15 samples with every other sample of the box at 0.1 of its
    // peak around it (8 of its 200 under the path): 15 + 192 of 400 (0.52)
    // in the support.
    std::vector<Sample> path;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x)
            if ((x + y) % 2 == 0) path.push_back({y, x, 0.001f});
    for (Sample& r : row(10, 2, 16, 0.01f)) path.push_back(r);
    const HazeCase cases[] = {
        {"haze over 0.6 of the box", filledRows(12), true},
        {"haze over 0.5", filledRows(10), true},
        {"haze over 0.45", filledRows(9), false},
        {"path in a faint haze over 0.52", kernelOf(20, 20, path), true},
        {"path alone", kernelOf(20, 20, row(10, 2, 16, 1.0f / 15)), false},
    };
    for (const HazeCase& c : cases) EXPECT_EQ(c.distrusted, robustAutoDistrusts(diagnoseKernel(c.kernel))) << c.name;
}

// The dense parts of a refused kernel: samples above a fifth of the peak, in
// parts of at least a tenth of the mass; a haze below that level and light
// specks above it do not count.
TEST(KernelDiagnostics, DenseSideSpansThePathNotItsHaze) {
    struct DenseCase {
        const char* name;
        Image kernel;
        int expected;  // the dense parts' longer side plus 4, worked out by hand
    };
    // A 41-sample line (samples 0.01) in a 61 box whose every other sample
    // holds a haze of 0.0015, 0.15 of the peak: the haze holds most of the
    // mass but lies below the level, so the line alone counts: 41 + 4.
    std::vector<Sample> hazy;
    for (int y = 0; y < 61; ++y)
        for (int x = 0; x < 61; ++x)
            if ((x + y) % 2 == 0) hazy.push_back({y, x, 0.0015f});
    for (Sample& s : row(30, 10, 50, 0.01f)) hazy.push_back(s);
    // The same line, steeper: 41 samples on 21 rows, a diagonal part.
    std::vector<Sample> steep;
    for (int i = 0; i <= 40; ++i) steep.push_back({20 + i / 2, 10 + i, 0.01f});
    // Two heavy parts far apart count together: rows 5 and 40, columns 10
    // to 20: 36 rows by 11 columns, 36 + 4.
    std::vector<Sample> two = row(5, 10, 20, 0.05f);
    for (Sample& s : row(40, 10, 20, 0.05f)) two.push_back(s);
    // A speck at the peak's level but of 1 / 42 of the mass (below a tenth)
    // does not stretch the line's 41 samples.
    std::vector<Sample> speck = row(30, 10, 50, 0.01f);
    speck.push_back({2, 58, 0.01f});
    const DenseCase cases[] = {
        {"line in a haze", kernelOf(61, 61, hazy), 45},
        {"diagonal line", kernelOf(61, 61, steep), 45},
        {"two heavy parts", kernelOf(61, 61, two), 40},
        {"line and a light speck", kernelOf(61, 61, speck), 45},
        {"all zero", kernelOf(21, 21, {}), 0},
    };
    for (const DenseCase& c : cases) EXPECT_EQ(c.expected, denseSide(c.kernel)) << c.name;
}

// The dense side held between 0.75 and 0.85 of the side asked, each end
// rounded and raised to odd; nothing when that is not below the side asked.
TEST(KernelDiagnostics, RetrySideStaysBetweenThreeQuartersAndMostOfTheSizeAsked) {
    struct RetryCase {
        int dense;
        int asked;
        int expected;
    };
    // Asked 67: 0.75 x 67 = 50.25 -> 50 -> 51, 0.85 x 67 = 56.95 -> 57.
    // Asked 63: 47.25 -> 47, 53.55 -> 54 -> 55. Asked 85: 63.75 -> 64 -> 65,
    // 72.25 -> 72 -> 73. Asked 9: 6.75 -> 7, 7.65 -> 8 -> 9, which is not
    // below 9. Asked 7: 5.25 -> 5, 5.95 -> 6 -> 7: never below 7.
    const RetryCase cases[] = {
        {45, 67, 51},  // a short path: the least
        {0, 67, 51},   // no dense part: the least
        {53, 67, 53},  // inside the range: as it is
        {54, 67, 55},  // raised to odd
        {90, 67, 57},  // a dense part as wide as the box: the most
        {49, 63, 49},
        {66, 85, 67},
        {3, 9, 7},
        {40, 9, 0},
        {5, 7, 0},
    };
    for (const RetryCase& c : cases)
        EXPECT_EQ(c.expected, retrySide(c.dense, c.asked)) << c.dense << " of " << c.asked;
}

// The held estimate's dense side, raised to odd, when it lies below three
// quarters of the side tried after the refusals and is at least 7; else
// nothing.
TEST(KernelDiagnostics, LastRetrySideIsTheHeldDenseSideWellBelowTheSideTried) {
    struct LastCase {
        int heldDense;
        int tried;
        int expected;
    };
    // Tried 83: 0.75 x 83 = 62.25. Tried 89: 66.75. Tried 77: 57.75.
    // Tried 21: 15.75.
    const LastCase cases[] = {
        {34, 83, 35},  // a short path in a box of 109, then 83: raised to odd
        {61, 83, 61},  // just below three quarters: as it is
        {62, 83, 0},   // raised to 63, above 62.25
        {64, 89, 65},
        {66, 77, 0},   // a long path's dense part: not below 57.75
        {0, 83, 0},    // no held estimate, or no dense part in it
        {6, 21, 7},    // raised to the least side
        {5, 21, 0},    // below the least side
        {90, 83, 0},   // wider than the side tried
    };
    for (const LastCase& c : cases)
        EXPECT_EQ(c.expected, lastRetrySide(c.heldDense, c.tried)) << c.heldDense << " of " << c.tried;
}

// --- The second opinion on the half-size copy --------------------------------

TEST(KernelDiagnostics, WideCheckSideIsThreeQuartersRaisedToOdd) {
    struct SideCase {
        int side;
        int expected;
    };
    // 0.75 x side rounded, then raised to odd: 9.75 -> 10 -> 11, 20.25 -> 20
    // -> 21, 33.75 -> 34 -> 35, 56.25 -> 56 -> 57, 5.25 -> 5.
    const SideCase cases[] = {{13, 11}, {27, 21}, {45, 35}, {75, 57}, {7, 5}};
    for (const SideCase& c : cases) EXPECT_EQ(c.expected, kernel_diagnostics::wideCheckSide(c.side)) << c.side;
}

TEST(KernelDiagnostics, ExtentAndSpreadRatiosDoubleTheTwiceWideKernels) {
    struct RatioCase {
        const char* name;
        Image kernel;
        Image twiceWide;
        double extent;  // worked out by hand
        double spread;
    };
    // A diagonal of 5 samples spans 5 x 5; a bent path of 3 rows and 7
    // columns spans 7 on its longer side.
    std::vector<Sample> diagonal;
    for (int i = 0; i < 5; ++i) diagonal.push_back({3 + i, 3 + i, 0.2f});
    std::vector<Sample> bent = row(5, 2, 6, 0.1f);
    for (int y : {3, 4}) bent.push_back({y, 8, 0.1f});
    bent.push_back({4, 7, 0.1f});
    // Spreads: a line of n equal samples sqrt((n^2 - 1) / 12) (2 for 7,
    // sqrt(63 / 12) = 2.29129 for 8, sqrt(15 / 12) = 1.11803 for 4); the
    // diagonal's 5 samples lie sqrt(2) apart along it, so sqrt(2 x 10 / 5) =
    // 2; the bent path's 2.19350 is the larger eigenvalue's root of its
    // covariance. A single sample spreads over nothing.
    const RatioCase cases[] = {
        {"same line", kernelOf(11, 11, row(5, 2, 8, 1.0f / 7)), kernelOf(11, 11, row(5, 2, 8, 1.0f / 7)), 2.0, 2.0},
        {"half as long on the twice-wide box", kernelOf(11, 11, row(5, 1, 8, 0.125f)),
         kernelOf(11, 11, row(5, 3, 6, 0.25f)), 1.0, 2.0 * 1.11803 / 2.29129},
        {"longer side of each box", kernelOf(11, 11, diagonal), kernelOf(11, 11, bent), 14.0 / 5, 2.19350},
        {"first kernel empty", kernelOf(11, 11, {}), kernelOf(11, 11, row(5, 3, 6, 0.25f)), -1.0, -1.0},
        {"twice-wide kernel empty", kernelOf(11, 11, row(5, 3, 6, 0.25f)), kernelOf(11, 11, {}), -1.0, -1.0},
        {"first kernel a single sample", kernelOf(11, 11, {{5, 5, 1.0f}}), kernelOf(11, 11, row(5, 3, 6, 0.25f)),
         2.0 * 4 / 1, -1.0},
    };
    for (const RatioCase& c : cases) {
        EXPECT_NEAR(c.extent, kernel_diagnostics::extentRatio(c.kernel, c.twiceWide), 1e-9) << c.name;
        EXPECT_NEAR(c.spread, kernel_diagnostics::spreadRatio(c.kernel, c.twiceWide), 1e-4) << c.name;
    }
}

namespace {

// A picture of the given size whose samples are all 0.5: the check only
// hands it on, halved, to the estimation.
Image flatPicture(int height, int width) {
    Image picture(height, width, 1);
    for (int64_t i = 0; i < picture.sampleCount(); ++i) picture.data[i] = 0.5f;
    return picture;
}

// The first kernel: 15 x 15, a row of 15 samples with `inBand` of its mass in
// the two outer columns (split over both ends) and the rest in the middle.
Image leaningKernel(double inBand) {
    Image k = kernelOf(15, 15, {});
    const float end = float(inBand / 4.0);  // two samples at each end
    const float middle = float((1.0 - inBand) / 11.0);
    for (int x = 0; x < 15; ++x) k.data[7 * 15 + x] = (x < 2 || x >= 13) ? end : middle;
    return k;
}

struct WideCase {
    const char* name;
    Image kernel;            // the first kernel
    int pictureSide;         // square picture
    Image wide;              // what the estimation on the half copy returns at the wider side
    Image twice;             // and at the asked side (twice as wide in the picture)
    std::vector<int> askedSides;  // the sides it asks for on the copy, in order
    double wideShare;        // expected wideBorderShare (-1: not measured)
    double ratio;            // expected wideExtentRatio (-1: not measured)
    double spread;           // expected wideSpreadRatio (-1: not measured)
    bool tooSmall;
};

std::vector<WideCase> wideCases() {
    // Wider kernels (11 x 11): a line of 11 filling the box leaves 4 of 11
    // samples in the band; a line of 5 in the middle leaves none.
    const Image filling = kernelOf(11, 11, row(5, 0, 10, 1.0f / 11));
    const Image inside = kernelOf(11, 11, row(5, 3, 7, 0.2f));
    // Twice-wide kernels (15 x 15, the asked side). The first kernel's line
    // spans all 15 samples (its ends, 0.0125, are above a tenth of its peak,
    // 0.95 / 11), so a line of 7 gives 2 x 7 / 15 and one of 15 gives 2.
    // Its mass's standard deviation along the line: the ends give 0.0125 x
    // (49 + 36 + 36 + 49) = 2.125, the middle 0.95 / 11 x 110 = 9.5, so
    // sqrt(11.625) = 3.40955. A line of n equal samples has sqrt((n^2 - 1) / 12):
    // 2 for 7 (ratio 2 x 2 / 3.40955 = 1.17318), 4.32049 for 15 (2.53435),
    // 3.16228 for 11 (1.85496), 3.74166 for 13 (2.19481).
    const Image twiceShort = kernelOf(15, 15, row(7, 4, 10, 1.0f / 7));
    const Image twiceLong = kernelOf(15, 15, row(7, 0, 14, 1.0f / 15));
    // A line of 11 (2 x 11 / 15 = 1.47) and one of 13 (1.73) on either side
    // of the threshold of 1.5.
    const Image twice11 = kernelOf(15, 15, row(7, 2, 12, 1.0f / 11));
    const Image twice13 = kernelOf(15, 15, row(7, 1, 13, 1.0f / 13));
    // Nine samples of 0.1 and, at both ends, faint ones at 0.009 (below a
    // tenth of the peak) out to the box: only the nine count, 2 x 9 / 15.
    // Above a twentieth, the faint ones count for the spread: (0.1 x 60 +
    // 0.009 x 220) / 0.954 = 8.36478, sqrt 2.89219, ratio 1.69653.
    std::vector<Sample> faintEnds = row(7, 3, 11, 0.1f);
    for (int x : {0, 1, 2, 12, 13, 14}) faintEnds.push_back({7, x, 0.009f});
    const Image twiceFaintEnds = kernelOf(15, 15, faintEnds);
    // Five samples of 0.18 in the middle and a separate speck of 0.05 (5 %
    // of the mass, under a tenth) in the corner: only the five count, 2 x 5 / 15.
    // The speck pulls the spread out to 2.45172 (ratio 1.43816, from the
    // covariance of the six samples).
    std::vector<Sample> speck = row(7, 5, 9, 0.18f);
    speck.push_back({0, 0, 0.05f});
    const Image twiceSpeck = kernelOf(15, 15, speck);
    // A heavy 3 x 3 block of 0.1 at the left end (columns 1 to 3) and a tail
    // of 0.011 (above a tenth of the peak) along its middle row to column 12:
    // an extent of 12 (ratio 1.6), but the mass stays at the block. Mean
    // column 2.59459, variance along the row (0.918162 + 3.552625) / 0.999 =
    // 4.47521, across it 0.6 / 0.999, no covariance: spread 2.11547, ratio
    // 2 x 2.11547 / 3.40955 = 1.24092.
    std::vector<Sample> blockTail = row(7, 4, 12, 0.011f);
    for (int y : {6, 7, 8})
        for (int x : {1, 2, 3}) blockTail.push_back({y, x, 0.1f});
    const Image twiceBlockTail = kernelOf(15, 15, blockTail);
    std::vector<WideCase> c;
    const Image lean = leaningKernel(0.05);
    c.push_back({"band empty: no second kernel", leaningKernel(0.0), 96, filling, twiceLong, {}, -1.0, -1.0, -1.0,
                 false});
    c.push_back({"band share under 0.01: still no second kernel", leaningKernel(0.008), 96, filling, twiceLong, {},
                 -1.0, -1.0, -1.0, false});
    c.push_back({"ambiguous, wider kernel leans: too small, no third kernel", lean, 96, filling, twiceShort, {11},
                 4.0 / 11, -1.0, -1.0, true});
    c.push_back({"ambiguous, wider kernel fits, twice-wide one no longer: not flagged", lean, 96, inside, twiceShort,
                 {11, 15}, 0.0, 14.0 / 15, 1.17318, false});
    c.push_back({"ambiguous, wider kernel fits, twice-wide one twice as long: too small", lean, 96, inside,
                 twiceLong, {11, 15}, 0.0, 2.0, 2.53435, true});
    c.push_back({"twice-wide line of 11: extent below its threshold", lean, 96, inside, twice11, {11, 15}, 0.0,
                 22.0 / 15, 1.85496, false});
    c.push_back({"twice-wide line of 13: both above", lean, 96, inside, twice13, {11, 15}, 0.0, 26.0 / 15, 2.19481,
                 true});
    c.push_back({"twice-wide line with faint ends: they do not count for the extent", lean, 96, inside,
                 twiceFaintEnds, {11, 15}, 0.0, 18.0 / 15, 1.69653, false});
    c.push_back({"twice-wide line with a light speck: it does not count for the extent", lean, 96, inside,
                 twiceSpeck, {11, 15}, 0.0, 10.0 / 15, 1.43816, false});
    c.push_back({"twice-wide block with a long light tail: extent above, spread below", lean, 96, inside,
                 twiceBlockTail, {11, 15}, 0.0, 24.0 / 15, 1.24092, false});
    // Already flagged by its own band (0.2 > 0.15): nothing to settle.
    c.push_back({"cut off already", leaningKernel(0.2), 96, inside, twiceLong, {}, -1.0, -1.0, -1.0, true});
    // Flagged by its band (0.1, above 0.08 but not above 0.15): the checks
    // on the copy settle it. Its ends (0.025) are above a tenth of its peak
    // (0.9 / 11), so its extent is 15; its spread sqrt(0.025 x 170 + 0.9 /
    // 11 x 110) = 3.64005: a line of 7 gives 2 x 2 / 3.64005 = 1.09888, one
    // of 15 2 x 4.32049 / 3.64005 = 2.37386.
    const Image leanMore = leaningKernel(0.1);
    c.push_back({"band share 0.1, both kernels on the copy fit: flag dropped", leanMore, 96, inside, twiceShort,
                 {11, 15}, 0.0, 14.0 / 15, 1.09888, false});
    c.push_back({"band share 0.1, wider kernel leans: flagged", leanMore, 96, filling, twiceShort, {11}, 4.0 / 11,
                 -1.0, -1.0, true});
    c.push_back({"band share 0.1, twice-wide kernel twice as long: flagged", leanMore, 96, inside, twiceLong,
                 {11, 15}, 0.0, 2.0, 2.37386, true});
    c.push_back({"band share 0.1, copy too small for the twice-wide kernel: the band decides", leanMore, 80,
                 inside, twiceShort, {11}, 0.0, -1.0, -1.0, true});
    c.push_back({"band share 0.1, copy too small to tell: the band decides", leanMore, 64, inside, twiceShort, {},
                 -1.0, -1.0, -1.0, true});
    // Just above 0.15: no estimation.
    c.push_back({"band share 0.16: cut off", leaningKernel(0.16), 96, inside, twiceShort, {}, -1.0, -1.0, -1.0,
                 true});
    {
        // A dot with a faint sample in the band: never called too small.
        Image dot = kernelOf(15, 15, {{7, 7, 0.9f}, {7, 0, 0.03f}});
        c.push_back({"dot", dot, 96, filling, twiceLong, {}, -1.0, -1.0, -1.0, false});
    }
    {
        // 5 x 5: below the smallest side that is ever called too small.
        Image small = kernelOf(5, 5, {{2, 0, 0.05f}, {2, 1, 0.3f}, {2, 2, 0.3f}, {2, 3, 0.3f}, {2, 4, 0.05f}});
        c.push_back({"small kernel", small, 96, filling, twiceLong, {}, -1.0, -1.0, -1.0, false});
    }
    // A large picture is checked on the busiest window of its half copy.
    c.push_back({"large picture: a window of the copy", lean, 2 * blur_size_finder::kMaxCopySide + 400, inside,
                 twiceLong, {11, 15}, 0.0, 2.0, 2.53435, true});
    // A half copy of 40 x 40 holds three times the wider side (11) but not
    // the twice-wide one (15): the second kernel only.
    c.push_back({"copy too small for the twice-wide kernel", lean, 80, inside, twiceLong, {11}, 0.0, -1.0, -1.0,
                 false});
    // A half copy (32 x 32) less than three times the wider side (11): no check.
    c.push_back({"copy too small to tell", lean, 64, filling, twiceLong, {}, -1.0, -1.0, -1.0, false});
    // A picture whose half copy (6 x 6) cannot take even the smallest side.
    c.push_back({"picture too small for the copy", lean, 12, filling, twiceLong, {}, -1.0, -1.0, -1.0, false});
    return c;
}

}  // namespace

TEST(KernelDiagnostics, CheckOnTheHalfCopySettlesAmbiguousKernels) {
    for (const WideCase& c : wideCases()) {
        KernelDiagnostics d = diagnoseKernel(c.kernel);
        const KernelDiagnostics before = d;
        std::vector<std::vector<int>> asked;  // picture height, width; kernel height, width
        const KernelEstimation estimate = [&](const Image& picture, int h, int w) {
            asked.push_back({picture.height, picture.width, h, w});
            return asked.size() == 1 ? c.wide : c.twice;
        };
        checkOnHalfCopy(flatPicture(c.pictureSide, c.pictureSide), c.kernel, estimate, d);
        ASSERT_EQ(c.askedSides.size(), asked.size()) << c.name;
        const int half = std::min(c.pictureSide / 2, blur_size_finder::kMaxCopySide);
        for (size_t i = 0; i < asked.size(); ++i)
            EXPECT_EQ((std::vector<int>{half, half, c.askedSides[i], c.askedSides[i]}), asked[i]) << c.name;
        EXPECT_NEAR(c.wideShare, d.wideBorderShare, 1e-6) << c.name;
        EXPECT_NEAR(c.ratio, d.wideExtentRatio, 1e-6) << c.name;
        EXPECT_NEAR(c.spread, d.wideSpreadRatio, 1e-4) << c.name;
        EXPECT_EQ(c.tooSmall, d.mayBeTooSmall) << c.name;
        // The other measures stay as the first kernel gave them.
        EXPECT_EQ(before.borderShare, d.borderShare) << c.name;
        EXPECT_EQ(before.scatterShare, d.scatterShare) << c.name;
        EXPECT_EQ(before.scattered, d.scattered) << c.name;
        EXPECT_EQ(before.nearDot, d.nearDot) << c.name;
    }
}
