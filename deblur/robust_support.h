#pragma once

// The small numerical pieces the Robust method is built from: a plain float
// plane, a Fourier helper over the pipeline's engines, gradients, padding
// that wraps smoothly, kernel clean-up and the hyper-Laplacian solve.

#include <cstdint>
#include <memory>
#include <vector>

#include "deblur/robust_method.h"
#include "imgproc/image.h"

namespace robust {

// One channel, row-major, rows x cols.
struct Plane {
    int rows = 0;
    int cols = 0;
    std::vector<float> v;
    Plane() = default;
    Plane(int r, int c) : rows(r), cols(c), v(size_t(int64_t(r) * c), 0.0f) {}
    float& at(int r, int c) { return v[size_t(int64_t(r) * cols + c)]; }
    float at(int r, int c) const { return v[size_t(int64_t(r) * cols + c)]; }
};

// Transforms of one size through an engine from the hooks. Spectra are
// interleaved (real, imaginary), frequency (0, 0) first. dx2 and dy2 hold
// |D|^2 of the forward differences along columns and rows.
class Fourier {
public:
    Fourier(const RobustHooks& hooks, int rows, int cols);
    // Half spectra of real planes: rows x halfCols complex values, (re, im)
    // interleaved; products and quotients of them work as on whole spectra.
    void forward(const Plane& p, std::vector<float>& spec);
    void inverse(const std::vector<float>& spec, Plane& p);  // normalised
    void kernelSpectrum(const Plane& k, std::vector<float>& spec);

