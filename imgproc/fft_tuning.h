#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Measured FFTW plans for the transform sizes that dominate a run.
//
// The engines keep planning with FFTW_ESTIMATE, which is cheap. FFTW's
// estimating planner still uses wisdom when it holds a measured plan for
// exactly the same problem, so measuring a size once (FFTW_MEASURE) and
// keeping the wisdom in the user's cache directory makes every later engine of
// that size faster. The cache is $XDG_CACHE_HOME/lucento/ (or
// ~/.cache/lucento/), one file per FFTW thread count. A missing, unreadable or
// corrupt cache is ignored and rebuilt; a cache that cannot be written only
// means measuring again in the next process. LUCENTO_FFT_TUNING=0 in the
// environment (or setFFTTuningEnabled(false)) switches all of this off.
//
// FFTW's planner is not thread-safe. Every plan creation and destruction,
// wisdom import or export and change of FFTW's thread count in this program
// holds fftwPlannerMutex(), so a size can be tuned on a background thread
// while a run makes its plans.
namespace imgproc {

std::mutex& fftwPlannerMutex();

// Initialises FFTW's threads and makes its planner thread-safe, once per
// process. Takes no lock; call it before locking fftwPlannerMutex().
void initFFTWThreading();

// Whether tuning is on: LUCENTO_FFT_TUNING is not "0", unless overridden.
bool fftTuningEnabled();
// Overrides the environment for the rest of the process.
void setFFTTuningEnabled(bool enabled);

// The cache directory ("" when neither XDG_CACHE_HOME nor HOME is usable)
// and the wisdom file for a thread count.
std::string fftWisdomDirectory();
std::string fftWisdomPath(int threads);

// With tuning on, loads the stored wisdom for the current thread count
// (omp_get_max_threads()), once per thread count. Cheap after the first call.
void initFFTTuning();

// With tuning on, makes sure FFTW has measured plans for the engines' real
// transforms of rows x cols (real-to-complex forward, complex-to-real
// backward, out of place, current thread count): known sizes cost a look-up;
// a new size is measured (a second or more for large sizes, during which
// other planning waits) and the cache file rewritten. Returns true when
// measured wisdom for the size is in effect. Callable from any thread.
bool tuneFFTSize(int rows, int cols);

// The same for the engines' complex transforms of rows x cols (forward and
// backward, out of place).
bool tuneComplexFFTSize(int rows, int cols);

// Holding fftwPlannerMutex(): the thread count to make FFTW's estimated plan
// of rows x cols with (`real`: the engines' real transform, else the complex
// one; `sign` its direction). FFTW's estimating planner splits some sizes
// over threads so badly that they run many times slower than on one thread
// (seen: 247 x 309 and 1000 x 1013 real transforms, 6 to 28 times), and a run
// meets such sizes untuned on every new picture size or region. So, with
// tuning on, a size without measured plans and at most kThreadChoiceSamples
// samples gets both estimated plans timed once on scratch buffers, and the
// single-threaded one is kept when it is clearly faster; the choice is kept
// for the rest of the process. Otherwise (tuning off, measured plans, one
// thread, larger sizes) it is the planner's current thread count.
constexpr long long kThreadChoiceSamples = 1LL << 22;
int estimatedPlanThreadsLocked(int rows, int cols, bool real, int sign);

// With tuning on, queues the real transforms of each size not yet tuned for
// measuring on a background thread, and returns at once. The thread starts
// on the queue when startBackgroundTuning() is called, so that a run can
// make its plans first and never wait for a measurement: FFTW plans one
// problem at a time, and measuring a large size takes seconds. The thread
// measures one plan at a time, each cut off after
// max(minSeconds, secondsPerPoint * rows * cols); later runs find the sizes
// in the cache. A measurement that was cut off leaves FFTW's estimate for
// that size; the cache remembers it (fftw-cut-off-<threads>.txt, lines of
// "rows cols seconds"), a later queueing gives it twice the time, and one
// cut off at two minutes or more is not queued again.
void queueFFTTuning(const std::vector<std::pair<int, int>>& sizes, double minSeconds, double secondsPerPoint);
// The cut-off a run's sizes are queued with: four seconds, three per
// megapixel for large sizes.
constexpr double kRunTuningSeconds = 4.0;
constexpr double kRunTuningSecondsPerPoint = 3e-6;
void startBackgroundTuning();

// While a hold lives, the background thread starts no new measurement (one
// already going on runs to its end). A run holds it from its start to its
// end: a measurement beside it would take cores from its transforms and make
// its planning wait, so that a picture's first run took longer than one
// without tuning at all.
class BackgroundTuningHold {
public:
    BackgroundTuningHold();
    ~BackgroundTuningHold();
    BackgroundTuningHold(const BackgroundTuningHold&) = delete;
    BackgroundTuningHold& operator=(const BackgroundTuningHold&) = delete;
};

// Whether started background tuning has work left.
bool backgroundTuningPending();

// Waits until the background tuning has nothing left to do, or, when given,
// until `giveUp` returns true (asked every tenth of a second). Call it with no
// BackgroundTuningHold alive on this thread.
void waitForBackgroundTuning(const std::function<bool()>& giveUp = nullptr);

// Forgets every measured plan of this process; the next initFFTTuning or
// tuneFFTSize reads the cache again (for a changed cache directory, or tests).
void forgetFFTTuning();

}  // namespace imgproc
