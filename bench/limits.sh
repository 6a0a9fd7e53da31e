#!/usr/bin/env bash
# The repair against its limits: cryptmend-cli repair, check and --keep-signatures on N letters
# (signed by and encrypted to an old key) against the bare gpg calls they stand for, run in as
# many batches as lanes, each lane with a GnuPG home and an agent of its own.
#   bench/limits.sh [N...]        N letters (default 200 1000; 5000 when asked), for each key kind
#                                 of KEYS (default "ed25519 rsa3072"), RUNS interleaved rounds
#                                 (default 5, medians), LANES lanes for the limits (default the
#                                 CLI's default jobs).
#   JOBS_SWEEP="1 2 4 6 8" bench/limits.sh [N...]   times only repair --jobs J for each J; run it
#                                 under taskset -c to see where more lanes stop paying.
# The data of each kind and N is cached in $BENCH_DIR/limits-KIND-N/ and reused when present.
set -euo pipefail
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
need_build
NS=("$@")
[ "${#NS[@]}" -gt 0 ] || NS=(200 1000)
read -r -a KINDS <<<"${KEYS:-ed25519 rsa3072}"
# What the CLI takes when --jobs is not given: one lane per processor this process may use (its
# affinity, which taskset sets), at most 8.
cli_default_jobs() {
  local c
  c="$(nproc)"
  echo $((c < 1 ? 1 : (c > 8 ? 8 : c)))
}
LANES="${LANES:-$(cli_default_jobs)}"
mkdir -p "$BENCH_DIR"

CACHE="" W="" N=0 NEW_KEY=""
cleanup() {
  kill_bench_agents
  if [ -n "$W" ]; then rm -rf "$W"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "limits.sh: $*" >&2
  exit 1
}

count_status() { grep -c "^\[GNUPG:\] $1\b" <<<"$2" || true; }

# Makes (or reuses) the GnuPG home, the mail file, its sections and their batches for key kind
# $1 and $2 letters in $CACHE; starts the agents of the home and of the lanes.
prepare_data() {
  local kind="$1" t0 got
  N="$2"
  CACHE="$BENCH_DIR/limits-$kind-$N"
  if [ ! -e "$CACHE/ready" ]; then
    rm -rf "$CACHE"
    mkdir -p "$CACHE"
    t0=$EPOCHREALTIME
    BENCH_KEY=$kind make_bench_gpg_home "$CACHE/g"
    launch_bench_agent "$CACHE/g"
    make_bench_signed_mail "$N" "$CACHE/Inbox.orig"
    mkdir -m 0700 "$CACHE/sec"
    split_bench_sections "$CACHE/Inbox.orig" "$CACHE/sec"
    got="$(find "$CACHE/sec" -name '*.asc' | wc -l)"
    [ "$got" -eq "$N" ] || fail "made $got letters of $N"
    touch "$CACHE/ready"
    echo "made $N $kind letters in $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN {
      printf "%.1f", b - a }') s (cached in $CACHE)" >&2
  fi
  export GNUPGHOME="$CACHE/g"
  launch_bench_agent "$GNUPGHOME"
  NEW_KEY="$(gpg --with-colons --list-keys new@example.org | awk -F: '/^sub:/ { print $5; exit }')"
  make_batches
  local k
  for ((k = 1; k <= LANES; k++)); do
    make_lane_home "$CACHE/lane$k" "$GNUPGHOME"
    launch_bench_agent "$CACHE/lane$k"
  done
  W="$(mktemp -d "$CACHE/w.XXXX")"
}

