#!/usr/bin/env bash
# GnuPG for Windows, as tools/run.d/win-deps.sh builds it (<prefix>/gnupg/bin), under Wine: the
# four programs import only Windows' own DLLs; in a fresh home gpg makes an ed25519 key with a
# cv25519 subkey, encrypts a text to it (armoured, also BZIP2-compressed) and decrypts it again,
# as its --status-fd lines tell; gpgconf then stops the agent that gpg started.
# Skipped (77) when no GnuPG was built.
#   GpgRoundTrip.sh <wine> <prefix> <gnupg bin folder> <objdump> <check-windows-imports.sh>
set -uo pipefail
wine=$1 prefix=$2 bin=$3 objdump=$4 imports=$5
fail() {
  echo "FAIL: $*" >&2
  [ -s "$dir/err" ] && sed 's/^/  gpg: /' "$dir/err" >&2
  exit 1
}
[ -f "$bin/gpg.exe" ] || { echo "no GnuPG for Windows in $bin (./run win-deps builds it): skipped"; exit 77; }
dir=
bash "$imports" "$objdump" "$bin"/{gpg,gpg-agent,gpgconf,gpg-connect-agent}.exe ||
  fail "GnuPG for Windows needs more than Windows' own DLLs"

export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# A short home: the agent's socket lives in it, and its path is limited.
dir="$(mktemp -d /tmp/cmg-XXXXXX)"
win() { local p="Z:$1"; echo "${p//\//\\}"; }
home="$(win "$dir")"
# Every output goes to a file: the agent that gpg starts keeps its starter's standard error, and
# a pipe it holds would keep ctest waiting.
run() { # run PROGRAM ARGS...: status lines (if asked for) in $dir/out, errors added to $dir/err
  "$wine" "$bin/$1" --homedir "$home" "${@:2}" </dev/null >"$dir/out" 2>>"$dir/err"
}
agent_runs() { pgrep -f "gpg-agent.*${dir##*/}" >/dev/null; }
trap 'run gpgconf.exe --kill gpg-agent; rm -rf "$dir"' EXIT

run gpg.exe --batch --passphrase "" --status-fd 1 --quick-gen-key "Wine <wine@example.org>" \
  ed25519 cert,sign never || fail "no key made"
fpr="$(sed -n 's/^\[GNUPG:\] KEY_CREATED [BP] \([0-9A-F]*\).*/\1/p' "$dir/out")"
[ -n "$fpr" ] || fail "no KEY_CREATED line: $(cat "$dir/out")"
run gpg.exe --batch --passphrase "" --quick-add-key "$fpr" cv25519 encr never || fail "no subkey"
agent_runs || fail "gpg started no agent for $home"

printf 'A secret line.\r\nAnother one.\r\n' >"$dir/text.txt"
for algo in zlib bzip2; do
  rm -f "$dir/msg.asc" "$dir/back.txt"
  run gpg.exe --batch --status-fd 1 --armor --compress-algo "$algo" -r wine@example.org \
    --output "$home\\msg.asc" --encrypt "$home\\text.txt" || fail "encrypt ($algo)"
  grep -q '^\[GNUPG:\] END_ENCRYPTION' "$dir/out" || fail "no END_ENCRYPTION ($algo): $(cat "$dir/out")"
  head -1 "$dir/msg.asc" | grep -q -- '-----BEGIN PGP MESSAGE-----' || fail "no armour ($algo)"
  run gpg.exe --batch --status-fd 1 --output "$home\\back.txt" --decrypt "$home\\msg.asc" ||
    fail "decrypt ($algo): $(cat "$dir/out")"
  grep -q '^\[GNUPG:\] DECRYPTION_OKAY' "$dir/out" || fail "no DECRYPTION_OKAY ($algo): $(cat "$dir/out")"
  cmp -s "$dir/text.txt" "$dir/back.txt" || fail "the decrypted text differs ($algo)"
done

run gpgconf.exe --kill gpg-agent || fail "gpgconf --kill gpg-agent"
for _ in $(seq 50); do agent_runs || break; sleep 0.1; done
agent_runs && fail "the agent still runs after gpgconf --kill gpg-agent"
echo "GnuPG for Windows: key made, text encrypted and decrypted (ZLIB, BZIP2), agent stopped"
