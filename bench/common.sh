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
  printf '%s\n' "${times[@]}" | median
}

# Prints the median of the numbers on stdin, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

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

# Writes a mail file $2 of $1 letters, each one mail with one inline section signed by the old key
# and encrypted to it (gpg -se): 1-3 KiB of text whose file name ("letterI.txt") gpg embeds.
# gpg has no multi-file mode for signing and encrypting, so the letters are made one gpg each,
# as many side by side as there are cores.
make_bench_signed_mail() {
  local n="$1" out="$2" gen
  gen="$(mktemp -d "$(dirname "$out")/gen.XXXX")"
  mkdir -m 0700 "$gen/p" "$gen/s"
  awk -v n="$n" -v dir="$gen/p" 'BEGIN {
    for (i = 1; i <= n; i++) {
      f = dir "/letter" i ".txt"
      for (l = 1; l <= 14 + (i * 13) % 27; l++)
        printf "line %2d of letter %d: some ordinary words of a mail body, sent long ago.\n", l, i > f
      close(f)
    } }'
  seq 1 "$n" | xargs -P "$(nproc)" -I{} gpg --batch --quiet -se -u old@example.org \
    -r old@example.org --armor -o "$gen/s/{}.asc" "$gen/p/letter{}.txt"
  awk -v n="$n" -v dir="$gen/s" 'BEGIN {
    for (i = 1; i <= n; i++) {
      printf "From - Mon Mar %02d 09:%02d:00 2024\nX-Mozilla-Status: 0001\n", 1 + i % 28, i % 60
      printf "X-Mozilla-Status2: 00000000\nMessage-ID: <letter%d@example.org>\n", i
      printf "Date: Mon, %d Mar 2024 09:%02d:00 +0100\nFrom: Old <old@example.org>\n", 1 + i % 28, i % 60
      printf "To: b@example.org\nSubject: letter %d\nMIME-Version: 1.0\n", i
      printf "Content-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: 7bit\n\n"
      printf "Text before the section.\n\n"
      f = dir "/" i ".asc"
      while ((getline line < f) > 0) print line
      close(f)
      printf "\nText after.\n\n"
    } }' >"$out"
  rm -rf "$gen"
}

# Splits the sections of mail file $1 into $2/NNNNN.$3 (extension default asc), in file order.
split_bench_sections() {
  awk -v dir="$2" -v ext="${3:-asc}" '/^-----BEGIN PGP MESSAGE-----/ {
      n++; f = sprintf("%s/%05d.%s", dir, n, ext) }
    f { print > f } /^-----END PGP MESSAGE-----/ { close(f); f = "" }' "$1"
}

# The described loop over the section files of $1: nothing but the two gpg commands per section,
# with fresh output names in the new folder $2, so that no rm and no cat run in between; the
# new armours are joined into $2.out once, after the loop.
bench_gpg_loop() {
  local d="$2" f i=0
  rm -rf "$d" && mkdir -m 0700 "$d"
  for f in "$1"/*.asc; do
    i=$((i + 1))
    gpg --output "$d/dec$i" --status-fd 1 -d "$f" >"$d/status$i"
    gpg --output "$d/enc$i" --armor -e -r new@example.org "$d/dec$i"
  done
  cat "$d"/enc* >"$d.out"
}

# A lane home $1: links to the key rings and secret keys of the GnuPG home $2, so that gpg run
# with --homedir $1 finds the same keys but talks to an agent of its own.
make_lane_home() {
  local f
  [ -d "$1" ] || mkdir -m 0700 "$1"
  for f in pubring.kbx trustdb.gpg private-keys-v1.d; do ln -sfn "$2/$f" "$1/$f"; done
}

# The GnuPG homes whose agents kill_bench_agents ends.
BENCH_AGENT_HOMES=()
# Starts the agent of GnuPG home $1 now (so that no timed run pays for it) and remembers it.
launch_bench_agent() {
  BENCH_AGENT_HOMES+=("$1")
  gpgconf --homedir "$1" --launch gpg-agent
}
kill_bench_agents() {
  local h
  for h in "${BENCH_AGENT_HOMES[@]}"; do
    gpgconf --homedir "$h" --kill gpg-agent >/dev/null 2>&1 || true
  done
}
