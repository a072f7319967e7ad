#include "imgproc/fft_tuning.h"

#include <fftw3.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <tuple>

#include "imgproc/fftw_engine.h"

namespace imgproc {

namespace {

// A wisdom file larger than this is not ours.
constexpr long long kMaxWisdomBytes = 16LL << 20;

// -1: follow the environment; 0: off; 1: on.
std::atomic<int> gOverride{-1};

// The two pairs of transforms an engine plans for a size.
enum class Kind { Real, Complex };

// Guarded by fftwPlannerMutex(). The tables are never destroyed: the
// background tuner may still be measuring while the program ends.
std::set<int>& gImportedThreadCounts = *new std::set<int>();
std::set<std::tuple<int, int, int, Kind>>& gTunedSizes =
    *new std::set<std::tuple<int, int, int, Kind>>();  // rows, cols, threads, kind
// Real sizes whose background measurement was cut off, with the seconds it
// had (rows, cols, threads). Kept in the cache next to the wisdom: the next
// run gives such a size twice as long, and from kGiveUpSeconds on it keeps
// FFTW's estimate, so that a size too slow to measure on this machine does
// not cost a background search in every run.
std::map<std::tuple<int, int, int>, double>& gCutOffSizes = *new std::map<std::tuple<int, int, int>, double>();
constexpr double kGiveUpSeconds = 120.0;
// How long the program's end waits for a background measurement under way.
constexpr int kExitWaitSeconds = 3;
// The thread count chosen for an estimated plan (rows, cols, threads, kind,
// sign); a size measured later forgets its choice, so that its engines take
// the measured plans.
std::map<std::tuple<int, int, int, Kind, int>, int>& gEstimateThreads =
    *new std::map<std::tuple<int, int, int, Kind, int>, int>();

void forgetEstimateChoiceLocked(int rows, int cols, int threads, Kind kind) {
    for (const int sign : {FFTW_FORWARD, FFTW_BACKWARD})
        gEstimateThreads.erase(std::make_tuple(rows, cols, threads, kind, sign));
}

std::string cutOffPath(int threads) {
    const std::string dir = fftWisdomDirectory();
    if (dir.empty()) return dir;
    return dir + "/fftw-cut-off-" + std::to_string(threads) + ".txt";
}

bool environmentAllows() {
    const char* value = std::getenv("LUCENTO_FFT_TUNING");
    return !(value && std::strcmp(value, "0") == 0);
}

// Creates the directory and its missing parents (mode 0700); true when it exists.
bool makeDirectories(const std::string& path) {
    if (path.empty()) return false;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeDirectories(path.substr(0, slash))) return false;
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

// Holding the planner mutex: reads the cut-off sizes for `threads`, lines
// of "rows cols seconds"; anything else ends the reading.
void importCutOffLocked(int threads) {
    std::ifstream file(cutOffPath(threads));
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        int rows = 0, cols = 0;
        double seconds = 0.0;
        if (!(fields >> rows >> cols >> seconds) || rows <= 0 || cols <= 0 || !(seconds > 0.0)) break;
        gCutOffSizes[std::make_tuple(rows, cols, threads)] = seconds;
    }
}

// Holding the planner mutex: writes the cut-off sizes for `threads`
// through a temporary file.
void exportCutOffLocked(int threads) {
    const std::string path = cutOffPath(threads);
    if (path.empty()) return;
    const std::string temp = path + ".tmp-" + std::to_string(long(::getpid()));
    {
        std::ofstream file(temp);
        for (const auto& entry : gCutOffSizes)
            if (std::get<2>(entry.first) == threads)
                file << std::get<0>(entry.first) << ' ' << std::get<1>(entry.first) << ' ' << entry.second << '\n';
        if (!file) {
            std::remove(temp.c_str());
            return;
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) std::remove(temp.c_str());
}

// Holding the planner mutex: merges the cache file for `threads` into FFTW's wisdom.
void importWisdomLocked(int threads) {
    if (!gImportedThreadCounts.insert(threads).second) return;
    importCutOffLocked(threads);
    const std::string path = fftWisdomPath(threads);
    if (path.empty()) return;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        st.st_size > kMaxWisdomBytes)
        return;
    if (!fftwf_import_wisdom_from_filename(path.c_str())) {
        // Unreadable or corrupt: start from nothing; the next tuning rewrites the file.
        fftwf_forget_wisdom();
        gTunedSizes.clear();
    }
}

// Holding the planner mutex: writes all wisdom to the cache file for
// `threads`, through a temporary file so that readers never see half a file.
void exportWisdomLocked(int threads) {
    const std::string dir = fftWisdomDirectory();
    if (!makeDirectories(dir)) return;
    const std::string path = fftWisdomPath(threads);
    static std::atomic<unsigned> serial{0};
    const std::string temp = path + ".tmp-" + std::to_string(long(::getpid())) + "-" +
                             std::to_string(serial.fetch_add(1));
    if (fftwf_export_wisdom_to_filename(temp.c_str()) && std::rename(temp.c_str(), path.c_str()) == 0) return;
    std::remove(temp.c_str());
}

// Buffers to measure one size's plans on (measuring overwrites them),
// aligned like an engine's: two complex planes, or for the real transforms a
// real plane and a half spectrum.
struct MeasureBuffers {
    FftwBuffer in;
    FftwBuffer out;
    MeasureBuffers(int rows, int cols, Kind kind) {
        const size_t n = size_t(rows) * size_t(cols);
        in = makeFftwBuffer(kind == Kind::Real ? (n + 1) / 2 : n);
        out = makeFftwBuffer(kind == Kind::Real ? size_t(rows) * size_t(cols / 2 + 1) : n);
    }
    float* real() const { return reinterpret_cast<float*>(in.get()); }
};

// Holding the planner mutex: one plan of that kind and direction with `flags`.
fftwf_plan planOne(int rows, int cols, Kind kind, int sign, const MeasureBuffers& b, unsigned flags) {
    if (kind == Kind::Complex) return fftwf_plan_dft_2d(rows, cols, b.in.get(), b.out.get(), sign, flags);
    if (sign == FFTW_FORWARD) return planRealForward(rows, cols, b.real(), b.out.get(), flags);
    return planRealBackward(rows, cols, b.out.get(), b.real(), flags);
}

// Holding the planner mutex: whether FFTW's wisdom has a measured plan.
bool hasWisdomLocked(int rows, int cols, Kind kind, int sign, const MeasureBuffers& b) {
    return FftwPlan(planOne(rows, cols, kind, sign, b, FFTW_MEASURE | FFTW_WISDOM_ONLY)) != nullptr;
}

bool tuneSize(int rows, int cols, Kind kind) {
    if (!fftTuningEnabled() || rows <= 0 || cols <= 0) return false;
    initFFTWThreading();
    const int threads = omp_get_max_threads();
    const std::lock_guard<std::mutex> lock(fftwPlannerMutex());
    importWisdomLocked(threads);
    const auto key = std::make_tuple(rows, cols, threads, kind);
    if (gTunedSizes.count(key)) return true;

    fftwf_plan_with_nthreads(threads);
    const MeasureBuffers buffers(rows, cols, kind);
    bool measured = false;
    for (const int sign : {FFTW_FORWARD, FFTW_BACKWARD}) {
        if (hasWisdomLocked(rows, cols, kind, sign, buffers)) continue;
        if (!FftwPlan(planOne(rows, cols, kind, sign, buffers, FFTW_MEASURE))) return false;
        measured = true;
    }
    if (measured) exportWisdomLocked(threads);
    gTunedSizes.insert(key);
    forgetEstimateChoiceLocked(rows, cols, threads, kind);
    return true;
}

// Holding the planner mutex: the estimated plan of that kind and direction
// on `threads` threads, made on the raw planner (the engines' own planning
// asks estimatedPlanThreadsLocked, which comes here).
FftwPlan estimatedPlanOn(int threads, int rows, int cols, Kind kind, int sign, const MeasureBuffers& b) {
    fftwf_plan_with_nthreads(threads);
    if (kind == Kind::Complex)
        return FftwPlan(fftwf_plan_dft_2d(rows, cols, b.in.get(), b.out.get(), sign, FFTW_ESTIMATE));
    if (sign == FFTW_FORWARD)
        return FftwPlan(fftwf_plan_dft_r2c_2d(rows, cols, b.real(), b.out.get(), FFTW_ESTIMATE));
    return FftwPlan(fftwf_plan_dft_c2r_2d(rows, cols, b.out.get(), b.real(), FFTW_ESTIMATE));
}

double secondsToRun(fftwf_plan plan) {
    const auto start = std::chrono::steady_clock::now();
    fftwf_execute(plan);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The single-threaded plan is kept only when it beats the threaded one by
// this factor: the sizes that split badly lose 6 to 28 times, and a near tie
// is left to the threads, which win on the larger sizes.
constexpr double kSingleThreadGain = 1.25;

}  // namespace

int estimatedPlanThreadsLocked(int rows, int cols, bool real, int sign) {
    const int threads = fftwf_planner_nthreads();
    if (threads <= 1 || !fftTuningEnabled() || rows <= 0 || cols <= 0 ||
        (long long)rows * cols > kThreadChoiceSamples)
        return threads;
    const Kind kind = real ? Kind::Real : Kind::Complex;
    const auto key = std::make_tuple(rows, cols, threads, kind, sign);
    const auto known = gEstimateThreads.find(key);
    if (known != gEstimateThreads.end()) return known->second;

    int chosen = threads;
    try {
        MeasureBuffers buffers(rows, cols, kind);
        if (hasWisdomLocked(rows, cols, kind, sign, buffers)) {
            gEstimateThreads[key] = threads;  // measured: no choice to make
            return threads;
        }
        // Zeros stay zeros through either transform, so the scratch never
        // holds a value that runs slower than a picture's.
        const size_t inCount = kind == Kind::Real ? (size_t(rows) * size_t(cols) + 1) / 2 : size_t(rows) * size_t(cols);
        const size_t outCount = kind == Kind::Real ? size_t(rows) * size_t(cols / 2 + 1) : size_t(rows) * size_t(cols);
        std::fill_n(&buffers.in[0][0], 2 * inCount, 0.0f);
        std::fill_n(&buffers.out[0][0], 2 * outCount, 0.0f);
        const FftwPlan many = estimatedPlanOn(threads, rows, cols, kind, sign, buffers);
        const FftwPlan one = estimatedPlanOn(1, rows, cols, kind, sign, buffers);
        fftwf_plan_with_nthreads(threads);
        if (many && one) {
            // The first run of each pays for its first touch of the buffers.
            secondsToRun(many.get());
            secondsToRun(one.get());
            const double manySeconds = secondsToRun(many.get());
            const double oneSeconds = secondsToRun(one.get());
            if (oneSeconds * kSingleThreadGain < manySeconds) chosen = 1;
        }
    } catch (const std::bad_alloc&) {
        // No scratch to time on: keep the planner's choice.
    }
    fftwf_plan_with_nthreads(threads);
    gEstimateThreads[key] = chosen;
    return chosen;
}

std::mutex& fftwPlannerMutex() {
    // Never destroyed: the background tuner may hold it while the program ends.
    static std::mutex* m = new std::mutex();
    return *m;
}

namespace {

// FFTW's parallel loops run on OpenMP's threads, the same ones that run the
// program's own loops. With a pool of its own FFTW's threads would compete
// for the cores with OpenMP's, which keep spinning for a while after each
// loop of ours, right when the next transform starts.
void ompParallelLoop(void* (*work)(char*), char* jobData, size_t jobSize, int jobs, void*) {
#pragma omp parallel for schedule(static)
    for (int i = 0; i < jobs; ++i) work(jobData + jobSize * size_t(i));
}

}  // namespace

void initFFTWThreading() {
    static const bool initialised = [] {
        fftwf_init_threads();
        fftwf_make_planner_thread_safe();
        fftwf_threads_set_callback(&ompParallelLoop, nullptr);
        return true;
    }();
    (void)initialised;
}

bool fftTuningEnabled() {
    const int o = gOverride.load();
    return o < 0 ? environmentAllows() : o != 0;
}

void setFFTTuningEnabled(bool enabled) { gOverride.store(enabled ? 1 : 0); }

std::string fftWisdomDirectory() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/lucento";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.cache/lucento";
    return std::string();
}

