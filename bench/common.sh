# Shared helpers of the benchmark scripts (sourced, not run).
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${CRYPTMEND_BUILD:-$ROOT/build}"
CLI="$BUILD/bin/cryptmend-cli"
MAILGEN="$BUILD/bin/cm-mailgen"
BENCH_DIR="${CRYPTMEND_BENCH_DIR:-/tmp/cryptmend-bench}"
RUNS="${RUNS:-5}"

need_build() {
  if [ ! -x "$CLI" ] || [ ! -x "$MAILGEN" ]; then
    echo "build first: ./run build (or cmake --build $BUILD)" >&2
    exit 1
  fi
}

# Runs a command RUNS times (output discarded) and prints the median wall time in seconds.
median_wall() {
  local times=() i t0 t1
  for ((i = 0; i < RUNS; i++)); do
    t0=$EPOCHREALTIME
    "$@" >/dev/null 2>&1
    t1=$EPOCHREALTIME
    times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# Prints the peak resident set size of a command in KiB.
peak_rss_kib() {
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ { print $2 }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
