#include "picture/metadata.h"

#include "picture/photo_profile.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QImageIOHandler>
#include <QImageReader>
#include <QSaveFile>
#include <QTransform>

#include <cstdint>
#include <cstring>
#include <exception>

#if LUCENTO_HAVE_EXIV2
#include <exiv2/exiv2.hpp>
#include <exiv2/webpimage.hpp>

#include <mutex>
#endif

#if LUCENTO_HAVE_EXIV2
struct PhotoMetadataStore {
    Exiv2::ExifData exif;
    Exiv2::IptcData iptc;
    Exiv2::XmpData xmp;
};
#else
struct PhotoMetadataStore {};
#endif

namespace {

const char* const kSoftware = "Lucento";

// An ICC profile starts with a 128-byte header and a tag count. A profile of
// more than 16 MB would not fit a JPEG (255 segments of 64 KB) and no real
// one comes close; larger ones are damaged or hostile.
constexpr int kIccHeaderBytes = 132;
constexpr int kMaxIccBytes = 16 * 1024 * 1024;

uint32_t bigEndian32(const QByteArray& bytes, int at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData()) + at;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Empty when `icc` looks like a whole profile, otherwise why it does not.
QString iccProblem(const QByteArray& icc) {
    if (icc.size() > kMaxIccBytes) return QStringLiteral("it is larger than 16 MB");
    if (icc.size() < kIccHeaderBytes) return QStringLiteral("it is shorter than a profile header");
    if (bigEndian32(icc, 0) != uint32_t(icc.size()))
        return QStringLiteral("its header gives %1 bytes, the file holds %2").arg(bigEndian32(icc, 0)).arg(icc.size());
    if (icc.mid(36, 4) != "acsp") return QStringLiteral("its header has no profile signature");
    return QString();
}

// Qt's name for the stored-pixel transformation, as an EXIF orientation.
int exifOrientation(QImageIOHandler::Transformations t) {
    switch (int(t)) {
        case QImageIOHandler::TransformationMirror: return 2;
        case QImageIOHandler::TransformationRotate180: return 3;
        case QImageIOHandler::TransformationFlip: return 4;
        case QImageIOHandler::TransformationFlipAndRotate90: return 5;
        case QImageIOHandler::TransformationRotate90: return 6;
        case QImageIOHandler::TransformationMirrorAndRotate90: return 7;
        case QImageIOHandler::TransformationRotate270: return 8;
        default: return 1;
    }
}

// What Qt finds without the metadata library: the orientation where Qt's
// decoder reads one (JPEG, TIFF) and the colour profile when Qt understands
// it, which needs the pixels decoded.
// `decoded`, when given, is the file's picture already read, so that it is
// not decoded a second time.
void readThroughQt(const QString& path, PhotoMetadata& meta, bool wantOrientation, bool wantIcc,
                   const QImage* decoded) {
    QImageReader reader(path);
    reader.setAutoTransform(false);
    if (wantOrientation && reader.canRead()) meta.orientation = exifOrientation(reader.transformation());
    if (!wantIcc) return;
    const QImage image = decoded ? *decoded : reader.read();
    if (!image.isNull() && image.colorSpace().isValid()) meta.iccProfile = image.colorSpace().iccProfile();
}

#if LUCENTO_HAVE_EXIV2

// Exiv2 reports what it skips while parsing through one global handler; the
// messages of the call in progress on this thread are collected here, a few
// at most so that a damaged file cannot fill the list.
constexpr int kMaxLibraryMessages = 8;
thread_local QStringList* libraryMessages = nullptr;
thread_local int libraryMessageCount = 0;

// The colour space of the data the profile describes ("RGB ", "GRAY", "CMYK", ...).
QByteArray iccDataColourSpace(const QByteArray& icc) { return icc.mid(16, 4); }

void collectLibraryMessage(int level, const char* text) {
    if (level < Exiv2::LogMsg::warn || !libraryMessages || libraryMessageCount >= kMaxLibraryMessages) return;
    QString message = QString::fromUtf8(text).trimmed();
    if (message.isEmpty()) return;
    message[0] = message[0].toUpper();
    if (!message.endsWith(QLatin1Char('.'))) message += QLatin1Char('.');
    libraryMessages->append(QStringLiteral("Metadata: %1").arg(message));
    ++libraryMessageCount;
}

// Exiv2's global set-up (its message handler and the XMP toolkit) is not
// safe to do from two threads at once; do it once.
void initialiseLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::warn);
        Exiv2::LogMsg::setHandler(collectLibraryMessage);
        Exiv2::XmpParser::initialize();
    });
}

