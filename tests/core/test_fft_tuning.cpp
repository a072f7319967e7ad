// Stored FFTW wisdom: where it goes, how a bad cache is survived, the off
// switch, that estimated plans pick it up, and tuning on a second thread
// while engines are made and used.

#include <gtest/gtest.h>
#include <fftw3.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "deblur/deconvolver.h"
#include "deblur/pipeline.h"
#include "deblur/trace.h"
#include "imgproc/fft_engine.h"
#include "imgproc/fft_tuning.h"
#include "imgproc/fftw_engine.h"

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Whether FFTW's wisdom holds measured complex plans of that size (both directions).
bool hasMeasuredComplexPlans(int rows, int cols) {
    imgproc::FftwBuffer in = imgproc::makeFftwBuffer(size_t(rows) * cols);
    imgproc::FftwBuffer out = imgproc::makeFftwBuffer(size_t(rows) * cols);
    const std::lock_guard<std::mutex> lock(imgproc::fftwPlannerMutex());
    const unsigned flags = FFTW_MEASURE | FFTW_WISDOM_ONLY;
    const imgproc::FftwPlan forward(fftwf_plan_dft_2d(rows, cols, in.get(), out.get(), FFTW_FORWARD, flags));
    const imgproc::FftwPlan backward(fftwf_plan_dft_2d(rows, cols, in.get(), out.get(), FFTW_BACKWARD, flags));
    return forward && backward;
}

// The same for the real transforms (real-to-complex forward, complex-to-real
// backward, out of place), planned here with FFTW's own calls.
bool hasMeasuredPlans(int rows, int cols) {
    imgproc::FftwBuffer real = imgproc::makeFftwBuffer(size_t(rows) * cols);
    imgproc::FftwBuffer half = imgproc::makeFftwBuffer(size_t(rows) * (cols / 2 + 1));
    float* r = reinterpret_cast<float*>(real.get());
    const std::lock_guard<std::mutex> lock(imgproc::fftwPlannerMutex());
    const unsigned flags = FFTW_MEASURE | FFTW_WISDOM_ONLY;
    const imgproc::FftwPlan forward(fftwf_plan_dft_r2c_2d(rows, cols, r, half.get(), flags));
    const imgproc::FftwPlan backward(fftwf_plan_dft_c2r_2d(rows, cols, half.get(), r, flags));
    return forward && backward;
}

// Takes both plans; fails unless they print the same (the estimated plan is
// the measured one).
void samePlan(fftwf_plan estimatedPlan, fftwf_plan measuredPlan, const char* what) {
    const imgproc::FftwPlan estimated(estimatedPlan), measured(measuredPlan);
    ASSERT_TRUE(measured) << what;
    std::unique_ptr<char, void (*)(void*)> a(fftwf_sprint_plan(estimated.get()), std::free);
    std::unique_ptr<char, void (*)(void*)> b(fftwf_sprint_plan(measured.get()), std::free);
    EXPECT_STREQ(a.get(), b.get()) << what;
}

// Each test gets its own cache directory and a planner that knows nothing.
class FFTTuning : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/lucento-tuning-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        ::setenv("XDG_CACHE_HOME", root_.c_str(), 1);
        ::unsetenv("LUCENTO_FFT_TUNING");
        imgproc::setFFTTuningEnabled(true);
        imgproc::enableFFTWThreads();
        imgproc::forgetFFTTuning();
    }
    void TearDown() override {
        const std::string command = "rm -rf '" + root_ + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    std::string wisdomFile() const {
        return root_ + "/lucento/fftw-wisdom-" + std::to_string(omp_get_max_threads()) + ".txt";
    }
    std::string root_;
};

TEST_F(FFTTuning, CacheLivesUnderXdgCacheHomeOrHome) {
    EXPECT_EQ(imgproc::fftWisdomDirectory(), root_ + "/lucento");
    EXPECT_EQ(imgproc::fftWisdomPath(3), root_ + "/lucento/fftw-wisdom-3.txt");
    ::setenv("XDG_CACHE_HOME", "relative/ignored", 1);
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') {
        EXPECT_EQ(imgproc::fftWisdomDirectory(), std::string(home) + "/.cache/lucento");
    }
}

