#!/usr/bin/env bash
# Writes the hostile-input corpus into tests/data/hostile/: damaged files,
# misleading headers, odd sizes and formats, extreme contents and awkward
# file names. Everything is drawn here (ImageMagick's convert and a few
# bytes crafted by Python); nothing is downloaded. The files are kept in the
# repository, so only run this to change the corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
out=tests/data/hostile
command -v convert >/dev/null || { echo "make-hostile-corpus: needs ImageMagick's convert" >&2; exit 1; }
command -v python3 >/dev/null || { echo "make-hostile-corpus: needs python3" >&2; exit 1; }

rm -rf "$out"
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A small blurred scene with edges the estimator can use.
scene() {  # scene WIDTHxHEIGHT file [extra convert options...]
  local size=$1 file=$2
  shift 2
  convert -size "$size" xc:'#283040' \
    -fill '#dcc878' -draw 'rectangle 6,5 28,20' \
    -fill '#5ab4e6' -draw 'circle 44,30 44,40' \
    -fill '#f0f0f0' -draw 'line 4,40 60,36' \
    -motion-blur 0x3+20 -alpha off -depth 8 "$@" "$file"
}

scene 64x48 "$tmp/scene.png"
scene 64x48 "$tmp/scene.jpg" -quality 90

# Damaged or mislabelled files.
: > "$out/empty.png"
head -c "$(( $(stat -c %s "$tmp/scene.png") * 6 / 10 ))" "$tmp/scene.png" > "$out/truncated.png"
head -c "$(( $(stat -c %s "$tmp/scene.jpg") / 2 ))" "$tmp/scene.jpg" > "$out/truncated.jpg"
printf 'This is a text file, not a picture.\nIt only has a picture'"'"'s name.\n' > "$out/text-named.png"
head -c 16 "$tmp/scene.png" > "$out/header-only.png"

# Odd sizes.
convert -size 1x1 xc:'#808080' "$out/tiny-1x1.png"
convert -size 1x500 gradient:white-black "$out/thin-1x500.png"
convert -size 1x500 gradient:white-black -rotate 90 "$out/flat-500x1.png"
scene 64x48 "$out/small-8x8.png" -resize '8x8!'
# Large enough for the large blur too, stored progressive.
scene 64x48 "$out/progressive-160x120.jpg" -resize '160x120!' -interlace Plane -quality 85
# Just large enough for the small blur, too small for the large one.
scene 64x48 "$out/edge-40x40.png" -resize '40x40!'

# Formats and sample kinds.
scene 64x48 "$out/deep-16bit.png" -depth 16 -define png:bit-depth=16
scene 64x48 "$out/alpha.png" -alpha set -channel A -fx '0.3+0.7*i/w' +channel -define png:color-type=6
scene 64x48 "$out/grey.png" -colorspace Gray -define png:color-type=0
scene 64x48 PNG8:"$out/indexed-colour.png" -colors 12
scene 64x48 "$out/cmyk.jpg" -colorspace CMYK -quality 90
scene 64x48 "$tmp/p1.png"
scene 48x40 "$tmp/p2.png" -negate
scene 32x32 "$tmp/p3.png" -colorspace Gray
convert "$tmp/p1.png" "$tmp/p2.png" "$tmp/p3.png" -compress lzw "$out/multipage.tiff"
scene 64x48 "$out/scene.bmp"
scene 64x48 "$out/scene.pgm" -colorspace Gray

# Extreme contents.
convert -size 64x48 xc:black "$out/all-black.png"
convert -size 64x48 xc:white "$out/all-white.png"
convert -size 64x48 xc:black -fill white -draw 'point 31,23' "$out/one-bright-pixel.png"

# Awkward names (the same small scene).
scene 64x48 "$out/with space.png"
scene 64x48 "$out/hash#1.png"
scene 64x48 "$out/per%20cent%.png"
scene 64x48 "$out/grüße-café-ÅΩ.jpg" -quality 90

# Headers that claim far more pixels than the file holds, and a real
# picture too large to deblur (1 bit per pixel, so the file stays small).
python3 - "$out" "$tmp/scene.png" <<'PY'
import struct, sys, zlib
out, scene = sys.argv[1], sys.argv[2]

def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)

sig = b"\x89PNG\r\n\x1a\n"
def png(width, height, depth, colour, raw):
    ihdr = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0)
    return sig + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")

