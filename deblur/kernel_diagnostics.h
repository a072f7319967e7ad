#pragma once

#include <string>
#include <vector>

#include "deblur/blur_size_finder.h"
#include "deblur/pipeline.h"
#include "imgproc/image.h"

// What an estimated kernel says about itself, measured after estimation. Each
// measure is a share of the kernel's total positive mass.
namespace kernel_diagnostics {
// Width of the outer band of the kernel's box: two samples, one on sides
// below 9. A blur size that fits is the blur's extent plus a few samples, so
// a kernel that fits leaves that band nearly empty whatever its side; a band
// growing with the side would take in the ends of a long blur that fits.
int borderBand(int side);
// Kernels with a side below this have too little inside to tell a cut-off
// blur from one that just fits: they are never flagged as too small.
constexpr int kMinTooSmallSide = 7;
// A sample belongs to the kernel's support when it is above this share of
// the largest sample; smaller ones are the solve's noise floor.
constexpr double kSupportLevel = 0.05;
// Thresholds that turn the measures into warnings, set on estimated kernels
// of camera-shake pictures at their right size and at half of it
// (bench/auto_eval): at 0.08 the border share flags about 6 % of the kernels
// at the right size and about 60 % at half size.
constexpr double kTooSmallBorderShare = 0.08;
constexpr double kScatteredShare = 0.35;
// A haze: a support over more than kHazySupportShare of the box, most of it
// faint (its median below kHazyMedianLevel of the peak). The haze joins the
// path into one part, so the scatter share misses it. Estimates that failed
// on long noisy shake came out so (supports of 0.46 to 0.70 of the box,
// medians 0.09 to 0.19). Of the kernels that went on to restore their
// picture on the shake and Levin sets, all but one covered at most 0.39 of
// their box; that one (Standard's on a short shake: 0.54, +3.7 dB) is
// flagged. A smooth blob's median is a fifth of its peak or more (a
// Gaussian's 0.22).
constexpr double kHazySupportShare = 0.45;
constexpr double kHazyMedianLevel = 0.2;
constexpr double kDotShare = 0.85;  // mass within the 3 x 3 samples around the peak
// The kernel of a long blur estimated too small often fails without leaning on
// its band: the estimate spreads thinly over the box instead. A second
// kernel, estimated on the half-size copy (where the blur is half as long)
// in a box 1.5 times as wide as the asked one, settles it: a blur that fits
// the asked box leaves that wider one's band empty, one twice as long leans
// on it. Set on the same kernels as the thresholds above: the kernels of
// blurs that fit their box gave at most about 0.05 (runs differ by a hundredth
// or two), most half-size kernels the border share alone missed gave more.
constexpr double kWideBorderShare = 0.06;
// The second kernel is estimated only when the first one has more than this
// share in its band (and at most kCutBorderShare): kernels leaving
// their band practically empty fit and cost nothing more.
constexpr double kWideCheckBorderShare = 0.01;
// The second kernel is estimated only on a half copy whose shorter side is at
// least this many times the second kernel's longer side.
constexpr int kWideCheckPictureFactor = 3;
// A kernel that leans on its band only a little is not always cut off:
// Robust's estimate of a blur that fits with a margin of two samples or so
// may lie off centre against one side of its box (a shake path of 18 x 31 in
// 35: band shares of 0.095 and 0.104, nearly all of it on one side). Up to
// this band share the flag of kTooSmallBorderShare is settled on the half
// copy as below: it is dropped when the wider kernel leaves its band empty
// and the kernel twice as wide does not reach beyond the first one; when
// either cannot be estimated the band share decides. Above it the kernel is
// cut off: on the shake set the one right-size kernel above 0.15 was one
// the estimate failed on anyway (a streak in the scene), and of the kernels
// at half the right size that leaned on their band, 39 of both methods, 27
// held more than 0.15 there (from 0.08 to 0.82).
constexpr double kCutBorderShare = 0.15;
// Side of the second kernel on the half-size copy for a kernel side: three
// quarters of it, raised to odd.
int wideCheckSide(int side);
// A long blur cut off by the asked box often fails the 1.5 times wider box
// as well (a blur twice as long does not fit it either), again without
// leaning on its band. When the second kernel leaves the question open, a
// third one is estimated on the half-size copy at the asked side itself:
// twice as wide as the asked box in the picture's pixels, so it holds a blur
// up to twice as long. The extent of its main parts (samples above
// kExtentLevel of the peak, parts of at least kExtentPartShare of the mass),
// doubled, against the same extent of the picture's own kernel: about 1 for
// a blur that fits the asked box (both kernels show all of it), about 2 for
// one twice as long (the picture's kernel shows as much as its box holds).
// A tenth of the peak, not the support level: at a twentieth the faint
// specks around an estimate join its extent. The extent follows a faint tail
// as far as it reaches, so the mass's spread must say the same: the
// standard deviation of the support's mass along its main direction, doubled,
// against the first kernel's (again about 1 for a fit and up to 2 for a
// blur twice as long). The kernel is flagged when the extent ratio is above
// kTwiceWideExtentRatio, halfway between 1 and 2, and the spread ratio above
// kTwiceWideSpreadRatio. Standard's estimate of a short blur in a box much
// larger than it often spreads thin tails over the box (a drawn scene
// blurred along 15 pixels and run at 21: extent ratio 1.7, spread ratio
// 1.36). On the shake and Levin sets (bench/auto_eval, both methods) the
// kernels at half the right size that came this far gave extent ratios of
// 1.55 to 2.3 and spread ratios of 1.45 to 2.3; the kernels at the right
// size extent ratios up to 1.38 but for one (1.64, a faint tail, spread
// 0.83) and spread ratios above 1.4 only with extent ratios below 1.2.
constexpr double kExtentLevel = 0.1;
constexpr double kExtentPartShare = 0.1;
constexpr double kTwiceWideExtentRatio = 1.5;
constexpr double kTwiceWideSpreadRatio = 1.4;
// The doubled extent of the third kernel over the extent of the first, both
// measured as above (the longer side of the parts' bounding box); -1 when
// either has no part that counts.
double extentRatio(const Image& kernel, const Image& twiceWide);
// The standard deviation of a kernel's mass above kSupportLevel of its peak
// along the direction in which it is largest (the square root of the larger
// eigenvalue of the mass's covariance), in samples; 0 for a kernel without
// mass or of a single sample.
double mainSpread(const Image& kernel);
// 2 x mainSpread(twiceWide) / mainSpread(kernel); -1 when either is 0.
double spreadRatio(const Image& kernel, const Image& twiceWide);
}  // namespace kernel_diagnostics

