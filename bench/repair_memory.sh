#!/usr/bin/env bash
# Repair memory benchmark: peak memory of cryptmend-cli repair on a large generated mail file
# with real sections, one of them large.   bench/repair_memory.sh [SIZE, default 1G]
# Target: peak RSS <= 64 MiB + the largest section, whatever the file's size.
set -euo pipefail
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
need_build
SIZE="${1:-1G}"
mkdir -p "$BENCH_DIR"
MAIL="$BENCH_DIR/repair-mem-$SIZE.mbox"
make_bench_gpg_home "$BENCH_DIR/g"

echo "generating $MAIL ($SIZE, no generated sections) and 10 real ones"
"$MAILGEN" "$MAIL" "$SIZE" --section-every 1000000000 >/dev/null
largest=0
for i in $(seq 1 10); do
  # Section 5 holds 8 MiB of random bytes (incompressible), the others a short letter.
  if [ "$i" = 5 ]; then head -c 8388608 /dev/urandom >"$BENCH_DIR/plain"; else
    echo "letter $i" >"$BENCH_DIR/plain"; fi
  printf 'From - Mon Jan  1 00:00:00 2024\nSubject: real %s\n\n' "$i" >>"$MAIL"
  gpg --batch --armor --trust-model always -r old@example.org -o "$BENCH_DIR/sec.asc" \
    --yes -e "$BENCH_DIR/plain"
  size=$(stat -c %s "$BENCH_DIR/sec.asc")
  [ "$size" -gt "$largest" ] && largest=$size
  cat "$BENCH_DIR/sec.asc" >>"$MAIL"
done
bytes="$(stat -c %s "$MAIL")"
peak_kib="$(peak_rss_kib "$CLI" repair "$MAIL" -u new@example.org)"
limit_kib=$(((64 * 1024 * 1024 + largest) / 1024))
"$CLI" scan "$MAIL"
verdict() { awk -v a="$1" -v b="$2" 'BEGIN { print (a <= b) ? "met" : "MISSED" }'; }
printf 'mail file %d bytes, largest section %d bytes\n' "$bytes" "$largest"
printf 'peak RSS of the repair  %8d KiB (limit %d KiB: %s)\n' "$peak_kib" "$limit_kib" \
  "$(verdict "$peak_kib" "$limit_kib")"
gpgconf --kill all
[ -n "${KEEP:-}" ] || rm -rf "$MAIL" "$MAIL.bak" "$BENCH_DIR/g" "$BENCH_DIR/plain" "$BENCH_DIR/sec.asc"
