#pragma once

// Inspection and fault injection for the emulated CUDA device (cuda_api.h).

#include <cstddef>
#include <string>
#include <vector>

#include "cuda_api.h"

namespace cudaemu {

enum class Call { GetDeviceCount, Malloc, Free, Memcpy, Plan2d, ExecC2C, ExecR2C, ExecC2R, Destroy };

struct PlanInfo {
    int nx = 0;
    int ny = 0;
    int type = 0;
};

struct Counters {
    int mallocs = 0;
    int frees = 0;
    int plans = 0;
    int destroys = 0;
    int hostToDevice = 0;
    int deviceToHost = 0;
    int forwardExecs = 0;
    int inverseExecs = 0;
};

// Clears the counters, the fault list and the misuse log; live allocations
// and plans are kept (a test should end with none).
void resetCounters();
const Counters& counters();

// Calls that broke the rules (copy from or to the wrong side, out of range,
// unknown pointer or plan, transform not in place, ...), one line each.
const std::vector<std::string>& misuse();

size_t liveAllocations();
size_t liveAllocationBytes();
size_t livePlans();
std::vector<PlanInfo> livePlanInfo();

// The next call of that kind fails (once); several may be queued.
void failNext(Call call);

}  // namespace cudaemu
