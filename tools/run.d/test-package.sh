#!/usr/bin/env bash
# Test stage: the Debian package as a user gets it. Builds it (./run package), has lintian and
# appstreamcli judge it, proves that `cmake --install` lays out the same files, installs it with
# apt-get, runs the demo's repair with the installed cryptmend-cli, starts the installed window
# under Xvfb and finds its caption, tries the installed bash completion and manual pages, and
# purges it again: nothing it installed may be left.
# Installing needs root (or sudo without a password); without either that part is skipped.
set -euo pipefail
ROOT="${ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
export ROOT
PKG_BUILD="${CRYPTMEND_PACKAGE_BUILD:-$ROOT/build-deb}"
export CRYPTMEND_PACKAGE_BUILD="$PKG_BUILD"
CAPTION='Repair encrypted Thunderbird mails'
WORK="$(mktemp -d /tmp/cm-pkg-XXXXXX)"
INSTALLED=
SUDO=()

step() { printf '== package (%ss): %s\n' "$SECONDS" "$*" >&2; }
fail() { printf 'FAILED (package): %s\n' "$*" >&2; exit 1; }
cleanup() {
  # A failed run must not leave the package on the machine.
  if [ -n "$INSTALLED" ]; then
    DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get purge -y -q cryptmend >/dev/null 2>&1 || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

step "build"
deb="$(bash "$ROOT/tools/run.d/package.sh" | tail -n 1)"
[ -f "$deb" ] || fail "no package was made"
case "$(basename "$deb")" in
  cryptmend_*_"$(dpkg --print-architecture)".deb) ;;
  *) fail "unexpected package name $(basename "$deb")" ;;
esac
echo "$deb"

step "lintian"
# Infos are not failures: the .comment section plain strip keeps, and the German word
# "Programm" of the embedded translations (see docs/packaging.md).
lintian --fail-on error,warning "$deb" || fail "lintian reports errors or warnings"

step "contents"
dpkg-deb -c "$deb" | awk '{ print $6 }' | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^$' | sort \
  >"$WORK/deb.list"
# The same install() rules, through cmake --install: the same files, nothing more or less.
rm -rf "$WORK/destdir"
DESTDIR="$WORK/destdir" cmake --install "$PKG_BUILD" --prefix /usr >/dev/null
(cd "$WORK/destdir" && find . -mindepth 1 | sed 's|^\.||' | sort) >"$WORK/install.list"
diff -u "$WORK/install.list" "$WORK/deb.list" || fail "cmake --install and the package differ"
want=(/usr/bin/cryptmend /usr/bin/cryptmend-cli /usr/share/applications/cryptmend.desktop
  /usr/share/icons/hicolor/scalable/apps/cryptmend.svg
  /usr/share/man/man1/cryptmend.1.gz /usr/share/man/man1/cryptmend-cli.1.gz
  /usr/share/bash-completion/completions/cryptmend-cli
  /usr/share/metainfo/org.example.cryptmend.metainfo.xml
  /usr/share/doc/cryptmend/copyright /usr/share/doc/cryptmend/changelog.gz)
for size in 16 22 24 32 48 64 128 256; do
  icon="/usr/share/icons/hicolor/${size}x${size}/apps/cryptmend.png"
  want+=("$icon")
  file -b "$WORK/destdir$icon" | grep -q "^PNG image data, $size x $size," ||
    fail "$icon is not a $size x $size PNG: $(file -b "$WORK/destdir$icon")"
done
for f in "${want[@]}"; do grep -qxF "$f" "$WORK/deb.list" || fail "the package lacks $f"; done
deps="$(dpkg-deb -f "$deb" Depends)"
for d in gnupg libwxgtk3.2 libc6; do
  grep -q "\b$d" <<<"$deps" || fail "Depends has no $d: $deps"
done
appstreamcli validate --no-net "$WORK/destdir/usr/share/metainfo/org.example.cryptmend.metainfo.xml" ||
  fail "appstreamcli rejects the metainfo"
# The menu and the software centre speak German too.
for key in 'Name[de]' 'GenericName[de]' 'Comment[de]' 'Keywords[de]'; do
  grep -q "^${key/[/\\[}=." "$WORK/destdir/usr/share/applications/cryptmend.desktop" ||
    fail "the desktop entry has no $key"
