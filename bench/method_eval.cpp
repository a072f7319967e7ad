// Compares the Standard and Robust methods on two sets:
//  - Levin: 32 grey pictures blurred by real shake, blur 31. PSNR at the best
//    integer shift within 5 px with a 15-px border cropped; error ratio
//    SSD(blind) / SSD(true kernel, same deconvolution); kernel similarity.
//  - shake: colour pictures with long synthetic shake and noise, made by
//    /work/shared/bench/shake/make_set.py, each kernel at its own blur size.
//    Per kernel: blurred PSNR, method PSNR, gain, the worst picture against
//    its blurred input, known-kernel PSNR, and the known-kernel border error
//    (RMS in a 32-px band along the edges over the RMS inside it).
// And times one run on a made-up colour picture (--picture W H BLUR).
//
//   method_eval [--set levin|shake|all] [--method standard|robust|both]
//               [--limit N] [--kernels LIST] [--quality Q] [--levin DIR] [--shake DIR]
//   method_eval --picture 1000 800 33 --method robust
#include <QImage>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "deblur/deconvolver.h"
#include "deblur/kernel_estimator.h"
#include "deblur/pipeline.h"
#include "deblur/robust_method.h"
#include "picture/kernel_text.h"
#include "picture/picture.h"
#include "imgproc/fft_engine.h"
#include "test_support.h"

