// Picture files: header checks, reading and the one way of writing.

#include "picture/picture.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QPixelFormat>
#include <QSaveFile>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Memory the system can give this process now (MemAvailable); 0 when unknown.
int64_t availableMemory() {
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line)) {
        if (line.compare(0, 13, "MemAvailable:") != 0) continue;
        std::istringstream fields(line.substr(13));
        int64_t kib = 0;
        if (fields >> kib && kib > 0) return kib * 1024;
    }
    return 0;
}

// Refuses a claimed size whose decoded pixels could not be held: a QImage
// holds at most INT_MAX bytes, and the decoder reserves them all at once.
bool decodedSizeFits(const QSize& size, QImage::Format format, QString& reason) {
    if (!size.isValid()) return true;
    // Decoders work in 32 bits per pixel at least; deep formats take more.
    const int bits = format == QImage::Format_Invalid ? 32 : QImage::toPixelFormat(format).bitsPerPixel();
    const int64_t bytes = int64_t(size.width()) * size.height() * std::max(4, bits / 8);
    if (bytes > INT_MAX) {
        reason = QStringLiteral("picture of %1 x %2 pixels is too large to be read (more than 2 GB decoded)")
                     .arg(size.width())
                     .arg(size.height());
        return false;
    }
    const int64_t available = availableMemory();
    if (available > 0 && bytes > available) {
        reason = QStringLiteral("picture of %1 x %2 pixels is too large for the available memory")
                     .arg(size.width())
                     .arg(size.height());
        return false;
    }
    return true;
}

bool checkFile(const QString& path, QString& reason) {
    const QFileInfo info(path);
    if (!info.exists()) {
        reason = QStringLiteral("no such file");
        return false;
    }
    if (info.isDir()) {
        reason = QStringLiteral("is a folder, not a picture");
        return false;
    }
    if (!info.isReadable()) {
        reason = QStringLiteral("cannot be read (permission denied)");
        return false;
    }
    return true;
}

}  // namespace

namespace {

// The header checks on an open reader.
bool probeReader(QImageReader& reader, PictureInfo& info, QString& reason) {
    if (!reader.canRead()) {
        reason = QStringLiteral("not a picture this program can read");
        return false;
    }
    const QSize size = reader.size();
    // Qt's JPEG reader answers the format of a damaged header with an
    // uninitialised value; a header that gave no size is not asked.
    const QImage::Format format = size.isValid() ? reader.imageFormat() : QImage::Format_Invalid;
    if (!decodedSizeFits(size, format, reason)) return false;
    info = PictureInfo();
    if (size.isValid()) {
        info.width = size.width();
        info.height = size.height();
    }
    info.format = format;
    info.channels = pictureChannels(format);
    info.fileFormat = reader.format();
    return true;
}

// Decodes after the header checks; the pixels as stored unless the reader
// was told to turn them.
bool readFromReader(QImageReader& reader, QImage& picture, QString& reason) {
    PictureInfo info;
    if (!probeReader(reader, info, reason)) return false;
    QImage read = reader.read();
    if (read.isNull()) {
        reason = QStringLiteral("cannot be read as a picture: %1").arg(reader.errorString());
        return false;
    }
    // A colour palette: a colour picture, so that the format alone tells.
    if (pictureChannels(read) != pictureChannels(read.format())) {
        read = read.convertToFormat(QImage::Format_ARGB32);
        if (read.isNull()) {
            reason = QStringLiteral("cannot be read as a picture: not enough memory");
            return false;
        }
    }
    picture = std::move(read);
    return true;
}

}  // namespace

bool probePicture(const QString& path, PictureInfo& info, QString& reason) {
    if (!checkFile(path, reason)) return false;
    QImageReader reader(path);
    return probeReader(reader, info, reason);
}

bool readPicture(const QString& path, QImage& picture, QString& reason, PhotoMetadata* metadata) {
    if (!checkFile(path, reason)) return false;
    QImageReader reader(path);
    // Turned here by the same rule for every format, not by Qt.
    reader.setAutoTransform(false);
    QImage stored;
    if (!readFromReader(reader, stored, reason)) return false;
    PhotoMetadata meta = readPhotoMetadata(path, stored);
    QImage upright = applyOrientation(stored, meta.orientation);
    if (upright.isNull()) {
        reason = QStringLiteral("cannot be read as a picture: not enough memory");
        return false;
    }
    picture = std::move(upright);
    if (metadata) *metadata = std::move(meta);
    return true;
}

bool readPictureData(const QByteArray& bytes, QImage& picture, QString& reason) {
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly)) {
        reason = QStringLiteral("cannot be read");
        return false;
    }
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    return readFromReader(reader, picture, reason);
}

QByteArray pictureFormatForName(const QString& path) {
    return QFileInfo(path).suffix().toLower().toLatin1();
}

bool canWritePictureFormat(const QByteArray& format) {
    return !format.isEmpty() && QImageWriter::supportedImageFormats().contains(format.toLower());
}

