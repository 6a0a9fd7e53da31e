#!/usr/bin/env bash
# bench/imap.sh [N]: the repair of N messages (default 1000), each with one real section, on the
# test IMAP server (a dovecot on loopback, tests/support/imap_server.py) against the local
# repair of the same messages as an mbox; interleaved rounds, the median of RUNS. Keys as
# BENCH_KEY says (ed25519, or rsa3072). Also the search: a folder of SEARCH_N messages (default
# 10000), SEARCH_WITH of them with a section (default 100), checked with the server's SEARCH
# and with --search-every-message. FSYNC=never runs the server without syncing each stored
# message to its disk (default: dovecot's own, which syncs). Peak memory of the IMAP repair.
set -euo pipefail
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
need_build
N="${1:-1000}"
SEARCH_N="${SEARCH_N:-10000}"
SEARCH_WITH="${SEARCH_WITH:-100}"
KIND="${BENCH_KEY:-ed25519}"
DIR="$BENCH_DIR/imap-$KIND-$N"
SUPPORT="$ROOT/tests/support"

mkdir -p "$BENCH_DIR"
if [ ! -f "$DIR/sections.mbox" ]; then
  rm -rf "$DIR" && mkdir -p "$DIR"
  make_bench_gpg_home "$DIR/gnupg"
  make_bench_sections_mail "$N" "$DIR/sections.mbox"
fi
export GNUPGHOME="$DIR/gnupg"
SERVER="$(mktemp -d /tmp/cmb-XXXXXX)"
trap 'python3 "$SUPPORT/imap_server.py" stop "$SERVER" >/dev/null 2>&1 || true; rm -rf "$SERVER"; gpgconf --kill all' EXIT
# FSYNC=never: the test server's own setting (fast seeding); by default it syncs each stored
# message to its disk, as dovecot does out of the box.
sync=(--fsync)
[ "${FSYNC:-}" = never ] && sync=()
python3 "$SUPPORT/imap_server.py" start "$SERVER" "${sync[@]}" >"$SERVER/server.json"
PORT="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["imaps_port"])' "$SERVER/server.json")"
CA="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["ca"])' "$SERVER/server.json")"
USER_="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["user"])' "$SERVER/server.json")"
python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["password"])' "$SERVER/server.json" >"$SERVER/pw"
tool() { python3 "$SUPPORT/imap_tool.py" --server "$SERVER/server.json" "$@" >/dev/null; }
imap() { # imap check|repair FOLDER [options]
  local cmd=$1 folder=$2 more=()
  shift 2
  [ "$cmd" = repair ] && more=(--backup-dir "$SERVER/backups")
  "$CLI" "$cmd" "imaps://$USER_@127.0.0.1:$PORT/$folder" --ca-file "$CA" --password-fd 3 \
    "${more[@]}" -q "$@" 3<"$SERVER/pw"
}
elapsed() { # runs a command, prints its wall time
  local t0=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f\n", b - a }'
}

local_times=() imap_times=()
for ((r = 0; r < RUNS; r++)); do
  cp "$DIR/sections.mbox" "$SERVER/local.mbox"
  rm -f "$SERVER/.local.mbox.bak"*
  tool append-many "R$r" "$DIR/sections.mbox"
  if ((r % 2 == 0)); then
    local_times+=("$(elapsed "$CLI" repair "$SERVER/local.mbox" -u new@example.org -q)")
    imap_times+=("$(elapsed imap repair "R$r" -u new@example.org)")
  else
    imap_times+=("$(elapsed imap repair "R$r" -u new@example.org)")
    local_times+=("$(elapsed "$CLI" repair "$SERVER/local.mbox" -u new@example.org -q)")
  fi
done
loc="$(printf '%s\n' "${local_times[@]}" | median)"
rem="$(printf '%s\n' "${imap_times[@]}" | median)"
tool append-many Peak "$DIR/sections.mbox"
rss="$(/usr/bin/time -v bash -c "\"$CLI\" repair \"imaps://$USER_@127.0.0.1:$PORT/Peak\" --ca-file \"$CA\" --password-fd 3 --backup-dir \"$SERVER/backups\" -q -u new@example.org 3<\"$SERVER/pw\"" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ { print $2 }')"
echo "repair of $N messages ($KIND, jobs default, server sync ${FSYNC:-on}): local mbox ${loc} s, IMAP ${rem} s, ratio $(ratio "$rem" "$loc") (target <= 1.3); peak RSS of the IMAP repair ${rss} KiB"

# The search: a large folder where few messages hold a section and a third have an attachment.
python3 - "$SERVER/search.mbox" "$SEARCH_N" "$SEARCH_WITH" "$DIR/sections.mbox" <<'PY'
import sys
out, n, with_, src = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
mails = open(src, "rb").read().split(b"\nFrom - ")
step = max(1, n // with_)
with open(out, "wb") as f:
    for i in range(n):
        if i % step == 0 and i // step < len(mails) and i // step < with_:
            m = mails[i // step]
            f.write((m if m.startswith(b"From - ") else b"From - " + m).rstrip(b"\n") + b"\n")
        elif i % 3 == 1:
            # A third with an attachment, some of them of the type an armour may come in.
            kind = b"application/octet-stream" if i % 21 == 1 else b"image/png"
            f.write(b"From - Mon Mar 04 09:00:00 2024\nFrom: a@example.org\nSubject: with %d\n" % i
                    + b"MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n--b\n"
                    b"Content-Type: text/plain\n\nSee the attachment.\n--b\nContent-Type: "
                    + kind + b"\nContent-Transfer-Encoding: base64\n\n"
                    + b"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwAD\n" * 30
                    + b"--b--\n")
        else:
            f.write(b"From - Mon Mar 04 09:00:00 2024\nFrom: a@example.org\nSubject: plain %d\n\n" % i
                    + b"An ordinary mail without any section, a few lines long.\n" * 20)
PY
tool append-many Search "$SERVER/search.mbox"
server_search="$(elapsed imap check Search)"
every_message="$(elapsed imap check Search --search-every-message)"
echo "check of a folder of $SEARCH_N messages, $SEARCH_WITH with a section: server SEARCH ${server_search} s, every message fetched ${every_message} s"
