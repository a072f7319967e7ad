#include "deblur/kernel_estimator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "deblur/engine_choice.h"
#include "deblur/kernel_cleanup.h"
#include "deblur/deconvolver.h"
#include "deblur/pipeline.h"
#include "deblur/robust_support.h"
#include "deblur/trace.h"
#include "imgproc/colour.h"
#include "imgproc/fft_tuning.h"
#include "imgproc/parallel.h"
#include "imgproc/resample.h"
#include "imgproc/spatial.h"

namespace {

// Luma weights of the grey picture the estimation works on.
constexpr double kRedWeight = 0.2989;
constexpr double kGreenWeight = 0.587;
constexpr double kBlueWeight = 0.114;

// Schedule of the edge prediction within a level.
constexpr float kStartSmoothSigma = 1.8f;
constexpr float kStartShockStep = 1.0f;
constexpr float kStartShockScale = 1.0f;
constexpr int kShockIterations = 1;
constexpr float kUnsetMagnitudeThreshold = -1.0f;
constexpr float kUnsetUsefulnessThreshold = -100.0f;
constexpr float kSmoothingDecay = 0.9f;
constexpr float kMagnitudeDecay = 0.9f;
constexpr float kUsefulnessDecay = 0.7f;
// From this iteration on the usefulness mask is dropped.
constexpr int kLastMaskedIteration = 3;

// The optional additions: islands lighter than this share of the kernel's
// mass are dropped, samples up to kIslandReach apart in rows and columns
// counting as one island (a faint path breaks into pieces a pixel or two
// apart and must stay whole); the kernel weight grows by (noise /
// reference)^2; the window is this much larger than asked.
constexpr double kIslandShare = 0.05;
constexpr int kIslandReach = 3;
// Before that, 8-connected specks lighter than this share go: a noisy solve
// leaves a haze of them that would otherwise join the path across the gaps
// (twice as much also takes the faint tail of a fast stroke).
constexpr double kSpeckShare = 0.0075;
// The final solve restores the picture with this many times the
// deconvolution's total-variation weight (a flatter picture whose edges
// carry the kernel). Its kernel weight is kKernelWeight (kFinalBaseShare +
// kFinalNoiseShare (noise / reference)^2): the whole picture's gradients
// weigh more than the predicted edges, so a clean picture needs only a
// quarter of the estimation's weight, but on a noisy one that low a weight
// scatters a long kernel into a haze, so the noise part counts more.
constexpr float kFinalLatentFactor = 5.0f;
constexpr double kFinalBaseShare = 0.25;
constexpr double kFinalNoiseShare = 2.5;
// Conjugate-gradient steps that carry the final kernel from its Fourier
// solve to the best kernel of its window on the samples whose blur stays
// inside the picture (the Fourier solve wraps the picture round at its edges
// and lets the kernel spread beyond its window). On the shake set's 352-px
// pictures, where a 75-px blur reaches over a fifth of the picture from each
// edge, it added 0.02 to 0.37 dB to each kernel's mean gain; 5 steps gave
// most of it, 40 no more than 20.
constexpr int kFinalInsideSteps = 20;
constexpr double kNoiseReference = 0.01;
// A kernel cut to its extent keeps this many samples more (both ends
// together), as a blur size asked for leaves room around the blur; but the
// cut grows by a fifth at most: on a noisy picture the haze around a long
// kernel joins its island, and a much larger cut keeps the haze.
constexpr int kSupportMargin = 8;
constexpr double kSupportGrowth = 1.2;

// A kernel side of a level is never below this.
constexpr int kMinKernelSide = 3;

// Grey value of one pixel: pow in double precision, luma sum in double.
inline float greyPower(float s, float exponent) { return float(std::pow(double(s), double(exponent))); }

// The same with exponent 1, which pow returns unchanged (also -0, infinities and NaN).
inline float greyPowerOne(float s, float) { return s; }

template <float (*power)(float, float)>
void greyPictureWith(const Image& in, float exponent, Image& g) {
    const int64_t n = int64_t(in.width) * in.height;
    if (in.channels < 3) {
        const int stride = std::max(in.channels, 1);
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
        for (int64_t i = 0; i < n; ++i) {
            float v = power(in.data[i * stride], exponent);
            if (v > 1.0f) v = 1.0f;
            g.data[i] = v;
        }
    } else {
        const int stride = in.channels;
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
        for (int64_t i = 0; i < n; ++i) {
            const float* p = in.data + i * stride;
            const float r = power(p[0], exponent);
            const float gr = power(p[1], exponent);
            const float b = power(p[2], exponent);
            float v = float(kRedWeight * double(r) + kGreenWeight * double(gr) + kBlueWeight * double(b));
            if (v > 1.0f) v = 1.0f;
            g.data[i] = v;
        }
    }
}

void greyPicture(const Image& in, float exponent, Image& grey) {
    Image g(in.height, in.width, 1);
    if (exponent == 1.0f)
        greyPictureWith<greyPowerOne>(in, exponent, g);
    else
        greyPictureWith<greyPower>(in, exponent, g);
    grey = std::move(g);
}

robust::Plane planeFrom(const Image& kernel) {
    robust::Plane p(kernel.height, kernel.width);
    std::copy(kernel.data, kernel.data + int64_t(kernel.height) * kernel.width, p.v.begin());
    return p;
}

Image imageFrom(const robust::Plane& p) {
    Image out(p.rows, p.cols, 1);
    std::copy(p.v.begin(), p.v.end(), out.data);
    return out;
}

// Zeroes the predicted gradients outside rows [top, top + rows) and columns
// [left, left + cols).
void keepInsideEdges(int top, int left, int rows, int cols, Image& predX, Image& predY) {
    const int w = predX.width;
    for (int r = 0; r < predX.height; ++r) {
        const bool rowInside = r >= top && r < top + rows;
        for (int c = 0; c < w; ++c) {
            if (rowInside && c >= left && c < left + cols) continue;
            predX.data[int64_t(r) * w + c] = 0.0f;
            predY.data[int64_t(r) * w + c] = 0.0f;
        }
    }
}

// Drops every progress value and trace line of a nested solve.
class QuietObserver : public RunObserver {};

void fillDelta(Image& kernel) {
    const int64_t n = int64_t(kernel.width) * kernel.height;
    for (int64_t i = 0; i < n; ++i) kernel.data[i] = 0.0f;
    kernel.data[n / 2] = 1.0f;
}

}  // namespace

