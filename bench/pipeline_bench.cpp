// Times the whole deblurring pipeline in-process on generated pictures and
// compares it with its FFT floor: the time of exactly the Fourier transforms
// the run performed (same sizes, same counts, plans made the same way), timed
// on their own in the same process right after the run.
//
// Each configuration runs in a fresh child process, so that peak memory
// (VmHWM) belongs to that configuration alone.
//
// Usage: pipeline_bench [--configs A,B,C,D] [--repeat N] [--verbose]
//        pipeline_bench --tiles CONFIG [--grid RxC] [--margin PIXELS] [--no-dering]
//   (the configuration's deconvolution with its true kernel, whole and in
//   tiles, and their largest difference)
//   Configurations (colour pictures, ringing reduction on):
//     A   1000 x 800,  blur 33, quality low
//     B   1000 x 800,  blur 33, quality high, noise reduction on
//     C   2000 x 1500, blur 51, quality low
//     D   6000 x 4000, blur 33, quality low (24 MP)
//     E   8000 x 6000, blur 51, quality low (48 MP)
//     A1  A with FFT tuning off and one thread (the baseline of the speed-up)
//     A0  A with FFT tuning off (two threads)
//     AA  A with the blur size found by Auto
//     DA  D with the blur size found by Auto
//   FFT tuning follows LUCENTO_FFT_TUNING (on unless it is 0); the child
//   measures the deconvolution size first ("tune" column: 0 when cached).

#include <fftw3.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "deblur/pipeline.h"
#include "deblur/deconvolver.h"
#include "deblur/kernel_estimator.h"
#include "imgproc/fft_stats.h"
#include "imgproc/fft_tuning.h"
#include "imgproc/fftw_engine.h"
#include "imgproc/run_settings.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Config {
    std::string name;
    int width;
    int height;
    int blur;
    int quality;
    bool denoise;
    bool tuning;   // false: FFT tuning off in the child
    int threads;   // 0: as many as OpenMP reports
    bool autoBlur = false;  // the size found by Auto instead of `blur`
};

const std::vector<Config>& configs() {
    static const std::vector<Config> all = {
        {"A", 1000, 800, 33, 1, false, true, 0},   {"B", 1000, 800, 33, 3, true, true, 0},
        {"C", 2000, 1500, 51, 1, false, true, 0},  {"D", 6000, 4000, 33, 1, false, true, 0},
        {"E", 8000, 6000, 51, 1, false, true, 0},
        {"A1", 1000, 800, 33, 1, false, false, 1}, {"A0", 1000, 800, 33, 1, false, false, 0},
        {"AA", 1000, 800, 33, 1, false, true, 0, true}, {"DA", 6000, 4000, 33, 1, false, true, 0, true},
    };
    return all;
}

const Config* findConfig(const std::string& name) {
    for (const Config& c : configs())
        if (c.name == name) return &c;
    return nullptr;
}


// Peak resident memory of this process in MB (VmHWM), -1 when unknown.
double peakMegabytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmHWM:") == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return -1.0;
}

