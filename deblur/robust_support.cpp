#include "deblur/robust_support.h"

#include "imgproc/fft_tuning.h"
#include "imgproc/fftw_engine.h"
#include "imgproc/parallel.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <utility>
#include <stdexcept>
#include <vector>

namespace robust {

Fourier::Fourier(const RobustHooks& hooks, int r, int c)
    : rows(r), cols(c), halfCols(c / 2 + 1), dx2(size_t(c / 2 + 1)), dy2(size_t(r)),
      engine_(hooks.makeEngine(r, c)) {
    if (!engine_) throw std::runtime_error("no FFT engine for the Robust method");
    // An FFTW engine's size is measured after the run (with tuning on), as
    // the estimation's sizes are: the next run of the picture's size then
    // finds measured plans instead of estimated ones.
    if (dynamic_cast<imgproc::FFTWEngine*>(engine_.get()))
        imgproc::queueFFTTuning({{r, c}}, imgproc::kRunTuningSeconds, imgproc::kRunTuningSecondsPerPoint);
    const double pi = 3.14159265358979323846;
    for (int i = 0; i < halfCols; ++i) dx2[size_t(i)] = float(2.0 - 2.0 * std::cos(2.0 * pi * i / c));
    for (int i = 0; i < r; ++i) dy2[size_t(i)] = float(2.0 - 2.0 * std::cos(2.0 * pi * i / r));
}

namespace {
// dst = src for n samples, on all threads: the copies in and out of the
// engine's buffers take about as long as the transforms themselves.
void copySamples(const float* src, int64_t n, float* dst) {
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
    for (int64_t i = 0; i < n; ++i) dst[i] = src[i];
}
}  // namespace

void Fourier::forward(const Plane& p, std::vector<float>& spec) {
    if (in_.width != cols || in_.height != rows || in_.channels != 1) in_ = Image(rows, cols, 1);
    copySamples(p.v.data(), int64_t(p.v.size()), in_.data);
    engine_->forwardReal(in_, out_);
    const int64_t n = 2 * int64_t(rows) * halfCols;
    spec.resize(size_t(n));
    copySamples(out_.data, n, spec.data());
}

void Fourier::inverse(const std::vector<float>& spec, Plane& p) {
    // The complex-to-real transform overwrites its input: give it a copy.
    if (out_.width != halfCols || out_.height != rows || out_.channels != 2) out_ = Image(rows, halfCols, 2);
    copySamples(spec.data(), int64_t(spec.size()), out_.data);
    engine_->inverseReal(out_, in_, true);
    if (p.rows != rows || p.cols != cols) p = Plane(rows, cols);
    copySamples(in_.data, int64_t(rows) * cols, p.v.data());
}

void Fourier::kernelSpectrum(const Plane& k, std::vector<float>& spec) {
    Image kernel(k.rows, k.cols, 1);
    std::copy(k.v.begin(), k.v.end(), kernel.data);
    engine_->kernelSpectrumReal(kernel, out_);
    spec.assign(out_.data, out_.data + 2 * int64_t(rows) * halfCols);
}

bool hasOnlySmallFactors(int n, int largestPrime) {
    if (n < 1) return false;
    for (const int p : {2, 3, 5, 7}) {
        if (p > largestPrime) break;
        while (n % p == 0) n /= p;
    }
    return n == 1;
}

int fastSize(int n) {
    for (int m = std::max(n, 1);; ++m) {
        if (hasOnlySmallFactors(m, 7)) return m;
    }
}

int fastEvenSize(int n) {
    for (int m = std::max(n, 2);; ++m) {
        if (m % 2 == 0 && hasOnlySmallFactors(m, 5)) return m;
    }
}

Plane planeOf(const Image& image, int channel) {
    Plane p(image.height, image.width);
    for (int r = 0; r < image.height; ++r) {
        for (int c = 0; c < image.width; ++c) p.at(r, c) = image.at(c, r, channel);
    }
    return p;
}

Plane cropPlane(const Plane& p, int top, int left, int rows, int cols) {
    Plane out(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) out.at(r, c) = p.at(top + r, left + c);
    }
    return out;
}

void gradients(const Plane& x, Plane& gx, Plane& gy) {
    if (gx.rows != x.rows || gx.cols != x.cols) gx = Plane(x.rows, x.cols);
    if (gy.rows != x.rows || gy.cols != x.cols) gy = Plane(x.rows, x.cols);
#pragma omp parallel for schedule(static) if (int64_t(x.rows) * x.cols >= kParallelSamples)
    for (int r = 0; r < x.rows; ++r) {
        const int down = r + 1 == x.rows ? 0 : r + 1;
        for (int c = 0; c < x.cols; ++c) {
            const int right = c + 1 == x.cols ? 0 : c + 1;
            gx.at(r, c) = x.at(r, right) - x.at(r, c);
            gy.at(r, c) = x.at(down, c) - x.at(r, c);
        }
    }
}

