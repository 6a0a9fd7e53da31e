#!/bin/sh
# help2man's view of cryptmend-cli ($CRYPTMEND_CLI): --help is the program's own followed by
# that of each subcommand under a heading of its own, so the manual page names every option.
# The exit status has a section of its own in cryptmend-cli.h2m.
set -e
case "$1" in
  --version) "$CRYPTMEND_CLI" --version | head -n 1 ;;  # not the gpg of the build machine
  --help)
    "$CRYPTMEND_CLI" --help | sed -e '/^Exit status:/,$d'
    for sub in scan check repair profiles; do
      # CLI11's "Usage:" line becomes the heading, its value types and markers a plain name.
      "$CRYPTMEND_CLI" "$sub" --help | sed -e '/^Exit status:/,$d' -e '/^ *-h,--help /d' \
        -e '/^Positionals:$/d' -e '/^Options:$/d' -e '/^$/d' \
        -e 's/^Usage: \(.*\)$/\nCommand '"$sub"':\n  \1/' \
        -e 's/^  FILE TEXT REQUIRED  /  FILE              /' \
        -e 's/^  FILE TEXT \.\.\. Excludes: --profile$/  FILE.../' \
        -e 's/^  -u,--user-id TEXT \.\.\.\( REQUIRED\)\{0,1\}/  -u, --user-id USER-ID/' |
        awk 'NR == 1 { desc = $0; next } { print } /^  cryptmend-cli / { printf "%30s%s\n", "", desc }'
    done ;;
  *) exec "$CRYPTMEND_CLI" "$@" ;;
esac
