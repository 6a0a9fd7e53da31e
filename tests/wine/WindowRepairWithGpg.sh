#!/usr/bin/env bash
# The MSW window repairs a mail file with GnuPG for Windows (tools/run.d/win-deps.sh) under Wine,
# with the keys and mails of GpgKit.sh: the window's test program (WindowWithWindowsGpg.*, in the
# window's prefix, on a virtual display) types the path of a copy of Few, presses "Repair", types
# New's user ID into the prompt and lets the run end; it stops the agent that its gpg started.
# Then on Linux, with New's secret key alone, every section opens to the text and name it held,
# nothing outside the sections changed, the backup is the old file byte for byte, and no agent
# runs. Skipped (77) when no GnuPG was built.
#   WindowRepairWithGpg.sh <wine> <wineserver> <prefix> <window prefix> <cm_wine_window_tests.exe>
#                          <gnupg bin folder> <repair_mails.py> <RunOnDisplay.sh>
set -uo pipefail
wine=$1 server=$2 prefix=$3 window_prefix=$4 tests=$5 bin=$6 mails=$7 on_display=$8
[ -f "$bin/gpg.exe" ] || { echo "no GnuPG for Windows in $bin (./run win-deps builds it): skipped"; exit 77; }
# The keys are made in the prefix of the command-line tests, whose session lacks a display; the
# window's session has one.
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# shellcheck source=tests/wine/GpgKit.sh
. "$(dirname "$0")/GpgKit.sh"
logs=(err window.out)
# The window's gpg runs under another wineserver: the agent of this one must not hold the home.
stop_agents
agents_gone || fail "an agent still runs after gpgconf --kill gpg-agent"

mkdir "$dir/win" || fail "no folder for the copy"
cp "$dir/mails/Few" "$dir/win/" || fail "no copy of Few"
GNUPGHOME="$home" CM_WINDOW_GPG_DIR="$(win "$bin")" CM_WINDOW_MAIL="$(win "$dir/win/Few")" \
  "$on_display" "$wine" "$server" "$window_prefix" "$tests" \
  --gtest_filter='WindowWithWindowsGpg.*' >"$dir/window.out" 2>&1 ||
  fail "the window's run with GnuPG for Windows"
grep -q '^\[  PASSED  \] 1 test' "$dir/window.out" || fail "the window's test did not run"
# The Windows agents (the Linux gpg of the check below starts one of its own).
pgrep -af "gpg-agent\.exe.*${dir##*/}" >&2 && fail "an agent outlived the window's run"
cmp -s "$dir/mails/Few" "$dir/win/.Few.bak" || fail "no backup as the file was"
python3 "$mails" check "$dir/mails/Few" "$dir/win/Few" "$dir/n" "$dir/mails/expected.json" ||
  fail "not repaired as it should be"
echo "the window repaired Few with GnuPG for Windows, checked on Linux with the new key alone"