void divergenceT(const Plane& gx, const Plane& gy, Plane& out) {
    if (out.rows != gx.rows || out.cols != gx.cols) out = Plane(gx.rows, gx.cols);
#pragma omp parallel for schedule(static) if (int64_t(gx.rows) * gx.cols >= kParallelSamples)
    for (int r = 0; r < gx.rows; ++r) {
        const int up = r == 0 ? gx.rows - 1 : r - 1;
        for (int c = 0; c < gx.cols; ++c) {
            const int left = c == 0 ? gx.cols - 1 : c - 1;
            // D^T g = g(n - 1) - g(n) along each direction
            out.at(r, c) = gx.at(r, left) - gx.at(r, c) + gy.at(up, c) - gy.at(r, c);
        }
    }
}

namespace {
// Weight of the far edge at step i of a gap of `gap` samples.
float blend(int i, int gap) {
    const double t = double(i + 1) / double(gap + 1);
    return float(0.5 - 0.5 * std::cos(3.14159265358979323846 * t));
}
}  // namespace

Plane padSmooth(const Plane& p, int rows, int cols, int top, int left) {
    Plane out(rows, cols);
    const int gapCols = cols - p.cols;
    const int gapRows = rows - p.rows;
    // Rows of the picture, then the horizontal gap from the right edge round to the left edge.
    for (int r = 0; r < p.rows; ++r) {
        const int rr = top + r;
        for (int c = 0; c < p.cols; ++c) out.at(rr, left + c) = p.at(r, c);
        const float a = p.at(r, p.cols - 1), b = p.at(r, 0);
        for (int i = 0; i < gapCols; ++i) {
            const float t = blend(i, gapCols);
            out.at(rr, (left + p.cols + i) % cols) = (1.0f - t) * a + t * b;
        }
    }
    // Every column across the vertical gap, from the bottom row round to the top row.
    for (int c = 0; c < cols; ++c) {
        const float a = out.at(top + p.rows - 1, c), b = out.at(top, c);
        for (int i = 0; i < gapRows; ++i) {
            const float t = blend(i, gapRows);
            out.at((top + p.rows + i) % rows, c) = (1.0f - t) * a + t * b;
        }
    }
    return out;
}

double immerkaerNoise(const Plane& p) {
    if (p.rows < 3 || p.cols < 3) return 0.0;
    double sum = 0.0;
    for (int r = 1; r + 1 < p.rows; ++r) {
        for (int c = 1; c + 1 < p.cols; ++c) {
            const double v = p.at(r - 1, c - 1) + p.at(r - 1, c + 1) + p.at(r + 1, c - 1) + p.at(r + 1, c + 1) -
                             2.0 * (p.at(r - 1, c) + p.at(r + 1, c) + p.at(r, c - 1) + p.at(r, c + 1)) +
                             4.0 * p.at(r, c);
            sum += std::fabs(v);
        }
    }
    return std::sqrt(3.14159265358979323846 / 2.0) * sum / (6.0 * (p.cols - 2) * double(p.rows - 2));
}

void normalise(Plane& k) {
    double sum = 0.0;
    for (float s : k.v) sum += s;
    if (!(sum > 0.0)) {
        std::fill(k.v.begin(), k.v.end(), 0.0f);
        k.at(k.rows / 2, k.cols / 2) = 1.0f;
        return;
    }
    for (float& s : k.v) s = float(s / sum);
}

void labelIslands(const Plane& k, std::vector<int>& label, std::vector<double>& mass, int reach) {
    label.assign(k.v.size(), -1);
    mass.clear();
    std::vector<int> stack;
    for (int start = 0; start < int(k.v.size()); ++start) {
        if (k.v[size_t(start)] <= 0.0f || label[size_t(start)] >= 0) continue;
        const int id = int(mass.size());
        mass.push_back(0.0);
        stack.assign(1, start);
        label[size_t(start)] = id;
        while (!stack.empty()) {
            const int i = stack.back();
            stack.pop_back();
            mass[size_t(id)] += k.v[size_t(i)];
            const int r = i / k.cols, c = i % k.cols;
            for (int dr = -reach; dr <= reach; ++dr) {
                for (int dc = -reach; dc <= reach; ++dc) {
                    const int rr = r + dr, cc = c + dc;
                    if (rr < 0 || cc < 0 || rr >= k.rows || cc >= k.cols) continue;
                    const int j = rr * k.cols + cc;
                    if (k.v[size_t(j)] > 0.0f && label[size_t(j)] < 0) {
                        label[size_t(j)] = id;
                        stack.push_back(j);
                    }
                }
            }
        }
    }
}

namespace {
// Removes the islands (samples up to `reach` apart) lighter than share x the
// kernel's mass, never the heaviest.
void dropLightIslands(Plane& k, double share, int reach) {
    std::vector<int> label;
    std::vector<double> mass;
    labelIslands(k, label, mass, reach);
    double total = 0.0;
    for (double m : mass) total += m;
    const double heaviest = mass.empty() ? 0.0 : *std::max_element(mass.begin(), mass.end());
    // Never drop the heaviest island, however scattered the kernel is.
    const double bar = std::min(share * total, heaviest);
    for (size_t i = 0; i < k.v.size(); ++i) {
        if (label[i] >= 0 && mass[size_t(label[i])] < bar) k.v[i] = 0.0f;
    }
}
}  // namespace

