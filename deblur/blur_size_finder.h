#pragma once

#include <cmath>

// Finds the blur size of a picture from the picture itself. A pre-pass
// estimates a generous kernel on a half-size copy; the extent of the parts
// of that kernel holding most of its mass, doubled and given a small margin,
// is the size. The kernel at that size is estimated on the picture itself;
// when it still leans on its border, one more estimation at a larger size
// follows. The estimation is the caller's, so every method searches the
// same way.

#include <functional>

#include "imgproc/image.h"

// Estimates a kernel of blurHeight x blurWidth (sides raised to odd) from a
// picture; the method's own estimation.
using KernelEstimation = std::function<Image(const Image& picture, int blurHeight, int blurWidth)>;

// The numbers of the search; the defaults were calibrated on two sets of
// camera-shake pictures (bench/auto_eval).
struct BlurSizeSearch {
    int prepassSide = 61;          // largest blur side of the pre-pass, on the half-size copy
    double supportLevel = 0.05;    // support: samples above this share of the peak
    double minPartShare = 0.10;    // parts of the support holding less mass are ignored
    // full-size extent = factor * (2 * half-size extent + 1). The pre-pass
    // measures a long blur short more often than a short one (its faint ends
    // fall below the support level), so the margin grows with the extent:
    // a factor above 1 on top of the fixed margin.
    double extentFactor = 1.15;
    int margin = 4;                // pixels added to each side (both ends together)
    // One side for both directions, the larger: the pre-pass often finds a
    // path's short side too short, and a cut kernel costs more than a loose one.
    bool square = true;
    // A pre-pass kernel many times larger than a short blur may come out as
    // the path in a haze of specks over much of its box, joined to the path
    // at the support level. When its positive samples cover more than
    // hazyFill of the box, only support samples whose window of
    // (2 hazyRadius + 1)^2 samples holds more than hazyDensity times the mass
    // of the median window count.
    double hazyFill = 0.25;
    double hazyDensity = 5.0;
    int hazyRadius = 2;
    double regrowBorderShare = 0.10;  // border share of the kernel that asks for a larger size
    double regrowFactor = 1.35;    // the larger size, relative to the first
    // A pre-pass kernel many times larger than a short blur spreads over its
    // box, and the size found is far too large. A smaller size is tried when
    // the found one is at least shrinkFrom: first on the half-size copy (a
    // kernel of about half the smaller size, cheap), then, when that one
    // leaves its band nearly empty, on the picture. The picture's kernel at
    // the smaller size is kept when it too leaves its band nearly empty and
    // spreads over most of its box: a kernel cut short of a long blur fails
    // to a compact blot instead.
    double shrinkFactor = 0.0;     // the smaller size relative to the found one; 0: never tried
    int shrinkFrom = 31;
    double shrinkGateShare = 0.04;  // border share of the half copy's kernel
    double shrinkKeepShare = 0.04;  // border share of the picture's kernel
    double shrinkKeepExtent = 0.9;  // its support's extent relative to its side
    // A pre-pass kernel whose extent asks for the largest side or more
    // spreads over most of its box, most often because the scene's long
    // edges, not the blur, drew it. With a factor above 0 the kernel is
    // estimated first at that factor of the largest side, and at the
    // largest side only when that kernel leans on its border
    // (regrowBorderShare): the blur may then be as long as the pre-pass
    // read it.
    double beyondFactor = 0.0;
};

// What the search chose.
struct BlurSizeChoice {
    int height = 0;  // the size the kernel below has (odd sides)
    int width = 0;
    // The size its estimation was asked for; a method that grows its own cut
    // returns a larger kernel.
    int askedHeight = 0;
    int askedWidth = 0;
    int prepassSide = 0;    // the pre-pass kernel's side on the half-size copy (0: no pre-pass)
    int prepassHeight = 0;  // the extent the pre-pass found, in full-size pixels
    int prepassWidth = 0;
    int estimations = 0;    // estimations on the picture itself (1 to 3)
    int checks = 0;         // estimations on the half-size copy besides the pre-pass (0 or 1)
    bool shrunk = false;    // the smaller size was kept
    bool belowLargest = false;  // estimated at beyondFactor of the largest side, and kept
    Image kernel;           // the kernel estimated at the chosen size
};

