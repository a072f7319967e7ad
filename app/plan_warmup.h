#pragma once

#include <future>

#include "deblur/pipeline.h"

// Measures the FFT plans of a coming run in the background while the user
// looks at the opened picture, so that the run finds them ready. A run
// measures whatever is still missing itself, so this only saves time.
class PlanWarmup {
public:
    PlanWarmup();
    // Waits for a measurement still going on.
    ~PlanWarmup();
    PlanWarmup(const PlanWarmup&) = delete;
    PlanWarmup& operator=(const PlanWarmup&) = delete;

    // Starts measuring for a run with `params` on a picture of that shape;
    // does nothing while an earlier measurement goes on, when tuning is off,
    // or for a size whose measurement would hold up closing the window.
    void start(int height, int width, int channels, const DeblurParams& params);

private:
    std::future<void> m_measuring;
};
