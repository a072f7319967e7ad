// Auto blur size against the right size, and the kernel diagnostics, on the
// camera-shake set (built by shared/bench/shake/make_set.py) and the Levin
// set. For each picture it runs the pipeline at the right size and with
// autoBlur, and compares PSNR against the sharp picture and time; it checks
// the chosen size against the true kernel's bounding box; and it estimates
// each shake picture at half its right size to see whether the diagnostics
// flag it as too small.
//
//   auto_eval [--shake DIR] [--levin DIR] [--sets shake,levin] [--every N] [--offset K]
//             [--cache FILE] [--no-half] [--right-only] [--dump DIR]
//             [--margin N] [--factor F] [--per-axis] [--regrow S] [--grow F] [--prepass N]
//             [--part S] [--shrink F] [--only NAME,...] [--probe DIR] [--method standard|robust]
//
// The last group changes the size search's numbers (BlurSizeSearch) to try
// them (Standard's estimation only); the auto run then calls the search and deconvolves its kernel, as
// runDeblur does. --cache keeps the right-size results of earlier calls;
// --right-only skips the auto runs; --dump writes the right-size and
// half-size kernels as text into DIR, and with changed search numbers the
// pre-pass kernel too. --probe DIR only writes kernels for studying the
// diagnostics: for the right size and half of it (15 on Levin), kernels of
// the half-size copy at half the size plus one and plus three; with
// PROBE_FULL=1 in the environment also the picture's own kernel, the half
// copy's at the size and at three quarters of it, and the seconds of the
// estimation and of the two checks on the half copy. With PROBE_SIZES=FILE
// ("name side" lines) it probes those sizes instead and writes the pre-pass
// kernel; with PROBE_CROPS=1 also the pre-pass kernels of two crops of the
// half copy, two thirds of its longer side each. With PROBE_METHOD=1 it
// writes, with the estimation of --method as runDeblur does it on the copies,
// the picture's kernel at the right size and half of it (15 on Levin) and
// the reduced copy's at 0.5, 0.75, 1 and 1.25 times each (c50 ... c125).
#include <QImage>
#include <QString>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "deblur/blur_size_finder.h"
#include "deblur/convolve_fftw.h"
#include "deblur/kernel_diagnostics.h"
#include "deblur/kernel_estimator.h"
#include "deblur/pipeline.h"
#include "imgproc/colour.h"
#include "picture/picture.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Processor seconds of this process so far, all threads: on a machine shared
// with other work the wall-clock ratio swings with their load, this much less.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// One picture of a set.
struct Case {
    std::string set;      // "shake" or "levin"
    std::string name;     // file stem
    std::string group;    // kernel name
    std::string blurred;
    std::string sharp;
    std::string kernel;   // true kernel as text
    int rightSide = 0;
};

// What is measured on one picture at the right size (cached between calls).
struct RightRun {
    double psnr = 0.0;
    double seconds = 0.0;
    double cpu = 0.0;         // processor seconds of the run
    double border = 0.0;
    int flagged = 0;          // the too-small warning at the right size
    double halfBorder = -1.0; // at half the right size (shake only; -1 not run)
    int halfFlagged = 0;
    double wide = -1.0;       // border share of the check on the half copy (-1: not run); not cached
    double halfWide = -1.0;
    double ratio = -1.0;      // extent ratio of the twice-wide check (-1: not run); not cached
    double halfRatio = -1.0;
    double spread = -1.0;     // its spread ratio
    double halfSpread = -1.0;
};

bool loadPicture(const std::string& path, bool grey, Image& image) {
    QImage picture(QString::fromStdString(path));
    if (picture.isNull()) return false;
    if (grey) {
        QVector<QRgb> table(256);
        for (int i = 0; i < 256; ++i) table[i] = qRgb(i, i, i);
        picture = picture.convertToFormat(QImage::Format_Indexed8, table);
    } else {
        picture = picture.convertToFormat(QImage::Format_RGB888);
    }
    toImage(picture, image);
    return true;
}

