#!/usr/bin/env bash
# Test stage of ./run test: the Windows cross builds and their tests under Wine.
exec bash "$(cd "$(dirname "$0")" && pwd)/wine.sh"
