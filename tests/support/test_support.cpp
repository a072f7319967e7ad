/*
 * Makes repeatable test pictures and blur kernels, blurs pictures by direct convolution, and
 * scores results against a known sharp picture or kernel. The scores search over small shifts,
 * because a blur kernel and its sharp picture can move in opposite directions without changing the
 * blurred one. PNG pictures are read with a DEFLATE decoder of its own and kernels from plain
 * text, and the last functions build the paths of the benchmark set. Throughout, at() takes x
 * before y, while the Image constructor takes height before width.
 */
#include "test_support.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>

namespace test_support {

namespace {

// Raw DEFLATE decoder (RFC 1951), canonical Huffman decoding bit by bit.
class Inflater {
public:
    // Borrows the bytes without copying them, so they must outlive the decoder. They have to start
    // at the first block header, which is why readPngGrey steps over the two-byte zlib header.
    Inflater(const uint8_t* data, size_t size) : in_(data), size_(size) {}

    // Decodes block after block until one has its final-block bit set. Type 3 matches no branch,
    // so ok stays false and decoding stops. Output is appended and back-references count from the
    // end of out, so out should come in empty; after a false return it may hold part of the data.
    bool run(std::vector<uint8_t>& out) {
        out_ = &out;
        int last = 0;
        do {
            if (!bits(1, last)) return false;
            int type = 0;
            if (!bits(2, type)) return false;
            bool ok = false;
            if (type == 0) ok = stored();
            else if (type == 1) ok = fixed();
            else if (type == 2) ok = dynamic();
            if (!ok) return false;
        } while (!last);
        return true;
    }

private:
    // A canonical code in compact form: count[n] is the number of n-bit codes, and symbol lists
    // the symbols by code length, then by value. The codes themselves are not stored, since decode
    // derives them from the counts.
    struct Huffman {
        std::vector<int> count = std::vector<int>(16, 0);
        std::vector<int> symbol;
    };

    // Takes the next `need` bits, lowest first, and loads a byte only when the buffer runs short,
    // so fewer than 8 bits are left after a call. With 0xB5 (10110101) next, 3 bits give 101 = 5
    // and 10110 stays buffered. Asking for 0 bits yields 0, which codes relies on for symbols
    // without extra bits. False means the input ran out.
    bool bits(int need, int& value) {
        long v = bitBuf_;
        while (bitCount_ < need) {
            if (pos_ >= size_) return false;
            v |= long(in_[pos_++]) << bitCount_;
            bitCount_ += 8;
        }
        bitBuf_ = v >> need;
        bitCount_ -= need;
        value = int(v & ((1L << need) - 1));
        return true;
    }

    bool stored() {
        // Stored data starts on a byte boundary. The buffer holds less than a byte here, so
        // dropping it skips just the padding, and pos_ is already at the length field.
        bitBuf_ = 0;
        bitCount_ = 0;
        if (pos_ + 4 > size_) return false;
        const unsigned len = in_[pos_] | (in_[pos_ + 1] << 8);
        // Four bytes: the length just read, low byte first, and its one's complement.
        pos_ += 4;
        if (pos_ + len > size_) return false;
        out_->insert(out_->end(), in_ + pos_, in_ + pos_ + len);
        pos_ += len;
        return true;
    }

    // Sorts the symbols by code length with a counting sort; length 0 means the symbol is unused.
    // For lengths {2, 1, 3, 3} the offsets for 1, 2 and 3 bits are 0, 1 and 2, and symbol becomes
    // {1, 0, 2, 3}, which stands for the codes 0, 10, 110 and 111.
    static void build(Huffman& h, const int* lengths, int n) {
        std::fill(h.count.begin(), h.count.end(), 0);
        for (int s = 0; s < n; ++s) ++h.count[lengths[s]];
        std::vector<int> offs(16, 0);
        for (int len = 1; len < 15; ++len) offs[len + 1] = offs[len] + h.count[len];
        h.symbol.assign(size_t(n), 0);
        for (int s = 0; s < n; ++s)
            if (lengths[s] != 0) h.symbol[size_t(offs[lengths[s]]++)] = s;
    }