void cleanKernel(Plane& k, float cut, double islandShare, int reach, double speckShare) {
    float peak = 0.0f;
    for (float& s : k.v) {
        s = std::max(0.0f, s);
        peak = std::max(peak, s);
    }
    for (float& s : k.v) {
        if (s <= cut * peak) s = 0.0f;
    }
    // A noisy solve leaves a haze of specks around the path; joined across
    // gaps they would pass for one island with it.
    if (speckShare > 0.0) dropLightIslands(k, speckShare, 1);
    dropLightIslands(k, islandShare, reach);
    normalise(k);
}

IslandBox islandBox(const std::vector<int>& label, int cols, int island) {
    IslandBox box{int(label.size()), -1, cols, -1};
    for (size_t i = 0; i < label.size(); ++i) {
        if (label[i] != island) continue;
        const int r = int(i / size_t(cols)), c = int(i % size_t(cols));
        box.top = std::min(box.top, r);
        box.bottom = std::max(box.bottom, r);
        box.left = std::min(box.left, c);
        box.right = std::max(box.right, c);
    }
    return box;
}

namespace {
// Summed-area table of a plane: the mass of any window in constant time.
class WindowSums {
public:
    explicit WindowSums(const Plane& p)
        : rows_(p.rows), cols_(p.cols), stride_(size_t(p.cols) + 1), sat_(size_t(p.rows + 1) * stride_, 0.0) {
        for (int r = 0; r < rows_; ++r) {
            for (int c = 0; c < cols_; ++c) {
                const size_t here = size_t(r + 1) * stride_ + size_t(c + 1);
                sat_[here] = p.at(r, c) + sat_[here - stride_] + sat_[here - 1] - sat_[here - stride_ - 1];
            }
        }
    }
    double total() const { return sat_.back(); }
    double mass(int top, int left, int kh, int kw) const {
        return at(top + kh, left + kw) - at(top, left + kw) - at(top + kh, left) + at(top, left);
    }
    // The heaviest kh x kw window (the first of equals, by rows then
    // columns) into top and left, and its mass; -1 when none fits.
    double heaviest(int kh, int kw, int& top, int& left) const {
        double best = -1.0;
        for (int r = 0; r + kh <= rows_; ++r) {
            for (int c = 0; c + kw <= cols_; ++c) {
                const double m = mass(r, c, kh, kw);
                if (m > best) {
                    best = m;
                    top = r;
                    left = c;
                }
            }
        }
        return best;
    }

private:
    double at(int r, int c) const { return sat_[size_t(r) * stride_ + size_t(c)]; }
    int rows_;
    int cols_;
    size_t stride_;
    std::vector<double> sat_;
};

// Where to centre a cut of kh x kw on the samples labelled `island`: on an
// axis where the island's extent fits the cut, the middle of that extent
// (a slow start piles its mass at one end, and centring on the mass would
// cut off the faint other end); elsewhere its centre of mass.
void islandCentre(const Plane& k, const std::vector<int>& label, int island, int kh, int kw, double& cy,
                  double& cx) {
    double sum = 0.0, sy = 0.0, sx = 0.0;
    for (int r = 0; r < k.rows; ++r) {
        for (int c = 0; c < k.cols; ++c) {
            if (label[size_t(r) * size_t(k.cols) + size_t(c)] != island) continue;
            const double v = k.at(r, c);
            sum += v;
            sy += double(r) * v;
            sx += double(c) * v;
        }
    }
    if (!(sum > 0.0)) return;
    const IslandBox box = islandBox(label, k.cols, island);
    cy = box.height() <= kh ? 0.5 * (box.top + box.bottom) : sy / sum;
    cx = box.width() <= kw ? 0.5 * (box.left + box.right) : sx / sum;
}
}  // namespace

double massOutside(const Plane& k, int kh, int kw) {
    Plane positive = k;
    for (float& v : positive.v) v = std::max(0.0f, v);
    const WindowSums sums(positive);
    if (!(sums.total() > 0.0)) return 0.0;
    int top = 0, left = 0;
    const double best = sums.heaviest(std::min(kh, k.rows), std::min(kw, k.cols), top, left);
    return std::max(0.0, 1.0 - best / sums.total());
}

Plane cutToMass(const Plane& k, int kh, int kw) {
    // The kernel placed in a frame at least kh x kw, so every window below exists.
    const int fr = std::max(k.rows, kh), fc = std::max(k.cols, kw);
    Plane frame(fr, fc);
    const int or0 = (fr - k.rows) / 2, oc0 = (fc - k.cols) / 2;
    for (int r = 0; r < k.rows; ++r) {
        for (int c = 0; c < k.cols; ++c) frame.at(or0 + r, oc0 + c) = k.at(r, c);
    }
    const WindowSums sums(frame);
    int bestTop = (fr - kh) / 2, bestLeft = (fc - kw) / 2;
    const double best = sums.heaviest(kh, kw, bestTop, bestLeft);
    // The window centred on the heaviest island, when it holds nearly the most.
    std::vector<int> label;
    std::vector<double> mass;
    labelIslands(frame, label, mass);
    double cy = fr / 2, cx = fc / 2;
    if (!mass.empty()) {
        const int heaviest = int(std::max_element(mass.begin(), mass.end()) - mass.begin());
        islandCentre(frame, label, heaviest, kh, kw, cy, cx);
    }
    const int ctop = std::clamp(int(std::lround(cy)) - kh / 2, 0, fr - kh);
    const int cleft = std::clamp(int(std::lround(cx)) - kw / 2, 0, fc - kw);
    if (sums.mass(ctop, cleft, kh, kw) >= 0.9 * best) {
        bestTop = ctop;
        bestLeft = cleft;
    }
    Plane out = cropPlane(frame, bestTop, bestLeft, kh, kw);
    normalise(out);
    return out;
}