TEST_F(FFTTuning, TuningWritesWisdomOnceAndReusesIt) {
    ASSERT_TRUE(imgproc::tuneFFTSize(48, 40));
    const std::string first = readFile(wisdomFile());
    EXPECT_EQ(first.rfind("(fftw-3", 0), 0u) << first.substr(0, 40);
    // A known size neither measures nor rewrites.
    ASSERT_TRUE(imgproc::tuneFFTSize(48, 40));
    EXPECT_EQ(readFile(wisdomFile()), first);
    // A new process (here: forgotten wisdom) takes the size from the file.
    imgproc::forgetFFTTuning();
    EXPECT_FALSE(hasMeasuredPlans(48, 40));
    imgproc::initFFTTuning();
    EXPECT_TRUE(hasMeasuredPlans(48, 40));
    // No temporary file is left behind.
    const std::string listing = root_ + "/lucento";
    std::unique_ptr<FILE, int (*)(FILE*)> ls(::popen(("ls -A '" + listing + "'").c_str(), "r"), ::pclose);
    char name[256];
    int files = 0;
    while (std::fgets(name, sizeof(name), ls.get())) ++files;
    EXPECT_EQ(files, 1);
}

TEST_F(FFTTuning, CorruptOrUnreadableCacheIsRebuilt) {
    const std::string garbage[] = {"not wisdom at all\n", "(fftw-3.3.10 fftwf_wisdom #x12345678 (broken", ""};
    for (const std::string& content : garbage) {
        imgproc::forgetFFTTuning();
        ::mkdir((root_ + "/lucento").c_str(), 0700);
        std::ofstream(wisdomFile()) << content;
        ASSERT_TRUE(imgproc::tuneFFTSize(32, 36)) << content;
        EXPECT_EQ(readFile(wisdomFile()).rfind("(fftw-3", 0), 0u) << content;
    }
}

TEST_F(FFTTuning, UnwritableCacheOnlyCostsSpeed) {
    // XDG_CACHE_HOME names a file, so the directory cannot be made.
    const std::string blocker = root_ + "/file";
    std::ofstream(blocker) << "x";
    ::setenv("XDG_CACHE_HOME", blocker.c_str(), 1);
    EXPECT_TRUE(imgproc::tuneFFTSize(40, 30));
    EXPECT_FALSE(exists(blocker + "/lucento"));
    // Engines of that size still work.
    std::unique_ptr<imgproc::FFTEngine> engine(imgproc::EngineRegistry::instance().createEngine("FFTW", 40, 30));
    Image in(40, 30, 1);
    for (int64_t i = 0; i < in.sampleCount(); ++i) in.data[i] = float(i % 7);
    Image spectrum, back;
    engine->forward(in, spectrum);
    engine->inverse(spectrum, back, true, true);
    for (int64_t i = 0; i < in.sampleCount(); ++i) ASSERT_NEAR(back.data[i], in.data[i], 1e-4) << i;
}

TEST_F(FFTTuning, OffSwitches) {
    ::setenv("LUCENTO_FFT_TUNING", "0", 1);
    imgproc::setFFTTuningEnabled(true);  // an explicit choice wins over the environment
    EXPECT_TRUE(imgproc::fftTuningEnabled());
    imgproc::setFFTTuningEnabled(false);
    EXPECT_FALSE(imgproc::fftTuningEnabled());
    EXPECT_FALSE(imgproc::tuneFFTSize(48, 40));
    EXPECT_FALSE(exists(wisdomFile()));
    imgproc::setFFTTuningEnabled(true);
}

