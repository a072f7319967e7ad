#include "imgproc/run_settings.h"

#include <unistd.h>

#include <cstdlib>

namespace imgproc {

namespace {

// Idle threads sleep at once. Measured on two cores: close to spinning when
// the machine is otherwise idle, and by far the fastest when it is busy
// (spinning made a run up to ten times slower there).
constexpr const char* kWaitPolicy = "passive";
constexpr const char* kHeapTunables = "glibc.malloc.hugetlb=1";

}  // namespace

bool runSettingsAreSet() { return std::getenv("OMP_WAIT_POLICY") || std::getenv("GOMP_SPINCOUNT"); }

void restartWithRunSettings(char** argv) {
    if (runSettingsAreSet() || !argv || !argv[0]) return;
    const bool setHeap = !std::getenv("GLIBC_TUNABLES");
    if (::setenv("OMP_WAIT_POLICY", kWaitPolicy, 1) != 0) return;
    if (setHeap) ::setenv("GLIBC_TUNABLES", kHeapTunables, 1);
    ::execv("/proc/self/exe", argv);
    // Not restarted: leave the environment as it was for any child program.
    ::unsetenv("OMP_WAIT_POLICY");
    if (setHeap) ::unsetenv("GLIBC_TUNABLES");
}

}  // namespace imgproc
