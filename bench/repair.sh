#!/usr/bin/env bash
# Repair benchmark: cryptmend-cli repair on a mail file with N real sections (default 200)
# against a plain shell loop that runs the same two gpg commands per section on the same data.
#   bench/repair.sh [N]          Targets: --jobs 1 <= 1.05 x the loop; --jobs $JOBS (default 4;
#                                run it under taskset -c 0-3 for 4 cores) <= 0.55 x the loop.
#                                Also: --keep-signatures (no target; what keeping them costs).
set -euo pipefail
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
need_build
N="${1:-200}"
mkdir -p "$BENCH_DIR"
WORK="$(mktemp -d "$BENCH_DIR/r.XXXX")"  # short: the agent's socket may live in GNUPGHOME
mkdir -m 0700 "$WORK/sec"
trap 'gpgconf --kill all >/dev/null 2>&1 || true; [ -n "${KEEP:-}" ] || rm -rf "$WORK"' EXIT
make_bench_gpg_home "$WORK/g"

echo "building a mail file with $N sections encrypted to the old key"
MAIL="$WORK/Inbox.orig"
make_bench_sections_mail "$N" "$MAIL"
# The same sections as separate files for the loop (split outside the timing).
split_bench_sections "$MAIL" "$WORK/sec"

repair_once() {
  cp "$MAIL" "$WORK/Inbox"
  # Every backup of a run before: a later run never replaces one, it adds .Inbox.bak.2, ...
  rm -f "$WORK"/.Inbox.bak*
  "$CLI" repair "$WORK/Inbox" --user-id new@example.org "$@"
}
repair_sequential() { repair_once --jobs 1; }
JOBS="${JOBS:-4}"
repair_parallel() { repair_once --jobs "$JOBS"; }
repair_keeping() { repair_once --keep-signatures; }
loop_once() { bench_gpg_loop "$WORK/sec" "$WORK/loop"; }

# Check once that both do the whole job (and warm the agent).
repair_once >/dev/null 2>"$WORK/cli.err" || { cat "$WORK/cli.err" >&2; exit 1; }
got="$(grep -c '^-----BEGIN PGP MESSAGE-----' "$WORK/Inbox")"
[ "$got" -eq "$N" ] || { echo "repair left $got sections, expected $N" >&2; exit 1; }
loop_once 2>/dev/null
got="$(grep -c '^-----BEGIN PGP MESSAGE-----' "$WORK/loop.out")"
[ "$got" -eq "$N" ] || { echo "the loop made $got sections, expected $N" >&2; exit 1; }

loop_t="$(median_wall loop_once)"
seq_t="$(median_wall repair_sequential)"
cli_t="$(median_wall repair_parallel)"
keep_t="$(median_wall repair_keeping)"
echo "median of $RUNS runs, $N sections, gpg $(gpg --version | head -n1 | awk '{print $3}'), $(nproc) cores"
verdict() { awk -v a="$1" -v b="$2" 'BEGIN { print (a <= b) ? "met" : "MISSED" }'; }
per() { awk -v t="$1" -v n="$N" 'BEGIN { print 1000 * t / n }'; }
printf 'shell loop (2 gpg per section)  %8.3f s  %6.1f ms/section\n' "$loop_t" "$(per "$loop_t")"
r="$(ratio "$seq_t" "$loop_t")"
printf 'cryptmend-cli repair --jobs 1   %8.3f s  %6.1f ms/section  %sx the loop (target <= 1.05x: %s)\n' \
  "$seq_t" "$(per "$seq_t")" "$r" "$(verdict "$r" 1.05)"
r="$(ratio "$cli_t" "$loop_t")"
printf 'cryptmend-cli repair --jobs %-3s %8.3f s  %6.1f ms/section  %sx the loop (target <= 0.55x: %s)\n' \
  "$JOBS" "$cli_t" "$(per "$cli_t")" "$r" "$(verdict "$r" 0.55)"
printf 'cryptmend-cli repair --keep-signatures %8.3f s  %6.1f ms/section  %sx the loop\n' \
  "$keep_t" "$(per "$keep_t")" "$(ratio "$keep_t" "$loop_t")"