done
for tag in summary p li; do
  grep -q "<$tag xml:lang=\"de\">" "$WORK/destdir/usr/share/metainfo/org.example.cryptmend.metainfo.xml" ||
    fail "the metainfo has no German $tag"
done
grep -q "version=\"$(dpkg-deb -f "$deb" Version)\"" \
  "$WORK/destdir/usr/share/metainfo/org.example.cryptmend.metainfo.xml" ||
  fail "the metainfo's release is not the package's version"
head -n 1 <(gzip -dc "$WORK/destdir/usr/share/doc/cryptmend/changelog.gz") |
  grep -qF "cryptmend ($(dpkg-deb -f "$deb" Version))" || fail "dist/changelog has no entry for this version"

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    SUDO=(sudo)
  else
    echo "SKIPPED (package): installing needs root or sudo without a password;" \
      "the package was built and checked, not installed" >&2
    exit 0
  fi
fi
export DEBIAN_FRONTEND=noninteractive
if dpkg-query -W -f='${Status}' cryptmend 2>/dev/null | grep -q 'install ok installed'; then
  echo "note: a cryptmend package was installed already; it is purged first" >&2
  "${SUDO[@]}" apt-get purge -y -q cryptmend >/dev/null
fi

step "apt-get install $(basename "$deb")"
INSTALLED=1
"${SUDO[@]}" apt-get install -y -q --no-install-recommends "$deb" >"$WORK/apt.log" 2>&1 ||
  { cat "$WORK/apt.log" >&2; fail "apt-get install failed"; }
dpkg -L cryptmend | sort >"$WORK/installed.list"
for f in "${want[@]}"; do grep -qxF "$f" "$WORK/installed.list" || fail "dpkg -L lacks $f"; done
[ "$(command -v cryptmend-cli)" = /usr/bin/cryptmend-cli ] || fail "cryptmend-cli is not /usr/bin's"
# The version, then the gpg in use: the one the package pulls in.
[ "$(cryptmend-cli --version)" = "cryptmend-cli $(dpkg-deb -f "$deb" Version)
gpg in use: $(command -v gpg)" ] || fail "wrong --version"

step "manual pages"
for page in cryptmend cryptmend-cli; do
  [ "$(man -w "$page")" = "/usr/share/man/man1/$page.1.gz" ] || fail "man finds no $page(1)"
done
# Every option of every subcommand is on the command line's page.
MANWIDTH=200 man cryptmend-cli 2>/dev/null >"$WORK/cli.man"
for opt in scan check repair profiles profiles.ini --profile --user-id --json --report --gpg-timeout \
  --keep-undecryptable --keep-signatures --jobs --passphrase-fd 'EXIT STATUS' GNUPGHOME; do
  grep -q -e "$opt" "$WORK/cli.man" || fail "cryptmend-cli(1) does not name $opt"
done
MANWIDTH=200 man cryptmend 2>/dev/null >"$WORK/window.man"
# The FILES entries keep their blanks (a font macro would join their words).
# shellcheck disable=SC2016 # the page's own text, not an expansion
for text in '/cryptmend.cfg, by default ~/.config/cryptmend.cfg' '/cryptmend/, else ${TMPDIR:-/tmp}/' \
  ImapMail/; do
  grep -qF -e "$text" "$WORK/window.man" || fail "cryptmend(1) lacks '$text'"
done
# The window repairs folders and profiles as well.
! grep -q 'one mail file' "$WORK/window.man" || fail "cryptmend(1) says the window repairs one file"
# Both pages carry the release's date, not the build's.
for page in cryptmend cryptmend-cli; do
  gzip -dc "/usr/share/man/man1/$page.1.gz" | grep -q "^\.TH .* \"$(LC_ALL=C date -u -d \
    "$(sed -n 's/^set(CRYPTMEND_RELEASE_DATE \(.*\))$/\1/p' "$ROOT/CMakeLists.txt")" '+%B %Y')\"" ||
    fail "$page(1) does not carry the release's date"
done

step "bash completion"
# Each case: the words typed so far (the last one being completed), then the expected replies.
completion_cases=(
  'cryptmend-cli |scan check repair profiles import-key --help --version'
  'cryptmend-cli re|repair'
  'cryptmend-cli repair --keep|--keep-undecryptable --keep-signatures'
  'cryptmend-cli check --j|--json --jobs'
  'cryptmend-cli scan --j|'
  'cryptmend-cli profiles --|--json --help'
  'cryptmend-cli repair --report '"$WORK"'/comp/In|'"$WORK"'/comp/Inbox'
  'cryptmend-cli check --profile '"$WORK"'/comp/p|'"$WORK"'/comp/prof'
  'cryptmend-cli repair '"$WORK"'/comp/In|'"$WORK"'/comp/Inbox'
)
mkdir -p "$WORK/comp/prof"
: >"$WORK/comp/Inbox"
for c in "${completion_cases[@]}"; do
  got="$(bash -c '
    source /usr/share/bash-completion/completions/cryptmend-cli
    read -r -a COMP_WORDS <<<"$1"
    case "$1" in *" ") COMP_WORDS+=("") ;; esac
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _cryptmend_cli
    echo "${COMPREPLY[*]}"' complete "${c%%|*}")"
  [ "$got" = "${c#*|}" ] || fail "completing '${c%%|*}' gave '$got', not '${c#*|}'"
