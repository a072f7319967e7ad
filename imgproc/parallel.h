#pragma once

#include <cstdint>

// Loops over at least this many samples are split across OpenMP's threads.
// Below it, waking the other thread (idle threads sleep, see run_settings.h)
// costs more than the half of the loop it would take over.
constexpr int64_t kParallelSamples = int64_t(1) << 17;