// A textured colour scene: a smooth gradient, a few hundred flat rectangles
// and discs, stripes and a fine grain, all in [0, 1].
Image makeScene(int width, int height, unsigned seed) {
    Image scene(height, width, 3);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const float base[3] = {u(rng), u(rng), u(rng)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                scene.at(x, y, c) = 0.25f + 0.5f * base[c] * (float(x + y) / float(width + height));
    const double scale = std::sqrt(double(width) * height / (1000.0 * 800.0));
    const int shapes = int(300 * scale * scale);
    for (int s = 0; s < shapes; ++s) {
        const float colour[3] = {u(rng), u(rng), u(rng)};
        const int cx = int(u(rng) * width), cy = int(u(rng) * height);
        const int rx = int((8 + u(rng) * 70) * scale), ry = int((8 + u(rng) * 70) * scale);
        const bool disc = u(rng) < 0.5f;
        const bool striped = u(rng) < 0.3f;
        const float period = 4.0f + u(rng) * 12.0f;
        for (int y = std::max(cy - ry, 0); y < std::min(cy + ry, height); ++y) {
            for (int x = std::max(cx - rx, 0); x < std::min(cx + rx, width); ++x) {
                if (disc) {
                    const float dx = float(x - cx) / float(rx), dy = float(y - cy) / float(ry);
                    if (dx * dx + dy * dy > 1.0f) continue;
                }
                const float shade = striped ? 0.7f + 0.3f * std::sin(float(x + y) * 6.2831853f / period) : 1.0f;
                for (int c = 0; c < 3; ++c) scene.at(x, y, c) = colour[c] * shade;
            }
        }
    }
    std::normal_distribution<float> grain(0.0f, 0.02f);
    const int64_t n = scene.sampleCount();
    for (int64_t i = 0; i < n; ++i) scene.data[i] = std::min(std::max(scene.data[i] + grain(rng), 0.0f), 1.0f);
    return scene;
}

// A camera-shake kernel of side x side: a smooth random walk from the centre,
// drawn with a little spread, samples summing to 1.
Image makeKernel(int side, unsigned seed) {
    Image k(side, side, 1);
    std::fill(k.data, k.data + k.sampleCount(), 0.0f);
    std::mt19937 rng(seed);
    std::normal_distribution<double> turn(0.0, 0.35);
    double x = side / 2.0, y = side / 2.0, angle = 0.7;
    const double limit = side / 2.0 - 1.0;
    for (int step = 0; step < 6 * side; ++step) {
        angle += turn(rng);
        double nx = x + 0.35 * std::cos(angle), ny = y + 0.35 * std::sin(angle);
        if (std::fabs(nx - side / 2.0) > limit || std::fabs(ny - side / 2.0) > limit) {
            angle += 3.14159;
            continue;
        }
        x = nx;
        y = ny;
        const int ix = int(x), iy = int(y);
        k.at(ix, iy) += 1.0f;
    }
    double sum = 0;
    for (int64_t i = 0; i < k.sampleCount(); ++i) sum += k.data[i];
    for (int64_t i = 0; i < k.sampleCount(); ++i) k.data[i] = float(k.data[i] / sum);
    return k;
}

// Blurs with the kernel (edge samples repeated) and adds a little noise.
Image blurScene(const Image& scene, const Image& kernel, unsigned seed) {
    struct Tap {
        int dx, dy;
        float w;
    };
    std::vector<Tap> taps;
    const int ch = kernel.height / 2, cw = kernel.width / 2;
    for (int r = 0; r < kernel.height; ++r)
        for (int s = 0; s < kernel.width; ++s)
            if (kernel.at(s, r) > 0.0f) taps.push_back({s - cw, r - ch, kernel.at(s, r)});
    const int w = scene.width, h = scene.height;
    Image out(h, w, 3);
#pragma omp parallel for schedule(static)
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            float acc[3] = {0, 0, 0};
            for (const Tap& t : taps) {
                // A true convolution: the picture sample at (x - s, y - r).
                const int sx = std::min(std::max(x - t.dx, 0), w - 1);
                const int sy = std::min(std::max(y - t.dy, 0), h - 1);
                const float* p = scene.data + (int64_t(sy) * w + sx) * 3;
                acc[0] += t.w * p[0];
                acc[1] += t.w * p[1];
                acc[2] += t.w * p[2];
            }
            float* o = out.data + (int64_t(y) * w + x) * 3;
            for (int c = 0; c < 3; ++c) o[c] = acc[c];
        }
    }
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.003f);
    const int64_t n = out.sampleCount();
    for (int64_t i = 0; i < n; ++i) out.data[i] = std::min(std::max(out.data[i] + noise(rng), 0.0f), 1.0f);
    return out;
}

