/*
 * Checks the Image record (its buffer sizes, copies, moves, swaps and arithmetic) and the reuse of
 * large sample buffers while a SampleReuse object is alive. Test data comes from seeded random
 * pictures, and results are compared by value, by raw bytes or by buffer address. Allocation sizes
 * are measured from outside by arming a failure hook with a threshold and watching for
 * std::bad_alloc. The reuse tests free a large plane, allocate another and look at its address,
 * its old contents or its resident pages to see where the memory came from. They hold the
 * SampleReuse object for the whole test body, since kept buffers outlast the Image that used them.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <random>
#include <vector>

#include "imgproc/image.h"

namespace {

// The same shape, seed and range give the same samples within one build, so a test can rebuild a
// picture instead of storing it. The standard leaves the distribution's exact numbers to the
// library, so no test should record them as constants. Only sampleCount() floats are written, not
// the padding behind them.
Image filled(int height, int width, int channels, unsigned seed, float lo = -2.0f, float hi = 2.0f) {
    Image img(height, width, channels);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    for (int64_t i = 0; i < img.sampleCount(); ++i) img.data[i] = dist(rng);
    return img;
}

// Disarms the allocation hook whatever the test does.
struct AllocationHookGuard {
    ~AllocationHookGuard() { failNextAllocationAbove(0); }
};

// Measures a request without seeing it: the hook is armed with a threshold, and a std::bad_alloc
// from the action means it asked for at least that many floats. A true answer for n together with
// a false one for n + 1 pins the largest request to exactly n. The guard is built before arming,
// so the hook is also disarmed when the action never triggers it.
bool allocatesAtLeast(int64_t floats, const std::function<void()>& action) {
    AllocationHookGuard guard;
    failNextAllocationAbove(floats);
    try {
        action();
    } catch (const std::bad_alloc&) {
        return true;
    }
    return false;
}

struct SizeCase {
    int height, width, channels;
    // Expected buffer length in floats, padding included and summed over the channels.
    int64_t floats;
};

class ImageSizeRule : public ::testing::TestWithParam<SizeCase> {};

// The rounding applies to the pixels of one channel and comes before the multiplication by
// channels: 6 x 6 x 2 has 36 pixels, rounded to 40, giving 80 floats, whereas rounding all 72
// samples would give 76. A count that is already a multiple of four still moves up, so 2 x 2 takes
// 8, and an empty 0 x 5 picture takes 4.
TEST_P(ImageSizeRule, BufferIsPixelCountRoundedUpStrictlyToMultipleOfFour) {
    const SizeCase c = GetParam();
    EXPECT_EQ(Image::bufferFloats(c.height, c.width, c.channels), c.floats);
    // The constructor really asks for that many floats and no more.
    EXPECT_TRUE(allocatesAtLeast(c.floats, [&] { Image img(c.height, c.width, c.channels); }))
        << c.height << "x" << c.width << "x" << c.channels;
    EXPECT_FALSE(allocatesAtLeast(c.floats + 1, [&] { Image img(c.height, c.width, c.channels); }))
        << c.height << "x" << c.width << "x" << c.channels;
    const Image img(c.height, c.width, c.channels);
    EXPECT_EQ(img.width, c.width);
    EXPECT_EQ(img.height, c.height);
    EXPECT_EQ(img.channels, c.channels);
    EXPECT_EQ(img.flag, 0);
    EXPECT_NE(img.data, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Numbers, ImageSizeRule,
                         ::testing::Values(SizeCase{1, 3, 1, 4}, SizeCase{2, 2, 1, 8}, SizeCase{1, 5, 1, 8},
                                           SizeCase{1, 7, 1, 8}, SizeCase{2, 4, 1, 12}, SizeCase{6, 6, 2, 80},
                                           SizeCase{3, 5, 3, 48}, SizeCase{0, 5, 1, 4}, SizeCase{7, 0, 2, 8}));

TEST(Image, DefaultIsEmpty) {
    const Image img;
    EXPECT_EQ(img.width, 0);
    EXPECT_EQ(img.height, 0);
    EXPECT_EQ(img.channels, 0);
    EXPECT_EQ(img.data, nullptr);
    EXPECT_EQ(img.flag, 0);
}

// The two ways of copying an empty record differ: the copy constructor yields a non-null buffer of
// no samples, while copyTo drops the target's buffer and leaves null. A null test on data
// therefore does not recognise every empty picture.
TEST(Image, CopyOfEmptyOwnsZeroLengthBufferAndCopyToGivesNull) {
    const Image empty;
    const Image copy(empty);
    EXPECT_EQ(copy.width, 0);
    EXPECT_EQ(copy.height, 0);
    EXPECT_EQ(copy.channels, 0);
    EXPECT_NE(copy.data, nullptr);

    Image target = filled(3, 3, 1, 1);
    target.flag = 1;
    empty.copyTo(target);
    EXPECT_EQ(target.data, nullptr);
    EXPECT_EQ(target.width, 0);
    EXPECT_EQ(target.height, 0);
    EXPECT_EQ(target.channels, 0);
    EXPECT_EQ(target.flag, 0);
}

TEST(Image, CopyIsDeepAndKeepsFlag) {
    Image src = filled(4, 5, 3, 2);
    src.flag = 1;
    const Image copy(src);
    ASSERT_NE(copy.data, src.data);
    EXPECT_EQ(copy.width, 5);
    EXPECT_EQ(copy.height, 4);
    EXPECT_EQ(copy.channels, 3);
    EXPECT_EQ(copy.flag, 1);
    EXPECT_EQ(0, std::memcmp(copy.data, src.data, size_t(src.sampleCount()) * sizeof(float)));
    // The samples lie between -2 and 2, where adding 1 always changes the float, so a shared
    // buffer would show here.
    src.data[0] += 1.0f;
    EXPECT_NE(copy.data[0], src.data[0]);

    Image assigned = filled(1, 1, 1, 3);
    assigned = src;
    EXPECT_NE(assigned.data, src.data);
    EXPECT_EQ(assigned.flag, 1);
    EXPECT_EQ(0, std::memcmp(assigned.data, src.data, size_t(src.sampleCount()) * sizeof(float)));
}

TEST(Image, SelfAssignmentLeavesRecordUnchanged) {
    Image img = filled(3, 4, 2, 4);
    img.flag = 1;
    const Image before(img);
    float* const buffer = img.data;
    Image& self = img;
    img = self;
    EXPECT_EQ(img.data, buffer);
    EXPECT_EQ(img.flag, 1);
    EXPECT_EQ(0, std::memcmp(img.data, before.data, size_t(before.sampleCount()) * sizeof(float)));
}

// A moved-from record still reports its old width, height and channels although its buffer is
// gone. Code that meets such a record must look at data, not at the shape, before touching
// samples.
TEST(Image, MoveConstructionTakesBufferAndLeavesSourceShape) {
    Image src = filled(3, 4, 2, 5);
    src.flag = 1;
    float* const buffer = src.data;
    const Image moved(std::move(src));
    EXPECT_EQ(moved.data, buffer);
    EXPECT_EQ(moved.width, 4);
    EXPECT_EQ(moved.height, 3);
    EXPECT_EQ(moved.channels, 2);
    EXPECT_EQ(moved.flag, 1);
    EXPECT_EQ(src.data, nullptr);  // NOLINT(bugprone-use-after-move): a moved-from record keeps its shape
    EXPECT_EQ(src.width, 4);
    EXPECT_EQ(src.height, 3);
    EXPECT_EQ(src.channels, 2);
}

// Move assignment is an exchange: the target's old buffer is not freed at once but passes to the
// source and lives as long as that does.
TEST(Image, MoveAssignmentExchangesAllFields) {
    Image a = filled(3, 4, 2, 6);
    Image b = filled(5, 6, 1, 7);
    a.flag = 1;
    float* const bufA = a.data;
    float* const bufB = b.data;
    b = std::move(a);
    EXPECT_EQ(b.data, bufA);
    EXPECT_EQ(b.width, 4);
    EXPECT_EQ(b.height, 3);
    EXPECT_EQ(b.channels, 2);
    EXPECT_EQ(b.flag, 1);
    EXPECT_EQ(a.data, bufB);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(a.width, 6);
    EXPECT_EQ(a.flag, 0);
}

TEST(Image, SwapExchangesAllFiveFields) {
    Image a = filled(3, 4, 2, 8);
    Image b = filled(5, 6, 1, 9);
    a.flag = 1;
    float* const bufA = a.data;
    float* const bufB = b.data;
    a.swap(b);
    EXPECT_EQ(a.width, 6);
    EXPECT_EQ(a.height, 5);
    EXPECT_EQ(a.channels, 1);
    EXPECT_EQ(a.data, bufB);
    EXPECT_EQ(a.flag, 0);
    EXPECT_EQ(b.width, 4);
    EXPECT_EQ(b.height, 3);
    EXPECT_EQ(b.channels, 2);
    EXPECT_EQ(b.data, bufA);
    EXPECT_EQ(b.flag, 1);

    // Swapping a record with itself must not lose the buffer or the shape.
    b.swap(b);
    EXPECT_EQ(b.data, bufA);
    EXPECT_EQ(b.width, 4);
    EXPECT_EQ(b.flag, 1);

    // The free function undoes the member swap above, so each buffer is back with its first owner.
    swap(a, b);
    EXPECT_EQ(a.data, bufA);
    EXPECT_EQ(b.data, bufB);
}

TEST(Image, CopyToAllocatesExactSampleCount) {
    Image src = filled(2, 2, 1, 10);  // 4 samples; the size rule would give 8
    src.flag = 1;
    Image dst = filled(9, 9, 3, 11);
    // The first call throws and the second one completes, so the checks below look at the result
    // of the second copy. That the 9 x 9 x 3 target still triggers the hook shows that copyTo
    // allocates anew even when the old buffer would be large enough.
    EXPECT_TRUE(allocatesAtLeast(4, [&] { src.copyTo(dst); }));
    EXPECT_FALSE(allocatesAtLeast(5, [&] { src.copyTo(dst); }));
    EXPECT_NE(dst.data, src.data);
    EXPECT_EQ(dst.width, 2);
    EXPECT_EQ(dst.height, 2);
    EXPECT_EQ(dst.channels, 1);
    EXPECT_EQ(dst.flag, 1);
    EXPECT_EQ(0, std::memcmp(dst.data, src.data, 4 * sizeof(float)));
}

// std::vector moves its elements on growth only if the move constructor is noexcept; otherwise it
// copies them, and every stored address would change. Losing that noexcept would make this test
// fail.
TEST(Image, SequenceGrowthMovesBuffersWithoutCopying) {
    std::vector<Image> pyramid;
    std::vector<const float*> buffers;
    for (int level = 0; level < 20; ++level) {
        const Image img = filled(level + 1, level + 2, 1, 100 + level);
        pyramid.push_back(img);
        EXPECT_NE(pyramid.back().data, img.data) << "appending stores a deep copy";
        // Addresses are taken after push_back, which may itself have reallocated, so only the
        // reserve below is measured.
        buffers.clear();
        for (const Image& stored : pyramid) buffers.push_back(stored.data);
        pyramid.reserve(pyramid.capacity() * 2 + 1);  // force a reallocation
        for (size_t i = 0; i < pyramid.size(); ++i) EXPECT_EQ(pyramid[i].data, buffers[i]) << "level " << i;
    }
    // Level 7 was drawn as 8 x 9 with seed 107, so drawing it again gives the value it must still
    // hold.
    EXPECT_EQ(pyramid[7].at(0, 0), filled(8, 9, 1, 107).at(0, 0));
}

TEST(Image, AllocationThatOverflowsThirtyTwoBitBytesThrows) {
    EXPECT_THROW(Image(100000, 100000, 3), std::bad_alloc);
    // Cut to 32 bits, this size would be only 16 bytes and the allocation would succeed with far
    // too small a buffer.
    EXPECT_THROW(Image(32768, 32768, 1), std::bad_alloc);  // 2^30 + 4 floats: 2^32 + 16 bytes
    // The size calculation itself refuses, before any memory is requested.
    EXPECT_THROW(Image::bufferFloats(100000, 100000, 3), std::bad_alloc);
}

TEST(ImageArithmetic, DivisionAddsMachineEpsilonToDivisor) {
    Image a(1, 4, 1), b(1, 4, 1);
    const float av[] = {1.0f, -3.0f, 2.0f, 0.0f};
    const float bv[] = {0.0f, 0.0f, 4.0f, 1.0f};
    std::memcpy(a.data, av, sizeof av);
    std::memcpy(b.data, bv, sizeof bv);
    const Image q = a / b;
    // The epsilon is 2^-23, so 1 / (0 + 2^-23) is 8388608 rather than infinity, and -3 gives three
    // times that with the sign kept.
    EXPECT_EQ(q.data[0], 8388608.0f);
    EXPECT_EQ(q.data[1], -25165824.0f);
    // Floats just above 4 are 2^-21 apart, so the added epsilon rounds away and the quotient is
    // exactly 0.5.
    EXPECT_EQ(q.data[2], 2.0f / (4.0f + 1.1920929e-7f));
    EXPECT_EQ(q.data[3], 0.0f);
}

TEST(ImageArithmetic, SubtractingScalarEqualsAddingNegationBitForBit) {
    const Image a = filled(7, 9, 2, 12, -1e3f, 1e3f);
    for (const float s : {0.1f, -0.7f, 3.0f, 1e-8f, 123.456f, -0.0f}) {
        const Image d = a - s;
        const Image e = a + (-s);
        // Comparing bytes also tells -0.0 from 0.0, which a comparison of values would treat as
        // equal.
        EXPECT_EQ(0, std::memcmp(d.data, e.data, size_t(a.sampleCount()) * sizeof(float))) << "s=" << s;
    }
}

TEST(ImageArithmetic, ScalarDivisionIsTrueDivision) {
    const Image a = filled(16, 16, 1, 13, 0.0f, 1.0f);
    const float s = 3.0f;
    const Image q = a / s;
    int differsFromReciprocal = 0;
    for (int64_t i = 0; i < a.sampleCount(); ++i) {
        ASSERT_EQ(q.data[i], a.data[i] / s) << i;
        // Counts samples where multiplying by the rounded reciprocal gives another float. Without
        // at least one, the equality above would also hold for an implementation by reciprocal.
        if (a.data[i] * (1.0f / s) != a.data[i] / s) ++differsFromReciprocal;
    }
    EXPECT_GT(differsFromReciprocal, 0) << "test data does not tell division from reciprocal product";
}

TEST(ImageArithmetic, ElementwiseResultsMatchScalarFormulas) {
    Image a = filled(5, 3, 3, 14, -4.0f, 4.0f);
    Image b = filled(5, 3, 3, 15, -4.0f, 4.0f);
    // Set on an operand to show that results start with flag 0 instead of inheriting it.
    a.flag = 1;
    const Image absA = a.abs();
    // Taken from the absolute values, because the root of a negative sample would be NaN, which
    // never compares equal.
    const Image sq = absA.sqrt();
    const Image sum = a + b, diff = a - b, prod = a * b;
    const Image plus = a + 0.3f, times = a * -1.7f;
    for (const Image* r : {&absA, &sq, &sum, &diff, &prod, &plus, &times}) {
        EXPECT_EQ(r->width, 3);
        EXPECT_EQ(r->height, 5);
        EXPECT_EQ(r->channels, 3);
        EXPECT_EQ(r->flag, 0);
    }
    for (int64_t i = 0; i < a.sampleCount(); ++i) {
        EXPECT_EQ(absA.data[i], std::fabs(a.data[i]));
        EXPECT_EQ(sq.data[i], float(std::sqrt(double(std::fabs(a.data[i])))));
        EXPECT_EQ(sum.data[i], a.data[i] + b.data[i]);
        EXPECT_EQ(diff.data[i], a.data[i] - b.data[i]);
        EXPECT_EQ(prod.data[i], a.data[i] * b.data[i]);
        EXPECT_EQ(plus.data[i], a.data[i] + 0.3f);
        EXPECT_EQ(times.data[i], a.data[i] * -1.7f);
    }
}

// During a run large planes are handed back for the next allocation of the
// same size; other sizes get their own buffer; the failure hook still fires.
TEST(SampleReuse, LargeFreedPlanesComeBackForTheSameSize) {
    const int side = 3000;  // 9 M floats = 36 MB, above the 32 MB from which planes are kept
    const SampleReuse reuse(int64_t(1) << 30);
    const float* first = nullptr;
    {
        Image a(side, side, 1);
        a.data[0] = 1.0f;
        // Kept only for comparing addresses; the picture that owned the buffer is gone by then.
        first = a.data;
    }
    Image b(side, side, 1);
    EXPECT_EQ(b.data, first);
    // The first buffer is still in use by b, so a third plane of the same size must not receive
    // it.
    Image c(side, side, 1);
    EXPECT_NE(c.data, first);
    c.release();  // kept now
    // A kept buffer of the right size is waiting, yet the armed hook must still throw, so reuse
    // cannot hide an allocation from the tests that count on failure.
    EXPECT_TRUE(allocatesAtLeast(int64_t(side) * side, [&] { Image d(side, side, 1); }));
}

// A large buffer takes whole huge pages, so planes of nearly the same size
// (a real plane and its half spectrum) share kept buffers, and so does any
// smaller plane; without a reserve, a larger plane gets its own buffer.
TEST(SampleReuse, KeptBufferServesThePlanesItHolds) {
    const SampleReuse reuse(int64_t(1) << 30);
    struct Case {
        int height, width, channels;  // allocated after a 3000 x 3000 plane was freed
        bool sameBuffer;
    };
    // 3000 x 3000 = 9 000 000 floats and 3000 x 1501 x 2 = 9 006 000 both take
    // 18 pages of 2 MB (9 437 184 floats, less the header); 3000 x 3200 needs 19.
    const Case cases[] = {
        {3000, 1501, 2, true}, {3000, 3000, 1, true}, {3000, 2900, 1, true}, {3000, 3200, 1, false}};
    for (const Case& c : cases) {
        const float* freed = nullptr;
        {
            Image plane(3000, 3000, 1);
            plane.data[0] = 1.0f;
            freed = plane.data;
        }
        Image next(c.height, c.width, c.channels);
        EXPECT_EQ(c.sameBuffer, next.data == freed) << c.height << " x " << c.width << " x " << c.channels;
        next.data[next.sampleCount() - 1] = 2.0f;  // the whole record is writable
    }
}

// Pages of [from, to) that are in memory.
int64_t residentPages(const float* from, const float* to) {
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(from) + page - 1) / page * page;
    const uintptr_t end = reinterpret_cast<uintptr_t>(to) / page * page;
    if (end <= begin) return 0;
    std::vector<unsigned char> in((end - begin) / page);
    if (mincore(reinterpret_cast<void*>(begin), end - begin, in.data()) != 0) return -1;
    int64_t n = 0;
    // Only the lowest bit of each mincore entry says whether the page is resident; the others are
    // not defined.
    for (unsigned char v : in) n += v & 1;
    return n;
}

// With a reserve, the next level's larger plane grows into the kept buffer of
// the last level's; a smaller plane in it gives the memory beyond its own
// pages back; releaseKeptSamples keeps such buffers.
TEST(SampleReuse, ReservedBufferGrowsAndGivesBackWhatASmallerPlaneLeaves) {
    const int64_t small = int64_t(3000) * 3000, large = int64_t(4000) * 4000;
    const SampleReuse reuse(int64_t(1) << 30, 3 * large);
    float* buffer = nullptr;
    {
        Image coarse(3000, 3000, 1);
        std::fill(coarse.data, coarse.data + small, 1.0f);
        buffer = coarse.data;
    }
    {
        Image fine(4000, 4000, 1);
        ASSERT_EQ(fine.data, buffer);
        EXPECT_EQ(fine.data[small - 1], 1.0f);  // the coarse plane's memory, kept as it was
        // Writing every sample brings all the pages into memory, so there is something to give
        // back when the smaller plane follows.
        std::fill(fine.data, fine.data + large, 2.0f);
    }
    {
        Image again(3000, 3000, 1);
        ASSERT_EQ(again.data, buffer);
        // One huge page past its own samples, nothing of the fine plane's is left.
        const float* past = again.data + small + (2 << 20) / sizeof(float);
        EXPECT_EQ(residentPages(past, again.data + large), 0);
        // The counterpart to the zero above: the plane's own pages must remain, which also shows
        // that the count does find resident pages.
        EXPECT_GT(residentPages(again.data, again.data + small), 0);
        // A marker that has to survive both the freeing of this plane and releaseKeptSamples.
        again.data[0] = 3.0f;
    }
    releaseKeptSamples();
    const Image kept(3000, 3000, 1);
    ASSERT_EQ(kept.data, buffer);
    EXPECT_EQ(kept.data[0], 3.0f);
}

// Without a reserve, releaseKeptSamples gives every kept buffer back: the
// next plane is fresh memory, not the freed plane's.
TEST(SampleReuse, ReleaseWithoutAReserveGivesEverythingBack) {
    const SampleReuse reuse(int64_t(1) << 30);
    {
        Image plane(3000, 3000, 1);
        plane.data[0] = 5.0f;
    }
    releaseKeptSamples();
    const Image next(3000, 3000, 1);
    // Contents are compared rather than addresses, since a fresh allocation may land at the same
    // address as the freed one.
    EXPECT_NE(next.data[0], 5.0f);
}

}  // namespace