// The 8-connected parts of a 1-channel kernel's samples above `level`, each
// as the indices of its samples, in the order of their first sample.
std::vector<std::vector<int>> kernelParts(const Image& kernel, double level);

// Measures a 1-channel kernel. A kernel without positive mass gives all zeros
// and no flag set.
KernelDiagnostics diagnoseKernel(const Image& kernel);

// When the cheap measures leave it open whether `kernel`, estimated from
// `picture` with `estimate`, is cut off (see kWideCheckBorderShare and
// kCutBorderShare), estimates the wider kernel on the half-size copy
// (blur_size_finder::reducedCopy), sets wideBorderShare and raises
// mayBeTooSmall when that kernel leans on its band. When it does not,
// estimates the kernel twice as wide on the same copy
// (kTwiceWideExtentRatio), sets wideExtentRatio and wideSpreadRatio and
// raises mayBeTooSmall when that kernel reaches well beyond the first one by
// both measures, and lowers a flag of the band share when it does not. Each
// of the two runs only on a copy at least kWideCheckPictureFactor times its
// side. Changes nothing else; costs one or two estimations on a quarter of the
// picture, at most kMaxCopySide square, when it runs.
void checkOnHalfCopy(const Image& picture, const Image& kernel, const KernelEstimation& estimate,
                     KernelDiagnostics& diagnostics);

// Whether the Robust method refuses a kernel that its estimation found: one
// flagged scattered (in pieces or a haze) whose largest sample holds less
// than kThinPeakShare of the mass (a long path in a haze of pieces). On long,
// noisy synthetic shake such kernels left the picture worse than its input in
// 5 of 6 cases; on the real captures no kernel this thin was also scattered.
constexpr double kThinPeakShare = 0.01;
// It also refuses one whose estimate in its wider window held more than
// kOutsideCutShare of its mass outside the size asked (outsideShare): the
// blur is longer than that size, or the estimate is a haze. Right kernels
// left at most 0.25 outside (real captures, clean and with added noise, and
// synthetic shake); on the shake set the kernels above 0.3 either were
// refused already or left the picture worse than its input, but for one
// that gained 1.2 dB.
constexpr double kOutsideCutShare = 0.3;
// That limit is for a window 1.5 times the size asked (kWideWindowFactor);
// for a window `factor` times the size it holds the mass outside the cut to
// the same density over the ring outside the cut: the limit times
// (factor^2 - 1) / (1.5^2 - 1). A window 1.25 times the size gets 0.135.
double outsideCutLimit(double factor);
bool robustDistrusts(const KernelDiagnostics& diagnostics, double outsideShare = 0.0,
                     double outsideLimit = kOutsideCutShare);