std::string fftWisdomPath(int threads) {
    const std::string dir = fftWisdomDirectory();
    if (dir.empty()) return dir;
    return dir + "/fftw-wisdom-" + std::to_string(threads) + ".txt";
}

void initFFTTuning() {
    if (!fftTuningEnabled()) return;
    initFFTWThreading();
    const int threads = omp_get_max_threads();
    const std::lock_guard<std::mutex> lock(fftwPlannerMutex());
    importWisdomLocked(threads);
}

bool tuneFFTSize(int rows, int cols) { return tuneSize(rows, cols, Kind::Real); }

bool tuneComplexFFTSize(int rows, int cols) { return tuneSize(rows, cols, Kind::Complex); }

namespace {

// The background tuner: one thread, started on the first request, that
// works through the queue and then waits for more. Never destroyed. When the
// program ends it starts no other measurement, and the end waits a few
// seconds for the one under way so that its plan is kept. A longer one is
// left to the end of the process, as are the tables it writes to.
struct BackgroundTuner {
    struct Request {
        int rows, cols, threads;
        double seconds;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Request> queue;    // being worked through
    std::vector<Request> waiting;  // queued, not started yet
    bool busy = false;
    bool started = false;
    bool stopping = false;  // the program is ending
    int holds = 0;  // live BackgroundTuningHolds