SaveResult writeFileAtomic(const QString& path, const ContentWriter& write, bool replaceExisting) {
    SaveResult result;
    if (!replaceExisting && QFileInfo::exists(path)) {
        result.outcome = SaveOutcome::Exists;
        result.reason = QStringLiteral("already exists");
        return result;
    }
    QSaveFile atomic(path);
    QSaveFile direct(path);
    QSaveFile* file = &atomic;
    if (!atomic.open(QIODevice::WriteOnly)) {
        // No new file can be made in the folder: an existing writable target
        // is written in place.
        const QFileInfo target(path);
        direct.setDirectWriteFallback(true);
        if (target.isFile() && target.isWritable() && direct.open(QIODevice::WriteOnly)) {
            file = &direct;
            result.inPlace = true;
        } else {
            result.outcome = SaveOutcome::NotOpened;
            result.reason = atomic.errorString();
            return result;
        }
    }
    QString reason;
    if (!write(*file, reason)) {
        file->cancelWriting();
        result.outcome = SaveOutcome::NotWritten;
        result.reason = reason.isEmpty() ? file->errorString() : reason;
        return result;
    }
    if (!replaceExisting && !result.inPlace && QFileInfo::exists(path)) {
        file->cancelWriting();
        result.outcome = SaveOutcome::Exists;
        result.reason = QStringLiteral("appeared while the file was being written");
        return result;
    }
    // Qt 5's commit() does not notice when the last buffered write fails (a
    // full disk): flush first, so that the target is only replaced by a
    // complete file. Without a commit the temporary file is discarded.
    if (!file->flush() || !file->commit()) {
        result.outcome = SaveOutcome::NotWritten;
        result.reason = file->errorString();
        return result;
    }
    result.outcome = SaveOutcome::Saved;
    return result;
}

namespace {

// Formats whose writers keep 16 bits per sample.
bool holdsSixteenBits(const QByteArray& format) {
    return format == "png" || format == "tif" || format == "tiff";
}

// The picture as the encoder of `format` is to get it: 8 bits where the
// format holds no more (Qt's writers do not all convert deep pictures
// themselves), and, with metadata to copy, no colour space of its own: the
// profile is then written from the source's bytes, not Qt's.
QImage encoderPicture(const QImage& picture, const QByteArray& format, const SaveOptions& options) {
    QImage out = picture;
    if (pictureBitsPerSample(out.format()) > 8 && !holdsSixteenBits(format)) {
        if (out.format() == QImage::Format_Grayscale16)
            out = out.convertToFormat(QImage::Format_Grayscale8);
        else
            out = out.convertToFormat(out.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    }
    if (options.metadata && out.colorSpace().isValid()) out.setColorSpace(QColorSpace());
    if (options.metadata && !metadataSupported() && !options.metadata->iccProfile.isEmpty() &&
        pictureChannels(out) == 3) {
        // Without the metadata library Qt writes the profile where it can
        // (PNG, JPEG), when it understands it.
        const QColorSpace space = QColorSpace::fromIccProfile(options.metadata->iccProfile);
        if (space.isValid()) out.setColorSpace(space);
    }
    return out;
}

bool encodePicture(const QImage& picture, const QByteArray& format, const SaveOptions& options,
                   QIODevice& device, QString& reason) {
    QImageWriter writer(&device, format);
    if (format == "jpeg" || format == "jpg" || format == "webp") writer.setQuality(qBound(1, options.quality, 100));
    if (format == "jpeg" || format == "jpg") writer.setOptimizedWrite(true);
    if (writer.write(picture)) return true;
    reason = writer.errorString();
    return false;
}

}  // namespace

SaveResult writePictureAtomic(const QImage& picture, const QString& path, const SaveOptions& options) {
    const QByteArray format = options.format.isEmpty() ? pictureFormatForName(path) : options.format.toLower();
    if (!canWritePictureFormat(format)) {
        SaveResult result;
        result.outcome = SaveOutcome::UnknownFormat;
        result.reason = format.isEmpty()
                            ? QStringLiteral("has no suffix to tell the picture format (.png, .jpg, ...)")
                            : QStringLiteral("cannot write pictures of type '%1'").arg(QString::fromLatin1(format));
        return result;
    }
    const QImage encoded = encoderPicture(picture, format, options);
    if (!options.metadata) {
        return writeFileAtomic(
            path, [&](QIODevice& device, QString& reason) { return encodePicture(encoded, format, options, device, reason); },
            options.replaceExisting);
    }
    // With metadata the file is put together in memory, so that the target
    // is only ever replaced by the whole file, metadata included.
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QString reason;
    if (!encodePicture(encoded, format, options, buffer, reason)) {
        SaveResult result;
        result.outcome = SaveOutcome::NotWritten;
        result.reason = reason;
        return result;
    }
    buffer.close();
    QByteArray file = buffer.buffer();
    buffer.setData(QByteArray());
    QStringList warnings = options.metadata->warnings;
    // A photo with nothing to carry gets nothing, and no word about formats
    // without room for metadata. (Without the library nothing is known of
    // the photo's metadata; writePhotoMetadata says that no copy is made.)
    const PhotoMetadata& meta = *options.metadata;
    const bool anything = meta.store || !meta.iccProfile.isEmpty() || !metadataSupported();
    if (anything) writePhotoMetadata(file, meta, encoded.size(), warnings);
    SaveResult result = writeFileAtomic(
        path,
        [&](QIODevice& device, QString&) { return device.write(file) == file.size(); },
        options.replaceExisting);
    if (result.saved()) {
        warnings.removeDuplicates();
        result.warnings = warnings;
    }
    return result;
}