// Routes the library's messages into `warnings` for the lifetime of the guard.
class LibraryMessages {
public:
    explicit LibraryMessages(QStringList& warnings) : previous_(libraryMessages), previousCount_(libraryMessageCount) {
        libraryMessages = &warnings;
        libraryMessageCount = 0;
    }
    ~LibraryMessages() {
        libraryMessages = previous_;
        libraryMessageCount = previousCount_;
    }
    LibraryMessages(const LibraryMessages&) = delete;
    LibraryMessages& operator=(const LibraryMessages&) = delete;

private:
    QStringList* previous_;
    int previousCount_;
};

std::string encodedPath(const QString& path) { return QFile::encodeName(path).toStdString(); }

QString libraryError(const std::exception& e) { return QString::fromUtf8(e.what()).trimmed(); }

QString formatName(int type) {
    switch (type) {
        case Exiv2::ImageType::jpeg: return QStringLiteral("JPEG");
        case Exiv2::ImageType::png: return QStringLiteral("PNG");
        case Exiv2::ImageType::tiff: return QStringLiteral("TIFF");
        case Exiv2::ImageType::webp: return QStringLiteral("WebP");
        case Exiv2::ImageType::bmp: return QStringLiteral("BMP");
        case Exiv2::ImageType::gif: return QStringLiteral("GIF");
        default: return QStringLiteral("this format");
    }
}

bool canWrite(int type, Exiv2::MetadataId what) {
    return (Exiv2::ImageFactory::checkMode(type, what) & Exiv2::amWrite) != 0;
}

// The orientation tag's value, 1 when it is absent or out of range.
int readOrientation(const Exiv2::ExifData& exif, const Exiv2::XmpData& xmp, QStringList& warnings) {
    long value = 1;
    QString where;
    const auto e = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
    const auto x = xmp.findKey(Exiv2::XmpKey("Xmp.tiff.Orientation"));
    if (e != exif.end()) {
        const Exiv2::TypeId type = e->typeId();
        const bool integer = type == Exiv2::unsignedShort || type == Exiv2::unsignedLong ||
                             type == Exiv2::unsignedByte || type == Exiv2::signedShort || type == Exiv2::signedLong;
        if (e->count() != 1 || !integer) {
            warnings << QStringLiteral("The EXIF orientation is not a single number; the picture is used as stored.");
            return 1;
        }
        value = e->toLong();
        where = QStringLiteral("EXIF");
    } else if (x != xmp.end()) {
        value = x->toLong();
        where = QStringLiteral("XMP");
        if (!x->value().ok()) {
            warnings << QStringLiteral("The XMP orientation is not a number; the picture is used as stored.");
            return 1;
        }
    }
    if (value < 1 || value > 8) {
        warnings << QStringLiteral("The %1 orientation %2 is not one of 1 to 8; the picture is used as stored.")
                        .arg(where)
                        .arg(value);
        return 1;
    }
    return int(value);
}