    void work() {
        for (;;) {
            Request r;
            {
                std::unique_lock<std::mutex> lock(mutex);
                busy = false;
                changed.notify_all();
                changed.wait(lock, [this] { return stopping || (!queue.empty() && holds == 0); });
                if (stopping) return;
                r = queue.front();
                queue.pop_front();
                busy = true;
            }
            try {
                tuneInSteps(r);
            } catch (...) {
                // Out of memory for the measuring buffers: the size stays estimated.
            }
        }
    }

    // Returns once no BackgroundTuningHold is alive; false when the program
    // is ending instead.
    bool waitForNoHolds() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return holds == 0 || stopping; });
        return !stopping;
    }

    // Run at exit: drops the queue and gives the measurement under way a
    // few seconds to end. A window's closing or an interrupted tool should
    // not wait for a large size's minute.
    void stop() {
        std::unique_lock<std::mutex> lock(mutex);
        stopping = true;
        queue.clear();
        waiting.clear();
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(kExitWaitSeconds), [this] { return !busy; });
    }

    // Each plan is measured under its own hold of the planner mutex, and
    // only while no run holds the tuner back, so a run that starts meanwhile
    // waits for one measurement at most.
    void tuneInSteps(const Request& r) {
        const auto key = std::make_tuple(r.rows, r.cols, r.threads, Kind::Real);
        {
            const std::lock_guard<std::mutex> lock(fftwPlannerMutex());
            importWisdomLocked(r.threads);
            if (gTunedSizes.count(key)) return;
        }
        const MeasureBuffers buffers(r.rows, r.cols, Kind::Real);
        bool complete = true, measured = false, stopped = false;
        for (const int sign : {FFTW_FORWARD, FFTW_BACKWARD}) {
            if (!waitForNoHolds()) {
                stopped = true;
                break;
            }
            const std::lock_guard<std::mutex> lock(fftwPlannerMutex());
            if (hasWisdomLocked(r.rows, r.cols, Kind::Real, sign, buffers)) continue;
            fftwf_plan_with_nthreads(r.threads);
            fftwf_set_timelimit(r.seconds);
            FftwPlan(planOne(r.rows, r.cols, Kind::Real, sign, buffers, FFTW_MEASURE));
            fftwf_set_timelimit(FFTW_NO_TIMELIMIT);
            // A search that was cut off leaves no wisdom for the whole problem.
            const bool known = hasWisdomLocked(r.rows, r.cols, Kind::Real, sign, buffers);
            complete = complete && known;
            measured = measured || known;
        }
        const std::lock_guard<std::mutex> lock(fftwPlannerMutex());
        if (measured) {
            exportWisdomLocked(r.threads);
            forgetEstimateChoiceLocked(r.rows, r.cols, r.threads, Kind::Real);
        }
        // Ending before the second plan is not a cut-off: the next run tries again.
        if (stopped) return;
        if (complete) gTunedSizes.insert(key);
        const auto size = std::make_tuple(r.rows, r.cols, r.threads);
        if (!complete) {
            gCutOffSizes[size] = r.seconds;
            makeDirectories(fftWisdomDirectory());
            exportCutOffLocked(r.threads);
        } else if (gCutOffSizes.erase(size)) {
            exportCutOffLocked(r.threads);
        }
    }
};

