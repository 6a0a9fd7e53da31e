#!/usr/bin/env bash
# ./run demo: repairs a small sample mail file with throwaway GnuPG keys and proves the result.
#
# Everything lives in one fresh folder of this run (mktemp -d) inside the user's own demo folder
# ${XDG_RUNTIME_DIR:-/tmp}/cryptmend-demo-<uid> (mode 0700; refused when it is a link or not
# ours), or in $CRYPTMEND_DEMO, which must not exist yet: the GnuPG home with an "old" and a
# "new" key, the sample mail file, its backup, the plaintexts and the run's temporary folder.
# So two demos at once, of one user or of two, never meet. The folder is kept afterwards so
# that the window program can be tried on the same keyring.
#
# With CRYPTMEND_DEMO_SETUP_ONLY=1 it only makes the keyring and the sample mail file, writes
# its messages to stderr and prints shell assignments (GNUPGHOME, DEMO_MAIL) on stdout for
# `./run gui` to eval. CRYPTMEND_CLI=PATH runs the demo with that cryptmend-cli (the installed
# package's, in tools/run.d/test-package.sh) instead of building one.
set -euo pipefail
: "${ROOT:?run this through ./run demo}"
SETUP_ONLY="${CRYPTMEND_DEMO_SETUP_ONLY:-}"
if [ -n "$SETUP_ONLY" ]; then exec 3>&1 1>&2; fi

if [ -z "${CRYPTMEND_CLI:-}" ] && declare -F configure_and_build >/dev/null; then
  configure_and_build
fi
CLI="${CRYPTMEND_CLI:-$BUILD/bin/cryptmend-cli}"
OLD_UID='Old Key <old@example.org>'
NEW_UID='New Key <new@example.org>'

# shellcheck source=tools/run.d/lib/say.sh
. "$ROOT/tools/run.d/lib/say.sh"
say() { styled_line 1 1 "== $*"; }
fail() {
  styled_line 2 31 "FAILED: $*"
  exit 1
}

# Makes the user's own demo folder, or takes it when it is a folder of ours that no one else may
# enter; a link, or a folder another user made first, could hand the keys and plaintexts to them.
user_demo_folder() {
  local runtime="${XDG_RUNTIME_DIR:-}" base
  if [ -z "$runtime" ] || [ ! -d "$runtime" ] || [ ! -w "$runtime" ]; then runtime=/tmp; fi
  base="$runtime/cryptmend-demo-$(id -u)"
  mkdir -m 0700 -- "$base" 2>/dev/null || true
  if [ -L "$base" ] || [ ! -d "$base" ] || [ ! -O "$base" ]; then
    fail "$base is not a folder of yours (a link, a file or another user's): remove it first"
  fi
  chmod 0700 -- "$base"
  echo "$base"
}

