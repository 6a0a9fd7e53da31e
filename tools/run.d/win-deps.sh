#!/usr/bin/env bash
# ./run win-deps [i686|x86_64 ...]: builds what the Windows programs link against, static, with
# MinGW-w64 from Debian's source packages (tools/win-deps.txt): zlib, libpng, expat,
# wxWidgets for MSW with only the libraries the program uses (base, core, xml, xrc), and for the
# IMAP repair OpenSSL (libssl, libcrypto) and libetpan (without TLS of its own: the program
# brings its own stream over OpenSSL). Beside them GnuPG itself (gpg, gpg-agent, gpgconf,
# gpg-connect-agent in <prefix>/gnupg/bin) over Debian's MinGW builds of its libraries, with their
# licence texts in <prefix>/gnupg/licenses: the installer and the portable zip ship both folders,
# and the tests under Wine run it.
# The result is cached outside the clone, in a folder named after the sources, this script and
# the toolchain, so later builds and CI reuse it:
#   ${CRYPTMEND_WIN_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/cryptmend/win-deps}/<key>/<arch>
# With --print-prefix ARCH it only prints that folder (built or not).
set -euo pipefail
ROOT="${ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
CACHE="${CRYPTMEND_WIN_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/cryptmend/win-deps}"
LIST="$ROOT/tools/win-deps.txt"

# shellcheck source=tools/run.d/lib/say.sh
. "$ROOT/tools/run.d/lib/say.sh"
say() { styled_line 2 1 "== $*"; }

# Runs a step with its output in a log, shown only when it fails.
logged() {
  local log=$1
  shift
  "$@" >>"$log" 2>&1 || { tail -40 "$log" >&2; echo "failed: $* (log: $log)" >&2; exit 1; }
}

declare -A VERSION FETCH
while read -r pkg ver fetch; do
  VERSION[$pkg]=$ver
  FETCH[$pkg]=$fetch
done < <(sed 's/#.*//' "$LIST" | grep -v '^[[:space:]]*$')
PATCHES="$ROOT/tools/win-deps/patches"

triple() { echo "$1-w64-mingw32"; }

# GnuPG is a program the tests run, not a library the programs link: it has a key of its own
# (gnupg_key), so that adding or changing it does not rebuild wxWidgets and the rest.
GNUPG_PKGS="bzip2|gnupg2"
GNUPG_DEVS=(libgpg-error-mingw-w64-dev libgcrypt-mingw-w64-dev libassuan-mingw-w64-dev
  libksba-mingw-w64-dev libnpth-mingw-w64-dev libz-mingw-w64-dev)

# The compilers and MinGW headers of both targets, so that one folder holds the two targets.
toolchain_id() {
  local a tool=""
  for a in i686 x86_64; do
    tool+="$("$(triple "$a")-g++-posix" --version 2>/dev/null | head -1) "
    tool+="$(dpkg-query -W -f='${Version} ' "mingw-w64-$(echo "$a" | tr _ -)-dev" 2>/dev/null || true)"
  done
  echo "$tool"
}

# The folder of one target: the sources, the build steps below (their code, not their comments)
# and the compiler in one short hash. GnuPG's lines are left out: it has its own key.
prefix_of() {
  local arch=$1 sum
  sum="$( { sed 's/#.*//' "$LIST" | grep -vE "^($GNUPG_PKGS)[[:space:]]"
    declare -f source_tree build_arch build_openssl build_libetpan
    cat "$PATCHES"/*.patch; toolchain_id; } | sha256sum | cut -c1-12)"
  echo "$CACHE/wx-${VERSION[wxwidgets3.2]}-$sum/$arch"
}

# The key of <prefix>/gnupg: its sources, its build steps, the toolchain and the versions of the
# MinGW libraries it links.
gnupg_key() {
  { sed 's/#.*//' "$LIST" | grep -E "^($GNUPG_PKGS)[[:space:]]"
    declare -f source_tree build_gnupg build_bzip2 install_gnupg_licenses gnupg_readme \
      dev_component component_licence
    toolchain_id; dpkg-query -W -f='${Package} ${Version}\n' "${GNUPG_DEVS[@]}" 2>/dev/null; } |
    sha256sum | cut -c1-12
}