// Times `count` executions of one transform planned as the run planned it.
double replay(const imgproc::FFTCount& c) {
    const size_t n = size_t(c.rows) * size_t(c.cols);
    const size_t half = size_t(c.rows) * size_t(c.cols / 2 + 1);
    // A real transform reads or writes a real plane and a half spectrum.
    imgproc::FftwBuffer in = imgproc::makeFftwBuffer(c.real ? half : n);
    imgproc::FftwBuffer out = c.inPlace ? imgproc::FftwBuffer() : imgproc::makeFftwBuffer(c.real ? half : n);
    fftwf_complex* dst = c.inPlace ? in.get() : out.get();
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (size_t i = 0; i < (c.real ? half : n); ++i) {
        in[i][0] = u(rng);
        in[i][1] = c.real ? u(rng) : 0.0f;
    }
    imgproc::FftwPlan plan;
    {
        const std::lock_guard<std::mutex> lock(imgproc::fftwPlannerMutex());
        if (!c.real)
            plan.reset(imgproc::planComplex(c.rows, c.cols, in.get(), dst, c.sign, FFTW_ESTIMATE));
        else if (c.sign == FFTW_FORWARD)
            plan.reset(imgproc::planRealForward(c.rows, c.cols, reinterpret_cast<float*>(in.get()), dst,
                                                FFTW_ESTIMATE));
        else
            plan.reset(imgproc::planRealBackward(c.rows, c.cols, in.get(), reinterpret_cast<float*>(dst),
                                                 FFTW_ESTIMATE));
    }
    // The complex-to-real transform overwrites its input: every run gets the
    // same samples again (the copy is not timed).
    std::vector<float> saved;
    if (c.real && c.sign == FFTW_BACKWARD) {
        const float* p = reinterpret_cast<const float*>(in.get());
        saved.assign(p, p + 2 * half);
    }
    double seconds = 0.0;
    for (int64_t i = 0; i < c.count; ++i) {
        if (!saved.empty()) std::copy(saved.begin(), saved.end(), reinterpret_cast<float*>(in.get()));
        const Clock::time_point start = Clock::now();
        fftwf_execute(plan.get());
        seconds += secondsSince(start);
    }
    {
        const std::lock_guard<std::mutex> lock(imgproc::fftwPlannerMutex());
        plan.reset();
    }
    return seconds;
}

int runChild(const Config& cfg, bool verbose) {
    if (!cfg.tuning) imgproc::setFFTTuningEnabled(false);
    imgproc::enableFFTWThreads();

    Image blurred;
    {
        const Image scene = makeScene(cfg.width, cfg.height, 11);
        blurred = blurScene(scene, makeKernel(cfg.blur, 5), 3);
    }
    // The deconvolution's transform size.
    const int kernelSide = KernelEstimator::finestKernelSide(cfg.blur);
    int rows = Deconvolver::extendedSize(cfg.height, kernelSide);
    int cols = Deconvolver::extendedSize(cfg.width, kernelSide);

    DeblurParams params;
    params.blurHeight = cfg.blur;
    params.blurWidth = cfg.blur;
    params.quality = cfg.quality;
    params.dering = true;
    params.denoise = cfg.denoise;
    params.processor = Processor::Cpu;
    params.autoBlur = cfg.autoBlur;

    // Warm the planner's wisdom as the window does before a run.
    Clock::time_point start = Clock::now();
    imgproc::initFFTTuning();
    prepareRun(cfg.height, cfg.width, 3, params);
    const double tuneSeconds = secondsSince(start);

    imgproc::resetFFTStats();
    imgproc::setFFTStatsEnabled(true);
    DeblurResult result = runDeblur(blurred, params);
    imgproc::setFFTStatsEnabled(false);
    const double peak = peakMegabytes();
    // Measuring the estimator's sizes of a first run must not time itself against the replay.
    imgproc::waitForBackgroundTuning();
    const DeblurReport& report = result.report;
    if (cfg.autoBlur) {
        // The deconvolution's size follows the size found.
        rows = Deconvolver::extendedSize(cfg.height, report.blurHeight);
        cols = Deconvolver::extendedSize(cfg.width, report.blurWidth);
        std::printf("Auto found %d x %d\n", report.blurHeight, report.blurWidth);
    }

    // Free the run's pictures before replaying the transforms.
    result.picture.release();
    blurred.release();
    // The same heap policy as the run had, so that both pay the same for memory.
    const RunMemory memory(int64_t(cfg.width) * cfg.height * int64_t(sizeof(float)));
    double floorSeconds = 0.0, floorDeconv = 0.0;
    int64_t transforms = 0;
    for (const imgproc::FFTCount& c : imgproc::fftStatsSnapshot()) {
        const double s = replay(c);
        floorSeconds += s;
        if (c.rows >= rows && c.cols >= cols) floorDeconv += s;
        transforms += c.count;
        if (verbose)
            std::printf("FFT %5d x %-5d %s %s %s x %4lld: %.3f s\n", c.rows, c.cols,
                        c.sign == FFTW_FORWARD ? "fwd" : "inv", c.real ? "real" : "cplx",
                        c.inPlace ? "in-place" : "        ",
                        (long long)c.count, s);
    }
    std::printf("RESULT tune=%.3f est=%.3f deconv=%.3f dering=%.3f total=%.3f floor=%.3f floorDeconv=%.3f "
                "transforms=%lld peak=%.0f accepted=%d threads=%d\n",
                tuneSeconds, report.estimationSeconds, report.deconvolutionSeconds, report.deringSeconds,
                report.totalSeconds, floorSeconds, floorDeconv, (long long)transforms, peak,
                report.kernelAccepted ? 1 : 0, omp_get_max_threads());
    std::fflush(stdout);
    return 0;
}

