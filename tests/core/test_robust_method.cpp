#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "deblur/blur_size_finder.h"
#include "deblur/kernel_diagnostics.h"
#include "deblur/kernel_estimator.h"
#include "deblur/pipeline.h"
#include "deblur/robust_method.h"
#include "deblur/robust_support.h"
#include "imgproc/fft_engine.h"
#include "test_support.h"

namespace {

using test_support::TraceLines;

RobustHooks fftwHooks() {
    RobustHooks hooks;
    hooks.makeEngine = [](int rows, int cols) {
        return std::unique_ptr<imgproc::FFTEngine>(
            imgproc::EngineRegistry::instance().createEngine("FFTW", rows, cols));
    };
    return hooks;
}

// A scene with flat patches, sharp rectangles and discs, a ramp and a
// seeded texture, so that every direction has edges.
Image drawScene(int height, int width) {
    Image img(height, width, 1);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) img.at(x, y) = 0.25f + 0.3f * float(x) / float(width);
    }
    for (int i = 0; i < 14; ++i) {
        const int x0 = int(u(rng) * (width - 30)), y0 = int(u(rng) * (height - 30));
        const int w = 8 + int(u(rng) * 26), h = 8 + int(u(rng) * 26);
        const float v = u(rng);
        for (int y = y0; y < std::min(height, y0 + h); ++y) {
            for (int x = x0; x < std::min(width, x0 + w); ++x) img.at(x, y) = v;
        }
    }
    for (int i = 0; i < 40; ++i) {
        const float cx = u(rng) * width, cy = u(rng) * height, radius = 3.0f + 10.0f * u(rng);
        const float v = u(rng);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < radius * radius) img.at(x, y) = v;
            }
        }
    }
    // A textured band of random 3 x 3 blocks.
    for (int y = height / 2; y < height / 2 + 24; ++y) {
        for (int x = 10; x < width - 10; ++x) {
            std::mt19937 cell(unsigned((y / 3) * 1000 + x / 3));
            img.at(x, y) = 0.2f + 0.6f * float(cell() % 2);
        }
    }
    return img;
}

// A slow-starting curved camera path in the top-left part of a side x side
// box: most of its mass lies far from the box centre.
Image offCentrePath(int side) {
    Image k(side, side, 1);
    std::fill(k.data, k.data + k.sampleCount(), 0.0f);
    for (int i = 0; i <= 400; ++i) {
        const double t = i / 400.0;
        const double s = t * t;  // slow start: the samples crowd at the beginning
        const double x = 1.0 + 14.0 * s;
        const double y = 2.0 + 9.0 * s + 4.0 * std::sin(3.0 * s);
        k.at(int(std::lround(x)), int(std::lround(y))) += 1.0f;
    }
    double sum = 0.0;
    for (int64_t i = 0; i < k.sampleCount(); ++i) sum += k.data[i];
    for (int64_t i = 0; i < k.sampleCount(); ++i) k.data[i] = float(k.data[i] / sum);
    return k;
}

// A long slow-starting path crossing most of a side x side box from its
// top-left corner: a quarter of the samples lie in the first sixteenth of
// the path, so the mass crowds in a corner and thins out along a long tail.
Image longCornerPath(int side) {
    Image k(side, side, 1);
    std::fill(k.data, k.data + k.sampleCount(), 0.0f);
    const double span = side - 4.0;
    for (int i = 0; i <= 1000; ++i) {
        const double t = i / 1000.0;
        const double s = t * t;
        const double x = 2.0 + span * s;
        const double y = 2.0 + 0.55 * span * s + 0.2 * span * std::sin(3.1 * s);
        k.at(int(std::lround(x)), int(std::lround(y))) += 1.0f;
    }
    double sum = 0.0;
    for (int64_t i = 0; i < k.sampleCount(); ++i) sum += k.data[i];
    for (int64_t i = 0; i < k.sampleCount(); ++i) k.data[i] = float(k.data[i] / sum);
    return k;
}

using test_support::blurValid;

Image cropImage(const Image& in, int margin) {
    Image out(in.height - 2 * margin, in.width - 2 * margin, in.channels);
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            for (int c = 0; c < in.channels; ++c) out.at(x, y, c) = in.at(x + margin, y + margin, c);
        }
    }
    return out;
}

// Best normalised correlation of two kernels over shifts of up to 8 pixels.
double similarityUpToShift(const Image& a, const Image& b) {
    double best = -1.0;
    double aa = 0.0, bb = 0.0;
    for (int64_t i = 0; i < a.sampleCount(); ++i) aa += double(a.data[i]) * a.data[i];
    for (int64_t i = 0; i < b.sampleCount(); ++i) bb += double(b.data[i]) * b.data[i];
    for (int dy = -8; dy <= 8; ++dy) {
        for (int dx = -8; dx <= 8; ++dx) {
            double ab = 0.0;
            for (int y = 0; y < a.height; ++y) {
                for (int x = 0; x < a.width; ++x) {
                    const int bx = x - a.width / 2 + b.width / 2 + dx, by = y - a.height / 2 + b.height / 2 + dy;
                    if (bx >= 0 && by >= 0 && bx < b.width && by < b.height) ab += double(a.at(x, y)) * b.at(bx, by);
                }
            }
            best = std::max(best, ab / std::sqrt(aa * bb));
        }
    }
    return best;
}

double rms(const Image& a, const Image& b, int border) {
    double sum = 0.0;
    int64_t n = 0;
    for (int y = border; y < a.height - border; ++y) {
        for (int x = border; x < a.width - border; ++x) {
            for (int c = 0; c < a.channels; ++c) {
                const double d = double(a.at(x, y, c)) - b.at(x, y, c);
                sum += d * d;
                ++n;
            }
        }
    }
    return std::sqrt(sum / double(n));
}

DeblurParams robustParams(int height, int width) {
    DeblurParams params;
    params.method = Method::Robust;
    params.blurHeight = height;
    params.blurWidth = width;
    params.processor = Processor::Cpu;
    return params;
}

// RMS difference of a and b inside a border, at the best whole-pixel shift
// of a of up to 8 pixels (a kernel found up to a shift restores the picture
// shifted the other way).
double rmsUpToShift(const Image& a, const Image& b, int border) {
    double best = 1e30;
    for (int dy = -8; dy <= 8; ++dy) {
        for (int dx = -8; dx <= 8; ++dx) {
            double sum = 0.0;
            int64_t n = 0;
            for (int y = border; y < b.height - border; ++y) {
                for (int x = border; x < b.width - border; ++x) {
                    const double d = double(a.at(x + dx, y + dy)) - b.at(x, y);
                    sum += d * d;
                    ++n;
                }
            }
            best = std::min(best, std::sqrt(sum / double(n)));
        }
    }
    return best;
}

void expectKernelShape(const Image& k, int height, int width) {
    ASSERT_EQ(k.channels, 1);
    EXPECT_EQ(k.height, height);
    EXPECT_EQ(k.width, width);
    double sum = 0.0;
    for (int64_t i = 0; i < k.sampleCount(); ++i) {
        EXPECT_GE(k.data[i], 0.0f);
        sum += k.data[i];
    }
    EXPECT_NEAR(sum, 1.0, 1e-4);
}

// Distance of a kernel's centre of mass from its box centre, in samples.
double centreOfMassOffset(const Image& kernel) {
    double cx = 0.0, cy = 0.0;
    for (int y = 0; y < kernel.height; ++y) {
        for (int x = 0; x < kernel.width; ++x) {
            cx += x * kernel.at(x, y);
            cy += y * kernel.at(x, y);
        }
    }
    return std::hypot(cx - kernel.width / 2, cy - kernel.height / 2);
}

// Paths whose mass sits well away from the box centre: a 25-pixel one, and a
// 41-pixel one crowding in one corner, whose faint tail must stay joined to
// the heavy start. The kernel is found and the result is much sharper than
// the blurred input, borders included.
struct OffCentreCase {
    const char* name;
    Image (*path)(int side);
    int side;
    int margin;
    int scene;                // drawn scene's side, before the margins
    double minOffset;         // of the true path's centre of mass
    double minSimilarity;
    double maxErrorShare;     // of the blurred input's RMS error
    int rmsBorder;
};

class RobustOffCentre : public ::testing::TestWithParam<OffCentreCase> {};

TEST_P(RobustOffCentre, RecoversThePath) {
    const OffCentreCase& c = GetParam();
    const Image truth = c.path(c.side);
    ASSERT_GT(centreOfMassOffset(truth), c.minOffset);

    const Image scene = drawScene(c.scene + 2 * c.margin, c.scene + 2 * c.margin);
    const Image sharp = cropImage(scene, c.margin);
    const Image blurred = blurValid(scene, truth, c.margin);
    const DeblurResult result = runDeblur(blurred, robustParams(c.side, c.side));
    EXPECT_EQ(result.report.method, Method::Robust);
    ASSERT_TRUE(result.kernelAccepted);
    expectKernelShape(result.kernel, c.side, c.side);
    EXPECT_GT(similarityUpToShift(result.kernel, truth), c.minSimilarity);
    EXPECT_LT(rmsUpToShift(result.picture, sharp, c.rmsBorder),
              c.maxErrorShare * rmsUpToShift(blurred, sharp, c.rmsBorder));
}

// The corner path measured 0.59 and 0.81: its tail is faint against the
// scene's texture, and small changes of the solve move the similarity by
// about 0.1.
INSTANTIATE_TEST_SUITE_P(Paths, RobustOffCentre,
                         ::testing::Values(OffCentreCase{"large", offCentrePath, 25, 20, 240, 4.0, 0.75, 0.6, 25},
                                           OffCentreCase{"long_corner", longCornerPath, 41, 30, 280, 7.0, 0.4, 0.92,
                                                         8}),
                         [](const ::testing::TestParamInfo<OffCentreCase>& info) {
                             return std::string(info.param.name);
                         });

