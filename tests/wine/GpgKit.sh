# shellcheck shell=bash
# The keys and mail files of the Wine repairs with GnuPG for Windows (sourced by RepairWithGpg.sh
# and WindowRepairWithGpg.sh). The Windows gpg makes an Old and a New key pair in a Windows home;
# the Linux gpg encrypts the sections of the mails of repair_mails.py to Old, and one to a key Gone
# whose secret part it then deletes; New's secret key alone goes to a Linux home that checks the
# results. The agent that made the keys goes on running; stop_agents stops it (at the latest at
# the exit).
# Before sourcing: wine, bin (GnuPG's folder), mails (repair_mails.py), WINEPREFIX exported.
# Gives: dir (removed at exit), home (its Windows GnuPG home), old, new, gone (fingerprints), the
# mail files in $dir/mails, and win, fail, agents, stop_agents. fail shows the files named in logs.
# shellcheck disable=SC2154  # wine, bin and mails come from the script that sources this

# A short home: the agent's socket lives in it, and its path is limited.
dir="$(mktemp -d /tmp/cmr-XXXXXX)"
win() { local p="Z:$1"; echo "${p//\//\\}"; }
home="$(win "$dir/w")"
mkdir -m 700 "$dir/w" "$dir/e" "$dir/n" "$dir/mails"
logs=(err)
fail() {
  echo "FAIL: $*" >&2
  for f in "${logs[@]}"; do [ -s "$dir/$f" ] && sed "s/^/  $f: /" "$dir/$f" >&2; done
  exit 1
}
# Every output goes to a file: the agent that gpg starts keeps its starter's standard error, and
# a pipe it holds would keep ctest waiting.
wgpg() { # wgpg ARGS...: the Windows gpg in the Windows home, its standard output in $dir/out
  "$wine" "$bin/gpg.exe" --homedir "$home" --batch "$@" </dev/null >"$dir/out" 2>>"$dir/err"
}
wgpg_to_stdout() { "$wine" "$bin/gpg.exe" --homedir "$home" --batch "$@" </dev/null 2>>"$dir/err"; }
lgpg_to_stdout() { gpg --homedir "$dir/$1" --batch --no-tty "${@:2}" </dev/null 2>>"$dir/err"; }
lgpg() { lgpg_to_stdout "$@" >/dev/null; }
agents() { pgrep -af "gpg-agent.*${dir##*/}"; }
stop_agents() {
  "$wine" "$bin/gpgconf.exe" --homedir "$home" --kill gpg-agent </dev/null >/dev/null 2>&1
  for h in e n; do gpgconf --homedir "$dir/$h" --kill gpg-agent >/dev/null 2>&1; done
}
# Waits until the agents are gone; false when one still runs after 5 s.
agents_gone() {
  for _ in $(seq 50); do agents >/dev/null || return 0; sleep 0.1; done
  ! agents
}
trap 'stop_agents; rm -rf "$dir"' EXIT

newkey() { # newkey WHO GPG ARGS...: an ed25519 key with a cv25519 subkey; its fingerprint in $fpr
  local who=$1
  shift
  "$@" --passphrase "" --status-fd 1 --quick-gen-key "$who <${who,,}@example.org>" ed25519 \
    cert,sign never >"$dir/key" || fail "no key for $who"
  fpr="$(sed -n 's/^\[GNUPG:\] KEY_CREATED [BP] \([0-9A-F]*\).*/\1/p' "$dir/key")"
  [ -n "$fpr" ] || fail "no KEY_CREATED line for $who"
  "$@" --passphrase "" --quick-add-key "$fpr" cv25519 encr never >/dev/null || fail "no subkey for $who"
}
newkey Old wgpg_to_stdout && old=$fpr
newkey New wgpg_to_stdout && new=$fpr
# Made in this home, both are trusted ultimately: the recipient proof of the run accepts New.
wgpg --armor --export "$old" || fail "export Old"
cp "$dir/out" "$dir/old.asc" || fail "export Old"
wgpg --armor --export-secret-keys "$new" || fail "export New"
cp "$dir/out" "$dir/new.asc" || fail "export New"
lgpg e --import "$dir/old.asc" || fail "Linux gpg: import Old"
lgpg n --import "$dir/new.asc" || fail "Linux gpg: import New"
# Gone's secret part is deleted once its section is made: nobody can open that section.
newkey Gone lgpg_to_stdout e && gone=$fpr
python3 "$mails" make "$dir/mails" "$dir/e" "$old" "$gone" || fail "no mail files"
lgpg e --yes --delete-secret-keys "$gone" || fail "Linux gpg: delete Gone's secret key"