# Called as ./run win-deps: the toolchain and dpkg-source of the Wine stage first.
if declare -F ensure_packages >/dev/null; then
  mapfile -t pkgs < <(sed 's/#.*//' "$ROOT/tools/packages.d/wine.txt" | tr -s ' \t' '\n' | grep -v '^$')
  ensure_packages "${pkgs[@]}"
fi

# apt's own configuration names the source lists, so a private APT_CONFIG (the fetch check
# below) is honoured like the system's.
apt_source_lists() {
  local sl sp
  eval "$(apt-config shell sl Dir::Etc::sourcelist/f sp Dir::Etc::sourceparts/d)"
  SOURCE_LIST="${sl:-/etc/apt/sources.list}" SOURCE_PARTS="${sp:-/etc/apt/sources.list.d/}"
}

# deb-src entries mirroring the configured binary sources, added once when there are none.
# Writes nothing to standard output: its callers' output is captured.
ensure_deb_src() {
  apt_source_lists
  local parts=("$SOURCE_PARTS"/*.list "$SOURCE_PARTS"/*.sources)
  grep -qsE '^[[:space:]]*(Types:.*deb-src|deb-src[[:space:]])' "$SOURCE_LIST" "${parts[@]}" && return 0
  local sudo=()
  [ -w "$SOURCE_PARTS" ] || [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  local tmp added=()
  tmp="$(mktemp -d)"
  for f in "$SOURCE_PARTS"/*.sources; do
    [ -e "$f" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
      { deb = 0; keep = ""
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^Types:/ && $i ~ /[ \t]deb([ \t]|$)/) deb = 1
          if ($i ~ /^(URIs|Suites|Components|Signed-By):/) keep = keep $i "\n"
        }
        if (deb && keep != "") printf "Types: deb-src\n%s\n", keep }' "$f" >>"$tmp/cryptmend-src.sources"
  done
  if [ -f "$SOURCE_LIST" ]; then
    sed -n 's/^deb[[:space:]]\+/deb-src /p' "$SOURCE_LIST" >"$tmp/cryptmend-src.list"
  fi
  for f in "$tmp"/*; do [ -s "$f" ] && added+=("$f"); done
  if [ ${#added[@]} -eq 0 ]; then
    rm -rf "$tmp"
    echo "no deb-src entries and no binary package sources to mirror: add deb-src lines to $SOURCE_LIST" >&2
    exit 1
  fi
  # A change to the system's package sources is announced, with what and where, before it is made.
  for f in "${added[@]}"; do
    say "adding deb-src entries (source packages of the Windows dependencies) as $SOURCE_PARTS$(basename "$f"):"
    sed 's/^/    /' "$f" >&2
  done
  for f in "${added[@]}"; do "${sudo[@]}" install -m 644 "$f" "$SOURCE_PARTS"; done
  rm -rf "$tmp"
  "${sudo[@]}" apt-get update -q >&2
}

# Unpacks one source package (with Debian's patches) into $CACHE/src and prints its folder, and
# nothing else on standard output (callers capture it). A package listed with "orig" is only its
# upstream tarball (checked against the archive's index like the rest).
source_tree() {
  local pkg=$1 ver=${VERSION[$1]}
  local dir="$CACHE/src/${pkg}_${ver#*:}"
  if [ ! -f "$dir/.unpacked" ]; then
    {
      ensure_deb_src
      say "source of $pkg $ver"
      rm -rf "$dir" "$dir.dl"
      mkdir -p "$dir.dl"
      local only=()
      [ "${FETCH[$pkg]}" = orig ] && only=(--tar-only)
      (cd "$dir.dl" && apt-get source --download-only "${only[@]}" "$pkg=$ver" >download.log 2>&1) ||
        { echo "cannot fetch $pkg $ver: update tools/win-deps.txt to a version apt-cache showsrc $pkg lists" >&2; exit 1; }
      if [ ${#only[@]} -gt 0 ]; then
        mkdir -p "$dir"
        logged "$dir.dl/download.log" tar -xf "$dir.dl"/*.orig.tar.* -C "$dir" --strip-components=1
      else
        logged "$dir.dl/download.log" dpkg-source --no-check --no-copy -x "$dir.dl"/*.dsc "$dir"
      fi
      rm -rf "$dir.dl"
      touch "$dir/.unpacked"
    } >&2
  fi
  echo "$dir"
}

# Runs the first-time source fetch as a machine without deb-src entries sees it, under a private
# apt configuration (its own source lists, package lists and cache; the system's are not
# touched), and checks that the captured folder name is the folder and nothing else.
check_source_fetch() {
  local work
  work="$(mktemp -d "${TMPDIR:-/tmp}/cryptmend-fetch.XXXXXX")"
  # shellcheck disable=SC2064 # the folder is fixed now
  trap "rm -rf '$work'" EXIT
  # apt fetches as its own user, which must reach the lists folder.
  chmod 755 "$work"
  mkdir -p "$work/etc/sources.list.d" "$work/etc/preferences.d" "$work/state/lists/partial" \
    "$work/cache/archives/partial"
  apt_source_lists
  # The binary entries only: the system's deb-src lines (if any) are what this check leaves out.
  [ -f "$SOURCE_LIST" ] && grep -E '^[[:space:]]*deb[[:space:]]' "$SOURCE_LIST" >"$work/etc/sources.list"
  for f in "$SOURCE_PARTS"/*.sources; do
    [ -e "$f" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n"; ORS = "\n\n" } /(^|\n)Types:[^\n]*[ \t]deb([ \t]|\n|$)/ {
        gsub(/deb-src/, ""); print }' "$f" >"$work/etc/sources.list.d/$(basename "$f")"
  done
  for f in "$SOURCE_PARTS"/*.list; do
    [ -e "$f" ] || continue
    grep -E '^[[:space:]]*deb[[:space:]]' "$f" >"$work/etc/sources.list.d/$(basename "$f")" || true
  done
  cat >"$work/apt.conf" <<CONF
Dir::Etc "$work/etc/";
Dir::Etc::parts "/etc/apt/apt.conf.d/";
Dir::Etc::trusted "/etc/apt/trusted.gpg";
Dir::Etc::trustedparts "/etc/apt/trusted.gpg.d/";
Dir::State "$work/state/";
Dir::State::status "/var/lib/dpkg/status";
Dir::Cache "$work/cache/";
// Source lists are all the check needs.
Acquire::IndexTargets::deb::Packages::DefaultEnabled "false";
Acquire::Languages "none";
CONF
  export APT_CONFIG="$work/apt.conf"
  CACHE="$work/win-deps"
  local got want="$CACHE/src/zlib_${VERSION[zlib]#*:}"
  got="$(source_tree zlib)"
  if [ "$got" != "$want" ] || [ ! -f "$got/trees.c" ]; then
    printf 'source fetch printed more than its folder:\n%s\n' "$got" >&2
    exit 1
  fi
  grep -qs deb-src "$work/etc/sources.list.d/"cryptmend-src.* ||
    { echo "no deb-src entries were added to the private lists" >&2; exit 1; }
  say "source fetch without deb-src entries: ok ($got)"
}

build_arch() {
  local arch=$1 t prefix work
  t="$(triple "$arch")"
  prefix="$(prefix_of "$arch")"
  [ -f "$prefix/.complete" ] && return 0
  local zsrc psrc esrc wsrc osrc isrc
  zsrc="$(source_tree zlib)"
  psrc="$(source_tree libpng1.6)"
  esrc="$(source_tree expat)"
  wsrc="$(source_tree wxwidgets3.2)"
  osrc="$(source_tree openssl)"
  isrc="$(source_tree libetpan)"
  rm -rf "$prefix"
  mkdir -p "$prefix/include" "$prefix/lib"
  work="$prefix.build"
  rm -rf "$work"
  mkdir -p "$work"
  local start=$SECONDS
  # Small code, no debug information: these are only linked, never stepped through.
  local cflags="-Os"
  local cc="$t-gcc-posix" cxx="$t-g++-posix"
  local cmake_common=(-G Ninja -Wno-dev -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw-$arch.cmake"
    -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_INSTALL_PREFIX="$prefix")

  say "zlib for $arch"
  # Only the library: the source's own build files make a DLL besides it.
  (cd "$work" && mkdir zlib && cd zlib &&
    for c in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate \
      inftrees trees uncompr zutil; do echo "$c"; done |
    xargs -P "$JOBS" -I{} "$cc" $cflags -I"$zsrc" -c "$zsrc/{}.c" -o "{}.o" &&
    "$t-ar" rcs "$prefix/lib/libz.a" ./*.o)
  cp "$zsrc/zlib.h" "$zsrc/zconf.h" "$prefix/include/"

  say "libpng for $arch"
  logged "$work/png.log" cmake -S "$psrc" -B "$work/png" "${cmake_common[@]}" -DPNG_SHARED=OFF \
    -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF -DSKIP_INSTALL_PROGRAMS=ON \
    -DSKIP_INSTALL_FILES=ON -DZLIB_INCLUDE_DIR="$prefix/include" -DZLIB_LIBRARY="$prefix/lib/libz.a"
  logged "$work/png.log" cmake --build "$work/png" -j "$JOBS"
  logged "$work/png.log" cmake --install "$work/png"

  say "expat for $arch"
  logged "$work/expat.log" cmake -S "$esrc/expat" -B "$work/expat" "${cmake_common[@]}" \
    -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF \
    -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_PKGCONFIG=OFF
  # Debian's patches test "#if XML_DTD == 1", as its configure defines it; CMake writes the
  # switches of expat_config.h without a value.
  sed -i 's/^#define \(XML_[A-Z_]*\)[[:space:]]*$/#define \1 1/' "$work/expat/expat_config.h"
  logged "$work/expat.log" cmake --build "$work/expat" -j "$JOBS"
  logged "$work/expat.log" cmake --install "$work/expat"

  say "wxWidgets for $arch"
  # The program uses base, core, xml and xrc; everything else is left out, as are the image
  # formats it does not read (its pictures are PNG).
  mkdir -p "$work/wx"
  (cd "$work/wx" && logged configure.log "$wsrc/configure" --host="$t" --prefix="$prefix" --with-msw \
    --disable-shared --enable-unicode --disable-debug_info --enable-pch --without-subdirs \
    CC="$cc" CXX="$cxx" CFLAGS="$cflags" CXXFLAGS="$cflags" \
    CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib" \
    --with-zlib=sys --with-libpng=sys --with-expat=sys \
    --without-libjpeg --without-libtiff --without-liblzma --without-regex --without-opengl \
    --without-sdl --without-libcurl \
    --disable-html --disable-htmlhelp --disable-webview --disable-mediactrl --disable-stc \
    --disable-ribbon --disable-propgrid --disable-aui --disable-richtext --disable-sound \
    --disable-sockets --disable-webrequest --disable-url --disable-protocol --disable-fs_inet \
    --disable-debugreport --disable-grid --disable-dataviewctrl --disable-calendar \
    --disable-datepick --disable-timepick --disable-treelist --disable-mdi --disable-mdidoc \
    --disable-docview --disable-printarch --disable-postscript --disable-help \
    --disable-mshtmlhelp --disable-richtooltip --disable-svg --disable-secretstore \
    --disable-fswatcher --disable-compat30)
  logged "$work/wx.log" make -C "$work/wx" -j "$JOBS"
  logged "$work/wx-install.log" make -C "$work/wx" install
  build_openssl
  build_libetpan
  rm -rf "$work"
  echo "$((SECONDS - start))" >"$prefix/.build-seconds"
  touch "$prefix/.complete"
  say "dependencies for $arch built in $((SECONDS - start)) s: $prefix"
}

# The variables of build_arch (arch, t, prefix, work, cflags, cc, cxx, osrc, isrc) are seen here.
build_openssl() {
  say "OpenSSL for $arch"
  local target=mingw64
  [ "$arch" = i686 ] && target=mingw
  # The libraries only (no programs, tests or manuals). Left out: what TLS to a mail server does
  # not use (SSLv3, DTLS, SRP, compression, the legacy provider), loading code at run time
  # (engines, provider modules, DSOs), and reading openssl.cnf by itself: the program sets up
  # its TLS, an openssl.cnf planted where OpenSSL looks on Windows does not.
  # Debian's pic.patch turns the 32-bit x86 assembly into ELF position-independent code (GOT and
  # PLT relocations), which a COFF object cannot hold; it touches nothing else, so the build
  # runs on a copy without it.
  cp -a "$osrc" "$work/openssl-src"
  logged "$work/openssl.log" patch -d "$work/openssl-src" -R -p1 \
    --no-backup-if-mismatch -i "$work/openssl-src/debian/patches/pic.patch"
  mkdir -p "$work/openssl"
  (cd "$work/openssl" && logged config.log "$work/openssl-src/Configure" "$target" \
    --cross-compile-prefix="$t-" CC=gcc-posix --prefix="$prefix" --libdir=lib \
    no-shared no-tests no-dso no-engine no-module no-legacy no-autoload-config no-ssl3 no-comp \
    no-dtls no-srp $cflags)
  logged "$work/openssl.log" make -C "$work/openssl" -j "$JOBS" build_libs
  logged "$work/openssl-install.log" make -C "$work/openssl" install_dev
}

build_libetpan() {
  say "libetpan for $arch"
  # Built in its folder (its build links headers into the tree), so on a copy with the patches of
  # tools/win-deps/patches (each says why).
  cp -a "$isrc" "$work/libetpan"
  local p
  for p in "$PATCHES"/libetpan-*.patch; do
    logged "$work/libetpan.log" patch -d "$work/libetpan" -p1 --no-backup-if-mismatch -i "$p"
  done
  # Only the library: no TLS, SASL, iconv, Berkeley DB or zlib (the program uses IMAP through its
  # own TLS stream), threads through winpthreads as on Linux.
  (cd "$work/libetpan" && logged configure.log ./configure --host="$t" --prefix="$prefix" \
    --disable-shared --enable-static CC="$cc" CXX="$cxx" CFLAGS="$cflags" CXXFLAGS="$cflags" \
    --without-openssl --without-gnutls --without-sasl --without-curl --without-expat \
    --without-zlib --disable-db --disable-iconv --disable-lockfile)
  # Its samples and tests use POSIX calls MinGW lacks; they are not built.
  sed -i 's/^SUBDIRS = build-windows include src tests doc$/SUBDIRS = build-windows include src/' \
    "$work/libetpan/Makefile"
  grep -q '^SUBDIRS = build-windows include src$' "$work/libetpan/Makefile" ||
    { echo "libetpan's Makefile has other folders than expected: check its SUBDIRS" >&2; exit 1; }
  logged "$work/libetpan.log" make -C "$work/libetpan" -j "$JOBS"
  logged "$work/libetpan-install.log" make -C "$work/libetpan" install
}

# GnuPG for Windows in <prefix>/gnupg/bin: gpg.exe, gpg-agent.exe (which gpg starts from beside
# itself) and gpgconf.exe with the gpg-connect-agent.exe it stops the agent through, static and
# stripped, so they import only Windows' own DLLs. Built apart and moved in whole, so an
# interrupted build leaves no half folder.
build_gnupg() {
  local arch=$1 t prefix key
  t="$(triple "$arch")"
  prefix="$(prefix_of "$arch")"
  key="$(gnupg_key)"
  [ "$(cat "$prefix/gnupg/.complete" 2>/dev/null)" = "$key" ] && return 0
  local bsrc gsrc
  bsrc="$(source_tree bzip2)"
  gsrc="$(source_tree gnupg2)"
  local work="$prefix.gnupg-build" out="$prefix/gnupg.new" start=$SECONDS
  local cc="$t-gcc-posix" cflags="-Os"
  rm -rf "$work" "$out"
  mkdir -p "$work" "$out/bin"
  build_bzip2
  say "GnuPG for $arch"
  # Debian's patches change configure.ac, so the build files are made anew (on a copy).
  cp -a "$gsrc" "$work/gnupg-src"
  (cd "$work/gnupg-src" && logged "$work/gnupg.log" autoreconf -fi)
  # gpg and its agent only, as Debian's Windows gpgv is built: no S/MIME, smartcards, key
  # servers, TOFU database, LDAP, TLS, translations or manuals.
  local sysroot="/usr/$t"
  mkdir -p "$work/gnupg"
  # bzlib.h declares its functions WINAPI, which on 32-bit Windows gives them stdcall names
  # (_BZ2_bzCompressInit@16); configure's link check declares the function plainly, misses it
  # there and leaves BZIP2 out without a word. The library is ours and there, so the check's
  # answer is given.
  (cd "$work/gnupg" && logged "$work/gnupg.log" "$work/gnupg-src/configure" --host="$t" \
    CC="$cc" CFLAGS="$cflags" LDFLAGS=-static ac_cv_lib_bz2_BZ2_bzCompressInit=yes \
    --with-libgpg-error-prefix="$sysroot" --with-libgcrypt-prefix="$sysroot" \
    --with-libassuan-prefix="$sysroot" --with-ksba-prefix="$sysroot" \
    --with-npth-prefix="$sysroot" --with-zlib="$sysroot" --with-bzip2="$work/bzip2" \
    --disable-gpgsm --disable-scdaemon --disable-dirmngr --disable-doc --disable-gpgtar \
    --disable-wks-tools --disable-tofu --disable-sqlite --disable-libdns --disable-ldap \
    --disable-gnutls --disable-ntbtls --disable-card-support --disable-ccid-driver \
    --disable-tests --disable-nls --disable-photo-viewers --disable-g13)
  grep -q '^#define HAVE_BZIP2 1' "$work/gnupg/config.h" ||
    { echo "GnuPG for $arch would be built without BZIP2 (log: $work/gnupg.log)" >&2; exit 1; }
  logged "$work/gnupg.log" make -C "$work/gnupg" -j "$JOBS"
  local exe
  for exe in g10/gpg agent/gpg-agent tools/gpgconf tools/gpg-connect-agent; do
    [ -f "$work/gnupg/$exe.exe" ] || { echo "GnuPG for $arch built no $exe.exe (log: $work/gnupg.log)" >&2; exit 1; }
    "$t-strip" -o "$out/bin/$(basename "$exe").exe" "$work/gnupg/$exe.exe"
  done
  install_gnupg_licenses
  echo "${VERSION[gnupg2]%%-*}" >"$out/.version"
  echo "$key" >"$out/.complete"
  rm -rf "$prefix/gnupg" "$work"
  mv "$out" "$prefix/gnupg"
  say "GnuPG for $arch built in $((SECONDS - start)) s: $prefix/gnupg/bin"
}

# The licence texts of everything in gnupg/bin, into $out/licenses: GnuPG's own and the full texts
# its parts and libraries refer to, each library's Debian copyright file (the one of the MinGW
# build linked, which names its licences and holders), bzip2's licence, and a README naming each
# component's source package and licence. The variables of build_gnupg (out, gsrc, bsrc) are seen
# here.
install_gnupg_licenses() {
  local lic="$out/licenses" dev
  mkdir -p "$lic"
  cp "$gsrc/COPYING" "$lic/GPL-3.txt"
  cp "$gsrc/COPYING.GPL2" "$lic/GPL-2.txt"
  cp "$gsrc/COPYING.LGPL21" "$lic/LGPL-2.1.txt"
  cp "$gsrc/COPYING.LGPL3" "$lic/LGPL-3.txt"
  cp "$gsrc/debian/copyright" "$lic/GnuPG-copyright.txt"
  cp "$bsrc/LICENSE" "$lic/bzip2-LICENSE.txt"
  for dev in "${GNUPG_DEVS[@]}"; do
    cp "/usr/share/doc/$dev/copyright" "$lic/$(dev_component "$dev")-copyright.txt"
  done
  gnupg_readme >"$lic/README.txt"
}

# The component a MinGW -dev package builds: libgpg-error-mingw-w64-dev -> libgpg-error,
# libnpth-mingw-w64-dev -> npth, libz-mingw-w64-dev -> zlib.
dev_component() {
  local c=${1%-mingw-w64-dev}
  case $c in
    libnpth) echo npth ;;
    libz) echo zlib ;;
    *) echo "$c" ;;
  esac
}

gnupg_readme() {
  local dev src
  cat <<TEXT
GnuPG for Windows, as shipped with Cryptmend

The folder bin holds gpg.exe, gpg-agent.exe, gpgconf.exe and gpg-connect-agent.exe of GnuPG
${VERSION[gnupg2]%%-*}, built for Windows ($arch) with MinGW-w64 and linked statically with the libraries
below. Cryptmend uses them when no gpg.exe is on the PATH.

Each component, the Debian source package it is built from (name and version), its licence and
the texts in this folder:

GnuPG         gnupg2 ${VERSION[gnupg2]}
              GPL-3.0-or-later (some parts LGPL-3.0-or-later or GPL-2.0-or-later, some
              permissive): GPL-3.txt, GnuPG-copyright.txt
bzip2         bzip2 ${VERSION[bzip2]}
              bzip2-1.0.6 licence (BSD-style): bzip2-LICENSE.txt
TEXT
  for dev in "${GNUPG_DEVS[@]}"; do
    src="$(dpkg-query -W -f='${source:Package} ${source:Version}' "$dev")"
    printf '%-13s %s\n              %s: %s-copyright.txt\n' "$(dev_component "$dev")" "$src" \
      "$(component_licence "$dev")" "$(dev_component "$dev")"
  done
  cat <<TEXT

The full texts the copyright files refer to: GPL-2.txt, GPL-3.txt, LGPL-2.1.txt, LGPL-3.txt.

Source: GnuPG and bzip2 are built from the Debian source packages named above as they unpack
(Debian's patches applied, no changes of ours); the libraries are Debian's MinGW-w64 builds of
the source packages named above, linked from these binary packages:
TEXT
  printf '  %s\n' "${GNUPG_DEVS[@]}"
  cat <<TEXT
Each source package is fetched with "apt-get source <package>=<version>" from Debian's package
archive; Cryptmend's source holds the build steps (tools/run.d/win-deps.sh).
TEXT
}

# The licence of the library a MinGW -dev package holds, as its Debian copyright file gives it.
component_licence() {
  case $1 in
    libksba-*) echo "LGPL-3.0-or-later or GPL-2.0-or-later" ;;
    libz-*) echo "Zlib" ;;
    *) echo "LGPL-2.1-or-later" ;;
  esac
}

# A static libbz2 (its seven library sources) in $work/bzip2, for GnuPG only. The variables of
# build_gnupg (arch, t, work, cc, cflags, bsrc) are seen here.
build_bzip2() {
  say "bzip2 for $arch"
  mkdir -p "$work/bzip2/include" "$work/bzip2/lib" "$work/bzip2/obj"
  local c
  for c in blocksort huffman crctable randtable compress decompress bzlib; do
    logged "$work/bzip2.log" "$cc" $cflags -D_FILE_OFFSET_BITS=64 -c "$bsrc/$c.c" \
      -o "$work/bzip2/obj/$c.o"
  done
  logged "$work/bzip2.log" "$t-ar" rcs "$work/bzip2/lib/libbz2.a" "$work/bzip2/obj"/*.o
  cp "$bsrc/bzlib.h" "$work/bzip2/include/"
}

if [ "${1:-}" = "--check-source-fetch" ]; then
  check_source_fetch
  exit 0
fi
if [ "${1:-}" = "--print-prefix" ]; then
  prefix_of "$2"
  exit 0
fi

arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(i686 x86_64)
for arch in "${arches[@]}"; do
  build_arch "$arch"
  build_gnupg "$arch"
done
