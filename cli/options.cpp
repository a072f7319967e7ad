/*
 * Turns the words of the command line into a filled CliOptions, or into an error text, without
 * opening a file. parseArguments walks the words once: flags and file names go straight into the
 * options, while values that need checking wait as text in local strings. After the walk the small
 * parse functions convert those texts, and the checks on combinations come last. Because a
 * repeated option overwrites its text, the last one given counts and an earlier bad value is not
 * noticed. The parse functions write their out parameter on success alone, so a default survives a
 * failed or absent value.
 */
#include "cli/options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace {

// The cast matters: std::tolower is undefined for negative values, which a plain char holds for
// bytes above 127 where char is signed.
std::string lower(std::string text) {
    for (char& ch : text) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

// A whole decimal integer, digits only.
bool parseSide(const std::string& text, int& side) {
    // Six digits at most, so the largest value is 999999 and atoi cannot overflow an int. Refusing
    // empty text is what makes "x31" or "31x" fail as a size.
    if (text.empty() || text.size() > 6) return false;
    for (const char ch : text) {
        if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
    }
    // Leading zeros are accepted: "031" gives 31. A sign never gets this far, as the loop above
    // lets digits through and nothing else.
    side = std::atoi(text.c_str());
    return true;
}

// Options that take a value, and where it goes.
std::string* valueTarget(const std::string& name, CliOptions& options, std::string& blur,
                         std::string& quality, std::string& processor, std::string& jpegQuality,
                         std::string& method) {
    // The result points either into the options or at one of the caller's local strings, the
    // latter for texts that are converted after the walk. Null means the name takes no value or is
    // unknown. A flag written as "--quiet=1" also ends here and is reported as unknown.
    if (name == "-o" || name == "--output") return &options.output;
    if (name == "--output-dir") return &options.outputDir;
    if (name == "--blur") return &blur;
    if (name == "--quality") return &quality;
    if (name == "--processor") return &processor;
    if (name == "--method") return &method;
    if (name == "--jpeg-quality") return &jpegQuality;
    if (name == "--kernel-out") return &options.kernelOut;
    if (name == "--kernel-in") return &options.kernelIn;
    if (name == "--report") return &options.report;
    if (name == "--region") return &options.regionText;
    return nullptr;
}

}  // namespace

// The names are tried first, so the search for 'x' below sees nothing but the numeric forms.
bool parseBlurSize(const std::string& text, BlurSize& size, std::string& error) {
    const std::string name = lower(text);
    if (name == "auto") {
        size = BlurSize{};
        // The sides keep the defaults of BlurSize, so callers still get valid numbers with "auto".
        size.automatic = true;
        return true;
    }
    if (name == "small" || name == "medium" || name == "large") {
        const int side = blurPresetSide(name == "small"    ? BlurPreset::Small
                                        : name == "medium" ? BlurPreset::Medium
                                                           : BlurPreset::Large);
        size = BlurSize{side, side};
        return true;
    }
    // The text is already in lower case, so "31X45" works too. It gives height 31 and width 45;
    // with a second 'x', as in "3x4x5", the width text is "4x5" and parseSide refuses it.
    const size_t cross = name.find('x');
    int height = 0;
    int width = 0;
    // For a single number the comma expression copies the height to the width, and it runs only
    // once parseSide has succeeded.
    const bool ok = cross == std::string::npos
                        ? parseSide(name, height) && (width = height, true)
                        : parseSide(name.substr(0, cross), height) &&
                              parseSide(name.substr(cross + 1), width);
    if (!ok) {
        error = "blur size '" + text + "' is not auto, small, medium, large, N or HxW";
        return false;
    }
    // The limits apply to the sides as typed, before an even one is raised.
    if (height < blur_limits::kMinSide || height > blur_limits::kMaxSide ||
        width < blur_limits::kMinSide || width > blur_limits::kMaxSide) {
        error = "blur size '" + text + "' is out of range: sides must be " +
                std::to_string(blur_limits::kMinSide) + " to " + std::to_string(blur_limits::kMaxSide);
        return false;
    }
    // If both sides are in range, "30x41" becomes 31 x 41.
    size = BlurSize{oddBlurSide(height), oddBlurSide(width)};
    return true;
}

bool parseQuality(const std::string& text, int& quality, std::string& error) {
    const std::string name = lower(text);
    if (name == "low" || name == "1") {
        quality = 1;
    } else if (name == "medium" || name == "2") {
        quality = 2;
    } else if (name == "high" || name == "3") {
        quality = 3;
    } else {
        error = "quality '" + text + "' is not low, medium or high (1, 2, 3)";
        return false;
    }
    return true;
}

bool parseJpegQuality(const std::string& text, int& quality, std::string& error) {
    int value = 0;
    // Text such as "-5" or "9.5" already fails in parseSide; the range test then stops "0" and
    // "101".
    if (!parseSide(text, value) || value < 1 || value > 100) {
        error = "JPEG quality '" + text + "' is not a whole number from 1 to 100";
        return false;
    }
    quality = value;
    return true;
}

