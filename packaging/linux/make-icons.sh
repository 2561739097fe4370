#!/usr/bin/env bash
# Renders the hicolor PNG icons of the desktop entry from host/resources/ondrel_uploader.svg. Run once after the
# SVG changes and commit the PNGs: the build only copies them, so it needs no SVG renderer.
# Needs rsvg-convert (Debian: librsvg2-bin), which is not part of the build's packages; install it for this run.
set -euo pipefail
cd "$(dirname "$0")"
svg=../../host/resources/ondrel_uploader.svg
command -v rsvg-convert >/dev/null || { echo "make-icons.sh: needs rsvg-convert (apt-get install librsvg2-bin)" >&2; exit 1; }
for size in 16 24 32 48 64 128 256 512; do
    rsvg-convert --width "$size" --height "$size" --keep-aspect-ratio --format png "$svg" -o "icons/${size}x${size}.png"
done
