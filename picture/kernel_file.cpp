/*
 * Loads a blur kernel from text or a picture and stores one in either form, with the name's suffix
 * alone choosing which. Reading gathers the samples in a local image and hands it over only once
 * kernel_text::normalise has accepted it, so a failed read leaves the caller's kernel as it was. A
 * picture is written relative to its largest sample; that loses the kernel's scale, which
 * normalising restores on the next read.
 */
#include "picture/kernel_file.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <algorithm>
#include <cmath>
#include <string>

#include "deblur/pipeline.h"
#include "picture/picture.h"

namespace {

constexpr double kFullScale16 = 65535.0;

// The samples of a grey picture on a 0..1 scale, 16-bit precision kept.
bool greyPictureToKernel(const QImage& picture, Image& kernel, QString& error) {
    // Judged by the pixels, not the format: an RGB picture passes when red, green and blue agree
    // in every pixel.
    if (!picture.allGray()) {
        error = QStringLiteral("a kernel picture must be grey");
        return false;
    }
    const QImage grey = picture.convertToFormat(QImage::Format_Grayscale16);
    Image out(grey.height(), grey.width(), 1);
    for (int y = 0; y < grey.height(); ++y) {
        const quint16* line = reinterpret_cast<const quint16*>(grey.constScanLine(y));
        for (int x = 0; x < grey.width(); ++x) out.at(x, y) = float(line[x] / kFullScale16);
    }
    kernel = std::move(out);
    return true;
}

// A 16-bit grey picture, the largest sample at 65535.
QImage kernelPicture(const Image& kernel) {
    float largest = 0.0f;
    for (int64_t i = 0; i < kernel.sampleCount(); ++i) largest = std::max(largest, kernel.data[i]);
    QImage picture(kernel.width, kernel.height, QImage::Format_Grayscale16);
    for (int y = 0; y < kernel.height; ++y) {
        quint16* line = reinterpret_cast<quint16*>(picture.scanLine(y));
        for (int x = 0; x < kernel.width; ++x) {
            // Samples 0.5 and 0.25 become 65535 and 32768 (32767.5 rounded). Negative samples are
            // cut to 0, which the text form would keep, and a kernel with no positive sample comes
            // out black instead of dividing by zero.
            const double scaled =
                largest > 0.0f ? std::max(0.0f, kernel.at(x, y)) / double(largest) * kFullScale16 : 0.0;
            line[x] = quint16(std::lround(scaled));
        }
    }
    return picture;
}

// A text kernel file is a few kilobytes; anything much larger is not one.
constexpr qint64 kMaxTextBytes = 4 << 20;

}  // namespace

// Only the part after the last dot counts: "a.b.TXT" is text, "a.txt.png" a picture.
bool isTextKernelName(const QString& path) {
    return QFileInfo(path).suffix().compare(QLatin1String("txt"), Qt::CaseInsensitive) == 0;
}

bool readKernelFile(const QString& path, Image& kernel, QString& error) {
    const QFileInfo info(path);
    if (!info.exists()) {
        error = QStringLiteral("no such file");
        return false;
    }
    if (!info.isFile() || !info.isReadable()) {
        error = QStringLiteral("cannot be read");
        return false;
    }
    constexpr int kMaxSide = blur_limits::kMaxSide;
    Image raw;
    std::string reason;
    if (isTextKernelName(path)) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            error = QStringLiteral("cannot be read");
            return false;
        }
        // Checked before readAll so that a huge file is not loaded; the actual rows and columns
        // are limited in parse.
        if (file.size() > kMaxTextBytes) {
            error = QStringLiteral("kernel larger than %1 x %1").arg(kMaxSide);
            return false;
        }
        const QByteArray text = file.readAll();
        if (!kernel_text::parse(text.toStdString(), raw, reason)) {
            error = QString::fromStdString(reason);
            return false;
        }
    } else {
        QImageReader reader(path);
        // The size comes from the file's header, so an oversized picture is refused before its
        // pixels are decoded. Some formats cannot tell it in advance, hence the second check after
        // reading.
        const QSize claimed = reader.size();
        if (claimed.isValid() && (claimed.width() > kMaxSide || claimed.height() > kMaxSide)) {
            error = QStringLiteral("kernel larger than %1 x %1").arg(kMaxSide);
            return false;
        }
        const QImage picture = reader.read();
        if (picture.isNull()) {
            error = QStringLiteral("not a kernel text file (.txt) nor a readable picture (%1)")
                        .arg(reader.errorString());
            return false;
        }
        if (picture.width() > kMaxSide || picture.height() > kMaxSide) {
            error = QStringLiteral("kernel larger than %1 x %1").arg(kMaxSide);
            return false;
        }
        if (!greyPictureToKernel(picture, raw, error)) return false;
    }
    // Even sides are refused here for both kinds of file, and so is an all-black picture, whose
    // sum is 0.
    if (!kernel_text::normalise(raw, reason)) {
        error = QString::fromStdString(reason);
        return false;
    }
    kernel = std::move(raw);
    return true;
}

bool writeKernelFile(const QString& path, const Image& kernel, QString& error) {
    SaveResult result;
    if (isTextKernelName(path)) {
        const std::string text = kernel_text::format(kernel);
        result = writeFileAtomic(path, [&](QIODevice& device, QString&) {
            return device.write(text.data(), qint64(text.size())) == qint64(text.size());
        });
    } else {
        SaveOptions options;
        // Set whatever the name's suffix is: PNG keeps 16-bit grey without loss, while a JPEG
        // would alter the samples.
        options.format = "png";
        result = writePictureAtomic(kernelPicture(kernel), path, options);
    }
    if (!result.saved()) error = result.reason;
    return result.saved();
}