# 100000 x 100000 RGB claimed, a few rows of data present.
with open(f"{out}/huge-header.png", "wb") as f:
    f.write(png(100000, 100000, 8, 2, b"\x00" + b"\x80" * 300))
# The same lie in a binary PPM header.
with open(f"{out}/huge-header.ppm", "wb") as f:
    f.write(b"P6\n100000 100000\n255\n" + b"\x80" * 300)
# 20000 x 20000 black and white with a white square: a complete picture,
# ~400 million pixels, more than one run can hold.
row_dark = b"\x00" + b"\x00" * 2500
row_mark = b"\x00" + b"\x00" * 1000 + b"\xff" * 500 + b"\x00" * 1000
raw = b"".join(row_mark if 8000 <= y < 12000 else row_dark for y in range(20000))
with open(f"{out}/huge-20000x20000.png", "wb") as f:
    f.write(png(20000, 20000, 1, 0, raw))
PY

# Damaged metadata on good pictures: the picture must still be deblurred
# and written, only the metadata that cannot be copied is left out. No
# orientation that turns the picture: the tests expect results of the
# stored size. Seeds for the fuzz target with sound metadata go with them.
seeds=fuzz/corpus
rm -rf "$seeds"
mkdir -p "$seeds"
scene 64x48 "$tmp/plain.jpg" -strip -quality 90
scene 64x48 "$tmp/plain.png" -strip -define png:exclude-chunks=date,time
small() { scene 64x48 "$@"; }
small "$tmp/seed.jpg" -strip -resize '16x12!' -quality 70
small "$tmp/seed.png" -strip -resize '12x16!' -define png:exclude-chunks=date,time
python3 - "$out" "$seeds" "$tmp/plain.jpg" "$tmp/plain.png" "$tmp/seed.jpg" "$tmp/seed.png" <<'PY'
import struct, sys, zlib
out, seeds, jpeg_path, png_path, seed_jpeg_path, seed_png_path = sys.argv[1:7]
read = lambda path: open(path, "rb").read()
SHORT, LONG, ASCII = 3, 4, 2

def ifd(entries, start, next_ifd=0):
    """One little-endian directory at `start`; values over 4 bytes follow it."""
    data_at = start + 2 + 12 * len(entries) + 4
    head, tail = struct.pack("<H", len(entries)), b""
    for tag, kind, n, value in sorted(entries):
        raw = value if isinstance(value, bytes) else struct.pack("<" + {SHORT: "H", LONG: "I"}[kind] * n, *value)
        if len(raw) <= 4:
            head += struct.pack("<HHI", tag, kind, n) + raw.ljust(4, b"\0")
        else:
            head += struct.pack("<HHII", tag, kind, n, data_at + len(tail))
            tail += raw + (b"\0" if len(raw) % 2 else b"")
    return head + struct.pack("<I", next_ifd) + tail

def tiff(entries, next_ifd=0):
    return b"II*\0" + struct.pack("<I", 8) + ifd(entries, 8, next_ifd)

camera = [(0x010F, ASCII, 8, b"TestCam\0"), (0x0110, ASCII, 8, b"Model 7\0")]

def segment(marker, payload):
    return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload

def jpeg_with(jpeg, *segments):
    return jpeg[:2] + b"".join(segments) + jpeg[2:]

def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)

def png_with(png, *chunks):
    at = 8 + 8 + struct.unpack(">I", png[8:12])[0] + 4
    return png[:at] + b"".join(chunks) + png[at:]

def profile(size, space=b"RGB "):
    h = bytearray(size)
    h[0:4] = struct.pack(">I", size)
    h[12:16], h[16:20], h[20:24], h[36:40] = b"mntr", space, b"XYZ ", b"acsp"
    return bytes(h)

def write(folder, name, data):
    with open(f"{folder}/{name}", "wb") as f:
        f.write(data)

jpeg, png = read(jpeg_path), read(png_path)
exif = lambda body: segment(0xE1, b"Exif\0\0" + body)
icc = lambda body, seq=1, total=1: segment(0xE2, b"ICC_PROFILE\0" + bytes([seq, total]) + body)
xmp = lambda packet: chunk(b"iTXt", b"XML:com.adobe.xmp\0\0\0\0\0" + packet)

