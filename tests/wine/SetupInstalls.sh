#!/usr/bin/env bash
# The NSIS installer in a fresh Wine prefix: a silent install for all users or for the current
# one puts both programs, the uninstaller, the Start-menu shortcut and the uninstall entry where
# that mode belongs (and not where the other one does), and, with no gpg.exe on the PATH, its
# GnuPG with the licence texts in gnupg\ (a gpg.exe that runs); the installed window program
# shows its caption, and the silent uninstall registered in the entry removes all of it again,
# but not the user's keys in %APPDATA%\gnupg. Installed again with a gpg.exe on the PATH, it
# leaves its GnuPG out.
#   SetupInstalls.sh <wine> <wineserver> <prefix> <setup.exe> <AllUsers|CurrentUser> <version>
#                    <WindowStarts.sh> <caption> <GnuPG version>
set -uo pipefail
# All of it on one virtual display (WindowStarts.sh then uses it too): Cryptmend.exe crashed
# on its first start with a display in a prefix that had been booted without one.
if [ -z "${CM_ON_XVFB:-}" ]; then
  CM_ON_XVFB=1 exec xvfb-run -a -s "-screen 0 1280x1024x24 -dpi 96" "$0" "$@"
fi
export CM_ON_XVFB
wine=$1 server=$2 prefix=$3 setup=$4 mode=$5 version=$6 starts=$7 caption=$8 gnupg_version=$9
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
gnupg="$dir/gnupg"
for f in bin/gpg.exe bin/gpg-agent.exe bin/gpgconf.exe bin/gpg-connect-agent.exe \
  licenses/README.txt licenses/GPL-3.txt licenses/LGPL-2.1.txt; do
  [ -f "$gnupg/$f" ] || fail "no gnupg/$f with no gpg.exe on the PATH; there: $(ls -R "$dir")"
done
# It would move gpg's home away from the user's keys.
[ -e "$gnupg/bin/gpgconf.ctl" ] && fail "a gpgconf.ctl in gnupg/bin"
gpg_says=$("$wine" "$gnupg/bin/gpg.exe" --version </dev/null 2>>"$log" | tr -d '\r' | head -1)
[ "$gpg_says" = "gpg (GnuPG) $gnupg_version" ] ||
  fail "the installed gpg.exe --version says \"$gpg_says\", not GnuPG $gnupg_version"
[ -f "$link" ] || fail "no shortcut $link; found: $(find "$c" -name 'Cryptmend*.lnk')"
[ "$(reg_value $root DisplayVersion)" = "$version" ] || fail "no DisplayVersion $version under $root"
reg_value $other DisplayName >/dev/null && fail "an uninstall entry under $other as well"
reg_value $root QuietUninstallString >/dev/null || fail "no QuietUninstallString under $root"
location=$(reg_value $root InstallLocation)
# winepath answers through the prefix's dosdevices links.
[ "$(realpath -m "$("$wine" winepath -u "$location" 2>/dev/null | tr -d '\r')")" = "$(realpath "$dir")" ] ||
  fail "InstallLocation $location is not $dir"

bash "$starts" "$wine" "$server" "$prefix" "$dir/Cryptmend.exe" C "$caption" || fail "window"

# Runs the registered command: "<folder>\uninstall.exe" /<mode> /S. The uninstaller copies itself
# to the temporary folder and returns at once, so its work is waited for.
uninstall() {
  local quiet exe args
  quiet=$(reg_value $root QuietUninstallString) || fail "no QuietUninstallString under $root"
  exe=${quiet#\"} exe=${exe%%\"*} args=${quiet##*\"}
  "$server" -p </dev/null >/dev/null 2>&1
  # shellcheck disable=SC2086  # the registered arguments, split as Windows would
  "$wine" "$exe" $args </dev/null >>"$log" 2>&1 || fail "uninstaller ($quiet) ended with status $?"
  for _ in $(seq 1 60); do
    [ ! -e "$dir" ] && [ ! -e "$link" ] && ! reg_value $root DisplayName >/dev/null && break
    sleep 1
  done
  [ -e "$dir" ] && fail "$dir left after uninstalling: $(ls -R "$dir")"
  [ -e "$link" ] && fail "shortcut left after uninstalling"
  reg_value $root DisplayName >/dev/null && fail "uninstall entry left under $root"
}

# The user's keys, where gpg keeps them without a gpgconf.ctl.
keys=$(echo "$c"/users/*/AppData/Roaming)/gnupg
mkdir -p "$keys" && echo keys >"$keys/pubring.kbx"
# An agent of that home started from gnupg\bin, as a gpg run of the program leaves it: while it
# runs, its gpg-agent.exe can be neither replaced nor removed, so setup and uninstaller stop it.
agent_runs() {
  "$wine" "$gnupg/bin/gpg-connect-agent.exe" --no-autostart 'getinfo pid' /bye </dev/null \
    2>>"$log" | tr -d '\r' | grep -q '^D [0-9]'
}
start_agent() {
  "$wine" "$gnupg/bin/gpg-connect-agent.exe" /bye </dev/null >>"$log" 2>&1
  agent_runs || fail "gpg-connect-agent started no agent"
}
start_agent
"$wine" "$setup" /S "/$mode" </dev/null >>"$log" 2>&1 || fail "setup over a running agent ended with status $?"
# Silent setup skips a file it cannot write and still ends with 0.
agent_runs && fail "the agent still runs after setup wrote gnupg/bin"
start_agent
uninstall
[ -f "$keys/pubring.kbx" ] || fail "uninstalling removed the user's $keys"

# A gpg.exe of the user's own on the PATH (Wine puts WINEPATH in front of it).
mkdir -p "$c/own-gpg" && : >"$c/own-gpg/gpg.exe"
WINEPATH='C:\own-gpg' "$wine" "$setup" /S "/$mode" </dev/null >>"$log" 2>&1 ||
  fail "setup with a gpg.exe on the PATH ended with status $?"
[ -f "$dir/Cryptmend.exe" ] || fail "no $dir/Cryptmend.exe with a gpg.exe on the PATH"
[ -e "$gnupg" ] && fail "GnuPG installed though a gpg.exe is on the PATH: $(ls -R "$gnupg")"
uninstall
echo "installed for $mode into $dir with GnuPG $gnupg_version, started, uninstalled;" \
  "without GnuPG when a gpg.exe is on the PATH"
"$server" -k </dev/null >/dev/null 2>&1
rm -rf "$prefix" "$log"
exit 0
