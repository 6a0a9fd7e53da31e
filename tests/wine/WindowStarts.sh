#!/usr/bin/env bash
# Starts the window program under wine64 on a fresh Xvfb and waits for its main window, found
# by its English caption. A prefix of its own: the tests' shared one runs without a display.
#   WindowStarts.sh <wine64> <wineserver> <prefix> <Cryptmend.exe> <caption>
set -uo pipefail
if [ -z "${CM_ON_XVFB:-}" ]; then
  CM_ON_XVFB=1 exec xvfb-run -a -s "-screen 0 1280x1024x24 -dpi 96" "$0" "$@"
fi
wine=$1 server=$2 exe=$4 caption=$5
export WINEPREFIX=$3 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LANG=C LC_ALL=C
log="$WINEPREFIX.log"
mkdir -p "$WINEPREFIX"
# Wine's own processes keep no pipe of ctest open, or it would wait for them.
"$server" -p </dev/null >/dev/null 2>&1
trap '"$server" -k </dev/null >/dev/null 2>&1' EXIT
[ -f "$WINEPREFIX/system.reg" ] || "$wine" wineboot -i </dev/null >"$log" 2>&1
"$wine" "$exe" </dev/null >>"$log" 2>&1 &
pid=$!
for _ in $(seq 1 90); do
  if xdotool search --onlyvisible --name "^${caption}\$" >/dev/null 2>&1; then
    echo "window \"$caption\" shown"
    kill "$pid" 2>/dev/null
    exit 0
  fi
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid"
    echo "$exe ended (status $?) before its window was shown" >&2
    cat "$log" >&2
    exit 1
  fi
  sleep 1
done
echo "no window \"$caption\" within 90 s; windows:" >&2
xdotool search --name . getwindowname %@ >&2 2>/dev/null
cat "$log" >&2
exit 1
