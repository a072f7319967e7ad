// The photo metadata module: turning stored pixels upright, carrying EXIF,
// IPTC, XMP and the colour profile from a photo onto a result written by Qt,
// and damaged metadata that must only ever give warnings. Every photo is
// drawn here with Qt and given its metadata with Exiv2; results are read
// back with Exiv2, with Qt and by walking the file's own blocks.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QColorSpace>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QTemporaryDir>

#include <cstring>
#include <iostream>
#include <string>

#include "picture/metadata.h"

#if LUCENTO_HAVE_EXIV2
#include <exiv2/exiv2.hpp>
#include <exiv2/webpimage.hpp>
#endif

namespace {

// ---------------------------------------------------------------- orientation

// The pixels as stored, never turned by Qt.
QImage decodeStored(const QString& path) {
    // Auto-transform is switched off because applyOrientation() does the turning in these tests;
    // if the reader turned the picture as well, it would be turned twice. A file that cannot be
    // decoded gives a null image.
    QImageReader reader(path);
    reader.setAutoTransform(false);
    return reader.read();
}


// Six grey levels, one per stored pixel of a 2 x 3 picture:
//   a b
//   c d
//   e f
const int kLevels[6] = {10, 50, 90, 130, 170, 210};  // a..f

// `layout` holds width * height letters, since the adjacent literals join into one string, and is
// indexed by y * width + x. For orientation 6, "eca" "fdb" becomes "ecafdb"; x = 0, y = 1 is index
// 3, 'f', so that pixel must have level 210.
struct OrientationCase {
    int orientation;
    int width, height;    // upright size
    const char* layout;   // upright pixels, row by row, as letters a..f
};

// GoogleTest prints a parameter through this operator, so a failure names the orientation instead
// of dumping the struct's bytes.
std::ostream& operator<<(std::ostream& os, const OrientationCase& c) { return os << "orientation " << c.orientation; }

// Worked out by hand from the EXIF definitions: "row 0 is the visual top",
// "row 0 is the visual right-hand side and column 0 the visual top", ...
const OrientationCase kOrientations[] = {
    {1, 2, 3, "ab" "cd" "ef"},
    {2, 2, 3, "ba" "dc" "fe"},   // mirrored left-right
    {3, 2, 3, "fe" "dc" "ba"},   // half turn
    {4, 2, 3, "ef" "cd" "ab"},   // mirrored top-bottom
    {5, 3, 2, "ace" "bdf"},      // transposed
    {6, 3, 2, "eca" "fdb"},      // quarter turn clockwise
    {7, 3, 2, "fdb" "eca"},      // transverse
    {8, 3, 2, "bdf" "ace"},      // quarter turn anticlockwise
    {0, 2, 3, "ab" "cd" "ef"},   // not an orientation: as stored
    {9, 2, 3, "ab" "cd" "ef"},
};

// The parameter is a pair: each of the ten orientation rows is run in each of the three pixel
// formats, thirty tests in all.
class ApplyOrientation : public ::testing::TestWithParam<std::tuple<OrientationCase, QImage::Format>> {};

TEST_P(ApplyOrientation, TurnsStoredPixelsUpright) {
    const OrientationCase& c = std::get<0>(GetParam());
    const QImage::Format format = std::get<1>(GetParam());
    QImage stored(2, 3, QImage::Format_RGB32);
    // Two pixels to a row: i = 3 lands at x = 1, y = 1, which is 'd' in the sketch above, level
    // 130.
    for (int i = 0; i < 6; ++i) stored.setPixel(i % 2, i / 2, qRgb(kLevels[i], kLevels[i], kLevels[i]));
    // The levels are drawn once in RGB32 and then converted, so each format starts from the same
    // picture.
    stored = stored.convertToFormat(format);

    const QImage upright = applyOrientation(stored, c.orientation);
    // The size is asserted, not just expected, because the loops below would otherwise ask for
    // pixels outside the picture.
    ASSERT_EQ(upright.width(), c.width);
    ASSERT_EQ(upright.height(), c.height);
    // A turn must not change the depth or the channels; 16-bit pixels that came back as 8-bit
    // would still pass the grey level check below.
    EXPECT_EQ(upright.format(), format);
    const QImage seen = upright.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x) {
            const int label = c.layout[y * c.width + x] - 'a';
            EXPECT_EQ(qGray(seen.pixel(x, y)), kLevels[label])
                << "x=" << x << " y=" << y << " expected " << char('a' + label);
        }
}

INSTANTIATE_TEST_SUITE_P(AllCases, ApplyOrientation,
                         ::testing::Combine(::testing::ValuesIn(kOrientations),
                                            ::testing::Values(QImage::Format_RGB32, QImage::Format_Grayscale8,
                                                              QImage::Format_RGBA64)));

// ---------------------------------------------------------------- copying

#if LUCENTO_HAVE_EXIV2

enum class Profile { None, Srgb, AdobeRgb, Grey };