void readThroughLibrary(const QString& path, PhotoMetadata& meta, bool& gotOrientation, bool& gotIcc) {
    initialiseLibrary();
    LibraryMessages messages(meta.warnings);
    std::unique_ptr<Exiv2::Image> image;
    try {
        image.reset(Exiv2::ImageFactory::open(encodedPath(path)).release());
    } catch (const std::exception&) {
        // Not a format the library knows (or unreadable): Qt may still read it.
        return;
    }
    // A damaged block makes the library give up part way; what it had read
    // by then is kept.
    bool complete = true;
    try {
        image->readMetadata();
    } catch (const std::exception& e) {
        complete = false;
        const QString why = libraryError(e);
        if (why.contains(QLatin1String("ICC"))) {
            meta.warnings << QStringLiteral("The colour profile is damaged (%1); it is not copied.").arg(why);
            gotIcc = true;
        } else {
            meta.warnings << QStringLiteral("The metadata could not be read completely (%1); what could be read "
                                            "is copied.").arg(why);
        }
    }
    try {
        auto store = std::make_shared<PhotoMetadataStore>();
        store->exif = image->exifData();
        store->iptc = image->iptcData();
        store->xmp = image->xmpData();
        meta.orientation = readOrientation(store->exif, store->xmp, meta.warnings);
        gotOrientation = true;

        QByteArray icc;
        if (complete && image->iccProfileDefined()) {
            const Exiv2::DataBuf* buf = image->iccProfile();
            icc = QByteArray(reinterpret_cast<const char*>(buf->pData_), int(buf->size_));
        } else {
            const auto tag = store->exif.findKey(Exiv2::ExifKey("Exif.Image.InterColorProfile"));
            if (tag != store->exif.end() && tag->size() > 0) {
                icc.resize(int(tag->size()));
                tag->copy(reinterpret_cast<Exiv2::byte*>(icc.data()), Exiv2::bigEndian);
            }
        }
        if (icc.isEmpty() && complete && image->imageType() == Exiv2::ImageType::png && pngHasProfileChunk(path))
            meta.warnings << QStringLiteral("The colour profile could not be unpacked; it is not copied.");
        if (!icc.isEmpty()) {
            const QString problem = iccProblem(icc);
            if (problem.isEmpty())
                meta.iccProfile = icc;
            else
                meta.warnings << QStringLiteral("The colour profile is damaged (%1); it is not copied.").arg(problem);
        }
        if (complete) gotIcc = true;
        if (!store->exif.empty() || !store->iptc.empty() || !store->xmp.empty()) meta.store = std::move(store);
    } catch (const std::exception& e) {
        meta.warnings << QStringLiteral("The metadata could not be read (%1); it is not copied.").arg(libraryError(e));
    }
}

// Tags that describe how the source file stored its pixels (or point into
// it), the ones we set ourselves, and the ones carried some other way.
bool isSourceOnlyTag(const Exiv2::Exifdatum& d) {
    const std::string group = d.groupName();
    if (group == "Thumbnail" || group.rfind("SubImage", 0) == 0 || group.rfind("SubThumb", 0) == 0 ||
        (group.size() == 6 && group.rfind("Image", 0) == 0 && group[5] >= '2' && group[5] <= '9') ||
        group.find("Preview") != std::string::npos || group.find("Thumb") != std::string::npos)
        return true;
    if (group == "Image") {
        switch (d.tag()) {
            case 0x00fe:  // NewSubfileType
            case 0x00ff:  // SubfileType
            case 0x0100:  // ImageWidth
            case 0x0101:  // ImageLength
            case 0x0102:  // BitsPerSample
            case 0x0103:  // Compression
            case 0x0106:  // PhotometricInterpretation
            case 0x0107:  // Threshholding
            case 0x010a:  // FillOrder
            case 0x0111:  // StripOffsets
            case 0x0112:  // Orientation
            case 0x0115:  // SamplesPerPixel
            case 0x0116:  // RowsPerStrip
            case 0x0117:  // StripByteCounts
            case 0x0118:  // MinSampleValue
            case 0x0119:  // MaxSampleValue
            case 0x011c:  // PlanarConfiguration
            case 0x012d:  // TransferFunction
            case 0x0131:  // Software
            case 0x013d:  // Predictor
            case 0x0140:  // ColorMap
            case 0x0142:  // TileWidth
            case 0x0143:  // TileLength
            case 0x0144:  // TileOffsets
            case 0x0145:  // TileByteCounts
            case 0x014a:  // SubIFDs
            case 0x0152:  // ExtraSamples
            case 0x0153:  // SampleFormat
            case 0x0154:  // SMinSampleValue
            case 0x0155:  // SMaxSampleValue
            case 0x0200:  // JPEGProc
            case 0x0201:  // JPEGInterchangeFormat
            case 0x0202:  // JPEGInterchangeFormatLength
            case 0x0211:  // YCbCrCoefficients
            case 0x0212:  // YCbCrSubSampling
            case 0x0213:  // YCbCrPositioning
            case 0x02bc:  // XMLPacket: the XMP is copied as XMP
            case 0x83bb:  // IPTCNAA: the IPTC is copied as IPTC
            case 0x8649:  // ImageResources: Photoshop's block, may hold a thumbnail
            case 0x8769:  // ExifTag: offsets are laid out anew
            case 0x8773:  // InterColorProfile: the profile is written on its own
            case 0x8825:  // GPSTag
                return true;
            default: return false;
        }
    }
    if (group == "Photo") {
        switch (d.tag()) {
            case 0x9102:  // CompressedBitsPerPixel: the camera's, not ours
            case 0xa002:  // PixelXDimension
            case 0xa003:  // PixelYDimension
            case 0xa005:  // InteroperabilityTag
                return true;
            default: return false;
        }
    }
    return false;
}