// Height and width of the box of the kernel's positive samples.
void trueBox(const Image& kernel, int& height, int& width) {
    int y0 = kernel.height, y1 = -1, x0 = kernel.width, x1 = -1;
    for (int y = 0; y < kernel.height; ++y)
        for (int x = 0; x < kernel.width; ++x)
            if (kernel.at(x, y) > 0.0f) {
                y0 = std::min(y0, y);
                y1 = std::max(y1, y);
                x0 = std::min(x0, x);
                x1 = std::max(x1, x);
            }
    height = y1 - y0 + 1;
    width = x1 - x0 + 1;
}

std::vector<Case> shakeCases(const std::string& dir) {
    std::vector<Case> cases;
    std::map<std::string, int> sides;
    std::ifstream sizes(dir + "/blur-sizes.txt");
    std::string kernel;
    int side = 0;
    while (sizes >> kernel >> side) sides[kernel] = side;
    const char* scenes[] = {"astronaut", "cat", "coffee", "motorcycle", "rocket", "stars"};
    for (const auto& entry : sides) {
        for (const char* scene : scenes) {
            Case c;
            c.set = "shake";
            c.name = std::string(scene) + "_" + entry.first;
            c.group = entry.first;
            c.blurred = dir + "/blurred/" + c.name + ".png";
            c.sharp = dir + "/sharp/" + scene + ".png";
            c.kernel = dir + "/kernels/" + entry.first + ".txt";
            c.rightSide = entry.second;
            cases.push_back(c);
        }
    }
    return cases;
}

std::vector<Case> levinCases(const std::string& dir) {
    std::vector<Case> cases;
    for (int k = 1; k <= 8; ++k) {
        for (int im = 1; im <= 4; ++im) {
            Case c;
            c.set = "levin";
            c.group = "kernel" + std::to_string(k);
            c.name = "im" + std::to_string(im) + "_" + c.group;
            c.blurred = dir + "/blurred/" + c.name + ".png";
            c.sharp = dir + "/sharp/im" + std::to_string(im) + ".png";
            c.kernel = dir + "/kernels/" + c.group + ".txt";
            c.rightSide = 31;
            cases.push_back(c);
        }
    }
    return cases;
}

// The method's estimation as runDeblur does it on a copy (Robust: its
// additions and the wider window, without the search's cut to the support).
Image estimateKernelFor(Method method, const Image& picture, int height, int width, int quality) {
    const EstimatorOptions options = method == Method::Robust ? EstimatorOptions::robust() : EstimatorOptions();
    KernelEstimator estimator(picture, height, width, quality, true, options);
    return estimator.run();
}

Image estimateKernel(const Image& picture, int height, int width, int quality) {
    return estimateKernelFor(Method::Standard, picture, height, width, quality);
}

std::map<std::string, RightRun> readCache(const std::string& path) {
    std::map<std::string, RightRun> cache;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string key;
        RightRun r;
        if (s >> key >> r.psnr >> r.seconds >> r.border >> r.flagged >> r.halfBorder >> r.halfFlagged) {
            if (!(s >> r.cpu)) r.cpu = 0.0;
            cache[key] = r;
        }
    }
    return cache;
}

void writeKernel(const std::string& path, const Image& kernel) {
    std::ofstream out(path);
    for (int y = 0; y < kernel.height; ++y) {
        for (int x = 0; x < kernel.width; ++x) out << (x ? " " : "") << kernel.at(x, y);
        out << '\n';
    }
}

// How well a result explains its input: the root mean square of the result
// blurred again with the kernel against the input, away from the borders
// (the kernel's side plus 15 samples), all channels.
double reblurError(const Image& result, const Image& kernel, const Image& input, int border = -1) {
    Image again;
    convolveFFTW(result, kernel, again);
    if (border < 0) border = std::max(kernel.height, kernel.width) + 15;
    double sum = 0.0;
    int64_t count = 0;
    for (int y = border; y < input.height - border; ++y)
        for (int x = border; x < input.width - border; ++x)
            for (int c = 0; c < input.channels; ++c) {
                const double d = double(again.at(x, y, c)) - input.at(x, y, c);
                sum += d * d;
                ++count;
            }
    return count > 0 ? std::sqrt(sum / double(count)) : 0.0;
}