// Deconvolves the configuration's blurred scene with its true kernel as a
// whole and in tiles (the grid the budget gives, or `grid` rows x cols when
// given, with `margin` when positive) and prints the largest difference.
int compareTiles(const Config& cfg, int gridRows, int gridCols, int margin, bool dering) {
    imgproc::enableFFTWThreads();
    imgproc::initFFTTuning();
    const Image kernel = makeKernel(KernelEstimator::finestKernelSide(cfg.blur), 5);
    Image blurred;
    {
        const Image scene = makeScene(cfg.width, cfg.height, 11);
        blurred = blurScene(scene, kernel, 3);
    }
    const float weight = cfg.denoise ? deblur_constants::kBaseWeight * deblur_constants::kDenoiseFactor
                                     : deblur_constants::kBaseWeight;
    DeconvolutionTiles tiles = Deconvolver::tilesFor(cfg.height, cfg.width, 3, kernel.height, kernel.width,
                                                     cfg.denoise);
    if (gridRows > 0 && gridCols > 0) {
        tiles.rows = gridRows;
        tiles.cols = gridCols;
        tiles.margin = Deconvolver::tileMargin(kernel.height, kernel.width);
    }
    if (margin > 0) tiles.margin = margin;
    Clock::time_point start = Clock::now();
    const Image whole = Deconvolver::deconvolveInTiles(blurred, kernel, uint32_t(cfg.quality), true, weight,
                                                       cfg.denoise, dering, DeconvolutionTiles());
    const double wholeSeconds = secondsSince(start);
    start = Clock::now();
    const Image tiled = Deconvolver::deconvolveInTiles(blurred, kernel, uint32_t(cfg.quality), true, weight,
                                                       cfg.denoise, dering, tiles);
    const double tiledSeconds = secondsSince(start);
    // The ringing reduction's median works on 256 levels: where the two
    // differ by a rounding a sample may land one level apart, 2/255. The
    // largest difference apart from such steps is counted separately.
    double largest = 0.0, largestOffStep = 0.0;
    int64_t aboveStep = 0, medianSteps = 0, largestAt = 0;
    for (int64_t i = 0; i < whole.sampleCount(); ++i) {
        const double d = std::fabs(double(whole.data[i]) - double(tiled.data[i]));
        if (d > largest) {
            largest = d;
            largestAt = i / 3;
        }
        if (d >= 1.0 / 255.0) ++aboveStep;
        const double offStep = std::fabs(d - 2.0 / 255.0);
        if (dering && offStep < 0.25 / 255.0)
            ++medianSteps;
        else
            largestOffStep = std::max(largestOffStep, d);
    }
    std::printf("TILES %s %dx%d blur %d: grid %d x %d margin %d: largest difference %.3g (%.3f of 1/255) at "
                "(%lld, %lld), %lld samples >= 1/255, %lld of them one median level (2/255) apart; "
                "largest other difference %.3g (%.3f of 1/255); dering %s; whole %.2f s, tiled %.2f s\n",
                cfg.name.c_str(), cfg.width, cfg.height, kernel.width, tiles.rows, tiles.cols, tiles.margin,
                largest, largest * 255.0, (long long)(largestAt % cfg.width), (long long)(largestAt / cfg.width),
                (long long)aboveStep, (long long)medianSteps, largestOffStep, largestOffStep * 255.0,
                dering ? "on" : "off", wholeSeconds, tiledSeconds);
    return 0;
}

std::string selfPath() {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) return "pipeline_bench";
    buffer[n] = '\0';
    return buffer;
}

double field(const std::string& line, const std::string& key) {
    const size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return NAN;
    return std::atof(line.c_str() + at + key.size() + 2);
}