// Robust also refuses a result at a size asked for that the picture holds
// poorly and that explains it badly: its gradients run mostly one way
// (gradientBalance below kOneWayBalance), the picture's noise is more than
// kFaintBlurNoise of what the kernel blurs (ReblurFit::noise against
// ReblurFit::blurring), and after the weighings against the other estimates
// it still leaves more than kUntrustedMisfit of that blurring unexplained by
// the noise (ReblurFit::unexplainedMisfit). Where nearly all edges run one
// way the picture hardly pins the kernel along them, and where they are
// faint against the noise it pins it less still: the estimate spreads
// there, and a result that explains the picture that badly is not a rough
// right kernel's. On the shake sets with other camera paths such results
// came from a scene of long vertical structures in a dark noisy sky
// (unexplained misfits 0.31 to 0.34, balances 0.08 to 0.38, noise 0.58 to
// 0.62 of the blurring) and each ended 0.4 to 0.8 dB below its input; the
// results kept there left at most 0.23 unexplained (that one 0.5 dB above
// its input), on the shake set at most 0.19. No one of the three alone is
// proof: drawn scenes of flat patches gave results closer to the sharp
// scene than their input that left 0.32 to 0.34 unexplained, one with a
// balance of 0.26 and hardly any noise, one with noise of half its blurring
// and a balance of 0.60; a photograph restored by 3.2 dB left 0.31
// unexplained at a balance of 0.49 and noise of a tenth of its blurring.
constexpr double kUntrustedMisfit = 0.27;
constexpr double kOneWayBalance = 0.5;
constexpr double kFaintBlurNoise = 0.3;
// The smaller over the larger eigenvalue of the sums of the grey samples'
// (the mean of the channels) gradient products (forward differences) at
// least `border` samples from the edges: 1 when the gradients run every way
// alike, near 0 when they all run one way. 1 for a flat picture or one too
// small for the border.
double gradientBalance(const Image& picture, int border);
bool robustDistrustsResult(const blur_size_finder::ReblurFit& fit, double balance);

// With Auto Robust also refuses a kernel whose support covers more than
// kernel_diagnostics::kHazySupportShare of its box, however bright the
// haze is (the scattered flag asks for a faint one). Of the kernels Robust
// accepted with Auto on the shake set, a held-out shake set and the Levin
// set (bench/auto_eval), all covered at most 0.31 of their box but two, both
// on a scene with a long straight structure whose true blur Robust refuses
// at the right size: 0.59 and 0.73 of the box, a flat haze (medians 0.20
// and 0.28 of the peak, peaks 0.0007 and 0.0009) that took the pictures 9.7
// and 7.7 dB below their input. The search's size is a guess that can be
// several times the blur there; at a size asked for the user chose it and
// the rule is not applied.
bool robustAutoDistrusts(const KernelDiagnostics& diagnostics);

// With Auto, when Robust has refused the kernel at the size the search asked
// for twice (the first estimate and the one with padded levels), that size
// was most often too large: the blur's path holds together in the kernel's
// dense middle while a haze of faint specks fills the rest of the box and
// thins its peak, which is what is refused. The kernel is estimated once
// more at a smaller side. The dense parts (8-connected samples above
// kDenseLevel of the peak, parts of at least kDensePartShare of the mass)
// of the refused kernels of the shake set spanned a short blur in a box 1.5
// to 2 times its length about whole (38 to 44 samples for a 41 x 38 path),
// but only a piece of a long one (20 to 46 for paths of 61 and 70), so
// their side, plus kDenseMargin, is held between kRetryLeast and kRetryMost
// of the asked side: within that range it chooses how far to shrink.
// Below it a long blur is cut off (from 0.7 on, a 61-px path was estimated
// at 57, below its box), above it a short one keeps its haze (at 0.85, 55
// and 57 for the 41 x 38 path: refused, or about 3 dB below the right size).
constexpr double kDenseLevel = 0.2;
constexpr double kDensePartShare = 0.1;
constexpr int kDenseMargin = 4;
constexpr double kRetryLeast = 0.75;
constexpr double kRetryMost = 0.85;
// The longer side of the bounding box of the kernel's dense parts plus
// kDenseMargin; 0 for a kernel without mass.
int denseSide(const Image& kernel);
// The side to estimate again at after the refusals: `dense` (the largest
// denseSide of the refused kernels) held between kRetryLeast and kRetryMost
// of `asked`, each end rounded and raised to odd; 0 when that is not below
// `asked` or is below blur_size_finder::kMinSide.
int retrySide(int dense, int asked);
// With Auto, when Robust has refused the kernels at retrySide's side too:
// the side to estimate at once more, the denseSide of the held estimate
// refused at the size found (its finest levels held to the coarser levels'
// support, which keeps a short path together where the other estimates
// spread it into a haze over a much too large box), raised to odd. 0 when
// that is not below kRetryLeast of `tried` (retrySide's side) or is below
// blur_size_finder::kMinSide, and when there is no dense part. The bound is
// on the side tried, not on the size found where retrySide's range starts,
// so a dense side between the two is tried at neither step: a last try is
// for a path much shorter than both. On the shake set this took a 23 x 13 path found at 109,
// whose kernels were refused there and at 83, to 35 (the held estimate's
// dense side 34), where its kernel was accepted (+1.5 dB against the
// unchanged input); the smallest dense side of all the refused kernels
// went below the box of long paths on other shake sets (33 for a 70 x 46
// path, 15 for a 13 x 60 one).
int lastRetrySide(int heldDense, int tried);

// The warnings for the flags that are set, as sentences for the user, in the
// order too small, scattered, dot.
std::vector<std::string> kernelWarnings(const KernelDiagnostics& diagnostics);