// The smallest well-formed grey display profile: a header and no tags. Qt
// 5.15 does not read grey profiles, so only the bytes are compared.
QByteArray greyProfile() {
    // Bytes that are not set below stay zero. The size needs only its last byte: 0, 0, 0, 132 read
    // as big-endian is 132, the length of the whole array.
    QByteArray icc(132, '\0');
    icc[3] = char(132);  // size, big-endian
    icc.replace(4, 4, "lcms");
    icc[8] = 2;
    icc[9] = 0x10;
    icc.replace(12, 4, "mntr");
    icc.replace(16, 4, "GRAY");
    icc.replace(20, 4, "XYZ ");
    icc.replace(36, 4, "acsp");
    const char d50[12] = {0, 0, char(0xf6), char(0xd6), 0, 1, 0, 0, 0, 0, char(0xd3), 0x2d};
    icc.replace(68, 12, QByteArray(d50, 12));
    return icc;
}

// Gives both the bytes that go into the photo and the bytes expected in the result, so the two
// cannot drift apart. An empty array stands for "no profile", and addMetadata() tests for that.
QByteArray profileBytes(Profile p) {
    switch (p) {
        case Profile::Grey: return greyProfile();
        case Profile::Srgb: return QColorSpace(QColorSpace::SRgb).iccProfile();
        case Profile::AdobeRgb: return QColorSpace(QColorSpace::AdobeRgb).iccProfile();
        default: return QByteArray();
    }
}

// One journey from a photo to a result: what the photo is given and what must arrive. `profile`
// and `profileKept` are separate because a photo can carry a profile that its result must not, as
// in the grey_jpeg row.
struct CopyCase {
    const char* name;
    const char* source;   // Qt's name of the photo's format
    QImage::Format pixels;
    const char* result;   // Qt's name of the result's format
    int orientation;      // 0: no orientation tag
    Profile profile;
    bool exif, xmp, iptc;
    bool profileKept;     // the result must carry the profile
    const char* warning;  // part of the expected warning, "" for none
    // The last two members have defaults so that a row may leave them out; a compression of -1
    // leaves the writer's own setting alone.
    QSize size = QSize(40, 30);
    int compression = -1;  // QImageWriter's: 1 is LZW for TIFF
};

std::ostream& operator<<(std::ostream& os, const CopyCase& c) { return os << c.name; }

// The first row is also used by index in later tests, which count on its being a photo with
// orientation 6, camera tags and an RGB profile. Keep it first, or change those tests too.
const CopyCase kCopies[] = {
    {"jpeg_exif_icc", "jpeg", QImage::Format_RGB32, "jpeg", 6, Profile::AdobeRgb, true, false, true, true, ""},
    {"png_xmp", "png", QImage::Format_RGB32, "png", 3, Profile::Srgb, false, true, false, true, ""},
    {"png16_exif", "png", QImage::Format_RGBX64, "png", 8, Profile::None, true, false, false, false, ""},
    {"tiff_exif", "tiff", QImage::Format_RGB32, "tiff", 6, Profile::Srgb, true, true, true, true, ""},
    {"tiff16_exif", "tiff", QImage::Format_RGBX64, "tiff", 2, Profile::AdobeRgb, true, false, false, true, ""},
    {"tiff_lzw", "tiff", QImage::Format_RGB32, "tiff", 6, Profile::Srgb, true, true, true, true, "",
     QSize(300, 200), 1},
    {"grey_tiff", "tiff", QImage::Format_Grayscale8, "tiff", 3, Profile::None, true, false, false, false, "",
     QSize(120, 90), 1},
    {"grey_jpeg", "jpeg", QImage::Format_Grayscale8, "jpeg", 5, Profile::Srgb, true, false, false, false,
     "Colour profile not copied"},
    {"grey_profile", "jpeg", QImage::Format_Grayscale8, "jpeg", 6, Profile::Grey, true, false, false, true, ""},
    {"grey_to_png16", "jpeg", QImage::Format_Grayscale8, "png", 0, Profile::Grey, true, true, false, true, ""},
    {"plain_png", "png", QImage::Format_RGB32, "png", 0, Profile::None, false, false, false, false, ""},
    {"jpeg_to_png", "jpeg", QImage::Format_RGB32, "png", 7, Profile::AdobeRgb, true, true, true, true, ""},
    {"tiff_to_jpeg", "tiff", QImage::Format_RGB32, "jpeg", 0, Profile::Srgb, true, true, false, true, ""},
    {"webp", "webp", QImage::Format_RGB32, "webp", 6, Profile::Srgb, true, true, false, true, ""},
    {"jpeg_to_webp", "jpeg", QImage::Format_RGB32, "webp", 8, Profile::AdobeRgb, true, true, true, true,
     "IPTC not copied: WebP files cannot hold it."},
};

const char* const kMake = "TestCam";
const char* const kModel = "Model 7";
const char* const kCaption = "Harbour at dusk";
const char* const kTitle = "lang=\"x-default\" Harbour";

// Exiv2 writes a PNG profile without the name PNG requires and breaks WebP
// files when it adds one; Qt writes the profile of those photos.
bool profileByQt(const char* format) { return QByteArray(format) == "png" || QByteArray(format) == "webp"; }

