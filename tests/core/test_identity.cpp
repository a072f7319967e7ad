// Pins the pipeline's results bit for bit: runs on small drawn pictures
// (grey and colour, with and without noise and ringing reduction) and compares
// an FNV-1a hash of the kernel's and the output's float bytes with values
// recorded from the straightforward code. Any speed-up that changes a single
// rounding fails here.
//
// The hashes depend on FFTW's rounding, which depends on the FFTW build and
// the processor's vector instructions. A probe transform detects a machine
// that rounds differently; there the comparison is skipped with a message.
// To record new values after an intended change of results, run with
// LUCENTO_PRINT_IDENTITY=1 and copy the printed lines.
//
// Recorded again when the transforms of pictures became real-to-complex and
// complex-to-real (half spectra) and the deconvolution went channel by
// channel; every result moved by rounding only. How far, against the
// complex-transform code (LUCENTO_IDENTITY_DUMP writes both builds' results):
// - deconvolution with the true kernel given, every case: largest sample
//   difference 2.2e-6, except where the ringing reduction's 256-level median
//   turns it into one step of 2/255 (74 of 251100 samples in
//   colour_dering_large); the complex-transform code with measured instead of
//   estimated FFTW plans moves the same way (max 2.0e-6; 58 such samples);
// - blind runs on these small noisy pictures: the estimation is chaotic here;
//   rounding alone moves the kernel far (similarity 0.07 to 0.99999) and with
//   it the output (up to 1.0). The complex-transform code with measured plans
//   moves as far (similarity 0.64 to 0.9997, output up to 1.0);
// - Levin benchmark (blur 31, quality 1): kernel similarity to the earlier
//   code's kernels median 0.9973 (lowest 0.9105) over 32 pictures; mean
//   similarity to the true kernels 0.7497 (before 0.7519).
//
// Recorded again when the difference filters' power spectra came from their
// closed forms (4 sin^2(pi k / n), in double) instead of their transforms.
// Against the code just before:
// - deconvolution with the true kernel given: largest sample difference
//   2.1e-6, except 72 of 251100 samples of colour_dering_large, moved one
//   median step (2/255);
// - blind runs: kernel similarity 0.75 to 0.99997 (chaotic, as above);
// - Levin benchmark: kernel similarity to the complex-transform code's
//   kernels median 0.9979 (lowest 0.9686); mean similarity to the true
//   kernels 0.7539.

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "deblur/pipeline.h"
#include "imgproc/fft_engine.h"
#include "imgproc/fft_tuning.h"
#include "imgproc/fftw_engine.h"

namespace {

uint64_t fnv1a(const void* bytes, size_t count, uint64_t hash = 1469598103934665603ull) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < count; ++i) {
        hash ^= p[i];
        hash *= 1099511628211ull;
    }
    return hash;
}

uint64_t hashImage(const Image& image, uint64_t hash = 1469598103934665603ull) {
    const int32_t shape[4] = {image.width, image.height, image.channels, image.flag};
    hash = fnv1a(shape, sizeof(shape), hash);
    return fnv1a(image.data, size_t(image.sampleCount()) * sizeof(float), hash);
}

// A small deterministic generator (the same numbers with every library).
struct Lcg {
    uint64_t state;
    explicit Lcg(uint64_t seed) : state(seed) {}
    uint32_t next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(state >> 33);
    }
    float unit() { return float(next() % 1000000u) / 1000000.0f; }
    int below(int n) { return int(next() % uint32_t(n)); }
};

// Flat rectangles and stripes on a gradient, blurred by a bent motion path,
// with a little noise.
Image drawBlurred(int height, int width, int channels, uint64_t seed) {
    Lcg rng(seed);
    Image scene(height, width, channels);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) scene.at(x, y, c) = 0.3f + 0.4f * float(x + y * c) / float(width + height);
    for (int n = 0; n < width * height / 250; ++n) {
        const int x0 = rng.below(width), y0 = rng.below(height);
        const int x1 = std::min(width, x0 + 3 + rng.below(width / 4));
        const int y1 = std::min(height, y0 + 3 + rng.below(height / 4));
        const float colour[3] = {rng.unit(), rng.unit(), rng.unit()};
        const bool striped = rng.below(3) == 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                for (int c = 0; c < channels; ++c)
                    scene.at(x, y, c) = striped && ((x + y) / 3) % 2 ? 0.1f : 0.05f + 0.9f * colour[c];
    }
    // Taps of a 9 x 9 kernel along a bent path, weights summing to 1.
    const int taps[][2] = {{1, 6}, {2, 6}, {3, 5}, {4, 4}, {5, 4}, {6, 3}, {6, 2}, {7, 2}};
    const int tapCount = int(sizeof(taps) / sizeof(taps[0]));
    Image blurred(height, width, channels);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) {
                float sum = 0.0f;
                for (int t = 0; t < tapCount; ++t) {
                    const int sx = std::min(std::max(x - (taps[t][0] - 4), 0), width - 1);
                    const int sy = std::min(std::max(y - (taps[t][1] - 4), 0), height - 1);
                    sum += scene.at(sx, sy, c) / float(tapCount);
                }
                const float noise = (rng.unit() - 0.5f) * 0.01f;
                blurred.at(x, y, c) = std::min(std::max(sum + noise, 0.0f), 1.0f);
            }
    return blurred;
}