# A directory that names itself as the next one.
write(out, "meta-looping-exif.jpg", jpeg_with(jpeg, exif(tiff(camera, next_ifd=8))))
# The first directory far outside the block.
write(out, "meta-exif-outside.jpg", jpeg_with(jpeg, exif(b"II*\0" + struct.pack("<I", 0x7FFFFFF0) + b"\0" * 16)))
# A maker name claiming 256 MB of text past the end of the block.
write(out, "meta-huge-count.jpg", jpeg_with(jpeg, exif(b"II*\0" + struct.pack("<I", 8) + struct.pack("<H", 1) +
                                                       struct.pack("<HHII", 0x010F, ASCII, 0x10000000, 64) +
                                                       struct.pack("<I", 0))))
# The orientation written as text.
write(out, "meta-orientation-text.jpg", jpeg_with(jpeg, exif(tiff(camera + [(0x0112, ASCII, 2, b"6\0")]))))
# Colour profiles: random bytes, and the first of three parts only.
garbage = bytes((i * 73 + 41) % 256 for i in range(300))
write(out, "meta-garbage-icc.jpg", jpeg_with(jpeg, icc(garbage)))
write(out, "meta-icc-part.jpg", jpeg_with(jpeg, icc(profile(600)[:200], seq=1, total=3)))
# A PNG profile that inflates to 64 MB, and one whose stream is cut.
write(out, "meta-icc-bomb.png", png_with(png, chunk(b"iCCP", b"bomb\0\0" + zlib.compress(profile(64 << 20), 9))))
write(out, "meta-icc-cut.png", png_with(png, chunk(b"iCCP", b"cut\0\0" + zlib.compress(profile(4000))[:40])))
# XMP that is no XML, and EXIF as ImageMagick's text chunk with bad hex.
write(out, "meta-broken-xmp.png", png_with(png, xmp(b"<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF><unclosed")))
write(out, "meta-bad-exif-text.png", png_with(png, chunk(b"tEXt", b"Raw profile type exif\0\nexif\n  9999\nzz45786966")))

# Seeds with sound metadata: a JPEG with EXIF (orientation 6) and a
# profile, a PNG with a profile and XMP (orientation 8).
seed_jpeg, seed_png = read(seed_jpeg_path), read(seed_png_path)
write(seeds, "exif-turned.jpg", jpeg_with(seed_jpeg, exif(tiff(camera + [(0x0112, SHORT, 1, (6,))])),
                                          icc(profile(400))))
packet = (b"<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
          b"<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
          b"<rdf:Description rdf:about='' xmlns:tiff='http://ns.adobe.com/tiff/1.0/' tiff:Orientation='8'/>"
          b"</rdf:RDF></x:xmpmeta><?xpacket end='w'?>")
write(seeds, "xmp-profile.png", png_with(seed_png, chunk(b"iCCP", b"seed\0\0" + zlib.compress(profile(400))), xmp(packet)))
PY

# Seeds of the fuzz target: small pictures of every format the program
# reads, each followed by the byte the target reads its run settings from.
small "$seeds/rgb.png" -resize '24x20!'
small "$seeds/grey.png" -resize '20x16!' -colorspace Gray
small PNG8:"$seeds/palette.png" -resize '16x16!' -colors 6
small "$seeds/deep.png" -resize '12x12!' -depth 16
small "$seeds/alpha.png" -resize '12x10!' -alpha set -channel A -fx '0.5' +channel
small "$seeds/photo.jpg" -resize '24x24!' -quality 70
small "$seeds/cmyk.jpg" -resize '16x16!' -colorspace CMYK -quality 70
small "$seeds/progressive.jpg" -resize '16x16!' -interlace Plane -quality 70
small "$seeds/picture.bmp" -resize '12x12!'
small "$seeds/picture.ppm" -resize '12x12!'
small "$seeds/picture.pgm" -resize '12x12!' -colorspace Gray
small "$seeds/picture.pbm" -resize '16x16!' -monochrome
small "$seeds/picture.gif" -resize '16x16!' -colors 8
small "$seeds/picture.tiff" -resize '12x12!'
i=0
for f in "$seeds"/*; do
  printf "\\x$(printf %02x $(( i % 8 )))" >> "$f"
  i=$(( i + 1 ))
done

echo "make-hostile-corpus: $(ls "$out" | wc -l) files in $out ($(du -sh "$out" | cut -f1))"
echo "make-hostile-corpus: $(ls "$seeds" | wc -l) seeds in $seeds ($(du -sh "$seeds" | cut -f1))"
ls -la "$out"