double dataWeightFor(double noise) {
    const double sigma = std::max(noise, 1e-4);
    // About 1000 at the noise of an 8-bit photograph with a little sensor
    // noise (0.01); clean pictures are held at 4000 so that the solve stays stable.
    return std::clamp(0.1 / (sigma * sigma), 100.0, 4000.0);
}

namespace {
// w = argmin |w|^alpha + beta/2 (w - v)^2 tabulated over v in [0, kTableTop].
constexpr int kTableSize = 4096;
constexpr float kTableTop = 1.5f;

std::vector<float> makeShrinkTable(float alpha, float beta) {
    std::vector<float> table(kTableSize + 1);
    // g(w) = alpha w^(alpha-1) + beta (w - v) is convex on w > 0 with its least value at w0.
    const double w0 = std::pow(alpha * (1.0 - alpha) / beta, 1.0 / (2.0 - alpha));
    const double g0 = alpha * std::pow(w0, alpha - 1.0) + beta * w0;
#pragma omp parallel for schedule(static)
    for (int i = 0; i <= kTableSize; ++i) {
        const double v = kTableTop * i / kTableSize;
        double w = 0.0;
        if (v > w0 && g0 - beta * v <= 0.0) {
            double lo = w0, hi = v;
            for (int it = 0; it < 40; ++it) {
                const double mid = 0.5 * (lo + hi);
                if (alpha * std::pow(mid, alpha - 1.0) + beta * (mid - v) > 0.0) {
                    hi = mid;
                } else {
                    lo = mid;
                }
            }
            w = 0.5 * (lo + hi);
            // Keep the root only where it beats w = 0.
            if (std::pow(w, alpha) + 0.5 * beta * (w - v) * (w - v) > 0.5 * beta * v * v) w = 0.0;
        }
        table[size_t(i)] = float(w);
    }
    return table;
}

// The table for (alpha, beta), made once: each takes some 160 000 powers,
// and every channel of every deconvolution asks for the same few.
const std::vector<float>& shrinkTable(float alpha, float beta) {
    static std::mutex mutex;
    static std::vector<std::pair<std::pair<float, float>, std::unique_ptr<const std::vector<float>>>> tables;
    const std::lock_guard<std::mutex> lock(mutex);
    for (const auto& t : tables) {
        if (t.first.first == alpha && t.first.second == beta) return *t.second;
    }
    tables.emplace_back(std::make_pair(alpha, beta),
                        std::make_unique<const std::vector<float>>(makeShrinkTable(alpha, beta)));
    return *tables.back().second;
}

float shrink(const std::vector<float>& table, float alpha, float beta, float v) {
    const float a = std::fabs(v);
    float w;
    if (a >= kTableTop) {
        w = a - alpha * std::pow(a, alpha - 1.0f) / beta;
    } else {
        const float pos = a * (kTableSize / kTableTop);
        const int i = int(pos);
        const float t = pos - float(i);
        w = table[size_t(i)] * (1.0f - t) + table[size_t(i + 1)] * t;
    }
    return v < 0.0f ? -w : w;
}
}  // namespace

