#!/usr/bin/env bash
# Test stage of ./run test: the Windows dependencies' first source fetch as a machine without
# deb-src entries takes it, under a private apt configuration (the system's sources untouched).
exec bash "$(cd "$(dirname "$0")" && pwd)/win-deps.sh" --check-source-fetch
