/*
 * Gives tests direct handles on the inner state and the single steps of a KernelEstimator or a
 * Deconvolver, so that one step can be run alone on prepared data. An access object is a set of
 * references into one live instance, and its methods hand their arguments unchanged to that
 * instance. Nothing is copied: a field written through the access is the instance's own field, and
 * what a forwarded call changes shows through the same references. The instance has to outlive its
 * access; for an estimator the owning pair at the end sees to that.
 */
#pragma once

// The tests' way into the private steps of the estimator and the
// deconvolver: each access object names the parts of one instance.

#include <cstdint>
#include <memory>
#include <vector>

#include "deblur/deconvolver.h"
#include "deblur/kernel_estimator.h"

struct KernelEstimatorTestAccess {
    // The references bind to members of e itself, so destroying the estimator leaves them
    // dangling.
    explicit KernelEstimatorTestAccess(KernelEstimator& e)
        : self(e),
          input(e.input),
          engine(e.engine),
          blurHeight(e.blurHeight),
          blurWidth(e.blurWidth),
          quality(e.quality),
          useCpu(e.useCpu),
          kernelPyramid(e.kernelPyramid),
          imagePyramid(e.imagePyramid),
          levelCount(e.levelCount),
          options(e.options) {}

    void setUp(float exponent, float ratio) { self.setUp(exponent, ratio); }
    void estimate(float edgeCountFactor, float kernelWeight, float latentWeight, float kernelThreshold) {
        self.estimate(edgeCountFactor, kernelWeight, latentWeight, kernelThreshold);
    }
    void prepareLevel(const Image& picture, LevelSpectra& out) { self.prepareLevel(picture, out); }
    void solveKernel(const LevelSpectra& spectra, const Image& predX, const Image& predY, float kernelWeight,
                     Image& kernel) {
        self.solveKernel(spectra, predX, predY, kernelWeight, kernel);
    }
    void solveKernelInside(const LevelSpectra& spectra, const Image& predX, const Image& predY,
                           float kernelWeight, int steps, Image& kernel, const Image* support = nullptr) {
        self.solveKernelInside(spectra, predX, predY, kernelWeight, steps, kernel, support);
    }
    void updateLatent(const LevelSpectra& spectra, const Image& kernel, int height, int width, float latentWeight,
                      Image& out) {
        self.updateLatent(spectra, kernel, height, width, latentWeight, out);
    }
    bool latentIsStable(const Image& newSpectrum, const Image& latent) const {
        return self.latentIsStable(newSpectrum, latent);
    }

    KernelEstimator& self;
    Image& input;
    // Refers to the owning pointer, not to the engine, so it stays valid and shows the new engine
    // when the estimator's engine is replaced.
    std::unique_ptr<imgproc::FFTEngine>& engine;
    int32_t& blurHeight;
    int32_t& blurWidth;
    int32_t& quality;
    bool& useCpu;
    std::vector<Image>& kernelPyramid;
    std::vector<Image>& imagePyramid;
    int32_t& levelCount;
    EstimatorOptions& options;
};

struct DeconvolverTestAccess {
    explicit DeconvolverTestAccess(Deconvolver& d)
        : self(d),
          image(d.image),
          kernel(d.kernel),
          result(d.result),
          inputPlanes(d.inputPlanes),
          outputPlanes(d.outputPlanes),
          padTop(d.padTop),
          padBottom(d.padBottom),
          padLeft(d.padLeft),
          padRight(d.padRight),
          weight(d.weight),
          quality(d.quality),
          engine(d.engine) {}

    Image copyResult() const { return self.copyResult(); }
    void splitInput() { self.splitInput(); }
    void deconvolveChannel(const Image& y, const Image& k, float w, Image& x) { self.deconvolveChannel(y, k, w, x); }
    void deconvolveChannelRobust(const Image& y, const Image& k, float w, Image& x) {
        self.deconvolveChannelRobust(y, k, w, x);
    }
    void reduceRinging() { self.reduceRinging(); }
    void reduceRingingRobust() { self.reduceRingingRobust(); }

    Deconvolver& self;
    Image& image;
    Image& kernel;
    Image& result;
    // An array pointer carries no length: a test has to know how many planes the Deconvolver has
    // made before it indexes them.
    std::unique_ptr<Image[]>& inputPlanes;
    std::unique_ptr<Image[]>& outputPlanes;
    int32_t& padTop;
    int32_t& padBottom;
    int32_t& padLeft;
    int32_t& padRight;
    float& weight;
    // Unsigned here but signed in the estimator's access. A non-const reference binds only to the
    // member's own type, so these declarations must follow each class.
    uint32_t& quality;
    std::unique_ptr<imgproc::FFTEngine>& engine;
};

// An estimator on the heap together with its access, used like a pointer to
// the access: est->prepareLevel(...).
struct OwnedKernelEstimator {
    // Declared before the access, so it is destroyed after it. The estimator lives on the heap, so
    // moving the pair keeps its address and the access's references good.
    std::unique_ptr<KernelEstimator> estimator;
    std::unique_ptr<KernelEstimatorTestAccess> access;
    // Null in a default-made pair; makeOwnedKernelEstimator fills both pointers.
    KernelEstimatorTestAccess* operator->() const { return access.get(); }
};

inline OwnedKernelEstimator makeOwnedKernelEstimator(const Image& input, int blurHeight, int blurWidth,
                                                     int quality, bool useCpu) {
    OwnedKernelEstimator owned;
    owned.estimator = std::make_unique<KernelEstimator>(input, blurHeight, blurWidth, quality, useCpu);
    owned.access = std::make_unique<KernelEstimatorTestAccess>(*owned.estimator);
    return owned;
}
