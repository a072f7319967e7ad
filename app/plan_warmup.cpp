#include "app/plan_warmup.h"

#include <chrono>
#include <cstdint>
#include <new>

PlanWarmup::PlanWarmup() = default;

PlanWarmup::~PlanWarmup()
{
    if (m_measuring.valid())
        m_measuring.wait();
}

void PlanWarmup::start(int height, int width, int channels, const DeblurParams& params)
{
    if (m_measuring.valid() &&
        m_measuring.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return;
    // Very large sizes take up to a minute to measure, which closing the
    // window would have to wait for; they are measured in the background
    // after their run instead.
    constexpr int64_t kMaxBackgroundPoints = int64_t(12) << 20;
    m_measuring = std::async(std::launch::async, [height, width, channels, params] {
        try {
            prepareRun(height, width, channels, params, kMaxBackgroundPoints);
        } catch (const std::bad_alloc&) {
            // Without memory for the measurement the run plans without it.
        }
    });
}
