#!/usr/bin/env bash
# The Windows command line against a real IMAP server: a dovecot on this machine's loopback
# (tests/support/imap_server.py), reached from Wine. A check of a folder with a plain message and
# one with a picture attached goes through TLS with the test's certificate authority, the login,
# the search and the messages' structure, and finds no section (so no gpg is called); without
# that authority the certificate is refused by what Windows trusts, and a wrong password is
# refused by the server.
#   ImapCheck.sh <wine> <prefix> <cryptmend-cli.exe> <tests/support>
set -uo pipefail
wine=$1 prefix=$2 cli=$3 support=$4
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v dovecot >/dev/null || { echo "no dovecot: skipped"; exit 77; }

dir="$(mktemp -d /tmp/cmw-XXXXXX)"
trap 'python3 "$support/imap_server.py" stop "$dir" >/dev/null 2>&1; rm -rf "$dir"' EXIT
python3 "$support/imap_server.py" start "$dir" >"$dir/server.json" || fail "no test server"
field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$dir/server.json" "$1"; }
port="$(field imaps_port)" user="$(field user)"
field password >"$dir/pw"
echo wrong >"$dir/wrong"
printf 'From: a@example.org\r\nSubject: plain\r\n\r\nno secret\r\n' >"$dir/plain.eml"
printf 'From: a@example.org\r\nSubject: picture\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary="b"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nSee it.\r\n--b\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n--b--\r\n' >"$dir/picture.eml"
for m in plain picture; do
  python3 "$support/imap_tool.py" --server "$dir/server.json" append INBOX "$dir/$m.eml" >/dev/null ||
    fail "cannot seed $m"
done
ca="$(field ca)"
ca="Z:${ca//\//\\}"
url="imaps://$user@127.0.0.1:$port/INBOX"
run() { # run PASSWORDFILE ARGS...: the Windows CLI, the password on its standard input
  local pw=$1
  shift
  WINEPREFIX="$prefix" WINEDEBUG=-all "$wine" "$cli" "$@" --password-fd 0 <"$pw" 2>&1
}

out="$(run "$dir/pw" check "$url" --ca-file "$ca")"
echo "$out" | grep -q "Messages with sections: 0" || fail "check with the authority: $out"
out="$(run "$dir/pw" check "$url")"
echo "$out" | grep -q "cannot be trusted" || fail "an unknown authority was trusted: $out"
echo "$out" | grep -q -- "--ca-file" || fail "no word of --ca-file: $out"
out="$(run "$dir/wrong" check "$url" --ca-file "$ca")"
echo "$out" | grep -q "did not accept the user name" || fail "a wrong password: $out"
echo "Windows CLI: IMAP check through TLS, an untrusted certificate and a wrong password"