// Wisdom is only useful if FFTW's estimating planner, which the engines
// use, takes the measured plan: after tuning both print the same.
TEST_F(FFTTuning, EstimatedPlansUseTheMeasuredOnes) {
    const int rows = 96, cols = 160;
    ASSERT_TRUE(imgproc::tuneFFTSize(rows, cols));
    ASSERT_TRUE(imgproc::tuneComplexFFTSize(rows, cols));
    imgproc::FftwBuffer in = imgproc::makeFftwBuffer(size_t(rows) * cols);
    imgproc::FftwBuffer out = imgproc::makeFftwBuffer(size_t(rows) * cols);
    float* real = reinterpret_cast<float*>(in.get());
    const std::lock_guard<std::mutex> lock(imgproc::fftwPlannerMutex());
    const unsigned wisdom = FFTW_MEASURE | FFTW_WISDOM_ONLY;
    for (const int sign : {FFTW_FORWARD, FFTW_BACKWARD})
        samePlan(fftwf_plan_dft_2d(rows, cols, in.get(), out.get(), sign, FFTW_ESTIMATE),
                 fftwf_plan_dft_2d(rows, cols, in.get(), out.get(), sign, wisdom), "complex");
    samePlan(fftwf_plan_dft_r2c_2d(rows, cols, real, out.get(), FFTW_ESTIMATE),
             fftwf_plan_dft_r2c_2d(rows, cols, real, out.get(), wisdom), "real to complex");
    samePlan(fftwf_plan_dft_c2r_2d(rows, cols, out.get(), real, FFTW_ESTIMATE),
             fftwf_plan_dft_c2r_2d(rows, cols, out.get(), real, wisdom), "complex to real");
}

// An untuned size's estimated plan may run on one thread, where FFTW splits
// that size badly over threads (247 x 309 real mostly runs many times slower
// on two threads than on one); tuning off, a size beyond the choice's reach
// and a measured size keep the planner's count, and a size measured after
// its choice takes the measured plans whichever count was chosen.
TEST_F(FFTTuning, EstimatedPlansChooseTheirThreadCount) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(2);
    imgproc::enableFFTWThreads();
    const int rows = 247, cols = 309;
    int chosen = 0;
    {
        const std::lock_guard<std::mutex> lock(imgproc::fftwPlannerMutex());
        ASSERT_EQ(fftwf_planner_nthreads(), 2);
        chosen = imgproc::estimatedPlanThreadsLocked(rows, cols, true, FFTW_FORWARD);
        // Which one wins is the machine's to say (sleeping threads cost the
        // threaded plan most); only these two are candidates.
        EXPECT_TRUE(chosen == 1 || chosen == 2) << chosen;
        // Kept, and the planner's own count left as it was.
        EXPECT_EQ(imgproc::estimatedPlanThreadsLocked(rows, cols, true, FFTW_FORWARD), chosen);
        EXPECT_EQ(fftwf_planner_nthreads(), 2);
        EXPECT_EQ(imgproc::estimatedPlanThreadsLocked(2049, 2049, true, FFTW_FORWARD), 2);
        imgproc::setFFTTuningEnabled(false);
        EXPECT_EQ(imgproc::estimatedPlanThreadsLocked(305, 381, true, FFTW_FORWARD), 2);
        imgproc::setFFTTuningEnabled(true);
    }
    ASSERT_TRUE(imgproc::tuneFFTSize(rows, cols));
    {
        imgproc::FftwBuffer real = imgproc::makeFftwBuffer(size_t(rows) * cols);
        imgproc::FftwBuffer half = imgproc::makeFftwBuffer(size_t(rows) * (cols / 2 + 1));
        float* r = reinterpret_cast<float*>(real.get());
        const std::lock_guard<std::mutex> lock(imgproc::fftwPlannerMutex());
        for (const int sign : {FFTW_FORWARD, FFTW_BACKWARD})
            EXPECT_EQ(imgproc::estimatedPlanThreadsLocked(rows, cols, true, sign), 2);
        const unsigned wisdom = FFTW_MEASURE | FFTW_WISDOM_ONLY;
        samePlan(imgproc::planRealForward(rows, cols, r, half.get(), FFTW_ESTIMATE),
                 fftwf_plan_dft_r2c_2d(rows, cols, r, half.get(), wisdom), "real to complex");
        samePlan(imgproc::planRealBackward(rows, cols, half.get(), r, FFTW_ESTIMATE),
                 fftwf_plan_dft_c2r_2d(rows, cols, half.get(), r, wisdom), "complex to real");
    }
    omp_set_num_threads(saved);
    imgproc::enableFFTWThreads();
}