    // Reads one bit at a time, with first as the lowest code of the current length and index as
    // the place of its symbol. For the lengths {2, 1, 3, 3} and the bits 110: code 1 is past the
    // single 1-bit code, code 3 is past the single 2-bit code (first = 2), and code 6 equals first
    // at 3 bits with index 2, so the symbol is 2.
    bool decode(const Huffman& h, int& sym) {
        int code = 0, first = 0, index = 0;
        for (int len = 1; len < 16; ++len) {
            int b = 0;
            if (!bits(1, b)) return false;
            code |= b;
            const int count = h.count[len];
            if (code - count < first) {
                sym = h.symbol[size_t(index + (code - first))];
                return true;
            }
            index += count;
            first += count;
            first <<= 1;
            code <<= 1;
        }
        // Fifteen bits matched no code, which happens when the set is incomplete, as the fixed
        // distance codes are.
        return false;
    }

    // Expands one block's symbols up to the end mark 256. Below 256 a symbol is a literal byte;
    // above, it is a base length plus extra bits, followed by a distance coded the same way.
    // Symbol 266 becomes entry 9: base 13 with 1 extra bit, so 13 or 14 bytes. Distance symbol 6
    // has base 9 and 2 extra bits, so 9 to 12 back.
    bool codes(const Huffman& lencode, const Huffman& distcode) {
        static const int lbase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        static const int lext[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        static const int dbase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                      193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
        static const int dext[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                     6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
        for (;;) {
            int sym = 0;
            if (!decode(lencode, sym)) return false;
            if (sym < 256) {
                out_->push_back(uint8_t(sym));
            } else if (sym == 256) {
                return true;
            } else {
                sym -= 257;
                if (sym >= 29) return false;
                int extra = 0;
                if (!bits(lext[sym], extra)) return false;
                const int len = lbase[sym] + extra;
                int dsym = 0;
                if (!decode(distcode, dsym) || dsym >= 30) return false;
                if (!bits(dext[dsym], extra)) return false;
                const size_t dist = size_t(dbase[dsym] + extra);
                // A distance longer than the output so far would read before the start of the
                // vector.
                if (dist > out_->size()) return false;
                // The copy must go byte by byte, because source and target may overlap: after
                // "ab", distance 2 and length 5 append "ababa", reading bytes this same loop has
                // written.
                for (int i = 0; i < len; ++i) out_->push_back((*out_)[out_->size() - dist]);
            }
        }
    }

    // Builds the code lengths that the format fixes for type 1 blocks, so nothing is read from the
    // input for them. Symbols 286 and 287 take part only to complete the code; codes refuses them
    // if they turn up.
    bool fixed() {
        int lengths[288 + 30];
        int s = 0;
        for (; s < 144; ++s) lengths[s] = 8;
        for (; s < 256; ++s) lengths[s] = 9;
        for (; s < 280; ++s) lengths[s] = 7;
        for (; s < 288; ++s) lengths[s] = 8;
        Huffman lencode, distcode;
        build(lencode, lengths, 288);
        for (s = 0; s < 30; ++s) lengths[s] = 5;
        build(distcode, lengths, 30);
        return codes(lencode, distcode);
    }

    // Reads a block that brings its own codes, in two stages: a small code over 19 symbols is read
    // first, and it then decodes the lengths of the literal and distance codes.
    bool dynamic() {
        static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        int nlen = 0, ndist = 0, ncode = 0;
        if (!bits(5, nlen) || !bits(5, ndist) || !bits(4, ncode)) return false;
        nlen += 257;
        ndist += 1;
        ncode += 4;
        // The header fields allow at most 257 + 31 literal and 1 + 31 distance lengths, 320
        // together. The zeros matter too: code lengths that are not sent must count as unused.
        int lengths[320] = {0};
        for (int i = 0; i < ncode; ++i)
            if (!bits(3, lengths[order[i]])) return false;
        Huffman lencode, distcode;
        // lencode serves first as the code for the lengths. build keeps its own counts and
        // symbols, so the loop below may overwrite lengths while decoding with it.
        build(lencode, lengths, 19);
        // Literal and distance lengths form one sequence, and a repeat may run across the border
        // between them, so they are split only after the loop.
        int index = 0;
        while (index < nlen + ndist) {
            int sym = 0;
            if (!decode(lencode, sym)) return false;
            if (sym < 16) {
                lengths[index++] = sym;
            } else {
                int len = 0, rep = 0;
                // 16 repeats the previous length 3 to 6 times, so it cannot come first; 17 writes
                // 3 to 10 zeros and 18 writes 11 to 138.
                if (sym == 16) {
                    if (index == 0) return false;
                    len = lengths[index - 1];
                    if (!bits(2, rep)) return false;
                    rep += 3;
                } else if (sym == 17) {
                    if (!bits(3, rep)) return false;
                    rep += 3;
                } else {
                    if (!bits(7, rep)) return false;
                    rep += 11;
                }
                if (index + rep > nlen + ndist) return false;
                while (rep--) lengths[index++] = len;
            }
        }
        build(lencode, lengths, nlen);
        build(distcode, lengths + nlen, ndist);
        return codes(lencode, distcode);
    }

    const uint8_t* in_;
    size_t size_;
    size_t pos_ = 0;
    // Bits loaded but not yet used, the next one lowest; bitCount_ tells how many there are.
    long bitBuf_ = 0;
    int bitCount_ = 0;
    std::vector<uint8_t>* out_ = nullptr;
};

}  // namespace

// Independent uniform samples from lo up to hi. The same seed repeats the picture with the same
// standard library; the standard fixes the engine's numbers but not the distribution's.
Image randomPicture(int height, int width, int channels, unsigned seed, float lo, float hi) {
    Image picture(height, width, channels);
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(lo, hi);
    for (int64_t i = 0; i < picture.sampleCount(); ++i) picture.data[i] = value(random);
    return picture;
}

// Random flat rectangles on a mid-grey ground: sharp edges in both directions.
Image blurValid(const Image& in, const Image& k, int margin) {
    // True convolution without any edge rule: the result loses margin samples on each side, so
    // each sum reads real samples only. That needs a margin of at least half the kernel's size,
    // rounded down: 9 for a 19 x 19 kernel. One channel is produced.
    Image out(in.height - 2 * margin, in.width - 2 * margin, 1);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            double sum = 0.0;
            for (int r = 0; r < k.height; ++r)
                for (int s = 0; s < k.width; ++s)
                    sum += double(k.at(s, r)) * in.at(x + margin + k.width / 2 - s, y + margin + k.height / 2 - r);
            out.at(x, y) = float(sum);
        }
    return out;
}

// Draws 60 upright bars, 2 to 9 wide and 60 to 199 high, over a dark ground; later bars cover
// earlier ones. The picture should be at least 200 high, so that height - h cannot go negative and
// put a bar's start above the top row.
Image tallBars(int height, int width, unsigned seed) {
    Image img(height, width, 1);
    std::fill(img.data, img.data + img.sampleCount(), 0.1f);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int i = 0; i < 60; ++i) {
        const int w = 2 + int(u(rng) * 8), h = 60 + int(u(rng) * 140);
        const int x0 = int(u(rng) * float(width - w)), y0 = int(u(rng) * float(height - h));
        const float v = 0.3f + 0.6f * u(rng);
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x) img.at(x, y) = v;
    }
    return img;
}

