#!/usr/bin/env bash
# ./run fuzz [target...]: builds the fuzz tree (clang, libFuzzer + ASan + UBSan, preset fuzz) and
# runs each target for FUZZ_SECONDS seconds (default 60), starting from tests/fuzz/corpus/<t>.
# Inputs found on the way go to build-fuzz/corpus/<t>, crashes to build-fuzz/crashes/<t>/;
# once fixed, copy a crash into tests/fuzz/corpus/<t>/, where every build replays it.
set -euo pipefail
ROOT="${ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
FUZZ_BUILD="$ROOT/build-fuzz"
seconds="${FUZZ_SECONDS:-60}"

(cd "$ROOT" && cmake --preset fuzz >/dev/null)
mapfile -t targets < <(grep -v '^$' "$FUZZ_BUILD/fuzz-targets.txt")
[ $# -gt 0 ] && targets=("$@")
cmake --build "$FUZZ_BUILD" -j "$JOBS" --target "${targets[@]/#/fuzz_}"

failed=()
for t in "${targets[@]}"; do
  work="$FUZZ_BUILD/corpus/$t" crashes="$FUZZ_BUILD/crashes/$t"
  mkdir -p "$work" "$crashes"
  printf '== fuzz %s for %ss\n' "$t" "$seconds" >&2
  if ! (cd "$FUZZ_BUILD" && "$FUZZ_BUILD/bin/fuzz_$t" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 -artifact_prefix="$crashes/" \
      "$work" "$ROOT/tests/fuzz/corpus/$t" >"$FUZZ_BUILD/fuzz-$t.log" 2>&1); then
    failed+=("$t")
    tail -n 60 "$FUZZ_BUILD/fuzz-$t.log" >&2
  else
    grep -E '^stat::number_of_executed_units|^Done' "$FUZZ_BUILD/fuzz-$t.log" | tr '\n' ' ' >&2
    echo >&2
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets that failed: ${failed[*]} (inputs in $FUZZ_BUILD/crashes/)" >&2
  exit 1
fi
