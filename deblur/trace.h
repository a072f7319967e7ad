#pragma once

#include <string>
#include <vector>

class RunObserver;

// The observer of the run going on on this thread. The steps deep inside
// the estimator and the solvers trace, report progress and poll for a cancel
// through it without an observer passed down every call; with no run scope
// open they do nothing.
class RunScope {
public:
    // `steps`, when given, receives every progress value as it is reported.
    RunScope(RunObserver& observer, std::vector<int>* steps);
    ~RunScope();
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

private:
    RunObserver* m_previousObserver;
    std::vector<int>* m_previousSteps;
};

// Thrown by throwIfCancelled when the observer asks to stop; runDeblur
// catches it.
struct RunCancelled {};

// One line of the run's trace, without its newline.
void traceLine(const std::string& line);
// A progress percentage from deblur_progress.
void reportProgress(int percent);
// Throws RunCancelled when the run's observer asks to stop.
void throwIfCancelled();
