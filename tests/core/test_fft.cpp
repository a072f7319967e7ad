/*
 * Checks the FFTW engine's transforms against a slow direct DFT in double precision, then pins
 * down properties that need exact comparison. The size-driven tests draw a random plane, run it
 * through an engine and compare the result with directDft, within a tolerance that allows for
 * float rounding. The real transforms are run twice, once by the engine itself and once by a
 * wrapper that overrides just the complex ones. The fixed-size tests after them cover scaling,
 * aliased arguments, kernel centring, engine lookup and plan sharing. Engines and images take rows
 * (height) first, while pixel access takes the column first, so the argument order swaps
 * throughout.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "imgproc/fft_engine.h"
#include "imgproc/fftw_engine.h"

namespace {

using imgproc::EngineRegistry;
using imgproc::FFTEngine;
using cd = std::complex<double>;
constexpr double kPi = 3.14159265358979323846;

// The registry hands back a raw pointer that the caller must own, so it is wrapped at once. A null
// result becomes an empty pointer, which tests can catch with ASSERT_TRUE.
std::unique_ptr<FFTEngine> makeEngine(int rows, int cols) {
    return std::unique_ptr<FFTEngine>(EngineRegistry::instance().createEngine("FFTW", rows, cols));
}

// The fixed seed makes a failing sample repeatable. Values lie on both sides of zero, so sign
// errors show and the plane's sum is not dominated by a constant offset.
Image randomImage(int height, int width, int channels, unsigned seed) {
    Image img(height, width, channels);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int64_t i = 0; i < img.sampleCount(); ++i) img.data[i] = dist(rng);
    return img;
}

// Reads the plane as rows * cols complex numbers in row order. A one-channel plane gets zero
// imaginary parts; otherwise two floats per pixel are taken as real and imaginary part.
std::vector<cd> toComplex(const Image& img) {
    const size_t n = size_t(img.width) * img.height;
    std::vector<cd> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = img.channels == 1 ? cd(img.data[i], 0.0) : cd(img.data[2 * i], img.data[2 * i + 1]);
    return v;
}

// Direct DFT in double: X(k, l) = sum_n,m x(n, m) exp(sign 2 pi i (k n / rows + l m / cols)),
// summed along rows, then along columns. Twiddles exp(sign 2 pi i j / N) are tabled for j < N.
std::vector<cd> twiddles(int n, int sign) {
    // For n = 4 and sign = -1 the table is 1, -i, -1, i. Each entry comes from its own angle
    // rather than from repeated multiplication, so rounding does not build up along the table.
    std::vector<cd> t(n);
    for (int j = 0; j < n; ++j) t[j] = std::polar(1.0, sign * 2 * kPi * j / n);
    return t;
}

// Splitting the double sum into two passes costs rows * cols * (rows + cols) steps instead of
// (rows * cols) squared: about 43 million rather than 5.9 billion for 300 x 257. Nothing is
// normalised for either sign, so a forward and a backward pass together multiply by rows * cols.
std::vector<cd> directDft(const std::vector<cd>& x, int rows, int cols, int sign) {
    const std::vector<cd> tr = twiddles(rows, sign), tc = twiddles(cols, sign);
    std::vector<cd> tmp(x.size()), out(x.size());
    for (int n = 0; n < rows; ++n)
        for (int l = 0; l < cols; ++l) {
            cd s = 0.0;
            // The exponential repeats every cols steps, so the product l * m may be reduced before
            // the lookup: with cols = 6, l = 4 and m = 5 the index is 20 % 6 = 2. The size_t cast
            // makes the product unsigned and wide before the remainder is taken.
            for (int m = 0; m < cols; ++m) s += x[size_t(n) * cols + m] * tc[size_t(l) * m % cols];
            tmp[size_t(n) * cols + l] = s;
        }
    for (int k = 0; k < rows; ++k)
        for (int l = 0; l < cols; ++l) {
            cd s = 0.0;
            // The second pass runs down column l of the row sums, so tmp must be complete before
            // it starts.
            for (int n = 0; n < rows; ++n) s += tmp[size_t(n) * cols + l] * tr[size_t(k) * n % rows];
            out[size_t(k) * cols + l] = s;
        }
    return out;
}

// Width comes first here, and the tests unpack it as [w, h]; swapping the fields would silently
// transpose every size.
struct FftSize {
    int width, height;
};

class FFTWAgainstDirectDft : public ::testing::TestWithParam<FftSize> {
protected:
    // Runs once before the first test of this suite, so the engines these tests make are created
    // after threading has been requested.
    static void SetUpTestSuite() { imgproc::enableFFTWThreads(); }
};

// One-channel and two-channel input must both give a full two-channel spectrum with the negative
// exponent and no scaling.
TEST_P(FFTWAgainstDirectDft, ForwardOfRealAndComplexInput) {
    const auto [w, h] = GetParam();
    const auto engine = makeEngine(h, w);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->rows, h);
    EXPECT_EQ(engine->cols, w);
    for (const int channels : {1, 2}) {
        Image in = randomImage(h, w, channels, unsigned(w * 100 + h + channels));
        // The input's flag is set to 1 so that the check for 0 on the output shows the flag is not
        // carried over.
        in.flag = 1;
        Image out;
        engine->forward(in, out);
        ASSERT_EQ(out.width, w);
        ASSERT_EQ(out.height, h);
        ASSERT_EQ(out.channels, 2);
        EXPECT_EQ(out.flag, 0);
        const std::vector<cd> expected = directDft(toComplex(in), h, w, -1);
        // The allowance grows with the square root of the pixel count times its logarithm, roughly
        // as FFT rounding and spectrum size do. It is about 2.7e-4 for 6 x 5 and 0.045 for 300 x
        // 257; the added 1e-6 keeps a floor under it at tiny sizes.
        const double tol = 1e-5 * std::sqrt(double(w) * h) * std::log2(double(w) * h + 1) + 1e-6;
        for (size_t i = 0; i < expected.size(); ++i) {
            ASSERT_NEAR(out.data[2 * i], expected[i].real(), tol) << w << "x" << h << " ch=" << channels << " i=" << i;
            ASSERT_NEAR(out.data[2 * i + 1], expected[i].imag(), tol) << w << "x" << h << " ch=" << channels << " i=" << i;
        }
    }
}

// The random spectrum has no Hermitian symmetry, so its inverse is truly complex. Asking for real
// output must therefore give the real part of that inverse, which is why all four flag
// combinations share one expected array.
TEST_P(FFTWAgainstDirectDft, InverseOfSpectrumWithEachFlag) {
    const auto [w, h] = GetParam();
    const auto engine = makeEngine(h, w);
    Image spectrum = randomImage(h, w, 2, unsigned(w * 7 + h));
    const std::vector<cd> expected = directDft(toComplex(spectrum), h, w, +1);
    const double n = double(w) * h;
    const double tol = 1e-5 * std::sqrt(n) * std::log2(n + 1) + 1e-6;
    for (const bool realOutput : {false, true})
        for (const bool normalise : {false, true}) {
            Image out;
            engine->inverse(spectrum, out, realOutput, normalise);
            ASSERT_EQ(out.width, w);
            ASSERT_EQ(out.height, h);
            ASSERT_EQ(out.channels, realOutput ? 1 : 2);
            EXPECT_EQ(out.flag, 0);
            // The direct sum is unscaled, so the expected value is divided by the pixel count when
            // the engine normalises. The tolerance shrinks by the same factor, or the normalised
            // case would be tested far too loosely.
            const double scale = normalise ? n : 1.0;
            for (size_t i = 0; i < expected.size(); ++i) {
                const float re = realOutput ? out.data[i] : out.data[2 * i];
                ASSERT_NEAR(re, expected[i].real() / scale, tol / scale) << "real=" << realOutput << " norm=" << normalise;
                if (!realOutput) {
                    ASSERT_NEAR(out.data[2 * i + 1], expected[i].imag() / scale, tol / scale)
                        << "real=" << realOutput << " norm=" << normalise;
                }
            }
        }
}

// The kernel's middle sample acts as the origin, so the spectrum carries no phase from the
// kernel's position in its array. The expected value is summed straight from the kernel samples,
// without padding or shifting.
TEST_P(FFTWAgainstDirectDft, KernelSpectrumIsTransferFunctionOfCentredKernel) {
    const auto [w, h] = GetParam();
    const auto engine = makeEngine(h, w);
    // Kernels fit the engine: a small one, one as large as the engine (odd sides) where that is cheap.
    std::vector<std::pair<int, int>> sizes = {{1, 1}, {3, 3}, {std::min(h, 3), std::min(w, 5)}};
    // Even sides are lowered by one and odd sides kept: 8 x 8 tries a 7 x 7 kernel, while width 6
    // and height 5 give 5 x 5. Large kernels make the wrap around the borders matter most, but the
    // direct sum costs kernel samples times frequencies, hence the limit of 100 pixels.
    if (w * h <= 100) sizes.emplace_back(h - (h + 1) % 2, w - (w + 1) % 2);
    for (const auto& ks : sizes) {
        const int kh = ks.first, kw = ks.second;
        // The fixed 3 x 3 entry does not fit the 1 x 1 engine and is skipped there.
        if (kh > h || kw > w) continue;
        const Image kernel = randomImage(kh, kw, 1, unsigned(kh * 31 + kw));
        // The sum of absolute samples bounds the size of any spectrum value, so the tolerance is
        // relative to the largest value the kernel could produce.
        double magnitude = 0.0;
        for (int i = 0; i < kh * kw; ++i) magnitude += std::fabs(kernel.data[i]);
        const double tol = 1e-6 * magnitude + 1e-6;
        Image out;
        engine->kernelSpectrum(kernel, out);
        ASSERT_EQ(out.width, w);
        ASSERT_EQ(out.height, h);
        ASSERT_EQ(out.channels, 2);
        // K(k, l) = sum over kernel samples of k(y, x) exp(-2 pi i (k (y - cy) / rows + l (x - cx) / cols)).
        const int cy = kh / 2, cx = kw / 2;
        for (int k = 0; k < h; ++k)
            for (int l = 0; l < w; ++l) {
                cd s = 0.0;
                for (int y = 0; y < kh; ++y)
                    for (int x = 0; x < kw; ++x)
                        s += double(kernel.at(x, y)) *
                             std::polar(1.0, -2 * kPi * (double(k) * (y - cy) / h + double(l) * (x - cx) / w));
                ASSERT_NEAR(out.at(l, k, 0), s.real(), tol) << "kernel " << kw << "x" << kh << " at " << l << "," << k;
                ASSERT_NEAR(out.at(l, k, 1), s.imag(), tol) << "kernel " << kw << "x" << kh << " at " << l << "," << k;
            }
    }
}

// An engine that offers only the complex transforms (as an engine written
// before the real ones would): its real transforms are the base class's.
class ComplexOnlyEngine : public FFTEngine {
public:
    // rows and cols belong to the base class and have to be filled in here, since the wrapped
    // engine sets only its own.
    ComplexOnlyEngine(int r, int c) : inner_(makeEngine(r, c)) {
        rows = r;
        cols = c;
    }
    // Both overrides pass straight through, so a mismatch in the real transforms points at the
    // base class's path rather than at the complex transform beneath it.
    void forward(const Image& in, Image& out) override { inner_->forward(in, out); }
    void inverse(const Image& in, Image& out, bool realOutput, bool normalise) override {
        inner_->inverse(in, out, realOutput, normalise);
    }

private:
    std::unique_ptr<FFTEngine> inner_;
};

// Both ways to a real transform: FFTW's own real plans and the base class's
// path through the complex transforms.
std::vector<std::pair<const char*, std::unique_ptr<FFTEngine>>> realEngines(int rows, int cols) {
    // The engines are held by unique_ptr, so the vector can be moved but not copied; callers loop
    // over the returned vector by reference.
    std::vector<std::pair<const char*, std::unique_ptr<FFTEngine>>> engines;
    engines.emplace_back("FFTW", makeEngine(rows, cols));
    engines.emplace_back("complex only", std::make_unique<ComplexOnlyEngine>(rows, cols));
    return engines;
}

// For real input, column l beyond w / 2 is the conjugate of column w - l in the mirrored row, so w
// / 2 + 1 columns hold everything: 4 for width 6, 4 for width 7 and 1 for width 1.
TEST_P(FFTWAgainstDirectDft, RealForwardGivesTheHalfSpectrum) {
    const auto [w, h] = GetParam();
    const Image in = randomImage(h, w, 1, 17u);
    const std::vector<cd> expected = directDft(toComplex(in), h, w, -1);
    const double tol = 2e-6 * w * h + 1e-5;
    for (auto& [name, engine] : realEngines(h, w)) {
        Image out;
        engine->forwardReal(in, out);
        ASSERT_EQ(out.width, w / 2 + 1) << name;
        ASSERT_EQ(out.height, h) << name;
        ASSERT_EQ(out.channels, 2) << name;
        for (int k = 0; k < h; ++k)
            for (int l = 0; l <= w / 2; ++l) {
                // The expected array has the full width w, so its row stride is w and not w / 2 +
                // 1.
                const cd e = expected[size_t(k) * w + l];
                ASSERT_NEAR(out.at(l, k, 0), e.real(), tol) << name << " at " << l << "," << k;
                ASSERT_NEAR(out.at(l, k, 1), e.imag(), tol) << name << " at " << l << "," << k;
            }
    }
}

TEST_P(FFTWAgainstDirectDft, RealInverseOfAHermitianHalfSpectrum) {
    const auto [w, h] = GetParam();
    // The half spectrum of a known real plane x, worked out directly; the
    // inverse gives x times the pixel count, or x itself when normalised.
    const Image x = randomImage(h, w, 1, 23u);
    const std::vector<cd> full = directDft(toComplex(x), h, w, -1);
    for (auto& [name, engine] : realEngines(h, w)) {
        for (const bool normalise : {false, true}) {
            // Rebuilt for each call, so an inverse that overwrites its input cannot spoil the next
            // one. FFTW's multi-dimensional complex-to-real transforms may do so.
            Image half(h, w / 2 + 1, 2);
            for (int k = 0; k < h; ++k)
                for (int l = 0; l <= w / 2; ++l) {
                    half.at(l, k, 0) = float(full[size_t(k) * w + l].real());
                    half.at(l, k, 1) = float(full[size_t(k) * w + l].imag());
                }
            Image out;
            engine->inverseReal(half, out, normalise);
            ASSERT_EQ(out.width, w) << name;
            ASSERT_EQ(out.height, h) << name;
            ASSERT_EQ(out.channels, 1) << name;
            // Here the reference is the plane itself, so the factor is the pixel count when the
            // engine does not normalise and 1 when it does. The tolerance is scaled with it.
            const double scale = normalise ? 1.0 : double(w) * h;
            const double tol = 2e-6 * scale * std::log2(double(w) * h + 2) + 1e-6;
            for (int i = 0; i < w * h; ++i)
                ASSERT_NEAR(out.data[i], x.data[i] * scale, tol) << name << " normalise=" << normalise << " sample " << i;
        }
    }
}

TEST_P(FFTWAgainstDirectDft, RealKernelSpectrumIsTheHalfOfTheWholeOne) {
    const auto [w, h] = GetParam();
    // The sides are clipped to the engine's, so the 1 x 1 size gets a 1 x 1 kernel and the 7 x 3
    // size a kernel 5 wide and 3 high.
    const Image kernel = randomImage(std::min(h, 3), std::min(w, 5), 1, 29u);
    for (auto& [name, engine] : realEngines(h, w)) {
        Image whole, half;
        engine->kernelSpectrum(kernel, whole);
        engine->kernelSpectrumReal(kernel, half);
        ASSERT_EQ(half.width, w / 2 + 1) << name;
        ASSERT_EQ(half.channels, 2) << name;
        for (int k = 0; k < h; ++k)
            for (int l = 0; l <= w / 2; ++l)
                for (int c = 0; c < 2; ++c)
                    ASSERT_NEAR(half.at(l, k, c), whole.at(l, k, c), 1e-5) << name << " at " << l << "," << k;
    }
}

// The sizes mix even and odd sides, the single pixel, a square, and a height of 257, which is
// prime. Even and odd widths matter because they end the half spectrum differently.
INSTANTIATE_TEST_SUITE_P(Sizes, FFTWAgainstDirectDft,
                         ::testing::Values(FftSize{6, 5}, FftSize{7, 3}, FftSize{1, 1}, FftSize{8, 8},
                                           FftSize{64, 48}, FftSize{300, 257}),
                         [](const ::testing::TestParamInfo<FftSize>& info) {
                             // Names read as width x height, such as 6x5. GoogleTest wants them
                             // unique and free of punctuation, which is why no comma or space is
                             // used.
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

// Lookup is case sensitive and accepts no prefix, suffix or trailing space; an unknown name yields
// null. The unequal sides 256 and 512 would expose swapped rows and columns.
TEST(FFTWEngine, RegistryKnowsExactNameOnly) {
    auto& registry = EngineRegistry::instance();
    EXPECT_EQ(&registry, &EngineRegistry::instance());
    for (const char* name : {"fftw", "", "FFTW ", "FFT", "FFTWX"})
        EXPECT_EQ(registry.createEngine(name, 4, 4), nullptr) << '"' << name << '"';
    const std::unique_ptr<FFTEngine> engine(registry.createEngine("FFTW", 256, 512));
    ASSERT_TRUE(engine);
    EXPECT_NE(dynamic_cast<imgproc::FFTWEngine*>(engine.get()), nullptr);
    const Image in = randomImage(256, 512, 1, 1);
    Image out;
    engine->forward(in, out);
    EXPECT_EQ(out.width, 512);
    EXPECT_EQ(out.height, 256);
    EXPECT_EQ(out.channels, 2);
}

TEST(FFTWEngine, RealInputEqualsComplexInputWithZeroImaginary) {
    const auto engine = makeEngine(5, 6);
    const Image real = randomImage(5, 6, 1, 2);
    Image complex(5, 6, 2);
    for (int i = 0; i < 30; ++i) {
        complex.data[2 * i] = real.data[i];
        complex.data[2 * i + 1] = 0.0f;
    }
    Image a, b;
    engine->forward(real, a);
    engine->forward(complex, b);
    // A bitwise comparison of 5 * 6 complex values, 60 floats: equality within a tolerance would
    // not show that both inputs give identical results.
    EXPECT_EQ(0, std::memcmp(a.data, b.data, 60 * sizeof(float)));
}

TEST(FFTWEngine, AllOnesConcentratesAtZeroFrequency) {
    const int rows = 9, cols = 10;
    const auto engine = makeEngine(rows, cols);
    Image ones(rows, cols, 1);
    for (int i = 0; i < rows * cols; ++i) ones.data[i] = 1.0f;
    Image out;
    engine->forward(ones, out);
    // The zero frequency is the plain sum of the samples, 9 * 10 = 90. At every other frequency
    // the exponentials cancel over the full plane.
    EXPECT_NEAR(out.data[0], rows * cols, 1e-4);
    EXPECT_NEAR(out.data[1], 0.0, 1e-4);
    for (int i = 2; i < 2 * rows * cols; ++i) EXPECT_NEAR(out.data[i], 0.0, 1e-4) << i;
}

TEST(FFTWEngine, RoundTripAndNormalisationDivisor) {
    const int rows = 48, cols = 64;
    const auto engine = makeEngine(rows, cols);
    const Image in = randomImage(rows, cols, 1, 3);
    Image spectrum, back, unscaled;
    engine->forward(in, spectrum);
    engine->inverse(spectrum, back, true, true);
    // The same spectrum is inverted again without scaling, to compare the two results exactly.
    // Multiplying by a rounded 1 / 3072 instead of dividing could differ in the last bit, because
    // 3072 is not a power of two.
    engine->inverse(spectrum, unscaled, true, false);
    ASSERT_EQ(back.channels, 1);
    for (int i = 0; i < rows * cols; ++i) {
        ASSERT_NEAR(back.data[i], in.data[i], 2e-6) << i;
        // Each value is divided by the integer product 3072 converted to float.
        ASSERT_EQ(back.data[i], unscaled.data[i] / 3072.0f) << i;
    }
}

TEST(FFTWEngine, InPlaceTransformsChangeChannelCount) {
    const int rows = 5, cols = 6;
    const auto engine = makeEngine(rows, cols);
    const Image original = randomImage(rows, cols, 1, 4);
    Image separate;
    engine->forward(original, separate);
    Image x(original);
    // With one image as input and output, the result needs 60 floats where the input had 30. The
    // input must have been read before the image changes shape, and the result must match the
    // separate call bit for bit.
    engine->forward(x, x);
    EXPECT_EQ(x.channels, 2);
    EXPECT_EQ(0, std::memcmp(x.data, separate.data, 2 * rows * cols * sizeof(float)));
    engine->inverse(x, x, true, true);
    EXPECT_EQ(x.channels, 1);
    for (int i = 0; i < rows * cols; ++i) EXPECT_NEAR(x.data[i], original.data[i], 1e-6) << i;
    Image k(3, 3, 1);
    for (int i = 0; i < 9; ++i) k.data[i] = original.data[i];
    Image kAlias(k), kSeparate;
    engine->kernelSpectrum(k, kSeparate);
    // The image grows from 9 samples to a 5 x 6 complex plane while also being the source. kAlias
    // was copied from k beforehand, so the separate call works from the same samples.
    engine->kernelSpectrum(kAlias, kAlias);
    EXPECT_EQ(0, std::memcmp(kAlias.data, kSeparate.data, 2 * rows * cols * sizeof(float)));
}

// A 1 x 1 kernel and a 3 x 3 kernel with its mass in the middle are both the identity. If the
// centre were not moved to the origin, the 3 x 3 one would still have magnitude 1 but a phase that
// varies with frequency.
TEST(FFTWEngine, CentredImpulseKernelHasUnitSpectrum) {
    const auto engine = makeEngine(7, 6);
    Image one(1, 1, 1);
    one.data[0] = 1.0f;
    Image delta(3, 3, 1);
    for (int i = 0; i < 9; ++i) delta.data[i] = 0.0f;
    delta.at(1, 1) = 1.0f;
    for (const Image* k : {&one, &delta}) {
        Image s;
        engine->kernelSpectrum(*k, s);
        for (int i = 0; i < 42; ++i) {
            EXPECT_NEAR(s.data[2 * i], 1.0, 1e-6) << k->width << " i=" << i;
            EXPECT_NEAR(s.data[2 * i + 1], 0.0, 1e-6) << k->width << " i=" << i;
        }
    }
}

TEST(FFTWEngine, KernelSpectrumConvolvesCircularlyAroundKernelCentre) {
    const int rows = 7, cols = 9, kh = 3, kw = 5;
    const auto engine = makeEngine(rows, cols);
    const Image img = randomImage(rows, cols, 1, 5);
    Image kernel = randomImage(kh, kw, 1, 6);
    float total = 0.0f;
    // The inner assignment first makes the sample non-negative, then adds it to the total. With
    // mixed signs the total could come close to zero and the division below would blow up.
    for (int i = 0; i < kh * kw; ++i) total += kernel.data[i] = std::fabs(kernel.data[i]);
    for (int i = 0; i < kh * kw; ++i) kernel.data[i] /= total;
    Image ks, is;
    engine->kernelSpectrum(kernel, ks);
    EXPECT_NEAR(ks.data[0], 1.0, 1e-6);  // a kernel summing to 1 passes the mean
    EXPECT_NEAR(ks.data[1], 0.0, 1e-6);
    engine->forward(img, is);
    Image product(rows, cols, 2);
    for (int i = 0; i < rows * cols; ++i) {
        // Multiplying spectra sample by sample is circular convolution in the plane, so the
        // normalised inverse should equal the direct wrapped sum below.
        const std::complex<float> p = std::complex<float>(is.data[2 * i], is.data[2 * i + 1]) *
                                      std::complex<float>(ks.data[2 * i], ks.data[2 * i + 1]);
        product.data[2 * i] = p.real();
        product.data[2 * i + 1] = p.imag();
    }
    Image blurred;
    engine->inverse(product, blurred, true, true);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            // out(x, y) = sum over kernel samples (i, j) of k(i, j) img(x - (i - cx), y - (j - cy)), wrapped.
            double s = 0.0;
            for (int j = 0; j < kh; ++j)
                for (int i = 0; i < kw; ++i) {
                    // The remainder of a negative number is negative in C++, so cols is added and
                    // the remainder taken again. For x = 0 and i = 4 the column is 0 - (4 - 2) =
                    // -2, which wraps to 7.
                    const int sx = ((x - (i - kw / 2)) % cols + cols) % cols;
                    const int sy = ((y - (j - kh / 2)) % rows + rows) % rows;
                    s += double(kernel.at(i, j)) * img.at(sx, sy);
                }
            EXPECT_NEAR(blurred.at(x, y), s, 1e-5) << x << "," << y;
        }
}

// Engines made while a PlanReuse is open share the plans of a size: the
// second engine of a size plans nothing, transforms as the first does
// (against the direct transform and bit for bit against a fresh engine's),
// and an engine kept past the scope still works on the shared plans.
TEST(FFTWEngine, PlanReuseSharesThePlansOfASize) {
    const int rows = 12, cols = 10;
    const Image plane = randomImage(rows, cols, 1, 23u);
    Image freshSpectrum, freshBack;
    {
        // The reference engine is made and destroyed before the PlanReuse opens, so its results
        // come from plans outside the sharing.
        const auto fresh = makeEngine(rows, cols);
        fresh->forwardReal(plane, freshSpectrum);
        // freshSpectrum serves as the reference further down, so the inverse is given a copy to
        // work on.
        Image copy = freshSpectrum;
        fresh->inverseReal(copy, freshBack, true);
    }
    std::unique_ptr<FFTEngine> kept;
    {
        imgproc::PlanReuse plans;
        const auto first = makeEngine(rows, cols);
        EXPECT_EQ(plans.made(), 2);  // forward and backward
        EXPECT_EQ(plans.reused(), 0);
        // Declared outside the scope so that it outlives both the PlanReuse and the first engine
        // of its size. The counters show it took both directions from the existing plans: made
        // stays at 2 and reused rises to 2.
        kept = makeEngine(rows, cols);
        EXPECT_EQ(plans.made(), 2);
        EXPECT_EQ(plans.reused(), 2);
        // One more row is a different size, so nothing can be shared and two further plans bring
        // made to 4.
        const auto other = makeEngine(rows + 1, cols);
        EXPECT_EQ(plans.made(), 4);
        Image spectrum;
        first->forwardReal(plane, spectrum);
        Image fromKept;
        kept->forwardReal(plane, fromKept);
        ASSERT_EQ(fromKept.sampleCount(), freshSpectrum.sampleCount());
        for (int64_t i = 0; i < freshSpectrum.sampleCount(); ++i) {
            // Exact equality is intended: sharing plans must not change a single result, either
            // for the engine that planned or for the one that reused.
            ASSERT_EQ(spectrum.data[i], freshSpectrum.data[i]) << i;
            ASSERT_EQ(fromKept.data[i], freshSpectrum.data[i]) << i;
        }
    }
    // The direct transform of one frequency, and the round trip after the scope.
    const std::vector<cd> direct = directDft(toComplex(plane), rows, cols, -1);
    Image spectrum;
    kept->forwardReal(plane, spectrum);
    // Ten columns give a half spectrum 6 wide, so frequency (r, c) starts at float 2 * (r * 6 +
    // c), while the full direct spectrum keeps a stride of 10.
    const int half = cols / 2 + 1;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < half; ++c) {
            const cd want = direct[size_t(r) * cols + c];
            ASSERT_NEAR(spectrum.data[2 * (r * half + c)], want.real(), 1e-4);
            ASSERT_NEAR(spectrum.data[2 * (r * half + c) + 1], want.imag(), 1e-4);
        }
    Image back;
    // Runs after the spectrum has been checked, since the inverse may overwrite it. The result is
    // held to the fresh engine's exactly and to the original plane within rounding.
    kept->inverseReal(spectrum, back, true);
    for (int64_t i = 0; i < plane.sampleCount(); ++i) {
        ASSERT_EQ(back.data[i], freshBack.data[i]) << i;
        ASSERT_NEAR(back.data[i], plane.data[i], 1e-5) << i;
    }
}

TEST(FFTWEngine, ManyEnginesOfDifferentSizes) {
    imgproc::enableFFTWThreads();
    imgproc::enableFFTWThreads();  // a second call is harmless
    for (int i = 1; i <= 40; ++i) {
        // Rows run over 3 to 13 and columns over 2 to 14, starting with 4 x 9. As 11 and 13 share
        // no factor, the 40 sizes are all different, so each engine is made for a size not seen
        // before in this loop.
        const int rows = 3 + i % 11, cols = 2 + (i * 7) % 13;
        const auto engine = makeEngine(rows, cols);
        Image ones(rows, cols, 1);
        for (int j = 0; j < rows * cols; ++j) ones.data[j] = 1.0f;
        Image s;
        engine->forward(ones, s);
        // The sum of the ones depends on the engine's own size, so an engine working with another
        // size's plan would be likely to miss it.
        ASSERT_NEAR(s.data[0], rows * cols, 1e-4) << rows << "x" << cols;
    }
}

}  // namespace