// Counts lines, not occurrences: a line holding part twice counts once, and an empty part matches
// every line.
int TraceLines::count(const std::string& part) const {
    return int(std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// Covers a mid-grey ground with flat random rectangles, clipped at the right and bottom edges,
// which gives sharp edges in both directions. Takes at most 3 channels, the size of colour.
Image drawScene(int height, int width, int channels, unsigned seed) {
    Image scene(height, width, channels);
    for (int64_t i = 0; i < scene.sampleCount(); ++i) scene.data[i] = 0.5f;
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> column(0, width - 1);
    std::uniform_int_distribution<int> row(0, height - 1);
    std::uniform_real_distribution<float> value(0.05f, 0.95f);
    // One rectangle per 300 pixels but no fewer than 6: a 64 x 48 scene gets 10, a 30 x 20 scene
    // 6.
    const int count = std::max(6, width * height / 300);
    for (int n = 0; n < count; ++n) {
        const int x0 = column(random);
        const int y0 = row(random);
        const int x1 = std::min(width, x0 + 4 + column(random) / 3);
        const int y1 = std::min(height, y0 + 4 + row(random) / 3);
        // Three values are drawn whatever the channel count, so a grey and a colour scene of the
        // same size and seed share their rectangles, and the grey one equals the first colour
        // channel.
        float colour[3] = {value(random), value(random), value(random)};
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                for (int c = 0; c < channels; ++c) scene.at(x, y, c) = colour[c];
            }
        }
    }
    return scene;
}

