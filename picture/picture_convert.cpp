// QImage <-> Image and the grey-or-colour rule.

#include "picture/picture.h"

#include <cstdint>
#include <utility>

namespace {

// Moves pixels between QImage and the float Image, going from the grey-or-colour question to
// sample depth and then to memory layout. toImage asks pictureChannels, then pictureBitsPerSample,
// and hands over to greyToImage, deepColourToImage or its own 8-bit loop. toQImage goes by the
// image's channel count and, in the three-argument form, by the depth asked for. Results are built
// in a local object and moved into `out` at the end; a QImage that cannot be allocated makes `out`
// null instead.
constexpr float kByteScale = 255.0f;
constexpr float kWordScale = 65535.0f;

// Entry i is the opaque grey (i, i, i), so a pixel's index is also its grey value, and
// QImage::allGray() holds for a picture with this table.
QVector<QRgb> greyTable() {
    QVector<QRgb> table(256);
    for (int i = 0; i < 256; ++i) table[i] = qRgba(i, i, i, 255);
    return table;
}

void greyToImage(const QImage& picture, Image& out) {
    const int width = picture.width();
    const int height = picture.height();
    Image grey(height, width, 1);
    const QImage::Format format = picture.format();
    // Needed only for indexed pictures. With an empty table every index falls outside it and the
    // picture comes out black.
    const QVector<QRgb> table = picture.colorTable();
    for (int y = 0; y < height; ++y) {
        // Image rows follow each other without gaps, while QImage may pad its scan lines, so each
        // side finds its row separately. The 64-bit product keeps the offset from overflowing int.
        float* row = grey.data + int64_t(y) * width;
        if (format == QImage::Format_Grayscale16) {
            const quint16* line = reinterpret_cast<const quint16*>(picture.constScanLine(y));
            for (int x = 0; x < width; ++x) row[x] = float(line[x]) / kWordScale;
        } else if (format == QImage::Format_Grayscale8) {
            const uchar* line = picture.constScanLine(y);
            for (int x = 0; x < width; ++x) row[x] = float(line[x]) / kByteScale;
        } else {
            const uchar* line = picture.constScanLine(y);
            for (int x = 0; x < width; ++x) {
                // pixel() of an index outside the table is 0
                const QRgb colour = line[x] < table.size() ? table[line[x]] : 0u;
                // Red, green and blue are equal in a grey palette, so the low byte is enough: a
                // palette colour of (51, 51, 51) gives 0.2, whatever its index.
                row[x] = float(colour & 0xff) / kByteScale;
            }
        }
    }
    out = std::move(grey);
}

// 16-bit colour straight from the samples, never through 8 bits.
void deepColourToImage(const QImage& picture, Image& out) {
    const QImage::Format format = picture.format();
    // Conversion to RGBA64 also divides out premultiplied alpha, so half-transparent colours are
    // not darkened once alpha is dropped.
    const QImage words = format == QImage::Format_RGBX64 || format == QImage::Format_RGBA64
                             ? picture
                             : picture.convertToFormat(QImage::Format_RGBA64);
    const int width = picture.width();
    const int height = picture.height();
    Image rgb(height, width, 3);
    for (int y = 0; y < height; ++y) {
        float* row = rgb.data + int64_t(y) * width * 3;
        // red, green, blue, alpha (or padding) in memory order
        const quint16* line = reinterpret_cast<const quint16*>(words.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            // Four words in, three floats out: pixel 2 reads words 8, 9 and 10 into floats 6, 7
            // and 8, and word 11 is passed over.
            for (int c = 0; c < 3; ++c) row[3 * x + c] = float(line[4 * x + c]) / kWordScale;
        }
    }
    out = std::move(rgb);
}

// A sample in [0, 1] as a 16-bit step, rounded; NaN gives 0.
quint16 toWord(float sample) {
    // NaN fails the first comparison and so takes the 0 branch. std::clamp would let it through to
    // the integer cast, where it has no defined result.
    const float clamped = sample > 0.0f ? (sample < 1.0f ? sample : 1.0f) : 0.0f;
    // Adding a half makes the truncating cast round: 0.5 becomes 32768. At 1.0 the sum is 65535.5,
    // which still truncates to 65535 and does not wrap.
    return quint16(clamped * kWordScale + 0.5f);
}

}  // namespace

int pictureChannels(QImage::Format format) {
    switch (format) {
        case QImage::Format_Indexed8:
        case QImage::Format_Grayscale8:
        case QImage::Format_Grayscale16: return 1;
        // One-bit Mono pictures land here too, so toImage gives them three channels through its
        // pixel() path.
        default: return 3;
    }
}

