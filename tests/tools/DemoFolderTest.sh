#!/usr/bin/env bash
# ./run demo works in a fresh folder of its own inside the user's demo folder: two demos at once
# both succeed, each in its own folder; a demo folder that is a link or another user's is
# refused and nothing is written through it.
#   DemoFolderTest.sh SOURCE-ROOT CRYPTMEND-CLI
set -euo pipefail
SRC="$1"
CLI="$2"
WORK="$(mktemp -d /tmp/cm-demo-XXXXXX)"
# The folder stays when the test fails, for a look at the demos' logs.
finish() {
  if [ "$1" -eq 0 ]; then rm -rf -- "$WORK"; else echo "kept $WORK" >&2; fi
}
trap 'finish $?' EXIT
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
RT="$WORK/rt"
mkdir -m 0700 "$RT"
BASE="$RT/cryptmend-demo-$(id -u)"

demo() {
  env -u CRYPTMEND_DEMO -u CRYPTMEND_DEMO_SETUP_ONLY XDG_RUNTIME_DIR="$RT" ROOT="$SRC" \
    CRYPTMEND_CLI="$CLI" NO_COLOR=1 bash "$SRC/tools/run.d/demo.sh"
}
# Prints the GnuPG home a demo's log names.
home_of() { sed -n 's/^== throwaway GnuPG home //p' "$1"; }

demo >"$WORK/a.log" 2>&1 &
a=$!
demo >"$WORK/b.log" 2>&1 &
b=$!
wait "$a" || { cat "$WORK/a.log" >&2; fail "the first of two demos at once failed"; }
wait "$b" || { cat "$WORK/b.log" >&2; fail "the second of two demos at once failed"; }
ha="$(home_of "$WORK/a.log")" hb="$(home_of "$WORK/b.log")"
case "$ha" in "$BASE"/*/gnupg) ;; *) fail "the first demo's home $ha is not in $BASE" ;; esac
case "$hb" in "$BASE"/*/gnupg) ;; *) fail "the second demo's home $hb is not in $BASE" ;; esac
[ "$ha" != "$hb" ] || fail "two demos shared $ha"
for h in "$ha" "$hb"; do [ -d "$h" ] || fail "the demo folder of $h is gone"; done
[ "$(stat -c %a "$BASE")" = 700 ] || fail "$BASE has mode $(stat -c %a "$BASE")"

# A link in the demo folder's place, and (as root) a folder of another user.
rm -rf -- "$BASE"
mkdir "$WORK/elsewhere"
ln -s "$WORK/elsewhere" "$BASE"
if demo >"$WORK/link.log" 2>&1; then fail "a demo folder that is a link was used"; fi
grep -q "is not a folder of yours" "$WORK/link.log" || fail "the link was not named: $(cat "$WORK/link.log")"
[ -z "$(ls -A "$WORK/elsewhere")" ] || fail "the demo wrote through the link"
if [ "$(id -u)" -eq 0 ]; then
  rm -- "$BASE"
  mkdir -m 0777 "$BASE"
  chown 65534 "$BASE"
  if demo >"$WORK/other.log" 2>&1; then fail "another user's demo folder was used"; fi
  grep -q "is not a folder of yours" "$WORK/other.log" || fail "the foreign folder was not named"
  [ -z "$(ls -A "$BASE")" ] || fail "the demo wrote into another user's folder"
fi
echo "two demos at once kept apart; a link or a foreign demo folder refused"
