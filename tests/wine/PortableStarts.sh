#!/usr/bin/env bash
# The portable zip, unpacked: it holds both programs, the settings file and the readme, and
# "Cryptmend.exe /portable" takes its language from the Cryptmend.cfg beside it: the shipped
# one (no language: the system's, English under LANG=C), then one with LangID=de (German),
# which the program ignores when started without /portable.
#   PortableStarts.sh <wine> <wineserver> <prefix> <portable.zip> <WindowStarts.sh>
#                     <caption> <German caption>
set -uo pipefail
wine=$1 server=$2 prefix=$3 zip=$4 starts=$5 caption=$6 caption_de=$7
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

start() { bash "$starts" "$wine" "$server" "$prefix" "$app/Cryptmend.exe" C "$@"; }
start "$caption" /portable || fail "shipped settings, /portable"
printf '[Language]\r\nLangID=de\r\n' >"$app/Cryptmend.cfg"
start "$caption_de" /portable || fail "LangID=de beside the program, /portable"
start "$caption" || fail "LangID=de beside the program, started without /portable"
rm -rf "$dir"
echo "portable zip: English, German with /portable, English without"