int pictureBitsPerSample(QImage::Format format) {
    switch (format) {
        case QImage::Format_Grayscale16:
        case QImage::Format_RGBX64:
        case QImage::Format_RGBA64:
        case QImage::Format_RGBA64_Premultiplied:
        case QImage::Format_BGR30:
        case QImage::Format_A2BGR30_Premultiplied:
        case QImage::Format_RGB30:
        // The 10-bit formats answer 16, not 10, because toQImage takes its deep path for exactly
        // 16; any other number would give an 8-bit result.
        case QImage::Format_A2RGB30_Premultiplied: return 16;
        default: return 8;
    }
}

int pictureChannels(const QImage& picture) {
    if (picture.format() == QImage::Format_Indexed8) return picture.allGray() ? 1 : 3;
    return pictureChannels(picture.format());
}

void toImage(const QImage& picture, Image& out) {
    // Grey must be tested before depth: Grayscale16 is deep as well and would otherwise come out
    // as three channels.
    if (pictureChannels(picture) == 1) {
        greyToImage(picture, out);
        return;
    }
    if (pictureBitsPerSample(picture.format()) > 8) {
        deepColourToImage(picture, out);
        return;
    }
    const int width = picture.width();
    const int height = picture.height();
    Image rgb(height, width, 3);
    const QImage::Format format = picture.format();
    // ARGB32_Premultiplied is left out on purpose: its stored bytes are scaled by alpha, which
    // pixel() undoes in the last branch.
    const bool packed = format == QImage::Format_RGB32 || format == QImage::Format_ARGB32;
    for (int y = 0; y < height; ++y) {
        float* row = rgb.data + int64_t(y) * width * 3;
        if (packed) {
            const QRgb* line = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
            for (int x = 0; x < width; ++x) {
                row[3 * x] = float(qRed(line[x])) / kByteScale;
                row[3 * x + 1] = float(qGreen(line[x])) / kByteScale;
                row[3 * x + 2] = float(qBlue(line[x])) / kByteScale;
            }
        } else if (format == QImage::Format_RGB888) {
            const uchar* line = picture.constScanLine(y);
            // RGB888 already has the byte order of an Image row, so the row is one flat run of
            // samples.
            for (int i = 0; i < 3 * width; ++i) row[i] = float(line[i]) / kByteScale;
        } else {
            for (int x = 0; x < width; ++x) {
                const QRgb p = picture.pixel(x, y);
                row[3 * x] = float(qRed(p)) / kByteScale;
                row[3 * x + 1] = float(qGreen(p)) / kByteScale;
                row[3 * x + 2] = float(qBlue(p)) / kByteScale;
            }
        }
    }
    out = std::move(rgb);
}

void toQImage(const Image& image, QImage& out) {
    const int width = image.width;
    const int height = image.height;
    if (image.channels == 1) {
        QImage grey(width, height, QImage::Format_Indexed8);
        if (grey.isNull()) {  // not enough memory for the picture
            out = QImage();
            return;
        }
        // The pixels written below are only indices; this table gives them their grey.
        grey.setColorTable(greyTable());
        for (int y = 0; y < height; ++y) {
            uchar* line = grey.scanLine(y);
            // No clamp here: the sample must already lie in [0, 1]. 0.5 gives 127.5 and is stored
            // as 127.
            for (int x = 0; x < width; ++x) line[x] = uchar(int(image.at(x, y) * kByteScale));
        }
        out = std::move(grey);
        return;
    }

    // Any channel count other than 1 is taken as colour, so channels 0 to 2 must exist.
    QImage rgb(width, height, QImage::Format_RGB888);
    if (rgb.isNull()) {
        out = QImage();
        return;
    }
    for (int y = 0; y < height; ++y) {
        uchar* line = rgb.scanLine(y);
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                // truncate toward zero, keep the low 8 bits
                line[3 * x + c] = uchar(int(image.at(x, y, c) * kByteScale) & 0xff);
            }
        }
    }
    out = std::move(rgb);
}

void toQImage(const Image& image, QImage& out, int bitsPerSample) {
    if (bitsPerSample != 16) {
        toQImage(image, out);
        return;
    }
    const int width = image.width;
    const int height = image.height;
    const bool grey = image.channels == 1;
    QImage deep(width, height, grey ? QImage::Format_Grayscale16 : QImage::Format_RGBX64);
    if (deep.isNull()) {
        out = QImage();
        return;
    }
    for (int y = 0; y < height; ++y) {
        quint16* line = reinterpret_cast<quint16*>(deep.scanLine(y));
        for (int x = 0; x < width; ++x) {
            if (grey) {
                line[x] = toWord(image.at(x, y));
                continue;
            }
            for (int c = 0; c < 3; ++c) line[4 * x + c] = toWord(image.at(x, y, c));
            // RGBX64 expects its fourth word to be fully opaque.
            line[4 * x + 3] = 0xffff;
        }
    }
    out = std::move(deep);
}

Image toImage(const QImage& picture) {
    Image out;
    toImage(picture, out);
    return out;
}

// This form has no other sign of failed allocation than a null picture, so callers test isNull().
QImage toQImage(const Image& image) {
    QImage out;
    toQImage(image, out);
    return out;
}
