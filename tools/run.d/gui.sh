#!/usr/bin/env bash
# ./run gui: opens the window with a throwaway GnuPG home holding an old and a new key, and a
# demo mail file whose two sections are encrypted for the old key. Everything is removed after.
set -euo pipefail
configure_and_build
if [ -f "$ROOT/tools/run.d/demo.sh" ] && grep -q 'CRYPTMEND_DEMO_SETUP_ONLY' "$ROOT/tools/run.d/demo.sh"; then
  # The demo's own keyring set-up, when it offers one.
  eval "$(CRYPTMEND_DEMO_SETUP_ONLY=1 bash "$ROOT/tools/run.d/demo.sh")"
else
  # Short path: gpg-agent's socket name has a length limit.
  GNUPGHOME="$(mktemp -d /tmp/cm-gui-XXXXXX)"
  export GNUPGHOME
  trap 'gpgconf --kill all >/dev/null 2>&1 || true; rm -rf "$GNUPGHOME"' EXIT
  trap 'exit 130' INT TERM
  g() { gpg --batch --quiet --no-tty --passphrase '' "$@"; }
  for who in 'Old <old@example.org>' 'New <new@example.org>'; do
    g --quick-gen-key "$who" ed25519 cert,sign never
    fpr="$(gpg --list-keys --with-colons "$who" | awk -F: '/^fpr/ {print $10; exit}')"
    g --quick-add-key "$fpr" cv25519 encr never
    echo "$fpr:6:" | gpg --batch --import-ownertrust 2>/dev/null
  done
  DEMO_MAIL="$GNUPGHOME/Inbox"
  {
    for n in 1 2; do
      printf 'From - Mon Jan %d 10:00:00 2024\r\nSubject: secret %d\r\n\r\n' "$n" "$n"
      printf 'Letter number %d.\n' "$n" | g --armor -e -r old@example.org --set-filename "letter$n.txt"
      printf '\r\n'
    done
    printf 'From - Tue Jan 9 10:00:00 2024\r\nSubject: plain\r\n\r\nNothing secret.\r\n'
  } > "$DEMO_MAIL"
fi
log "GNUPGHOME=$GNUPGHOME"
log "choose $DEMO_MAIL and repair it for the user ID new@example.org"
"$BUILD/bin/cryptmend" "$@"
