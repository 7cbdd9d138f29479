#!/usr/bin/env bash
# Redraws the program icon (five sizes) and the Abort button's glyph strip
# under src/app/resources/. Needs ImageMagick (installed by setup.sh).
set -euo pipefail
cd "$(dirname "$0")/../src/app/resources"

# Icon: a blue tile with a payroll sheet and a green down arrow.
convert -size 256x256 xc:none \
    -fill '#1f5fa8' -draw 'roundrectangle 8,8 247,247 36,36' \
    -fill white -draw 'polygon 62,34 158,34 198,74 198,222 62,222' \
    -fill '#c8d6e8' -draw 'polygon 158,34 158,74 198,74' \
    -fill '#7a8ca3' -draw 'rectangle 82,92 178,100' -draw 'rectangle 82,112 178,120' \
    -draw 'rectangle 82,132 150,140' \
    -fill '#2e9e3e' -stroke '#1d6e29' -strokewidth 4 \
    -draw 'polygon 128,150 182,150 182,186 210,186 155,238 100,186 128,186' \
    -depth 8 PNG32:icon-256.png
for size in 16 24 32 48; do
    convert icon-256.png -filter Lanczos -resize ${size}x${size} -depth 8 PNG32:icon-${size}.png
done

# Abort glyph: 36 x 18, two images side by side on olive (transparent):
# a red cross, and the grey outline of the same cross for the disabled button.
convert -size 36x18 xc:'#808000' \
    -stroke '#ff0000' -strokewidth 3 -draw 'line 4,4 13,13' -draw 'line 13,4 4,13' \
    -stroke '#808080' -strokewidth 1 -fill none \
    -draw 'polygon 22,3 26,7 30,3 33,6 29,10 33,14 30,16 26,13 22,16 19,14 23,10 19,6' \
    +antialias -colors 16 -type Palette BMP3:abort.bmp

# The Windows icon resource: the five sizes in one .ico, each entry a PNG as Windows reads
# them since Vista (the programs' icon in Explorer, the shortcut and Add/Remove Programs).
/usr/bin/python3 - icon.ico icon-16.png icon-24.png icon-32.png icon-48.png icon-256.png <<'PY'
import struct, sys
out, pngs = sys.argv[1], [open(p, "rb").read() for p in sys.argv[2:]]
entries, offset = b"", 6 + 16 * len(pngs)
for png in pngs:
    width, height = struct.unpack(">II", png[16:24])
    entries += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(png), offset)
    offset += len(png)
open(out, "wb").write(struct.pack("<HHH", 0, 1, len(pngs)) + entries + b"".join(pngs))
PY
