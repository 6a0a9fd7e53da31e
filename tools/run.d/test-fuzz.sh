#!/usr/bin/env bash
# Test stage: every fuzz target runs for a few seconds, so none of them rots between real runs.
set -euo pipefail
FUZZ_SECONDS="${FUZZ_SMOKE_SECONDS:-4}" exec bash "$(dirname "$0")/fuzz.sh"
