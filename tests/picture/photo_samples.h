#pragma once

// Small photographs made for the tests, the way a camera or an editor leaves
// them: pixels drawn with Qt, metadata added with Exiv2. And what a written
// file holds, read back with Exiv2, Qt and by walking the file's own
// blocks. Shared by the tool's and the window's tests, so that both output
// paths are held to the same table.

#include <QByteArray>
#include <QImage>
#include <QString>

#include <ostream>

namespace photo_samples {

enum class Kind {
    JpegExifIcc,  // colour JPEG, EXIF make/model, orientation 6, a thumbnail, an RGB profile
    Png16,        // 16-bit colour PNG, EXIF make/model
    Tiff16Grey,   // 16-bit grey TIFF, EXIF make/model
    Tiff16Colour, // 16-bit colour TIFF
    GreyJpeg,     // grey JPEG, EXIF make/model, orientation 3
    PngXmp,       // 8-bit colour PNG with an XMP title and orientation 8 in the XMP
};

struct Sample {
    Kind kind;
    const char* file;      // name; the suffix gives the format
    int orientation;       // stored in the file
    bool grey;             // one channel
    int bits;              // bits per sample of the file
    bool exif;             // has EXIF make and model
    bool icc;              // has a colour profile
    bool xmp;              // has an XMP title
    bool jpeg;
};

std::ostream& operator<<(std::ostream& os, const Sample& s);

// The table: every kind once.
extern const Sample kSamples[6];

// The camera's words, as the samples hold them.
extern const char* const kMake;
extern const char* const kModel;
extern const char* const kTitle;

// Writes `sample` into folder `dir`; returns its path (empty on failure).
// `upright` receives the picture as it should look once turned upright, in
// the file's own depth and channels (before any JPEG loss).
QString writeSample(const Sample& sample, const QString& dir, QImage& upright);

// The profile the samples carry (made by Qt, an RGB matrix profile).
QByteArray sampleProfile();

// What a written file holds.
struct Facts {
    bool readable = false;        // Exiv2 could open and read it
    QString make, model;          // EXIF
    long orientation = -1;        // EXIF orientation; -1 when absent
    long xmpOrientation = -1;     // XMP tiff:Orientation; -1 when absent
    QString software;             // EXIF Software
    long pixelX = -1, pixelY = -1;  // EXIF PixelXDimension / PixelYDimension
    bool thumbnail = false;       // EXIF thumbnail present
    QString xmpTitle;             // XMP dc:title
    QByteArray icc;               // the colour profile, as stored
};
// Needs Exiv2; metadataReadable() tells whether the tests were built with it.
bool metadataReadable();
Facts readFacts(const QString& path);

// The quantisation tables of a JPEG file (the payloads of its DQT segments,
// in order); empty when there are none.
QByteArray jpegQuantTables(const QByteArray& file);
// The tables Qt's JPEG writer uses at `quality`, for a picture like `picture`.
QByteArray qtJpegQuantTables(const QImage& picture, int quality);

// Mean absolute difference of two pictures of the same size, on a 0..1
// scale over red, green and blue (16-bit samples kept); -1 when the sizes
// differ.
double meanDifference(const QImage& a, const QImage& b);

// True when some sample of the 16-bit picture is not a multiple of 257, so
// it cannot have come from 8 bits.
bool hasSixteenBitDetail(const QImage& picture);

}  // namespace photo_samples