// Each kind of tuning measures its own plans only.
TEST_F(FFTTuning, RealAndComplexSizesAreTunedApart) {
    ASSERT_TRUE(imgproc::tuneFFTSize(40, 56));
    EXPECT_TRUE(hasMeasuredPlans(40, 56));
    EXPECT_FALSE(hasMeasuredComplexPlans(40, 56));
    ASSERT_TRUE(imgproc::tuneComplexFFTSize(48, 36));
    EXPECT_TRUE(hasMeasuredComplexPlans(48, 36));
    EXPECT_FALSE(hasMeasuredPlans(48, 36));
}

// Sizes queued for the background tuner wait for the start, then are
// measured while this thread goes on making and using engines of those
// sizes, and end up in the cache.
TEST_F(FFTTuning, BackgroundTuningMeasuresWhileEnginesWork) {
    const std::vector<std::pair<int, int>> sizes = {{24, 40}, {48, 30}, {64, 80}, {60, 77}};
    imgproc::queueFFTTuning(sizes, 10.0, 0.0);
    imgproc::waitForBackgroundTuning();
    for (const auto& size : sizes) EXPECT_FALSE(hasMeasuredPlans(size.first, size.second)) << "measured before the start";
    imgproc::startBackgroundTuning();
    for (int round = 0; round < 20; ++round) {
        const auto size = sizes[size_t(round) % sizes.size()];
        std::unique_ptr<imgproc::FFTEngine> engine(
            imgproc::EngineRegistry::instance().createEngine("FFTW", size.first, size.second));
        Image in(size.first, size.second, 1);
        for (int64_t i = 0; i < in.sampleCount(); ++i) in.data[i] = float((i * 7 + round) % 13);
        Image spectrum, back;
        engine->forwardReal(in, spectrum);
        engine->inverseReal(spectrum, back, true);
        for (int64_t i = 0; i < in.sampleCount(); ++i) ASSERT_NEAR(back.data[i], in.data[i], 1e-3) << round;
    }
    imgproc::waitForBackgroundTuning();
    for (const auto& size : sizes) EXPECT_TRUE(hasMeasuredPlans(size.first, size.second)) << size.first << "x" << size.second;
    EXPECT_TRUE(exists(wisdomFile()));
}

// Queues one size, starts the tuner and ends the program a moment later.
// Run as a death test: the child process runs the test again from its start
// with a cache of its own, so it is pointed at the parent's, named in the
// environment before the first child is made.
void endWhileMeasuring(const std::string& ownCache, int rows, int cols) {
    ::rmdir(ownCache.c_str());
    ::setenv("XDG_CACHE_HOME", std::getenv("LUCENTO_TEST_PARENT_CACHE"), 1);
    imgproc::forgetFFTTuning();
    imgproc::queueFFTTuning({{rows, cols}}, 100.0, 0.0);
    imgproc::startBackgroundTuning();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::exit(0);
}