namespace {
// conj(K) Y into num (interleaved), for n samples.
void correlate(const std::vector<float>& kSpec, const std::vector<float>& ySpec, int64_t n, std::vector<float>& num) {
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
    for (int64_t i = 0; i < n; ++i) {
        num[2 * i] = kSpec[2 * i] * ySpec[2 * i] + kSpec[2 * i + 1] * ySpec[2 * i + 1];
        num[2 * i + 1] = kSpec[2 * i] * ySpec[2 * i + 1] - kSpec[2 * i + 1] * ySpec[2 * i];
    }
}

// K X into out (interleaved, out may be x), for the n values of a half spectrum.
void blurSpectrum(const std::vector<float>& kSpec, const std::vector<float>& x, int64_t n, std::vector<float>& out) {
    out.resize(size_t(2 * n));
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
    for (int64_t i = 0; i < n; ++i) {
        const float re = kSpec[2 * i] * x[2 * i] - kSpec[2 * i + 1] * x[2 * i + 1];
        const float im = kSpec[2 * i] * x[2 * i + 1] + kSpec[2 * i + 1] * x[2 * i];
        out[2 * i] = re;
        out[2 * i + 1] = im;
    }
}

// Clears the observed samples of a padded plane (the data window of `s`).
void clearObserved(const PriorSettings& s, Plane& p) {
    for (int r = s.dataTop; r < s.dataTop + s.dataRows; ++r) {
        float* row = p.v.data() + int64_t(r) * p.cols + s.dataLeft;
        std::fill(row, row + s.dataCols, 0.0f);
    }
}

// The observed samples of y with the padding replaced by the estimate whose
// spectrum is xSpec blurred by the kernel: the padding then agrees with the
// estimate and pulls it nowhere. xSpec is overwritten.
void refillPadding(Fourier& f, const std::vector<float>& kSpec, std::vector<float>& xSpec, const Plane& y,
                   const PriorSettings& s, Plane& out) {
    blurSpectrum(kSpec, xSpec, int64_t(f.rows) * f.halfCols, xSpec);
    f.inverse(xSpec, out);
    for (int r = s.dataTop; r < s.dataTop + s.dataRows; ++r) {
        for (int c = s.dataLeft; c < s.dataLeft + s.dataCols; ++c) out.at(r, c) = y.at(r, c);
    }
}

// The sum over the picture of a(x) b(x) for two real planes given by their
// half spectra, times the plane's sample count: every column but the first
// (and the middle one of an even width) stands for itself and its mirror.
double halfSpectrumDot(const Fourier& f, const std::vector<float>& a, const std::vector<float>& b) {
    // Row by row, the rows added in order: the same sum on any number of threads.
    std::vector<double> rows(size_t(f.rows));
#pragma omp parallel for schedule(static) if (int64_t(f.rows) * f.halfCols >= kParallelSamples)
    for (int r = 0; r < f.rows; ++r) {
        double row = 0.0;
        for (int c = 0; c < f.halfCols; ++c) {
            const int64_t i = int64_t(r) * f.halfCols + c;
            const double term = double(a[size_t(2 * i)]) * b[size_t(2 * i)] +
                                double(a[size_t(2 * i + 1)]) * b[size_t(2 * i + 1)];
            row += (c == 0 || 2 * c == f.cols) ? term : 2.0 * term;
        }
        rows[size_t(r)] = row;
    }
    double sum = 0.0;
    for (double row : rows) sum += row;
    return sum;
}

// out = conj(K) F(M F^-1(K p)) + ratio |D|^2 p, where M keeps the observed
// samples and clears the padding: the normal operator of the data term on the
// observed samples alone, plus the prior's. With `weights`, M weighs each
// observed sample by its weight instead.
void applyObserved(Fourier& f, const std::vector<float>& kSpec, const std::vector<float>& p, float ratio,
                   const PriorSettings& s, Plane& scratch, std::vector<float>& out, const Plane* weights) {
    blurSpectrum(kSpec, p, int64_t(f.rows) * f.halfCols, out);
    f.inverse(out, scratch);
#pragma omp parallel for schedule(static) if (int64_t(f.rows) * f.cols >= kParallelSamples)
    for (int r = 0; r < f.rows; ++r) {
        float* row = scratch.v.data() + int64_t(r) * f.cols;
        if (r < s.dataTop || r >= s.dataTop + s.dataRows) {
            std::fill(row, row + f.cols, 0.0f);
            continue;
        }
        std::fill(row, row + s.dataLeft, 0.0f);
        std::fill(row + s.dataLeft + s.dataCols, row + f.cols, 0.0f);
        if (weights) {
            const float* w = weights->v.data() + int64_t(r) * f.cols;
            for (int c = s.dataLeft; c < s.dataLeft + s.dataCols; ++c) row[c] *= w[c];
        }
    }
    f.forward(scratch, out);
#pragma omp parallel for schedule(static) if (int64_t(f.rows) * f.halfCols >= kParallelSamples)
    for (int r = 0; r < f.rows; ++r) {
        for (int c = 0; c < f.halfCols; ++c) {
            const int64_t i = int64_t(r) * f.halfCols + c;
            const float kr = kSpec[size_t(2 * i)], ki = kSpec[size_t(2 * i + 1)];
            const float br = out[size_t(2 * i)], bi = out[size_t(2 * i + 1)];
            const float d = ratio * (f.dx2[size_t(c)] + f.dy2[size_t(r)]);
            out[size_t(2 * i)] = (kr * br + ki * bi) + d * p[size_t(2 * i)];
            out[size_t(2 * i + 1)] = (kr * bi - ki * br) + d * p[size_t(2 * i + 1)];
        }
    }
}
}  // namespace

void observedShare(Fourier& f, const std::vector<float>& kSpec, const PriorSettings& s, Plane& share) {
    const int64_t h = int64_t(f.rows) * f.halfCols;
    Plane window(f.rows, f.cols);
    for (int r = s.dataTop; r < s.dataTop + s.dataRows; ++r) {
        float* row = window.v.data() + int64_t(r) * f.cols + s.dataLeft;
        std::fill(row, row + s.dataCols, 1.0f);
    }
    std::vector<float> spec, adjoint(size_t(2 * h));
    f.forward(window, spec);
    correlate(kSpec, spec, h, adjoint);
    f.inverse(adjoint, share);
}

void solveObserved(Fourier& f, const std::vector<float>& kSpec, const std::vector<float>& b, float ratio,
                   const PriorSettings& s, int steps, std::vector<float>& xSpec) {
    std::vector<float> res;
    solveObserved(f, kSpec, b, ratio, s, steps, xSpec, res, false);
}

