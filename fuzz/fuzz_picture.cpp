// Fuzz target: arbitrary bytes read as a picture file the way the program
// reads one, converted to samples, checked against the estimator's size rule
// and the memory limit, and, when small, deblurred with a quick setting.
// Any crash, sanitizer report or broken promise of the pipeline (output of
// the input's shape, samples in [0, 1]) is a finding.

#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/convert/image_convert.h"
#include "deblur/kernel_estimator.h"
#include "deblur/pipeline.h"
#include "deblur/run_limits.h"
#include "deblur/trace.h"

namespace {

// Decoded pictures larger than this are not even converted: the program
// refuses them by their header before decoding (see the size check below).
constexpr int64_t kMaxDecodedPixels = int64_t(2048) * 2048;
// Pictures up to this side are deblurred (all of them in 256 x 256 planes).
constexpr int kMaxRunSide = 48;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

// The decoders' complaints about damaged files would flood the output.
static void dropMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Image plugins (JPEG, GIF, TIFF, ...) are found through the application.
    static QCoreApplication app(*argc, *argv);
    setTraceEnabled(false);
    qInstallMessageHandler(dropMessage);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 1 << 20) return 0;
    // The last byte chooses the run: blur 3 or 5, ringing reduction, and in
    // one case of four the noise reduction (three times slower).
    const uint8_t choice = data[size - 1];
    const int blur = (choice & 1) ? 5 : 3;
    const bool dering = choice & 2;
    const bool denoise = (choice & 12) == 12;

    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size - 1));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // As the program does: look at the header's size before decoding.
    const QSize claimed = reader.size();
    if (claimed.isValid() && int64_t(claimed.width()) * claimed.height() > kMaxDecodedPixels) return 0;
    QImage picture;
    if (!picture.loadFromData(bytes)) return 0;
    if (int64_t(picture.width()) * picture.height() > kMaxDecodedPixels) return 0;

    const Image input = toImage(picture);
    require(input.width == picture.width() && input.height == picture.height());
    require(input.channels == (picture.format() == QImage::Format_Indexed8 ? 1 : 3));
    for (int64_t i = 0; i < input.sampleCount(); ++i) require(input.data[i] >= 0.0f && input.data[i] <= 1.0f);

    const bool estimable = KernelEstimator::canEstimate(input.height, input.width, blur, blur);
    std::string message;
    const bool fits = runFitsInMemory(input.height, input.width, input.channels, blur, blur, denoise, message);
    require(fits || !message.empty());
    if (!estimable || !fits || input.width > kMaxRunSide || input.height > kMaxRunSide) return 0;

    DeblurParams params;
    params.blurHeight = blur;
    params.blurWidth = blur;
    params.quality = 1;
    params.dering = dering;
    params.denoise = denoise;
    params.processor = Processor::Cpu;
    std::atomic<int> progress{0};
    Image output;
    Image kernel;
    runDeblur(input, params, progress, output, kernel);

    require(output.width == input.width && output.height == input.height && output.channels == input.channels);
    for (int64_t i = 0; i < output.sampleCount(); ++i) require(output.data[i] >= 0.0f && output.data[i] <= 1.0f);
    require(kernel.width >= 3 && kernel.height >= 3 && kernel.width % 2 == 1 && kernel.height % 2 == 1);

    QImage back = toQImage(output);
    require(back.size() == picture.size());
    return 0;
}