# The sections in LANES batches of consecutive ones, $CACHE/batch-L/bK/NNNNN.gpg (named so that
# neither the plaintexts nor the new armours of --decrypt-files and --encrypt-files overwrite
# them); the timed runs get hard-linked copies.
make_batches() {
  local top="$CACHE/batch-$LANES" k files size
  [ ! -d "$top" ] || return 0
  mkdir -p "$top.tmp/all"
  split_bench_sections "$CACHE/Inbox.orig" "$top.tmp/all" gpg
  files=("$top.tmp"/all/*.gpg)
  size=$(((N + LANES - 1) / LANES))
  for ((k = 1; k <= LANES; k++)); do
    mkdir "$top.tmp/b$k"
    if [ $(((k - 1) * size)) -lt "$N" ]; then
      ln "${files[@]:$(((k - 1) * size)):size}" "$top.tmp/b$k/"
    fi
  done
  rm -r "$top.tmp/all"
  mv "$top.tmp" "$top"
}

lane_gpg() {
  local k="$1"
  shift
  gpg --homedir "$CACHE/lane$k" --status-fd 1 "$@" 2>/dev/null
}

# One lane of each limit: the calls of batch $1 in its own lane home.
checklimit_lane() {
  local b="$W/lim/b$1"
  local in=("$b"/*.gpg)
  [ -e "${in[0]}" ] || return 0
  lane_gpg "$1" --no-use-embedded-filename --decrypt-files "${in[@]}" >"$b.dec"
}
limit_lane() {
  local b="$W/lim/b$1"
  local in=("$b"/*.gpg)
  [ -e "${in[0]}" ] || return 0
  lane_gpg "$1" --no-use-embedded-filename --decrypt-files "${in[@]}" >"$b.dec" || return
  lane_gpg "$1" --armor -r new@example.org --encrypt-files "${in[@]%.gpg}" >"$b.enc"
}
keepsiglimit_lane() {
  local b="$W/lim/b$1" u="$W/unw/b$1"
  local in=("$b"/*.gpg) un=("$u"/*.gpg)
  [ -e "${in[0]}" ] || return 0
  lane_gpg "$1" --no-use-embedded-filename --decrypt-files "${in[@]}" >"$b.dec" || return
  lane_gpg "$1" --no-use-embedded-filename --unwrap --decrypt-files "${un[@]}" >"$u.unwrap" ||
    return
  lane_gpg "$1" --no-literal -z 0 --armor -r new@example.org --encrypt-files "${un[@]%.gpg}" \
    >"$u.enc" || return
  # The proof's plaintexts take the names of the unwrapped files.
  rm -- "${un[@]%.gpg}"
  lane_gpg "$1" --no-use-embedded-filename --decrypt-files "${un[@]/%.gpg/.asc}" >"$u.proof"
}

# Runs lane function $1 for every lane side by side; fails when one of them failed.
side_by_side() {
  local k pids=() pid rc=0
  for ((k = 1; k <= LANES; k++)); do
    "$1" "$k" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || rc=1; done
  return "$rc"
}

# What a variant needs before its timed run (untimed): a fresh copy of the mail file or of the
# batches, no output of an earlier run.
prep_variant() {
  rm -rf "$W/lim" "$W/unw" "$W/loop" "$W/loop.out" "$W"/.Inbox.bak*
  case "$1" in
    loop) ;;
    limit | checklimit) cp -al "$CACHE/batch-$LANES" "$W/lim" ;;
    keepsiglimit)
      cp -al "$CACHE/batch-$LANES" "$W/lim"
      cp -al "$CACHE/batch-$LANES" "$W/unw"
      ;;
    *) cp "$CACHE/Inbox.orig" "$W/Inbox" ;;
  esac
}

run_variant() {
  case "$1" in
    repair) "$CLI" repair "$W/Inbox" -u new@example.org ;;
    jobs*) "$CLI" repair "$W/Inbox" -u new@example.org --jobs "${1#jobs}" ;;
    check) "$CLI" check "$W/Inbox" ;;
    keepsig) "$CLI" repair "$W/Inbox" -u new@example.org --keep-signatures ;;
    loop) bench_gpg_loop "$CACHE/sec" "$W/loop" ;;
    limit | checklimit | keepsiglimit) side_by_side "$1_lane" ;;
    *) fail "no variant $1" ;;
  esac
}

# Checks that the armours in file $1 are N sections that decrypt, each encrypted to the new key
# alone, $2 of them signed by the old key (a good signature).
check_new_armours() {
  local d="$W/verify" st got
  rm -rf "$d"
  mkdir -m 0700 "$d"
  split_bench_sections "$1" "$d"
  got="$(find "$d" -name '*.asc' | wc -l)"
  [ "$got" -eq "$N" ] || fail "$got sections, expected $N"
  st="$(gpg --batch --status-fd 1 --no-use-embedded-filename --decrypt-files "$d"/*.asc \
    2>/dev/null)" || fail "gpg could not decrypt every new section"
  got="$(count_status DECRYPTION_OKAY "$st")"
  [ "$got" -eq "$N" ] || fail "$got sections decrypt, expected $N"
  got="$(count_status ENC_TO "$st")"
  [ "$got" -eq "$N" ] || fail "$got recipients for $N sections: not the new key alone"
  got="$(awk '$2 == "ENC_TO" { print $3 }' <<<"$st" | sort -u)"
  [ "$got" = "$NEW_KEY" ] || fail "encrypted to $got, not to the new key $NEW_KEY"
  got="$(count_status GOODSIG "$st")"
  [ "$got" -eq "$2" ] || fail "$got good signatures, expected $2"
}

# Checks the outcome of a variant's warm run (its output in $W/$1.out), so that a variant that
# does not do the whole job cannot look fast.
check_variant() {
  local st got
  case "$1" in
    repair | jobs*) check_new_armours "$W/Inbox" 0 ;;
    keepsig) check_new_armours "$W/Inbox" "$N" ;;
    check)
      grep -q "^Would be replaced: $N\.$" "$W/check.out" || fail "check: $(tail -n1 "$W/check.out")"
      got="$(grep -c ' | opens | signature: good, Old ' "$W/check.out" || true)"
      [ "$got" -eq "$N" ] || fail "check: $got sections open with a good signature, expected $N"
      ;;
    loop) check_new_armours "$W/loop.out" 0 ;;
    limit)
      cat "$W"/lim/b*/*.asc >"$W/limit.asc"
      check_new_armours "$W/limit.asc" 0
      ;;
    checklimit | keepsiglimit)
      st="$(cat "$W"/lim/b*.dec)"
      got="$(count_status DECRYPTION_OKAY "$st")"
      [ "$got" -eq "$N" ] || fail "$1: $got sections decrypted, expected $N"
      got="$(count_status GOODSIG "$st")"
      [ "$got" -eq "$N" ] || fail "$1: $got good signatures, expected $N"
      if [ "$1" = keepsiglimit ]; then
        st="$(cat "$W"/unw/b*.proof)"
        got="$(count_status GOODSIG "$st")"
        [ "$got" -eq "$N" ] || fail "$1: $got signatures kept, expected $N"
        cat "$W"/unw/b*/*.asc >"$W/keepsiglimit.asc"
        check_new_armours "$W/keepsiglimit.asc" "$N"
      fi
      ;;
  esac
}

# Times the variants $@: each warmed and checked once, then RUNS rounds in which every variant
# runs once, the order rotating from round to round; the medians go to MEDIAN[variant].
declare -A MEDIAN
time_variants() {
  local vs=("$@") m=$# r j v t0
  local -A times=()
  for v in "${vs[@]}"; do
    prep_variant "$v"
    run_variant "$v" >"$W/$v.out" 2>"$W/$v.err" || fail "$v failed: $(tail -n3 "$W/$v.err")"
    check_variant "$v"
  done
  for ((r = 0; r < RUNS; r++)); do
    for ((j = 0; j < m; j++)); do
      v="${vs[(j + r) % m]}"
      prep_variant "$v"
      t0=$EPOCHREALTIME
      run_variant "$v" >/dev/null 2>&1 || fail "$v failed in round $((r + 1))"
      times[$v]+="$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f", b - a }') "
    done
  done
  for v in "${vs[@]}"; do
    # shellcheck disable=SC2086 # one time a word
    MEDIAN[$v]="$(printf '%s\n' ${times[$v]} | median)"
  done
}

# One line of the table: kind, N, variant, median, ms per letter, then "a/b ratio" pairs.
print_line() {
  local kind="$1" v="$2" pair line
  shift 2
  line="$(printf '%-8s %5s  %-12s %8.3f s %7.2f ms' "$kind" "$N" "$v" "${MEDIAN[$v]}" \
    "$(awk -v t="${MEDIAN[$v]}" -v n="$N" 'BEGIN { print 1000 * t / n }')")"
  for pair in "$@"; do
    line+="$(printf '  %s %sx' "$v/$pair" "$(ratio "${MEDIAN[$v]}" "${MEDIAN[$pair]}")")"
  done
  echo "$line"
}

gpgv="$(gpg --version | head -n1 | awk '{ print $3 }')"
echo "median of $RUNS rounds; gpg $gpgv; $(nproc) cores usable; limits in $LANES lanes" \
  "(the CLI's default jobs: $(cli_default_jobs))"
printf '%-8s %5s  %-12s %10s %10s\n' kind N variant median per-letter
for kind in "${KINDS[@]}"; do
  case "$kind" in ed25519 | rsa3072) ;; *) fail "no key kind $kind (ed25519, rsa3072)" ;; esac
  for n in "${NS[@]}"; do
    prepare_data "$kind" "$n"
    if [ -n "${JOBS_SWEEP:-}" ]; then
      read -r -a sweep <<<"$JOBS_SWEEP"
      variants=()
      for j in "${sweep[@]}"; do variants+=("jobs$j"); done
      time_variants "${variants[@]}"
      for v in "${variants[@]}"; do print_line "$kind" "$v" "${variants[0]}"; done
    else
      time_variants repair jobs1 check keepsig loop limit checklimit keepsiglimit
      print_line "$kind" repair limit loop
      print_line "$kind" jobs1 loop
      print_line "$kind" check checklimit
      print_line "$kind" keepsig keepsiglimit
      for v in loop limit checklimit keepsiglimit; do print_line "$kind" "$v"; done
    fi
    kill_bench_agents
    BENCH_AGENT_HOMES=()
    rm -rf "$W"
    W=""
  done
done