void solveObserved(Fourier& f, const std::vector<float>& kSpec, const std::vector<float>& b, float ratio,
                   const PriorSettings& s, int steps, std::vector<float>& xSpec, std::vector<float>& res,
                   bool residualGiven, const Plane* weights) {
    const int64_t h = int64_t(f.rows) * f.halfCols;
    Plane scratch;
    // q holds the operator applied to the direction, and once the residual
    // has taken it in, the preconditioned residual.
    std::vector<float> q(size_t(2 * h)), dir;
    // q = res / (|K|^2 + ratio |D|^2): the padded solve's operator inverted.
    auto precondition = [&]() {
#pragma omp parallel for schedule(static) if (int64_t(f.rows) * f.halfCols >= kParallelSamples)
        for (int r = 0; r < f.rows; ++r) {
            for (int c = 0; c < f.halfCols; ++c) {
                const int64_t i = int64_t(r) * f.halfCols + c;
                const float kr = kSpec[size_t(2 * i)], ki = kSpec[size_t(2 * i + 1)];
                const float den = (kr * kr + ki * ki) + ratio * (f.dx2[size_t(c)] + f.dy2[size_t(r)]);
                q[size_t(2 * i)] = res[size_t(2 * i)] / den;
                q[size_t(2 * i + 1)] = res[size_t(2 * i + 1)] / den;
            }
        }
    };
    if (!residualGiven) {
        res.resize(size_t(2 * h));
        applyObserved(f, kSpec, xSpec, ratio, s, scratch, q, weights);
#pragma omp parallel for schedule(static) if (int64_t(res.size()) >= kParallelSamples)
        for (size_t i = 0; i < res.size(); ++i) res[i] = b[i] - q[i];
    }
    precondition();
    dir = q;
    double rz = halfSpectrumDot(f, res, q);
    for (int step = 0; step < steps && rz > 0.0; ++step) {
        applyObserved(f, kSpec, dir, ratio, s, scratch, q, weights);
        const double pq = halfSpectrumDot(f, dir, q);
        if (!(pq > 0.0)) break;
        const float a = float(rz / pq);
#pragma omp parallel for schedule(static) if (int64_t(xSpec.size()) >= kParallelSamples)
        for (size_t i = 0; i < xSpec.size(); ++i) {
            xSpec[i] += a * dir[i];
            res[i] -= a * q[i];
        }
        if (step + 1 == steps) break;
        precondition();
        const double next = halfSpectrumDot(f, res, q);
        const float mix = float(next / rz);
        rz = next;
#pragma omp parallel for schedule(static) if (int64_t(dir.size()) >= kParallelSamples)
        for (size_t i = 0; i < dir.size(); ++i) dir[i] = q[i] + mix * dir[i];
    }
}

