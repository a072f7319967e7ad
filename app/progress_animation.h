#pragma once

#include "deblur/pipeline.h"

// The progress bar's value during a run. The run reports a few milestones
// (deblur_progress); during estimation and deconvolution, which take most
// of the time, the bar creeps forward by a step per timer tick but stays
// within the stage: up to kDeconvolving while estimating, between
// kDeconvolving and kMerging while deconvolving. Elsewhere it shows the
// run's own figure.
class ProgressAnimation {
public:
    static constexpr int kStart = deblur_progress::kSetUp;
    static constexpr int kStep = 4;

    explicit ProgressAnimation(int shown = kStart) : m_shown(shown) {}

    // One tick with the run at `percent`: the value for the bar.
    int next(int percent);
    void reset() { m_shown = kStart; }
    // The creeping value; capped only when shown, not when kept.
    int shown() const { return m_shown; }

private:
    int m_shown;
};
