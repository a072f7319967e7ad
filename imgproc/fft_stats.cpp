/*
 * Tallies transforms in one process-wide map guarded by a mutex; the on/off switch is an atomic
 * read before locking, so disabled recording never waits.
 */
#include "imgproc/fft_stats.h"

#include <atomic>
#include <map>
#include <mutex>
#include <tuple>

namespace imgproc {

namespace {

using Key = std::tuple<int, int, int, bool, bool>;

std::atomic<bool> gEnabled{false};

std::mutex& statsMutex() {
    static std::mutex m;
    return m;
}

// Hold statsMutex() while using the returned reference.
std::map<Key, int64_t>& counts() {
    static std::map<Key, int64_t> m;
    return m;
}

}  // namespace

// Counts survive switching off, and a recordFFT() already past its check may still add one.
void setFFTStatsEnabled(bool enabled) { gEnabled.store(enabled, std::memory_order_relaxed); }

bool fftStatsEnabled() { return gEnabled.load(std::memory_order_relaxed); }

void resetFFTStats() {
    const std::lock_guard<std::mutex> lock(statsMutex());
    counts().clear();
}

void recordFFT(int rows, int cols, int sign, bool inPlace, bool real) {
    if (!gEnabled.load(std::memory_order_relaxed)) return;
    const std::lock_guard<std::mutex> lock(statsMutex());
    // A new key starts at 0, so its first transform gives 1.
    ++counts()[Key(rows, cols, sign, inPlace, real)];
}

std::vector<FFTCount> fftStatsSnapshot() {
    const std::lock_guard<std::mutex> lock(statsMutex());
    std::vector<FFTCount> out;
    out.reserve(counts().size());
    for (const auto& entry : counts()) {
        FFTCount c;
        // The order must match Key: swapping rows and cols would still compile.
        std::tie(c.rows, c.cols, c.sign, c.inPlace, c.real) = entry.first;
        c.count = entry.second;
        out.push_back(c);
    }
    return out;
}

}  // namespace imgproc