// The program may end while the tuner measures. The end waits for the plan
// under way and keeps it, instead of taking the tables and the threads from
// under it, and a size left unfinished is not counted as cut off.
TEST_F(FFTTuning, ProgramEndsWhileMeasuring) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("LUCENTO_TEST_PARENT_CACHE", root_.c_str(), 0);
    const int rows = 1000, cols = 1200;  // a forward plan takes far longer to measure than 5 ms
    EXPECT_EXIT(endWhileMeasuring(root_, rows, cols), ::testing::ExitedWithCode(0), "");
    ::unsetenv("LUCENTO_TEST_PARENT_CACHE");
    imgproc::forgetFFTTuning();
    imgproc::initFFTTuning();
    imgproc::FftwBuffer real = imgproc::makeFftwBuffer(size_t(rows) * cols);
    imgproc::FftwBuffer half = imgproc::makeFftwBuffer(size_t(rows) * (cols / 2 + 1));
    {
        const std::lock_guard<std::mutex> lock(imgproc::fftwPlannerMutex());
        const imgproc::FftwPlan forward(fftwf_plan_dft_r2c_2d(rows, cols, reinterpret_cast<float*>(real.get()),
                                                              half.get(), FFTW_MEASURE | FFTW_WISDOM_ONLY));
        EXPECT_TRUE(forward) << "the plan under way at the end was lost";
    }
    EXPECT_FALSE(exists(root_ + "/lucento/fftw-cut-off-" + std::to_string(omp_get_max_threads()) + ".txt"));
}

// A measurement of a large size does not hold the end for its whole length.
TEST_F(FFTTuning, ProgramEndDoesNotWaitForALongMeasurement) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("LUCENTO_TEST_PARENT_CACHE", root_.c_str(), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(endWhileMeasuring(root_, 6007, 6011), ::testing::ExitedWithCode(0), "");  // two primes: a slow search
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::unsetenv("LUCENTO_TEST_PARENT_CACHE");
    EXPECT_LT(seconds, 15.0);
}

// While a run holds the tuner back, queued sizes wait; a wait that gives up
// returns with the work left, and the sizes are measured once the hold ends.
TEST_F(FFTTuning, BackgroundTuningWaitsWhileHeld) {
    const std::vector<std::pair<int, int>> sizes = {{30, 42}, {50, 36}};
    {
        const imgproc::BackgroundTuningHold hold;
        imgproc::queueFFTTuning(sizes, 10.0, 0.0);
        imgproc::startBackgroundTuning();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(imgproc::backgroundTuningPending());
        int asked = 0;
        imgproc::waitForBackgroundTuning([&asked] { return ++asked == 2; });
        EXPECT_EQ(asked, 2);
        EXPECT_TRUE(imgproc::backgroundTuningPending());
        for (const auto& size : sizes) EXPECT_FALSE(hasMeasuredPlans(size.first, size.second)) << "measured while held";
    }
    imgproc::waitForBackgroundTuning();
    EXPECT_FALSE(imgproc::backgroundTuningPending());
    for (const auto& size : sizes)
        EXPECT_TRUE(hasMeasuredPlans(size.first, size.second)) << size.first << "x" << size.second;
}

// A run measures none of the sizes it queues while it goes on; they are
// measured after it, and the tool's wait sees them through.
TEST_F(FFTTuning, RunsQueueTheirSizesForAfterwards) {
    struct Watcher : RunObserver {
        bool pendingDuringRun = false;
        void progress(int) override { pendingDuringRun = pendingDuringRun || planMeasurementsPending(); }
    } watcher;
    const Image picture = [] {
        Image p(90, 110, 1);
        for (int r = 0; r < 90; ++r)
            for (int c = 0; c < 110; ++c) p.data[r * 110 + c] = ((r / 9 + c / 11) % 2) ? 0.8f : 0.2f;
        return p;
    }();
    DeblurParams params;
    params.processor = Processor::Cpu;
    params.blurHeight = 7;
    params.blurWidth = 7;
    params.dering = false;
    runDeblur(picture, params, watcher);
    EXPECT_FALSE(watcher.pendingDuringRun);
    EXPECT_TRUE(planMeasurementsPending());
    waitForPlanMeasurements();
    EXPECT_FALSE(planMeasurementsPending());
    EXPECT_TRUE(hasMeasuredPlans(90, 110));  // the finest level: the picture's own size
}

