#!/usr/bin/env bash
# Scan benchmark: cryptmend-cli scan on a generated mail file against wc -l on the same cached
# file, and the scan's peak memory.   bench/scan.sh [SIZE, default 1G]
# Targets: wall time <= 1.5 x wc -l; peak RSS <= 64 MiB, whatever the file's size.
set -euo pipefail
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
need_build
SIZE="${1:-1G}"
mkdir -p "$BENCH_DIR"
MAIL="$BENCH_DIR/scan-$SIZE.mbox"

# MIX=plain: every text part as it is; by default half of them quoted-printable or base64, which
# the scan looks inside.
MIX="${MIX:-encoded}"
echo "generating $MAIL ($SIZE, $MIX text parts)"
mix_args=()
[ "$MIX" = plain ] || mix_args=(--encoded)
counts="$("$MAILGEN" "$MAIL" "$SIZE" "${mix_args[@]}")"
inside="$(awk '$1 == "inside" { print $2 }' <<<"$counts")"
mails="$(awk '$1 == "mails" { print $2 }' <<<"$counts")"
sections="$(awk '$1 == "sections" { print $2 }' <<<"$counts")"
bytes="$(stat -c %s "$MAIL")"
echo "$counts" | tr '\n' ' '; echo

# The scan must be right before its speed means anything.
expect="$(printf 'Total number of mails: %s\nNumber of encrypted sections: %s' "$mails" "$sections")"
got="$("$CLI" scan "$MAIL")"
if [ "$got" != "$expect" ]; then
  printf 'wrong scan output:\n%s\nexpected:\n%s\n' "$got" "$expect" >&2
  exit 1
fi
found="$("$BUILD/bin/cm_scan_bench" "$MAIL" 2>/dev/null | awk '$1 == "inside" { print $2 }')"
if [ "$found" != "$inside" ]; then
  echo "the scan found $found sections inside encoded parts, expected $inside" >&2
  exit 1
fi

cat "$MAIL" >/dev/null  # warm the page cache
wc_t="$(median_wall wc -l "$MAIL")"
scan_t="$(median_wall "$CLI" scan "$MAIL")"
peak_kib="$(peak_rss_kib "$CLI" scan "$MAIL")"
limit_kib=$((64 * 1024))

t_ratio="$(ratio "$scan_t" "$wc_t")"
m_ratio="$(ratio "$((peak_kib * 1024))" "$bytes")"
verdict() { awk -v a="$1" -v b="$2" 'BEGIN { print (a <= b) ? "met" : "MISSED" }'; }
echo "median of $RUNS runs, cached file of $bytes bytes"
printf 'wc -l                 %8.3f s\n' "$wc_t"
printf 'cryptmend-cli scan    %8.3f s   %sx wc -l (target <= 1.50x: %s)\n' "$scan_t" "$t_ratio" \
  "$(verdict "$t_ratio" 1.5)"
printf 'peak RSS of the scan  %8d KiB  %sx file size (limit %d KiB: %s)\n' "$peak_kib" "$m_ratio" \
  "$limit_kib" "$(verdict "$peak_kib" "$limit_kib")"
[ -n "${KEEP:-}" ] || rm -f "$MAIL"
