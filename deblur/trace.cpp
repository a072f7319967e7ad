/*
 * Keeps the running observer and step list in thread-local pointers that a scope swaps in and puts
 * back, so nested scopes unwind in order. A thread that opens no scope finds null, and its calls
 * do nothing.
 */
#include "deblur/trace.h"

#include "deblur/pipeline.h"

namespace {
thread_local RunObserver* currentObserver = nullptr;
thread_local std::vector<int>* currentSteps = nullptr;
}  // namespace

RunScope::RunScope(RunObserver& observer, std::vector<int>* steps)
    : m_previousObserver(currentObserver), m_previousSteps(currentSteps) {
    currentObserver = &observer;
    currentSteps = steps;
}

RunScope::~RunScope() {
    currentObserver = m_previousObserver;
    currentSteps = m_previousSteps;
}

void traceLine(const std::string& line) {
    if (currentObserver) currentObserver->trace(line);
}

void reportProgress(int percent) {
    // Recorded before the observer is told, so the value is kept even if the observer throws.
    if (currentSteps) currentSteps->push_back(percent);
    if (currentObserver) currentObserver->progress(percent);
}

void throwIfCancelled() {
    if (currentObserver && currentObserver->cancelRequested()) throw RunCancelled{};
}
