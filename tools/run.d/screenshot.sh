#!/usr/bin/env bash
# ./run screenshot [OUTDIR]: PNG pictures of the main window and the user-ID prompt (also in German),
# the text viewer and the error dialogs, taken on a virtual X server (default OUTDIR: build/screenshots).
# When the Windows build of ./run wine is there, the same pictures of the Windows program under
# Wine go to OUTDIR/windows.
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
# A window manager on the virtual display draws the title bars and makes windows active; the
# program waits for it and takes plain window rectangles when there is none.
# shellcheck disable=SC2016 # the script expands its own arguments
xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" bash -c '
  wm=
  if command -v openbox >/dev/null; then
    openbox --sm-disable >/dev/null 2>&1 &
    wm=$!
  fi
  rc=0
  "$@" || rc=$?
  [ -z "$wm" ] || kill "$wm" 2>/dev/null || true
  exit "$rc"' shots "$BUILD/bin/cryptmend_screenshots" "$out" "$mail"

# The Windows window and dialogs, with the frames Wine's virtual desktop draws, taken by the
# program itself from the screen.
WBUILD="${CRYPTMEND_WINE_BUILD:-$ROOT/build-wine}/x86_64"
if [ ! -f "$WBUILD/build.ninja" ]; then
  echo "no Windows build in $WBUILD: ./run wine makes it; then ./run screenshot also pictures" \
    "the Windows program (OUTDIR/windows)" >&2
  exit 0
fi
cmake --build "$WBUILD" --target cryptmend_screenshots
mkdir -p "$out/windows"
# Wine sees the build machine's files on drive Z:.
winpath() { printf 'Z:%s' "$(readlink -f "$1" | tr / "\\\\")"; }
wine="$(command -v wine64 || echo /usr/lib/wine/wine64)"
server="$(command -v wineserver || echo /usr/lib/wine/wineserver)"
"$ROOT/tests/wine/window/RunOnDisplay.sh" "$wine" "$server" "$WBUILD/wine-screenshot-prefix" \
  "$WBUILD/bin/cryptmend_screenshots.exe" "$(winpath "$out/windows")" "$(winpath "$mail")"
