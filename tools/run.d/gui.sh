#!/usr/bin/env bash
# ./run gui: opens the window with the demo's throwaway GnuPG home (an old and a new key) and its
# sample mail file, whose sections are encrypted for the old key (all in a fresh folder of the
# demo's, below ${XDG_RUNTIME_DIR:-/tmp}/cryptmend-demo-<uid>).
set -euo pipefail
configure_and_build
eval "$(CRYPTMEND_DEMO_SETUP_ONLY=1 bash "$ROOT/tools/run.d/demo.sh")"
export GNUPGHOME
log "GNUPGHOME=$GNUPGHOME"
log "choose $DEMO_MAIL and repair it for the user ID new@example.org"
"$BUILD/bin/cryptmend" "$@"
