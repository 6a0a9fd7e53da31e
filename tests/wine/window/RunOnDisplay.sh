#!/usr/bin/env bash
# Runs a Windows program under Wine on a fresh Xvfb in a prefix of its own, booted there on its
# first use (the window program crashed on its first start in a prefix booted without a display).
# The prefix shows its windows on a virtual desktop: Wine then frames and activates them itself,
# where on a bare X server it waited 2 s for a window manager at every window it hid.
# Standard output and error go to <prefix>.out and are shown once the program has ended: Wine's
# own processes, started by it, would otherwise keep the caller's pipe open.
#   RunOnDisplay.sh <wine> <wineserver> <prefix> <program.exe> [argument...]
set -uo pipefail
if [ -z "${CM_ON_XVFB:-}" ]; then
  CM_ON_XVFB=1 exec xvfb-run -a -s "-screen 0 1280x1024x24 -dpi 96" "$0" "$@"
fi
wine=$1 server=$2 prefix=$3 exe=$4
shift 4
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
out="$WINEPREFIX.out"
mkdir -p "$WINEPREFIX"
if [ ! -f "$WINEPREFIX/.cm-desktop" ]; then
  [ -f "$WINEPREFIX/system.reg" ] || "$wine" wineboot -i </dev/null >"$out" 2>&1
  "$wine" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f </dev/null >>"$out" 2>&1 &&
    "$wine" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1280x1024 /f \
      </dev/null >>"$out" 2>&1 && touch "$WINEPREFIX/.cm-desktop"
  # The desktop that the first start made is the plain one; the next one is virtual.
  "$server" -k </dev/null >/dev/null 2>&1
  "$server" -w </dev/null >/dev/null 2>&1
fi
# Wine's own fonts (Debian's fonts-wine), among them Tahoma, the forms' font, and Marlett, that
# of the caption buttons: this Wine reads them only from the prefix's Fonts folder.
for font in /usr/share/wine/fonts/*.ttf; do
  [ -e "$font" ] && cp -n "$font" "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null
done
"$server" -p </dev/null >/dev/null 2>&1
trap '"$server" -k </dev/null >/dev/null 2>&1' EXIT
LANG=C LC_ALL=C "$wine" "$exe" "$@" </dev/null >"$out" 2>&1
rc=$?
cat "$out"
exit "$rc"
