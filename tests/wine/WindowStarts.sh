#!/usr/bin/env bash
# Starts the window program under Wine on a fresh Xvfb and waits for its main window, found
# by its caption in the language of LANG (C: English). A prefix of its own: the tests' shared
# one runs without a display.
#   WindowStarts.sh <wine> <wineserver> <prefix> <Cryptmend.exe> <LANG> <caption> [argument...]
set -uo pipefail
if [ -z "${CM_ON_XVFB:-}" ]; then
  CM_ON_XVFB=1 exec xvfb-run -a -s "-screen 0 1280x1024x24 -dpi 96" "$0" "$@"
fi
wine=$1 server=$2 prefix=$3 exe=$4 lang=$5 caption=$6
shift 6
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The tools here read UTF-8; the program gets the language under test.
export LC_ALL=C.UTF-8
log="$WINEPREFIX.log"
mkdir -p "$WINEPREFIX"
# Wine's own processes keep no pipe of ctest open, or it would wait for them.
"$server" -p </dev/null >/dev/null 2>&1
trap '"$server" -k </dev/null >/dev/null 2>&1' EXIT
[ -f "$WINEPREFIX/system.reg" ] || "$wine" wineboot -i </dev/null >"$log" 2>&1
# CM_SETTINGS_LANG: the LangID of a configuration file in the user's %APPDATA% for this start
# (removed again afterwards); unset or empty: no such file.
settings=
if [ -n "${CM_SETTINGS_LANG:-}" ]; then
  appdata="$("$wine" cmd /c echo %APPDATA% </dev/null 2>>"$log" | tr -d '\r')"
  settings="$("$wine" winepath -u "$appdata" </dev/null 2>>"$log")/Cryptmend.cfg"
  mkdir -p "$(dirname "$settings")"
  printf '[Language]\r\nLangID=%s\r\n' "$CM_SETTINGS_LANG" >"$settings"
  trap 'rm -f "$settings"; "$server" -k </dev/null >/dev/null 2>&1' EXIT
fi
LANG=$lang LC_ALL=$lang "$wine" "$exe" "$@" </dev/null >>"$log" 2>&1 &
pid=$!
# The caption is compared in full as _NET_WM_NAME: Wine's WM_NAME drops the accents (ü as u).
shown() {
  local w
  for w in $(xdotool search --onlyvisible --name . 2>/dev/null); do
    [ "$(xprop -id "$w" _NET_WM_NAME 2>/dev/null)" = "_NET_WM_NAME(UTF8_STRING) = \"$caption\"" ] &&
      return 0
  done
  return 1
}
for _ in $(seq 1 90); do
  if shown; then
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