// The written file's pixels are grey (one channel) rather than colour.
bool writtenGrey(const QByteArray& file) {
    QBuffer buffer;
    buffer.setData(file);
    if (!buffer.open(QIODevice::ReadOnly)) return false;
    QImageReader reader(&buffer);
    switch (reader.imageFormat()) {
        case QImage::Format_Grayscale8:
        case QImage::Format_Grayscale16:
        case QImage::Format_Alpha8:
        case QImage::Format_Mono:
        case QImage::Format_MonoLSB: return true;
        default: return false;
    }
}

void eraseXmpKeysStartingWith(Exiv2::XmpData& xmp, const std::string& prefix) {
    for (auto it = xmp.begin(); it != xmp.end();) {
        if (it->key().rfind(prefix, 0) == 0)
            it = xmp.erase(it);
        else
            ++it;
    }
}

void setXmpIfPresent(Exiv2::XmpData& xmp, const char* key, long value) {
    const auto it = xmp.findKey(Exiv2::XmpKey(key));
    if (it != xmp.end()) it->setValue(std::to_string(value));
}

// Puts the profile into the PNG or WebP file held in `file`, which stays as
// it is when its layout is not understood.
bool writeProfileChunk(QByteArray& file, int type, const QByteArray& profile) {
    const QByteArray rewritten =
        type == Exiv2::ImageType::png ? pngWithProfile(file, profile) : webpWithProfile(file, profile);
    if (rewritten.isEmpty()) return false;
    file = rewritten;
    return true;
}

// The library's view of a file held in memory; it works on its own copy.
std::unique_ptr<Exiv2::Image> openBytes(const QByteArray& file) {
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(file.constData()), long(file.size()));
    return std::unique_ptr<Exiv2::Image>(image.release());
}

// The whole file as the library holds it after writing.
QByteArray bytesOf(Exiv2::Image& image) {
    Exiv2::BasicIo& io = image.io();
    if (io.open() != 0) throw Exiv2::Error(Exiv2::kerDataSourceOpenFailed, io.path(), "");
    const long size = long(io.size());
    Exiv2::DataBuf buf = io.read(size);
    io.close();
    if (buf.size_ != size) throw Exiv2::Error(Exiv2::kerInputDataReadFailed);
    return QByteArray(reinterpret_cast<const char*>(buf.pData_), int(buf.size_));
}

// A maker's notes or large tags can make the EXIF too big for a JPEG segment
// (64 KB); the second attempt leaves them out. The library drops single tags
// that are too big itself; many smaller ones make it fail.
constexpr long kLeanTagBytes = 1024;

bool leftOutWhenLean(const Exiv2::Exifdatum& d) {
    const std::string group = d.groupName();
    return d.size() > kLeanTagBytes || Exiv2::ExifTags::isMakerGroup(group) || group == "MakerNote" ||
           d.key() == "Exif.Photo.MakerNote";
}