// The gradients' sum of magnitudes over the root of their sum of squares,
// divided by the root of their count: about 1 for even gradients, smaller
// for sparse ones (a sharp picture); all channels, borders as above.
double gradientSparsity(const Image& picture, int border) {
    double l1 = 0.0, l2 = 0.0;
    int64_t count = 0;
    for (int y = border; y + 1 < picture.height - border; ++y)
        for (int x = border; x + 1 < picture.width - border; ++x)
            for (int c = 0; c < picture.channels; ++c) {
                const double v = picture.at(x, y, c);
                const double gx = picture.at(x + 1, y, c) - v, gy = picture.at(x, y + 1, c) - v;
                l1 += std::fabs(gx) + std::fabs(gy);
                l2 += gx * gx + gy * gy;
                count += 2;
            }
    return l2 > 0.0 ? l1 / std::sqrt(l2 * double(count)) : 0.0;
}

void usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s [--shake DIR] [--levin DIR] [--sets shake,levin] [--every N] [--offset K]\n"
                 "          [--cache FILE] [--no-half] [--right-only] [--dump DIR] [--margin N] [--factor F] [--per-axis] [--regrow S]\n"
                 "          [--grow F] [--prepass N] [--part S] [--shrink F] [--only NAME,...] [--probe DIR]\n"
                 "          [--method standard|robust] [--offsets N,...] [--sides FILE]\n",
                 program);
}

// Hears the size search's trace: the first size and whether it was raised.
class SearchListener : public RunObserver {
public:
    void trace(const std::string& line) override {
        int h = 0, w = 0;
        if (std::sscanf(line.c_str(), "blur size found: %d x %d", &h, &w) == 2) {
            firstHeight = h;
            firstWidth = w;
            estimations = 1;
        } else if (line.rfind("blur size raised to: ", 0) == 0) {
            estimations = 2;
        } else if (std::sscanf(line.c_str(), "auto: the result blurs back with a misfit of %lf", &misfit) == 1) {
        } else if (line.rfind("blur size tried smaller: ", 0) == 0) {
            if (smaller == '-' || smaller == 'l') smaller = 't';
        } else if (line.rfind("blur size tried larger: ", 0) == 0) {
            if (smaller == '-') smaller = 'l';
        } else if (line.rfind("blur size raised after the run to: ", 0) == 0) {
            smaller = 'L';
        } else if (line.rfind("blur size lowered to: ", 0) == 0) {
            smaller = smaller == 'k' ? 'K' : 'k';
        }
    }
    int firstHeight = 0, firstWidth = 0, estimations = 0;
    char smaller = '-';  // the size tried after the deconvolution: t smaller tried, k kept, K kept twice;
                        // l larger tried (Robust), L kept
    double misfit = -1.0;  // of the result at the size found
};

struct Totals {
    int count = 0;
    double right = 0.0, autoPsnr = 0.0, rightSeconds = 0.0, autoSeconds = 0.0, rightCpu = 0.0, autoCpu = 0.0;
    int below = 0, rightFlags = 0, halfFlags = 0, halfCount = 0, reruns = 0;
    int autoFlags = 0;  // flagged too small with Auto
};

}  // namespace

