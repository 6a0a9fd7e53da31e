#!/usr/bin/env bash
# The Windows command line with the GnuPG installed beside it (gnupg\bin, as the installer and
# the zip lay it out) and no gpg on the PATH: it says that it uses that one; a key backup with a
# passphrase (made by the Windows gpg elsewhere) is imported with the passphrase on a descriptor,
# and a section for that key is repaired for New with it. That GnuPG has no pinentry, so both
# work only through --pinentry-mode loopback and the passphrase on gpg's standard input. The
# repaired section opens on Linux with New's key alone. Skipped (77) when no GnuPG was built.
#   PassphraseWithGpg.sh <wine> <prefix> <gnupg bin folder> <cryptmend-cli.exe>
set -uo pipefail
wine=$1 prefix=$2 bin=$3 cli=$4
[ -f "$bin/gpg.exe" ] || { echo "no GnuPG for Windows in $bin (./run win-deps builds it): skipped"; exit 77; }
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset WINEPATH
dir="$(mktemp -d /tmp/cmp-XXXXXX)"
win() { local p="Z:$1"; echo "${p//\//\\}"; }
home="$(win "$dir/w")" other="$(win "$dir/o")"
mkdir -m 700 "$dir/w" "$dir/o" "$dir/n"
mkdir -p "$dir/app/gnupg/bin"
cp "$cli" "$bin"/*.exe "$dir/app/gnupg/bin/" || { echo "FAIL: no copy"; exit 1; }
mv "$dir/app/gnupg/bin/$(basename "$cli")" "$dir/app/" || { echo "FAIL: no copy"; exit 1; }
app="$dir/app/$(basename "$cli")"
fail() {
  echo "FAIL: $*" >&2
  for f in err cli.out cli.err; do [ -s "$dir/$f" ] && sed "s/^/  $f: /" "$dir/$f" >&2; done
  exit 1
}
# Every output goes to a file: an agent keeps its starter's standard error (see RepairWithGpg.sh).
wgpg() { # wgpg HOME ARGS...: the Windows gpg, its standard output in $dir/out
  "$wine" "$bin/gpg.exe" --homedir "$1" --batch "${@:2}" </dev/null >"$dir/out" 2>>"$dir/err"
}
stop_agents() {
  for h in "$home" "$other"; do
    "$wine" "$bin/gpgconf.exe" --homedir "$h" --kill gpg-agent </dev/null >/dev/null 2>&1
  done
  gpgconf --homedir "$dir/n" --kill gpg-agent >/dev/null 2>&1
}
trap 'stop_agents; rm -rf "$dir"' EXIT
cli() { # cli PASSPHRASE ARGS...: the program beside its GnuPG, the passphrase on descriptor 0
  printf '%s\n' "$1" | GNUPGHOME="$home" "$wine" "$app" "${@:2}" >"$dir/cli.out" 2>"$dir/cli.err"
}

# Tb's key, locked with a passphrase, as another program's key manager keeps it.
wgpg "$other" --pinentry-mode loopback --passphrase "pass phrase" --quick-gen-key \
  "Tb <tb@example.org>" ed25519 cert,sign never || fail "no key for Tb"
wgpg "$other" --list-keys --with-colons tb@example.org || fail "no key for Tb"
tb="$(awk -F: '/^fpr/ { print $10; exit }' "$dir/out")"
wgpg "$other" --pinentry-mode loopback --passphrase "pass phrase" --quick-add-key "$tb" cv25519 \
  encr never || fail "no subkey for Tb"
printf 'Locked letter.\n' >"$dir/plain"
wgpg "$other" --trust-model always --armor -r "$tb" --output "$(win "$dir/section")" \
  --encrypt "$(win "$dir/plain")" || fail "no section for Tb"
wgpg "$other" --pinentry-mode loopback --passphrase "pass phrase" --armor \
  --export-secret-keys "$tb" || fail "no backup of Tb"
cp "$dir/out" "$dir/backup.asc"
# New, without a passphrase, in the user's home; its secret key also on Linux for the check.
wgpg "$home" --passphrase "" --quick-gen-key "New <new@example.org>" ed25519 cert,sign never ||
  fail "no key for New"
wgpg "$home" --list-keys --with-colons new@example.org || fail "no key for New"
new="$(awk -F: '/^fpr/ { print $10; exit }' "$dir/out")"
wgpg "$home" --passphrase "" --quick-add-key "$new" cv25519 encr never || fail "no subkey for New"
wgpg "$home" --armor --export-secret-keys "$new" || fail "export New"
gpg --homedir "$dir/n" --batch --import "$dir/out" 2>>"$dir/err" || fail "Linux gpg: import New"
stop_agents

cli "" --version || fail "--version ended with $?"
grep -qF "gpg in use: $(win "$dir/app/gnupg/bin/gpg.exe") (installed with this program" \
  "$dir/cli.out" || fail "--version does not name the GnuPG beside the program"
cli "pass phrase" import-key --passphrase-fd 0 "$(win "$dir/backup.asc")" ||
  fail "import-key ended with $?"
grep -q "1 imported" "$dir/cli.out" || fail "import-key imported no secret key"
stop_agents  # the agent forgets the passphrase: the repair must hand it on again
{ printf 'From - Mon Jan 1 10:00:00 2024\r\nSubject: locked\r\n\r\n'
  cat "$dir/section"; printf 'after\r\n'; } >"$dir/Inbox"
cp "$dir/Inbox" "$dir/Inbox.orig"
cli "wrong" repair --passphrase-fd 0 -u new@example.org "$(win "$dir/Inbox")"
[ $? -eq 1 ] || fail "a wrong passphrase: not exit 1"
grep -q "passphrase of the secret key was wrong" "$dir/cli.err" || fail "a wrong passphrase: not named"
cmp -s "$dir/Inbox" "$dir/Inbox.orig" || fail "a wrong passphrase changed the mail file"
stop_agents
cli "pass phrase" repair --passphrase-fd 0 -u new@example.org "$(win "$dir/Inbox")" ||
  fail "repair ended with $?"
grep -q "^gpg in use: .*installed with this program" "$dir/cli.err" || fail "the run did not say which gpg"
cmp -s "$dir/Inbox.orig" "$dir/.Inbox.bak" || fail "no backup as the file was"
sed -n '/-----BEGIN PGP MESSAGE-----/,/-----END PGP MESSAGE-----/p' "$dir/Inbox" | tr -d '\r' >"$dir/new.asc"
gpg --homedir "$dir/n" --batch --decrypt "$dir/new.asc" >"$dir/opened" 2>>"$dir/err" ||
  fail "the new section does not open with New's key"
cmp -s "$dir/plain" "$dir/opened" || fail "the new section holds another text"
tail -c 7 "$dir/Inbox" | grep -q "after" || fail "the text after the section is gone"
echo "Windows CLI with the GnuPG beside it: named, key backup imported and section repaired with" \
  "the passphrase on a pipe; a wrong one changes nothing"