// Puts the metadata into `image` (not yet written). Returns true when the
// profile is to be written into the file's chunks afterwards.
bool putMetadata(Exiv2::Image& image, const PhotoMetadata& meta, QSize written, bool grey, bool lean,
                 QStringList& warnings) {
    const int type = image.imageType();
    const QString format = formatName(type);
    const PhotoMetadataStore* source = meta.store.get();
    const bool iccByChunks = type == Exiv2::ImageType::png || type == Exiv2::ImageType::webp;
    // The library's table of what it can write leaves the profile out; it
    // writes a JPEG's itself, a TIFF's is a tag of the first directory, and
    // PNG's and WebP's are written here after the library is done.
    const bool iccOk = type == Exiv2::ImageType::jpeg || type == Exiv2::ImageType::tiff || iccByChunks;

    // What the picture writer put there (a TIFF's own structure) stays; the
    // source's metadata goes on top of it.
    image.readMetadata();

    if (canWrite(type, Exiv2::mdExif)) {
        Exiv2::ExifData exif = image.exifData();
        if (source) {
            for (const Exiv2::Exifdatum& d : source->exif) {
                if (isSourceOnlyTag(d) || (lean && leftOutWhenLean(d))) continue;
                exif[d.key()] = d.value();
            }
        }
        // The source's thumbnail was left out above; drop any the written file has.
        Exiv2::ExifThumb(exif).erase();
        if (type != Exiv2::ImageType::tiff) {
            for (const char* key : {"Exif.Image.ImageWidth", "Exif.Image.ImageLength"}) {
                const auto it = exif.findKey(Exiv2::ExifKey(key));
                if (it != exif.end()) exif.erase(it);
            }
        }
        exif["Exif.Image.Orientation"] = uint16_t(1);
        exif["Exif.Image.Software"] = std::string(kSoftware);
        exif["Exif.Photo.PixelXDimension"] = uint32_t(written.width());
        exif["Exif.Photo.PixelYDimension"] = uint32_t(written.height());
        image.setExifData(exif);
    } else if (source && !source->exif.empty()) {
        warnings << QStringLiteral("EXIF not copied: %1 files cannot hold it.").arg(format);
    }

    if (source && !source->iptc.empty()) {
        if (canWrite(type, Exiv2::mdIptc))
            image.setIptcData(source->iptc);
        else
            warnings << QStringLiteral("IPTC not copied: %1 files cannot hold it.").arg(format);
    }

    if (source && !source->xmp.empty()) {
        if (canWrite(type, Exiv2::mdXmp)) {
            Exiv2::XmpData xmp = source->xmp;
            eraseXmpKeysStartingWith(xmp, "Xmp.xmp.Thumbnails");
            setXmpIfPresent(xmp, "Xmp.tiff.Orientation", 1);
            setXmpIfPresent(xmp, "Xmp.tiff.ImageWidth", written.width());
            setXmpIfPresent(xmp, "Xmp.tiff.ImageLength", written.height());
            setXmpIfPresent(xmp, "Xmp.exif.PixelXDimension", written.width());
            setXmpIfPresent(xmp, "Xmp.exif.PixelYDimension", written.height());
            xmp["Xmp.xmp.CreatorTool"] = kSoftware;
            image.setXmpData(xmp);
        } else {
            warnings << QStringLiteral("XMP not copied: %1 files cannot hold it.").arg(format);
        }
    }

    bool profileByChunks = false;
    if (!meta.iccProfile.isEmpty()) {
        const QByteArray space = iccDataColourSpace(meta.iccProfile);
        if (!iccOk) {
            warnings << QStringLiteral("Colour profile not copied: %1 files cannot hold it.").arg(format);
        } else if ((grey && space != "GRAY") || (!grey && space != "RGB ")) {
            warnings << QStringLiteral("Colour profile not copied: it describes %1 data and the result is %2.")
                            .arg(QString::fromLatin1(space).trimmed(),
                                 grey ? QStringLiteral("grey") : QStringLiteral("RGB"));
        } else if (iccByChunks) {
            profileByChunks = true;
        } else {
            if (type == Exiv2::ImageType::tiff) {
                Exiv2::ExifData exif = image.exifData();
                exif["Exif.Image.InterColorProfile"] =
                    Exiv2::DataValue(reinterpret_cast<const Exiv2::byte*>(meta.iccProfile.constData()),
                                     long(meta.iccProfile.size()), Exiv2::invalidByteOrder, Exiv2::undefined);
                image.setExifData(exif);
            }
            // For TIFF too: the library may write its own copy of the profile over the tag.
            Exiv2::DataBuf buf(reinterpret_cast<const Exiv2::byte*>(meta.iccProfile.constData()),
                               long(meta.iccProfile.size()));
            image.setIccProfile(buf, false);
        }
    }
    // Never the library's own PNG or WebP profile (see photo_profile.h).
    if (iccByChunks) image.clearIccProfile();
    return profileByChunks;
}

