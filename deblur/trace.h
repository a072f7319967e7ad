#pragma once

#include <string>

// The console trace of a run ("using cpu...", "outer loop: 3", ...): one line
// on standard output, flushed at once. The command-line tool's --quiet turns
// it off.
void traceLine(const std::string& line);
void setTraceEnabled(bool enabled);
bool traceEnabled();
