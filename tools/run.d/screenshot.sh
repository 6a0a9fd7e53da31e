#!/usr/bin/env bash
# ./run screenshot [OUTDIR]: PNG pictures of the main window (also in German), the text viewer
# and the error dialogs, taken on a virtual X server (default OUTDIR: build/screenshots).
set -euo pipefail
configure_and_build
out="${1:-$BUILD/screenshots}"
mkdir -p "$out"
mail="$(mktemp /tmp/cm-shot-XXXXXX)"
trap 'rm -f "$mail"' EXIT
{
  printf 'From - Mon Jan 1 10:00:00 2024\r\n\r\n-----BEGIN PGP MESSAGE-----\r\n\r\nhF4D\r\n-----END PGP MESSAGE-----\r\n'
  printf 'From - Mon Jan 2 10:00:00 2024\r\n\r\n-----BEGIN PGP MESSAGE-----\r\n\r\nhF4D\r\n-----END PGP MESSAGE-----\r\n'
  printf 'From - Mon Jan 3 10:00:00 2024\r\n\r\nplain\r\n'
} > "$mail"
xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" "$BUILD/bin/cryptmend_screenshots" "$out" "$mail"
