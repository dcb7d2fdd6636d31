#!/usr/bin/env bash
# The application's icon: src/cmd/desktop/icons/qel.svg drawn at each size
# the windows and the tray are given, as qel-<size>.png beside it. The PNGs
# are committed and embedded in the desktop module (icons_gtk.S); run this
# again after a change of the artwork. Needs rsvg-convert (librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/../src/cmd/desktop/icons"
for size in 16 24 32 48 64 128 256; do
  rsvg-convert --width "$size" --height "$size" --output "qel-$size.png" qel.svg
done
