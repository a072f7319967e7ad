#pragma once

#include <string>
#include <vector>

#include "deblur/pipeline.h"

// Command-line options of lucento-cli and their parsing. No Qt, no files.

struct BlurSize {
    int height = blur_limits::kSmall;
    int width = blur_limits::kSmall;
    bool automatic = false;  // "auto": the run finds the size; the sides are not used
};

// "auto", "small", "medium", "large" (the presets of blur_limits), "N" or
// "HxW" (height x width), sides from blur_limits::kMinSide to kMaxSide; an
// even side is raised by one, as the window does.
bool parseBlurSize(const std::string& text, BlurSize& size, std::string& error);
// "low", "medium", "high" or 1, 2, 3.
bool parseQuality(const std::string& text, int& quality, std::string& error);
// A whole number from 1 to 100.
bool parseJpegQuality(const std::string& text, int& quality, std::string& error);
// "standard" or "robust", any case.
bool parseMethod(const std::string& text, Method& method, std::string& error);
// "WxH+X+Y": a width x height rectangle whose top-left pixel is (X, Y).
// Whether it lies in the picture is checked against each picture.
bool parseRegion(const std::string& text, Region& region, std::string& error);
// "cpu", "gpu" or "auto".
bool parseProcessor(const std::string& text, Processor& processor, std::string& error);

struct CliOptions {
    std::vector<std::string> inputs;
    std::string output;     // -o: one input only
    std::string outputDir;  // --output-dir
    std::string kernelOut;
    std::string kernelIn;
    std::string report;
    std::string blurText = "small";  // as given, for the report
    DeblurParams params;             // method, blur size (or autoBlur), quality, dering, denoise, processor
    bool quiet = false;
    bool force = false;
    bool fftTuning = true;  // --no-fft-tuning: no measured FFTW plans, no cache file
    int jpegQuality = 95;   // --jpeg-quality: JPEG and WebP outputs, 1 to 100
    std::string regionText; // --region as given; parsed into params.region
};

enum class ParseResult { Run, Help, Version, Error };

// Parses the arguments after the program name. On Error, `error` says why.
// Checks the combinations too (-o with several inputs, ...), not the files.
ParseResult parseArguments(const std::vector<std::string>& args, CliOptions& options,
                           std::string& error);

std::string usageText();
std::string versionText();
