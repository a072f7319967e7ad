/*
 * Turns a run's reported percentage into the bar's value, once per tick.
 */
#include "app/progress_animation.h"

#include <algorithm>

int ProgressAnimation::next(int percent)
{
    using namespace deblur_progress;
    if (percent >= kSetUp && percent < kDeconvolving) {
        m_shown += kStep;
        return std::min(m_shown, int(kDeconvolving));
    }
    if (percent >= kDeconvolving && percent < kMerging) {
        m_shown += kStep;
        // The lower bound lifts a counter that has not yet reached this stage.
        return std::max(int(kDeconvolving), std::min(m_shown, int(kMerging)));
    }
    return percent;
}