// FFTW's rounding on this machine: a hash of one forward transform.
uint64_t fftwProbe() {
    std::unique_ptr<imgproc::FFTEngine> engine(imgproc::EngineRegistry::instance().createEngine("FFTW", 60, 84));
    Image in(60, 84, 1);
    Lcg rng(99);
    for (int64_t i = 0; i < in.sampleCount(); ++i) in.data[i] = rng.unit();
    Image out;
    engine->forward(in, out);
    engine->inverse(out, out, true, true);
    return hashImage(out);
}

constexpr uint64_t kExpectedProbe = 0x223a5ac9bbde9297ull;

struct Case {
    const char* name;
    int height;
    int width;
    int channels;
    bool denoise;
    bool dering;
    int quality;
    uint64_t expected;
};

const Case kCases[] = {
    {"grey_plain", 72, 88, 1, false, false, 1, 0xc80c6b1c658f32e5ull},
    {"grey_denoise_dering", 72, 88, 1, true, true, 1, 0xb0588b1e2d237de6ull},
    {"colour_plain", 72, 88, 3, false, false, 1, 0xfcdc7068c368a019ull},
    {"colour_dering", 72, 88, 3, false, true, 2, 0x94e42dc812125680ull},
    {"colour_denoise", 72, 88, 3, true, false, 1, 0xc7d479c46ca18508ull},
    {"colour_denoise_dering", 72, 88, 3, true, true, 3, 0x90080f4114180f2cull},
    // Large enough for multi-threaded transforms and several blocks per loop.
    {"colour_dering_large", 270, 310, 3, false, true, 1, 0x6b9a325ad6921827ull},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// With LUCENTO_IDENTITY_DUMP=<folder>, each case writes its kernel and
// output there (width, height, channels as int32, then the floats), to
// measure how far two builds' results lie apart.
void dump(const char* name, const char* what, const Image& image) {
    const char* folder = std::getenv("LUCENTO_IDENTITY_DUMP");
    if (!folder || !folder[0]) return;
    const std::string path = std::string(folder) + "/" + name + "." + what + ".f32";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    const int32_t shape[3] = {image.width, image.height, image.channels};
    std::fwrite(shape, sizeof(shape), 1, f);
    std::fwrite(image.data, sizeof(float), size_t(image.sampleCount()), f);
    std::fclose(f);
}

bool printing() {
    const char* value = std::getenv("LUCENTO_PRINT_IDENTITY");
    return value && value[0] == '1';
}

class Identity : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        // The recorded values were made with FFTW's estimated plans on two
        // threads and no stored wisdom.
        imgproc::setFFTTuningEnabled(false);
        omp_set_num_threads(2);
        imgproc::enableFFTWThreads();
    }
};

TEST_P(Identity, OutputAndKernelAreBitForBitUnchanged) {
    const Case& c = GetParam();
    const uint64_t probe = fftwProbe();
    if (printing()) std::printf("probe 0x%016" PRIx64 "\n", probe);
    const Image input = drawBlurred(c.height, c.width, c.channels, 7);
    DeblurParams params;
    params.blurHeight = 9;
    params.blurWidth = 9;
    params.quality = c.quality;
    params.denoise = c.denoise;
    params.dering = c.dering;
    params.processor = Processor::Cpu;
    const DeblurResult result = runDeblur(input, params);
    const DeblurReport& report = result.report;
    const uint64_t hash = hashImage(result.picture, hashImage(result.kernel));
    if (printing()) std::printf("    {\"%s\", ..., 0x%016" PRIx64 "ull},\n", c.name, hash);
    dump(c.name, "kernel", result.kernel);
    dump(c.name, "picture", result.picture);
    if (std::getenv("LUCENTO_IDENTITY_DUMP")) {
        // The deconvolution alone, with the kernel the picture was blurred by.
        auto given = std::make_shared<Image>(9, 9, 1);
        std::fill(given->data, given->data + 81, 0.0f);
        const int taps[][2] = {{1, 6}, {2, 6}, {3, 5}, {4, 4}, {5, 4}, {6, 3}, {6, 2}, {7, 2}};
        for (const auto& t : taps) given->at(t[0], t[1]) += 1.0f / 8.0f;
        params.givenKernel = given;
        dump(c.name, "given", runDeblur(input, params).picture);
    }
    ASSERT_TRUE(report.kernelAccepted) << c.name << ": the picture should give a usable kernel";
    if (probe != kExpectedProbe)
        GTEST_SKIP() << "FFTW rounds differently on this machine (probe 0x" << std::hex << probe
                     << "); the recorded hashes do not apply";
    EXPECT_EQ(hash, c.expected) << c.name << ": got 0x" << std::hex << hash;
}

INSTANTIATE_TEST_SUITE_P(Pipeline, Identity, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
