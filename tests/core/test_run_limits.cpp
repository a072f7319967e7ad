// The memory estimate of a run: the buffer limit worked out by hand, the
// comparison with the available memory and its message, and the estimate
// against the peak memory measured in a real run.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "deblur/pipeline.h"
#include "deblur/run_limits.h"

#if defined(__SANITIZE_ADDRESS__)
#define LUCENTO_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUCENTO_UNDER_ASAN 1
#endif
#endif

namespace {

constexpr int64_t kGiB = int64_t(1) << 30;

// A field of /proc/meminfo or /proc/self/status in bytes ("Name:  123 kB").
int64_t procField(const char* file, const std::string& name) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, name.size() + 1, name + ":") != 0) continue;
        std::istringstream fields(line.substr(name.size() + 1));
        int64_t kib = 0;
        fields >> kib;
        return kib * 1024;
    }
    return -1;
}

TEST(RunLimits, BufferLimitWorkedOutByHand) {
    struct Case {
        int side;
        int channels;
        bool fits;
    };
    // Blur 19: the planes are the multiple of 256 above side + 37.
    //  18500 -> 18688, 3 x 18688^2 x 4 bytes = 4.19e9 <= 4294967295
    //  19000 -> 19200, 3 x 19200^2 x 4 bytes = 4.42e9 >  4294967295
    //  19000 grey: the complex planes, 2 x 19200^2 x 4 = 2.95e9, fit
    //  20000 -> 20224, 3 x 20224^2 x 4 = 4.91e9
    const Case cases[] = {{18500, 3, true}, {19000, 3, false}, {19000, 1, true}, {20000, 3, false}};
    for (const Case& c : cases)
        EXPECT_EQ(runFitsInBuffers(c.side, c.side, c.channels, 19, 19), c.fits) << c.side << " x " << c.channels;
}

TEST(RunLimits, TwentyThousandSquareIsRefusedWithAReason) {
    std::string message;
    EXPECT_FALSE(runFitsInMemory(20000, 20000, 3, 19, 19, false, int64_t(1) << 50, message));
    EXPECT_NE(message.find("20000 x 20000"), std::string::npos) << message;
    EXPECT_NE(message.find("too large"), std::string::npos) << message;
    // Whatever the machine: the estimate alone is above 80 GB (the finest
    // estimation level alone holds some 50 planes of 400 million floats).
    EXPECT_GT(estimateRunBytes(20000, 20000, 3, 19, 19, false), 80 * kGiB);
    EXPECT_FALSE(runFitsInMemory(20000, 20000, 3, 19, 19, false, message));
}

TEST(RunLimits, ComparedWithTheAvailableMemory) {
    // 4000 x 3000 colour: 12 million pixels, 36 million samples, at least
    // 144 MB for the picture alone and far more for the run.
    const int64_t needed = estimateRunBytes(3000, 4000, 3, 33, 33, false);
    EXPECT_GT(needed, 1 * kGiB);
    std::string message;
    EXPECT_FALSE(runFitsInMemory(3000, 4000, 3, 33, 33, false, needed - 1, message));
    EXPECT_NE(message.find("4000 x 3000"), std::string::npos) << message;
    EXPECT_NE(message.find("needs about"), std::string::npos) << message;
    EXPECT_NE(message.find("available"), std::string::npos) << message;
    EXPECT_TRUE(runFitsInMemory(3000, 4000, 3, 33, 33, false, needed, message));
    EXPECT_TRUE(message.empty()) << message;
    // Unknown available memory: only the buffer limit counts.
    EXPECT_TRUE(runFitsInMemory(3000, 4000, 3, 33, 33, false, 0, message));
}

TEST(RunLimits, EstimateGrowsWithEveryFactor) {
    const int64_t base = estimateRunBytes(600, 800, 3, 19, 19, false);
    EXPECT_GT(base, 600 * 800 * 3 * 4 * 2);  // at least the input and the output
    EXPECT_GT(estimateRunBytes(1200, 1600, 3, 19, 19, false), base);
    EXPECT_GT(estimateRunBytes(600, 800, 3, 19, 19, true), base);
    EXPECT_LT(estimateRunBytes(600, 800, 1, 19, 19, false), base);
    // A kernel large enough to push the planes to the next multiple of 256.
    EXPECT_GT(estimateRunBytes(600, 800, 3, 121, 121, false), base);
    EXPECT_EQ(estimateRunBytes(0, 800, 3, 19, 19, false), 0);
}

TEST(RunLimits, AvailableMemoryIsWithinTheMachine) {
    const int64_t total = procField("/proc/meminfo", "MemTotal");
    if (total <= 0) GTEST_SKIP() << "no /proc/meminfo";
    const int64_t available = availableMemoryBytes();
    EXPECT_GT(available, 0);
    EXPECT_LE(available, total);
}

// Runs one pipeline in a child process and returns how far its resident
// memory rose above where it stood before the picture was made, in bytes.
int64_t measuredPeak(int height, int width, int channels, int blur, bool denoise) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        close(fds[0]);
        // Start the peak from here.
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        const int64_t before = procField("/proc/self/status", "VmRSS");
        int64_t growth = -1;
        {
            // A scene with edges in every direction, so that the estimation runs fully.
            Image input(height, width, channels);
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    for (int c = 0; c < channels; ++c)
                        input.at(x, y, c) =
                            float(0.5 + 0.4 * std::sin(0.05 * x + 0.3 * c) * std::cos(0.07 * y) + ((x / 37 + y / 23) % 2) * 0.1);
            DeblurParams params;
            params.blurHeight = blur;
            params.blurWidth = blur;
            params.denoise = denoise;
            params.processor = Processor::Cpu;
            const DeblurResult result = runDeblur(input, params);
            growth = procField("/proc/self/status", "VmHWM") - before;
        }
        const ssize_t written = write(fds[1], &growth, sizeof growth);
        _exit(written == sizeof growth ? 0 : 1);
    }
    close(fds[1]);
    int64_t growth = -1;
    if (read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return growth;
}

TEST(RunLimits, EstimateBoundsTheMeasuredPeak) {
#ifdef LUCENTO_UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine inflate the resident size";
#endif
    std::ifstream probe("/proc/self/clear_refs");
    if (!probe) GTEST_SKIP() << "no /proc/self/clear_refs to reset the peak";
    struct Case {
        int height, width, channels, blur;
        bool denoise;
    };
    const Case cases[] = {
        {300, 400, 3, 15, false},
        {240, 320, 3, 9, true},
        {240, 320, 1, 25, false},
    };
    for (const Case& c : cases) {
        const int64_t peak = measuredPeak(c.height, c.width, c.channels, c.blur, c.denoise);
        const int64_t estimate = estimateRunBytes(c.height, c.width, c.channels, c.blur, c.blur, c.denoise);
        ASSERT_GT(peak, 0);
        std::cout << c.width << " x " << c.height << " x " << c.channels << (c.denoise ? " denoise" : "")
                  << ": peak " << (peak >> 20) << " MB, estimate " << (estimate >> 20) << " MB\n";
        EXPECT_LE(peak, estimate) << c.width << " x " << c.height << " x " << c.channels << " denoise " << c.denoise;
        // An upper bound, not an absurd one.
        EXPECT_LE(estimate, 4 * peak + (int64_t(96) << 20))
            << c.width << " x " << c.height << " x " << c.channels << " peak " << peak << " estimate " << estimate;
    }
}

}  // namespace