KernelEstimator::KernelEstimator(const Image& input_, int blurHeight_, int blurWidth_, int quality_, bool useCpu_,
                                 const EstimatorOptions& options_)
    : input(input_),
      blurHeight(blurHeight_),
      blurWidth(blurWidth_),
      quality(quality_),
      useCpu(useCpu_),
      options(options_),
      requestedHeight(blurHeight_),
      requestedWidth(blurWidth_) {
    if (options.widerWindow) {
        const int h = int(std::lround(blurHeight_ * options_.windowFactor)) | 1;
        const int w = int(std::lround(blurWidth_ * options_.windowFactor)) | 1;
        // Keep the asked size when the wider window does not fit the picture.
        if (canEstimate(input.height, input.width, h, w)) {
            blurHeight = h;
            blurWidth = w;
        } else {
            options.widerWindow = false;
        }
    }
}

KernelEstimator::~KernelEstimator() = default;

int KernelEstimator::levelCountFor(int blurHeight, int blurWidth, float ratio) {
    const unsigned largest = std::max(unsigned(blurHeight), unsigned(blurWidth));
    // ln 3 in double, ln m and ln r rounded to float: m = 3 gives a quotient just
    // above 0 and so two levels.
    const double log3 = std::log(3.0);
    const float logM = float(std::log(double(float(largest))));
    const float logR = float(std::log(double(ratio)));
    return int(std::ceil((log3 - double(logM)) / double(logR) + 1.0));
}

