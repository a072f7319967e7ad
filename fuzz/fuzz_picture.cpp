// Fuzz target: arbitrary bytes read as a picture file the way the program
// reads one (the picture library's header checks and decoding), converted to
// samples, checked with checkRun, and, when small, deblurred with a quick
// setting. Any crash, sanitizer report or broken promise (a refusal without
// a reason, output of another shape than the input, samples outside [0, 1])
// is a finding.

#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>

#include "deblur/pipeline.h"
#include "picture/picture.h"

namespace {

// Pictures whose header claims more pixels than this are not read: the
// library would decode them (they fit into memory), but slowly.
constexpr int64_t kMaxDecodedPixels = int64_t(2048) * 2048;
// Pictures up to this side are deblurred (all of them in 256 x 256 planes).
constexpr int kMaxRunSide = 48;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

bool claimsTooMuch(const QByteArray& bytes) {
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    const QSize claimed = QImageReader(&buffer).size();
    return claimed.isValid() && int64_t(claimed.width()) * claimed.height() > kMaxDecodedPixels;
}

}  // namespace

// The decoders' complaints about damaged files would flood the output.
static void dropMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Image plugins (JPEG, GIF, TIFF, ...) are found through the application.
    static QCoreApplication app(*argc, *argv);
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

    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size - 1));
    if (claimsTooMuch(bytes)) return 0;
    QImage picture;
    QString reason;
    if (!readPictureData(bytes, picture, reason)) {
        require(!reason.isEmpty() && picture.isNull());
        return 0;
    }
    if (int64_t(picture.width()) * picture.height() > kMaxDecodedPixels) return 0;

    const Image input = toImage(picture);
    require(input.width == picture.width() && input.height == picture.height());
    require(input.channels == pictureChannels(picture.format()));
    for (int64_t i = 0; i < input.sampleCount(); ++i) require(input.data[i] >= 0.0f && input.data[i] <= 1.0f);

    DeblurParams params;
    params.blurHeight = blur;
    params.blurWidth = blur;
    params.quality = 1;
    params.dering = dering;
    params.denoise = denoise;
    params.processor = Processor::Cpu;
    const std::optional<std::string> refusal = checkRun(input.height, input.width, input.channels, params);
    require(!refusal || !refusal->empty());
    if (refusal || input.width > kMaxRunSide || input.height > kMaxRunSide) return 0;

    const DeblurResult result = runDeblur(input, params);
    const Image& output = result.picture;
    const Image& kernel = result.kernel;
    require(output.width == input.width && output.height == input.height && output.channels == input.channels);
    for (int64_t i = 0; i < output.sampleCount(); ++i) require(output.data[i] >= 0.0f && output.data[i] <= 1.0f);
    require(kernel.width >= 3 && kernel.height >= 3 && kernel.width % 2 == 1 && kernel.height % 2 == 1);

    const QImage back = toQImage(output);
    require(back.size() == picture.size());
    return 0;
}
