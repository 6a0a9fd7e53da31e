#!/usr/bin/env bash
# A/B repair benchmark: this build's cryptmend-cli against another one (an earlier commit's,
# say) on the same mail file of N real sections, in interleaved rounds so that both meet the
# same machine load, for the key kinds of today (ed25519/cv25519) and of most old archives
# (RSA-3072).
#   bench/repair_ab.sh OTHER_CLI [N]      (RUNS rounds, default 5; JOBS as for repair.sh)
set -euo pipefail
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
need_build
OTHER="${1:?usage: bench/repair_ab.sh OTHER_CLI [N]}"
N="${2:-200}"
mkdir -p "$BENCH_DIR"

for key in ed25519 rsa3072; do
  WORK="$(mktemp -d "$BENCH_DIR/ab.XXXX")"
  BENCH_KEY=$key make_bench_gpg_home "$WORK/g"
  make_bench_sections_mail "$N" "$WORK/Inbox.orig"
  for jobs in 1 "${JOBS:-4}"; do
    a=() b=()
    for ((round = 0; round < RUNS; round++)); do
      for side in this other; do
        cli="$CLI"
        [ "$side" = other ] && cli="$OTHER"
        cp "$WORK/Inbox.orig" "$WORK/Inbox"
        rm -f "$WORK"/.Inbox.bak*
        start=$(date +%s.%N)
        "$cli" repair "$WORK/Inbox" -u new@example.org --jobs "$jobs" >/dev/null 2>&1
        t=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { print e - s }')
        if [ "$side" = this ]; then a+=("$t"); else b+=("$t"); fi
      done
    done
    ma="$(printf '%s\n' "${a[@]}" | median)"
    mb="$(printf '%s\n' "${b[@]}" | median)"
    printf '%-8s --jobs %-2s  this %7.3f s  other %7.3f s  this/other %s\n' \
      "$key" "$jobs" "$ma" "$mb" "$(ratio "$ma" "$mb")"
  done
  gpgconf --kill all >/dev/null 2>&1 || true
  [ -n "${KEEP:-}" ] || rm -rf "$WORK"
done
