#!/usr/bin/env bash
# Regenerates the committed PNG and ICO pictures from their SVG sources (rsvg-convert, ImageMagick).
set -euo pipefail
cd "$(dirname "$0")"
rsvg-convert -w 32 -h 32 cryptmend.svg -o cryptmend.png
rsvg-convert -w 16 -h 16 folder16.svg -o folder16.png
rsvg-convert -w 18 -h 18 check18.svg -o check18.png
# Disabled variants: grey and faded, as the toolkit greys a disabled picture.
for p in folder16 check18; do
  convert "$p.png" -colorspace Gray -channel A -evaluate multiply 0.45 +channel "PNG32:${p}_disabled.png"
done
# The Windows icon: one 32 x 32 image with 24-bit colour on the button face colour.
# ImageMagick writes every ICO with 32 bits, so icotool makes it from a flattened 24-bit PNG.
flat="$(mktemp --suffix=.png)"
convert cryptmend.png -background '#f0f0f0' -flatten -alpha off "PNG24:$flat"
icotool -c -o cryptmend.ico "$flat"
rm -f "$flat"