// A background measurement that runs out of time is remembered in the
// cache: the next process gives the size twice the time, and a size cut off
// at two minutes is left estimated instead of being searched again.
TEST_F(FFTTuning, CutOffSizesGetLongerThenNoMoreTries) {
    const std::string cutOffFile =
        root_ + "/lucento/fftw-cut-off-" + std::to_string(omp_get_max_threads()) + ".txt";
    const std::vector<std::pair<int, int>> sizes = {{1031, 997}};  // two primes: no search ends in a microsecond
    struct Step {
        double minSeconds;
        const char* fileAfter;
    };
    const Step steps[] = {{1e-6, "1031 997 1e-06\n"}, {1e-6, "1031 997 2e-06\n"}, {1e-6, "1031 997 4e-06\n"}};
    for (const Step& step : steps) {
        imgproc::forgetFFTTuning();  // a new process
        imgproc::queueFFTTuning(sizes, step.minSeconds, 0.0);
        imgproc::startBackgroundTuning();
        imgproc::waitForBackgroundTuning();
        EXPECT_FALSE(hasMeasuredPlans(1031, 997));
        EXPECT_EQ(readFile(cutOffFile), step.fileAfter);
    }
    // Given up: not queued again, the file stays as it is.
    {
        std::ofstream file(cutOffFile);
        file << "1031 997 120\n";
    }
    imgproc::forgetFFTTuning();
    imgproc::queueFFTTuning(sizes, 1e-6, 0.0);
    imgproc::startBackgroundTuning();
    imgproc::waitForBackgroundTuning();
    EXPECT_EQ(readFile(cutOffFile), "1031 997 120\n");
}

// A tuned engine still computes the DFT: compare with the direct sum.
TEST_F(FFTTuning, TunedTransformMatchesDirectSum) {
    const int rows = 12, cols = 20;
    ASSERT_TRUE(imgproc::tuneComplexFFTSize(rows, cols));
    std::unique_ptr<imgproc::FFTEngine> engine(imgproc::EngineRegistry::instance().createEngine("FFTW", rows, cols));
    Image in(rows, cols, 2);
    for (int64_t i = 0; i < in.sampleCount(); ++i) in.data[i] = float((i * 37) % 11) - 5.0f;
    Image out;
    engine->forward(in, out);
    for (int u = 0; u < rows; ++u) {
        for (int v = 0; v < cols; ++v) {
            std::complex<double> sum = 0;
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < cols; ++x) {
                    const double angle = -2.0 * M_PI * (double(u * y) / rows + double(v * x) / cols);
                    sum += std::complex<double>(in.at(x, y, 0), in.at(x, y, 1)) * std::polar(1.0, angle);
                }
            ASSERT_NEAR(out.at(v, u, 0), sum.real(), 1e-3) << u << "," << v;
            ASSERT_NEAR(out.at(v, u, 1), sum.imag(), 1e-3) << u << "," << v;
        }
    }
}

// Tuning on a background thread while this thread makes, uses and destroys
// engines: no crash, and every transform stays right.
TEST_F(FFTTuning, TuningOnAnotherThreadWhileEnginesWork) {
    std::thread tuner([] {
        for (int side = 64; side <= 160; side += 32) imgproc::tuneFFTSize(side, side + 16);
    });
    for (int round = 0; round < 40; ++round) {
        const int rows = 16 + round % 5 * 8, cols = 24 + round % 3 * 8;
        std::unique_ptr<imgproc::FFTEngine> engine(imgproc::EngineRegistry::instance().createEngine("FFTW", rows, cols));
        Image in(rows, cols, 1);
        for (int64_t i = 0; i < in.sampleCount(); ++i) in.data[i] = float((i + round) % 13);
        Image spectrum, back;
        engine->forward(in, spectrum);
        engine->inverse(spectrum, back, true, true);
        for (int64_t i = 0; i < in.sampleCount(); ++i) ASSERT_NEAR(back.data[i], in.data[i], 1e-3) << round;
    }
    tuner.join();
    EXPECT_TRUE(exists(wisdomFile()));
}