// A side x side kernel from (sample x, sample y, weight) triples, scaled to sum 1.
Image makeKernel(int side, const std::vector<std::pair<std::pair<int, int>, float>>& taps) {
    // Weights 1 and 3 become 0.25 and 0.75. Positions must lie inside the kernel and differ, since
    // a second tap on a sample replaces the first while both count in the sum; the weights must
    // not add up to 0.
    Image kernel(side, side, 1);
    std::fill(kernel.data, kernel.data + kernel.sampleCount(), 0.0f);
    float sum = 0.0f;
    for (const auto& tap : taps) sum += tap.second;
    for (const auto& tap : taps) kernel.at(tap.first.first, tap.first.second) = tap.second / sum;
    return kernel;
}

// A short diagonal motion: `length` taps through the centre.
Image motionKernel(int side, int length) {
    std::vector<std::pair<std::pair<int, int>, float>> taps;
    const int c = side / 2;
    for (int i = 0; i < length; ++i) {
        // Integer division rounds towards zero, so the line is flat near the centre: side 9 and
        // length 5 give (2,3), (3,4), (4,4), (5,4) and (6,5), each 0.2. The length must fit the
        // side, or taps fall outside.
        const int d = i - length / 2;
        taps.push_back({{c + d, c + d / 2}, 1.0f});
    }
    return makeKernel(side, taps);
}

// True convolution with the kernel's centre as origin, edges replicated.
Image convolveReplicate(const Image& picture, const Image& kernel) {
    Image out(picture.height, picture.width, picture.channels);
    const int cx = kernel.width / 2;
    const int cy = kernel.height / 2;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            for (int c = 0; c < picture.channels; ++c) {
                double sum = 0.0;
                for (int ky = 0; ky < kernel.height; ++ky) {
                    // The minus sign makes this a convolution rather than a correlation. With a
                    // 3-high kernel, y = 0 and ky = 2 ask for row -1, which the clamp turns into
                    // row 0.
                    const int sy = std::clamp(y - (ky - cy), 0, picture.height - 1);
                    for (int kx = 0; kx < kernel.width; ++kx) {
                        const int sx = std::clamp(x - (kx - cx), 0, picture.width - 1);
                        sum += double(kernel.at(kx, ky)) * picture.at(sx, sy, c);
                    }
                }
                out.at(x, y, c) = float(sum);
            }
        }
    }
    return out;
}

// Best PSNR in dB, for a peak of 1, over shifts up to maxShift each way: a mean squared error of
// 0.01 gives 20. Compares one channel and leaves out a frame of border samples of the sharp
// picture.
double psnrOverShifts(const Image& picture, const Image& sharp, int maxShift, int border) {
    double best = std::numeric_limits<double>::infinity();
    int64_t count = 0;
    for (int dy = -maxShift; dy <= maxShift; ++dy) {
        for (int dx = -maxShift; dx <= maxShift; ++dx) {
            double ssd = 0.0;
            count = 0;
            for (int y = border; y < sharp.height - border; ++y) {
                for (int x = border; x < sharp.width - border; ++x) {
                    const int sx = x + dx, sy = y + dy;
                    if (sx < 0 || sy < 0 || sx >= picture.width || sy >= picture.height) continue;
                    const double d = double(picture.at(sx, sy)) - sharp.at(x, y);
                    ssd += d * d;
                    ++count;
                }
            }
            // The number of samples inside the picture can differ between shifts, so shifts are
            // compared by mean and not by sum.
            best = std::min(best, ssd / double(std::max<int64_t>(count, 1)));
        }
    }
    return 10.0 * std::log10(1.0 / best);
}

