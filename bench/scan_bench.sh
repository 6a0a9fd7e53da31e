#!/usr/bin/env bash
# Scans a generated mail file of SIZE_MIB (default 1024) and compares with `wc -l`.
#   bench/scan_bench.sh BUILD_DIR [SIZE_MIB]
set -euo pipefail
BUILD="${1:-build}"
MIB="${2:-1024}"
FILE="${TMPDIR:-/tmp}/cm-scan-bench-$MIB.mbox"
if [ ! -f "$FILE" ]; then
  python3 - "$FILE" "$MIB" <<'PY'
import sys
path, mib = sys.argv[1], int(sys.argv[2])
msg = ("From - Mon Jan  1 00:00:00 2024\r\nSubject: test\r\n\r\n-----BEGIN PGP MESSAGE-----\r\n\r\n"
       + "hQEMA5n0q4lTnxyzAQf+Lq7GZt0sY1lQ0b1u5sQq7oQx9w8vH1wQ2hP0mQ1x3k\r\n" * 40
       + "=abcd\r\n-----END PGP MESSAGE-----\r\n\r\n").encode()
with open(path, "wb") as f:
    for _ in range(mib * 1024 * 1024 // len(msg)):
        f.write(msg)
PY
fi
cat "$FILE" > /dev/null  # warm the page cache for both
/usr/bin/time -f "wc -l: %e s, %M KiB max RSS" wc -l "$FILE"
/usr/bin/time -f "scan: %e s, %M KiB max RSS" "$BUILD/bin/cm_scan_bench" "$FILE"
echo "file: $(( $(stat -c %s "$FILE") / 1024 )) KiB"