namespace blur_size_finder {
// Smallest side the search chooses.
constexpr int kMinSide = 7;
// Largest odd side, up to blur_limits::kMaxSide, that a picture of height x
// width can be estimated with in both directions; 0 when none from kMinSide.
int largestSide(int height, int width);
// The picture at half size: each sample the mean of a 2 x 2 block (a last odd
// row or column is dropped).
Image halfSize(const Image& picture);
// Longest side of the half-size copies that the search and the kernel
// diagnostics estimate on. The copy of a large photograph is cut to its
// busiest window of this side: a million samples hold edges enough to show
// a blur's extent, and the estimation there costs a fraction of one on the
// whole copy.
constexpr int kMaxCopySide = 1024;
// The window of at most maxSide x maxSide samples, its corner on a grid of 32,
// whose samples differ most from their right and lower neighbours (summed
// over the channels): the part of the picture with the most edges. A picture
// that fits comes back as it is.
Image busiestWindow(Image picture, int maxSide);
// Where busiestWindow cuts its window: the top row and left column.
void busiestWindowCorner(const Image& picture, int maxSide, int& top, int& left);
// The half-size copy, cut to its busiest window of kMaxCopySide.
Image reducedCopy(const Image& picture);
// How well a result explains its input: the result blurred again with the
// kernel against the input, and the input blurred with the kernel against
// itself (how much the kernel blurs at all), both as root mean squares over
// the grey samples (the mean of the channels) at least `border` samples from
// the edges. On a large picture only the input's busiest window of
// kMaxCopySide (and the same window of the result) is measured, less the
// few rows and columns at its bottom and right that make its transforms
// fast. A kernel that is right leaves a residual well below the blurring; a
// failed estimate leaves one of the blurring's order or above.
struct ReblurFit {
    double residual = 0.0;
    double blurring = 0.0;
    // residual / blurring; 0 when the kernel hardly blurs (a blurring below
    // 1e-4 of the grey scale is the transforms' rounding).
    double misfit() const { return blurring > 1e-4 ? residual / blurring : 0.0; }
    // The input's noise in the same window (Immerkaer's estimate on its
    // grey): a result that explains the picture still misses the noisy input
    // by about this much.
    double noise = 0.0;
    // The part of the residual that the noise does not explain:
    // sqrt(residual^2 - noise^2), 0 when the residual is within the noise.
    double unexplained() const {
        const double excess = residual * residual - noise * noise;
        return excess > 0.0 ? std::sqrt(excess) : 0.0;
    }
    // unexplained() / blurring; 0 when the kernel hardly blurs.
    double unexplainedMisfit() const { return blurring > 1e-4 ? unexplained() / blurring : 0.0; }
};
ReblurFit reblurFit(const Image& result, const Image& kernel, const Image& input, int border);
// A fit's border for Robust's results: the kernel's side, less where that
// would leave an interior below kMinFitInterior samples across the measured
// window (never below half the side). Away from the edges by a 109-sample
// side, a 240-sample picture of a few flat objects keeps 22 samples, where
// the blurring is about the noise: a result 5.6 dB below its input read as
// explained by the noise (unexplained misfit 0.00) and was kept. 128 leaves
// the shake set's 290-sample pictures their kernel's side up to 81 (right
// sizes up to 75).
constexpr int kMinFitInterior = 128;
int fitBorder(const Image& input, int side);
// The same at two borders from one blurring again: `fit` at `border`,
// `other` at `otherBorder`, as two calls of reblurFit would give them (a
// result weighed away from the edges by another kernel's side, then
// measured by its own).
void reblurFits(const Image& result, const Image& kernel, const Image& input, int border, int otherBorder,
                ReblurFit& fit, ReblurFit& other);
// Height and width of the bounding box of the kernel's support parts (8-connected
// samples above supportLevel * peak) that hold at least minPartShare of the
// positive mass each; 0 x 0 for a kernel without mass.
void supportExtent(const Image& kernel, double supportLevel, double minPartShare, int& height, int& width);
// The kernel with its haze taken out: when positive samples cover more than
// `fill` of the box, every sample whose window of (2 radius + 1)^2 samples
// (cut at the box) holds at most `density` times the mass of the median
// window is set to 0. A kernel with fewer positive samples comes back as it is.
Image withoutHaze(const Image& kernel, double fill, double density, int radius);
}  // namespace blur_size_finder