BackgroundTuner& backgroundTuner() {
    static BackgroundTuner* tuner = new BackgroundTuner();
    return *tuner;
}

}  // namespace

void queueFFTTuning(const std::vector<std::pair<int, int>>& sizes, double minSeconds, double secondsPerPoint) {
    if (!fftTuningEnabled() || sizes.empty()) return;
    initFFTWThreading();
    const int threads = omp_get_max_threads();
    std::vector<std::pair<std::pair<int, int>, double>> wanted;
    {
        const std::lock_guard<std::mutex> lock(fftwPlannerMutex());
        importWisdomLocked(threads);
        for (const auto& size : sizes) {
            if (size.first <= 0 || size.second <= 0 ||
                gTunedSizes.count(std::make_tuple(size.first, size.second, threads, Kind::Real)))
                continue;
            double seconds = std::max(minSeconds, secondsPerPoint * double(size.first) * double(size.second));
            const auto cut = gCutOffSizes.find(std::make_tuple(size.first, size.second, threads));
            if (cut != gCutOffSizes.end()) {
                // Cut off before: twice as long this time, or no more tries.
                if (cut->second >= kGiveUpSeconds) continue;
                seconds = std::max(seconds, std::min(2.0 * cut->second, kGiveUpSeconds));
            }
            wanted.push_back({size, seconds});
        }
    }
    if (wanted.empty()) return;
    BackgroundTuner& tuner = backgroundTuner();
    const std::lock_guard<std::mutex> lock(tuner.mutex);
    for (const auto& request : wanted)
        tuner.waiting.push_back({request.first.first, request.first.second, threads, request.second});
}