// With the size found from the picture, the size search runs Robust's
// estimation: a 13-pixel horizontal smear gives an accepted kernel whose
// mass spreads along x as far as the smear. (On scenes this small the size
// found moves with the transforms' rounding: this one is found at 25 with
// estimated FFTW plans and at 31 with measured ones. A 9- or 11-pixel smear,
// or a 200-pixel scene, is found at sizes where Robust refuses its own
// estimate under one of the two, as it does when asked for that size directly.)
TEST(RobustMethod, AutoBlurSizeRunsTheRobustEstimation) {
    constexpr int kMargin = 12;
    constexpr int kLength = 13;
    Image smear(kLength, kLength, 1);
    std::fill(smear.data, smear.data + smear.sampleCount(), 0.0f);
    for (int x = 0; x < kLength; ++x) smear.at(x, kLength / 2) = 1.0f / float(kLength);
    const Image blurred = blurValid(drawScene(240 + 2 * kMargin, 260 + 2 * kMargin), smear, kMargin);
    DeblurParams params = robustParams(0, 0);
    params.autoBlur = true;
    const DeblurResult result = runDeblur(blurred, params);
    EXPECT_TRUE(result.report.autoBlur);
    ASSERT_TRUE(result.kernelAccepted);
    EXPECT_EQ(result.report.method, Method::Robust);
    EXPECT_EQ(result.kernel.width, result.report.blurWidth);
    EXPECT_GE(result.report.blurWidth, kLength);
    EXPECT_GT(similarityUpToShift(result.kernel, smear), 0.75);
}

// With the size only a guess (Auto), the kernel estimated in the wider
// window (1.5 x 17 raised to odd: 27) is cut no smaller than its heaviest
// island and a margin of 8, up to a fifth more than the guess: a 23-pixel
// smear asked at 17 is cut to 21 (17 x 1.2, raised to odd) instead of 17;
// a 7-pixel smear asked at 31 keeps 31. (A 9-pixel one asked at 31 is cut
// to 31 or 35 depending on the transforms' rounding: estimated that far
// from its size, a faint speck next to it may join its island.)
struct GrowCase {
    const char* name;
    int length;
    int asked;
    bool cutToSupport;
    int side;
    int minSpan;  // columns holding the kernel's mass, at least
    int maxSpan;  // and at most
};

class RobustCutToSupport : public ::testing::TestWithParam<GrowCase> {};

TEST_P(RobustCutToSupport, GrowsTowardsTheSmear) {
    const GrowCase& c = GetParam();
    constexpr int kMargin = 20;
    Image smear(c.length, c.length, 1);
    std::fill(smear.data, smear.data + smear.sampleCount(), 0.0f);
    for (int x = 0; x < c.length; ++x) smear.at(x, c.length / 2) = 1.0f / float(c.length);
    const Image blurred = blurValid(drawScene(200 + 2 * kMargin, 220 + 2 * kMargin), smear, kMargin);
    EstimatorOptions options;
    options.pruneIslands = options.noiseScaledWeight = options.finalSolve = options.widerWindow = true;
    options.cutToSupport = c.cutToSupport;
    KernelEstimator estimator(blurred, c.asked, c.asked, 1, true, options);
    const Image kernel = estimator.run();
    expectKernelShape(kernel, c.side, c.side);
    int first = kernel.width, last = -1;
    for (int x = 0; x < kernel.width; ++x) {
        double column = 0.0;
        for (int y = 0; y < kernel.height; ++y) column += kernel.at(x, y);
        if (column > 0.01 / c.length) {
            first = std::min(first, x);
            last = std::max(last, x);
        }
    }
    EXPECT_GE(last - first + 1, c.minSpan);
    EXPECT_LE(last - first + 1, c.maxSpan);
}

INSTANTIATE_TEST_SUITE_P(Smears, RobustCutToSupport,
                         ::testing::Values(GrowCase{"grows_by_a_fifth", 23, 17, true, 21, 19, 21},
                                           GrowCase{"asked_size_cuts", 23, 17, false, 17, 1, 17},
                                           GrowCase{"short_smear_keeps_the_guess", 7, 31, true, 31, 5, 31}),
                         [](const ::testing::TestParamInfo<GrowCase>& info) { return std::string(info.param.name); });

// A cut of a long window: a stroke on row 10 of a 21 x 21 window whose first
// three samples weigh 10 (a slow start) and the rest 1, cut to `cut` x `cut`.
// Expected: the columns of the stroke that are kept, worked out by hand.
struct CutCase {
    const char* name;
    int strokeEnd;  // last column of the stroke, which starts at column 3
    int cut;
    int firstKept, lastKept;
};

class RobustCutToMass : public ::testing::TestWithParam<CutCase> {};

