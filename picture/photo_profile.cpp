/*
 * Puts a colour profile into a finished PNG or WebP file by rebuilding the container in memory,
 * without decoding or re-encoding the pixels. Both writers walk the chunks from the start, copy
 * them to a new buffer, leave out old profile chunks and insert the new one right after the header
 * chunk. They return an empty array when the layout is not what they expect, and the input is left
 * untouched. A separate check reads a PNG on disk chunk by chunk to tell whether it already holds
 * a profile.
 */
#include "picture/photo_profile.h"

#include <QFile>

#include <array>
#include <cstdint>

namespace {

uint32_t readBig32(const QByteArray& b, int at) {
    // The step through uint8_t matters where char is signed: byte 0x89 would otherwise widen to
    // 0xffffff89 and spoil the higher bytes. The caller must make sure that four bytes exist at
    // `at`.
    return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
           (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

uint32_t readLittle32(const QByteArray& b, int at) {
    return uint32_t(uint8_t(b[at])) | (uint32_t(uint8_t(b[at + 1])) << 8) | (uint32_t(uint8_t(b[at + 2])) << 16) |
           (uint32_t(uint8_t(b[at + 3])) << 24);
}

void appendBig32(QByteArray& b, uint32_t v) {
    b.append(char(v >> 24)).append(char(v >> 16)).append(char(v >> 8)).append(char(v));
}

void appendLittle32(QByteArray& b, uint32_t v) {
    b.append(char(v)).append(char(v >> 8)).append(char(v >> 16)).append(char(v >> 24));
}

// The CRC-32 of PNG chunks (polynomial 0xedb88320, reflected).
uint32_t crc32(const QByteArray& bytes) {
    // Each entry is the effect of eight single-bit steps on one byte value, so the loop below
    // handles a whole byte per lookup. The table is built once, on first use.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    uint32_t c = 0xffffffffu;
    for (const char ch : bytes) c = table[(c ^ uint8_t(ch)) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

const QByteArray kPngSignature("\x89PNG\r\n\x1a\n", 8);

}  // namespace

QByteArray pngWithProfile(const QByteArray& file, const QByteArray& profile) {
    if (!file.startsWith(kPngSignature)) return QByteArray();
    // iCCP: a name of 1 to 79 Latin-1 characters, a zero, compression method
    // 0 and the zlib stream (qCompress puts a 4-byte length before it).
    QByteArray body("iCCP");
    body.append("ICC profile").append('\0').append('\0').append(qCompress(profile, 9).mid(4));
    QByteArray chunk;
    // The PNG length field counts the data only, hence minus the 4 bytes of the type, while the
    // CRC covers type and data.
    appendBig32(chunk, uint32_t(body.size() - 4));
    chunk.append(body);
    appendBig32(chunk, crc32(body));

    QByteArray out = kPngSignature;
    int at = kPngSignature.size();
    bool sawHeader = false;
    bool sawEnd = false;
    // 12 is the smallest chunk: length, type and CRC of 4 bytes each. It also keeps the
    // subtraction in the next check from going negative.
    while (at + 12 <= file.size()) {
        const uint32_t length = readBig32(file, at);
        if (length > uint32_t(file.size() - at - 12)) return QByteArray();
        const int whole = int(length) + 12;
        const QByteArray kind = file.mid(at + 4, 4);
        if (!sawHeader && kind != "IHDR") return QByteArray();
        // sRGB goes too, because PNG advises against having it beside iCCP.
        if (kind != "iCCP" && kind != "sRGB") out.append(file.constData() + at, whole);
        if (kind == "IHDR" && !sawHeader) {
            sawHeader = true;
            // The profile has to come before PLTE and IDAT, and directly after IHDR meets both.
            out.append(chunk);
        }
        at += whole;
        if (kind == "IEND") {
            sawEnd = true;
            break;
        }
    }
    if (!sawEnd) return QByteArray();
    out.append(file.mid(at));  // anything after IEND stays as it was
    return out;
}

QByteArray webpWithProfile(const QByteArray& file, const QByteArray& profile) {
    constexpr char kIccFlag = 0x20;
    // 30 bytes are the 12-byte RIFF header plus a VP8X chunk of 8 + 10. A simple WebP without VP8X
    // has no flags to announce a profile, so it is refused.
    if (file.size() < 30 || !file.startsWith("RIFF") || file.mid(8, 4) != "WEBP" || file.mid(12, 4) != "VP8X")
        return QByteArray();
    if (readLittle32(file, 4) != uint32_t(file.size() - 8)) return QByteArray();

    QByteArray chunks;
    int at = 12;
    while (at < file.size()) {
        if (at + 8 > file.size()) return QByteArray();
        const uint32_t length = readLittle32(file, at + 4);
        // RIFF chunks are padded to an even size: a length of 5 takes 8 + 6 = 14 bytes, yet the
        // length field still says 5.
        const uint32_t padded = length + (length & 1);
        if (padded > uint32_t(file.size() - at - 8)) return QByteArray();
        const QByteArray kind = file.mid(at, 4);
        if (kind == "VP8X") {
            if (length != 10) return QByteArray();
            QByteArray vp8x = file.mid(at, 8 + 10);
            vp8x[8] = char(vp8x[8] | kIccFlag);
            chunks.append(vp8x);
            chunks.append("ICCP");
            appendLittle32(chunks, uint32_t(profile.size()));
            chunks.append(profile);
            if (profile.size() & 1) chunks.append('\0');
        } else if (kind != "ICCP") {
            chunks.append(file.constData() + at, int(8 + padded));
        }
        at += int(8 + padded);
    }
    QByteArray out("RIFF");
    // The RIFF size counts "WEBP" and the chunks, but not its own first 8 bytes.
    appendLittle32(out, uint32_t(chunks.size() + 4));
    out.append("WEBP").append(chunks);
    return out;
}

bool pngHasProfileChunk(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.read(kPngSignature.size()) != kPngSignature) return false;
    while (true) {
        const QByteArray head = file.read(8);
        if (head.size() < 8) return false;
        const QByteArray kind = head.mid(4, 4);
        if (kind == "iCCP") return true;
        // iCCP must precede the image data, so the search can stop here.
        if (kind == "IDAT" || kind == "IEND") return false;
        // Skips the data and the 4-byte CRC; in a truncated file the next read comes up short and
        // ends the loop.
        if (!file.seek(file.pos() + qint64(readBig32(head, 0)) + 4)) return false;
    }
}