float KernelEstimator::ratioPower(float ratio, int level) {
    float result = 1.0f;
    float factor = ratio;
    for (unsigned bits = unsigned(level); bits != 0; bits >>= 1) {
        if (bits & 1u) result *= factor;
        factor *= factor;
    }
    return result;
}

int KernelEstimator::levelSide(int side, float ratio, int level) {
    return int(std::trunc(float(side) * ratioPower(ratio, level)));
}

int KernelEstimator::kernelSide(int side, float ratio, int level) {
    int k = int(std::ceil(double(float(side) * ratioPower(ratio, level))));
    if (k < kMinKernelSide) k = kMinKernelSide;
    if (k % 2 == 0) ++k;
    return k;
}

int KernelEstimator::iterationCount(int quality, int levelCount, int level) {
    if (level == 0) return 2 * quality + 3;
    const double drop = double((levelCount - level) - 1) / double(levelCount) * double(quality + 3);
    return 2 * quality + 7 - int(std::floor(drop));
}

int KernelEstimator::finestKernelSide(int side) { return kernelSide(side, deblur_constants::kPyramidRatio, 0); }

bool KernelEstimator::canEstimate(int height, int width, int kernelHeight, int kernelWidth) {
    using deblur_constants::kPyramidRatio;
    if (height < kMinLevelSide || width < kMinLevelSide || kernelHeight < 1 || kernelWidth < 1) return false;
    const int levels = levelCountFor(kernelHeight, kernelWidth, kPyramidRatio);
    for (int i = 0; i < levels; ++i) {
        const int h = levelSide(height, kPyramidRatio, i);
        const int w = levelSide(width, kPyramidRatio, i);
        if (h < kMinLevelSide || w < kMinLevelSide) return false;
        // The kernel solve cuts the kernel window out of a level-sized solution.
        if (kernelSide(kernelHeight, kPyramidRatio, i) > h || kernelSide(kernelWidth, kPyramidRatio, i) > w)
            return false;
    }
    return true;
}

void KernelEstimator::setUp(float exponent, float ratio) {
    Image grey;
    greyPicture(input, exponent, grey);
    const int h = grey.height;
    const int w = grey.width;

    levelCount = levelCountFor(blurHeight, blurWidth, ratio);
    imagePyramid.resize(size_t(std::max(levelCount, 0)));
    for (int i = 0; i < levelCount; ++i) {
        if (i == 0)
            grey.copyTo(imagePyramid[0]);
        else
            resize(grey, levelSide(h, ratio, i), levelSide(w, ratio, i), imagePyramid[size_t(i)]);
    }
    for (int i = 0; i < levelCount; ++i)
        kernelPyramid.emplace_back(kernelSide(blurHeight, ratio, i), kernelSide(blurWidth, ratio, i), 1);
}

bool KernelEstimator::pyramidFits() const {
    if (imagePyramid.size() < size_t(levelCount) || kernelPyramid.size() < size_t(levelCount)) return false;
    for (int i = 0; i < levelCount; ++i) {
        const Image& picture = imagePyramid[size_t(i)];
        const Image& kernel = kernelPyramid[size_t(i)];
        if (picture.height < kMinLevelSide || picture.width < kMinLevelSide || kernel.height > picture.height ||
            kernel.width > picture.width)
            return false;
    }
    return true;
}

void KernelEstimator::makeEngine(int rows, int cols) {
    engine.reset();
    engine = makeFFTEngine(useCpu, rows, cols);
}

void KernelEstimator::tuneLevelSizes() const {
    if (!useCpu) return;
    // Measured once the run is over (runDeblur starts the background
    // tuning): the sizes help the next run.
    std::vector<std::pair<int, int>> sizes;
    for (int n = levelCount - 1; n >= 0; --n)
        sizes.emplace_back(imagePyramid[size_t(n)].height, imagePyramid[size_t(n)].width);
    imgproc::queueFFTTuning(sizes, imgproc::kRunTuningSeconds, imgproc::kRunTuningSecondsPerPoint);
}