TEST_P(RobustCutToMass, KeepsTheStrokeThatFits) {
    const CutCase& c = GetParam();
    robust::Plane k(21, 21);
    for (int x = 3; x <= c.strokeEnd; ++x) k.at(10, x) = x <= 5 ? 10.0f : 1.0f;
    const robust::Plane out = robust::cutToMass(k, c.cut, c.cut);
    ASSERT_EQ(out.rows, c.cut);
    ASSERT_EQ(out.cols, c.cut);
    double kept = 0.0;
    for (int x = c.firstKept; x <= c.lastKept; ++x) kept += x <= 5 ? 10.0 : 1.0;
    // The kept samples, and nothing else, each as its share of what is kept.
    int found = 0;
    float peak = 0.0f, low = 1.0f;
    for (float v : out.v) {
        if (v == 0.0f) continue;
        ++found;
        peak = std::max(peak, v);
        low = std::min(low, v);
    }
    EXPECT_EQ(found, c.lastKept - c.firstKept + 1);
    EXPECT_NEAR(peak, 10.0 / kept, 1e-6);
    EXPECT_NEAR(low, 1.0 / kept, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Strokes, RobustCutToMass,
    // 13 columns fit a cut of 15 whole, although their mass centre (column
    // 5.6) lies near the heavy end; 17 do not fit 9: the heaviest 9 columns
    // from the heavy end stay.
    ::testing::Values(CutCase{"slow_start_kept_whole", 15, 15, 3, 15},
                      CutCase{"too_long_keeps_the_heavy_end", 19, 9, 3, 11}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// The mass outside the heaviest window of a size, against shares counted by
// hand: a 9-sample line (each 1/9) in a 9 x 9 plane.
struct OutsideCase {
    const char* name;
    int lineLength;
    int windowRows, windowCols;
    float negative;  // one sample off the line, ignored when negative
    double share;
};

class RobustMassOutside : public ::testing::TestWithParam<OutsideCase> {};

TEST_P(RobustMassOutside, CountsWhatTheHeaviestWindowLeaves) {
    const OutsideCase& c = GetParam();
    robust::Plane k(9, 9);
    for (int x = 0; x < c.lineLength; ++x) k.at(4, x) = 1.0f / 9.0f;
    k.at(0, 0) = c.negative;
    EXPECT_NEAR(robust::massOutside(k, c.windowRows, c.windowCols), c.share, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Lines, RobustMassOutside,
                         ::testing::Values(OutsideCase{"fits", 9, 9, 9, 0.0f, 0.0},
                                           OutsideCase{"five_of_nine_kept", 9, 5, 5, 0.0f, 4.0 / 9.0},
                                           OutsideCase{"one_row_is_enough", 9, 1, 9, 0.0f, 0.0},
                                           OutsideCase{"negative_ignored", 9, 3, 3, -0.5f, 6.0 / 9.0},
                                           OutsideCase{"no_mass", 0, 3, 3, -0.5f, 0.0}),
                         [](const ::testing::TestParamInfo<OutsideCase>& info) {
                             return std::string(info.param.name);
                         });

// A picture of white noise holds no blur, and Robust's estimate in its
// 1.5 x window spreads over the whole window (0.44 to 0.53 of the mass
// outside the size asked for these seeds at 15, above the limit of 0.3). It
// estimates once more in a window 1.25 x the size; that estimate still holds
// about a fifth to a quarter outside its cut: below 0.3, but above the
// narrower window's own limit, 0.3 (1.25^2 - 1) / (1.5^2 - 1) = 0.135, so
// the kernel is refused before any deconvolution. The estimate made again
// with padded levels goes the same way through both windows and is refused
// too, and so is the third, padded and held to the coarser levels' support,
// and the last, which also keeps a faint path; the picture is left as it was.
class RobustNarrowerWindow : public ::testing::TestWithParam<unsigned> {};

TEST_P(RobustNarrowerWindow, RefusesAnEstimateThatStillSpreadsBeyondTheSize) {
    Image noise(200, 240, 1);
    std::mt19937 generator(GetParam());
    std::uniform_real_distribution<float> uniform(0.2f, 0.8f);
    for (int64_t i = 0; i < noise.sampleCount(); ++i) noise.data[i] = uniform(generator);

    // The premise: the narrower window's estimate lies between the two limits.
    EstimatorOptions narrow;
    narrow.pruneIslands = narrow.noiseScaledWeight = narrow.finalSolve = narrow.widerWindow = true;
    narrow.windowFactor = kNarrowWindowFactor;
    KernelEstimator estimator(noise, 15, 15, 1, true, narrow);
    estimator.run();
    ASSERT_GT(estimator.massOutsideCut(), 0.135);
    ASSERT_LT(estimator.massOutsideCut(), 0.3);

    TraceLines trace;
    const DeblurResult result = runDeblur(noise, robustParams(15, 15), trace);
    EXPECT_EQ(trace.count("estimating again with padded levels"), 1);
    EXPECT_EQ(trace.count("held to the coarser support"), 1);
    EXPECT_EQ(trace.count("faint path kept near the coarser support"), 1);
    EXPECT_EQ(trace.count("estimating in a narrower window"), 4);
    EXPECT_FALSE(result.kernelAccepted);
    // Refused for its spread, not by the check of the result after deconvolution.
    EXPECT_EQ(trace.count("result blurs back"), 0);
    ASSERT_EQ(result.picture.sampleCount(), noise.sampleCount());
    EXPECT_TRUE(std::equal(noise.data, noise.data + noise.sampleCount(), result.picture.data));
}

INSTANTIATE_TEST_SUITE_P(Seeds, RobustNarrowerWindow, ::testing::Values(1u, 3u));

// With Auto, a kernel Robust refuses is estimated again with padded levels
// at the size the search asked for; the search itself is not run again.
// Noise over vertical stripes 18 px apart (a streak the first estimate takes
// for blur on at least one of these seeds). When the padded estimate is
// refused too, one more is made at a side from 0.75 to 0.85 of the size the
// search asked for last (raised to odd), again with a padded one when that
// is refused; on seed 1 all four are refused. Between the two sizes comes
// the estimate held to the coarser levels' support, at the size found.
int lastSideIn(const TraceLines& trace, const std::string& part) {
    int side = 0;
    for (const std::string& line : trace.lines) {
        const size_t at = line.find(part);
        if (at != std::string::npos) side = std::atoi(line.c_str() + at + part.size());
    }
    return side;
}

TEST(RobustAutoSecondEstimate, EstimatesAgainAtTheSizeFoundWithoutSearchingAgain) {
    int refused = 0;
    int smaller = 0;
    for (unsigned seed = 1; seed <= 3; ++seed) {
        Image picture(260, 300, 1);
        std::mt19937 generator(seed);
        std::uniform_real_distribution<float> uniform(0.2f, 0.8f);
        for (int y = 0; y < picture.height; ++y)
            for (int x = 0; x < picture.width; ++x)
                picture.at(x, y) = 0.5f * uniform(generator) + ((x / 9) % 2 ? 0.4f : 0.0f);
        DeblurParams params = robustParams(0, 0);
        params.autoBlur = true;
        TraceLines trace;
        const DeblurResult result = runDeblur(picture, params, trace);
        const int again = trace.count("estimating again with padded levels");
        const int retried = trace.count("kernels refused at the size found; estimating again at ");
        refused += again;
        smaller += retried;
        EXPECT_EQ(trace.count("blur size found"), 1) << seed;
        EXPECT_LE(retried, 1) << seed;
        // Once at the size found, and once more at the smaller side.
        EXPECT_LE(again, 1 + retried) << seed;
        if (retried) {
            EXPECT_EQ(again, 2) << seed;  // the smaller side only after both estimates were refused
            // and after the held estimate at the size found, which is made once
            const auto lineOf = [&](const std::string& part) {
                for (size_t i = 0; i < trace.lines.size(); ++i)
                    if (trace.lines[i].find(part) != std::string::npos) return int(i);
                return -1;
            };
            EXPECT_EQ(trace.count("held to the coarser support"), 1) << seed;
            EXPECT_GE(lineOf("held to the coarser support"), 0) << seed;
            EXPECT_LT(lineOf("held to the coarser support"),
                      lineOf("kernels refused at the size found; estimating again at ")) << seed;
            const int found =
                std::max(lastSideIn(trace, "blur size found: "), lastSideIn(trace, "blur size raised to: "));
            const int side = lastSideIn(trace, "estimating again at ");
            EXPECT_GE(side, int(0.75 * found) - 1) << seed;
            EXPECT_LE(side, int(0.85 * found) + 2) << seed;
            EXPECT_EQ(side % 2, 1) << seed;
            EXPECT_LT(side, found) << seed;
        }
        EXPECT_EQ(result.kernel.width, result.report.blurWidth) << seed;
    }
    EXPECT_GE(refused, 1);
    EXPECT_GE(smaller, 1);
}

// Levels padded by a smooth fill: the off-centre path, a fifth and an
// eighth of the small picture's side, is found with the padding as it is
// found without it (measured 0.71 and 0.77; without the padding 0.44 and
// 0.80: on pictures this small single estimates turn on rounding).
struct PaddedCase {
    const char* name;
    Image (*path)(int side);
    int side;
    int scene;
    bool padded;
    double minSimilarity;
};

class RobustPaddedLevels : public ::testing::TestWithParam<PaddedCase> {};

TEST_P(RobustPaddedLevels, FindTheLongPathOnASmallPicture) {
    const PaddedCase& c = GetParam();
    constexpr int kMargin = 30;
    const Image truth = c.path(c.side);
    const Image blurred = blurValid(drawScene(c.scene + 2 * kMargin, c.scene + 2 * kMargin), truth, kMargin);
    EstimatorOptions options = EstimatorOptions::robust();
    options.paddedLevels = c.padded;
    KernelEstimator estimator(blurred, c.side, c.side, 1, true, options);
    const Image kernel = estimator.run();
    expectKernelShape(kernel, c.side, c.side);
    EXPECT_GT(similarityUpToShift(kernel, truth), c.minSimilarity);
}

INSTANTIATE_TEST_SUITE_P(Paths, RobustPaddedLevels,
                         ::testing::Values(PaddedCase{"fifth", offCentrePath, 25, 130, true, 0.6},
                                           PaddedCase{"eighth", offCentrePath, 25, 200, true, 0.6}),
                         [](const ::testing::TestParamInfo<PaddedCase>& info) {
                             return std::string(info.param.name);
                         });

// The kernel observer sees every kernel solve of the coarse-to-fine loop,
// coarsest level first, with that level's kernel sides, and the final solve
// once at the end (level -1). A 15-px window has 5 levels (sides 15 11 7 5 3,
// ceil(15 x 0.618^n) raised to odd and at least 3); the 1.5 x window of 23 px
// has 6 (23 15 9 7 5 3).
struct ObserverCase {
    const char* name;
    bool widerWindow;
    bool finalSolve;
    std::vector<int> sides;  // of levels 0, 1, ...
};

class RobustKernelObserver : public ::testing::TestWithParam<ObserverCase> {};

TEST_P(RobustKernelObserver, SeesEveryLevelCoarsestFirst) {
    const ObserverCase& c = GetParam();
    constexpr int kMargin = 10;
    const Image blurred = blurValid(drawScene(120 + 2 * kMargin, 140 + 2 * kMargin), offCentrePath(15), kMargin);
    EstimatorOptions options = EstimatorOptions::robust();
    options.widerWindow = c.widerWindow;
    options.finalSolve = c.finalSolve;
    std::vector<int> levels;
    std::vector<std::pair<int, int>> sides;
    options.kernelObserver = [&](int level, int, Image& kernel) {
        levels.push_back(level);
        sides.emplace_back(kernel.height, kernel.width);
    };
    KernelEstimator estimator(blurred, 15, 15, 1, true, options);
    estimator.run();
    const int count = int(c.sides.size());
    ASSERT_FALSE(levels.empty());
    EXPECT_EQ(levels.front(), count - 1);
    int seen = 0;  // levels of the loop met so far
    for (size_t i = 0; i < levels.size(); ++i) {
        const int level = levels[i];
        if (level < 0) {
            EXPECT_TRUE(c.finalSolve);
            EXPECT_EQ(i + 1, levels.size()) << "the final solve comes last";
            EXPECT_EQ(sides[i], std::make_pair(c.sides[0], c.sides[0]));
            continue;
        }
        ASSERT_LT(level, count);
        if (i > 0 && levels[i - 1] >= 0) {
            EXPECT_LE(level, levels[i - 1]) << "coarse to fine";
        }
        if (i == 0 || levels[i - 1] != level) ++seen;
        EXPECT_EQ(sides[i], std::make_pair(c.sides[size_t(level)], c.sides[size_t(level)]));
    }
    EXPECT_EQ(seen, count);
    EXPECT_EQ(levels.back() < 0, c.finalSolve);
}

INSTANTIATE_TEST_SUITE_P(Windows, RobustKernelObserver,
                         ::testing::Values(ObserverCase{"asked_size", false, false, {15, 11, 7, 5, 3}},
                                           ObserverCase{"asked_size_final_solve", false, true, {15, 11, 7, 5, 3}},
                                           ObserverCase{"wider_window_final_solve", true, true, {23, 15, 9, 7, 5, 3}}),
                         [](const ::testing::TestParamInfo<ObserverCase>& info) {
                             return std::string(info.param.name);
                         });

// A kernel the observer puts in place is the one the estimation goes on
// with: the centred delta given at every solve comes out as the estimate,
// with and without the final solve.
TEST(RobustKernelObserver, ReplacedKernelIsCarriedOn) {
    constexpr int kMargin = 10;
    const Image blurred = blurValid(drawScene(120 + 2 * kMargin, 140 + 2 * kMargin), offCentrePath(15), kMargin);
    for (const bool finalSolve : {false, true}) {
        EstimatorOptions options = EstimatorOptions::robust();
        options.widerWindow = false;
        options.finalSolve = finalSolve;
        options.kernelObserver = [](int, int, Image& kernel) {
            std::fill(kernel.data, kernel.data + kernel.sampleCount(), 0.0f);
            kernel.at(kernel.width / 2, kernel.height / 2) = 1.0f;
        };
        KernelEstimator estimator(blurred, 15, 15, 1, true, options);
        const Image kernel = estimator.run();
        expectKernelShape(kernel, 15, 15);
        EXPECT_FLOAT_EQ(kernel.at(7, 7), 1.0f) << (finalSolve ? "with" : "without") << " the final solve";
    }
}

// Robust's cut keeps the spread of a faint line that the plain threshold
// drops (EstimatorOptions::faintCutShare). The final solve's kernel (23 x 23
// for the size 15) is replaced by a blot of 8 in the middle, a line of 0.8
// through it over 13 columns, and the line's spread onto the rows above and
// below at 0.5 (0.0625 of the peak, as a shift by a fraction of a sample
// leaves a faint path). The 15 x 15 cut holds it all; above the threshold
// 0.07 the line holds more than half the mass at 0.1 of the peak, so the
// threshold falls to 0.07 x 0.3 and the spread rows stay: 26 x 0.5 = 13 of
// the mass 8 + 12 x 0.8 + 13 = 30.6. Without the share the cut's clean-up
// drops them.
TEST(RobustKernelObserver, CutKeepsTheSpreadOfAFaintLine) {
    constexpr int kMargin = 10;
    const Image blurred = blurValid(drawScene(120 + 2 * kMargin, 140 + 2 * kMargin), offCentrePath(15), kMargin);
    const auto spread = [&](float share) {
        EstimatorOptions options = EstimatorOptions::robust();
        EXPECT_FLOAT_EQ(kFaintCutShare, options.faintCutShare);
        options.faintCutShare = share;
        options.kernelObserver = [](int level, int, Image& kernel) {
            if (level >= 0) return;
            std::fill(kernel.data, kernel.data + kernel.sampleCount(), 0.0f);
            const int middle = kernel.height / 2;
            for (int x = middle - 6; x <= middle + 6; ++x) {
                kernel.at(x, middle - 1) = 0.5f;
                kernel.at(x, middle) = x == middle ? 8.0f : 0.8f;
                kernel.at(x, middle + 1) = 0.5f;
            }
        };
        KernelEstimator estimator(blurred, 15, 15, 1, true, options);
        const Image kernel = estimator.run();
        expectKernelShape(kernel, 15, 15);
        double rows = 0.0;
        for (int x = 0; x < 15; ++x) rows += kernel.at(x, 6) + kernel.at(x, 8);
        return rows;
    };
    EXPECT_NEAR(13.0 / 30.6, spread(kFaintCutShare), 1e-3);
    EXPECT_NEAR(0.0, spread(0.0f), 1e-4);
}

// The estimation goes on from a replaced kernel: a delta put in place of the
// first (coarsest) solve's kernel changes the kernel of the next solve,
// which a run that kept the replacement but solved on from its own kernel
// would leave as it is.
TEST(RobustKernelObserver, ReplacedKernelChangesTheNextSolve) {
    constexpr int kMargin = 10;
    const Image blurred = blurValid(drawScene(120 + 2 * kMargin, 140 + 2 * kMargin), offCentrePath(15), kMargin);
    const auto secondSolve = [&](bool replace) {
        EstimatorOptions options = EstimatorOptions::robust();
        options.widerWindow = false;
        options.finalSolve = false;
        int calls = 0;
        Image second;
        options.kernelObserver = [&](int, int, Image& kernel) {
            if (calls == 0 && replace) {
                std::fill(kernel.data, kernel.data + kernel.sampleCount(), 0.0f);
                kernel.at(kernel.width / 2, kernel.height / 2) = 1.0f;
            }
            if (calls == 1) kernel.copyTo(second);
            ++calls;
        };
        KernelEstimator estimator(blurred, 15, 15, 1, true, options);
        estimator.run();
        return second;
    };
    const Image own = secondSolve(false), replaced = secondSolve(true);
    ASSERT_GT(own.sampleCount(), 0);
    ASSERT_EQ(own.sampleCount(), replaced.sampleCount());
    double largest = 0.0;
    for (int64_t i = 0; i < own.sampleCount(); ++i)
        largest = std::max(largest, std::fabs(double(own.data[i]) - replaced.data[i]));
    EXPECT_GT(largest, 1e-3);
}

struct SideCase {
    int askedHeight, askedWidth, height, width;
};

class RobustKernelSides : public ::testing::TestWithParam<SideCase> {};

TEST_P(RobustKernelSides, AreRaisedToOdd) {
    const SideCase c = GetParam();
    const Image scene = drawScene(120, 140);
    const DeblurResult result = runDeblur(scene, robustParams(c.askedHeight, c.askedWidth));
    expectKernelShape(result.kernel, c.height, c.width);
    EXPECT_EQ(result.report.blurHeight, c.height);
    EXPECT_EQ(result.report.blurWidth, c.width);
}

INSTANTIATE_TEST_SUITE_P(Sides, RobustKernelSides,
                         ::testing::Values(SideCase{15, 15, 15, 15}, SideCase{14, 20, 15, 21},
                                           SideCase{9, 17, 9, 17}));

// A picture without edges holds no evidence of blur: the estimate is the
// centred delta, which checkKernel accepts (one strong sample), so the run
// goes on and the deconvolution leaves the picture as it is.
TEST(RobustMethod, FlatPictureGivesTheCentredDelta) {
    Image flat(90, 110, 3);
    std::fill(flat.data, flat.data + flat.sampleCount(), 0.4f);
    const DeblurResult result = runDeblur(flat, robustParams(21, 21));
    expectKernelShape(result.kernel, 21, 21);
    EXPECT_NEAR(result.kernel.at(10, 10), 1.0f, 1e-5f);
    ASSERT_TRUE(result.kernelAccepted);
    EXPECT_LT(rms(result.picture, flat, 0), 1e-3);
}

TEST(RobustMethod, KnownKernelDeconvolutionSharpensWithCleanBorders) {
    constexpr int kSide = 25;
    constexpr int kMargin = 20;
    const Image truth = offCentrePath(kSide);
    const Image scene = drawScene(200 + 2 * kMargin, 220 + 2 * kMargin);
    const Image sharp = cropImage(scene, kMargin);
    const Image blurred = blurValid(scene, truth, kMargin);
    DeblurParams params = robustParams(kSide, kSide);
    params.givenKernel = std::make_shared<const Image>(truth);
    const Image out = runDeblur(blurred, params).picture;
    ASSERT_EQ(out.height, blurred.height);
    ASSERT_EQ(out.width, blurred.width);
    ASSERT_EQ(out.channels, 1);
    for (int64_t i = 0; i < out.sampleCount(); ++i) {
        ASSERT_GE(out.data[i], 0.0f);
        ASSERT_LE(out.data[i], 1.0f);
    }
    // Whole picture, borders included.
    EXPECT_LT(rms(out, sharp, 0), 0.5 * rms(blurred, sharp, 0));
}

double maxAbsDifference(const Image& a, const Image& b) {
    if (a.sampleCount() != b.sampleCount()) return 1e30;
    double largest = 0.0;
    for (int64_t i = 0; i < a.sampleCount(); ++i) largest = std::max(largest, std::fabs(double(a.data[i]) - b.data[i]));
    return largest;
}

// A kernel the run estimated is deconvolved with the settings for an
// estimate, a given kernel with the plain ones: the blind run's picture is
// its kernel deconvolved as an estimate, which differs from the same kernel
// deconvolved as a given one, and a run given that kernel returns the latter.
TEST(RobustMethod, AnEstimatedKernelIsDeconvolvedAsAnEstimate) {
    constexpr int kSide = 25;
    constexpr int kMargin = 20;
    const Image truth = offCentrePath(kSide);
    const Image scene = drawScene(200 + 2 * kMargin, 220 + 2 * kMargin);
    const Image blurred = blurValid(scene, truth, kMargin);
    DeblurParams params = robustParams(kSide, kSide);
    const DeblurResult blind = runDeblur(blurred, params);
    ASSERT_TRUE(blind.kernelAccepted);
    const Image asEstimate = deconvolveRobust(blurred, blind.kernel, params.quality, params.denoise, params.dering,
                                              fftwHooks(), nullptr, true);
    const Image asGiven =
        deconvolveRobust(blurred, blind.kernel, params.quality, params.denoise, params.dering, fftwHooks());
    EXPECT_LT(maxAbsDifference(blind.picture, asEstimate), 1e-5);
    EXPECT_GT(maxAbsDifference(asEstimate, asGiven), 1e-2);

    params.givenKernel = std::make_shared<const Image>(blind.kernel);
    const DeblurResult given = runDeblur(blurred, params);
    EXPECT_LT(maxAbsDifference(given.picture, asGiven), 1e-5);
}

// RMS difference in the band of `band` samples along the edges.
double bandRms(const Image& a, const Image& b, int band) {
    double sum = 0.0;
    int64_t n = 0;
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            if (x >= band && y >= band && x < a.width - band && y < a.height - band) continue;
            const double d = double(a.at(x, y)) - b.at(x, y);
            sum += d * d;
            ++n;
        }
    }
    return std::sqrt(sum / double(n));
}

// The hyper-Laplacian solve with and without refilling the padding from the
// estimate or solving on the observed samples alone, on a picture blurred with
// natural borders: along the edges both treat only observed samples as data.
struct FillCase {
    int passes;
    int solves;        // conjugate-gradient steps on the observed samples
    float betaStep;    // the prior's weight rises by this factor a step
    double bandShare;  // band error below this share of the blurred input's
    int carried = 0;   // conjugate-gradient steps carried on from step to step
};

constexpr float kOldBetaStep = 2.8284271f;  // 2 sqrt 2, six steps to 181

class RobustPaddingRefill : public ::testing::TestWithParam<FillCase> {};

TEST_P(RobustPaddingRefill, SharpensTheBorderBand) {
    const FillCase c = GetParam();
    constexpr int kSide = 25;
    constexpr int kMargin = 20;
    const Image truth = offCentrePath(kSide);
    const Image scene = drawScene(160 + 2 * kMargin, 180 + 2 * kMargin);
    const Image sharp = cropImage(scene, kMargin);
    const Image blurred = blurValid(scene, truth, kMargin);
    const int pad = kSide;
    const int rows = robust::fastSize(blurred.height + 2 * pad), cols = robust::fastSize(blurred.width + 2 * pad);
    RobustHooks hooks = fftwHooks();
    robust::Fourier f(hooks, rows, cols);
    robust::Plane k(kSide, kSide);
    std::copy(truth.data, truth.data + truth.sampleCount(), k.v.begin());
    std::vector<float> kSpec;
    f.kernelSpectrum(k, kSpec);
    robust::PriorSettings settings;
    settings.dataWeight = 4000.0f;
    settings.dataTop = settings.dataLeft = pad;
    settings.dataRows = blurred.height;
    settings.dataCols = blurred.width;
    settings.fillPasses = c.passes;
    settings.boundarySolves = c.solves;
    settings.betaStep = c.betaStep;
    settings.carriedSolves = c.carried;
    robust::Plane x;
    ASSERT_TRUE(robust::deconvolveHyperLaplacian(
        f, kSpec, robust::padSmooth(robust::planeOf(blurred, 0), rows, cols, pad, pad), settings, hooks, x));
    Image out(blurred.height, blurred.width, 1);
    for (int r = 0; r < out.height; ++r) {
        for (int col = 0; col < out.width; ++col) out.at(col, r) = x.at(r + pad, col + pad);
    }
    const double share = bandRms(out, sharp, 16) / bandRms(blurred, sharp, 16);
    EXPECT_LT(share, c.bandShare) << "passes " << c.passes << ", solves " << c.solves << ", step " << c.betaStep
                                  << ", carried " << c.carried;
}

INSTANTIATE_TEST_SUITE_P(Passes, RobustPaddingRefill,
                         // Measured with 2 sqrt 2: 0.66 without either, 0.48 with the
                         // refill, 0.41 with the solves. With 4: 0.41 with the solves,
                         // 0.36 with one refill before them, 0.36 also with four steps carried
                         // on from step to step (the method's luminance).
                         ::testing::Values(FillCase{0, 0, kOldBetaStep, 0.8}, FillCase{2, 0, kOldBetaStep, 0.6},
                                           FillCase{0, 3, kOldBetaStep, 0.5}, FillCase{0, 3, 4.0f, 0.5},
                                           FillCase{1, 3, 4.0f, 0.4}, FillCase{0, 0, 4.0f, 0.4, 4}));

// The deconvolution's transform sides: the smallest even side at least as
// long whose factors are 2, 3 and 5 only (worked out by hand).
struct EvenSizeCase {
    int n, side;
};

class RobustFastEvenSize : public ::testing::TestWithParam<EvenSizeCase> {};

TEST_P(RobustFastEvenSize, IsTheNextEvenSideOfSmallFactors) {
    EXPECT_EQ(robust::fastEvenSize(GetParam().n), GetParam().side) << "n " << GetParam().n;
}

INSTANTIATE_TEST_SUITE_P(Sides, RobustFastEvenSize,
                         ::testing::Values(EvenSizeCase{1, 2}, EvenSizeCase{3, 4}, EvenSizeCase{16, 16},
                                           EvenSizeCase{250, 250},     // 2 5^3
                                           EvenSizeCase{251, 256},     // 252 has 7, 254 has 127
                                           EvenSizeCase{866, 900},     // 875 odd, 880 has 11, 882 and 896 7
                                           EvenSizeCase{1066, 1080},   // 1078 has 7 and 11
                                           EvenSizeCase{1081, 1152}));  // 1120 has 7, 1125 odd

// The conjugate-gradient solve on the observed samples recovers a plane from
// the right-hand side of its own system, the operator applied here sample by
// sample: circular blur, the padding cleared, the blur's adjoint, plus the
// prior's weight times the difference operators' normal operator.
struct ObservedCase {
    int rows, cols;
    int top, left, dataRows, dataCols;
};

class RobustObservedSolve : public ::testing::TestWithParam<ObservedCase> {};

TEST_P(RobustObservedSolve, RecoversThePlaneFromItsSystem) {
    const ObservedCase c = GetParam();
    constexpr int kSide = 5;
    constexpr float kRatio = 0.05f;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    robust::Plane k(kSide, kSide);
    float total = 0.0f;
    for (float& v : k.v) total += (v = u(rng));
    for (float& v : k.v) v /= total;
    robust::Plane truth(c.rows, c.cols);
    for (float& v : truth.v) v = u(rng);

    auto wrap = [](int i, int n) { return ((i % n) + n) % n; };
    // Blur: (K x)(r, c) = sum k(i, j) x(r - i + half, c - j + half); its adjoint shifts the other way.
    auto blur = [&](const robust::Plane& x, int sign) {
        robust::Plane out(x.rows, x.cols);
        for (int r = 0; r < x.rows; ++r)
            for (int col = 0; col < x.cols; ++col) {
                double sum = 0.0;
                for (int i = 0; i < kSide; ++i)
                    for (int j = 0; j < kSide; ++j)
                        sum += double(k.at(i, j)) * x.at(wrap(r - sign * (i - kSide / 2), x.rows),
                                                         wrap(col - sign * (j - kSide / 2), x.cols));
                out.at(r, col) = float(sum);
            }
        return out;
    };
    robust::Plane kx = blur(truth, 1);
    for (int r = 0; r < c.rows; ++r)
        for (int col = 0; col < c.cols; ++col)
            if (r < c.top || r >= c.top + c.dataRows || col < c.left || col >= c.left + c.dataCols) kx.at(r, col) = 0;
    robust::Plane b = blur(kx, -1);
    for (int r = 0; r < c.rows; ++r)
        for (int col = 0; col < c.cols; ++col) {
            // D^T D x: the negated discrete Laplacian on the torus.
            const float centre = truth.at(r, col);
            const float laplacian = truth.at(r, wrap(col + 1, c.cols)) + truth.at(r, wrap(col - 1, c.cols)) +
                                    truth.at(wrap(r + 1, c.rows), col) + truth.at(wrap(r - 1, c.rows), col) -
                                    4.0f * centre;
            b.at(r, col) -= kRatio * laplacian;
        }

    RobustHooks hooks = fftwHooks();
    robust::Fourier f(hooks, c.rows, c.cols);
    std::vector<float> kSpec, bSpec;
    f.kernelSpectrum(k, kSpec);
    f.forward(b, bSpec);
    robust::PriorSettings settings;
    settings.dataTop = c.top;
    settings.dataLeft = c.left;
    settings.dataRows = c.dataRows;
    settings.dataCols = c.dataCols;
    std::vector<float> xSpec(bSpec.size(), 0.0f);
    robust::solveObserved(f, kSpec, bSpec, kRatio, settings, 50, xSpec);
    robust::Plane x;
    f.inverse(xSpec, x);
    float worst = 0.0f;
    for (size_t i = 0; i < x.v.size(); ++i) worst = std::max(worst, std::fabs(x.v[i] - truth.v[i]));
    EXPECT_LT(worst, 2e-3f);
}

INSTANTIATE_TEST_SUITE_P(Shapes, RobustObservedSolve,
                         ::testing::Values(ObservedCase{24, 30, 5, 5, 14, 20},  // even width: a middle column
                                           ObservedCase{21, 27, 5, 6, 11, 15},  // odd sides
                                           ObservedCase{16, 16, 0, 0, 16, 16}));  // nothing padded

// The share of each sample's light that the blur puts on observed samples,
// against the plain sum over the kernel: x(r, c) sends k(i, j) to
// y(r + i - half, c + j - half) (the blur of RobustObservedSolve), and a
// share counts what lands inside the data window, wrapping round the plane.
struct ShareCase {
    const char* name;
    int kRows, kCols;
    int rows, cols, top, left, dataRows, dataCols;
};

class RobustObservedShare : public ::testing::TestWithParam<ShareCase> {};

TEST_P(RobustObservedShare, CountsTheLightOnObservedSamples) {
    const ShareCase c = GetParam();
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    robust::Plane k(c.kRows, c.kCols);
    float total = 0.0f;
    for (float& v : k.v) total += (v = u(rng));
    for (float& v : k.v) v /= total;
    RobustHooks hooks = fftwHooks();
    robust::Fourier f(hooks, c.rows, c.cols);
    std::vector<float> kSpec;
    f.kernelSpectrum(k, kSpec);
    robust::PriorSettings settings;
    settings.dataTop = c.top;
    settings.dataLeft = c.left;
    settings.dataRows = c.dataRows;
    settings.dataCols = c.dataCols;
    robust::Plane share;
    robust::observedShare(f, kSpec, settings, share);
    ASSERT_EQ(share.rows, c.rows);
    ASSERT_EQ(share.cols, c.cols);
    auto wrap = [](int i, int n) { return ((i % n) + n) % n; };
    auto inside = [&](int r, int col) {
        return r >= c.top && r < c.top + c.dataRows && col >= c.left && col < c.left + c.dataCols;
    };
    float worst = 0.0f;
    for (int r = 0; r < c.rows; ++r)
        for (int col = 0; col < c.cols; ++col) {
            double sum = 0.0;
            for (int i = 0; i < c.kRows; ++i)
                for (int j = 0; j < c.kCols; ++j)
                    if (inside(wrap(r + i - c.kRows / 2, c.rows), wrap(col + j - c.kCols / 2, c.cols)))
                        sum += k.at(i, j);
            worst = std::max(worst, std::fabs(share.at(r, col) - float(sum)));
        }
    EXPECT_LT(worst, 1e-5f) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Windows, RobustObservedShare,
    ::testing::Values(ShareCase{"square", 5, 5, 24, 30, 5, 5, 14, 20},
                      ShareCase{"oddSides", 7, 3, 21, 27, 6, 4, 9, 19},   // the window's rows shorter than the plane's
                      ShareCase{"wide", 3, 9, 20, 32, 4, 9, 12, 14},      // reaches past both side edges
                      ShareCase{"unpadded", 5, 5, 16, 16, 0, 0, 16, 16}),  // every share 1
    [](const ::testing::TestParamInfo<ShareCase>& info) { return std::string(info.param.name); });

// A line of five equal samples across a window's left edge: the edge column
// keeps the three fifths of its light that land on it and to its right.
TEST(RobustObservedShare, LineAcrossTheEdgeKeepsWhatLandsInside) {
    robust::Plane k(1, 5);
    std::fill(k.v.begin(), k.v.end(), 0.2f);
    RobustHooks hooks = fftwHooks();
    robust::Fourier f(hooks, 8, 24);
    std::vector<float> kSpec;
    f.kernelSpectrum(k, kSpec);
    robust::PriorSettings settings;
    settings.dataTop = 2;
    settings.dataLeft = 6;
    settings.dataRows = 4;
    settings.dataCols = 10;
    robust::Plane share;
    robust::observedShare(f, kSpec, settings, share);
    const float expected[] = {0.0f, 0.0f, 0.0f, 0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f, 1.0f, 1.0f, 1.0f,
                              1.0f, 1.0f, 0.8f, 0.6f, 0.4f, 0.2f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    for (int col = 0; col < 24; ++col) {
        EXPECT_NEAR(share.at(3, col), expected[col], 1e-5f) << "column " << col;
        EXPECT_NEAR(share.at(0, col), 0.0f, 1e-5f) << "column " << col;  // a row with no data
    }
}

// The result of a right kernel blurs back to its input; the result of a
// grossly wrong one, clamped to [0, 1], does not. (A mildly wrong kernel, such
// as the path turned by a right angle, still blurs back within the bound.)
Image box(int side) {
    Image b(side, side, 1);
    for (int64_t i = 0; i < b.sampleCount(); ++i) b.data[i] = 1.0f / float(b.sampleCount());
    return b;
}

struct FitCase {
    const char* name;
    Image (*kernel)(const Image& truth);
    bool fits;
};

class RobustFitCheck : public ::testing::TestWithParam<FitCase> {};

TEST_P(RobustFitCheck, TellsRightFromWrongKernels) {
    const FitCase& c = GetParam();
    constexpr int kMargin = 20;
    const Image truth = offCentrePath(25);
    const Image scene = drawScene(160 + 2 * kMargin, 180 + 2 * kMargin);
    const Image blurred = blurValid(scene, truth, kMargin);
    RobustFit fit;
    const Image out = deconvolveRobust(blurred, c.kernel(truth), 1, false, true, fftwHooks(), &fit);
    ASSERT_EQ(out.height, blurred.height);
    EXPECT_EQ(c.fits, fitsTheInput(fit)) << c.name << ": residual " << fit.residual << ", noise " << fit.noise;
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, RobustFitCheck,
    ::testing::Values(FitCase{"right", [](const Image& t) { return t; }, true},
                      FitCase{"box", [](const Image&) { return box(41); }, false}),
    [](const ::testing::TestParamInfo<FitCase>& info) { return std::string(info.param.name); });

// The true path blurred by a 3 x 3 box: a thick path, as estimates often are.
Image thickened(const Image& truth) {
    Image k(truth.height, truth.width, 1);
    for (int y = 0; y < k.height; ++y) {
        for (int x = 0; x < k.width; ++x) {
            double sum = 0.0;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const int xx = x + dx, yy = y + dy;
                    if (xx >= 0 && yy >= 0 && xx < k.width && yy < k.height) sum += truth.at(xx, yy);
                }
            }
            k.at(x, y) = float(sum / 9.0);
        }
    }
    return k;
}

// The luminance solve of deconvolveRobust for an estimated kernel on a grey
// picture, with or without the data weighed again by their residual.
Image solveWeighed(const Image& blurred, const Image& kernel, float outlierScale) {
    const int pad = std::max(kernel.height, kernel.width);
    const int rows = robust::fastEvenSize(blurred.height + 2 * pad);
    const int cols = robust::fastEvenSize(blurred.width + 2 * pad);
    robust::Fourier f(fftwHooks(), rows, cols);
    robust::Plane k(kernel.height, kernel.width);
    std::copy(kernel.data, kernel.data + kernel.sampleCount(), k.v.begin());
    std::vector<float> kSpec;
    f.kernelSpectrum(k, kSpec);
    const robust::Plane y = robust::padSmooth(robust::planeOf(blurred, 0), rows, cols, pad, pad);
    robust::PriorSettings s;
    s.dataWeight = 4000.0f;
    s.alpha = 0.75f;
    s.betaMax = 1024.0f;
    s.dataTop = s.dataLeft = pad;
    s.dataRows = blurred.height;
    s.dataCols = blurred.width;
    s.carriedSolves = 4;
    s.edgeAlpha = 0.9f;
    s.outlierScale = outlierScale;
    robust::Plane x;
    EXPECT_TRUE(robust::deconvolveHyperLaplacian(f, kSpec, y, s, fftwHooks(), x));
    Image out(blurred.height, blurred.width, 1);
    for (int r = 0; r < out.height; ++r) {
        for (int c = 0; c < out.width; ++c) out.at(c, r) = std::min(1.0f, std::max(0.0f, x.at(r + pad, c + pad)));
    }
    return out;
}

struct WeighedCase {
    const char* name;
    Image (*path)(int side);
    int side;
    bool thick;  // deconvolved with the path thickened, else the true path
};

class RobustWeighedData : public ::testing::TestWithParam<WeighedCase> {};

// The drawn scene blurred without noise. With a thickened kernel the
// residual along the strong edges is the kernel's error; weighing it down
// (on a scale of 0.016, as for a picture of noise 0.002) restores the scene
// closer than the plain data term (measured: 8 % and 2.4 % less error in the
// interior). With the true kernel the residual is small everywhere, every
// weight stays near 1, and the error stays within 5 % of the plain one's
// (measured: 1 % more).
TEST_P(RobustWeighedData, WeighsDownWhatTheKernelCannotExplain) {
    const WeighedCase& c = GetParam();
    const Image truth = c.path(c.side);
    const Image scene = drawScene(200 + 2 * c.side, 220 + 2 * c.side);
    const Image sharp = cropImage(scene, c.side);
    const Image blurred = blurValid(scene, truth, c.side);
    const Image kernel = c.thick ? thickened(truth) : truth;
    const double plain = rms(solveWeighed(blurred, kernel, 0.0f), sharp, c.side);
    const double weighed = rms(solveWeighed(blurred, kernel, 0.016f), sharp, c.side);
    if (c.thick) {
        EXPECT_LT(weighed, 0.99 * plain) << c.name;
    } else {
        EXPECT_NEAR(weighed, plain, 0.05 * plain) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, RobustWeighedData,
    ::testing::Values(WeighedCase{"thick", offCentrePath, 25, true},
                      WeighedCase{"long_thick", longCornerPath, 41, true},
                      WeighedCase{"true", offCentrePath, 25, false},
                      WeighedCase{"long_true", longCornerPath, 41, false}),
    [](const ::testing::TestParamInfo<WeighedCase>& info) { return std::string(info.param.name); });

TEST(RobustMethod, ColourKeepsItsShapeAndRange) {
    Image colour(64, 80, 3);
    const Image grey = drawScene(64, 80);
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 80; ++x) {
            colour.at(x, y, 0) = grey.at(x, y);
            colour.at(x, y, 1) = 1.0f - grey.at(x, y);
            colour.at(x, y, 2) = 0.5f;
        }
    }
    Image k(5, 5, 1);
    std::fill(k.data, k.data + k.sampleCount(), 0.04f);
    const Image out = deconvolveRobust(colour, k, 1, true, false, fftwHooks());
    ASSERT_EQ(out.height, 64);
    ASSERT_EQ(out.width, 80);
    ASSERT_EQ(out.channels, 3);
    for (int64_t i = 0; i < out.sampleCount(); ++i) {
        ASSERT_GE(out.data[i], 0.0f);
        ASSERT_LE(out.data[i], 1.0f);
    }
}

