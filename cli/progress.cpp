/*
 * Draws a one-line progress bar on the error stream and keeps other output from mixing with it.
 * begin resets the state, update stores a percentage and shows it, tick redraws with the newer
 * time, and end moves past the bar. On a terminal, captured output passes through LineRelay, which
 * gathers text for writeLineLocked to print between a wipe and a redraw. One mutex guards the
 * bar's state, and the methods ending in Locked expect the caller to hold it.
 */
#include "cli/progress.h"

#include <chrono>
#include <cstdio>
#include <ostream>

namespace {

constexpr int kBarCells = 30;

// Steady clock, so setting the system time cannot make the elapsed seconds jump; only differences
// between two calls mean anything.
double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Collects characters into lines and hands each whole line to the display.
class ProgressDisplay::LineRelay : public std::streambuf {
public:
    LineRelay(ProgressDisplay& display, std::streambuf* target) : display_(display), target_(target) {}

protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        std::lock_guard<std::mutex> lock(pendingMutex_);
        pending_ += traits_type::to_char_type(ch);
        if (pending_.back() == '\n') flushPendingLocked();
        return ch;
    }
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        pending_.append(text, size_t(count));
        // Just the last character is tested, so "a\nb" waits as a whole for a later newline or a
        // sync.
        if (!pending_.empty() && pending_.back() == '\n') flushPendingLocked();
        return count;
    }
    int sync() override {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        if (!pending_.empty()) flushPendingLocked();
        return 0;
    }

private:
    void flushPendingLocked() {
        {
            std::lock_guard<std::mutex> lock(display_.mutex_);
            display_.writeLineLocked(target_, pending_);
        }
        pending_.clear();
    }

    ProgressDisplay& display_;
    std::streambuf* target_;
    std::mutex pendingMutex_;
    std::string pending_;
};

ProgressDisplay::ProgressDisplay(std::ostream& err, bool terminal) : err_(err), terminal_(terminal) {}

ProgressDisplay::~ProgressDisplay() {
    // end() clears shown_ first, so the flush below passes leftover text through the relay without
    // redrawing the bar. The buffer is put back before relay_ is destroyed, or the stream would
    // keep a dangling pointer.
    end();
    if (capturedStream_) {
        capturedStream_->flush();
        capturedStream_->rdbuf(originalBuffer_);
    }
}

void ProgressDisplay::captureStandardOutput(std::ostream& out) {
    if (!terminal_ || capturedStream_) return;
    capturedStream_ = &out;
    originalBuffer_ = out.rdbuf();
    // Standard error flushes standard output before each write; through the
    // relay that would take the relay's lock while holding the display's.
    err_.tie(nullptr);
    relay_ = std::make_unique<LineRelay>(*this, originalBuffer_);
    out.rdbuf(relay_.get());
}

const char* ProgressDisplay::stageName(int percent) {
    if (percent < 5) return "starting";
    if (percent < 50) return "estimating the kernel";
    if (percent < 60) return "checking the kernel";
    if (percent < 90) return "deconvolving";
    if (percent < 99) return "finishing";
    return "done";
}

std::string ProgressDisplay::barText(const std::string& name, int percent, double seconds) {
    const int clamped = percent < 0 ? 0 : percent > 100 ? 100 : percent;
    // Rounds down: 99 gives 2970 / 100 = 29 cells, so the bar is full only at 100.
    const int filled = clamped * kBarCells / 100;
    std::string bar = name + " [";
    bar.append(size_t(filled), '#');
    bar.append(size_t(kBarCells - filled), '.');
    char tail[64];
    std::snprintf(tail, sizeof tail, "] %3d%% %5.0f s  ", clamped, seconds);
    return bar + tail + stageName(clamped);
}

void ProgressDisplay::begin(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = name;
    // -1 keeps tick from drawing before the first update, and makes a first update of 0 count as a
    // change.
    percent_ = -1;
    startSeconds_ = nowSeconds();
    shown_ = false;
}

void ProgressDisplay::update(int percent) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (terminal_) {
        percent_ = percent;
        drawLocked();
    } else if (percent != percent_) {
        percent_ = percent;
        err_ << name_ << ": " << percent << "%\n" << std::flush;
    }
}

void ProgressDisplay::tick() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (terminal_) drawLocked();
}

void ProgressDisplay::end() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (terminal_ && shown_) {
        err_ << '\n' << std::flush;
        shown_ = false;
    }
    percent_ = -1;
}

void ProgressDisplay::drawLocked() {
    if (percent_ < 0) return;
    // \r and "erase line": the bar is redrawn in place
    err_ << "\r\033[K" << barText(name_, percent_, nowSeconds() - startSeconds_) << std::flush;
    shown_ = true;
}

void ProgressDisplay::eraseLocked() {
    // shown_ stays true so that writeLineLocked knows to draw the bar again.
    if (shown_) err_ << "\r\033[K" << std::flush;
}

void ProgressDisplay::writeLineLocked(std::streambuf* target, const std::string& line) {
    eraseLocked();
    target->sputn(line.data(), std::streamsize(line.size()));
    // Pushed out before the bar is redrawn through the other stream, so the line cannot appear
    // after it.
    target->pubsync();
    if (shown_) drawLocked();
}
