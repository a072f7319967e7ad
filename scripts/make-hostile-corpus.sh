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

# Seeds of the fuzz target: small pictures of every format the program
# reads, each followed by the byte the target reads its run settings from.
seeds=fuzz/corpus
rm -rf "$seeds"
mkdir -p "$seeds"
small() { scene 64x48 "$@"; }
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