TEST(RobustMethod, CancelledRunsReturnEmptyRecords) {
    RobustHooks hooks = fftwHooks();
    hooks.cancelled = [] { return true; };
    const Image scene = drawScene(80, 80);
    Image k(3, 3, 1);
    std::fill(k.data, k.data + 9, 1.0f / 9.0f);
    EXPECT_EQ(deconvolveRobust(scene, k, 1, false, false, hooks).data, nullptr);
}

// Island clean-up on a 15 x 15 kernel: a path of 7 unit samples on row 7
// (columns 2..8), a broken-off piece of two samples of 0.4 on columns 11 and
// 12 (three columns further), and a speck of 0.5 in the top-right corner.
// Total 8.3; with share 0.1 islands lighter than 0.83 go.
struct IslandCase {
    int reach;
    int islands;         // count labelIslands finds
    bool keepsPiece;     // the broken-off piece survives the clean-up
};

// The path of 7 unit samples and the piece of two samples of 0.4 beyond it.
robust::Plane pathWithPiece() {
    robust::Plane k(15, 15);
    for (int col = 2; col <= 8; ++col) k.at(7, col) = 1.0f;
    k.at(7, 11) = k.at(7, 12) = 0.4f;
    return k;
}

// The path's samples, each 1 / total after normalising.
void expectPath(const robust::Plane& k, double total) {
    for (int col = 2; col <= 8; ++col) EXPECT_NEAR(k.at(7, col), 1.0 / total, 1e-6);
}