namespace {

// Must stay below kBorder: with a 15-pixel crop and shifts up to 5, the first compared column
// reads the other picture no further out than column 10.
constexpr int kMaxShift = 5;
constexpr int kBorder = 15;
// A side of 64 pixels or fewer is all band, which leaves borderError with no inside samples.
constexpr int kBand = 32;
// Gives 21 x 21 = 441 placements for each similarity, each one a full pass over the found kernel.
constexpr int kKernelShift = 10;

// The defaults describe a run without arguments. main fills one of these and copies it to
// g_options. The set runners take it as a parameter, while the functions that run a method read
// the global copy.
struct Options {
    std::string set = "all";
    std::string method = "both";
    // Counted differently by set: runLevin counts pictures over the whole set for a method,
    // runShake starts the count again for each kernel.
    int limit = 1000;
    int first = 0;  // shake set: pictures before this one are skipped
    int quality = 1;
    std::vector<int> kernels;  // empty: all
    std::string levin = std::string(LUCENTO_SHARED_DIR) + "/bench/levin";
    std::string shake = "/tmp/shake";
    bool knownOnly = false;  // skip blind estimation (blind columns show the blurred input)
    std::string dump;  // folder for the found kernels and results, empty: none
    std::string trace;  // the run's trace lines holding this are printed, empty: none
    // A width above 0 makes main do the timing run instead of the sets.
    int pictureWidth = 0, pictureHeight = 0, pictureBlur = 0;
    // Robust only: estimator additions by letter (p islands, n noise weight,
    // f final solve, w wider window, d padded levels, h held levels, c the cut's
    // threshold for faint paths; "pipeline": the
    // pipeline's own choice)
    // and the deconvolution (standard or robust).
    std::string additions = "pipeline";
    std::string deconv = "robust";
    // With additions: print each level's last kernel against the true one
    // drawn at the level's scale, and give the estimation the true kernel at
    // this many of the coarsest levels (it carries on from there).
    bool levels = false;
    int trueLevels = 0;
};

// Gives deconvolveRobust its FFT engines: the registry is asked by name for an FFTW engine of the
// rows and columns wanted.
RobustHooks evalHooks() {
    RobustHooks hooks;
    hooks.makeEngine = [](int rows, int cols) {
        return std::unique_ptr<imgproc::FFTEngine>(
            imgproc::EngineRegistry::instance().createEngine("FFTW", rows, cols));
    };
    return hooks;
}

// Set once in main, before anything runs. deconvolveWith, runMethod and the observers inside it
// read it instead of taking the options as a parameter.
Options g_options;

// Each letter is looked up on its own, so order and repeats do not matter and unknown letters are
// ignored: "pn" and "np" both turn on island pruning and the noise weight. The word "pipeline"
// must not get here, because its own p and n would count as letters; runMethod takes its other
// branch for it.
EstimatorOptions additionsOf(const std::string& letters) {
    EstimatorOptions e;
    e.pruneIslands = letters.find('p') != std::string::npos;
    e.noiseScaledWeight = letters.find('n') != std::string::npos;
    e.finalSolve = letters.find('f') != std::string::npos;
    e.widerWindow = letters.find('w') != std::string::npos;
    e.paddedLevels = letters.find('d') != std::string::npos;
    // h: the two finest levels held near the coarser level's kernel, as
    // Robust's estimate after two refusals.
    if (letters.find('h') != std::string::npos) e.supportLevels = 2;
    // c: the cut's clean-up threshold lowered for a kernel of faint samples.
    if (letters.find('c') != std::string::npos) e.faintCutShare = kFaintCutShare;
    return e;
}

// The true kernel of the picture being run (for --levels and --true-levels).
const Image* g_truth = nullptr;

// The true kernel (odd sides, centred) drawn at `scale` into a rows x cols
// window around the same centre: each sample splatted bilinearly, sum 1.
Image drawnAtScale(const Image& truth, double scale, int rows, int cols) {
    // The size is given as rows, columns, channels. The samples below are added up in place, so
    // the window has to start at zero.
    Image out(rows, cols, 1);
    std::fill(out.data, out.data + out.sampleCount(), 0.0f);
    double sum = 0.0;
    for (int y = 0; y < truth.height; ++y) {
        for (int x = 0; x < truth.width; ++x) {
            const double v = truth.at(x, y);
            if (v == 0.0) continue;
            // Positions are measured from the centre sample, side / 2 in integer division, so
            // centre falls on centre at any scale. For a 31-wide kernel at scale 0.5 in 17
            // columns, x = 20 lands at (20 - 15) * 0.5 + 8 = 10.5 and is split evenly between
            // columns 10 and 11.
            const double py = (y - truth.height / 2) * scale + rows / 2;
            const double px = (x - truth.width / 2) * scale + cols / 2;
            const int y0 = int(std::floor(py)), x0 = int(std::floor(px));
            const double fy = py - y0, fx = px - x0;
            // Ordered so that j / 2 is the row step and j % 2 the column step below. The four
            // shares add up to 1, so a sample that lands fully inside keeps its whole weight.
            const double share[4] = {(1 - fy) * (1 - fx), (1 - fy) * fx, fy * (1 - fx), fy * fx};
            for (int j = 0; j < 4; ++j) {
                const int yy = y0 + j / 2, xx = x0 + j % 2;
                // A share outside the window is dropped and left out of the sum too, so the
                // division at the end brings what remains back to a total of 1.
                if (yy < 0 || xx < 0 || yy >= rows || xx >= cols) continue;
                out.data[int64_t(yy) * cols + xx] += float(v * share[j]);
                sum += v * share[j];
            }
        }
    }
    // When nothing landed inside, the window stays all zero instead of being divided by zero.
    if (sum > 0.0)
        for (int64_t i = 0; i < out.sampleCount(); ++i) out.data[i] = float(out.data[i] / sum);
    return out;
}

// Standard deviations of a kernel's positive mass along its rows (vertical)
// and its columns (horizontal).
void kernelSpread(const Image& k, double& vertical, double& horizontal) {
    // Two passes: the first finds the mass and its centre, the second the variance about that
    // centre. The spread therefore does not depend on where the kernel sits in its window.
    double m = 0.0, my = 0.0, mx = 0.0, vyy = 0.0, vxx = 0.0;
    for (int y = 0; y < k.height; ++y)
        for (int x = 0; x < k.width; ++x) {
            // Negative samples count as zero here and in the second pass; both must treat them
            // alike, or the variance would not belong to the centre found.
            const double v = std::max(0.0f, k.at(x, y));
            m += v;
            my += v * y;
            mx += v * x;
        }
    // A kernel without positive mass has no centre, so both spreads are reported as 0 before the
    // divisions.
    if (!(m > 0.0)) {
        vertical = horizontal = 0.0;
        return;
    }
    my /= m;
    mx /= m;
    for (int y = 0; y < k.height; ++y)
        for (int x = 0; x < k.width; ++x) {
            const double v = std::max(0.0f, k.at(x, y));
            vyy += v * (y - my) * (y - my);
            vxx += v * (x - mx) * (x - mx);
        }
    vertical = std::sqrt(vyy / m);
    horizontal = std::sqrt(vxx / m);
}

// Declared ahead because the kernel observer in runMethod uses it before its definition.
double kernelSimilarity(const Image& found, const Image& truth);

// Shared by the blind run with estimator letters and by the known-kernel run of Robust, so that
// their results differ by the kernel and not by the deconvolution. Any --deconv value other than
// "standard" selects the robust one.
Image deconvolveWith(const Image& blurred, const Image& kernel, int quality) {
    if (g_options.deconv == "standard") {
        Deconvolver d(blurred, kernel, uint32_t(quality), true, deblur_constants::kBaseWeight);
        return d.run(false, true);
    }
    return deconvolveRobust(blurred, kernel, quality, false, true, evalHooks());
}

// What one blind run gives back. Only a run through runDeblur fills in the acceptance and the
// three partial times; on the other paths they keep these defaults, so only the total time tells
// something there.
struct Outcome {
    Image picture;
    Image kernel;
    bool accepted = true;
    double seconds = 0.0;
    // The pipeline's own split of the run (runs through the pipeline only).
    double estimationSeconds = 0.0, deconvolutionSeconds = 0.0, deringSeconds = 0.0;
};

// Takes one of three paths: no estimation at all, the whole pipeline through runDeblur, or the
// estimator called directly with chosen additions and followed by deconvolveWith. `blur` is the
// side of a square kernel window. Callers that want the per-level comparison must set g_truth
// before the call.
Outcome runMethod(const std::string& method, const Image& blurred, int blur, int quality, bool skip = false) {
    Outcome o;
    // The blurred input stands in for the result with a one-sample kernel of weight 1, which is
    // the kernel that changes nothing. The blind PSNR then equals the blurred one, and the time
    // stays 0.
    if (skip) {
        o.picture = blurred;
        o.kernel = Image(1, 1, 1);
        o.kernel.data[0] = 1.0f;
        return o;
    }
    const auto start = std::chrono::steady_clock::now();
    // Standard always goes through the pipeline; the additions only ever change a Robust run.
    if (method == "standard" || g_options.additions == "pipeline") {
        DeblurParams params;
        params.method = method == "standard" ? Method::Standard : Method::Robust;
        params.blurHeight = params.blurWidth = blur;
        params.quality = quality;
        params.processor = Processor::Cpu;
        // The trace lines asked for, with the seconds since the run's start.
        struct Tracer : RunObserver {
            // Started when the tracer is made, just after the run's own clock. A local struct
            // cannot use the enclosing function's local variables, so it keeps its own start and
            // takes the search text from g_options.
            std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
            void trace(const std::string& line) override {
                // A plain, case-sensitive substring test; lines without the text are dropped.
                if (line.find(g_options.trace) == std::string::npos) return;
                const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                std::printf("  trace %.3f s: %s\n", at, line.c_str());
            }
        } tracer;
        RunObserver quiet;
        // Both choices are seen as a RunObserver by reference, so the tracer keeps its override.
        // Without --trace the plain observer is passed.
        DeblurResult r = runDeblur(blurred, params, g_options.trace.empty() ? quiet : tracer);
        o.accepted = r.kernelAccepted;
        o.estimationSeconds = r.report.estimationSeconds;
        o.deconvolutionSeconds = r.report.deconvolutionSeconds;
        o.deringSeconds = r.report.deringSeconds;
        o.picture = std::move(r.picture);
        o.kernel = std::move(r.kernel);
    } else {
        // Direct path: only Robust with additions other than "pipeline" gets here.
        EstimatorOptions options = additionsOf(g_options.additions);
        // -2 means no level seen yet. The observer handles levels below 0 as full scale, so -1
        // could be mistaken for a real level.
        int coarsest = -2, shown = -2;
        std::string line;
        // The timing run on a drawn picture leaves g_truth null, so no observer is installed there
        // even when --levels is given.
        if ((g_options.levels || g_options.trueLevels > 0) && g_truth != nullptr) {
            // The lambda holds references to coarsest, shown and line. They are declared outside
            // this block because the observer is called later, during estimator.run().
            options.kernelObserver = [&](int level, int, Image& kernel) {
                // The first call defines the coarsest level, which relies on the estimator working
                // from coarse to fine with falling level numbers.
                if (coarsest == -2) coarsest = level;
                const double scale =
                    level < 0 ? 1.0 : double(KernelEstimator::ratioPower(deblur_constants::kPyramidRatio, level));
                // Drawn in the size of the level's own kernel, so that it can be compared with
                // that kernel and copied over it.
                const Image drawn = drawnAtScale(*g_truth, scale, kernel.height, kernel.width);
                // Overwrites the estimator's kernel in place. With --true-levels 2 and a coarsest
                // level of 6, levels 6 and 5 are replaced (differences 0 and 1) and level 4 is
                // left alone. Levels below 0 are never replaced.
                if (level >= 0 && coarsest - level < g_options.trueLevels) drawn.copyTo(kernel);
                if (!g_options.levels) return;
                // Only each level's last kernel is shown.
                if (level != shown && !line.empty()) std::printf("%s", line.c_str());
                // The text is held back until a call with another level arrives. Calls within the
                // same level just overwrite it, which leaves the last kernel's figures.
                shown = level;
                double sv, sh, tv, th;
                // Measured after a possible replacement, so a level that was given the true kernel
                // shows matching spreads and a similarity of about 1.
                kernelSpread(kernel, sv, sh);
                kernelSpread(drawn, tv, th);
                char text[160];
                std::snprintf(text, sizeof(text),
                              "  level %2d kernel %3dx%-3d similarity %.2f spread rows/cols %5.2f/%-5.2f true %5.2f/%.2f\n",
                              level, kernel.height, kernel.width, kernelSimilarity(kernel, drawn), sv, sh, tv, th);
                line = text;
            };
        }
        KernelEstimator estimator(blurred, blur, blur, quality, true, options);
        o.kernel = estimator.run();
        // No further level follows the last one to push its line out, so it is printed here.
        if (!line.empty()) std::printf("%s", line.c_str());
        // A kernel that fails checkKernel is not used: the blurred picture becomes the result, and
        // the PSNR shows no gain.
        o.picture = checkKernel(o.kernel) ? deconvolveWith(blurred, o.kernel, quality) : blurred;
    }
    // Covers estimation and deconvolution together, and also any work and printing done by the
    // observers.
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return o;
}

// The reference for the blind result: the same method given the true kernel. Standard passes it to
// the pipeline as the given kernel, while Robust goes straight to deconvolveWith.
Image runKnown(const std::string& method, const Image& blurred, const Image& kernel, int quality) {
    if (method == "standard") {
        DeblurParams params;
        params.quality = quality;
        params.processor = Processor::Cpu;
        params.givenKernel = std::make_shared<const Image>(kernel);
        return runDeblur(blurred, params).picture;
    }
    return deconvolveWith(blurred, kernel, quality);
}

using Fit = test_support::ShiftFit;

// Least SSD over integer shifts inside the cropped border, all channels.
Fit bestFit(const Image& picture, const Image& sharp) {
    // The blurred, blind and known pictures all go through the same shift range and crop, which is
    // what makes their PSNR and SSD comparable.
    return test_support::bestShiftFit(picture, sharp, kMaxShift, kBorder);
}

// RMS error in the band along the edges and inside it, at the fit's shift.
void borderError(const Image& picture, const Image& sharp, const Fit& fit, double& band, double& inner) {
    // Sums and counts are kept apart for band and inside, because the two areas differ in size and
    // each needs its own mean.
    double sb = 0.0, si = 0.0;
    int64_t nb = 0, ni = 0;
    for (int y = 0; y < sharp.height; ++y) {
        for (int x = 0; x < sharp.width; ++x) {
            // The fit's shift leads from a sharp pixel to its match in the result. With dx = 2,
            // sharp column 0 is compared with column 2, and the last two sharp columns have no
            // partner and are skipped.
            const int px = x + fit.dx, py = y + fit.dy;
            if (px < 0 || py < 0 || px >= picture.width || py >= picture.height) continue;
            // The band is laid out in the sharp picture's coordinates: at a width of 100 it takes
            // columns 0 to 31 and 68 to 99.
            const bool inBand = x < kBand || y < kBand || x >= sharp.width - kBand || y >= sharp.height - kBand;
            for (int c = 0; c < sharp.channels; ++c) {
                const double d = double(picture.at(px, py, c)) - sharp.at(x, y, c);
                (inBand ? sb : si) += d * d;
                // Counted per channel, as the squares are, so the result is an error per sample.
                ++(inBand ? nb : ni);
            }
        }
    }
    // An area without samples gives 0 instead of 0 / 0.
    band = std::sqrt(sb / std::max<int64_t>(nb, 1));
    inner = std::sqrt(si / std::max<int64_t>(ni, 1));
}

// Best normalised cross-correlation over shifts of up to kKernelShift each way. The shifts are
// needed because a blind kernel may be displaced, with the picture shifted the other way. A scale
// factor on either kernel cancels out. If either kernel is all zero, no placement counts and the
// result is -1.
double kernelSimilarity(const Image& found, const Image& truth) {
    double best = -1.0;
    double bb = 0.0;
    for (int64_t i = 0; i < truth.sampleCount(); ++i) bb += double(truth.data[i]) * truth.data[i];
    for (int dy = -kKernelShift; dy <= kKernelShift; ++dy) {
        for (int dx = -kKernelShift; dx <= kKernelShift; ++dx) {
            // aa takes in every found sample, also those that fall outside the true kernel at this
            // shift. Stray weight far from the true path therefore lowers the score instead of
            // being ignored.
            double ab = 0.0, aa = 0.0;
            for (int y = 0; y < found.height; ++y) {
                for (int x = 0; x < found.width; ++x) {
                    const double a = found.at(x, y);
                    aa += a * a;
                    // Lines up the two centres before shifting, so the sizes may differ: for 35
                    // columns against 31, the middle column 17 maps to 17 - 17 + 15 = 15 at dx =
                    // 0.
                    const int tx = x - found.width / 2 + truth.width / 2 + dx;
                    const int ty = y - found.height / 2 + truth.height / 2 + dy;
                    if (tx >= 0 && ty >= 0 && tx < truth.width && ty < truth.height) ab += a * truth.at(tx, ty);
                }
            }
            if (aa > 0.0 && bb > 0.0) best = std::max(best, ab / std::sqrt(aa * bb));
        }
    }
    return best;
}

bool loadPicture(const std::string& path, bool grey, Image& image) {
    const QImage picture(QString::fromStdString(path));
    // Qt gives a null image for a file it cannot open or decode; `image` is then left as it was.
    if (picture.isNull()) return false;
    if (grey) {
        // Entry i is grey level i, so the palette index of a pixel after the conversion is its
        // grey value.
        QVector<QRgb> table(256);
        for (int i = 0; i < 256; ++i) table[i] = qRgb(i, i, i);
        toImage(picture.convertToFormat(QImage::Format_Indexed8, table), image);
    } else {
        // Brings files of any pixel format to three 8-bit channels, which drops an alpha channel.
        toImage(picture.convertToFormat(QImage::Format_RGB888), image);
    }
    return true;
}

// Writes a kernel scaled to its peak and a result picture, for a look.
void dump(const Options& o, const std::string& name, const Outcome& r) {
    // Without --dump the calls cost nothing. The folder must already exist, since saving a QImage
    // does not create it.
    if (o.dump.empty()) return;
    Image k(r.kernel);
    float peak = 0.0f;
    for (int64_t i = 0; i < k.sampleCount(); ++i) peak = std::max(peak, k.data[i]);
    // Dividing by the peak makes the strongest sample white; a kernel sums over many samples and
    // would otherwise look nearly black. A kernel with no positive sample is written all black.
    for (int64_t i = 0; i < k.sampleCount(); ++i) k.data[i] = peak > 0.0f ? k.data[i] / peak : 0.0f;
    // Enlarged four times for viewing, so a 31 x 31 kernel becomes 124 x 124 pixels.
    toQImage(k).scaled(k.width * 4, k.height * 4).save(QString::fromStdString(o.dump + "/" + name + "_k.png"));
    toQImage(r.picture).save(QString::fromStdString(o.dump + "/" + name + ".png"));
}

bool loadKernel(const std::string& path, Image& kernel) {
    std::string error;
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    // The tests run in this order on purpose: an unopened file stops before parsing, and only a
    // parsed kernel is normalised. For an unopened file the message ends with an empty reason.
    if (!file || !kernel_text::parse(text.str(), kernel, error) || !kernel_text::normalise(kernel, error)) {
        std::fprintf(stderr, "cannot read kernel %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    return true;
}

// Expands "both" with Standard first. Any other value is passed on as it stands, so main checks
// the name beforehand.
std::vector<std::string> methodsOf(const Options& o) {
    if (o.method == "both") return {"standard", "robust"};
    return {o.method};
}

// An empty list selects every kernel.
bool wanted(const Options& o, int kernel) {
    return o.kernels.empty() || std::find(o.kernels.begin(), o.kernels.end(), kernel) != o.kernels.end();
}

// One table and one summary per method. Returns 1 as soon as a file cannot be read, or when a
// method ended up with no picture at all; a second method is then not run.
int runLevin(const Options& o) {
    for (const std::string& method : methodsOf(o)) {
        std::printf("\nLevin set, %s, blur 31, quality %d\n", method.c_str(), o.quality);
        std::printf("%-16s %8s %8s %8s %7s %6s %6s\n", "picture", "blurred", "blind", "known", "ratio", "sim", "s");
        double sumBlind = 0.0, sumKnown = 0.0, sumBlurred = 0.0, sumSim = 0.0, sumSec = 0.0;
        int withinThree = 0, withinTwo = 0, count = 0;
        for (int k = 1; k <= 8; ++k) {
            if (!wanted(o, k)) continue;
            // The kernel is the outer loop and the count runs on across kernels, so --limit 6
            // takes all four pictures of kernel 1 and the first two of kernel 2.
            for (int im = 1; im <= 4 && count < o.limit; ++im) {
                const std::string name = "im" + std::to_string(im) + "_kernel" + std::to_string(k);
                Image sharp, blurred, truth;
                if (!loadPicture(o.levin + "/sharp/im" + std::to_string(im) + ".png", true, sharp) ||
                    !loadPicture(o.levin + "/blurred/" + name + ".png", true, blurred) ||
                    !loadKernel(o.levin + "/kernels/kernel" + std::to_string(k) + ".txt", truth)) {
                    std::fprintf(stderr, "cannot read %s under %s\n", name.c_str(), o.levin.c_str());
                    return 1;
                }
                g_truth = &truth;
                const Outcome blind = runMethod(method, blurred, 31, o.quality, o.knownOnly);
                // g_truth points at a variable of this loop pass, so it is cleared before that
                // variable goes out of scope.
                g_truth = nullptr;
                dump(o, method + "_" + name, blind);
                const Image known = runKnown(method, blurred, truth, o.quality);
                const Fit fb = bestFit(blurred, sharp), fx = bestFit(blind.picture, sharp),
                          fk = bestFit(known, sharp);
                // 1 means that the found kernel did as well as the true one. A ratio of 2.5 counts
                // towards the share within 3 but not the one within 2.
                const double ratio = fx.ssd / fk.ssd;
                const double sim = kernelSimilarity(blind.kernel, truth);
                std::printf("%-16s %8.2f %8.2f %8.2f %7.2f %6.3f %6.1f\n", name.c_str(), fb.psnr, fx.psnr, fk.psnr,
                            ratio, sim, blind.seconds);
                std::fflush(stdout);
                sumBlurred += fb.psnr;
                sumBlind += fx.psnr;
                sumKnown += fk.psnr;
                sumSim += sim;
                sumSec += blind.seconds;
                withinTwo += ratio <= 2.0;
                withinThree += ratio <= 3.0;
                ++count;
            }
        }
        // Reached with --limit 0 or with a kernel list outside 1 to 8, and keeps the averages from
        // dividing by zero.
        if (count == 0) return 1;
        std::printf("%-16s %8.2f %8.2f %8.2f %7s %6.3f %6.1f\n", "average", sumBlurred / count, sumBlind / count,
                    sumKnown / count, "", sumSim / count, sumSec / count);
        std::printf("levin %s: blind %.2f dB, ratio<=2 %.0f%%, ratio<=3 %.0f%% (%d of %d)\n", method.c_str(),
                    sumBlind / count, 100.0 * withinTwo / count, 100.0 * withinThree / count, withinThree, count);
    }
    return 0;
}

int runShake(const Options& o) {
    // Blur size by kernel name, read as pairs of name and number. A missing file and an empty one
    // both leave the map empty and end in the same message.
    std::map<std::string, int> sizes;
    {
        std::ifstream in(o.shake + "/blur-sizes.txt");
        std::string name;
        int side = 0;
        while (in >> name >> side) sizes[name] = side;
        if (sizes.empty()) {
            std::fprintf(stderr, "no blur sizes under %s: build the set with make_set.py first\n", o.shake.c_str());
            return 1;
        }
    }
    // The order matters, as --first and --limit count along this list.
    const std::vector<std::string> pictures = {"astronaut", "coffee", "rocket", "motorcycle", "cat", "stars"};
    for (const std::string& method : methodsOf(o)) {
        std::printf("\nshake set, %s, quality %d\n", method.c_str(), o.quality);
        std::printf("%-22s %5s %8s %8s %7s %8s %6s %6s %6s\n", "picture", "blur", "blurred", "blind", "gain",
                    "known", "sim", "border", "s");
        double worstBorder = 0.0;
        // Names are built from the number of entries, so the size file has to list kernel1,
        // kernel2 and so on without gaps.
        for (int k = 1; k <= int(sizes.size()); ++k) {
            if (!wanted(o, k)) continue;
            const std::string kname = "kernel" + std::to_string(k);
            const int blur = sizes[kname];
            Image truth;
            if (!loadKernel(o.shake + "/kernels/" + kname + ".txt", truth)) return 1;
            double sb = 0.0, sx = 0.0, sk = 0.0, worst = 1e9, sumBand = 0.0, sumInner = 0.0;
            int count = 0;
            // A negative --first is taken as 0. With --first 2 --limit 3 the run covers rocket,
            // motorcycle and cat.
            for (size_t index = size_t(std::max(o.first, 0)); index < pictures.size(); ++index) {
                const std::string& pic = pictures[index];
                if (count >= o.limit) break;
                Image sharp, blurred;
                if (!loadPicture(o.shake + "/sharp/" + pic + ".png", false, sharp) ||
                    !loadPicture(o.shake + "/blurred/" + pic + "_" + kname + ".png", false, blurred)) {
                    std::fprintf(stderr, "cannot read %s under %s\n", pic.c_str(), o.shake.c_str());
                    return 1;
                }
                g_truth = &truth;
                const Outcome blind = runMethod(method, blurred, blur, o.quality, o.knownOnly);
                g_truth = nullptr;
                dump(o, method + "_" + pic + "_" + kname, blind);
                const Image known = runKnown(method, blurred, truth, o.quality);
                if (!o.dump.empty())
                    toQImage(known).save(QString::fromStdString(o.dump + "/" + method + "_" + pic + "_" + kname +
                                                                "_known.png"));
                const Fit fb = bestFit(blurred, sharp), fx = bestFit(blind.picture, sharp),
                          fk = bestFit(known, sharp);
                double band = 0.0, inner = 0.0;
                // Uses the known-kernel result at its own best shift, so a plain displacement is
                // not counted as border error.
                borderError(known, sharp, fk, band, inner);
                const double sim = kernelSimilarity(blind.kernel, truth);
                std::printf("%-22s %5d %8.2f %8.2f %+7.2f %8.2f %6.3f %6.2f %6.2f\n", (pic + "_" + kname).c_str(),
                            blur, fb.psnr, fx.psnr, fx.psnr - fb.psnr, fk.psnr, sim, band / inner, blind.seconds);
                std::fflush(stdout);
                sb += fb.psnr;
                sx += fx.psnr;
                sk += fk.psnr;
                // The smallest gain over the blurred input; below 0 it means that a picture came
                // out worse than it went in.
                worst = std::min(worst, fx.psnr - fb.psnr);
                // Squares are added so that the ratio below is taken between pooled RMS errors.
                // Bands of 3 and 4 over insides of 1 and 1 give sqrt(25 / 2) = 3.54, where a mean
                // of the ratios would give 3.5.
                sumBand += band * band;
                sumInner += inner * inner;
                ++count;
            }
            // With no picture run for this kernel there is nothing to average, and the largest
            // ratio stays as it was.
            if (count == 0) continue;
            const double ratio = std::sqrt(sumBand / sumInner);
            worstBorder = std::max(worstBorder, ratio);
            std::printf("shake %s %s (blur %d): blurred %.2f -> %.2f dB, gain %+.2f, worst %+.2f, known %.2f, "
                        "border/interior %.2f\n",
                        method.c_str(), kname.c_str(), blur, sb / count, sx / count, (sx - sb) / count, worst,
                        sk / count, ratio);
            std::fflush(stdout);
        }
        std::printf("shake %s: largest border/interior ratio %.2f\n", method.c_str(), worstBorder);
    }
    return 0;
}

// A drawn colour scene (flat rectangles), blurred by a diagonal path a few
// pixels shorter than the blur size and given a little noise, for timing. A
// picture without blur would time a run whose kernel fits nothing, which is
// not the usual case.
int runPicture(const Options& o) {
    // Drawing the scene and blurring it happen before runMethod starts its clock, so they are not
    // in the times printed. Fixed seeds give the same picture on each run with the same standard
    // library.
    const int w = o.pictureWidth, h = o.pictureHeight;
    const Image sharp = test_support::drawScene(h, w, 3, 7);
    std::mt19937 rng(7);
    // The path's taps one by one (the kernel is mostly empty), edges replicated.
    const Image path = test_support::motionKernel(o.pictureBlur, std::max(o.pictureBlur - 6, 1));
    Image picture(h, w, 3);
    std::fill(picture.data, picture.data + picture.sampleCount(), 0.0f);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    const int cx = path.width / 2, cy = path.height / 2;
    for (int ky = 0; ky < path.height; ++ky) {
        for (int kx = 0; kx < path.width; ++kx) {
            // Each nonzero tap costs one pass over the whole picture, so skipping the empty ones
            // is what keeps this direct convolution affordable.
            const float weight = path.at(kx, ky);
            if (weight == 0.0f) continue;
            for (int y = 0; y < h; ++y) {
                // Minus the tap's offset, as in a true convolution. Rows beyond the edge repeat
                // the edge row: a tap 2 below the centre at y = 1 asks for row -1 and gets row 0.
                const int sy = std::clamp(y - (ky - cy), 0, h - 1);
                for (int x = 0; x < w; ++x) {
                    const int sx = std::clamp(x - (kx - cx), 0, w - 1);
                    for (int c = 0; c < 3; ++c) picture.at(x, y, c) += weight * sharp.at(sx, sy, c);
                }
            }
        }
    }
    // Noise is added after the blur, as a camera would add it, and the result is held to the 0 to
    // 1 range.
    for (int64_t i = 0; i < picture.sampleCount(); ++i)
        picture.data[i] = std::clamp(picture.data[i] + noise(rng), 0.0f, 1.0f);
    // For timing the command-line tool on the same picture.
    if (!o.dump.empty()) toQImage(picture).save(QString::fromStdString(o.dump + "/picture.png"));
    for (const std::string& method : methodsOf(o)) {
        // No true kernel is set here, so the per-level options have no effect on this run.
        const Outcome r = runMethod(method, picture, o.pictureBlur, o.quality);
        std::printf("%s: %dx%d colour, blur %d: %.2f s (estimation %.2f, deconvolution %.2f, ringing %.2f), "
                    "kernel %s\n",
                    method.c_str(), w, h, o.pictureBlur, r.seconds, r.estimationSeconds, r.deconvolutionSeconds,
                    r.deringSeconds, r.accepted ? "accepted" : "rejected (no deconvolution)");
    }
    return 0;
}

void usage(const char* name) {
    std::fprintf(stderr,
                 "usage: %s [--set levin|shake|all] [--method standard|robust|both] [--limit N] "
                 "[--kernels 1,2,..] [--quality Q] [--levin DIR] [--shake DIR] [--dump DIR] [--trace TEXT] [--known-only] [--picture W H BLUR]\n"
                 "  robust only: [--additions pipeline|LETTERS] (p islands, n noise weight, f final solve, w wider "
                 "window, d padded levels, h the two finest levels held near the coarser kernel, c the cut's threshold for faint "
                 "paths) [--deconv standard|robust]\n"
                 "  with LETTERS: [--levels] (each level's kernel against the true one) [--true-levels M] (the true "
                 "kernel at the M coarsest levels)\n",
                 name);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // An option that needs a value but comes last matches none of the branches below and ends
        // in the usage text.
        const bool hasValue = i + 1 < argc;
        if (option == "--set" && hasValue) {
            o.set = argv[++i];
        } else if (option == "--method" && hasValue) {
            o.method = argv[++i];
        } else if (option == "--limit" && hasValue) {
            o.limit = std::atoi(argv[++i]);
        } else if (option == "--first" && hasValue) {
            o.first = std::atoi(argv[++i]);
        } else if (option == "--quality" && hasValue) {
            o.quality = std::atoi(argv[++i]);
        } else if (option == "--levin" && hasValue) {
            o.levin = argv[++i];
        } else if (option == "--shake" && hasValue) {
            o.shake = argv[++i];
        } else if (option == "--additions" && hasValue) {
            o.additions = argv[++i];
        } else if (option == "--deconv" && hasValue) {
            o.deconv = argv[++i];
        } else if (option == "--levels") {
            o.levels = true;
        } else if (option == "--true-levels" && hasValue) {
            o.trueLevels = std::atoi(argv[++i]);
        } else if (option == "--known-only") {
            o.knownOnly = true;
        } else if (option == "--trace" && hasValue) {
            o.trace = argv[++i];
        } else if (option == "--dump" && hasValue) {
            o.dump = argv[++i];
        } else if (option == "--kernels" && hasValue) {
            // Repeated --kernels options add to the same list. An item that is not a number
            // becomes 0, which matches no kernel because they are numbered from 1.
            std::stringstream list(argv[++i]);
            std::string item;
            while (std::getline(list, item, ',')) o.kernels.push_back(std::atoi(item.c_str()));
        } else if (option == "--picture" && i + 3 < argc) {
            o.pictureWidth = std::atoi(argv[++i]);
            o.pictureHeight = std::atoi(argv[++i]);
            o.pictureBlur = std::atoi(argv[++i]);
        } else {
            usage(argv[0]);
            return 1;
        }
    }
    // Checked here because runMethod treats every name other than "standard" as Robust.
    if (o.method != "both" && o.method != "standard" && o.method != "robust") {
        usage(argv[0]);
        return 1;
    }
    // Has to come before any run, since the run functions read g_options and not `o`.
    g_options = o;
    if (o.pictureWidth > 0) return runPicture(o);
    // The results are combined with |=, so the shake set still runs after a failed Levin set and
    // the exit status is 1 if either failed.
    int status = 0;
    if (o.set == "levin" || o.set == "all") status |= runLevin(o);
    if (o.set == "shake" || o.set == "all") status |= runShake(o);
    return status;
}
