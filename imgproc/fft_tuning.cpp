#include "imgproc/fft_tuning.h"

#include <fftw3.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <tuple>

#include "imgproc/fftw_engine.h"

namespace imgproc {

namespace {

// A wisdom file larger than this is not ours.
constexpr long long kMaxWisdomBytes = 16LL << 20;

// -1: follow the environment; 0: off; 1: on.
std::atomic<int> gOverride{-1};

// Guarded by fftwPlannerMutex().
std::set<int> gImportedThreadCounts;
std::set<std::tuple<int, int, int>> gTunedSizes;  // rows, cols, threads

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

// Holding the planner mutex: merges the cache file for `threads` into FFTW's wisdom.
void importWisdomLocked(int threads) {
    if (!gImportedThreadCounts.insert(threads).second) return;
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

// Holding the planner mutex: whether FFTW's wisdom has measured plans for both directions.
bool hasWisdomLocked(int rows, int cols, fftwf_complex* in, fftwf_complex* out) {
    const unsigned flags = FFTW_MEASURE | FFTW_WISDOM_ONLY;
    const FftwPlan forward(fftwf_plan_dft_2d(rows, cols, in, out, FFTW_FORWARD, flags));
    const FftwPlan backward(fftwf_plan_dft_2d(rows, cols, in, out, FFTW_BACKWARD, flags));
    return forward && backward;
}

}  // namespace

std::mutex& fftwPlannerMutex() {
    static std::mutex m;
    return m;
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

bool tuneFFTSize(int rows, int cols) {
    if (!fftTuningEnabled() || rows <= 0 || cols <= 0) return false;
    initFFTWThreading();
    const int threads = omp_get_max_threads();
    const std::lock_guard<std::mutex> lock(fftwPlannerMutex());
    importWisdomLocked(threads);
    const auto key = std::make_tuple(rows, cols, threads);
    if (gTunedSizes.count(key)) return true;

    fftwf_plan_with_nthreads(threads);
    // Measuring overwrites the buffers, so it gets its own (aligned like an engine's).
    const size_t n = size_t(rows) * size_t(cols);
    const FftwBuffer in = makeFftwBuffer(n);
    const FftwBuffer out = makeFftwBuffer(n);
    if (!hasWisdomLocked(rows, cols, in.get(), out.get())) {
        const FftwPlan forward(fftwf_plan_dft_2d(rows, cols, in.get(), out.get(), FFTW_FORWARD, FFTW_MEASURE));
        const FftwPlan backward(fftwf_plan_dft_2d(rows, cols, in.get(), out.get(), FFTW_BACKWARD, FFTW_MEASURE));
        if (!forward || !backward) return false;
        exportWisdomLocked(threads);
    }
    gTunedSizes.insert(key);
    return true;
}

void forgetFFTTuning() {
    initFFTWThreading();
    const std::lock_guard<std::mutex> lock(fftwPlannerMutex());
    fftwf_forget_wisdom();
    gImportedThreadCounts.clear();
    gTunedSizes.clear();
}

}  // namespace imgproc
