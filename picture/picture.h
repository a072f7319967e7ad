#pragma once

// Picture files for the window and the command-line tool: what a file holds
// (from its header), reading it, converting between QImage and the core's
// Image, and writing a result so that a failed write leaves no damage.
//
// One rule decides grey or colour everywhere: a picture stored grey (an
// 8-bit indexed picture with a grey palette, Grayscale8, Grayscale16) is
// deblurred as one channel and written grey; every other picture as red,
// green and blue, alpha dropped.

#include <QByteArray>
#include <QImage>
#include <QString>

#include <QStringList>

#include <functional>
#include <optional>

#include "imgproc/image.h"
#include "picture/metadata.h"

// What a picture file's header says, without decoding the pixels.
struct PictureInfo {
    int width = 0;   // 0 when the format tells no size before decoding
    int height = 0;
    int channels = 0;                              // pictureChannels of `format`
    QImage::Format format = QImage::Format_Invalid;  // the format decoding will give
    QByteArray fileFormat;                         // "png", "jpeg", ...
};

// 1 for the formats stored grey (Indexed8, Grayscale8, Grayscale16), 3 for
// every other. An indexed picture is taken as grey here, from its header;
// readPicture turns one with a colour palette into a colour picture.
int pictureChannels(QImage::Format format);
// The same for a decoded picture: an indexed one counts as grey only when
// its palette is grey.
int pictureChannels(const QImage& picture);

// Checks that `path` is a readable picture and reads its header. Refuses a
// missing file, a folder, an unreadable file, a file no plug-in reads, and a
// picture whose decoded pixels would not fit into memory (a header can claim
// far more pixels than the file holds; the decoder would reserve them all).
// On failure `reason` says why, without the file name.
bool probePicture(const QString& path, PictureInfo& info, QString& reason);

// Reads a picture after the same header checks, upright: the pixels are
// turned by the file's EXIF orientation (readPhotoMetadata,
// applyOrientation), whatever the format. A picture stored grey keeps its
// grey format and a 16-bit one its 16 bits; an indexed picture with a colour
// palette is turned into ARGB32, so pictureChannels(picture.format()) tells
// its channels. `metadata`, when given, receives the file's metadata, to be
// handed to SaveOptions::metadata when the result is written (its warnings
// say what in the file could not be read; the picture is read regardless).
bool readPicture(const QString& path, QImage& picture, QString& reason, PhotoMetadata* metadata = nullptr);
// The same for a picture file's bytes in memory (dropped or pasted data);
// turned upright where Qt reads the orientation (JPEG, TIFF).
bool readPictureData(const QByteArray& bytes, QImage& picture, QString& reason);

// 16 for the formats with more than 8 bits per sample (Grayscale16, RGBX64,
// RGBA64 and the 10-bit ones), 8 for every other.
int pictureBitsPerSample(QImage::Format format);

// Picture <-> Image, samples on a 0..1 scale.
//
// Grey pictures (see pictureChannels) become 1 channel: an indexed pixel is
// the blue byte of its palette colour / 255 (an index outside the palette is
// 0), Grayscale8 / 255, Grayscale16 / 65535. Every other picture becomes red,
// green, blue, alpha dropped: / 65535 straight from the 16-bit samples for
// the deep formats (RGBX64, RGBA64; premultiplied and 10-bit ones through
// RGBA64), / 255 for the rest. Back: 1 channel gives an 8-bit indexed
// picture with a 256-step grey table, 3 channels an RGB888 picture; each
// sample * 255 is truncated toward zero (1.0 -> 255, 0.999 -> 254), so
// callers clamp to [0, 1] first. When the picture cannot be allocated, `out`
// is a null QImage.
void toImage(const QImage& picture, Image& out);
void toQImage(const Image& image, QImage& out);
Image toImage(const QImage& picture);
QImage toQImage(const Image& image);
// Back at a given depth: with `bitsPerSample` 16, 1 channel gives a
// Grayscale16 picture and 3 channels an RGBX64 one, each sample clamped to
// [0, 1] and * 65535 rounded to the nearest step (so a 16-bit picture read
// with toImage comes back unchanged); any other depth is the 8-bit
// toQImage above. Pass pictureBitsPerSample of the picture the run started
// from, so that a 16-bit photo gives a 16-bit result.
void toQImage(const Image& image, QImage& out, int bitsPerSample);

// The picture format of a file name, from its suffix ("png", "jpg", ...),
// lower case; empty when there is no suffix.
QByteArray pictureFormatForName(const QString& path);
// True when a plug-in writes pictures of `format`.
bool canWritePictureFormat(const QByteArray& format);

// How a picture is written.
struct SaveOptions {
    QByteArray format;            // empty: from the file name's suffix
    bool replaceExisting = true;  // false: refuse when the target exists, even
                                  // when it appears while the picture is written
    // JPEG and WebP quality, 1 (smallest file) to 100 (best picture); values
    // outside are clamped.
    int quality = kDefaultQuality;
    static constexpr int kDefaultQuality = 95;
    // The metadata of the photo the picture came from (readPicture), copied
    // onto the file written: EXIF, IPTC, XMP and the colour profile where
    // the format holds them, the orientation reset to 1 (the picture is
    // written upright), see writePhotoMetadata. None: the file holds only
    // what the encoder writes.
    std::optional<PhotoMetadata> metadata;
};

enum class SaveOutcome {
    Saved,          // the target holds the whole picture
    UnknownFormat,  // no writer for the format; nothing was touched
    Exists,         // the target exists and replaceExisting is false; untouched
    NotOpened,      // neither a temporary file nor the target could be opened
    NotWritten,     // encoding or writing failed; an existing target is untouched
};

struct SaveResult {
    SaveOutcome outcome = SaveOutcome::NotWritten;
    QString reason;        // the system's or the encoder's reason when not saved
    bool inPlace = false;  // written straight into the target (see writePictureAtomic)
    // What of SaveOptions::metadata was left out of a saved file, one
    // sentence each; the picture itself was saved.
    QStringList warnings;
    bool saved() const { return outcome == SaveOutcome::Saved; }
};

// Writes `picture` to `path` in its own format: grey or colour, and 16 bits
// per sample where the format holds them (PNG, TIFF) and the picture has
// them (Grayscale16, RGBX64, RGBA64); every other format gets 8 bits. JPEG
// and WebP are written at options.quality; JPEG with optimised Huffman
// tables (Qt's JPEG writer offers no choice of chroma subsampling and
// always halves the colour both ways, 4:2:0). The picture goes to a temporary file in
// the same folder that replaces the target only when complete, so a failed
// write (a full disk) leaves an existing file as it was and no partial file
// behind. Where no new file can be made in the folder (no write permission)
// but the target exists and may be written, it is written in place instead:
// the only case in which a failure can damage the target (result.inPlace).
SaveResult writePictureAtomic(const QImage& picture, const QString& path,
                              const SaveOptions& options = SaveOptions());

// The same policy for any file: `write` fills the device (the temporary file
// or the target) and returns false with a reason when it cannot.
using ContentWriter = std::function<bool(QIODevice& device, QString& reason)>;
SaveResult writeFileAtomic(const QString& path, const ContentWriter& write,
                           bool replaceExisting = true);
