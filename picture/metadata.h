#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>

#include <memory>

// A photo's metadata carried from the file that was read to the file that is
// written: EXIF, IPTC and XMP (kept as the metadata library parsed them), the
// EXIF orientation and the colour profile.
//
// The order a caller follows:
//   1. meta = readPhotoMetadata(path)
//   2. read the pixels with QImageReader and setAutoTransform(false), so that
//      Qt never turns the picture itself, then
//      image = applyOrientation(image, meta.orientation)
//      (the picture is now upright and is processed that way)
//   3. write the result (upright) with writePictureAtomic and
//      SaveOptions::metadata = meta (picture.h): the encoded file gets the
//      metadata in memory (writePhotoMetadata on its bytes) before it
//      replaces the target. readPicture (picture.h) does steps 1 and 2.
// Turning the pixels ourselves instead of letting Qt do it gives one rule for
// every format: Qt turns only some formats, only when asked, and ignores the
// EXIF of a PNG or a WebP file.
//
// What a result keeps, by the format it is written in (with Exiv2 0.27):
//   JPEG  EXIF, IPTC, XMP, colour profile (APP2 segments, written by Exiv2)
//   PNG   EXIF, IPTC (as Exiv2's text chunks), XMP (iTXt), colour profile
//         (iCCP, written here: Exiv2 leaves out the profile name PNG requires)
//   TIFF  EXIF, IPTC, XMP, colour profile (tags of the first directory; the
//         file's own structure tags and pixel data stay as written)
//   WebP  EXIF, XMP, colour profile (ICCP chunk, written here: Exiv2 breaks
//         the file when it adds one); no IPTC, the format has no place for it
//   other formats (BMP, PPM, ...): nothing, with a warning.
// Always dropped: the EXIF thumbnail and other preview directories, the
// source's pixel-layout tags (sizes, strips, compression, bits per sample),
// its Photoshop resource block, and XMP thumbnails. A colour profile is
// dropped when it does not suit the written pixels (an RGB profile on a grey
// result, a CMYK profile on an RGB one).
//
// Nothing here throws and nothing here stops a picture from being processed:
// metadata that cannot be read or written becomes a warning.

struct PhotoMetadataStore;  // the parsed EXIF, IPTC and XMP (private)

struct PhotoMetadata {
    // EXIF orientation of the stored pixels, 1 (as stored) to 8; anything
    // else found in the file is reported as a warning and read as 1.
    int orientation = 1;
    // The colour profile exactly as the file holds it; empty when it has none
    // or when the one it has is damaged (a warning says so).
    QByteArray iccProfile;
    // What could not be read, one sentence each.
    QStringList warnings;
    // Shared and never changed after reading, so copies are cheap and can be
    // handed to another thread. Null when the file holds no EXIF, IPTC or XMP
    // or when the program was built without the metadata library.
    std::shared_ptr<const PhotoMetadataStore> store;

    bool hasExif() const;
    bool hasIptc() const;
    bool hasXmp() const;
};

// True when the program was built with Exiv2, so EXIF, IPTC, XMP and the
// colour profile are copied to the result. Without it readPhotoMetadata still
// finds the orientation and the colour profile through Qt, and
// writePhotoMetadata copies nothing and says so.
bool metadataSupported();

// Reads the metadata of the picture file at `path` (format by content).
PhotoMetadata readPhotoMetadata(const QString& path);
// The same when the file's pixels have already been read (as stored, not
// turned): where only Qt knows the colour profile it is taken from them
// instead of decoding the file again.
PhotoMetadata readPhotoMetadata(const QString& path, const QImage& storedPixels);

// The picture turned upright from pixels stored with EXIF orientation
// `orientation` (1..8; any other value returns the picture unchanged). The
// picture keeps its format (a 16-bit one stays 16-bit), colour table and
// colour space; a null picture when there is no memory for the turned one.
QImage applyOrientation(const QImage& image, int orientation);

// Copies `metadata` onto the picture file already written at `path` (format
// by content, the suffix does not matter), whose pixels are `written` in
// size and upright. The orientation becomes 1, the pixel dimensions become
// `written`, the EXIF thumbnail and previews are dropped, the software
// becomes "Lucento" and the colour profile is written byte for byte where
// the format holds one and it suits the written pixels (grey or colour).
// Returns false when nothing could be copied; everything that was left out
// is appended to `warnings`. The pixels of the file are never changed, but
// the file may be replaced by a new one of the same name, so call this after
// the picture writer has closed it.
bool writePhotoMetadata(const QString& path, const PhotoMetadata& metadata, QSize written,
                        QStringList& warnings);
// The same for a picture file held in memory (as the encoder wrote it),
// which is replaced by the file with the metadata; when this returns false
// `file` is unchanged.
bool writePhotoMetadata(QByteArray& file, const PhotoMetadata& metadata, QSize written, QStringList& warnings);
