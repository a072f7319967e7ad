// Picture files: header checks, reading and the one way of writing.

#include "picture/picture.h"

#include <QBuffer>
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

// Decodes after the header checks.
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

bool readPicture(const QString& path, QImage& picture, QString& reason) {
    if (!checkFile(path, reason)) return false;
    QImageReader reader(path);
    return readFromReader(reader, picture, reason);
}

bool readPictureData(const QByteArray& bytes, QImage& picture, QString& reason) {
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly)) {
        reason = QStringLiteral("cannot be read");
        return false;
    }
    QImageReader reader(&buffer);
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
    const auto encode = [&](QIODevice& device, QString& reason) {
        QImageWriter writer(&device, format);
        if (writer.write(picture)) return true;
        reason = writer.errorString();
        return false;
    };
    return writeFileAtomic(path, encode, options.replaceExisting);
}
