#!/usr/bin/env bash
# Fails when a Windows program imports a DLL that tools/windows-dlls.txt does not allow: the
# programs must start from a bare folder, with no MinGW runtime or third-party DLL beside them.
#   check-windows-imports.sh <mingw objdump> <file.exe>...
set -euo pipefail
objdump=$1
shift
allowed="$(dirname "$0")/windows-dlls.txt"
mapfile -t patterns < <(sed 's/#.*//' "$allowed" | tr -d ' \t' | grep -v '^$')
bad=0
for exe in "$@"; do
  mapfile -t dlls < <("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '[:upper:]' '[:lower:]')
  if [ ${#dlls[@]} -eq 0 ]; then
    echo "$exe: no imports found (not a PE file?)" >&2
    bad=1
  fi
  for dll in "${dlls[@]}"; do
    ok=0
    for p in "${patterns[@]}"; do
      # shellcheck disable=SC2053 # the allow-list holds glob patterns
      [[ $dll == $p ]] && { ok=1; break; }
    done
    [ $ok -eq 1 ] || { echo "$exe imports $dll, which is not a Windows system DLL" >&2; bad=1; }
  done
done
exit $bad