// Like psnrOverShifts, but over all channels of sharp, and it also reports the winning shift:
// sharp's (x, y) matches picture's (x + dx, y + dy). On a tie the first shift tried is kept.
ShiftFit bestShiftFit(const Image& picture, const Image& sharp, int maxShift, int border) {
    ShiftFit best;
    best.ssd = std::numeric_limits<double>::infinity();
    int64_t count = 0;
    for (int dy = -maxShift; dy <= maxShift; ++dy) {
        for (int dx = -maxShift; dx <= maxShift; ++dx) {
            double ssd = 0.0;
            count = 0;
            for (int y = border; y < sharp.height - border; ++y) {
                for (int x = border; x < sharp.width - border; ++x) {
                    for (int c = 0; c < sharp.channels; ++c) {
                        // No bounds test here: border must be at least maxShift and picture as
                        // large as sharp, with as many channels.
                        const double d = double(picture.at(x + dx, y + dy, c)) - sharp.at(x, y, c);
                        ssd += d * d;
                        ++count;
                    }
                }
            }
            if (ssd < best.ssd) {
                best.ssd = ssd;
                best.dx = dx;
                best.dy = dy;
            }
        }
    }
    // Each shift compares the same number of samples, so the sums above can be ranked directly and
    // the last count fits the best one. 1000 samples with a sum of 10 give 20 dB.
    best.psnr = 10.0 * std::log10(double(count) / best.ssd);
    return best;
}

// Highest normalised correlation over shifts. Kernels that differ only by a positive scale and a
// shift within reach score 1, and a kernel of zeros scores 0. A negative maxShift tries every
// overlap, which is slow for large kernels; 0 compares them centre on centre.
double kernelSimilarity(const Image& a, const Image& b, int maxShift) {
    double aa = 0.0, bb = 0.0;
    for (int64_t i = 0; i < a.sampleCount(); ++i) aa += double(a.data[i]) * a.data[i];
    for (int64_t i = 0; i < b.sampleCount(); ++i) bb += double(b.data[i]) * b.data[i];
    if (aa <= 0.0 || bb <= 0.0) return 0.0;
    // Shift (dx, dy) puts a's centre on b's centre plus (dx, dy).
    const int reach = maxShift < 0 ? a.width + a.height + b.width + b.height : maxShift;
    double best = -1.0;
    for (int dy = -reach; dy <= reach; ++dy) {
        for (int dx = -reach; dx <= reach; ++dx) {
            double ab = 0.0;
            for (int y = 0; y < a.height; ++y) {
                // Positions are taken from the centres, so the sizes may differ: with heights 5
                // and 9 and dy = 0, row 2 of a meets row 4 of b.
                const int by = y - a.height / 2 + b.height / 2 + dy;
                if (by < 0 || by >= b.height) continue;
                for (int x = 0; x < a.width; ++x) {
                    const int bx = x - a.width / 2 + b.width / 2 + dx;
                    if (bx >= 0 && bx < b.width) ab += double(a.at(x, y)) * b.at(bx, by);
                }
            }
            best = std::max(best, ab);
        }
    }
    // Divides by the energy of both whole kernels, so weight pushed outside the overlap lowers the
    // score.
    return best / std::sqrt(aa * bb);
}

