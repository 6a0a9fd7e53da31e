#!/usr/bin/env bash
# The NSIS installer in a fresh Wine prefix: a silent install for all users or for the current
# one puts both programs, the uninstaller, the Start-menu shortcut and the uninstall entry where
# that mode belongs (and not where the other one does), the installed window program shows its
# caption, and the silent uninstall registered in the entry removes all of it again.
#   SetupInstalls.sh <wine> <wineserver> <prefix> <setup.exe> <AllUsers|CurrentUser> <version>
#                    <WindowStarts.sh> <caption>
set -uo pipefail
# All of it on one virtual display (WindowStarts.sh then uses it too): Cryptmend.exe crashed
# on its first start with a display in a prefix that had been booted without one.
if [ -z "${CM_ON_XVFB:-}" ]; then
  CM_ON_XVFB=1 exec xvfb-run -a -s "-screen 0 1280x1024x24 -dpi 96" "$0" "$@"
fi
export CM_ON_XVFB
wine=$1 server=$2 prefix=$3 setup=$4 mode=$5 version=$6 starts=$7 caption=$8
export WINEPREFIX=$prefix WINEDEBUG=-all
# No Linux menu entries in the tester's home for the shortcuts the installer makes.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export LC_ALL=C.UTF-8
key='Software\Microsoft\Windows\CurrentVersion\Uninstall\Cryptmend'
log="$prefix.log"
fail() { echo "FAIL ($mode): $*" >&2; [ -f "$log" ] && tail -20 "$log" >&2; exit 1; }

rm -rf "$prefix" "$log"
mkdir -p "$prefix"
# Wine's own processes keep no pipe of ctest open, or it would wait for them.
"$server" -p </dev/null >/dev/null 2>&1
trap '"$server" -k </dev/null >/dev/null 2>&1' EXIT
"$wine" wineboot -i </dev/null >"$log" 2>&1

# Prints the value of the uninstall entry under root (HKLM, HKCU); fails when there is none.
reg_value() {
  "$wine" reg query "$1\\$key" /v "$2" </dev/null 2>>"$log" | tr -d '\r' |
    sed -n "s/^ *$2 *REG_[A-Z]* *//p" | grep .
}

"$wine" "$setup" /S "/$mode" </dev/null >>"$log" 2>&1 || fail "setup ended with status $?"

c="$prefix/drive_c"
case $mode in
  AllUsers)
    dir="$c/Program Files/Cryptmend"
    link="$c/ProgramData/Microsoft/Windows/Start Menu/Programs/Cryptmend.lnk"
    root=HKLM other=HKCU ;;
  CurrentUser)
    dir=$(echo "$c"/users/*/AppData/Local/Programs)/Cryptmend
    link=$(echo "$c"/users/*/AppData/Roaming/Microsoft/Windows/"Start Menu"/Programs)/Cryptmend.lnk
    root=HKCU other=HKLM ;;
  *) fail "unknown mode" ;;
esac
for f in Cryptmend.exe cryptmend-cli.exe uninstall.exe; do
  [ -f "$dir/$f" ] || fail "no $dir/$f; installed: $(find "$c" -name Cryptmend.exe)"
done
[ -f "$link" ] || fail "no shortcut $link; found: $(find "$c" -name 'Cryptmend*.lnk')"
[ "$(reg_value $root DisplayVersion)" = "$version" ] || fail "no DisplayVersion $version under $root"
reg_value $other DisplayName >/dev/null && fail "an uninstall entry under $other as well"
quiet=$(reg_value $root QuietUninstallString) || fail "no QuietUninstallString under $root"
location=$(reg_value $root InstallLocation)
# winepath answers through the prefix's dosdevices links.
[ "$(realpath -m "$("$wine" winepath -u "$location" 2>/dev/null | tr -d '\r')")" = "$(realpath "$dir")" ] ||
  fail "InstallLocation $location is not $dir"

bash "$starts" "$wine" "$server" "$prefix" "$dir/Cryptmend.exe" C "$caption" || fail "window"

# The registered command: "<folder>\uninstall.exe" /<mode> /S. The uninstaller copies itself
# to the temporary folder and returns at once, so its work is waited for.
exe=${quiet#\"} exe=${exe%%\"*} args=${quiet##*\"}
"$server" -p </dev/null >/dev/null 2>&1
# shellcheck disable=SC2086  # the registered arguments, split as Windows would
"$wine" "$exe" $args </dev/null >>"$log" 2>&1 || fail "uninstaller ($quiet) ended with status $?"
for _ in $(seq 1 60); do
  [ ! -e "$dir" ] && [ ! -e "$link" ] && ! reg_value $root DisplayName >/dev/null && break
  sleep 1
done
[ -e "$dir" ] && fail "$dir left after uninstalling: $(ls "$dir")"
[ -e "$link" ] && fail "shortcut left after uninstalling"
reg_value $root DisplayName >/dev/null && fail "uninstall entry left under $root"
echo "installed for $mode into $dir, started, uninstalled"
"$server" -k </dev/null >/dev/null 2>&1
rm -rf "$prefix" "$log"
exit 0