void KernelEstimator::estimate(float edgeCountFactor, float kernelWeight, float latentWeight,
                               float kernelThreshold) {
    if (levelCount <= 0) return;
    // A picture too small for its pyramid cannot be estimated; leave every
    // level with the kernel that changes nothing rather than read past a level.
    if (!pyramidFits()) {
        for (Image& k : kernelPyramid) fillDelta(k);
        return;
    }

    Image carried;
    for (int n = levelCount - 1; n >= 0; --n) {
        throwIfCancelled();
        traceLine("outer loop: " + std::to_string(n));
        // Only the level's kernel size matters here; the first solve fills it.
        Image kernel(kernelPyramid[size_t(n)].height, kernelPyramid[size_t(n)].width, 1);
        // With paddedLevels the level works on its picture inside a smooth
        // fill; the latent picture carried between levels is the inside part.
        const Image& inside = imagePyramid[size_t(n)];
        const int insideHeight = inside.height;
        const int insideWidth = inside.width;
        const int padTop = options.paddedLevels ? kernel.height : 0;
        const int padLeft = options.paddedLevels ? kernel.width : 0;
        Image paddedPicture;
        if (options.paddedLevels)
            paddedPicture = imageFrom(robust::padSmooth(planeFrom(inside), robust::fastSize(insideHeight + 2 * padTop),
                                                        robust::fastSize(insideWidth + 2 * padLeft), padTop, padLeft));
        const Image& picture = options.paddedLevels ? paddedPicture : inside;
        const int H = picture.height;
        const int W = picture.width;
        const int64_t N = int64_t(W) * H;

        Image latent;
        if (n == levelCount - 1) {
            latent = picture;
        } else if (options.paddedLevels) {
            Image grown;
            resize(carried, insideHeight, insideWidth, grown);
            latent = imageFrom(robust::padSmooth(planeFrom(grown), H, W, padTop, padLeft));
        } else {
            resize(carried, H, W, latent);
        }
        carried.release();

        // Buffers kept from the coarser level have its sizes: only those with
        // room to grow into this one's stay.
        releaseKeptSamples();
        makeEngine(H, W);
        LevelSpectra spectra;
        prepareLevel(picture, spectra);
        const Image usefulness = edgeUsefulness(spectra, kernel.height, kernel.width);
        // The gradients themselves are not needed again, only their spectra.
        spectra.gradX.release();
        spectra.gradY.release();

        const int iterations = iterationCount(quality, levelCount, n);
        PredictionParams params;
        params.blurHeight = blurHeight;
        params.blurWidth = blurWidth;
        params.edgeCountFactor = edgeCountFactor;
        params.smoothSigma = kStartSmoothSigma;
        params.shockStep = kStartShockStep;
        params.shockScale = kStartShockScale;
        params.shockIterations = kShockIterations;
        params.magnitudeThreshold = kUnsetMagnitudeThreshold;
        params.usefulnessThreshold = kUnsetUsefulnessThreshold;

        // The finest levels keep their kernel near the coarser level's.
        Image support;
        if (n < options.supportLevels && n + 1 < levelCount)
            support = supportFromCoarser(kernelPyramid[size_t(n + 1)], deblur_constants::kPyramidRatio, kernel.height,
                                         kernel.width, options.supportShare, options.supportGrow);

        // Level 0's faint path, on the coarser level's kernel.
        Image faintSupport;
        if (options.faintLoopShare > 0.0f && n == 0 && levelCount > 1)
            faintSupport = supportFromCoarser(kernelPyramid[1], deblur_constants::kPyramidRatio, kernel.height,
                                              kernel.width, 0.0f, kFaintSupportGrow);

        Image predX, predY, newSpectrum;
        for (int i = 0; i < iterations; ++i) {
            throwIfCancelled();
            traceLine("inner loop: " + std::to_string(i));
            PredictionParams used = params;
            // The last prediction is not needed for the next one.
            predX.release();
            predY.release();
            predictEdges(used, latent, usefulness, predX, predY);
            // The fill holds no edges of the scene: what the prediction
            // finds there would ask the kernel to explain the fill.
            if (options.paddedLevels) keepInsideEdges(padTop, padLeft, insideHeight, insideWidth, predX, predY);
            params.smoothSigma *= kSmoothingDecay;
            params.shockStep *= kSmoothingDecay;
            params.magnitudeThreshold = used.magnitudeThreshold * kMagnitudeDecay;
            params.usefulnessThreshold = i <= kLastMaskedIteration ? used.usefulnessThreshold * kUsefulnessDecay : 0.0f;

            solveKernel(spectra, predX, predY, kernelWeight, kernel);
            if (support.sampleCount() > 0) keepOnSupport(kernel, support);
            if (faintSupport.sampleCount() > 0)
                cleanFaintPath(kernel, faintSupport, kernelThreshold, options.faintLoopShare, kFaintCutLowest);
            else
                cleanKernel(kernel, kernel, kernelThreshold);
            if (options.pruneIslands) pruneIslands(kernel);
            if (options.kernelObserver) options.kernelObserver(n, i, kernel);
            updateLatent(spectra, kernel, H, W, latentWeight, newSpectrum);
            // At full resolution stop as soon as the latent image starts to diverge.
            if (n == 0 && i > 0 && !latentIsStable(newSpectrum, latent)) break;

            // latent = clamp(Re(new) / N, 0, 1); NaN becomes 0
            const float scale = float(N);
#pragma omp parallel for schedule(static) if (N >= kParallelSamples)
            for (int64_t j = 0; j < N; ++j) {
                const float x = newSpectrum.data[j] / scale;
                latent.data[j] = !(x > 0.0f) ? 0.0f : (!(x < 1.0f) ? 1.0f : x);
            }
            newSpectrum.release();
        }
        kernelPyramid[size_t(n)] = kernel;
        // Only the finest level's picture is read again (final solve, noise level).
        if (n > 0) imagePyramid[size_t(n)].release();
        if (n > 0) {
            if (options.paddedLevels) {
                crop(latent, padTop, H - padTop - insideHeight, padLeft, W - padLeft - insideWidth, carried);
            } else {
                carried = std::move(latent);
            }
        }
    }
    releaseKeptSamples();
}