// Which formats Qt can write depends on the image plugins installed; the copying test skips a row
// whose source or result format is absent here.
bool qtWrites(const char* format) { return QImageWriter::supportedImageFormats().contains(format); }

// A picture whose pixels all differ, in `format`.
QImage drawnPicture(int width, int height, QImage::Format format) {
    // qRgb() keeps the low eight bits of each part, so red and green wrap round in the larger
    // pictures: x = 79 gives 257, stored as 1.
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgb(20 + 3 * x, 30 + 2 * y, (x * 7 + y * 5) % 256));
    return image.convertToFormat(format);
}

// A real JPEG made in memory, so that photos start with a proper thumbnail and the later check
// that it is gone from the result has something to prove.
QByteArray jpegThumbnail() {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    drawnPicture(16, 12, QImage::Format_RGB32).save(&buffer, "jpeg");
    return bytes;
}

// release() moves ownership out of the pointer type that open() returns into a std::unique_ptr.
// The metadata must be read before the caller looks at it, as an image that is only opened has
// empty sets. Exiv2 reports failure by throwing, which GoogleTest turns into a failed test.
std::unique_ptr<Exiv2::Image> openWithLibrary(const QString& path) {
    std::unique_ptr<Exiv2::Image> image(Exiv2::ImageFactory::open(QFile::encodeName(path).toStdString()).release());
    image->readMetadata();
    return image;
}

