#!/usr/bin/env bash
# Responsiveness benchmark: the main window repairs a mail file of N real sections (default
# 200) under Xvfb while a 10 ms timer measures how late the event loop serves it.
#   bench/window.sh [N]          Targets: p99 delay < 50 ms, max < 150 ms.
set -euo pipefail
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
LATENCY="$BUILD/bin/cm_window_latency"
[ -x "$LATENCY" ] || { echo "build first: ./run build (needs the GUI)" >&2; exit 1; }
N="${1:-200}"
mkdir -p "$BENCH_DIR"
WORK="$(mktemp -d "$BENCH_DIR/w.XXXX")"
trap 'gpgconf --kill all >/dev/null 2>&1 || true; [ -n "${KEEP:-}" ] || rm -rf "$WORK"' EXIT
make_bench_gpg_home "$WORK/g"
echo "building a mail file with $N sections encrypted to the old key"
make_bench_sections_mail "$N" "$WORK/Inbox"
# Warm the agent, as a user's would be.
gpg --batch --quiet -d "$WORK/Inbox" >/dev/null 2>&1 || true

display=()
[ -n "${DISPLAY:-}" ] || display=(xvfb-run -a -s "-screen 0 1280x1024x24 -dpi 96")
"${display[@]}" "$LATENCY" "$WORK/Inbox" new@example.org
got="$(grep -c '^-----BEGIN PGP MESSAGE-----' "$WORK/Inbox")"
[ "$got" -eq "$N" ] || { echo "the repair left $got sections, expected $N" >&2; exit 1; }
