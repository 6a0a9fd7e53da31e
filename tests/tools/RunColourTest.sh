#!/usr/bin/env bash
# ./run colours its headings only on a terminal and never with NO_COLOR set to anything; no
# script of the tree writes colour past the shared helper that keeps this rule.
#   RunColourTest.sh SOURCE-ROOT
set -euo pipefail
SRC="$1"
WORK="$(mktemp -d /tmp/cm-colour-XXXXXX)"
trap 'rm -rf -- "$WORK"' EXIT
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# A tree of ./run with one hook that writes a heading through ./run's own log.
mkdir -p "$WORK/tools/run.d/lib"
cp "$SRC/run" "$WORK/run"
cp "$SRC/tools/run.d/lib/say.sh" "$WORK/tools/run.d/lib/"
echo 'log "step"' >"$WORK/tools/run.d/hello.sh"

# Prints what ./run hello writes, through a pseudo-terminal (tty) or a pipe (pipe), with the
# environment assignments given after the mode.
run_hello() {
  local mode="$1"
  shift
  if [ "$mode" = tty ]; then
    env "$@" script -qec "'$WORK/run' hello" /dev/null </dev/null
  else
    env "$@" "$WORK/run" hello 2>&1 | cat
  fi
}

esc=$'\033'
# mode | NO_COLOR (- for unset) | colour expected
for c in "tty|-|yes" "tty|1|no" "tty|no|no" "tty||yes" "pipe|-|no" "pipe||no"; do
  IFS='|' read -r mode value want <<<"$c"
  if [ "$value" = - ]; then env=(-u NO_COLOR); else env=(NO_COLOR="$value"); fi
  out="$(run_hello "$mode" "${env[@]}")"
  case "$out" in *"== step"*) ;; *) fail "$c: no heading in '$out'" ;; esac
  case "$out" in *"$esc"*) got=yes ;; *) got=no ;; esac
  [ "$got" = "$want" ] || fail "$c: colour $got, expected $want: $(printf '%q' "$out")"
done

# Every other script colours through the helper: an escape sequence of its own would ignore
# the terminal and NO_COLOR.
cd "$SRC"
found="$( (git ls-files 2>/dev/null || find . -path ./build\* -prune -o -type f -print) |
  grep -vE '(^tools/run\.d/lib/say\.sh|\.(cpp|h|c|po|md))$' |
  xargs -d '\n' grep -lE '\\(033|e|x1b)\[' -- 2>/dev/null || true)"
[ -z "$found" ] || fail "colour outside tools/run.d/lib/say.sh: $found"
echo "colour only on a terminal and without NO_COLOR"