# The agent's socket lives in GNUPGHOME when /run/user/<uid> is missing, and its path must stay
# short, so the home sits directly below the demo folder.
if [ -n "${CRYPTMEND_DEMO:-}" ]; then
  DEMO="$CRYPTMEND_DEMO"
  case "$DEMO" in /*) ;; *) fail "CRYPTMEND_DEMO must be an absolute path" ;; esac
  mkdir -m 0700 -- "$DEMO" || fail "CRYPTMEND_DEMO $DEMO must not exist yet"
else
  BASE="$(user_demo_folder)"
  DEMO="$(mktemp -d "$BASE/run.XXXXXX")"
fi
export GNUPGHOME="$DEMO/gnupg"
mkdir -m 0700 "$GNUPGHOME" "$DEMO/plain" "$DEMO/check" "$DEMO/tmp"
unset GPG_TTY
CHECK_HOME="$DEMO/check/gnupg"
trap 'gpgconf --kill all >/dev/null 2>&1 || true;
      GNUPGHOME="$CHECK_HOME" gpgconf --kill all >/dev/null 2>&1 || true' EXIT

# Makes a throwaway key (signing primary + encryption subkey) and prints its fingerprint.
make_key() {
  gpg --batch --quiet --passphrase '' --quick-gen-key "$1" ed25519 cert,sign never 2>/dev/null
  local fpr
  fpr="$(gpg --with-colons --list-keys "$1" 2>/dev/null | awk -F: '/^fpr:/ {print $10; exit}')"
  gpg --batch --quiet --passphrase '' --quick-add-key "$fpr" cv25519 encr never 2>/dev/null
  echo "$fpr"
}

# Prints the key id of the encryption subkey of a key.
encr_keyid() {
  gpg --with-colons --list-keys "$1" 2>/dev/null | awk -F: '/^sub:/ && $12 ~ /e/ {print $5; exit}'
}

say "throwaway GnuPG home $GNUPGHOME"
OLD_FPR="$(make_key "$OLD_UID")"
NEW_FPR="$(make_key "$NEW_UID")"
OLD_SUB="$(encr_keyid "$OLD_FPR")"
NEW_SUB="$(encr_keyid "$NEW_FPR")"
echo "old key $OLD_FPR (encryption subkey $OLD_SUB)"
echo "new key $NEW_FPR (encryption subkey $NEW_SUB)"

# The plaintexts of the sample's sections and the names embedded in them (empty: none).
PLAIN_TEXT=(
  $'Dear Ann,\nthe meeting moves to Thursday, 10:00.\nRegards, Bob\n'
  $'Shopping list:\n- bread\n- cheese\n- 3 apples\n'
  $'The door code is 4711.\n'
  $'Grüße aus Köln – UTF-8 text survives byte for byte.\n'
)
PLAIN_NAME=('letter.txt' 'list 2024.txt' '' 'gruesse.txt')

# Encrypts plaintext i for the old key, with its embedded name, and prints the armour.
old_armour() {
  local i="$1" file="$DEMO/plain/section$(($1 + 1)).txt"
  printf '%s' "${PLAIN_TEXT[$i]}" >"$file"
  if [ -n "${PLAIN_NAME[$i]}" ]; then
    gpg --batch --quiet --armor -e -r "$OLD_FPR" --set-filename "${PLAIN_NAME[$i]}" -o - "$file"
  else
    gpg --batch --quiet --armor -e -r "$OLD_FPR" -o - <"$file"
  fi
}

say "sample mail file $DEMO/Inbox"
MAIL="$DEMO/Inbox"
{
  printf 'From - Mon Mar 04 09:12:00 2024\n'
  printf 'From: Bob <bob@example.org>\nTo: Ann <ann@example.org>\nSubject: Meeting\n'
  printf 'Date: Mon, 4 Mar 2024 09:11:58 +0100\n\n'
  printf 'Hello Ann, the details are below.\n\n'
  old_armour 0
  printf '\nSee you.\n\n'
  printf 'From - Tue Mar 05 18:40:00 2024\n'
  printf 'From: Ann <ann@example.org>\nTo: Bob <bob@example.org>\nSubject: Plain note\n\n'
  printf 'This message has no encrypted part.\n> -----BEGIN PGP MESSAGE-----\n'
  printf '> (a quoted marker is not a section)\n\n'
  printf 'From - Wed Mar 06 07:05:00 2024\n'
  printf 'From: Bob <bob@example.org>\nTo: Ann <ann@example.org>\nSubject: Two things\n\n'
  printf 'First:\n'
  old_armour 1
  printf 'Second, with no file name inside:\n'
  old_armour 2
  printf '\nFrom - Thu Mar 07 12:00:00 2024\n'
  printf 'From: Bob <bob@example.org>\nTo: Ann <ann@example.org>\nSubject: Umlauts\n\n'
  old_armour 3
  printf -- '-- \nBob\n'
} >"$MAIL"
cp -p "$MAIL" "$DEMO/Inbox.original"
echo "$(wc -l <"$MAIL") lines, ${#PLAIN_TEXT[@]} sections encrypted to the old key"
if [ -n "$SETUP_ONLY" ]; then
  printf 'export GNUPGHOME=%q\nDEMO_MAIL=%q\n' "$GNUPGHOME" "$MAIL" >&3
  exit 0
fi

# The run's working files go to a temporary folder of this demo's own, so that the check below
# sees only this run's, whatever other runs of the same user do meanwhile.
cli() { env -u XDG_RUNTIME_DIR TMPDIR="$DEMO/tmp" "$CLI" "$@"; }

say "cryptmend-cli scan $MAIL"
cli scan "$MAIL"

say "cryptmend-cli repair $MAIL --user-id new@example.org"
rc=0
cli repair "$MAIL" --user-id new@example.org || rc=$?
[ "$rc" -eq 0 ] || fail "repair ended with exit status $rc"

say "checking the repaired file"
BAK="$(dirname "$MAIL")/.$(basename "$MAIL").bak"
COPY="$(dirname "$MAIL")/.$(basename "$MAIL").tmp"
if [ -e "$COPY" ]; then fail "the copy $COPY was left behind"; fi
cmp "$BAK" "$DEMO/Inbox.original" || fail "the backup differs from the original"
echo "backup $BAK equals the original (cmp)"
# Outside the sections every byte is the old one, line ends and all.
outside() { awk '/^-----BEGIN PGP MESSAGE-----/ { s = 1 } !s { print } /^-----END PGP MESSAGE-----/ { s = 0 }' "$1"; }
cmp <(outside "$MAIL") <(outside "$DEMO/Inbox.original") || fail "bytes outside the sections changed"
echo "every byte outside the sections is as it was (cmp)"

# A second keyring that holds only the new secret key: whatever opens there was not opened by
# the old key. The demo's own keyring keeps both keys for further tries.
mkdir -m 0700 "$CHECK_HOME"
cp -r "$GNUPGHOME/pubring.kbx" "$GNUPGHOME/trustdb.gpg" "$GNUPGHOME/private-keys-v1.d" \
  "$CHECK_HOME/"
GNUPGHOME="$CHECK_HOME" gpg --batch --yes --quiet --delete-secret-keys "$OLD_FPR" 2>/dev/null
if old_armour 0 | GNUPGHOME="$CHECK_HOME" gpg --batch --quiet -d >/dev/null 2>&1; then
  fail "the check keyring can still open the old key's sections"
fi

# Splits the repaired file's sections into check/new1.asc, new2.asc, ...
awk -v dir="$DEMO/check" '
  { sub(/\r$/, "") }
  /^-----BEGIN PGP MESSAGE-----/ { n++; f = dir "/new" n ".asc" }
  f { print > f }
  /^-----END PGP MESSAGE-----/ { close(f); f = "" }
  END { print n + 0 > (dir "/count") }' "$MAIL"
count="$(cat "$DEMO/check/count")"
[ "$count" -eq "${#PLAIN_TEXT[@]}" ] || fail "expected ${#PLAIN_TEXT[@]} sections, found $count"

for ((i = 0; i < count; i++)); do
  k=$((i + 1))
  status="$(GNUPGHOME="$CHECK_HOME" gpg --batch --status-fd 1 \
    --output "$DEMO/check/new$k.txt" -d "$DEMO/check/new$k.asc" 2>/dev/null)" ||
    fail "section $k does not decrypt with the new key alone"
  cmp -s "$DEMO/check/new$k.txt" "$DEMO/plain/section$k.txt" ||
    fail "section $k decrypts to another plaintext"
  grep -q "^\[GNUPG:\] ENC_TO $NEW_SUB " <<<"$status" || fail "section $k is not for the new key"
  if grep -q "^\[GNUPG:\] ENC_TO $OLD_SUB " <<<"$status"; then
    fail "section $k is still for the old key"
  fi
  [ "$(grep -c '^\[GNUPG:\] ENC_TO ' <<<"$status")" -eq 1 ] || fail "section $k has other recipients"
  # gpg reports the name percent-escaped.
  name="$(sed -n 's/^\[GNUPG:\] PLAINTEXT [0-9a-f]* [0-9]* *//p' <<<"$status" | head -n1)"
  name="$(printf '%b' "${name//%/\\x}")"
  printf 'section %d: for %s only, same plaintext, embedded name "%s"\n' "$k" "$NEW_SUB" "$name"
done
echo "every section decrypts with the new key to the same plaintext; the old key cannot open them"

# The run's private temporary folder must hold nothing of this run any more.
TEMP="$DEMO/tmp/cryptmend-$(id -u)"
if [ -d "$TEMP" ] && [ -n "$(find "$TEMP" -mindepth 1 -print -quit)" ]; then
  fail "working files left in $TEMP"
fi
echo "no working files left in $TEMP"

say "files"
cat <<EOF
  $MAIL           the repaired mail file
  $BAK      the mail file as it was before the repair (hidden: Thunderbird skips it)
  $DEMO/Inbox.original  a copy made by this demo, to compare
  $DEMO/plain/    the plaintexts the sample was made from
  $DEMO/check/    the repaired file's sections and what the new key alone makes of them
  $GNUPGHOME      the keyring with both keys: GNUPGHOME=$GNUPGHOME
EOF