bool deconvolveHyperLaplacian(Fourier& f, const std::vector<float>& kSpec, const Plane& y,
                              const PriorSettings& settings, const RobustHooks& hooks, Plane& x) {
    const int64_t n = int64_t(f.rows) * f.cols;  // samples of a plane
    const int64_t h = int64_t(f.rows) * f.halfCols;  // values of a half spectrum
    const bool fill = settings.fillPasses > 0 && settings.dataRows > 0 && settings.dataCols > 0;
    const bool observed =
        (settings.boundarySolves > 0 || settings.carriedSolves > 0) && settings.dataRows > 0 && settings.dataCols > 0;
    // With the observed samples' part of the data at hand (observedNum), a
    // refill needs only the padding's part, from the last solve's spectrum.
    const bool fillPadding = fill && observed;
    std::vector<float> ySpec;
    f.forward(y, ySpec);
    std::vector<float> num(2 * h), k2(h);
    correlate(kSpec, ySpec, h, num);
    // Read again only by the whole-plane refill.
    if (!fill || fillPadding) std::vector<float>().swap(ySpec);
#pragma omp parallel for schedule(static) if (h >= kParallelSamples)
    for (int64_t i = 0; i < h; ++i) k2[i] = kSpec[2 * i] * kSpec[2 * i] + kSpec[2 * i + 1] * kSpec[2 * i + 1];
    // conj(K) F(M y): the data on the observed samples alone.
    std::vector<float> observedNum, b;
    if (observed) {
        Plane my(f.rows, f.cols);
        for (int r = settings.dataTop; r < settings.dataTop + settings.dataRows; ++r) {
            const auto row = y.v.begin() + (int64_t(r) * f.cols + settings.dataLeft);
            std::copy(row, row + settings.dataCols, my.v.begin() + (int64_t(r) * f.cols + settings.dataLeft));
        }
        std::vector<float> mySpec;
        f.forward(my, mySpec);
        observedNum.resize(size_t(2 * h));
        correlate(kSpec, mySpec, h, observedNum);
        b.resize(size_t(2 * h));
    }
    x = y;
    Plane gx, gy, div, filled;
    std::vector<float> spec, xSpec;
    bool solved = false;  // spec holds the last solve's spectrum
    const float alpha = settings.alpha;
    const int passes = fill ? settings.fillPasses : 1;
    // With carriedSolves the conjugate gradients go on from step to step
    // from the last step's estimate and residual (half spectra); b keeps the
    // last step's right-hand side.
    const bool carried = observed && settings.carriedSolves > 0;
    const int cgSteps = carried ? settings.carriedSolves : settings.boundarySolves;
    std::vector<float> res, lastSpec;
    float lastRatio = 0.0f;
    Plane dataWeights;  // with outlierScale: each observed sample's weight in the data term
    // spec = F(div w), w = argmin |w|^alpha + beta/2 (w - grad x)^2.
    // The observed samples near the edges that the data see only in part
    // (edge[i] = 1) take the exponent edgeAlpha.
    const float edgeAlpha = settings.edgeAlpha;
    std::vector<uint8_t> edge;
    if (observed && edgeAlpha > 0.0f && edgeAlpha != alpha) {
        Plane share;
        observedShare(f, kSpec, settings, share);
        edge.assign(size_t(n), 0);
        for (int r = settings.dataTop; r < settings.dataTop + settings.dataRows; ++r) {
            for (int c = settings.dataLeft; c < settings.dataLeft + settings.dataCols; ++c) {
                const int64_t i = int64_t(r) * f.cols + c;
                edge[size_t(i)] = share.v[size_t(i)] < settings.edgeShare ? 1 : 0;
            }
        }
    }
    const auto shrunkDivergence = [&](const std::vector<float>& table, float beta) {
        gradients(x, gx, gy);
        const std::vector<float>& edgeTable = edge.empty() ? table : shrinkTable(edgeAlpha, beta);
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
        for (int64_t i = 0; i < n; ++i) {
            const bool e = !edge.empty() && edge[size_t(i)] != 0;
            const std::vector<float>& t = e ? edgeTable : table;
            const float a = e ? edgeAlpha : alpha;
            gx.v[size_t(i)] = shrink(t, a, beta, gx.v[size_t(i)]);
            gy.v[size_t(i)] = shrink(t, a, beta, gy.v[size_t(i)]);
        }
        divergenceT(gx, gy, div);
        f.forward(div, spec);
    };
    for (float beta = 1.0f; beta <= settings.betaMax * 1.0001f; beta *= settings.betaStep) {
        // w = argmin |w|^alpha + beta/2 (w - grad x)^2
        const std::vector<float>& table = shrinkTable(alpha, beta);
        for (int pass = 0; pass < passes; ++pass) {
            if (hooks.cancelled && hooks.cancelled()) return false;
            if (carried && solved && settings.outlierScale > 0.0f) {
                // The data weighed again from the last estimate's residual
                // y - K x: each observed sample by 1 / (1 + (residual /
                // outlierScale)^2). The carried residual belongs to the old
                // weights, so the conjugate gradients start afresh from the
                // last estimate (two transforms more, and two for the weights).
                shrunkDivergence(table, beta);
                const float ratio = beta / settings.dataWeight;
                blurSpectrum(kSpec, lastSpec, h, b);
                f.inverse(b, div);
                if (dataWeights.v.empty()) dataWeights = Plane(f.rows, f.cols);
                const float inv = 1.0f / settings.outlierScale;
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
                for (int r = 0; r < f.rows; ++r) {
                    float* blurredRow = div.v.data() + int64_t(r) * f.cols;
                    if (r < settings.dataTop || r >= settings.dataTop + settings.dataRows) {
                        std::fill(blurredRow, blurredRow + f.cols, 0.0f);
                        continue;
                    }
                    float* weightRow = dataWeights.v.data() + int64_t(r) * f.cols;
                    for (int c = 0; c < f.cols; ++c) {
                        if (c < settings.dataLeft || c >= settings.dataLeft + settings.dataCols) {
                            blurredRow[c] = 0.0f;
                            continue;
                        }
                        const float d = (y.at(r, c) - blurredRow[c]) * inv;
                        const float w = 1.0f / (1.0f + d * d);
                        weightRow[c] = w;
                        blurredRow[c] = w * y.at(r, c);  // the weighted data
                    }
                }
                f.forward(div, b);
                correlate(kSpec, b, h, observedNum);
#pragma omp parallel for schedule(static) if (h >= kParallelSamples)
                for (int64_t i = 0; i < 2 * h; ++i) b[size_t(i)] = observedNum[size_t(i)] + ratio * spec[size_t(i)];
                solveObserved(f, kSpec, b, ratio, settings, cgSteps, lastSpec, res, false, &dataWeights);
                lastRatio = ratio;
                f.inverse(lastSpec, x);
                continue;
            }
            if (carried && solved) {
                shrunkDivergence(table, beta);
                const float ratio = beta / settings.dataWeight;
                // The new step's residual at the last estimate, without a
                // transform: b' - A' x = (b' - b) + (b - A x) - (ratio' - ratio) |D|^2 x.
#pragma omp parallel for schedule(static) if (h >= kParallelSamples)
                for (int r = 0; r < f.rows; ++r) {
                    for (int c = 0; c < f.halfCols; ++c) {
                        const int64_t i = int64_t(r) * f.halfCols + c;
                        const float d = (ratio - lastRatio) * (f.dx2[size_t(c)] + f.dy2[size_t(r)]);
                        for (int part = 0; part < 2; ++part) {
                            const size_t j = size_t(2 * i + part);
                            const float w = ratio * spec[j];
                            res[j] += w - (b[j] - observedNum[j]) - d * lastSpec[j];
                            b[j] = observedNum[j] + w;
                        }
                    }
                }
                solveObserved(f, kSpec, b, ratio, settings, cgSteps, lastSpec, res, true);
                lastRatio = ratio;
                f.inverse(lastSpec, x);
                continue;
            }
            if (fillPadding && solved) {
                // conj(K) F(M y + (1 - M) K x) = observedNum + conj(K) F((1 - M) K x).
                blurSpectrum(kSpec, spec, h, num);
                f.inverse(num, div);
                clearObserved(settings, div);
                f.forward(div, num);
#pragma omp parallel for schedule(static) if (h >= kParallelSamples)
                for (int64_t i = 0; i < h; ++i) {
                    const float kr = kSpec[size_t(2 * i)], ki = kSpec[size_t(2 * i + 1)];
                    const float pr = num[size_t(2 * i)], pi = num[size_t(2 * i + 1)];
                    num[size_t(2 * i)] = observedNum[size_t(2 * i)] + (kr * pr + ki * pi);
                    num[size_t(2 * i + 1)] = observedNum[size_t(2 * i + 1)] + (kr * pi - ki * pr);
                }
            } else if (fill && !fillPadding && !xSpec.empty()) {
                refillPadding(f, kSpec, xSpec, y, settings, filled);
                f.forward(filled, ySpec);
                correlate(kSpec, ySpec, h, num);
            }
            shrunkDivergence(table, beta);
            // x = F^-1[(conj(K) Y + beta/lambda conj(D) W) / (|K|^2 + beta/lambda |D|^2)]
            const float ratio = beta / settings.dataWeight;
            if (observed) {
#pragma omp parallel for schedule(static) if (h >= kParallelSamples)
                for (int64_t i = 0; i < 2 * h; ++i) b[size_t(i)] = observedNum[size_t(i)] + ratio * spec[size_t(i)];
            }
#pragma omp parallel for schedule(static) if (h >= kParallelSamples)
            for (int r = 0; r < f.rows; ++r) {
                for (int c = 0; c < f.halfCols; ++c) {
                    const int64_t i = int64_t(r) * f.halfCols + c;
                    const float den = k2[size_t(i)] + ratio * (f.dx2[size_t(c)] + f.dy2[size_t(r)]);
                    spec[size_t(2 * i)] = (num[size_t(2 * i)] + ratio * spec[size_t(2 * i)]) / den;
                    spec[size_t(2 * i + 1)] = (num[size_t(2 * i + 1)] + ratio * spec[size_t(2 * i + 1)]) / den;
                }
            }
            if (carried) {
                solveObserved(f, kSpec, b, ratio, settings, cgSteps, spec, res, false);
                // The padded solve's data and operator are not needed again:
                // the estimate takes the data's place.
                lastSpec.swap(num);
                lastSpec.assign(spec.begin(), spec.end());
                std::vector<float>().swap(num);
                std::vector<float>().swap(k2);
                lastRatio = ratio;
            } else if (observed) solveObserved(f, kSpec, b, ratio, settings, cgSteps, spec);
            if (fill && !fillPadding) xSpec = spec;
            f.inverse(spec, x);
            solved = true;
        }
    }
    return true;
}

