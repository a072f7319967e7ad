/*
 * Checks what a Deconvolver holds before and around a solve: the extended picture and its margins,
 * the kernel copy, the channel planes and the transform engine. Small ramps and delta kernels make
 * the expected values exact, so most comparisons are for equality. The tests reach the internals
 * through DeconvolverTestAccess and call the steps by hand, with splitInput ahead of any use of
 * the input planes.
 */
#include <gtest/gtest.h>

#include <memory>

#include "deblur/deconvolver.h"
#include "imgproc/fftw_engine.h"
#include "internals_access.h"
#include "imgproc/fft_engine.h"

namespace {

// Values run from 0 to 96/97 and start again after 97 samples, so sample 100 is 3/97. Neighbouring
// samples always differ, which exposes a shift by one.
Image ramp(int h, int w, int ch) {
    Image im(h, w, ch);
    for (int64_t i = 0; i < im.sampleCount(); ++i) im.data[i] = float(i % 97) / 97.0f;
    return im;
}

Image centredDelta(int kh, int kw) {
    Image k(kh, kw, 1);
    for (int64_t i = 0; i < k.sampleCount(); ++i) k.data[i] = 0.0f;
    // The same centre rule as the convolution's, so blurring with this kernel changes nothing; for
    // 44 rows the weight is in row 22.
    k.at(kw / 2, kh / 2) = 1.0f;
    return k;
}

struct SizeCase {
    int h, w, kh, kw;
    int ph, pw;
    int top, bottom, left, right;
};

class DeconvolverSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(DeconvolverSize, ExtendedSizeAndMargins) {
    const SizeCase c = GetParam();
    Deconvolver dDeconvolver(ramp(c.h, c.w, 1), centredDelta(c.kh, c.kw), 1, true, 0.0004f);
    DeconvolverTestAccess d(dDeconvolver);
    EXPECT_EQ(d.image.height, c.ph);
    EXPECT_EQ(d.image.width, c.pw);
    EXPECT_EQ(d.padTop, c.top);
    EXPECT_EQ(d.padBottom, c.bottom);
    EXPECT_EQ(d.padLeft, c.left);
    EXPECT_EQ(d.padRight, c.right);
    ASSERT_TRUE(d.engine);
    EXPECT_EQ(d.engine->rows, c.ph);
    EXPECT_EQ(d.engine->cols, c.pw);
    // These two check the table itself: the margins of a side must together hold at least two
    // kernels.
    EXPECT_GE(c.ph - c.h, 2 * c.kh);
    EXPECT_GE(c.pw - c.w, 2 * c.kw);
}

// A side needs h + 2 * kh - 1 samples and goes to the next multiple of 256 strictly above that:
// 200 + 58 - 1 = 257 gives 512. The 312 spare rows split into 156 and 156. An odd remainder puts
// its extra pixel at the bottom or right: 512 - 333 = 179 gives 89 and 90.
INSTANTIATE_TEST_SUITE_P(
    Sizes, DeconvolverSize,
    ::testing::Values(SizeCase{200, 333, 29, 25, 512, 512, 156, 156, 89, 90},  // 257 and 382
                      SizeCase{170, 10, 44, 3, 512, 256, 171, 171, 123, 123},  // 257 again
                      SizeCase{193, 224, 32, 17, 512, 512, 159, 160, 144, 144},  // exactly 256 -> 512
                      SizeCase{1, 1, 1, 1, 256, 256, 127, 128, 127, 128},
                      SizeCase{255, 255, 27, 13, 512, 512, 128, 129, 128, 129}));

TEST(PadReplicate, TwoByTwoByOne) {
    Image in(2, 2, 1);
    const float a = 1, b = 2, c = 3, d = 4;
    in.data[0] = a;
    in.data[1] = b;
    in.data[2] = c;
    in.data[3] = d;
    Image out;
    padReplicate(in, 1, 1, 1, 1, out);
    ASSERT_EQ(out.width, 4);
    ASSERT_EQ(out.height, 4);
    const float expected[16] = {a, a, b, b, a, a, b, b, c, c, d, d, c, c, d, d};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out.data[i], expected[i]) << "i=" << i;
    // Source and destination are one image that grows from 2 x 2 to 4 x 4, so the old samples must
    // be read before their storage is replaced.
    padReplicate(in, 1, 1, 1, 1, in);  // in place
    for (int i = 0; i < 16; ++i) EXPECT_EQ(in.data[i], expected[i]) << "in place i=" << i;
}

TEST(PadReplicate, UnevenMarginsAndChannels) {
    const Image in = ramp(3, 2, 3);
    Image out;
    // Margins go in the order top, bottom, left, right: 3 rows become 5 and 2 columns become 6.
    padReplicate(in, 0, 2, 3, 1, out);
    ASSERT_EQ(out.width, 6);
    ASSERT_EQ(out.height, 5);
    ASSERT_EQ(out.channels, 3);
    EXPECT_EQ(out.flag, 0);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x)
            for (int c = 0; c < 3; ++c) {
                // Columns 0 to 3 all read source column 0, and columns 4 and 5 read column 1.
                const int sx = x < 3 ? 0 : (x > 4 ? 1 : x - 3);
                const int sy = y > 2 ? 2 : y;
                EXPECT_EQ(out.at(x, y, c), in.at(sx, sy, c)) << x << "," << y << "," << c;
            }
}