// Gives the photo written by Qt at `path` the metadata of case `c`.
void addMetadata(const QString& path, const CopyCase& c, QSize stored) {
    auto image = openWithLibrary(path);
    // Work starts from the tags already in the file, not from an empty set: in a TIFF the tags
    // that describe the picture itself live among them.
    Exiv2::ExifData exif = image->exifData();
    if (c.exif) {
        exif["Exif.Image.Make"] = kMake;
        exif["Exif.Image.Model"] = kModel;
        exif["Exif.Image.Software"] = "Camera firmware 1.0";
        // The C++ type chooses the EXIF type: uint16_t gives a SHORT, which orientation calls for,
        // and uint32_t below a LONG. Orientation 0 in a row leaves the tag out.
        if (c.orientation) exif["Exif.Image.Orientation"] = uint16_t(c.orientation);
        exif["Exif.Photo.PixelXDimension"] = uint32_t(stored.width());
        exif["Exif.Photo.PixelYDimension"] = uint32_t(stored.height());
        exif["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 8);
        // TIFF photos get no thumbnail, so it is the JPEG, PNG and WebP rows that show it being
        // dropped.
        if (QByteArray(c.source) != "tiff") {
            const QByteArray thumb = jpegThumbnail();
            Exiv2::ExifThumb(exif).setJpegThumbnail(reinterpret_cast<const Exiv2::byte*>(thumb.constData()),
                                                    long(thumb.size()));
        }
    }
    const QByteArray icc = profileBytes(c.profile);
    // PNG and WebP photos are left out because their profile is already in the file: the test sets
    // it on the picture before Qt writes it.
    if (!icc.isEmpty() && !profileByQt(c.source)) {
        // A TIFF keeps its profile in a tag, so it has to join the EXIF set before setExifData()
        // below hands that set to the image.
        if (QByteArray(c.source) == "tiff") {
            exif["Exif.Image.InterColorProfile"] =
                Exiv2::DataValue(reinterpret_cast<const Exiv2::byte*>(icc.constData()), long(icc.size()),
                                 Exiv2::invalidByteOrder, Exiv2::undefined);
        }
        Exiv2::DataBuf buf(reinterpret_cast<const Exiv2::byte*>(icc.constData()), long(icc.size()));
        image->setIccProfile(buf);
    }
    image->setExifData(exif);
    if (c.xmp) {
        Exiv2::XmpData xmp;
        xmp["Xmp.dc.title"] = kTitle;
        xmp["Xmp.xmp.CreatorTool"] = "Camera firmware 1.0";
        // Rows without EXIF can give their orientation only here: png_xmp must read as 3 from XMP
        // alone.
        if (c.orientation) xmp["Xmp.tiff.Orientation"] = std::to_string(c.orientation);
        xmp["Xmp.exif.PixelXDimension"] = std::to_string(stored.width());
        image->setXmpData(xmp);
    }
    if (c.iptc && QByteArray(c.source) != "webp") {
        Exiv2::IptcData iptc;
        iptc["Iptc.Application2.Caption"] = kCaption;
        image->setIptcData(iptc);
    }
    // The setters above change only the image in memory; this one call puts all the sets into the
    // file together.
    image->writeMetadata();
}

// Looks the key up with findKey() because indexing would add a missing tag. Absence becomes a
// plain text, so tests can compare for it like any other value and a failure message shows it.
std::string exifText(const Exiv2::ExifData& exif, const char* key) {
    const auto it = exif.findKey(Exiv2::ExifKey(key));
    return it == exif.end() ? std::string("(absent)") : it->toString();
}

std::string xmpText(const Exiv2::XmpData& xmp, const char* key) {
    const auto it = xmp.findKey(Exiv2::XmpKey(key));
    return it == xmp.end() ? std::string("(absent)") : it->toString();
}

// The caller makes sure that four bytes exist from `at` on. Each byte goes through uchar first,
// since a signed char of 0x80 or more would become negative and spoil the higher bytes. Example:
// 0, 0, 1, 2 gives 258.
quint32 bigEndian(const QByteArray& b, int at) {
    return (quint32(uchar(b[at])) << 24) | (quint32(uchar(b[at + 1])) << 16) | (quint32(uchar(b[at + 2])) << 8) |
           quint32(uchar(b[at + 3]));
}

// How many colour profiles the file holds, counted from its own blocks: JPEG
// APP2 "ICC_PROFILE" segments numbered 1, PNG iCCP chunks (and sRGB chunks,
// which must not stand next to a profile). -1 for other formats.
int profileBlocks(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return -1;
    const QByteArray b = file.readAll();
    int count = 0;
    if (b.startsWith("\xff\xd8")) {
        // Starts behind the two-byte start marker, where the first segment begins.
        int at = 2;
        while (at + 4 <= b.size() && uchar(b[at]) == 0xff) {
            const int marker = uchar(b[at + 1]);
            // The walk ends at the start of the scan or the end of the image: compressed picture
            // data follows the scan header and is not made of segments with lengths.
            if (marker == 0xda || marker == 0xd9) break;
            const int length = (uchar(b[at + 2]) << 8) | uchar(b[at + 3]);
            // The name is compared with its closing zero byte, twelve bytes in all. The byte after
            // it is the piece's number; counting only number 1 makes a profile split over several
            // segments count once.
            if (marker == 0xe2 && b.mid(at + 4, 12) == QByteArray("ICC_PROFILE\0", 12) && uchar(b[at + 16]) == 1)
                ++count;
            // The stored length includes its own two bytes but not the marker's two. A segment at
            // 2 with length 16 is therefore followed by the next marker at 20.
            at += 2 + length;
        }
        return count;
    }
    if (b.startsWith("\x89PNG")) {
        // The first chunk follows the eight-byte PNG signature.
        int at = 8;
        while (at + 8 <= b.size()) {
            const int length = int(bigEndian(b, at));
            const QByteArray kind = b.mid(at + 4, 4);
            if (kind == "iCCP" || kind == "sRGB") ++count;
            // A chunk's length covers its data only; the other twelve bytes are the length, the
            // kind and the checksum, four each. A chunk at 8 with 13 bytes of data puts the next
            // one at 33.
            at += 12 + length;
        }
        return count;
    }
    return -1;
}

// Looks in the image's own profile slot first and then in the TIFF tag, so the caller need not
// know the format. Empty when neither holds a profile.
QByteArray profileInFile(Exiv2::Image& image) {
    if (image.iccProfileDefined())
        return QByteArray(reinterpret_cast<const char*>(image.iccProfile()->pData_), int(image.iccProfile()->size_));
    const auto tag = image.exifData().findKey(Exiv2::ExifKey("Exif.Image.InterColorProfile"));
    if (tag == image.exifData().end()) return QByteArray();
    // The array must have its full size beforehand, as copy() writes straight into the memory it
    // is given.
    QByteArray bytes(int(tag->size()), '\0');
    tag->copy(reinterpret_cast<Exiv2::byte*>(bytes.data()), Exiv2::bigEndian);
    return bytes;
}

// Each test gets a folder of its own, removed with the fixture, so all rows can use the same file
// names.
class CopyMetadata : public ::testing::TestWithParam<CopyCase> {
protected:
    QTemporaryDir dir_;
};

// Follows a photo the whole way: Qt writes it, addMetadata() fills it, readPhotoMetadata() reads
// it, the stored pixels are turned upright and written by Qt as the result, and
// writePhotoMetadata() adds the metadata. The result is then checked with Exiv2, with Qt and by
// its blocks.
TEST_P(CopyMetadata, KeepsWhatTheResultCanHold) {
    const CopyCase& c = GetParam();
    if (!qtWrites(c.source) || !qtWrites(c.result)) GTEST_SKIP() << "Qt cannot write " << c.source << "/" << c.result;
    ASSERT_TRUE(dir_.isValid());
    const QSize stored = c.size;
    const QString photo = dir_.filePath(QStringLiteral("photo.") + c.source);
    QImage drawn = drawnPicture(stored.width(), stored.height(), c.pixels);
    // This must happen before the write below, because for these formats it is Qt that puts the
    // profile into the file.
    if (c.profile != Profile::None && profileByQt(c.source))
        drawn.setColorSpace(QColorSpace::fromIccProfile(profileBytes(c.profile)));
    QImageWriter photoWriter(photo, c.source);
    ASSERT_TRUE(photoWriter.write(drawn))
        << photoWriter.errorString().toStdString();
    addMetadata(photo, c, stored);
    const QByteArray icc = profileBytes(c.profile);

    // Reading: the orientation, the profile byte for byte, no complaints.
    const PhotoMetadata meta = readPhotoMetadata(photo);
    EXPECT_TRUE(meta.warnings.isEmpty()) << meta.warnings.join('\n').toStdString();
    // A photo without an orientation tag must read as 1, already upright.
    EXPECT_EQ(meta.orientation, c.orientation ? c.orientation : 1);
    EXPECT_EQ(meta.iccProfile, icc);
    // A TIFF counts as having EXIF even without camera tags, because the tags describing its
    // picture belong to the same set.
    EXPECT_EQ(meta.hasExif(), c.exif || QByteArray(c.source) == "tiff");
    EXPECT_EQ(meta.hasXmp(), c.xmp);

    // The result: upright pixels written by Qt under a name without a suffix,
    // as the picture library's temporary file is.
    const QImage upright = applyOrientation(decodeStored(photo), meta.orientation);
    ASSERT_FALSE(upright.isNull());
    // Orientations 5 to 8 swap the sides, so a stored 40 x 30 comes out as 30 x 40; 1 to 4 keep
    // the size.
    const bool quarterTurn = meta.orientation >= 5;
    EXPECT_EQ(upright.size(), quarterTurn ? stored.transposed() : stored);
    const QString result = dir_.filePath(QStringLiteral("result.part"));
    QImageWriter resultWriter(result, c.result);
    if (c.compression >= 0) resultWriter.setCompression(c.compression);
    ASSERT_TRUE(resultWriter.write(upright)) << resultWriter.errorString().toStdString();
    // The result is decoded before the metadata goes in, and that is what the later decode is
    // compared with. `upright` would not do, since writing a JPEG already changes the pixels.
    const QImage before = decodeStored(result);

    QStringList warnings;
    // Success is expected for rows with a warning too: leaving out one part, such as IPTC in a
    // WebP, does not make the whole copy fail.
    EXPECT_TRUE(writePhotoMetadata(result, meta, upright.size(), warnings)) << warnings.join('\n').toStdString();
    if (*c.warning)
        EXPECT_TRUE(warnings.join('\n').contains(QLatin1String(c.warning))) << warnings.join('\n').toStdString();
    else
        EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();

    // The pixels are untouched.
    const QImage after = decodeStored(result);
    ASSERT_FALSE(after.isNull()) << "the result no longer decodes";
    EXPECT_EQ(after.size(), upright.size());
    EXPECT_TRUE(after == before) << "the pixels changed";

    auto back = openWithLibrary(result);
    const Exiv2::ExifData& exif = back->exifData();
    const bool resultTiff = QByteArray(c.result) == "tiff";
    if (c.exif) {
        EXPECT_EQ(exifText(exif, "Exif.Image.Make"), kMake);
        EXPECT_EQ(exifText(exif, "Exif.Image.Model"), kModel);
        EXPECT_EQ(exifText(exif, "Exif.Photo.ExposureTime"), "1/8");
    }
    // These checks stand outside the condition above, so they hold for every row: even plain_png,
    // whose photo was given no metadata, must end up with these tags. Orientation has to be 1
    // because the pixels are already turned; the camera's value would make a viewer turn them
    // again.
    EXPECT_EQ(exifText(exif, "Exif.Image.Orientation"), "1");
    EXPECT_EQ(exifText(exif, "Exif.Image.Software"), "Lucento");
    EXPECT_EQ(exifText(exif, "Exif.Photo.PixelXDimension"), std::to_string(upright.width()));
    EXPECT_EQ(exifText(exif, "Exif.Photo.PixelYDimension"), std::to_string(upright.height()));
    EXPECT_EQ(Exiv2::ExifThumbC(exif).copy().size_, 0) << "the thumbnail was kept";
    // An empty thumbnail is not enough: tags left over in its group would still describe a picture
    // that is gone.
    for (const Exiv2::Exifdatum& d : exif) EXPECT_NE(d.groupName(), "Thumbnail") << d.key();
    if (resultTiff) {
        // In a TIFF these tags are needed for decoding, so they must give the result's size and
        // not the photo's, which differs after a quarter turn.
        EXPECT_EQ(exifText(exif, "Exif.Image.ImageWidth"), std::to_string(upright.width()));
        EXPECT_EQ(exifText(exif, "Exif.Image.ImageLength"), std::to_string(upright.height()));
    } else {
        // Tags that describe how a TIFF stores its pixels must not travel into another format. The
        // tiff_to_jpeg row is the one whose photo has them.
        for (const char* key : {"Exif.Image.ImageWidth", "Exif.Image.ImageLength", "Exif.Image.StripOffsets",
                                "Exif.Image.BitsPerSample", "Exif.Image.Compression"})
            EXPECT_EQ(exifText(exif, key), "(absent)") << key;
    }

    const Exiv2::XmpData& xmp = back->xmpData();
    if (c.xmp) {
        // Compared with what Exiv2 reads from the photo, not with kTitle, so the way the library
        // spells a title with its language does not matter.
        EXPECT_EQ(xmpText(xmp, "Xmp.dc.title"), xmpText(openWithLibrary(photo)->xmpData(), "Xmp.dc.title"));
        EXPECT_EQ(xmpText(xmp, "Xmp.xmp.CreatorTool"), "Lucento");
        EXPECT_EQ(xmpText(xmp, "Xmp.exif.PixelXDimension"), std::to_string(upright.width()));
        if (c.orientation) {
            EXPECT_EQ(xmpText(xmp, "Xmp.tiff.Orientation"), "1");
        }
    }
    // Whether IPTC can be expected depends on the result's format: jpeg_to_webp asks for it, but
    // its result cannot hold it and gives the row's warning instead.
    if (c.iptc && back->checkMode(Exiv2::mdIptc) & Exiv2::amWrite) {
        const auto it = back->iptcData().findKey(Exiv2::IptcKey("Iptc.Application2.Caption"));
        ASSERT_NE(it, back->iptcData().end());
        EXPECT_EQ(it->toString(), kCaption);
    }

    // The profile: byte for byte, once, and Qt's own decoder finds it too.
    if (c.profileKept) {
        EXPECT_EQ(profileInFile(*back), icc);
        const int blocks = profileBlocks(result);
        // TIFF and WebP results give -1 here and are judged by the byte comparison alone.
        if (blocks >= 0) {
            EXPECT_EQ(blocks, 1);
        }
        if (QByteArray(c.result) != "webp" && c.profile != Profile::Grey) {
            EXPECT_EQ(after.colorSpace().iccProfile(), icc);
        }
    } else {
        // Covers photos that had no profile as well as grey_jpeg, where an RGB profile must not
        // end up on a one-channel picture.
        EXPECT_TRUE(profileInFile(*back).isEmpty());
    }

    // And the result reads back as an upright photo with nothing to warn about.
    const PhotoMetadata again = readPhotoMetadata(result);
    EXPECT_EQ(again.orientation, 1);
    EXPECT_TRUE(again.warnings.isEmpty()) << again.warnings.join('\n').toStdString();
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Formats, CopyMetadata, ::testing::ValuesIn(kCopies),
                         [](const ::testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

// An uncompressed RGB TIFF written by hand, as other programs write them:
// several strips, stored last strip first.
QByteArray handMadeTiff(const QImage& picture, int rowsPerStrip) {
    // Lays the file out as header, tag directory, bits per sample, strip offsets, strip byte
    // counts and pixels. The strip tables are reached through offsets, which TIFF uses only for
    // values longer than four bytes, so there must be at least two strips: rowsPerStrip has to be
    // less than the height.
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB888);
    const int width = rgb.width(), height = rgb.height();
    // Rounds up so that a short last strip is counted: 30 rows at 7 per strip give 36 / 7 = 5
    // strips, the last with 2 rows.
    const int strips = (height + rowsPerStrip - 1) / rowsPerStrip;
    // "II" declares little-endian numbers, which is why put16 and put32 write the low byte first.
    QByteArray out("II\x2a\0", 4);
    auto put16 = [&out](int v) { out.append(char(v & 0xff)).append(char((v >> 8) & 0xff)); };
    auto put32 = [&out](quint32 v) {
        for (int i = 0; i < 4; ++i) out.append(char((v >> (8 * i)) & 0xff));
    };
    // The directory starts at byte 8, directly behind this header.
    put32(8);
    // Must equal the number of entry() calls below, since the offsets are worked out from it; the
    // calls must also stay in rising order of tag, as TIFF demands.
    const int entries = 10;
    // With ten entries this is 8 + 2 + 120 + 4 = 134. For five strips the offsets then start at
    // 140, the counts at 160 and the pixels at 180.
    const quint32 extra = 8 + 2 + 12 * entries + 4;  // bits per sample, then the two strip tables
    const quint32 offsetsAt = extra + 6, countsAt = offsetsAt + 4 * strips, pixelsAt = countsAt + 4 * strips;
    auto entry = [&](int tag, int type, quint32 count, quint32 value) {
        put16(tag);
        put16(type);
        put32(count);
        put32(value);
    };
    put16(entries);
    entry(256, 4, 1, quint32(width));
    entry(257, 4, 1, quint32(height));
    // Three 16-bit values do not fit into the entry's four value bytes, so the entry holds their
    // position; single values stand in the entry itself.
    entry(258, 3, 3, extra);
    entry(259, 3, 1, 1);
    entry(262, 3, 1, 2);
    entry(273, 4, quint32(strips), offsetsAt);
    entry(277, 3, 1, 3);
    entry(278, 4, 1, quint32(rowsPerStrip));
    entry(279, 4, quint32(strips), countsAt);
    entry(284, 3, 1, 1);
    // Zero says that no further directory follows.
    put32(0);
    put16(8);
    put16(8);
    put16(8);
    QList<quint32> offsets, counts;
    quint32 at = pixelsAt;
    // Positions are given out from the last strip to the first, while prepend() keeps both tables
    // in strip order. For 50 x 30 pixels at 7 rows per strip, strip 4 takes 300 bytes at 180,
    // strip 3 takes 1050 at 480, and strip 0 ends up at 3630.
    for (int s = strips - 1; s >= 0; --s) {
        const int rows = qMin(rowsPerStrip, height - s * rowsPerStrip);
        offsets.prepend(at);
        counts.prepend(quint32(rows * width * 3));
        at += quint32(rows * width * 3);
    }
    for (quint32 o : offsets) put32(o);
    for (quint32 c : counts) put32(c);
    // The pixels must be written in the same backward order as the offsets were given out. Only
    // width * 3 bytes of each line are taken, because QImage pads its lines to a multiple of four:
    // 50 pixels are 150 bytes in a line of 152.
    for (int s = strips - 1; s >= 0; --s)
        for (int y = s * rowsPerStrip; y < qMin(height, (s + 1) * rowsPerStrip); ++y)
            out.append(reinterpret_cast<const char*>(rgb.constScanLine(y)), width * 3);
    return out;
}

// Exiv2 changes the tags of a TIFF whose pixels it must leave alone. Strips stored backwards show
// whether the offsets still point at the right data afterwards.
TEST(CopyMetadataTiff, StripsWrittenByAnotherProgramStayInPlace) {
    QTemporaryDir dir;
    const QString photo = dir.filePath(QStringLiteral("photo.jpg"));
    ASSERT_TRUE(drawnPicture(30, 50, QImage::Format_RGB32).save(photo, "jpeg"));
    addMetadata(photo, kCopies[0], QSize(30, 50));
    const PhotoMetadata meta = readPhotoMetadata(photo);
    const QImage upright = applyOrientation(decodeStored(photo), meta.orientation);

    const QString result = dir.filePath(QStringLiteral("result.part"));
    QFile file(result);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(handMadeTiff(upright, 7));
    file.close();
    const QImage before = decodeStored(result);
    // The first row's orientation 6 turns the stored 30 x 50 into 50 x 30.
    ASSERT_EQ(before.size(), QSize(50, 30));
    ASSERT_TRUE(before.convertToFormat(QImage::Format_RGB888) == upright.convertToFormat(QImage::Format_RGB888))
        << "the hand-made file is wrong";

    QStringList warnings;
    EXPECT_TRUE(writePhotoMetadata(result, meta, before.size(), warnings)) << warnings.join('\n').toStdString();
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
    EXPECT_TRUE(decodeStored(result) == before) << "the pixels changed";
    auto back = openWithLibrary(result);
    EXPECT_EQ(exifText(back->exifData(), "Exif.Image.Make"), kMake);
    // The file's own strip height must survive, as the strip tables depend on it.
    EXPECT_EQ(exifText(back->exifData(), "Exif.Image.RowsPerStrip"), "7");
    EXPECT_EQ(profileInFile(*back), profileBytes(kCopies[0].profile));
}

// A JPEG segment gives its length in two bytes, so it ends below 64 KB, while a TIFF has no such
// limit. The photo is therefore a TIFF with more EXIF than a JPEG result can take.
TEST(CopyMetadataTooLarge, AJpegGetsWhatFitsInItsSegment) {
    QTemporaryDir dir;
    const QString photo = dir.filePath(QStringLiteral("photo.tiff"));
    ASSERT_TRUE(drawnPicture(20, 10, QImage::Format_RGB32).save(photo, "tiff"));
    {
        auto image = openWithLibrary(photo);
        Exiv2::ExifData exif = image->exifData();
        exif["Exif.Image.Make"] = kMake;
        // 90 KB in tags of 3 KB: each small, together too much for one segment.
        const std::string filler(3 * 1024, 'x');
        // Thirty tags numbered 0xfe00 to 0xfe1d, stored as undefined bytes so that the library
        // keeps them as they are.
        for (int i = 0; i < 30; ++i)
            exif[Exiv2::ExifKey(0xfe00 + i, "Photo").key()] =
                Exiv2::DataValue(reinterpret_cast<const Exiv2::byte*>(filler.data()), long(filler.size()),
                                 Exiv2::invalidByteOrder, Exiv2::undefined);
        image->setExifData(exif);
        image->writeMetadata();
    }
    const PhotoMetadata meta = readPhotoMetadata(photo);
    const QString result = dir.filePath(QStringLiteral("result.part"));
    ASSERT_TRUE(decodeStored(photo).save(result, "jpeg"));
    const QImage before = decodeStored(result);

    QStringList warnings;
    EXPECT_TRUE(writePhotoMetadata(result, meta, QSize(20, 10), warnings));
    // The large tags are given up so that the rest fits: the 3 KB fillers go, while the short
    // camera make checked below stays.
    EXPECT_TRUE(warnings.join('\n').contains(QLatin1String("EXIF tags over 1 KB not copied")))
        << warnings.join('\n').toStdString();
    EXPECT_TRUE(decodeStored(result) == before) << "the pixels changed";
    auto back = openWithLibrary(result);
    EXPECT_EQ(exifText(back->exifData(), "Exif.Image.Make"), kMake);
    EXPECT_EQ(exifText(back->exifData(), "Exif.Photo.0xfe00"), "(absent)");
    EXPECT_EQ(exifText(back->exifData(), "Exif.Image.Software"), "Lucento");
}

TEST(CopyMetadataRefused, FormatWithoutMetadataSaysSo) {
    QTemporaryDir dir;
    const QString photo = dir.filePath(QStringLiteral("photo.jpg"));
    ASSERT_TRUE(drawnPicture(20, 10, QImage::Format_RGB32).save(photo, "jpeg"));
    addMetadata(photo, kCopies[0], QSize(20, 10));
    const PhotoMetadata meta = readPhotoMetadata(photo);
    const QString result = dir.filePath(QStringLiteral("result.part"));
    ASSERT_TRUE(drawnPicture(10, 20, QImage::Format_RGB32).save(result, "bmp"));
    QFile file(result);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    file.close();

    QStringList warnings;
    // A refusal must be complete: false, exactly one warning that names the format, and not a byte
    // of the file changed.
    EXPECT_FALSE(writePhotoMetadata(result, meta, QSize(10, 20), warnings));
    // Asserted because the next line reads the first warning.
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_EQ(warnings[0], QStringLiteral("Metadata not copied: BMP files cannot hold it."));
    // Opening the file again makes readAll() start at the beginning and see what is on disk now.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), bytes) << "the file was changed";
}

#endif  // LUCENTO_HAVE_EXIV2

// ---------------------------------------------------------------- damaged metadata

struct HostileCase {
    // `orientation` is what must come out of reading, not what the file holds: orientation-9.jpg
    // has to give 1.
    const char* file;
    const char* warning;  // part of the expected warning
    int orientation;
};

std::ostream& operator<<(std::ostream& os, const HostileCase& c) { return os << c.file; }

// Every file of tests/data/hostile-metadata/ (scripts/make-metadata-corpus.sh).
const HostileCase kHostile[] = {
    {"orientation-0.jpg", "orientation 0 is not one of 1 to 8", 1},
    {"orientation-9.jpg", "orientation 9 is not one of 1 to 8", 1},
    {"orientation-65535.jpg", "orientation 65535 is not one of 1 to 8", 1},
    {"orientation-text.jpg", "orientation is not a single number", 1},
    {"xmp-orientation-9.png", "XMP orientation 9", 1},
    {"truncated-exif.jpg", "Metadata", 1},
    {"looping-exif.jpg", "Metadata", 1},
    {"exif-offset-outside.jpg", "Metadata", 1},
    {"garbage-icc.jpg", "colour profile is damaged", 1},
    {"icc-size-mismatch.jpg", "colour profile is damaged", 1},
    {"icc-chunks-missing.jpg", "colour profile", 1},
    {"huge-icc.png", "colour profile", 1},
    {"garbage-icc.png", "colour profile is damaged", 1},
    {"broken-icc-stream.png", "colour profile", 1},
    {"broken-xmp.png", "XMP", 1},
};

// The build passes the folder in as a macro, so the tests do not depend on the directory they are
// started from.
const QString hostileDir = QStringLiteral(LUCENTO_METADATA_CORPUS);

// Compares in both directions: a file without a row fails, and so does a row without a file. Both
// lists are sorted by name, so the order of the table does not matter.
TEST(HostileMetadataCorpus, EveryFileIsListed) {
    QStringList listed;
    for (const HostileCase& c : kHostile) listed << QString::fromUtf8(c.file);
    listed.sort();
    EXPECT_EQ(QDir(hostileDir).entryList(QDir::Files, QDir::Name), listed);
}

class HostileMetadata : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileMetadata, WarnsAndThePictureStillReadsAndWrites) {
    const HostileCase& c = GetParam();
    const QString path = QDir(hostileDir).filePath(QString::fromUtf8(c.file));
    const PhotoMetadata meta = readPhotoMetadata(path);
    // Without metadata support there is nothing to warn about, but the checks after this one still
    // apply: orientation 1, no profile and a picture that decodes.
    if (metadataSupported()) {
        EXPECT_TRUE(meta.warnings.join('\n').contains(QLatin1String(c.warning), Qt::CaseInsensitive))
            << "warnings: " << meta.warnings.join(" | ").toStdString();
    }
    EXPECT_EQ(meta.orientation, c.orientation);
    // A profile that cannot be used is dropped whole, so no damaged bytes can be carried onto a
    // result.
    EXPECT_TRUE(meta.iccProfile.isEmpty());

    const QImage picture = applyOrientation(decodeStored(path), meta.orientation);
    ASSERT_FALSE(picture.isNull()) << "the picture no longer reads";
    // Every row expects orientation 1, so the size stays as stored.
    EXPECT_EQ(picture.size(), QSize(64, 48));

    // What could be read is carried onto a result without harm.
    QTemporaryDir dir;
    const QString result = dir.filePath(QStringLiteral("result.part"));
    ASSERT_TRUE(picture.save(result, "jpeg"));
    const QImage before = decodeStored(result);
    QStringList warnings;
    // The return value is not checked, because how much can be carried over differs from file to
    // file; what must hold for each is that the result's pixels stay the same.
    writePhotoMetadata(result, meta, picture.size(), warnings);
    EXPECT_TRUE(decodeStored(result) == before) << warnings.join(" | ").toStdString();
}

INSTANTIATE_TEST_SUITE_P(Corpus, HostileMetadata, ::testing::ValuesIn(kHostile));

}  // namespace

int main(int argc, char** argv) {
    // The application object comes first because Qt looks for its image format plugins in folders
    // that it sets up, and the tests read and write through those plugins.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