class RobustIslands : public ::testing::TestWithParam<IslandCase> {};

TEST_P(RobustIslands, JoinSamplesWithinReach) {
    const IslandCase c = GetParam();
    robust::Plane k = pathWithPiece();
    k.at(0, 14) = 0.5f;
    std::vector<int> label;
    std::vector<double> mass;
    robust::labelIslands(k, label, mass, c.reach);
    EXPECT_EQ(int(mass.size()), c.islands);

    robust::cleanKernel(k, 0.0f, 0.1, c.reach);
    const double total = c.keepsPiece ? 7.8 : 7.0;
    expectPath(k, total);
    EXPECT_NEAR(k.at(7, 11), c.keepsPiece ? 0.4 / total : 0.0, 1e-6);
    EXPECT_NEAR(k.at(7, 12), c.keepsPiece ? 0.4 / total : 0.0, 1e-6);
    EXPECT_EQ(k.at(0, 14), 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Reaches, RobustIslands,
                         ::testing::Values(IslandCase{1, 3, false}, IslandCase{2, 3, false},
                                           IslandCase{3, 2, true}));

// A path of 7 samples with a piece beyond a 2-sample gap, and a haze of
// specks (each 0.03 of 8.04, under 0.75 %) 2 samples apart, so that
// joined across gaps they reach the path.
struct SpeckCase {
    double speckShare;
    bool keepsHaze;
};

class RobustSpecks : public ::testing::TestWithParam<SpeckCase> {};

TEST_P(RobustSpecks, GoBeforeIslandsAreJoined) {
    const SpeckCase c = GetParam();
    robust::Plane k = pathWithPiece();
    const int specks[][2] = {{9, 3}, {11, 3}, {11, 5}, {13, 5}, {13, 7}, {13, 9}, {11, 9}, {9, 9}};
    for (const auto& s : specks) k.at(s[0], s[1]) = 0.03f;
    robust::cleanKernel(k, 0.0f, 0.05, 3, c.speckShare);
    const double total = 7.8 + (c.keepsHaze ? 0.24 : 0.0);
    expectPath(k, total);
    EXPECT_NEAR(k.at(7, 12), 0.4 / total, 1e-6);
    for (const auto& s : specks) EXPECT_NEAR(k.at(s[0], s[1]), c.keepsHaze ? 0.03 / total : 0.0, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Shares, RobustSpecks, ::testing::Values(SpeckCase{0.0, true}, SpeckCase{0.0075, false}));

TEST(RobustMethod, NoiseEstimateFindsAddedNoise) {
    Image img(200, 200, 1);
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.03f);
    for (int y = 0; y < 200; ++y) {
        for (int x = 0; x < 200; ++x) img.at(x, y) = 0.3f + 0.001f * x + noise(rng);
    }
    EXPECT_NEAR(robust::immerkaerNoise(robust::planeOf(img, 0)), 0.03, 0.003);
}

// A result Robust accepted whose misfit, less the noise's part, is above
// blur_size_finder::kDoubtfulMisfit is weighed against an estimate with
// padded levels; the padded levels' result is kept when it leaves less than
// kClearlyCloser of the first's residual unexplained. Both candidates are
// made here on their own (the estimator with Robust's options, unpadded and
// padded, in the narrower window when the estimate spreads beyond the size,
// and Robust's deconvolution), measured with reblurFit, and the run must
// return the one the rule picks, kernel and picture. The off-centre path
// blurs back with an unexplained misfit of about 0.10 when clean and 0.06
// with noise of 0.01, whose plain misfit (0.29) counts the noise too:
// neither is weighed. The long corner paths measure about 0.31 (45 px,
// noise 0.02: the padded levels leave 1.5 % more unexplained), 0.31 (55 px
// on a larger scene, noise 0.016: 7 % less, too little), 0.18 (59 px, noise
// 0.01: 22 % less, kept) and 0.27 (61 px, noise 0.012: 7 % less, too
// little). The result kept is then still doubtful on all four (the third's
// padded one at 0.29) and weighed against the estimate with smoothed kernel
// data (sigma 0.5), which leaves 15 %, 21 % and 36 % more unexplained on the
// first three and 11 % less on the fourth, where it is kept. (With the cut's
// threshold for faint kernels, EstimatorOptions::faintCutShare, the earlier
// cases at 55 px, noise 0.015 and 0.01, no longer took these ways: the
// first estimate came out closer than the padded one, and the padded one
// kept blurred back within 0.173, not doubtful.)
struct WeighCase {
    const char* name;
    Image (*path)(int side);
    int side;
    int scene;    // the sharp scene's side
    float noise;  // Gaussian, added to the blurred scene
    bool weighed;
    bool paddedCloser;  // leaves less unexplained than the first at all
    bool paddedKept;
    bool smoothedWeighed;  // the result kept so far is still doubtful
    bool smoothedKept;
};

class RobustDoubtfulResult : public ::testing::TestWithParam<WeighCase> {};

// The number after `after` in the first trace line holding `part`.
double tracedNumber(const TraceLines& trace, const std::string& part, const std::string& after) {
    for (const std::string& line : trace.lines) {
        if (line.find(part) == std::string::npos) continue;
        const size_t at = line.find(after);
        if (at != std::string::npos) return std::stod(line.substr(at + after.size()));
    }
    ADD_FAILURE() << "no trace line with: " << part;
    return 0.0;
}

double largestDifference(const Image& a, const Image& b) {
    if (a.sampleCount() != b.sampleCount()) return 1e30;
    double largest = 0.0;
    for (int64_t i = 0; i < a.sampleCount(); ++i) largest = std::max(largest, std::fabs(double(a.data[i]) - b.data[i]));
    return largest;
}

TEST_P(RobustDoubtfulResult, KeepsTheResultThatBlursBackClearlyCloser) {
    const WeighCase& c = GetParam();
    const int margin = c.side;
    const Image truth = c.path(c.side);
    const Image scene = drawScene(c.scene + 2 * margin, c.scene + 2 * margin);
    const Image sharp = cropImage(scene, margin);
    Image blurred = blurValid(scene, truth, margin);
    std::mt19937 generator(5);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    for (int64_t i = 0; i < blurred.sampleCount(); ++i) blurred.data[i] += c.noise * gauss(generator);

    TraceLines trace;
    const DeblurParams params = robustParams(c.side, c.side);
    const DeblurResult result = runDeblur(blurred, params, trace);
    ASSERT_TRUE(result.kernelAccepted);
    // The short path's result lies closer to the sharp scene than the input.
    if (c.side <= 25) {
        EXPECT_LT(rmsUpToShift(result.picture, sharp, c.side), rmsUpToShift(blurred, sharp, c.side));
    }

    // The first candidate, made on its own.
    const auto candidate = [&](bool padded, Image& kernel, Image& picture, float smoothing = 0.0f) {
        EstimatorOptions options = EstimatorOptions::robust();
        options.paddedLevels = padded;
        options.dataSmoothing = smoothing;
        KernelEstimator estimator(blurred, c.side, c.side, params.quality, true, options);
        kernel = estimator.run();
        if (estimator.massOutsideCut() > kOutsideCutShare) {
            // Spread beyond the size asked: made again in the narrower window.
            options.windowFactor = kNarrowWindowFactor;
            KernelEstimator narrower(blurred, c.side, c.side, params.quality, true, options);
            kernel = narrower.run();
        }
        picture = deconvolveRobust(blurred, kernel, params.quality, params.denoise, params.dering, fftwHooks(),
                                   nullptr, true);
    };
    Image firstKernel, firstPicture;
    candidate(false, firstKernel, firstPicture);
    const int firstSide = std::max(firstKernel.height, firstKernel.width);
    // Each fit away from the edges by the kernel's side, but leaving at
    // least 128 samples across the picture (on 240 samples at most 56, on
    // 280 at most 76), never less than half the side.
    const auto border = [&](int side) {
        return std::min(side, std::max(side / 2, (std::min(blurred.height, blurred.width) - 128) / 2));
    };
    const blur_size_finder::ReblurFit first =
        blur_size_finder::reblurFit(firstPicture, firstKernel, blurred, border(firstSide));
    EXPECT_EQ(first.unexplainedMisfit() > blur_size_finder::kDoubtfulMisfit, c.weighed);
    EXPECT_NEAR(tracedNumber(trace, "blurs back with a misfit", "unexplained by the noise "), first.unexplainedMisfit(),
                1e-5);
    ASSERT_EQ(trace.count("weighing it against padded levels"), c.weighed ? 1 : 0);
    if (!c.weighed) {
        // Noise alone can lift the plain misfit above the limit.
        if (c.noise > 0.0f) {
            EXPECT_GT(first.misfit(), blur_size_finder::kDoubtfulMisfit);
        }
        EXPECT_EQ(trace.count("weighing it against smoothed kernel data"), 0);
        EXPECT_LT(largestDifference(result.kernel, firstKernel), 1e-6);
        EXPECT_LT(largestDifference(result.picture, firstPicture), 1e-5);
        return;
    }
    Image paddedKernel, paddedPicture;
    candidate(true, paddedKernel, paddedPicture);
    const int side = std::max(firstSide, std::max(paddedKernel.height, paddedKernel.width));
    const double firstLeft = blur_size_finder::reblurFit(firstPicture, firstKernel, blurred, border(side)).unexplained();
    const double paddedLeft = blur_size_finder::reblurFit(paddedPicture, paddedKernel, blurred, border(side)).unexplained();
    const bool paddedWins = paddedLeft < blur_size_finder::kClearlyCloser * firstLeft;
    ASSERT_EQ(paddedWins, c.paddedKept) << paddedLeft << " against " << firstLeft;
    EXPECT_EQ(paddedLeft < firstLeft, c.paddedCloser) << paddedLeft << " against " << firstLeft;
    // Kept, it also lies closer to the sharp scene.
    if (c.paddedKept) {
        EXPECT_LT(rmsUpToShift(paddedPicture, sharp, c.side), rmsUpToShift(firstPicture, sharp, c.side));
    }
    EXPECT_EQ(trace.count("the padded levels' result kept"), c.paddedKept ? 1 : 0);

    // The one kept, when still doubtful, is weighed against smoothed kernel data.
    const Image& keptKernel = c.paddedKept ? paddedKernel : firstKernel;
    const Image& keptPicture = c.paddedKept ? paddedPicture : firstPicture;
    const int keptSide = std::max(keptKernel.height, keptKernel.width);
    const blur_size_finder::ReblurFit kept = blur_size_finder::reblurFit(keptPicture, keptKernel, blurred, border(keptSide));
    EXPECT_EQ(kept.unexplainedMisfit() > blur_size_finder::kDoubtfulMisfit, c.smoothedWeighed)
        << kept.unexplainedMisfit();
    ASSERT_EQ(trace.count("weighing it against smoothed kernel data"), c.smoothedWeighed ? 1 : 0);
    const Image* finalKernel = &keptKernel;
    const Image* finalPicture = &keptPicture;
    Image smoothedKernel, smoothedPicture;
    if (c.smoothedWeighed) {
        candidate(false, smoothedKernel, smoothedPicture, 0.5f);
        const int both = std::max(keptSide, std::max(smoothedKernel.height, smoothedKernel.width));
        const double keptLeft = blur_size_finder::reblurFit(keptPicture, keptKernel, blurred, border(both)).unexplained();
        const double smoothedLeft =
            blur_size_finder::reblurFit(smoothedPicture, smoothedKernel, blurred, border(both)).unexplained();
        ASSERT_EQ(smoothedLeft < blur_size_finder::kClearlyCloser * keptLeft, c.smoothedKept)
            << smoothedLeft << " against " << keptLeft;
        if (c.smoothedKept) {
            EXPECT_LT(rmsUpToShift(smoothedPicture, sharp, c.side), rmsUpToShift(keptPicture, sharp, c.side));
            finalKernel = &smoothedKernel;
            finalPicture = &smoothedPicture;
        }
    }
    EXPECT_EQ(trace.count("the smoothed kernel data's result kept"), c.smoothedKept ? 1 : 0);
    EXPECT_LT(largestDifference(result.kernel, *finalKernel), 1e-6);
    EXPECT_LT(largestDifference(result.picture, *finalPicture), 1e-5);
    EXPECT_EQ(result.report.blurHeight, result.kernel.height);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RobustDoubtfulResult,
    ::testing::Values(
        WeighCase{"clean_path", offCentrePath, 25, 240, 0.0f, false, false, false, false, false},
        WeighCase{"noisy_path", offCentrePath, 25, 240, 0.01f, false, false, false, false, false},
        WeighCase{"long_path_padded_farther", longCornerPath, 45, 240, 0.02f, true, false, false, true, false},
        WeighCase{"long_path_closer_by_too_little", longCornerPath, 55, 280, 0.016f, true, true, false, true, false},
        WeighCase{"long_path_clearly_closer", longCornerPath, 59, 280, 0.01f, true, true, true, true, false},
        WeighCase{"long_path_smoothed_clearly_closer", longCornerPath, 61, 240, 0.012f, true, true, false, true, true}),
    [](const ::testing::TestParamInfo<WeighCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// With Auto a doubtful result is weighed as at a size asked for, and the
// outcome is that of a Robust run asked for the size Auto reports. A 45-px
// corner path on a 280-px scene with noise of 0.015: Auto finds 55 x 55 and
// its first kernel is accepted with a doubtful result.
TEST(RobustDoubtfulResult, AutoWeighsAsARunAtTheSizeItReports) {
    const int side = 45, margin = 45;
    const Image scene = drawScene(280 + 2 * margin, 280 + 2 * margin);
    Image blurred = blurValid(scene, longCornerPath(side), margin);
    std::mt19937 generator(5);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    for (int64_t i = 0; i < blurred.sampleCount(); ++i) blurred.data[i] += 0.015f * gauss(generator);

    DeblurParams params = robustParams(side, side);
    params.autoBlur = true;
    TraceLines autoTrace;
    const DeblurResult found = runDeblur(blurred, params, autoTrace);
    ASSERT_TRUE(found.kernelAccepted);
    ASSERT_EQ(autoTrace.count("kernel refused"), 0);
    ASSERT_EQ(autoTrace.count("blur size lowered"), 0);
    EXPECT_EQ(autoTrace.count("weighing it against padded levels"), 1);

    params.autoBlur = false;
    params.blurHeight = found.report.blurHeight;
    params.blurWidth = found.report.blurWidth;
    TraceLines trace;
    const DeblurResult direct = runDeblur(blurred, params, trace);
    EXPECT_EQ(trace.count("weighing it against padded levels"), 1);
    EXPECT_EQ(autoTrace.count("the padded levels' result kept"), trace.count("the padded levels' result kept"));
    EXPECT_LT(largestDifference(found.kernel, direct.kernel), 1e-6);
    EXPECT_LT(largestDifference(found.picture, direct.picture), 1e-5);
}

}  // namespace

// With supportLevels 1 the finest level's kernel stays near the coarser
// level's. The observer puts a short centred line (row 7, columns 5 to 9)
// in place of level 1's last kernel of a 15 x 15 window (Robust's 1.5 x
// window of 15 has level sides 23, 15, ...); drawn 1 / 0.618 times as far
// from the centre, with reach 0.809 + 2, it holds rows 9 to 13 and columns
// 5 to 17 of level 0's 23 x 23 kernel. On white noise, which holds no blur,
// the finest level's solve spreads its mass far beyond that without the
// support; with it, only the re-centring's shift of a sample or so leaves
// the box.
class RobustHeldSupport : public ::testing::TestWithParam<unsigned> {};

TEST_P(RobustHeldSupport, KeepsTheFinestLevelNearTheCoarserKernel) {
    Image noise(200, 240, 1);
    std::mt19937 generator(GetParam());
    std::uniform_real_distribution<float> uniform(0.2f, 0.8f);
    for (int64_t i = 0; i < noise.sampleCount(); ++i) noise.data[i] = uniform(generator);
    const auto outsideShare = [&](int supportLevels) {
        EstimatorOptions options = EstimatorOptions::robust();
        options.supportLevels = supportLevels;
        double outside = 0.0, total = 0.0;
        int seen = 0;
        options.kernelObserver = [&](int level, int iteration, Image& kernel) {
            if (level == 1) {
                EXPECT_EQ(15, kernel.height);
                std::fill(kernel.data, kernel.data + kernel.sampleCount(), 0.0f);
                for (int x = 5; x <= 9; ++x) kernel.at(x, 7) = 0.2f;
            }
            if (level != 0) return;
            (void)iteration;
            EXPECT_EQ(23, kernel.height);
            ++seen;
            // One sample of slack on each side for the re-centring.
            for (int y = 0; y < kernel.height; ++y)
                for (int x = 0; x < kernel.width; ++x) {
                    const double v = std::fabs(kernel.at(x, y));
                    total += v;
                    if (y < 8 || y > 14 || x < 4 || x > 18) outside += v;
                }
        };
        KernelEstimator estimator(noise, 15, 15, 1, true, options);
        estimator.run();
        EXPECT_GT(seen, 0);
        return total > 0.0 ? outside / total : 1.0;
    };
    EXPECT_GT(outsideShare(0), 0.2);
    EXPECT_LT(outsideShare(1), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RobustHeldSupport, ::testing::Values(1u, 3u));

namespace {

// A camera path that rests at its end: its first part sweeps a wide loop
// fast, so its samples are faint (a few per cent of the peak), and the rest
// crawls along a short stroke, the bright blot that holds most of the mass.
Image restingLoopPath(int side) {
    Image k(side, side, 1);
    std::fill(k.data, k.data + k.sampleCount(), 0.0f);
    const double c = (side - 1) / 2.0, r = 0.38 * (side - 1);
    const double pi = 3.14159265358979323846;
    for (int i = 0; i <= 4000; ++i) {
        const double t = i / 4000.0;
        // The loop: half the samples over 0.8 of a turn.
        const double u = t < 0.5 ? 2.0 * t : 1.0 + (t - 0.5) * 0.2;
        const double a = 1.6 * pi * std::min(u, 1.0);
        double x = c + r * std::sin(a), y = c - r * std::cos(a) * 0.8;
        if (u > 1.0) {
            // The stroke where it rests: 0.1 of the box along the loop's tangent.
            const double along = (u - 1.0) * side;
            x += along * std::cos(a);
            y += along * std::sin(a) * 0.8;
        }
        k.at(int(std::lround(x)), int(std::lround(y))) += 1.0f;
    }
    double sum = 0.0;
    for (int64_t i = 0; i < k.sampleCount(); ++i) sum += k.data[i];
    for (int64_t i = 0; i < k.sampleCount(); ++i) k.data[i] = float(k.data[i] / sum);
    return k;
}

// A long kernel (a side of 50 or more) whose result came from Robust's first
// estimate, and that the doubtful result's weighings left as it was, is
// weighed against the same estimate with level 0's and the final solve's
// clean-up threshold lowered near the coarser kernel for a faint path
// (median share 0.35). Both candidates are made here on their own (the
// estimator with Robust's options, in the narrower window when the estimate
// spreads beyond the size, and Robust's deconvolution) and measured with
// reblurFit: the run must measure the same misfits and keep the faint
// path's kernel only when its unexplained misfit is lower. On the clean
// 240-px scene at 55 px the faint path's estimate keeps more of the loop
// (0.168 against 0.185); on the 320-px scene both estimates come out alike
// and the first is kept. A kernel below 50 is not weighed.
struct LongPathCase {
    const char* name;
    Image (*path)(int side);
    int side;
    int scene;
    float noise;
    bool weighed;
    bool faintKept;
};

class RobustLongPath : public ::testing::TestWithParam<LongPathCase> {};

TEST_P(RobustLongPath, KeepsTheEstimateWhoseResultBlursBackCloser) {
    const LongPathCase& c = GetParam();
    const int margin = c.side;
    const Image truth = c.path(c.side);
    const Image scene = drawScene(c.scene + 2 * margin, c.scene + 2 * margin);
    const Image sharp = cropImage(scene, margin);
    Image blurred = blurValid(scene, truth, margin);
    std::mt19937 generator(7);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    for (int64_t i = 0; i < blurred.sampleCount(); ++i) blurred.data[i] += c.noise * gauss(generator);

    TraceLines trace;
    const DeblurParams params = robustParams(c.side, c.side);
    const DeblurResult result = runDeblur(blurred, params, trace);
    ASSERT_TRUE(result.kernelAccepted);
    // The first estimate's result stood until this weighing.
    ASSERT_EQ(trace.count("kernel refused"), 0);
    ASSERT_EQ(trace.count("the padded levels' result kept"), 0);
    ASSERT_EQ(trace.count("the smoothed kernel data's result kept"), 0);
    ASSERT_EQ(trace.count("a long kernel; weighing it against the first estimate keeping a faint path"), c.weighed ? 1 : 0);
    if (!c.weighed) return;

    const auto candidate = [&](float faintShare, Image& kernel, Image& picture) {
        EstimatorOptions options = EstimatorOptions::robust();
        options.faintLoopShare = faintShare;
        KernelEstimator estimator(blurred, c.side, c.side, params.quality, true, options);
        kernel = estimator.run();
        if (estimator.massOutsideCut() > kOutsideCutShare) {
            options.windowFactor = kNarrowWindowFactor;
            KernelEstimator narrower(blurred, c.side, c.side, params.quality, true, options);
            kernel = narrower.run();
        }
        picture = deconvolveRobust(blurred, kernel, params.quality, params.denoise, params.dering, fftwHooks(),
                                   nullptr, true);
    };
    Image firstKernel, firstPicture, faintKernel, faintPicture;
    candidate(0.0f, firstKernel, firstPicture);
    candidate(0.35f, faintKernel, faintPicture);
    const int side = std::max(std::max(firstKernel.height, firstKernel.width),
                              std::max(faintKernel.height, faintKernel.width));
    const double firstMisfit =
        blur_size_finder::reblurFit(firstPicture, firstKernel, blurred, side).unexplainedMisfit();
    const double faintMisfit =
        blur_size_finder::reblurFit(faintPicture, faintKernel, blurred, side).unexplainedMisfit();
    const std::string weighed = "with the first estimate keeping a faint path,";
    EXPECT_NEAR(tracedNumber(trace, weighed, "(misfits "), faintMisfit, 1e-5);
    EXPECT_NEAR(tracedNumber(trace, weighed, " and "), firstMisfit, 1e-5);
    ASSERT_EQ(faintMisfit < firstMisfit, c.faintKept) << faintMisfit << " against " << firstMisfit;
    EXPECT_EQ(trace.count("the first estimate keeping a faint path kept"), c.faintKept ? 1 : 0);
    // Kept, its result lies closer to the sharp scene.
    if (c.faintKept) {
        EXPECT_LT(rmsUpToShift(faintPicture, sharp, c.side), rmsUpToShift(firstPicture, sharp, c.side));
    }
    // The run's result, unless the last estimate's weighing replaced it.
    if (trace.count("the faint path's result kept") == 0) {
        EXPECT_LT(largestDifference(result.kernel, c.faintKept ? faintKernel : firstKernel), 1e-6);
        EXPECT_LT(largestDifference(result.picture, c.faintKept ? faintPicture : firstPicture), 1e-5);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RobustLongPath,
    ::testing::Values(LongPathCase{"short_loop", restingLoopPath, 45, 240, 0.01f, false, false},
                      LongPathCase{"long_loop_faint_kept", restingLoopPath, 55, 240, 0.0f, true, true},
                      LongPathCase{"long_loop_alike", restingLoopPath, 55, 320, 0.0f, true, false}),
    [](const ::testing::TestParamInfo<LongPathCase>& info) { return std::string(info.param.name); });

}  // namespace