double reblurResidual(Fourier& f, const std::vector<float>& kSpec, const Plane& x, const Plane& y, int top, int left,
                      int rows, int cols, int kh, int kw) {
    // Only the window's samples are clamped; the blur of a sample at least
    // half a kernel inside reads no other.
    Plane clamped(f.rows, f.cols);
#pragma omp parallel for schedule(static) if (int64_t(rows) * cols >= kParallelSamples)
    for (int r = top; r < top + rows; ++r) {
        for (int c = left; c < left + cols; ++c) clamped.at(r, c) = std::min(1.0f, std::max(0.0f, x.at(r, c)));
    }
    std::vector<float> spec;
    f.forward(clamped, spec);
    blurSpectrum(kSpec, spec, int64_t(f.rows) * f.halfCols, spec);
    f.inverse(spec, clamped);
    const int mr = kh / 2, mc = kw / 2;
    std::vector<double> sums(size_t(std::max(rows, 0)), 0.0);
#pragma omp parallel for schedule(static) if (int64_t(rows) * cols >= kParallelSamples)
    for (int r = mr; r < rows - mr; ++r) {
        double sum = 0.0;
        for (int c = mc; c < cols - mc; ++c) {
            const double d = double(clamped.at(top + r, left + c)) - y.at(top + r, left + c);
            sum += d * d;
        }
        sums[size_t(r)] = sum;
    }
    double sum = 0.0;
    for (double v : sums) sum += v;
    const int64_t n = int64_t(std::max(rows - 2 * mr, 0)) * std::max(cols - 2 * mc, 0);
    return n > 0 ? std::sqrt(sum / double(n)) : 0.0;
}

}  // namespace robust