Image KernelEstimator::run() {
    using namespace deblur_constants;
    setUp(kExponent, kPyramidRatio);
    // The grey pyramid holds all the estimation needs of the picture.
    input.release();
    tuneLevelSizes();
    reportProgress(deblur_progress::kSetUp);
    const double noise = relativeNoisePower();
    estimate(kEdgeCountFactor, float(double(kKernelWeight) * (1.0 + noise)), kLatentWeight, kKernelThreshold);
    if (options.finalSolve)
        finalSolve(float(double(kKernelWeight) * (kFinalBaseShare + kFinalNoiseShare * noise)), kKernelThreshold);
    Image kernel;
    if (!kernelPyramid.empty()) kernelPyramid[0].copyTo(kernel);
    if (options.widerWindow && kernel.sampleCount() > 0) {
        int cutHeight = finestKernelSide(requestedHeight);
        int cutWidth = finestKernelSide(requestedWidth);
        if (options.cutToSupport) growToSupport(kernel, cutHeight, cutWidth);
        const robust::Plane window = planeFrom(kernel);
        outsideCut = robust::massOutside(window, cutHeight, cutWidth);
        robust::Plane cut = robust::cutToMass(window, cutHeight, cutWidth);
        kernel = imageFrom(cut);
        const float threshold =
            options.faintCutShare > 0.0f
                ? faintPathThreshold(kernel, kKernelThreshold, options.faintCutShare, kFaintCutLowest)
                : kKernelThreshold;
        cleanKernel(kernel, kernel, threshold);
    }
    return kernel;
}