namespace blur_size_finder {
// With Auto, a result whose ReblurFit::misfit is above this has probably come
// from a failed estimate: the kernel is estimated once more at kSmallerFactor
// of its side, and the result that blurs back closer to the input is kept
// (Robust; Standard weighs the misfit with the noise left out, below).
// On the shake and Levin sets (bench/auto_eval, Standard) the results Auto
// kept at the size it found measured up to 0.45 (Levin's up to 0.36); those
// above 0.5 came from estimates at sizes up to five times the blur's box, or
// from long blurs Standard fails on at any size, and gave 0.51 to 2.1.
constexpr double kRetryMisfit = 0.5;
constexpr double kSmallerFactor = 0.7;
// Standard's smaller sizes after the size found. Its first try follows a
// result whose unexplained misfit (ReblurFit::unexplainedMisfit, the noise
// left out) is above kRetryUnexplained: a noisy picture misses its input
// by the noise whatever the kernel, and the plain misfit read that as a
// failed estimate (the rocket picture with blur 3 found at 53 for a 41 x 38
// box: plain 0.62, unexplained 0.48). A second try, at kSmallerAgainFactor
// of the kept smaller side, follows when that result still misses its input
// by more than kRetryAgainUnexplained of what its kernel blurs. On the
// four shake sets of bench/auto_eval (144 pictures) the results kept after
// the first try missed by 0.08 to 0.79, but for a picture whose edges run
// mostly one way, lowered from 121 to 73 for paths of 23 to 30 px (0.98 to
// 1.93), and for long paths (60 to 70 px) lowered to 65 to 73 (0.81 to
// 0.89, and 1.38). The second step is as long as the first try's from a
// result above kFarOffUnexplained (kFarOffFactor): the five short
// paths ended 5.7 to 14.2 dB below their right size at 73 or, with a step
// of 0.85, at 63, and 2.5 to 4.6 dB below it at 45; the long paths gained
// 0.8 to 10 dB at 39 to 45, below their boxes (Standard's estimate of such
// a path fails at any size, and a smaller kernel does the least harm).
// The highest kept result measured 0.79 and the lowest that gained 0.81:
// for a result that close to the limit another thread count's rounding
// may choose the step (kNearFactor just under the limit).
constexpr double kRetryUnexplained = 0.5;
constexpr double kRetryAgainUnexplained = 0.8;
constexpr int kMaxSmallerTries = 2;
// A result that misses its input by more than its kernel blurs it
// (unexplained misfit above kFarOffUnexplained) before any try comes from
// a size far beyond the blur: its first try goes to kFarOffFactor of the
// side instead of kSmallerFactor. On the shake set (bench/auto_eval) eight
// results did so (1.05 to 2.05), at sizes 1.3 to 5.3 times the blur's box;
// with tries at 0.7, four of them went on to a second try (121 -> 85 -> 73
// three times, 75 -> 53 -> 45), which one try at 0.6 reaches directly (73,
// 45), so the longer step saves an estimation there.
constexpr double kFarOffUnexplained = 1.0;
constexpr double kFarOffFactor = 0.6;
constexpr double kSmallerAgainFactor = kFarOffFactor;
// A result just under either limit, its unexplained misfit above
// kNearRetryUnexplained before any try or above kNearAgainUnexplained
// after a kept one, is tried at kNearFactor of its side: it may come from
// an estimate that failed at its size, but a full step would often take
// the kernel below the path. On the shake set (bench/auto_eval) four
// results lay there: 0.485 (53 for a 41 x 38 path), 0.495 (43 for 23 x
// 13), 0.499 (59 for 41 x 38) and 0.767 after a try (73 for 34 x 50); at
// 0.8 of their sides they gained 1.5 to 6.3 dB and stayed above their
// boxes, where steps of 0.7 and 0.6 took two of them below (37 and 45).
// The shake set's other first results measured up to 0.42 or above 0.5,
// its other results after a try up to 0.74 or 0.98; Levin's stay below
// both limits.
constexpr double kNearRetryUnexplained = 0.45;
constexpr double kNearAgainUnexplained = 0.75;
constexpr double kNearFactor = 0.8;
// A result that explains its input (unexplained misfit up to
// kNearRetryUnexplained) from a kernel in pieces, more than kScatteredTryShare
// of its mass outside its largest connected part (KernelDiagnostics::
// scatterShare), is tried once at kScatteredFactor of the side. Standard's
// estimate fails now and then at one size and not at its neighbours, and
// such a failure's result can still blur back about as well as a right one
// (on the shake set: 49 for an 18 x 31 path, 18.7 dB against 28.0 at 45;
// 63 for a 34 x 50 path, 19.5 against 25.9 at 57; unexplained misfits 0.42
// and 0.20, scatter 0.30 and 0.29 where their neighbours' kernels had 0.05
// to 0.25). A camera path is one stroke, so mass apart from it is a sign
// of such a failure; the smaller side is kept on the same terms as the
// others (its result blurs back closer to the input).
constexpr double kScatteredTryShare = 0.25;
constexpr double kScatteredFactor = 0.9;
// The side Standard tries next after a result of a kernel of `side` that
// blurs back as `fit`, the kernel's scatter share `scatterShare`, when
// `tried` smaller sides were kept before it (0 for the size found); 0 when
// none is tried: the result explains its input well enough and its kernel
// is in one piece, kMaxSmallerTries are used up, or the side is kMinSide
// already (a smaller side below kMinSide is raised to it).
int smallerSideToTry(int side, const ReblurFit& fit, int tried, double scatterShare = 0.0);
// Robust's larger size after the size found. A long path that the search's
// pre-pass found short (its faint part below the support level) can come
// out at that size as a compact blot with a faint tail, accepted by every
// check: the dense parts' side (denseSide, samples above a fifth of the
// peak) is a small part of the support's extent (samples above
// kernel_diagnostics::kSupportLevel). On the shake and Levin sets
// (bench/auto_eval) the kernels Robust kept with Auto had a dense side of at
// least 0.67 of their extent but two, both of a 34 x 50 path found at 37 and
// 41 (0.32 and 0.38); on the held-out shake set the four below 0.5 were all
// below their path's box. Below kBlotDenseShare the kernel is estimated once
// more at kLargerFactor times the size asked.
constexpr double kBlotDenseShare = 0.5;
constexpr double kLargerFactor = 1.4;
// The side to estimate again at for a kernel estimated at `asked`: 0 unless
// the kernel is such a blot.
int largerSideToTry(const Image& kernel, int asked);
// The larger kernel is kept only when its mass spreads further along its
// main direction (kernel_diagnostics::mainSpread) than the first's by more
// than kLargerSpreadGrowth: the path was cut and now shows more of its
// length. Whether the result blurs back closer does not tell: a blot's
// result blurred again with it misses the input by less than the whole
// path's does (0.0070 against 0.0076 for the 34 x 50 path above, which the
// larger kernel took from 15.5 to 20.2 dB); a larger estimate that is a blot
// again, or more compact than the first, leaves the result as it was.
constexpr double kLargerSpreadGrowth = 1.2;
bool largerKernelReachesFurther(const Image& first, const Image& larger);
// Whether Robust's result at the side retried after two refusals
// (retrySide) blurs back as badly as a failed estimate's: its misfit with
// the noise left out above kRetryUnexplained. The plain misfit would count
// the noise: a right kernel's result on a picture with noise of 0.02 misses
// its input by 0.67 to 0.73 of what the kernel blurs, 0.23 to 0.28 without
// the noise. (On the shake, held-out shake and Levin sets both measures
// refuse the same results.)
bool retriedResultFails(const ReblurFit& fit);
// With Robust, a result accepted with an unexplained misfit
// (ReblurFit::unexplainedMisfit) above this is doubtful and is weighed against
// an estimate with padded levels (EstimatorOptions::paddedLevels).
// On the Levin set Robust's results measured 0.05 to 0.15, on shake sets
// with noise of 0.01 0.05 to 0.39. The noise's part is left out: there a
// right kernel's result measured a plain misfit (residual / blurring) of up
// to 0.55, which told how noisy a picture was more than how wrong its
// kernel. Runs that differ only in the transforms' rounding moved the
// unexplained misfit by 7 % (median; 13 % for three results in four), so
// the limit keeps a fifth above the Levin set's highest.
constexpr double kDoubtfulMisfit = 0.18;
// The padded levels' result is kept when its unexplained residual is below
// this share of the first's: closer by less than that rounding moves the
// measure, the two are taken as equal and the first is kept.
constexpr double kClearlyCloser = 0.9;
// Whether a result weighed against the one kept so far replaces it, from
// a measure of how far each misses the input (Robust's weighings: the
// unexplained residual, ReblurFit::unexplained; between its two held
// estimates the unexplained misfit): below kClearlyCloser of the first's,
// or with `even` (neither result is the one to keep unless beaten, as
// between the two held estimates, padded and not) below the first's at
// all. Equal measures keep the first.
bool replacesResult(double firstUnexplained, double secondUnexplained, bool even);
}  // namespace blur_size_finder

// Chooses the blur size of `picture` (1 or 3 channels) and estimates its
// kernel with `estimate`. The sides stay from kMinSide to largestSide of the
// picture; a picture too small even for kMinSide gives kMinSide and whatever
// `estimate` makes of it.
BlurSizeChoice findBlurSize(const Image& picture, const KernelEstimation& estimate,
                            const BlurSizeSearch& search = BlurSizeSearch());
