# bash completion for cryptmend-cli: its subcommands, their options, files, folders and, after
# -u, the e-mail addresses of the keys in the keyring. Needs nothing of the bash-completion
# package, so it also works when sourced on its own.
_cryptmend_cli() {
  local cur="${COMP_WORDS[COMP_CWORD]}" prev="${COMP_WORDS[COMP_CWORD - 1]}"
  local sub="" i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case "${COMP_WORDS[i]}" in
      scan | check | repair | profiles | import-key) sub="${COMP_WORDS[i]}"; break ;;
    esac
  done
  COMPREPLY=()
  local IFS=$'\n'

  case "$prev" in
    --profile)
      COMPREPLY=($(compgen -d -- "$cur")); compopt -o filenames 2>/dev/null; return ;;
    --report | --ca-file)
      COMPREPLY=($(compgen -f -- "$cur")); compopt -o filenames 2>/dev/null; return ;;
    --backup-dir)
      COMPREPLY=($(compgen -d -- "$cur")); compopt -o filenames 2>/dev/null; return ;;
    -u | --user-id)
      # The addresses of the keys that can encrypt (capability e, not expired or revoked).
      COMPREPLY=($(compgen -W "$(gpg --batch --with-colons --list-keys 2>/dev/null |
        awk -F: '/^pub:/ { ok = $2 !~ /[erd]/ && $12 ~ /E/ }
                 /^uid:/ && ok && match($10, /<[^>]*>/) { print substr($10, RSTART + 1, RLENGTH - 2) }' |
        sort -u)" -- "$cur"))
      return ;;
    --gpg-timeout | --jobs | --password-fd | --passphrase-fd) return ;;
  esac

  local opts
  case "$sub" in
    "") opts="scan check repair profiles import-key --help --version" ;;
    scan) opts="--help" ;;
    import-key) opts="--passphrase-fd --help" ;;
    profiles) opts="--json --help" ;;
    check) opts="--profile -u --user-id --json --report --gpg-timeout --jobs -v --verbose -q
                 --quiet --passphrase-fd --password-fd --ca-file --search-every-message --help" ;;
    repair) opts="--profile -u --user-id --keep-undecryptable --keep-signatures --report
                  --gpg-timeout --jobs -q --quiet --passphrase-fd --password-fd --ca-file --backup-dir
                  --search-every-message --help" ;;
  esac
  if [ -z "$sub" ] || [[ "$cur" == -* ]]; then
    IFS=$' \t\n'
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    return
  fi
  COMPREPLY=($(compgen -f -- "$cur"))
  compopt -o filenames 2>/dev/null
}
complete -F _cryptmend_cli cryptmend-cli