done

step "the installed cryptmend-cli repairs the demo's sample"
# A temporary folder of its own: the demo proves that the run left nothing in it, and other runs
# of the same user (tests of other trees) may be working in the shared one meanwhile.
mkdir -m 0700 "$WORK/tmp"
env -u XDG_RUNTIME_DIR TMPDIR="$WORK/tmp" CRYPTMEND_DEMO="$WORK/demo" \
  CRYPTMEND_CLI=/usr/bin/cryptmend-cli bash "$ROOT/tools/run.d/demo.sh" >"$WORK/demo.log" 2>&1 || { cat "$WORK/demo.log" >&2; fail "the demo failed with the package"; }
grep -q 'every section decrypts with the new key' "$WORK/demo.log" || fail "the demo proved nothing"
# After -u the completion offers the addresses of the keys that can encrypt: the demo's two.
got="$(GNUPGHOME="$WORK/demo/gnupg" bash -c '
  source /usr/share/bash-completion/completions/cryptmend-cli
  COMP_WORDS=(cryptmend-cli repair Inbox -u "")
  COMP_CWORD=4
  _cryptmend_cli
  echo "${COMPREPLY[*]}"')"
[ "$got" = "new@example.org old@example.org" ] || fail "completing -u gave '$got'"

step "the installed window under Xvfb"
mkdir -p "$WORK/config"
# shellcheck disable=SC2016 # the script expands its own arguments
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  LC_ALL=C.UTF-8 LANG=C.UTF-8 XDG_CONFIG_HOME="$1" /usr/bin/cryptmend >"$1/window.log" 2>&1 &
  pid=$!
  wid="$(timeout 20 xdotool search --sync --all --onlyvisible --pid "$pid" --name "^$2\$" | head -n 1)"
  name="$(xdotool getwindowname "$wid" 2>/dev/null || true)"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ "$name" = "$2" ] || { echo "no window \"$2\" of /usr/bin/cryptmend:" >&2; cat "$1/window.log" >&2; exit 1; }
  echo "window $wid: $name"' window "$WORK/config" "$CAPTION" || fail "the installed window did not show"

step "apt-get purge"
"${SUDO[@]}" apt-get purge -y -q cryptmend >"$WORK/apt.log" 2>&1 ||
  { cat "$WORK/apt.log" >&2; fail "apt-get purge failed"; }
INSTALLED=
dpkg-query -W -f='${Status}' cryptmend 2>/dev/null | grep -q installed && fail "still installed"
left=()
while read -r path; do
  [ -e "$path" ] || [ -L "$path" ] || continue
  # A folder that stays must be another package's (the icon theme's, man's, ...).
  if [ -d "$path" ] && [ ! -L "$path" ] && dpkg -S "$path" >/dev/null 2>&1; then continue; fi
  left+=("$path")
done <"$WORK/installed.list"
[ ${#left[@]} -eq 0 ] || fail "left behind after purge: ${left[*]}"
echo "installed, used and purged; nothing of its $(wc -l <"$WORK/installed.list") paths is left"
