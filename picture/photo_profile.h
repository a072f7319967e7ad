#pragma once

#include <QByteArray>
#include <QString>

// Colour profiles put into PNG and WebP files by rewriting their chunks, for
// the cases the metadata library gets wrong: it writes a PNG profile without
// the name PNG requires (decoders then ignore it) and breaks WebP files when
// it adds one. Only the profile chunks change; every other chunk, the pixel
// data included, is copied byte for byte.
//
// Each returns the rewritten file, or an empty array when `file` is not a
// well-formed file of that kind (it is then left as it is).

// PNG: every iCCP and sRGB chunk is removed and one iCCP chunk holding
// `profile` is placed right after IHDR.
QByteArray pngWithProfile(const QByteArray& file, const QByteArray& profile);

// WebP in the extended layout (a VP8X chunk first, as it is once EXIF or XMP
// has been added): every ICCP chunk is removed, one holding `profile` is
// placed right after VP8X and VP8X's profile flag is set.
QByteArray webpWithProfile(const QByteArray& file, const QByteArray& profile);

// True when the PNG file at `path` has an iCCP chunk before its pixel data,
// whether or not the profile in it can be unpacked.
bool pngHasProfileChunk(const QString& path);
