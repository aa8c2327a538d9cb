#!/bin/sh
# Rebuilds icon512.png and app.ico from tools/icon.svg (ffmpeg with librsvg).
# The results are committed; run this only after changing the icon.
set -e
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ffmpeg -hide_banner -loglevel error -y -i tools/icon.svg -frames:v 1 icon512.png
for s in 16 32 48 256; do
  ffmpeg -hide_banner -loglevel error -y -width $s -height $s -i tools/icon.svg -frames:v 1 "$tmp/$s.png"
done
python3 - "$tmp" <<'PY'
import struct, sys, os
d = sys.argv[1]
sizes = [16, 32, 48, 256]
blobs = [open(os.path.join(d, f"{s}.png"), "rb").read() for s in sizes]
out = struct.pack("<HHH", 0, 1, len(sizes))
off = 6 + 16 * len(sizes)
for s, b in zip(sizes, blobs):
    out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(b), off)
    off += len(b)
open("app.ico", "wb").write(out + b"".join(blobs))
PY
