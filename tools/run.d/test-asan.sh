#!/usr/bin/env bash
# Test stage: builds the tree of preset asan (ASan + UBSan) and runs the unit, e2e and GUI tests
# there (the GUI tests under Xvfb; the desktop libraries' own leaks are named in lsan.supp).
# Any sanitizer report, in a test or in a child it started, fails the stage.
set -euo pipefail
ROOT="${ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
ASAN_BUILD="$ROOT/build-asan"

(cd "$ROOT" && cmake --preset asan >/dev/null)
cmake --build "$ASAN_BUILD" -j "$JOBS"

SAN_LOG_DIR="$ASAN_BUILD/sanitizer-logs"
rm -rf "$SAN_LOG_DIR"
export LSAN_SUPPRESSIONS="$ROOT/tools/sanitizers/lsan.supp"
# shellcheck source=../sanitizers/env.sh
source "$ROOT/tools/sanitizers/env.sh"

labels="${ASAN_LABELS:-unit|e2e|gui}"
status=0
(cd "$ASAN_BUILD" && ctest --output-on-failure --no-tests=error -j "$JOBS" -L "^($labels)\$") || status=$?
san_reports_fail || status=1
exit $status