    int rows;
    int cols;
    int halfCols;
    std::vector<float> dx2;  // per column of the half spectrum
    std::vector<float> dy2;  // per row

private:
    std::unique_ptr<imgproc::FFTEngine> engine_;
    Image in_;
    Image out_;
};

// Whether n >= 1 has no prime factor above largestPrime (2, 3, 5 or 7).
bool hasOnlySmallFactors(int n, int largestPrime);
// Smallest size >= n with no prime factor above 7.
int fastSize(int n);
// Smallest even size >= n with no prime factor above 5. Real transforms of
// such sizes take a half to a third of the time of odd ones or ones with a
// factor 7 (1080 x 896 against 1080 x 875 with FFTW: 0.8 against 1.9 ms).
int fastEvenSize(int n);

Plane planeOf(const Image& image, int channel);
Plane cropPlane(const Plane& p, int top, int left, int rows, int cols);

// Circular forward differences: gx(r, c) = x(r, c+1) - x(r, c), likewise gy.
void gradients(const Plane& x, Plane& gx, Plane& gy);
// The adjoint of gradients applied to (gx, gy).
void divergenceT(const Plane& gx, const Plane& gy, Plane& out);

// `p` placed at (top, left) of a rows x cols plane; the rest filled by a
// raised-cosine blend from each edge sample to the opposite one, so the
// plane wraps around without a step.
Plane padSmooth(const Plane& p, int rows, int cols, int top, int left);

// Immerkaer's noise estimate: sqrt(pi/2) / (6 (W-2)(H-2)) sum |I * M| with
// M = [1 -2 1; -2 4 -2; 1 -2 1].
double immerkaerNoise(const Plane& p);

// Negative samples to 0, samples not above cut x peak to 0; with speckShare
// > 0, 8-connected specks lighter than speckShare x the total removed; then
// islands (samples up to `reach` apart) lighter than islandShare x the total
// removed. Never the heaviest island; sum 1. No mass left: the centred delta.
void cleanKernel(Plane& k, float cut, double islandShare, int reach = 1, double speckShare = 0.0);
// Islands of positive samples, two samples joined when neither row nor column
// differ by more than `reach` (1: 8-connected): a label per sample (-1 none)
// and each island's mass.
void labelIslands(const Plane& k, std::vector<int>& label, std::vector<double>& mass, int reach = 1);
// Bounding box of the samples labelled `island` in a label plane (of
// labelIslands) with `cols` columns; bottom < top when there are none.
struct IslandBox {
    int top, bottom, left, right;
    int height() const { return bottom - top + 1; }
    int width() const { return right - left + 1; }
};
IslandBox islandBox(const std::vector<int>& label, int cols, int island);
void normalise(Plane& k);
// The kh x kw part of a larger kernel holding the most mass (the one centred
// on the heaviest island when it holds nearly as much: on the middle of its
// extent along a side it fits, else on its mass), normalised.
Plane cutToMass(const Plane& k, int kh, int kw);
// Share of the positive mass of `k` outside its kh x kw part holding the
// most of it (0 for a kernel without positive mass).
double massOutside(const Plane& k, int kh, int kw);

struct PriorSettings {
    float dataWeight = 2000.0f;  // lambda in lambda/2 |k*x - y|^2 + sum |grad x|^alpha
    float alpha = 2.0f / 3.0f;
    float betaMax = 256.0f;
    // The prior's weight beta rises from 1 by this factor a step up to
    // betaMax: five steps to 256 (also when betaMax is 512). With the known
    // kernel on the shake set, 2 sqrt 2 (six steps to 181) gave 0.13 to 0.23
    // dB less on every kernel, 2 or 3 less again, 6.35 (four steps) less on
    // four kernels.
    float betaStep = 4.0f;
    // Where the plane holds observed samples (rows x cols at top, left); the
    // rest is padding. With fillPasses > 0 the padding is refilled from the
    // current estimate blurred by the kernel before each of that many solves
    // per step, so that only the observed part constrains the picture (with
    // boundarySolves too, the refill starts each step's padded solve from
    // the last step's estimate instead of the original padding).
    int dataTop = 0, dataLeft = 0, dataRows = 0, dataCols = 0;
    int fillPasses = 0;
    // With boundarySolves > 0 each step's solve is carried on by that many
    // conjugate-gradient steps on the observed samples alone, starting from
    // the padded solve and preconditioned by it. Cheaper than refills for
    // the same border.
    int boundarySolves = 0;
    // With carriedSolves > 0 (and a data window), each step after the first
    // carries the last step's conjugate gradients on by that many steps
    // instead: from the last estimate, its residual brought to the new
    // step's right-hand side and prior weight in the spectrum (no
    // transform), with no refill and no padded solve; the padded solve
    // starts the first step only. A refill and padded solve is one
    // preconditioned step from the last estimate, which the conjugate
    // gradients' first step improves on: four carried steps cost two
    // transforms a step fewer than a refill, a padded solve and three steps.
    int carriedSolves = 0;
    // With edgeAlpha > 0 (and a data window), the observed samples that send
    // less than edgeShare of their light onto observed samples take the
    // prior's exponent edgeAlpha instead of alpha: along the edges a long
    // path leaves the picture from, the data see such samples only mixed
    // with the unknown samples outside, and the prior fills them in.
    float edgeAlpha = 0.0f;
    float edgeShare = 0.97f;
    // With outlierScale > 0 (and carried solves), each step after the first
    // weighs the data of every observed sample by 1 / (1 + (r / outlierScale)^2),
    // r its residual y - K x at the last step's estimate: samples the kernel
    // cannot explain (its errors along strong edges) pull the picture less.
    float outlierScale = 0.0f;
};
// The share of each sample's light, blurred by the kernel (kSpec), that falls
// on the observed samples of the data window of `s`: K^T applied to the
// window's indicator, on f's circular plane.
void observedShare(Fourier& f, const std::vector<float>& kSpec, const PriorSettings& s, Plane& share);
// Carries the solve of (K^T M K + ratio D^T D) x = b on from the half
// spectrum xSpec by `steps` conjugate-gradient steps, where M keeps the
// observed samples of `s` (its data window) and clears the padding, and b is
// given as a half spectrum. Preconditioned by K^T K + ratio D^T D, which the
// padded solve inverts exactly; every step costs two transforms.
void solveObserved(Fourier& f, const std::vector<float>& kSpec, const std::vector<float>& b, float ratio,
                   const PriorSettings& s, int steps, std::vector<float>& xSpec);
// The same carried on from a residual res = b - A x given (residualGiven) or
// worked out here; leaves the last residual in res. With `weights` (a plane
// of f's size), M weighs each observed sample by its weight.
void solveObserved(Fourier& f, const std::vector<float>& kSpec, const std::vector<float>& b, float ratio,
                   const PriorSettings& s, int steps, std::vector<float>& xSpec, std::vector<float>& res,
                   bool residualGiven, const Plane* weights = nullptr);
// RMS difference between y and x clamped to [0, 1] and blurred by the
// kernel (kSpec, kh x kw), over the rows x cols window at (top, left) less a
// border of half the kernel: x and y are padded planes of f's size.
double reblurResidual(Fourier& f, const std::vector<float>& kSpec, const Plane& x, const Plane& y, int top, int left,
                      int rows, int cols, int kh, int kw);
// Data weight for a picture of that noise level.
double dataWeightFor(double noise);
// Hyper-Laplacian deconvolution of a padded, smoothly wrapping plane by
// half-quadratic splitting; false when cancelled.
bool deconvolveHyperLaplacian(Fourier& f, const std::vector<float>& kSpec, const Plane& y,
                              const PriorSettings& settings, const RobustHooks& hooks, Plane& x);

}  // namespace robust
