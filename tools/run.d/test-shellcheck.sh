#!/usr/bin/env bash
# Test stage of ./run test: shellcheck over every shell script of the tree (./run, .ci/run,
# tools/, bench/, dist/, the test scripts), warnings and notes alike.
set -euo pipefail
ROOT="${ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
cd "$ROOT"
scripts=()
while IFS= read -r -d '' f; do
  case "$f" in
    *.sh | run | .ci/run) scripts+=("$f") ;;
    *) head -n1 -- "$f" 2>/dev/null | grep -qE '^#!.*\b(ba)?sh\b' && scripts+=("$f") ;;
  esac
done < <(git ls-files -z --cached --others --exclude-standard 2>/dev/null || find . -path ./build\* -prune -o -type f -print0)
shellcheck --external-sources --source-path=SCRIPTDIR "${scripts[@]}"
echo "shellcheck: ${#scripts[@]} scripts, no findings" >&2
