#!/usr/bin/env bash
# Writes the damaged-metadata corpus into tests/data/hostile-metadata/: good
# small pictures whose EXIF, colour profile or XMP is truncated, malformed,
# oversized or out of range. The pixels are drawn by ImageMagick's convert,
# the metadata blocks are crafted byte by byte by Python; nothing is
# downloaded. The files are kept in the repository, so only run this to
# change the corpus. (A folder of its own: the hostile corpus next to it is
# listed file by file by the front-end tests.)
set -euo pipefail
cd "$(dirname "$0")/.."
out=tests/data/hostile-metadata
command -v convert >/dev/null || { echo "make-metadata-corpus: needs ImageMagick's convert" >&2; exit 1; }
command -v python3 >/dev/null || { echo "make-metadata-corpus: needs python3" >&2; exit 1; }

rm -rf "$out"
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The same small scene as the hostile corpus, without any metadata of its own.
scene() {  # scene file [extra convert options...]
  local file=$1
  shift
  convert -size 64x48 xc:'#283040' \
    -fill '#dcc878' -draw 'rectangle 6,5 28,20' \
    -fill '#5ab4e6' -draw 'circle 44,30 44,40' \
    -motion-blur 0x3+20 -alpha off -depth 8 -strip "$@" "$file"
}
scene "$tmp/scene.jpg" -quality 90
scene "$tmp/scene.png" -define png:exclude-chunks=date,time

python3 - "$out" "$tmp/scene.jpg" "$tmp/scene.png" <<'PY'
import struct, sys, zlib
out, jpeg_path, png_path = sys.argv[1:4]
jpeg = open(jpeg_path, "rb").read()
png = open(png_path, "rb").read()

# --- TIFF-structured EXIF (little-endian) ---
SHORT, LONG, ASCII, UNDEFINED = 3, 4, 2, 7
SIZES = {SHORT: 2, LONG: 4, ASCII: 1, UNDEFINED: 1}

def ifd(entries, start, next_ifd=0):
    """One directory at offset `start`; values longer than 4 bytes follow it."""
    count = len(entries)
    data_at = start + 2 + 12 * count + 4
    head, tail = struct.pack("<H", count), b""
    for tag, kind, n, value in sorted(entries):
        raw = value if isinstance(value, bytes) else struct.pack("<" + {SHORT: "H", LONG: "I"}[kind] * n, *value)
        if len(raw) <= 4:
            head += struct.pack("<HHI", tag, kind, n) + raw.ljust(4, b"\0")
        else:
            head += struct.pack("<HHII", tag, kind, n, data_at + len(tail))
            tail += raw + (b"\0" if len(raw) % 2 else b"")
    return head + struct.pack("<I", next_ifd) + tail

def exif(entries):
    return b"II*\0" + struct.pack("<I", 8) + ifd(entries, 8)

def text(s):
    return s.encode() + b"\0"

def camera(extra):
    return [(0x010F, ASCII, 8, text("TestCam")), (0x0110, ASCII, 8, text("Model 7"))] + extra

# --- JPEG: segments go right after SOI ---
def segment(marker, payload):
    return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload

def jpeg_with(*segments):
    assert jpeg[:2] == b"\xff\xd8"
    return jpeg[:2] + b"".join(segments) + jpeg[2:]

def app1(tiff):
    return segment(0xE1, b"Exif\0\0" + tiff)

def app2_icc(profile, seq=1, total=1):
    return segment(0xE2, b"ICC_PROFILE\0" + bytes([seq, total]) + profile)

# --- PNG: chunks go right after IHDR (a profile must come before the pixels) ---
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)

def png_with(*chunks):
    at = 8 + 8 + struct.unpack(">I", png[8:12])[0] + 4
    return png[:at] + b"".join(chunks) + png[at:]

def icc_header(size, space=b"RGB "):
    h = bytearray(128)
    h[0:4] = struct.pack(">I", size)
    h[4:8] = b"lcms"
    h[8:12] = bytes([2, 0x10, 0, 0])
    h[12:16] = b"mntr"
    h[16:20] = space
    h[20:24] = b"XYZ "
    h[36:40] = b"acsp"
    return bytes(h)

def write(name, data):
    with open(f"{out}/{name}", "wb") as f:
        f.write(data)

# Orientation values outside 1..8, and one stored as text.
for value in (0, 9, 65535):
    write(f"orientation-{value}.jpg", jpeg_with(app1(exif(camera([(0x0112, SHORT, 1, (value,))])))))
write("orientation-text.jpg", jpeg_with(app1(exif(camera([(0x0112, ASCII, 2, b"6\0")])))))

# EXIF cut short: the directory claims 40 entries, the segment ends in the
# middle of the third (the orientation).
whole = exif(camera([(0x0112, SHORT, 1, (6,))]))
cut = b"II*\0" + struct.pack("<I", 8) + struct.pack("<H", 40) + whole[10:10 + 12 * 2 + 6]
write("truncated-exif.jpg", jpeg_with(app1(cut)))
# A directory whose next-directory pointer points back at itself.
write("looping-exif.jpg", jpeg_with(app1(b"II*\0" + struct.pack("<I", 8) +
                                         ifd(camera([(0x0112, SHORT, 1, (1,))]), 8, next_ifd=8))))
# EXIF whose first directory lies far outside the block.
write("exif-offset-outside.jpg", jpeg_with(app1(b"II*\0" + struct.pack("<I", 0x7FFFFFF0) + b"\0" * 16)))

# Colour profiles: bytes that are no profile, a header that claims more bytes
# than follow, and a profile that inflates to 64 MB in a PNG.
garbage = bytes((i * 73 + 41) % 256 for i in range(300))
write("garbage-icc.jpg", jpeg_with(app2_icc(garbage)))
write("icc-size-mismatch.jpg", jpeg_with(app2_icc(icc_header(100000) + b"\0" * 372)))
write("icc-chunks-missing.jpg", jpeg_with(app2_icc(icc_header(600)[:200], seq=1, total=3)))
bomb = icc_header(64 * 1024 * 1024) + b"\0" * (64 * 1024 * 1024 - 128)
write("huge-icc.png", png_with(chunk(b"iCCP", b"bomb\0\0" + zlib.compress(bomb, 9))))
write("garbage-icc.png", png_with(chunk(b"iCCP", b"junk\0\0" + zlib.compress(garbage, 9))))
write("broken-icc-stream.png", png_with(chunk(b"iCCP", b"cut\0\0" + zlib.compress(icc_header(4000) + b"\1" * 3872)[:40])))

# XMP that is not well-formed XML, and one with orientation 9.
def xmp_chunk(packet):
    return chunk(b"iTXt", b"XML:com.adobe.xmp\0\0\0\0\0" + packet)
write("broken-xmp.png", png_with(xmp_chunk(b"<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF><unclosed")))
xmp9 = (b"<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
        b"<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
        b"<rdf:Description rdf:about='' xmlns:tiff='http://ns.adobe.com/tiff/1.0/' tiff:Orientation='9'/>"
        b"</rdf:RDF></x:xmpmeta><?xpacket end='w'?>")
write("xmp-orientation-9.png", png_with(xmp_chunk(xmp9)))
PY

echo "make-metadata-corpus: $(ls "$out" | wc -l) files in $out ($(du -sh "$out" | cut -f1))"
ls -la "$out"
