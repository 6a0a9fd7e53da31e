# shellcheck shell=bash disable=SC2034 # sourced: the scripts use what it sets
# Shared helpers of the benchmark scripts (sourced, not run).
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${CRYPTMEND_BUILD:-$ROOT/build}"
CLI="$BUILD/bin/cryptmend-cli"
MAILGEN="$BUILD/bin/cm-mailgen"
BENCH_DIR="${CRYPTMEND_BENCH_DIR:-/tmp/cryptmend-bench}"
RUNS="${RUNS:-5}"

need_build() {
  if [ ! -x "$CLI" ] || [ ! -x "$MAILGEN" ]; then
    echo "build first: ./run build (or cmake --build $BUILD)" >&2
    exit 1
  fi
}

# Runs a command RUNS times (output discarded) and prints the median wall time in seconds.
median_wall() {
  local times=() i t0 t1
  for ((i = 0; i < RUNS; i++)); do
    t0=$EPOCHREALTIME
    "$@" >/dev/null 2>&1
    t1=$EPOCHREALTIME
    times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# Prints the peak resident set size of a command in KiB.
peak_rss_kib() {
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ { print $2 }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# Makes a throwaway GnuPG home at $1 (short path: the agent's socket may live in it) with the
# keys "Old <old@example.org>" and "New <new@example.org>" (ed25519 + cv25519, no passphrase;
# BENCH_KEY=rsa3072 makes RSA-3072 keys, the kind most old archives are encrypted to) and exports
# GNUPGHOME.
make_bench_gpg_home() {
  export GNUPGHOME="$1"
  mkdir -p "$GNUPGHOME"
  chmod 0700 "$GNUPGHOME"
  unset GPG_TTY
  local uid fpr sign=ed25519 encr=cv25519
  if [ "${BENCH_KEY:-}" = rsa3072 ]; then sign=rsa3072 encr=rsa3072; fi
  for uid in 'Old <old@example.org>' 'New <new@example.org>'; do
    gpg --batch --quiet --passphrase '' --quick-gen-key "$uid" "$sign" cert,sign never 2>/dev/null
    fpr="$(gpg --with-colons --list-keys "$uid" 2>/dev/null | awk -F: '/^fpr:/ {print $10; exit}')"
    gpg --batch --quiet --passphrase '' --quick-add-key "$fpr" "$encr" encr never 2>/dev/null
  done
}

# Writes a mail file $2 of $1 mails, each with one real section (~1.5 KiB plaintext with an
# embedded file name) encrypted to the old key.
make_bench_sections_mail() {
  local n="$1" out="$2" i l
  {
    for ((i = 1; i <= n; i++)); do
      printf 'From - Mon Mar 04 09:%02d:00 2024\nFrom: a@example.org\nTo: b@example.org\n' $((i % 60))
      printf 'Subject: note %d\n\nText before the section.\n' "$i"
      for ((l = 0; l < 20; l++)); do printf 'line %d of note %d: some ordinary words of a mail body.\n' "$l" "$i"; done |
        gpg --batch --armor -e -r old@example.org --set-filename "note$i.txt" -o -
      printf 'Text after.\n\n'
    done
  } >"$out"
}
