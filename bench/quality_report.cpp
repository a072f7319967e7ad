// Quality of blind deblurring on the Levin et al. benchmark: for each of the
// 32 blurred pictures, PSNR against the sharp picture of the blurred input,
// of the blind result and of the result with the true kernel; the error
// ratio SSD(blind) / SSD(true kernel); and the similarity of the found kernel
// to the true one. Runs the pipeline in-process with the tool's defaults.
//
//   quality_report [--levin DIR] [--blur N] [--quality Q] [--limit N]
#include <QImage>
#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "deblur/pipeline.h"
#include "picture/kernel_text.h"
#include "picture/picture.h"
#include "test_support.h"

namespace {

constexpr int kMaxShift = 5;        // the captures are off-centre by up to 5 pixels
constexpr int kBorder = 15;         // pixels left out at each side
constexpr int kKernelShift = 10;    // shifts tried when comparing kernels
constexpr int kPictures = 4;
constexpr int kKernels = 8;

struct Fit {
    double mse = 0.0;   // mean squared difference at the best shift
    double psnr = 0.0;  // for a peak of 1
};

// Best fit of `picture` to `sharp` over integer shifts, inside the cropped border.
Fit bestFit(const Image& picture, const Image& sharp) {
    Fit fit;
    fit.psnr = test_support::psnrOverShifts(picture, sharp, kMaxShift, kBorder);
    fit.mse = std::pow(10.0, -fit.psnr / 10.0);
    return fit;
}

bool loadGrey(const std::string& path, Image& image) {
    const QImage picture(QString::fromStdString(path));
    if (picture.isNull()) return false;
    // Grey pictures are deblurred as one channel, as the command-line tool does.
    QVector<QRgb> table(256);
    for (int i = 0; i < 256; ++i) table[i] = qRgb(i, i, i);
    toImage(picture.convertToFormat(QImage::Format_Indexed8, table), image);
    return true;
}

struct Row {
    std::string name;
    double psnrBlurred, psnrBlind, psnrKnown, errorRatio, similarity, seconds;
    bool accepted;
};

}  // namespace

int main(int argc, char** argv) {
    std::string levin = std::string(LUCENTO_SHARED_DIR) + "/bench/levin";
    DeblurParams params;
    params.blurHeight = params.blurWidth = 31;
    int limit = kPictures * kKernels;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--levin") {
            levin = argv[i + 1];
        } else if (option == "--blur") {
            params.blurHeight = params.blurWidth = std::atoi(argv[i + 1]) | 1;
        } else if (option == "--quality") {
            params.quality = std::atoi(argv[i + 1]);
        } else if (option == "--limit") {
            limit = std::atoi(argv[i + 1]);
        } else {
            std::fprintf(stderr, "usage: %s [--levin DIR] [--blur N] [--quality Q] [--limit N]\n", argv[0]);
            return 1;
        }
    }
    if (argc % 2 == 0) {
        std::fprintf(stderr, "usage: %s [--levin DIR] [--blur N] [--quality Q] [--limit N]\n", argv[0]);
        return 1;
    }

    std::printf("Levin benchmark, blind with blur %d x %d, quality %d, ringing reduction %s\n",
                params.blurHeight, params.blurWidth, params.quality, params.dering ? "on" : "off");
    std::printf("PSNR in dB (best shift within %d px, %d-px border cropped); ratio = SSD(blind) / "
                "SSD(true kernel); sim = kernel similarity\n",
                kMaxShift, kBorder);
    std::printf("%-16s %8s %8s %8s %7s %6s %7s\n", "picture", "blurred", "blind", "known", "ratio", "sim",
                "blind s");
    std::vector<Row> rows;
    for (int k = 1; k <= kKernels; ++k) {
        for (int im = 1; im <= kPictures; ++im) {
            if (int(rows.size()) >= limit) break;
            const std::string name = "im" + std::to_string(im) + "_kernel" + std::to_string(k);
            Image sharp;
            Image blurred;
            Image truth;
            std::string error;
            if (!loadGrey(levin + "/sharp/im" + std::to_string(im) + ".png", sharp) ||
                !loadGrey(levin + "/blurred/" + name + ".png", blurred) ||
                !test_support::readKernelText(levin + "/kernels/kernel" + std::to_string(k) + ".txt", truth) ||
                !kernel_text::normalise(truth, error)) {
                std::fprintf(stderr, "cannot read the pictures or kernel of %s under %s %s\n", name.c_str(),
                             levin.c_str(), error.c_str());
                return 1;
            }
            const auto start = std::chrono::steady_clock::now();
            const DeblurResult blindRun = runDeblur(blurred, params);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const DeblurReport& report = blindRun.report;
            const Image& blind = blindRun.picture;
            const Image& found = blindRun.kernel;
            DeblurParams withTruth = params;
            withTruth.givenKernel = std::make_shared<const Image>(truth);
            const Image known = runDeblur(blurred, withTruth).picture;

            const Fit fitBlurred = bestFit(blurred, sharp);
            const Fit fitBlind = bestFit(blind, sharp);
            const Fit fitKnown = bestFit(known, sharp);
            Row row{name,
                    fitBlurred.psnr,
                    fitBlind.psnr,
                    fitKnown.psnr,
                    fitBlind.mse / fitKnown.mse,
                    test_support::kernelSimilarity(found, truth, kKernelShift),
                    seconds,
                    report.kernelAccepted};
            std::printf("%-16s %8.2f %8.2f %8.2f %7.2f %6.3f %7.1f%s\n", row.name.c_str(), row.psnrBlurred,
                        row.psnrBlind, row.psnrKnown, row.errorRatio, row.similarity, row.seconds,
                        row.accepted ? "" : "  (kernel rejected)");
            std::fflush(stdout);
            rows.push_back(row);
        }
    }
    if (rows.empty()) return 1;
    Row mean{"average", 0, 0, 0, 0, 0, 0, true};
    int withinTwo = 0;
    int withinThree = 0;
    for (const Row& row : rows) {
        mean.psnrBlurred += row.psnrBlurred / rows.size();
        mean.psnrBlind += row.psnrBlind / rows.size();
        mean.psnrKnown += row.psnrKnown / rows.size();
        mean.errorRatio += row.errorRatio / rows.size();
        mean.similarity += row.similarity / rows.size();
        mean.seconds += row.seconds / rows.size();
        withinTwo += row.errorRatio <= 2.0;
        withinThree += row.errorRatio <= 3.0;
    }
    std::printf("%-16s %8.2f %8.2f %8.2f %7.2f %6.3f %7.1f\n", mean.name.c_str(), mean.psnrBlurred,
                mean.psnrBlind, mean.psnrKnown, mean.errorRatio, mean.similarity, mean.seconds);
    std::printf("error ratio <= 2: %d of %zu (%.0f%%)\n", withinTwo, rows.size(), 100.0 * withinTwo / rows.size());
    std::printf("error ratio <= 3: %d of %zu (%.0f%%)\n", withinThree, rows.size(),
                100.0 * withinThree / rows.size());
    return 0;
}