void KernelEstimator::growToSupport(const Image& kernel, int& cutHeight, int& cutWidth) {
    // The heaviest island, samples up to kIslandReach apart joined: a far
    // speck or a second blot must not stretch the cut.
    const robust::Plane p = planeFrom(kernel);
    std::vector<int> label;
    std::vector<double> mass;
    robust::labelIslands(p, label, mass, kIslandReach);
    if (mass.empty()) return;
    const int heaviest = int(std::max_element(mass.begin(), mass.end()) - mass.begin());
    const robust::IslandBox box = robust::islandBox(label, p.cols, heaviest);
    // One side for both directions, as the size search chooses; odd, at
    // most kSupportGrowth times the cut and never beyond the window.
    const int grown = int(kSupportGrowth * std::max(cutHeight, cutWidth));
    const int side = std::min(std::max(box.height(), box.width()) + kSupportMargin, grown) | 1;
    cutHeight = std::min(std::max(cutHeight, side), kernel.height);
    cutWidth = std::min(std::max(cutWidth, side), kernel.width);
}

double KernelEstimator::relativeNoisePower() const {
    if (!options.noiseScaledWeight || imagePyramid.empty()) return 0.0;
    const double noise = robust::immerkaerNoise(planeFrom(imagePyramid[0])) / kNoiseReference;
    traceLine("noise level: " + std::to_string(noise * kNoiseReference));
    return noise * noise;
}

void KernelEstimator::pruneIslands(Image& kernel) const {
    robust::Plane p = planeFrom(kernel);
    robust::cleanKernel(p, 0.0f, kIslandShare, kIslandReach, kSpeckShare);
    kernel = imageFrom(p);
}

void KernelEstimator::finalSolve(float kernelWeight, float kernelThreshold) {
    if (kernelPyramid.empty() || !pyramidFits()) return;
    throwIfCancelled();
    traceLine("final kernel solve");
    const Image& grey = imagePyramid[0];
    Image& kernel = kernelPyramid[0];
    Image restored;
    {
        // The nested deconvolution reports progress of its own; keep it out of the run's.
        QuietObserver quiet;
        RunScope scope(quiet, nullptr);
        Deconvolver deconvolver(grey, kernel, uint32_t(quality), useCpu,
                                deblur_constants::kBaseWeight * kFinalLatentFactor);
        restored = deconvolver.run(false, false);
    }
    throwIfCancelled();
    Image gx, gy;
    forwardDiff(restored, gx, gy);
    makeEngine(grey.height, grey.width);
    LevelSpectra spectra;
    prepareLevel(grey, spectra);
    Image solved(kernel.height, kernel.width, 1);
    solveKernel(spectra, gx, gy, kernelWeight, solved);
    // The final solve keeps to the finest level's kernel and its surroundings.
    Image support;
    if (options.supportLevels > 0) {
        support = supportFromCoarser(kernel, 1.0f, kernel.height, kernel.width, options.supportShare,
                                     options.supportGrow);
        keepOnSupport(solved, support);
    }
    solveKernelInside(spectra, gx, gy, kernelWeight, kFinalInsideSteps, solved,
                      support.sampleCount() > 0 ? &support : nullptr);
    if (options.faintLoopShare > 0.0f)
        cleanFaintPath(solved, supportFromCoarser(kernel, 1.0f, kernel.height, kernel.width, 0.0f, kFaintSupportGrow),
                       kernelThreshold, options.faintLoopShare, kFaintCutLowest);
    else
        cleanKernel(solved, solved, kernelThreshold);
    if (options.pruneIslands) pruneIslands(solved);
    if (options.kernelObserver) options.kernelObserver(-1, 0, solved);
    kernel = std::move(solved);
}