void startBackgroundTuning() {
    BackgroundTuner& tuner = backgroundTuner();
    const std::lock_guard<std::mutex> lock(tuner.mutex);
    if (tuner.waiting.empty()) return;
    tuner.queue.insert(tuner.queue.end(), tuner.waiting.begin(), tuner.waiting.end());
    tuner.waiting.clear();
    if (!tuner.started) {
        try {
            std::thread([&tuner] { tuner.work(); }).detach();
            tuner.started = true;
            std::atexit([] { backgroundTuner().stop(); });
        } catch (...) {
            // No thread to be had: the sizes stay estimated.
            tuner.queue.clear();
            return;
        }
    }
    tuner.changed.notify_all();
}

BackgroundTuningHold::BackgroundTuningHold() {
    BackgroundTuner& tuner = backgroundTuner();
    const std::lock_guard<std::mutex> lock(tuner.mutex);
    ++tuner.holds;
}

BackgroundTuningHold::~BackgroundTuningHold() {
    BackgroundTuner& tuner = backgroundTuner();
    const std::lock_guard<std::mutex> lock(tuner.mutex);
    if (--tuner.holds == 0) tuner.changed.notify_all();
}

bool backgroundTuningPending() {
    BackgroundTuner& tuner = backgroundTuner();
    const std::lock_guard<std::mutex> lock(tuner.mutex);
    return tuner.started && (!tuner.queue.empty() || tuner.busy);
}

void waitForBackgroundTuning(const std::function<bool()>& giveUp) {
    BackgroundTuner& tuner = backgroundTuner();
    std::unique_lock<std::mutex> lock(tuner.mutex);
    if (!tuner.started) return;
    const auto done = [&tuner] { return tuner.queue.empty() && !tuner.busy; };
    if (!giveUp) {
        tuner.changed.wait(lock, done);
        return;
    }
    while (!tuner.changed.wait_for(lock, std::chrono::milliseconds(100), done))
        if (giveUp()) return;
}

void forgetFFTTuning() {
    initFFTWThreading();
    const std::lock_guard<std::mutex> lock(fftwPlannerMutex());
    fftwf_forget_wisdom();
    gEstimateThreads.clear();
    gImportedThreadCounts.clear();
    gTunedSizes.clear();
    gCutOffSizes.clear();
}

}  // namespace imgproc
