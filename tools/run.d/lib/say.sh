# shellcheck shell=bash
# Sourced by ./run and the scripts of tools/run.d: the one place their output gets colour.
# Colour goes only to a terminal, and never when NO_COLOR is set to anything (no-color.org), so
# logs, pipes and CI keep plain text.

# Returns true when the file descriptor $1 is to get colour.
use_colour() { [ -z "${NO_COLOR:-}" ] && [ -t "$1" ]; }

# Prints the remaining arguments as one line on file descriptor $1, in the SGR style $2
# (1 bold, 31 red) when use_colour allows it.
styled_line() {
  local fd="$1" sgr="$2"
  shift 2
  if use_colour "$fd"; then
    printf '\033[%sm%s\033[0m\n' "$sgr" "$*" >&"$fd"
  else
    printf '%s\n' "$*" >&"$fd"
  fi
}