bool writeThroughLibrary(QByteArray& file, const PhotoMetadata& meta, QSize written, QStringList& warnings) {
    initialiseLibrary();
    LibraryMessages messages(warnings);
    std::unique_ptr<Exiv2::Image> image;
    try {
        image = openBytes(file);
    } catch (const std::exception&) {
        warnings << QStringLiteral("Metadata not copied: the result's format holds none that can be written here.");
        return false;
    }
    const int type = image->imageType();
    const QString format = formatName(type);
    const bool anything = canWrite(type, Exiv2::mdExif) || canWrite(type, Exiv2::mdXmp) ||
                          type == Exiv2::ImageType::png || type == Exiv2::ImageType::webp;
    if (!anything) {
        warnings << QStringLiteral("Metadata not copied: %1 files cannot hold it.").arg(format);
        return false;
    }
    const bool grey = writtenGrey(file);

    QStringList notes;
    bool profileByChunks = false;
    QByteArray result;
    try {
        profileByChunks = putMetadata(*image, meta, written, grey, false, notes);
        image->writeMetadata();
        result = bytesOf(*image);
    } catch (const std::exception& e) {
        const QString why = libraryError(e);
        notes.clear();
        try {
            if (!meta.hasExif()) throw;
            image = openBytes(file);
            profileByChunks = putMetadata(*image, meta, written, grey, true, notes);
            image->writeMetadata();
            result = bytesOf(*image);
            notes << QStringLiteral("The maker's notes and EXIF tags over 1 KB not copied (%1).").arg(why);
        } catch (const std::exception&) {
            warnings << QStringLiteral("Metadata not copied: %1").arg(why);
            return false;
        }
    }
    image.reset();
    warnings << notes;
    if (profileByChunks && !writeProfileChunk(result, type, meta.iccProfile))
        warnings << QStringLiteral("Colour profile not copied: the %1 file's layout was not understood.").arg(format);
    file = std::move(result);
    return true;
}

#endif  // LUCENTO_HAVE_EXIV2

}  // namespace

bool PhotoMetadata::hasExif() const {
#if LUCENTO_HAVE_EXIV2
    return store && !store->exif.empty();
#else
    return false;
#endif
}

bool PhotoMetadata::hasIptc() const {
#if LUCENTO_HAVE_EXIV2
    return store && !store->iptc.empty();
#else
    return false;
#endif
}

bool PhotoMetadata::hasXmp() const {
#if LUCENTO_HAVE_EXIV2
    return store && !store->xmp.empty();
#else
    return false;
#endif
}

bool metadataSupported() {
#if LUCENTO_HAVE_EXIV2
    return true;
#else
    return false;
#endif
}

namespace {

PhotoMetadata readMetadata(const QString& path, const QImage* decoded) {
    PhotoMetadata meta;
    bool gotOrientation = false;
    bool gotIcc = false;
    try {
#if LUCENTO_HAVE_EXIV2
        readThroughLibrary(path, meta, gotOrientation, gotIcc);
#endif
        if (!gotOrientation || !gotIcc) readThroughQt(path, meta, !gotOrientation, !gotIcc, decoded);
        if (!meta.iccProfile.isEmpty() && !iccProblem(meta.iccProfile).isEmpty()) meta.iccProfile.clear();
    } catch (const std::exception& e) {
        meta.warnings << QStringLiteral("The metadata could not be read (%1); it is not copied.")
                             .arg(QString::fromUtf8(e.what()));
    }
    return meta;
}

}  // namespace

