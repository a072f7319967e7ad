/*
 * Makes small test pictures with known pixels and metadata, and reads such files back so that they
 * can be compared. writeSample draws the scene as a viewer should see it, turns the pixels against
 * the recorded orientation, lets Qt write the file and then has Exiv2 add the metadata, in that
 * order because Exiv2 edits an existing file. readFacts collects the metadata again, while the
 * remaining helpers compare JPEG quantisation tables, pixel values and sample depth. Without Exiv2
 * the pictures are stored upright and untagged, and readFacts returns a default Facts.
 */
#include "tests/picture/photo_samples.h"

#include <QBuffer>
#include <QColorSpace>
#include <QDir>
#include <QFile>
#include <QImageWriter>
#include <QTransform>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>

#if LUCENTO_HAVE_EXIV2
#include <exiv2/exiv2.hpp>
#endif

namespace photo_samples {

const char* const kMake = "TestCam";
const char* const kModel = "Model 7";
const char* const kTitle = "Harbour at dusk";

// A turned sample needs Exif or XMP to carry its orientation, otherwise its pixels would lie
// turned with nothing to say so. The orientation must also be one that storedFor handles.
const Sample kSamples[6] = {
    {Kind::JpegExifIcc, "camera.jpg", 6, false, 8, true, true, false, true},
    {Kind::Png16, "deep.png", 1, false, 16, true, false, false, false},
    {Kind::Tiff16Grey, "deep-grey.tiff", 1, true, 16, true, false, false, false},
    {Kind::Tiff16Colour, "deep-colour.tiff", 1, false, 16, false, false, false, false},
    {Kind::GreyJpeg, "grey.jpg", 3, true, 8, true, false, false, true},
    {Kind::PngXmp, "titled.png", 8, false, 8, false, false, true, false},
};

std::ostream& operator<<(std::ostream& os, const Sample& s) { return os << s.file; }

namespace {

// The upright picture: a smooth slope with a bright block near the top left
// and a darker one near the bottom right, so that every turn or mirror of
// it is told apart. Samples on a 16-bit scale; the 8-bit pictures take the
// upper byte.
quint16 level(int x, int y, int c, int width, int height) {
    // The fractional steps fill the low byte too, so 16-bit samples are not just widened 8-bit
    // values. At 64 x 48 the slope runs from 9000 at the first red sample to about 41622 at the
    // last blue one.
    double v = 9000 + 260.3 * x + 170.7 * y + 4100 * c;
    if (x >= width / 12 && x < width * 5 / 12 && y >= height / 10 && y < height * 4 / 10) v += 30000;
    if (x >= width * 7 / 12 && x < width * 11 / 12 && y >= height * 6 / 10 && y < height * 9 / 10) v -= 7000;
    // At the sizes writeSample uses, the sum stays within the 16-bit range; the clamp keeps the
    // cast valid if the size or the slope grows.
    return quint16(std::lround(std::min(65535.0, std::max(0.0, v))));
}

QImage drawUpright(int width, int height, bool grey, int bits) {
    const QImage::Format format = bits == 16 ? (grey ? QImage::Format_Grayscale16 : QImage::Format_RGBX64)
                                             : (grey ? QImage::Format_Grayscale8 : QImage::Format_RGB32);
    QImage picture(width, height, format);
    for (int y = 0; y < height; ++y) {
        uchar* line = picture.scanLine(y);
        for (int x = 0; x < width; ++x) {
            if (bits == 16 && grey) {
                reinterpret_cast<quint16*>(line)[x] = level(x, y, 0, width, height);
            } else if (bits == 16) {
                // RGBX64 holds four 16-bit samples per pixel, hence the step of 4.
                quint16* p = reinterpret_cast<quint16*>(line) + 4 * x;
                for (int c = 0; c < 3; ++c) p[c] = level(x, y, c, width, height);
                // The unused fourth sample must be opaque. As 65535 is 255 * 257, it also never
                // counts as detail in hasSixteenBitDetail.
                p[3] = 0xffff;
            } else if (grey) {
                line[x] = uchar(level(x, y, 0, width, height) >> 8);
            } else {
                reinterpret_cast<QRgb*>(line)[x] = qRgb(level(x, y, 0, width, height) >> 8,
                                                        level(x, y, 1, width, height) >> 8,
                                                        level(x, y, 2, width, height) >> 8);
            }
        }
    }
    return picture;
}

// The pixels to store so that a viewer honouring `orientation` shows
// `upright` (Qt's own turns; a quarter turn of 90 degrees is clockwise on
// screen).
QImage storedFor(const QImage& upright, int orientation) {
    // Each turn is the inverse of the viewer's: orientation 6 is shown turned 90 degrees
    // clockwise, so the pixels are stored turned 270. A half turn is its own inverse. Other values
    // store the picture unturned.
    switch (orientation) {
        case 3: return upright.mirrored(true, true);
        case 6: return upright.transformed(QTransform().rotate(270));
        case 8: return upright.transformed(QTransform().rotate(90));
        default: return upright;
    }
}

bool writeWithQt(const QImage& picture, const QString& path, const QByteArray& format, int quality = -1) {
    QImageWriter writer(path, format);
    if (quality > 0) writer.setQuality(quality);
    return writer.write(picture);
}

#if LUCENTO_HAVE_EXIV2
std::unique_ptr<Exiv2::Image> openFile(const QString& path) {
    // Throws when the file cannot be opened or recognised, so callers keep this inside their try
    // block. The release() passes ownership from Exiv2's own pointer type, which differs between
    // its releases, to a std::unique_ptr.
    auto image = Exiv2::ImageFactory::open(QFile::encodeName(path).toStdString());
    return std::unique_ptr<Exiv2::Image>(image.release());
}

bool addMetadata(const Sample& sample, const QString& path) {
    try {
        auto image = openFile(path);
        image->readMetadata();
        // A copy: the edits below reach the image only through setExifData.
        Exiv2::ExifData exif = image->exifData();
        if (sample.exif) {
            exif["Exif.Image.Make"] = std::string(kMake);
            exif["Exif.Image.Model"] = std::string(kModel);
            exif["Exif.Image.Software"] = std::string("Camera firmware 1.0");
            // An XMP sample records its orientation in the XMP packet instead, and orientation 1
            // is left untagged.
            if (sample.orientation != 1 && !sample.xmp) exif["Exif.Image.Orientation"] = uint16_t(sample.orientation);
        }
        if (sample.kind == Kind::JpegExifIcc) {
            // A thumbnail, as cameras leave one.
            QImage small(8, 6, QImage::Format_RGB32);
            small.fill(qRgb(200, 40, 40));
            QBuffer buffer;
            buffer.open(QIODevice::WriteOnly);
            QImageWriter(&buffer, "jpeg").write(small);
            // ExifThumb writes into the exif object it was given, so this must come before
            // setExifData.
            Exiv2::ExifThumb(exif).setJpegThumbnail(reinterpret_cast<const Exiv2::byte*>(buffer.data().constData()),
                                                    long(buffer.data().size()));
        }
        image->setExifData(exif);
        if (sample.xmp) {
            Exiv2::XmpData xmp;
            // dc:title is a text with language alternatives. The language prefix is also part of
            // the text Exiv2 gives back, so facts.xmpTitle is not kTitle alone.
            xmp["Xmp.dc.title"] = std::string("lang=\"x-default\" ") + kTitle;
            xmp["Xmp.tiff.Orientation"] = std::to_string(sample.orientation);
            image->setXmpData(xmp);
        }
        if (sample.icc) {
            const QByteArray icc = sampleProfile();
            Exiv2::DataBuf buf(reinterpret_cast<const Exiv2::byte*>(icc.constData()), long(icc.size()));
            image->setIccProfile(buf, false);
        }
        // Up to here the changes are in memory only; this call rewrites the file.
        image->writeMetadata();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}
#endif

}  // namespace

QByteArray sampleProfile() { return QColorSpace(QColorSpace::AdobeRgb).iccProfile(); }

// Returns the path, or an empty string when writing or tagging fails; after failed tagging the
// file Qt wrote stays in the folder. The picture to expect on screen goes to upright, even on
// failure.
QString writeSample(const Sample& sample, const QString& dir, QImage& upright) {
    const bool turned = sample.orientation >= 5;
    // Orientations from 5 up swap the sides: an upright 48 x 64 picture with orientation 6 is
    // stored as 64 x 48.
    upright = drawUpright(turned ? 48 : 64, turned ? 64 : 48, sample.grey, sample.bits);
    // Without Exiv2 no orientation can be recorded: the pixels are stored upright.
    const QImage stored = metadataReadable() ? storedFor(upright, sample.orientation) : upright;
    const QString path = QDir(dir).filePath(QString::fromLatin1(sample.file));
    const QByteArray format = sample.jpeg ? "jpeg" : QByteArray(sample.file).endsWith(".png") ? "png" : "tiff";
    if (!writeWithQt(stored, path, format, sample.jpeg ? 92 : -1)) return QString();
#if LUCENTO_HAVE_EXIV2
    if ((sample.exif || sample.xmp || sample.icc || sample.orientation != 1) && !addMetadata(sample, path))
        return QString();
#endif
    return path;
}

bool metadataReadable() {
#if LUCENTO_HAVE_EXIV2
    return true;
#else
    return false;
#endif
}

// A missing Exif text gives an empty string and a missing Exif number -1. If Exiv2 throws midway,
// readable is false but fields already filled keep their values, so check readable first.
Facts readFacts(const QString& path) {
    Facts facts;
#if LUCENTO_HAVE_EXIV2
    try {
        auto image = openFile(path);
        image->readMetadata();
        const Exiv2::ExifData& exif = image->exifData();
        const auto text = [&](const char* key) {
            const auto it = exif.findKey(Exiv2::ExifKey(key));
            return it == exif.end() ? QString() : QString::fromStdString(it->toString()).trimmed();
        };
        const auto number = [&](const char* key) {
            const auto it = exif.findKey(Exiv2::ExifKey(key));
            return it == exif.end() ? -1L : it->toLong();
        };
        facts.make = text("Exif.Image.Make");
        facts.model = text("Exif.Image.Model");
        facts.software = text("Exif.Image.Software");
        facts.orientation = number("Exif.Image.Orientation");
        facts.pixelX = number("Exif.Photo.PixelXDimension");
        facts.pixelY = number("Exif.Photo.PixelYDimension");
        facts.thumbnail = Exiv2::ExifThumbC(exif).copy().size_ > 0;
        const Exiv2::XmpData& xmp = image->xmpData();
        const auto title = xmp.findKey(Exiv2::XmpKey("Xmp.dc.title"));
        if (title != xmp.end()) facts.xmpTitle = QString::fromStdString(title->toString());
        const auto turn = xmp.findKey(Exiv2::XmpKey("Xmp.tiff.Orientation"));
        if (turn != xmp.end()) facts.xmpOrientation = turn->toLong();
        if (image->iccProfileDefined()) {
            const Exiv2::DataBuf* buf = image->iccProfile();
            facts.icc = QByteArray(reinterpret_cast<const char*>(buf->pData_), int(buf->size_));
        } else {
            // A profile may be present only as a TIFF tag; it is then taken from the Exif data.
            const auto tag = exif.findKey(Exiv2::ExifKey("Exif.Image.InterColorProfile"));
            if (tag != exif.end()) {
                // copy() writes size() bytes without checking the target, so the room must be made
                // first.
                facts.icc.resize(int(tag->size()));
                tag->copy(reinterpret_cast<Exiv2::byte*>(facts.icc.data()), Exiv2::bigEndian);
            }
        }
        facts.readable = true;
    } catch (const std::exception&) {
        facts.readable = false;
    }
#else
    Q_UNUSED(path);
#endif
    return facts;
}

// Joins the contents of the quantisation table segments in file order. Malformed input gives an
// empty array, as does a file without tables, so check for empty before comparing two results.
QByteArray jpegQuantTables(const QByteArray& file) {
    QByteArray tables;
    // char may be signed; without the cast 0xff would read as -1 and no marker would match.
    const auto byte = [&](int at) { return int(uchar(file[at])); };
    if (file.size() < 4 || byte(0) != 0xff || byte(1) != 0xd8) return tables;
    int at = 2;
    while (at + 4 <= file.size()) {
        if (byte(at) != 0xff) return QByteArray();
        const int marker = byte(at + 1);
        if (marker == 0xff) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0xda || marker == 0xd9) break;  // the scan or the end: no more tables
        // The length counts its own two bytes but not the marker. With a length of 67, 65 bytes
        // are taken from at + 4 and the next marker is 69 bytes on.
        const int length = (byte(at + 2) << 8) | byte(at + 3);
        // Keeps mid() inside the file and its count from going negative.
        if (length < 2 || at + 2 + length > file.size()) return QByteArray();
        if (marker == 0xdb) tables += file.mid(at + 4, length - 2);
        at += 2 + length;
    }
    return tables;
}

// Gives the tables Qt writes at this quality, as a reference for a file's own tables. Pass a
// picture of the same kind, since grey and colour JPEGs can differ in their number of tables.
QByteArray qtJpegQuantTables(const QImage& picture, int quality) {
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(quality);
    if (!writer.write(picture)) return QByteArray();
    return jpegQuantTables(buffer.data());
}

// Mean absolute difference of the colour samples, from 0 to 1. Different sizes give -1, which
// would pass a plain "less than" test, and both pictures must have pixels, as the sum is divided
// by their number.
double meanDifference(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return -1;
    // A common 16-bit format lets 8-bit and 16-bit pictures be compared: an 8-bit value v becomes
    // v * 257.
    const QImage x = a.convertToFormat(QImage::Format_RGBX64);
    const QImage y = b.convertToFormat(QImage::Format_RGBX64);
    double sum = 0;
    for (int row = 0; row < x.height(); ++row) {
        const quint16* p = reinterpret_cast<const quint16*>(x.constScanLine(row));
        const quint16* q = reinterpret_cast<const quint16*>(y.constScanLine(row));
        for (int i = 0; i < x.width(); ++i)
            for (int c = 0; c < 3; ++c) sum += std::abs(int(p[4 * i + c]) - int(q[4 * i + c])) / 65535.0;
    }
    return sum / (3.0 * x.width() * x.height());
}

bool hasSixteenBitDetail(const QImage& picture) {
    const int samples = picture.format() == QImage::Format_Grayscale16 ? 1 : 4;
    // Turns away 8-bit formats, such as RGB32 with depth 32 instead of 64, before the lines are
    // read as 16-bit samples.
    if (picture.depth() != 16 * samples) return false;
    for (int y = 0; y < picture.height(); ++y) {
        const quint16* line = reinterpret_cast<const quint16*>(picture.constScanLine(y));
        // Widened 8-bit values are multiples of 257: 35 becomes 8995, while a true 16-bit 9000
        // leaves 5. One such remainder is enough.
        for (int i = 0; i < picture.width() * samples; ++i)
            if (line[i] % 257 != 0) return true;
    }
    return false;
}

}  // namespace photo_samples