TEST(Deconvolver, ConstructionKeepsCopiesAndPlanes) {
    const Image grey = ramp(20, 30, 1);
    const Image colour = ramp(20, 30, 3);
    Image k = centredDelta(5, 3);
    Deconvolver gDeconvolver(grey, k, 2, true, 0.04f);
    DeconvolverTestAccess g(gDeconvolver);
    Deconvolver cDeconvolver(colour, k, 3, true, 0.0004f);
    DeconvolverTestAccess c(cDeconvolver);
    EXPECT_EQ(g.image.channels, 1);
    EXPECT_EQ(c.image.channels, 3);
    ASSERT_TRUE(g.outputPlanes);
    ASSERT_TRUE(c.outputPlanes);
    // The planes exist after construction, one per channel, but stay empty until a solve fills
    // them. The input planes do not exist before splitInput.
    EXPECT_EQ(g.outputPlanes[0].data, nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.outputPlanes[i].data, nullptr);
    EXPECT_FALSE(g.inputPlanes);
    EXPECT_EQ(g.result.data, nullptr);
    EXPECT_EQ(g.weight, 0.04f);
    EXPECT_EQ(g.quality, 2u);
    EXPECT_NE(dynamic_cast<imgproc::FFTWEngine*>(g.engine.get()), nullptr);
    // The picture sits in the middle of the replicated extension.
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 30; ++x)
            for (int ch = 0; ch < 3; ++ch)
                ASSERT_EQ(c.image.at(x + c.padLeft, y + c.padTop, ch), colour.at(x, y, ch));
    // Opposite corners of the extension lie in the margins and repeat the nearest corner pixel of
    // the picture.
    EXPECT_EQ(c.image.at(0, 0, 1), colour.at(0, 0, 1));
    EXPECT_EQ(c.image.at(c.image.width - 1, c.image.height - 1, 2), colour.at(29, 19, 2));
    // The kernel is a copy: changing ours leaves the deconvolver's alone.
    k.data[0] = 9.0f;
    EXPECT_EQ(g.kernel.data[0], 0.0f);
    EXPECT_EQ(g.kernel.width, 3);
    EXPECT_EQ(g.kernel.height, 5);
}

TEST(Deconvolver, SplitInputAndCopyResult) {
    Deconvolver dDeconvolver(ramp(10, 12, 3), centredDelta(3, 3), 1, true, 0.0004f);
    DeconvolverTestAccess d(dDeconvolver);
    d.splitInput();
    ASSERT_TRUE(d.inputPlanes);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(d.inputPlanes[c].channels, 1);
        EXPECT_EQ(d.inputPlanes[c].width, d.image.width);
        EXPECT_EQ(d.inputPlanes[c].at(5, 7), d.image.at(5, 7, c));
    }
    // A result set by hand tests the copy without running a solver; its size and channel count
    // differ from the picture's on purpose.
    d.result = ramp(4, 5, 2);
    d.result.flag = 1;
    const Image copy = d.copyResult();
    EXPECT_EQ(copy.width, 5);
    EXPECT_EQ(copy.height, 4);
    EXPECT_EQ(copy.channels, 2);
    EXPECT_EQ(copy.flag, 1);
    EXPECT_NE(copy.data, d.result.data);
    for (int64_t i = 0; i < copy.sampleCount(); ++i) EXPECT_EQ(copy.data[i], d.result.data[i]);
}

TEST(Deconvolver, MissingGpuEngineFallsBackToFftw) {
    // A build without the GPU engine has no "CUFFT" entry; the deconvolver must
    // still get an engine rather than keep a null one.
    const std::unique_ptr<imgproc::FFTEngine> gpu(imgproc::EngineRegistry::instance().createEngine("CUFFT", 256, 256));
    // The weight of 150 is above the solvers' limit of 100, so the plane passes through whichever
    // engine is present.
    Deconvolver dDeconvolver(ramp(8, 8, 1), centredDelta(3, 3), 1, false, 150.0f);
    DeconvolverTestAccess d(dDeconvolver);
    ASSERT_TRUE(d.engine);
    EXPECT_EQ(d.engine->rows, 256);
    EXPECT_EQ(d.engine->cols, 256);
    const bool fftw = dynamic_cast<imgproc::FFTWEngine*>(d.engine.get()) != nullptr;
    // The registry lookup above tells which engine to expect: FFTW exactly when there is no GPU
    // entry.
    EXPECT_EQ(fftw, gpu == nullptr);
    d.splitInput();
    d.deconvolveChannel(d.inputPlanes[0], d.kernel, d.weight, d.outputPlanes[0]);
    ASSERT_EQ(d.outputPlanes[0].width, 256);
    EXPECT_EQ(d.outputPlanes[0].data[300], d.inputPlanes[0].data[300]);
}

TEST(Deconvolver, NullEngineLeavesPlaneUnchanged) {
    // Should no engine be available at all, the solvers pass the plane through.
    Deconvolver dDeconvolver(ramp(8, 8, 1), centredDelta(3, 3), 1, true, 0.0004f);
    DeconvolverTestAccess d(dDeconvolver);
    // The constructor has already supplied an engine, so it is removed by hand.
    d.engine.reset();
    d.splitInput();
    // Both weights used here are far below 100, so only the missing engine can make the planes
    // come back unchanged.
    d.deconvolveChannel(d.inputPlanes[0], d.kernel, d.weight, d.outputPlanes[0]);
    Image robust;
    d.deconvolveChannelRobust(d.inputPlanes[0], d.kernel, 0.04f, robust);
    for (int64_t i = 0; i < d.inputPlanes[0].sampleCount(); ++i) {
        ASSERT_EQ(d.outputPlanes[0].data[i], d.inputPlanes[0].data[i]);
        ASSERT_EQ(robust.data[i], d.inputPlanes[0].data[i]);
    }
}

}  // namespace
