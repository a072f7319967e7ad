#pragma once

#include <cstdint>
#include <vector>

// A switchable count of the Fourier transforms a run performs, by size and
// kind, so that a benchmark can replay exactly those transforms and time them
// on their own. Off by default; when off, recording costs one atomic load.
namespace imgproc {

struct FFTCount {
    int rows = 0;
    int cols = 0;
    int sign = 0;          // FFTW_FORWARD (-1) or FFTW_BACKWARD (+1)
    bool inPlace = false;  // plan reads and writes the same buffer
    bool real = false;     // real-to-complex (forward) or complex-to-real (backward)
    int64_t count = 0;
};

void setFFTStatsEnabled(bool enabled);
bool fftStatsEnabled();
// Forgets every count recorded so far.
void resetFFTStats();
// Counts one transform of that size and kind when recording is on.
void recordFFT(int rows, int cols, int sign, bool inPlace, bool real = false);
// Every size and kind recorded since the last reset, ordered by size.
std::vector<FFTCount> fftStatsSnapshot();

}  // namespace imgproc