bool parseProcessor(const std::string& text, Processor& processor, std::string& error) {
    const std::string name = lower(text);
    if (name == "cpu") {
        processor = Processor::Cpu;
    } else if (name == "gpu") {
        processor = Processor::Gpu;
    } else if (name == "auto") {
        processor = Processor::Auto;
    } else {
        error = "processor '" + text + "' is not cpu, gpu or auto";
        return false;
    }
    return true;
}

bool parseMethod(const std::string& text, Method& method, std::string& error) {
    const std::string name = lower(text);
    if (name == "standard") {
        method = Method::Standard;
    } else if (name == "robust") {
        method = Method::Robust;
    } else {
        error = "method '" + text + "' is not standard or robust";
        return false;
    }
    return true;
}

// Width comes first here, unlike in a blur size: "640x480+10+20" gives width 640, height 480, x 10
// and y 20.
bool parseRegion(const std::string& text, Region& region, std::string& error) {
    const std::string name = lower(text);
    const size_t cross = name.find('x');
    const size_t plus = name.find('+');
    // Without a first '+' the second is marked as not found as well; searching from npos + 1 would
    // wrap round to position 0.
    const size_t plus2 = plus == std::string::npos ? plus : name.find('+', plus + 1);
    Region r;
    // The position tests must stay ahead of the substr calls. With 'x' after the first '+', as in
    // "10+5x3+1", the length plus - cross - 1 would wrap to a huge unsigned number.
    const bool ok = cross != std::string::npos && plus != std::string::npos && plus2 != std::string::npos &&
                    cross < plus && parseSide(name.substr(0, cross), r.width) &&
                    parseSide(name.substr(cross + 1, plus - cross - 1), r.height) &&
                    parseSide(name.substr(plus + 1, plus2 - plus - 1), r.x) &&
                    parseSide(name.substr(plus2 + 1), r.y);
    // The digits may be valid and the rectangle still empty, hence the second test. Until it
    // passes, the numbers live in the local r and the caller's region stays as it was.
    if (!ok || r.empty()) {
        error = "region '" + text + "' is not WxH+X+Y (width x height + left + top, in pixels)";
        return false;
    }
    region = r;
    return true;
}

ParseResult parseArguments(const std::vector<std::string>& args, CliOptions& options,
                           std::string& error) {
    // The blur text starts from the default in the options, so there is always something to parse.
    // The other texts start empty, which later means "not given" and leaves the defaults in place.
    std::string blur = options.blurText;
    std::string quality;
    std::string processor;
    std::string jpegQuality;
    std::string method;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" and an empty argument count as inputs. After "--" everything does, so "--
        // -photo.jpg" names a picture that begins with a dash.
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
            options.inputs.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Help and version end the walk at once: values given earlier are not yet checked, but an
        // unknown option before them has already returned an error.
        if (arg == "-h" || arg == "--help") return ParseResult::Help;
        if (arg == "--version") return ParseResult::Version;
        if (arg == "-q" || arg == "--quiet") {
            options.quiet = true;
            continue;
        }
        if (arg == "-f" || arg == "--force") {
            options.force = true;
            continue;
        }
        if (arg == "--dering" || arg == "--no-dering") {
            options.params.dering = arg == "--dering";
            continue;
        }
        if (arg == "--denoise") {
            options.params.denoise = true;
            continue;
        }
        if (arg == "--no-fft-tuning") {
            options.fftTuning = false;
            continue;
        }
        // --name=value or --name value
        std::string name = arg;
        std::string value;
        bool hasValue = false;
        // The split is at the first '=', so "--output=a=b.png" keeps "a=b.png" as its value. Short
        // options are not split: "-o=x" is looked up whole and is unknown.
        const size_t equals = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
            hasValue = true;
        }
        std::string* target = valueTarget(name, options, blur, quality, processor, jpegQuality, method);
        if (!target) {
            error = "unknown option '" + name + "'";
            return ParseResult::Error;
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) {
                error = "option '" + name + "' needs a value";
                return ParseResult::Error;
            }
            // Stepping i here keeps the loop from reading the value as an argument of its own. The
            // word is taken whatever it begins with, so a file name with a leading dash can follow
            // its option.
            value = args[++i];
        }
        // This catches "--report=" as well as an empty word after the option. Later code relies on
        // it, since an empty string there stands for an option that was not given.
        if (value.empty()) {
            error = "option '" + name + "' needs a value";
            return ParseResult::Error;
        }
        *target = value;
    }

    // The conversions run in a fixed order, so with several bad values the error names the first
    // in this order, not the first on the command line.
    BlurSize size;
    if (!parseBlurSize(blur, size, error)) return ParseResult::Error;
    // Stored once it has parsed, and in the spelling the user gave.
    options.blurText = blur;
    options.params.blurHeight = size.height;
    options.params.blurWidth = size.width;
    options.params.autoBlur = size.automatic;
    if (!quality.empty() && !parseQuality(quality, options.params.quality, error)) {
        return ParseResult::Error;
    }
    if (!processor.empty() && !parseProcessor(processor, options.params.processor, error)) {
        return ParseResult::Error;
    }
    if (!method.empty() && !parseMethod(method, options.params.method, error)) return ParseResult::Error;
    if (!options.regionText.empty() && !parseRegion(options.regionText, options.params.region, error)) {
        return ParseResult::Error;
    }
    if (!jpegQuality.empty() && !parseJpegQuality(jpegQuality, options.jpegQuality, error)) {
        return ParseResult::Error;
    }

    // Tested after the values, so a bad value is reported ahead of a missing picture.
    if (options.inputs.empty()) {
        error = "no input picture given";
        return ParseResult::Error;
    }
    if (!options.output.empty() && !options.outputDir.empty()) {
        error = "give either -o/--output or --output-dir, not both";
        return ParseResult::Error;
    }
    // One file name cannot hold several results; the same goes for --kernel-out below.
    if (!options.output.empty() && options.inputs.size() > 1) {
        error = "-o/--output takes one input picture; use --output-dir for several";
        return ParseResult::Error;
    }
    if (!options.kernelOut.empty() && options.inputs.size() > 1) {
        error = "--kernel-out takes one input picture";
        return ParseResult::Error;
    }
    return ParseResult::Run;
}