PhotoMetadata readPhotoMetadata(const QString& path) { return readMetadata(path, nullptr); }

PhotoMetadata readPhotoMetadata(const QString& path, const QImage& storedPixels) {
    return readMetadata(path, &storedPixels);
}

QImage applyOrientation(const QImage& image, int orientation) {
    if (orientation < 2 || orientation > 8 || image.isNull()) return image;
    // Pictures of less than a byte per pixel go through Qt, which may give
    // them another format.
    if (image.depth() < 8) {
        switch (orientation) {
            case 2: return image.mirrored(true, false);
            case 3: return image.mirrored(true, true);
            case 4: return image.mirrored(false, true);
            case 5: return image.mirrored(false, true).transformed(QTransform().rotate(90));
            case 6: return image.transformed(QTransform().rotate(90));
            case 7: return image.mirrored(true, false).transformed(QTransform().rotate(90));
            default: return image.transformed(QTransform().rotate(270));
        }
    }
    // Every other picture is moved pixel by pixel, so that it keeps its
    // format (16-bit samples stay 16-bit), colour table and colour space.
    // Upright pixel (x, y) is stored pixel (sx, sy):
    const int w = image.width();
    const int h = image.height();
    const bool turned = orientation >= 5;
    QImage upright(turned ? h : w, turned ? w : h, image.format());
    if (upright.isNull()) return QImage();
    upright.setColorTable(image.colorTable());
    upright.setColorSpace(image.colorSpace());
    upright.setDotsPerMeterX(turned ? image.dotsPerMeterY() : image.dotsPerMeterX());
    upright.setDotsPerMeterY(turned ? image.dotsPerMeterX() : image.dotsPerMeterY());
    const int bytes = image.depth() / 8;
    for (int y = 0; y < upright.height(); ++y) {
        uchar* out = upright.scanLine(y);
        for (int x = 0; x < upright.width(); ++x) {
            int sx = x;
            int sy = y;
            switch (orientation) {
                case 2: sx = w - 1 - x; break;                 // mirrored left-right
                case 3: sx = w - 1 - x; sy = h - 1 - y; break;  // half turn
                case 4: sy = h - 1 - y; break;                 // mirrored top-bottom
                case 5: sx = y; sy = x; break;                 // transposed
                case 6: sx = y; sy = h - 1 - x; break;         // quarter turn clockwise
                case 7: sx = w - 1 - y; sy = h - 1 - x; break;  // transverse
                default: sx = w - 1 - y; sy = x; break;        // quarter turn anticlockwise
            }
            std::memcpy(out + int64_t(x) * bytes, image.constScanLine(sy) + int64_t(sx) * bytes, size_t(bytes));
        }
    }
    return upright;
}

bool writePhotoMetadata(QByteArray& file, const PhotoMetadata& metadata, QSize written, QStringList& warnings) {
#if LUCENTO_HAVE_EXIV2
    try {
        return writeThroughLibrary(file, metadata, written, warnings);
    } catch (const std::exception& e) {
        warnings << QStringLiteral("Metadata not copied: %1").arg(QString::fromUtf8(e.what()));
        return false;
    }
#else
    Q_UNUSED(file);
    Q_UNUSED(metadata);
    Q_UNUSED(written);
    warnings << QStringLiteral("Metadata not copied: this build has no metadata library.");
    return false;
#endif
}

bool writePhotoMetadata(const QString& path, const PhotoMetadata& metadata, QSize written, QStringList& warnings) {
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly)) {
        warnings << QStringLiteral("Metadata not copied: the file cannot be read back (%1).").arg(in.errorString());
        return false;
    }
    QByteArray file = in.readAll();
    in.close();
    if (!writePhotoMetadata(file, metadata, written, warnings)) return false;
    QSaveFile out(path);
    if (out.open(QIODevice::WriteOnly) && out.write(file) == file.size() && out.commit()) return true;
    warnings << QStringLiteral("Metadata not copied: the file cannot be written (%1).").arg(out.errorString());
    return false;
}
