#pragma once

#include <atomic>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>

// Shows a run's progress on standard error: a one-line bar
// redrawn in place on a terminal, plain "NAME: 50%" lines otherwise.
class ProgressDisplay {
public:
    ProgressDisplay(std::ostream& err, bool terminal);
    ~ProgressDisplay();

    // Starts showing the progress of one picture.
    void begin(const std::string& name);
    // Shows `percent` (and on a terminal the seconds since begin).
    void update(int percent);
    // On a terminal, redraws the bar with the seconds since begin.
    void tick();
    // Leaves the bar: the next output starts on a clean line.
    void end();

    bool terminal() const { return terminal_; }

    // Text of the bar line for `percent` after `seconds` (no control codes).
    static std::string barText(const std::string& name, int percent, double seconds);
    // What the run is doing at `percent`.
    static const char* stageName(int percent);

    // Routes standard output through this display while it lives, so a line
    // written by another thread first wipes the bar and the bar is redrawn
    // after it (only on a terminal).
    void captureStandardOutput(std::ostream& out);

private:
    class LineRelay;
    void drawLocked();
    void eraseLocked();
    void writeLineLocked(std::streambuf* target, const std::string& line);

    std::ostream& err_;
    const bool terminal_;
    std::mutex mutex_;
    std::string name_;
    int percent_ = -1;
    bool shown_ = false;
    double startSeconds_ = 0.0;
    std::ostream* capturedStream_ = nullptr;
    std::streambuf* originalBuffer_ = nullptr;
    std::unique_ptr<LineRelay> relay_;
};