// The blur sizes come from blur_limits and follow any change there. The other defaults, such as
// JPEG quality 95, are plain text and must be edited together with CliOptions.
std::string usageText() {
    const auto n = [](int value) { return std::to_string(value); };
    return "Usage: lucento-cli [options] INPUT...\n"
           "Removes camera-shake blur from photographs: estimates the blur kernel from each\n"
           "picture, then deconvolves it.\n"
           "\n"
           "  -o, --output FILE      output picture (one INPUT only); default: INPUT's base name\n"
           "                         + \"_deblur.\" + suffix, next to INPUT\n"
           "      --output-dir DIR   write each output into DIR under its default name\n"
           "      --blur SIZE        blur size: auto (found from the picture), small (" +
           n(blur_limits::kSmall) + "),\n"
           "                         medium (" + n(blur_limits::kMedium) + "), large (" +
           n(blur_limits::kLarge) + "), N (N x N) or HxW (height x width);\n"
           "                         sides " + n(blur_limits::kMinSide) + " to " + n(blur_limits::kMaxSide) +
           ", an even side is raised by one;\n"
           "                         default small\n"
           "      --quality Q        low, medium or high (1, 2, 3); default low\n"
           "      --method M         standard, or robust for long, off-centre or noisy shake\n"
           "                         (slower); default standard\n"
           "      --dering           reduce ringing (default)\n"
           "      --no-dering        do not reduce ringing\n"
           "      --denoise          noise-robust deconvolution\n"
           "      --processor P      cpu, gpu or auto; default auto\n"
           "      --region WxH+X+Y   estimate the blur from this rectangle only (width x\n"
           "                         height + left + top, in pixels of the picture turned\n"
           "                         upright); the whole picture is deblurred\n"
           "      --kernel-out FILE  write the kernel used: FILE.txt as rows of numbers, any\n"
           "                         other name as a 16-bit grey PNG (largest sample 65535)\n"
           "      --kernel-in FILE   skip estimation and deconvolve with this kernel (.txt as\n"
           "                         above, or a grey picture); odd sides; scaled to sum 1\n"
           "      --jpeg-quality N   quality of JPEG and WebP outputs, 1 (smallest file) to\n"
           "                         100 (best picture); default 95\n"
           "      --report FILE      write a JSON report of the run(s)\n"
           "      --no-fft-tuning    do not measure FFT plans or use the stored ones\n"
           "                         (slower; for comparisons)\n"
           "  -q, --quiet            no progress, trace or summary lines (warnings and errors\n"
           "                         are still printed)\n"
           "  -f, --force            overwrite existing output files\n"
           "  -h, --help             show this help\n"
           "      --version          show the version\n"
           "\n"
           "Outputs are written upright and keep the input's EXIF, IPTC and XMP metadata\n"
           "and colour profile where their format holds them (JPEG, PNG, TIFF, WebP), with\n"
           "the orientation reset; a 16-bit PNG or TIFF input gives a 16-bit PNG or TIFF.\n"
           "\n"
           "Exit status: 0 success; 1 bad usage or bad input; 2 the run failed (for\n"
           "example out of memory); 3 the estimated kernel was rejected and the output is\n"
           "the unchanged input; 130 interrupted (SIGINT or SIGTERM): the picture being\n"
           "deblurred and those after it are not written, and no report either.\n";
}

// Starting from a std::string makes the first + join text; two character pointers could not be
// added.
std::string versionText() { return std::string("lucento-cli ") + LUCENTO_VERSION + "\n"; }
