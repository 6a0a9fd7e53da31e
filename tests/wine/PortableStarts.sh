#!/usr/bin/env bash
# The portable zip, unpacked: it holds both programs, the settings file, the readme and GnuPG
# with its licence texts in gnupg\ (a gpg.exe that runs), and
# "Cryptmend.exe /portable" takes its language from the Cryptmend.cfg beside it: the shipped
# one (no language: the system's, English under LANG=C), then one with LangID=de (German),
# which the program ignores when started without /portable.
#   PortableStarts.sh <wine> <wineserver> <prefix> <portable.zip> <WindowStarts.sh>
#                     <caption> <German caption> <GnuPG version>
set -uo pipefail
wine=$1 server=$2 prefix=$3 zip=$4 starts=$5 caption=$6 caption_de=$7 gnupg_version=$8
dir="$prefix-portable"
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$dir" && mkdir -p "$dir" || exit 1
(cd "$dir" && cmake -E tar xf "$zip") || fail "cannot unpack $zip"
app="$dir/Cryptmend"
for f in Cryptmend.exe cryptmend-cli.exe Cryptmend.cfg Cryptmend-portable.cmd README.txt; do
  [ -f "$app/$f" ] || fail "no $f in the zip: $(ls -R "$dir")"
done
grep -q '/portable' "$app/README.txt" || fail "the readme does not say to start with /portable"
grep -qi '^\[Language\]' "$app/Cryptmend.cfg" || fail "Cryptmend.cfg has no [Language] section"
for f in bin/gpg.exe bin/gpg-agent.exe bin/gpgconf.exe bin/gpg-connect-agent.exe \
  licenses/README.txt licenses/GPL-3.txt licenses/LGPL-2.1.txt; do
  [ -f "$app/gnupg/$f" ] || fail "no gnupg/$f in the zip: $(ls -R "$dir")"
done
[ -e "$app/gnupg/bin/gpgconf.ctl" ] && fail "a gpgconf.ctl in gnupg/bin"
for where in 'gnupg\bin' 'gnupg\licenses'; do
  grep -qF "$where" "$app/README.txt" || fail "the readme does not name $where"
done

start() { bash "$starts" "$wine" "$server" "$prefix" "$app/Cryptmend.exe" C "$@"; }
start "$caption" /portable || fail "shipped settings, /portable"
printf '[Language]\r\nLangID=de\r\n' >"$app/Cryptmend.cfg"
start "$caption_de" /portable || fail "LangID=de beside the program, /portable"
start "$caption" || fail "LangID=de beside the program, started without /portable"
# In the prefix the starts made (booted on a display). Wine's own processes keep no pipe of
# ctest open, or it would wait for them.
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
"$server" -p </dev/null >/dev/null 2>&1
gpg_says=$("$wine" "$app/gnupg/bin/gpg.exe" --version </dev/null 2>/dev/null | tr -d '\r' | head -1)
"$server" -k </dev/null >/dev/null 2>&1
[ "$gpg_says" = "gpg (GnuPG) $gnupg_version" ] ||
  fail "the zip's gpg.exe --version says \"$gpg_says\", not GnuPG $gnupg_version"
rm -rf "$dir"
echo "portable zip: English, German with /portable, English without; GnuPG $gnupg_version runs"
