#include "deblur/trace.h"

#include <atomic>
#include <iostream>

namespace {
std::atomic<bool> enabled{true};
}

void traceLine(const std::string& line) {
    if (enabled.load()) std::cout << line << std::endl;
}

void setTraceEnabled(bool on) { enabled.store(on); }

bool traceEnabled() { return enabled.load(); }