uint32_t bigEndian32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Reads a non-interlaced PNG (grey, grey+alpha, RGB or RGBA; 8 or 16 bits)
// into a 1-channel record on the 0..1 scale (colour is reduced to its first
// channel). False when the file is missing or not such a PNG.
bool readPngGrey(const std::string& path, Image& out) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    static const uint8_t signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    if (bytes.size() < 8 || !std::equal(signature, signature + 8, bytes.begin())) return false;
    size_t pos = 8;
    uint32_t width = 0, height = 0;
    int depth = 0, colourType = 0, interlace = 0;
    std::vector<uint8_t> idat;
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum, which is stepped
    // over. The IDAT chunks are joined first, because one compressed stream may be split between
    // them at any byte.
    while (pos + 8 <= bytes.size()) {
        const uint32_t len = bigEndian32(&bytes[pos]);
        const std::string type(reinterpret_cast<const char*>(&bytes[pos + 4]), 4);
        pos += 8;
        if (pos + len + 4 > bytes.size()) return false;
        const uint8_t* d = &bytes[pos];
        if (type == "IHDR") {
            width = bigEndian32(d);
            height = bigEndian32(d + 4);
            depth = d[8];
            colourType = d[9];
            interlace = d[12];
        } else if (type == "IDAT") {
            idat.insert(idat.end(), d, d + len);
        } else if (type == "IEND") {
            break;
        }
        pos += len + 4;
    }
    // Channels by colour type, where 0 marks a type to refuse: the palette type 3 and the
    // undefined 1 and 5. The test for types above 6 has to come before the lookup.
    const int channelsByType[7] = {1, 0, 3, 0, 2, 0, 4};
    if (width == 0 || height == 0 || interlace != 0 || colourType > 6 || channelsByType[colourType] == 0 ||
        (depth != 8 && depth != 16) || idat.size() < 2)
        return false;
    std::vector<uint8_t> raw;
    Inflater inflater(idat.data() + 2, idat.size() - 2);
    if (!inflater.run(raw)) return false;
    const int channels = channelsByType[colourType];
    const size_t bpp = size_t(channels * depth / 8);
    const size_t stride = bpp * width;
    // Each row has one filter byte in front: 10 RGB pixels of 8 bits make a stride of 30 and 31
    // bytes in raw.
    if (raw.size() < (stride + 1) * height) return false;
    std::vector<uint8_t> rows(stride * height);
    for (uint32_t y = 0; y < height; ++y) {
        const int filterType = raw[y * (stride + 1)];
        const uint8_t* src = &raw[y * (stride + 1) + 1];
        uint8_t* cur = &rows[y * stride];
        const uint8_t* prev = y > 0 ? &rows[(y - 1) * stride] : nullptr;
        for (size_t i = 0; i < stride; ++i) {
            // a, b and c are the bytes to the left, above and above left, already restored, which
            // is why rows and bytes must be done in order. Left means one whole pixel back (bpp
            // bytes); outside the picture they count as 0.
            const int a = i >= bpp ? cur[i - bpp] : 0;
            const int b = prev ? prev[i] : 0;
            const int c = (prev && i >= bpp) ? prev[i - bpp] : 0;
            int pred = 0;
            switch (filterType) {
                case 0: pred = 0; break;
                case 1: pred = a; break;
                case 2: pred = b; break;
                case 3: pred = (a + b) / 2; break;
                case 4: {
                    // The Paeth predictor: picks whichever of a, b and c is nearest to a + b - c,
                    // ties going to a, then b. For a = 10, b = 20, c = 15 the estimate is 15, so c
                    // is taken.
                    const int p = a + b - c;
                    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                    pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
                    break;
                }
                default: return false;
            }
            // The sum is meant to wrap modulo 256: 200 + 100 is stored as 44.
            cur[i] = uint8_t(src[i] + pred);
        }
    }
    Image img(int(height), int(width), 1);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* p = &rows[y * stride + x * bpp];
            // 16-bit samples are stored high byte first.
            img.at(int(x), int(y)) = depth == 8 ? float(p[0]) / 255.0f : float((p[0] << 8) | p[1]) / 65535.0f;
        }
    // out is assigned only here, so it keeps its old content on every false return.
    out = std::move(img);
    return true;
}

// A kernel stored as text, one row per line; false when unreadable.
bool readKernelText(const std::string& path, Image& out) {
    std::ifstream file(path);
    if (!file) return false;
    std::vector<std::vector<double>> rows;
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream ls(line);
        std::vector<double> row;
        double v = 0;
        while (ls >> v) row.push_back(v);
        // Blank lines, and lines that do not start with a number, are skipped. On other lines,
        // reading ends at the first word that is not a number.
        if (!row.empty()) rows.push_back(row);
    }
    if (rows.empty()) return false;
    Image k(int(rows.size()), int(rows[0].size()), 1);
    for (size_t y = 0; y < rows.size(); ++y) {
        // Rows of unequal length are refused. The weights are kept as written, without scaling
        // them to sum 1.
        if (rows[y].size() != rows[0].size()) return false;
        for (size_t x = 0; x < rows[y].size(); ++x) k.at(int(x), int(y)) = float(rows[y][x]);
    }
    out = std::move(k);
    return true;
}

// The folder comes from a macro set by the build, so moving the shared data needs a new build of
// the tests.
std::string levinDir() { return std::string(LUCENTO_SHARED_DIR) + "/bench/levin"; }
std::string levinSharp(int image) { return levinDir() + "/sharp/im" + std::to_string(image) + ".png"; }
std::string levinBlurred(int image, int kernel) {
    return levinDir() + "/blurred/im" + std::to_string(image) + "_kernel" + std::to_string(kernel) + ".png";
}
std::string levinKernel(int kernel) { return levinDir() + "/kernels/kernel" + std::to_string(kernel) + ".txt"; }

}  // namespace test_support