// A tuned real transform still computes the DFT: compare with the direct sum.
TEST_F(FFTTuning, TunedRealTransformMatchesDirectSum) {
    const int rows = 10, cols = 18;
    ASSERT_TRUE(imgproc::tuneFFTSize(rows, cols));
    std::unique_ptr<imgproc::FFTEngine> engine(imgproc::EngineRegistry::instance().createEngine("FFTW", rows, cols));
    Image in(rows, cols, 1);
    for (int64_t i = 0; i < in.sampleCount(); ++i) in.data[i] = float((i * 37) % 11) - 5.0f;
    Image out;
    engine->forwardReal(in, out);
    ASSERT_EQ(out.width, cols / 2 + 1);
    for (int u = 0; u < rows; ++u) {
        for (int v = 0; v <= cols / 2; ++v) {
            std::complex<double> sum = 0;
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < cols; ++x) {
                    const double angle = -2.0 * M_PI * (double(u * y) / rows + double(v * x) / cols);
                    sum += double(in.at(x, y)) * std::polar(1.0, angle);
                }
            ASSERT_NEAR(out.at(v, u, 0), sum.real(), 1e-3) << u << "," << v;
            ASSERT_NEAR(out.at(v, u, 1), sum.imag(), 1e-3) << u << "," << v;
        }
    }
}

// A run has the deconvolution's size measured after it; the next run's
// result differs from an untuned run only by rounding. (Without the ringing
// reduction: its 256-level median turns a rounding difference into a step of
// 2/255 now and then.)
TEST_F(FFTTuning, PipelineTunesTheDeconvolutionSize) {
    Image picture(60, 70, 3);
    for (int64_t i = 0; i < picture.sampleCount(); ++i) picture.data[i] = float((i * 7919) % 101) / 100.0f;
    auto kernel = std::make_shared<Image>(5, 5, 1);
    for (int64_t i = 0; i < kernel->sampleCount(); ++i) kernel->data[i] = i % 6 == 0 ? 0.2f : 0.0f;
    DeblurParams params;
    params.processor = Processor::Cpu;
    params.dering = false;
    params.givenKernel = kernel;
    runDeblur(picture, params);
    waitForPlanMeasurements();
    const int rows = Deconvolver::extendedSize(60, 5), cols = Deconvolver::extendedSize(70, 5);
    EXPECT_TRUE(hasMeasuredPlans(rows, cols));
    EXPECT_TRUE(exists(wisdomFile()));
    const Image tuned = runDeblur(picture, params).picture;

    imgproc::setFFTTuningEnabled(false);
    imgproc::forgetFFTTuning();
    const Image plain = runDeblur(picture, params).picture;
    EXPECT_FALSE(hasMeasuredPlans(rows, cols));
    ASSERT_EQ(tuned.sampleCount(), plain.sampleCount());
    for (int64_t i = 0; i < tuned.sampleCount(); ++i) ASSERT_NEAR(tuned.data[i], plain.data[i], 1e-3) << i;
    imgproc::setFFTTuningEnabled(true);
}

// Ahead of a run, prepareRun measures the deconvolution's size for the
// blur size asked (raised to odd: 8 becomes 9), and leaves a size above its
// limit alone.
TEST_F(FFTTuning, PrepareRunMeasuresTheRunsSize) {
    DeblurParams params;
    params.processor = Processor::Cpu;
    params.blurHeight = 8;
    params.blurWidth = 5;
    // 100 + 2 * 9 - 1 = 117 -> 256; 300 + 2 * 5 - 1 = 309 -> 512.
    EXPECT_FALSE(prepareRun(100, 300, 3, params, 256 * 512 - 1));
    EXPECT_FALSE(hasMeasuredPlans(256, 512));
    EXPECT_TRUE(prepareRun(100, 300, 3, params));
    EXPECT_TRUE(hasMeasuredPlans(256, 512));
}

}  // namespace
