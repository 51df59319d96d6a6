#!/usr/bin/env bash
# Makes the application icons from icon.svg, and the page's favicon (the same drawing). The
# results are committed; run this again after changing icon.svg. Needs Debian's librsvg2-bin,
# icoutils and icnsutils.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for size in 16 24 32 48 64 128 256 512; do
  rsvg-convert -w "$size" -h "$size" icon.svg -o "$work/$size.png"
done
cp "$work/32.png" 32x32.png
cp "$work/128.png" 128x128.png
cp "$work/256.png" 128x128@2x.png
icotool -c -o icon.ico "$work"/{16,24,32,48,64}.png -r "$work/256.png"
png2icns icon.icns "$work"/{16,32,48,128,256,512}.png >/dev/null
cp icon.svg ../frontend/public/favicon.svg