int main(int argc, char** argv) {
    std::string shakeDir;
    std::string levinDir = std::string(LUCENTO_SHARED_DIR) + "/bench/levin";
    std::string sets = "shake,levin";
    std::string cachePath;
    int every = 1, offset = 0;
    bool half = true;
    bool rightOnly = false;
    std::string only;  // run only the pictures whose name contains one of these, comma-separated
    Method method = Method::Standard;
    std::string dumpDir;
    std::string probeDir;  // kernels of the half-size copy at sizes tied to the asked one
    bool custom = false;
    BlurSizeSearch search;
    std::vector<int> offsets;  // --offsets: fixed sizes around the right one, no auto run
    std::string sidesPath;     // --sides: "name side" lines, fixed sizes to run
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        if (option == "--no-half") {
            half = false;
        } else if (option == "--right-only") {
            rightOnly = true;
        } else if (option == "--per-axis") {
            search.square = false;
            custom = true;
        } else if (!hasValue) {
            usage(argv[0]);
            return 1;
        } else {
            const std::string value = argv[++i];
            if (option == "--shake") shakeDir = value;
            else if (option == "--levin") levinDir = value;
            else if (option == "--sets") sets = value;
            else if (option == "--every") every = std::max(1, std::atoi(value.c_str()));
            else if (option == "--offset") offset = std::atoi(value.c_str());
            else if (option == "--cache") cachePath = value;
            else if (option == "--dump") dumpDir = value;
            else if (option == "--probe") probeDir = value;
            else if (option == "--margin") search.margin = std::atoi(value.c_str()), custom = true;
            else if (option == "--factor") search.extentFactor = std::atof(value.c_str()), custom = true;
            else if (option == "--regrow") search.regrowBorderShare = std::atof(value.c_str()), custom = true;
            else if (option == "--grow") search.regrowFactor = std::atof(value.c_str()), custom = true;
            else if (option == "--prepass") search.prepassSide = std::atoi(value.c_str()), custom = true;
            else if (option == "--only") only = value;
            else if (option == "--sides") sidesPath = value;
            else if (option == "--offsets") {
                std::string rest = value;
                while (!rest.empty()) {
                    const size_t comma = rest.find(',');
                    offsets.push_back(std::atoi(rest.substr(0, comma).c_str()));
                    rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
                }
            }
            else if (option == "--method" && (value == "standard" || value == "robust"))
                method = value == "robust" ? Method::Robust : Method::Standard;
            else if (option == "--part") search.minPartShare = std::atof(value.c_str()), custom = true;
            else if (option == "--shrink") search.shrinkFactor = std::atof(value.c_str()), custom = true;
            else {
                usage(argv[0]);
                return 1;
            }
        }
    }

    std::vector<Case> cases;
    if (sets.find("shake") != std::string::npos) {
        if (shakeDir.empty()) {
            std::fprintf(stderr, "the shake set needs --shake DIR (built by shared/bench/shake/make_set.py)\n");
            return 1;
        }
        for (const Case& c : shakeCases(shakeDir)) cases.push_back(c);
    }
    if (sets.find("levin") != std::string::npos)
        for (const Case& c : levinCases(levinDir)) cases.push_back(c);

    std::map<std::string, RightRun> cache;
    if (!cachePath.empty()) cache = readCache(cachePath);

    std::printf("%-24s %5s %7s %9s %9s %3s %7s %7s %6s %6s %6s %6s %s\n", "picture", "right", "box",
                custom ? "prepass" : "first",
                "auto", "est", "psnr R", "psnr A", "t R", "t A", "bordR", "bordH", "flags R/H");
    std::map<std::string, Totals> groups;
    Totals all[2];
    for (size_t index = 0; index < cases.size(); ++index) {
        if (int(index % size_t(every)) != offset) continue;
        const Case& c = cases[index];
        if (!only.empty()) {
            bool wanted = false;
            std::string rest = only;
            while (!rest.empty()) {
                const size_t comma = rest.find(',');
                const std::string part = rest.substr(0, comma);
                if (!part.empty() && (c.set + "/" + c.name).find(part) != std::string::npos) wanted = true;
                rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
            }
            if (!wanted) continue;
        }
        const bool grey = c.set == "levin";
        Image blurred, sharp, truth;
        if (!loadPicture(c.blurred, grey, blurred) || !loadPicture(c.sharp, grey, sharp) ||
            !test_support::readKernelText(c.kernel, truth)) {
            std::fprintf(stderr, "cannot read %s\n", c.name.c_str());
            return 1;
        }
        int boxH = 0, boxW = 0;
        trueBox(truth, boxH, boxW);

        DeblurParams params;
        params.processor = Processor::Cpu;
        params.method = method;
        if (!offsets.empty() || !sidesPath.empty()) {
            // Fixed sizes: the right one plus each offset, and the sides
            // listed for this picture; a whole run at each.
            std::vector<int> sides;
            for (int offset : offsets) sides.push_back(std::max(3, c.rightSide + offset));
            if (!sidesPath.empty()) {
                std::ifstream in(sidesPath);
                std::string name;
                int side = 0;
                while (in >> name >> side)
                    if (name == c.set + "/" + c.name) sides.push_back(side);
            }
            for (int side : sides) {
                DeblurParams fixed = params;
                fixed.blurHeight = fixed.blurWidth = side;
                const Clock::time_point start = Clock::now();
                const DeblurResult run = runDeblur(blurred, fixed);
                const double seconds = secondsSince(start);
                const KernelDiagnostics& d = run.report.diagnostics;
                const int border = std::max(run.kernel.height, run.kernel.width) + 15;
                const blur_size_finder::ReblurFit fit = blur_size_finder::reblurFit(
                    run.picture, run.kernel, blurred, std::max(run.kernel.height, run.kernel.width));
                int extH = 0, extW = 0;
                blur_size_finder::supportExtent(run.kernel, 0.05, 0.10, extH, extW);
                std::printf("SIDE %s/%s right %d box %dx%d side %d psnr %.3f t %.2f est %.2f accepted %d border %.4f"
                            " scatter %.3f peak %.4f support %.3f median %.3f flag %d reblur %.6f reblurIn %.6f"
                            " sparsity %.5f sparsityIn %.5f reblur30 %.6f reblur60 %.6f misfit %.4f unexpl %.4f"
                            " ext %dx%d dering %.3f deconv %.3f\n",
                            c.set.c_str(), c.name.c_str(), c.rightSide, boxH, boxW, side,
                            test_support::psnrOverShifts(run.picture, sharp, 5, 15), seconds,
                            run.report.estimationSeconds, int(run.report.kernelAccepted), d.borderShare,
                            d.scatterShare, d.peakShare, d.supportShare, d.medianLevel, int(d.mayBeTooSmall),
                            reblurError(run.picture, run.kernel, blurred), reblurError(blurred, run.kernel, blurred),
                            gradientSparsity(run.picture, border), gradientSparsity(blurred, border),
                            reblurError(run.picture, run.kernel, blurred, 30),
                            reblurError(run.picture, run.kernel, blurred, 60), fit.misfit(), fit.unexplainedMisfit(),
                            extH, extW, run.report.deringSeconds, run.report.deconvolutionSeconds);
                std::fflush(stdout);
                if (!dumpDir.empty())
                    writeKernel(dumpDir + "/" + c.set + "_" + c.name + "_S" + std::to_string(side) + ".txt",
                                run.kernel);
            }
            continue;
        }
        if (!probeDir.empty() && std::getenv("PROBE_METHOD")) {
            // The method's kernels at the right size and half of it (15 on
            // Levin): the picture's, and the reduced copy's at a ladder of
            // sides tied to the asked one.
            std::vector<int> asked = {c.rightSide, c.set == "shake" ? oddBlurSide(c.rightSide / 2) : 15};
            const Image copy = blur_size_finder::reducedCopy(blurred);
            const int largestCopy = blur_size_finder::largestSide(copy.height, copy.width);
            for (int side : asked) {
                const std::string stem = probeDir + "/" + c.set + "_" + c.name + "_S" + std::to_string(side);
                writeKernel(stem + "_full.txt", estimateKernelFor(method, blurred, side, side, params.quality));
                const double factors[] = {0.5, 0.75, 1.0, 1.25};
                const char* tags[] = {"c50", "c75", "c100", "c125"};
                for (int k = 0; k < 4; ++k) {
                    const int s = std::min(oddBlurSide(int(std::lround(factors[k] * side))), largestCopy);
                    writeKernel(stem + "_" + tags[k] + ".txt", estimateKernelFor(method, copy, s, s, params.quality));
                }
            }
            std::printf("%s probed (copy %d x %d)\n", c.name.c_str(), copy.height, copy.width);
            std::fflush(stdout);
            continue;
        }
        if (!probeDir.empty()) {
            // Kernels for studying the diagnostics: at the asked size S (the
            // right one, half of it, and 15 for Levin) on the picture, and on
            // the half-size copy at S and at three quarters of S.
            std::vector<int> asked = {c.rightSide};
            if (c.set == "shake") asked.push_back(oddBlurSide(c.rightSide / 2));
            else asked.push_back(15);
            if (const char* sizes = std::getenv("PROBE_SIZES")) {
                // "name side" lines: the sizes to probe instead, one per picture.
                std::ifstream in(sizes);
                std::string name;
                int side = 0;
                while (in >> name >> side)
                    if (name == c.name) asked = {side};
                const Image halfCopy = blur_size_finder::halfSize(blurred);
                const int s = std::min(oddBlurSide(search.prepassSide),
                                       blur_size_finder::largestSide(halfCopy.height, halfCopy.width));
                writeKernel(probeDir + "/" + c.set + "_" + c.name + "_prepass.txt",
                            estimateKernel(halfCopy, s, s, params.quality));
                if (std::getenv("PROBE_CROPS")) {
                    // The pre-pass on two overlapping crops of the half copy, two
                    // thirds of its longer side each, at the first and the last third.
                    const bool wide = halfCopy.width >= halfCopy.height;
                    const int length = wide ? halfCopy.width : halfCopy.height;
                    const int part = 2 * length / 3;
                    for (int k = 0; k < 2; ++k) {
                        Image part3;
                        const int before = k == 0 ? 0 : length - part;
                        const int after = length - part - before;
                        if (wide) crop(halfCopy, 0, 0, before, after, part3);
                        else crop(halfCopy, before, after, 0, 0, part3);
                        const int cs = std::min(s, blur_size_finder::largestSide(part3.height, part3.width));
                        writeKernel(probeDir + "/" + c.set + "_" + c.name + "_crop" + std::to_string(k) + ".txt",
                                    estimateKernel(part3, cs, cs, params.quality));
                    }
                }
            }
            const Image halfCopy = blur_size_finder::halfSize(blurred);
            const int largestHalf = blur_size_finder::largestSide(halfCopy.height, halfCopy.width);
            for (int side : asked) {
                const std::string stem = probeDir + "/" + c.set + "_" + c.name + "_S" + std::to_string(side);
                double fullSeconds = 0.0, wideSeconds = 0.0;
                if (std::getenv("PROBE_FULL")) {
                    const Clock::time_point fullStart = Clock::now();
                    const Image full = estimateKernel(blurred, side, side, params.quality);
                    fullSeconds = secondsSince(fullStart);
                    writeKernel(stem + "_full.txt", full);
                    const int s = std::min(kernel_diagnostics::wideCheckSide(side), largestHalf);
                    const Clock::time_point wideStart = Clock::now();
                    estimateKernel(halfCopy, s, s, params.quality);
                    wideSeconds = secondsSince(wideStart);
                    const Clock::time_point twiceStart = Clock::now();
                    estimateKernel(halfCopy, std::min(side, largestHalf), std::min(side, largestHalf), params.quality);
                    const double twiceSeconds = secondsSince(twiceStart);
                    std::printf("%s S %d estimation %.3f s, check on the half copy %.3f s, twice as wide %.3f s\n",
                                c.name.c_str(), side, fullSeconds, wideSeconds, twiceSeconds);
                }
                const int sides[] = {side, oddBlurSide(int(std::lround(0.75 * side))), oddBlurSide(side / 2 + 1),
                                     oddBlurSide(side / 2 + 3)};
                const char* tags[] = {"c100", "c75", "c50", "c50p"};
                for (int k = 0; k < 4; ++k) {
                    if (k < 2 && !std::getenv("PROBE_FULL")) continue;
                    const int s = std::min(sides[k], largestHalf);
                    writeKernel(stem + "_" + tags[k] + ".txt", estimateKernel(halfCopy, s, s, params.quality));
                }
            }
            std::printf("%s probed\n", c.name.c_str());
            std::fflush(stdout);
            continue;
        }
        params.blurHeight = params.blurWidth = c.rightSide;
        const std::string key = c.set + "/" + c.name;
        RightRun right;
        const auto cached = cache.find(key);
        if (cached != cache.end() && (!half || c.set != "shake" || cached->second.halfBorder >= 0.0)) {
            right = cached->second;
        } else {
            const Clock::time_point start = Clock::now();
            const double cpuStart = cpuSeconds();
            const DeblurResult run = runDeblur(blurred, params);
            right.seconds = secondsSince(start);
            right.cpu = cpuSeconds() - cpuStart;
            right.psnr = test_support::psnrOverShifts(run.picture, sharp, 5, 15);
            right.border = run.report.diagnostics.borderShare;
            right.flagged = run.report.diagnostics.mayBeTooSmall;
            right.wide = run.report.diagnostics.wideBorderShare;
            right.ratio = run.report.diagnostics.wideExtentRatio;
            right.spread = run.report.diagnostics.wideSpreadRatio;
            if (!dumpDir.empty()) writeKernel(dumpDir + "/" + c.set + "_" + c.name + "_right.txt", run.kernel);
            if (half && c.set == "shake" && method == Method::Robust) {
                // The method's own estimation and diagnostics, through a whole run at half the size.
                DeblurParams halfParams = params;
                halfParams.blurHeight = halfParams.blurWidth = oddBlurSide(c.rightSide / 2);
                const KernelDiagnostics d = runDeblur(blurred, halfParams).report.diagnostics;
                right.halfBorder = d.borderShare;
                right.halfFlagged = d.mayBeTooSmall;
                right.halfWide = d.wideBorderShare;
                right.halfRatio = d.wideExtentRatio;
                right.halfSpread = d.wideSpreadRatio;
            } else if (half && c.set == "shake") {
                const int side = oddBlurSide(c.rightSide / 2);
                const Image kernel = estimateKernel(blurred, side, side, params.quality);
                if (!dumpDir.empty()) writeKernel(dumpDir + "/" + c.set + "_" + c.name + "_half.txt", kernel);
                KernelDiagnostics d = diagnoseKernel(kernel);
                const KernelEstimation estimate = [&](const Image& p, int h, int w) {
                    return estimateKernel(p, h, w, params.quality);
                };
                checkOnHalfCopy(blurred, kernel, estimate, d);
                right.halfBorder = d.borderShare;
                right.halfFlagged = d.mayBeTooSmall;
                right.halfWide = d.wideBorderShare;
                right.halfRatio = d.wideExtentRatio;
                right.halfSpread = d.wideSpreadRatio;
            }
            if (!cachePath.empty()) {
                std::ofstream out(cachePath, std::ios::app);
                out << key << ' ' << right.psnr << ' ' << right.seconds << ' ' << right.border << ' '
                    << right.flagged << ' ' << right.halfBorder << ' ' << right.halfFlagged << ' ' << right.cpu
                    << '\n';
            }
        }

        if (!dumpDir.empty() && custom) {
            const Image half = blur_size_finder::halfSize(blurred);
            const int side = std::min(oddBlurSide(search.prepassSide),
                                      blur_size_finder::largestSide(half.height, half.width));
            writeKernel(dumpDir + "/" + c.set + "_" + c.name + "_prepass.txt",
                        estimateKernel(half, side, side, params.quality));
        }
        if (rightOnly) {
            std::printf("%-24s %5d %3dx%-3d psnr %7.2f t %6.1f border %6.3f half %6.3f wide %6.3f/%6.3f"
                        " ratio %5.2f/%5.2f spread %5.2f/%5.2f flags %d/%d\n",
                        c.name.c_str(), c.rightSide, boxH, boxW, right.psnr, right.seconds, right.border,
                        right.halfBorder, right.wide, right.halfWide, right.ratio, right.halfRatio, right.spread,
                        right.halfSpread, right.flagged,
                        right.halfFlagged);
            std::fflush(stdout);
            continue;
        }
        // Auto: through runDeblur, or with other search numbers through the
        // search and a deconvolution with its kernel.
        Image picture;
        int autoH = 0, autoW = 0, prepassH = 0, prepassW = 0, estimations = 0;
        char smaller = '-';
        double misfit = -1.0;
        bool autoFlagged = false;
        const Clock::time_point start = Clock::now();
        const double cpuStart = cpuSeconds();
        if (!custom) {
            DeblurParams autoParams = params;
            autoParams.autoBlur = true;
            SearchListener listener;
            DeblurResult run = runDeblur(blurred, autoParams, listener);
            prepassH = listener.firstHeight;
            prepassW = listener.firstWidth;
            estimations = listener.estimations;
            smaller = listener.smaller;
            misfit = listener.misfit;
            picture = std::move(run.picture);
            autoH = run.report.blurHeight;
            autoW = run.report.blurWidth;
            autoFlagged = run.report.diagnostics.mayBeTooSmall;
        } else {
            const KernelEstimation estimate = [&](const Image& p, int h, int w) {
                return estimateKernel(p, h, w, params.quality);
            };
            BlurSizeChoice choice = findBlurSize(blurred, estimate, search);
            autoH = choice.height;
            autoW = choice.width;
            prepassH = choice.prepassHeight;
            prepassW = choice.prepassWidth;
            estimations = choice.estimations;
            if (checkKernel(choice.kernel)) {
                DeblurParams given = params;
                given.givenKernel = std::make_shared<const Image>(choice.kernel);
                picture = runDeblur(blurred, given).picture;
            } else {
                picture = blurred;
            }
        }
        const double autoSeconds = secondsSince(start);
        const double autoCpu = cpuSeconds() - cpuStart;
        const double autoPsnr = test_support::psnrOverShifts(picture, sharp, 5, 15);
        const bool below = autoH < boxH || autoW < boxW;

        std::printf("%-24s %5d %3dx%-3d %3dx%-3d %3dx%-3d %2d%c %7.2f %7.2f %6.2f %6.2f %6.3f %6.3f %d/%d%s\n",
                    c.name.c_str(), c.rightSide, boxH, boxW, prepassH, prepassW, autoH, autoW, estimations, smaller,
                    right.psnr, autoPsnr, right.seconds, autoSeconds, right.border, right.halfBorder,
                    right.flagged, right.halfFlagged, below ? "  BELOW BOX" : "");
        if (misfit >= 0.0) std::printf("MISFIT %s/%s %.4f\n", c.set.c_str(), c.name.c_str(), misfit);
        if (autoFlagged) std::printf("AUTO TOO SMALL %s/%s\n", c.set.c_str(), c.name.c_str());
        std::fflush(stdout);
        for (Totals* t : {&groups[c.set + " " + c.group], &all[c.set == "levin"]}) {
            ++t->count;
            t->right += right.psnr;
            t->autoPsnr += autoPsnr;
            t->rightSeconds += right.seconds;
            t->autoSeconds += autoSeconds;
            t->rightCpu += right.cpu;
            t->autoCpu += autoCpu;
            t->below += below;
            t->rightFlags += right.flagged;
            t->autoFlags += autoFlagged;
            t->reruns += estimations > 1;
            if (right.halfBorder >= 0.0) {
                ++t->halfCount;
                t->halfFlags += right.halfFlagged;
            }
        }
    }

    std::printf("\n%-18s %3s %8s %8s %7s %7s %7s %7s %9s %9s\n", "group", "n", "right dB", "auto dB", "diff",
                "time x", "cpu x", "below", "flag@R", "flag@half");
    auto line = [](const std::string& name, const Totals& t) {
        if (t.count == 0) return;
        std::printf("%-18s %3d %8.2f %8.2f %7.2f %7.2f %7.2f %4d/%-2d %6d/%-2d %6d/%-2d\n", name.c_str(), t.count,
                    t.right / t.count, t.autoPsnr / t.count, (t.autoPsnr - t.right) / t.count,
                    t.autoSeconds / t.rightSeconds, t.rightCpu > 0.0 ? t.autoCpu / t.rightCpu : 0.0, t.below,
                    t.count, t.rightFlags, t.count, t.halfFlags, t.halfCount);
    };
    for (const auto& g : groups) line(g.first, g.second);
    line("shake (all)", all[0]);
    line("levin (all)", all[1]);
    for (int k = 0; k < 2; ++k)
        if (all[k].count > 0)
            std::printf("%s: flagged too small with Auto %d / %d\n", k ? "levin" : "shake", all[k].autoFlags,
                        all[k].count);
    return 0;
}