// Runs one configuration in a child process; returns its RESULT line.
std::string runInChild(const Config& cfg, bool verbose) {
    std::string command;
    if (cfg.threads > 0) command += "OMP_NUM_THREADS=" + std::to_string(cfg.threads) + " ";
    if (!cfg.tuning) command += "LUCENTO_FFT_TUNING=0 ";
    command += "'" + selfPath() + "' --child " + cfg.name + (verbose ? " --verbose" : "");
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return std::string();
    std::string result;
    char line[1024];
    while (std::fgets(line, sizeof(line), pipe)) {
        if (std::strncmp(line, "RESULT", 6) == 0)
            result = line;
        else if (verbose || std::strncmp(line, "Auto", 4) == 0)
            std::fputs(line, stdout);
    }
    const int status = pclose(pipe);
    if (status != 0) std::fprintf(stderr, "configuration %s: child exited with status %d\n", cfg.name.c_str(), status);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    // The same process settings as lucento-cli and the window.
    imgproc::restartWithRunSettings(argv);
    std::vector<std::string> names = {"A", "B", "C", "D"};
    int repeat = 1;
    bool verbose = false;
    std::string child, tilesConfig;
    int gridRows = 0, gridCols = 0, margin = 0;
    bool dering = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--child" && i + 1 < argc) {
            child = argv[++i];
        } else if (arg == "--tiles" && i + 1 < argc) {
            tilesConfig = argv[++i];
        } else if (arg == "--grid" && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%dx%d", &gridRows, &gridCols) != 2) gridRows = gridCols = 0;
        } else if (arg == "--no-dering") {
            dering = false;
        } else if (arg == "--margin" && i + 1 < argc) {
            margin = std::atoi(argv[++i]);
        } else if (arg == "--configs" && i + 1 < argc) {
            names.clear();
            std::stringstream list(argv[++i]);
            std::string name;
            while (std::getline(list, name, ',')) names.push_back(name);
        } else if (arg == "--repeat" && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--verbose") {
            verbose = true;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--configs A,B,C,D,E,A1,A0,AA,DA] [--repeat N] [--verbose]\n"
                         "       %s --tiles CONFIG [--grid RxC] [--margin PIXELS] [--no-dering]\n",
                         argv[0], argv[0]);
            return 2;
        }
    }
    if (!tilesConfig.empty()) {
        const Config* cfg = findConfig(tilesConfig);
        if (!cfg) return 2;
        return compareTiles(*cfg, gridRows, gridCols, margin, dering);
    }
    if (!child.empty()) {
        const Config* cfg = findConfig(child);
        if (!cfg) return 2;
        return runChild(*cfg, verbose);
    }

    std::printf("%-4s %-12s %5s %6s %6s %7s %7s %7s %7s %7s %6s %7s %6s %8s %3s\n", "cfg", "picture", "MP", "tune",
                "est", "deconv", "dering", "total", "floor", "fl.dec", "x fl", "s/MP", "FFTs", "peak MB", "ok");
    for (const std::string& name : names) {
        const Config* cfg = findConfig(name);
        if (!cfg) {
            std::fprintf(stderr, "unknown configuration %s\n", name.c_str());
            continue;
        }
        for (int r = 0; r < repeat; ++r) {
            const std::string line = runInChild(*cfg, verbose);
            if (line.empty()) {
                std::printf("%-4s failed\n", name.c_str());
                continue;
            }
            const double mp = double(cfg->width) * cfg->height / 1e6;
            const double total = field(line, "total"), floorSeconds = field(line, "floor");
            char picture[32];
            std::snprintf(picture, sizeof(picture), "%dx%d", cfg->width, cfg->height);
            std::printf("%-4s %-12s %5.2f %6.2f %6.2f %7.2f %7.2f %7.2f %7.2f %7.2f %6.2f %7.2f %6.0f %8.0f %3.0f\n",
                        name.c_str(), picture, mp, field(line, "tune"), field(line, "est"), field(line, "deconv"),
                        field(line, "dering"), total, floorSeconds, field(line, "floorDeconv"),
                        total / floorSeconds, total / mp, field(line, "transforms"), field(line, "peak"),
                        field(line, "accepted"));
            std::fflush(stdout);
        }
    }
    return 0;
}
