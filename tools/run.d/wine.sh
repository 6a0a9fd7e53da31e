#!/usr/bin/env bash
# ./run wine: cross-builds the Windows programs (Cryptmend.exe, cryptmend-cli.exe) and the core's
# tests with MinGW-w64 (i686, the program's own bitness, and x86_64), checks that the programs
# need only Windows' own DLLs, and runs the tests (ctest label wine): the i686 ones under 32-bit
# Wine (Debian's wine32 from the i386 architecture, added when missing), the x86_64 ones under
# wine64.
# The static wxWidgets and its libraries, and GnuPG for Windows (shipped in the packages, run by
# the tests), come from tools/run.d/win-deps.sh (built once, cached).
# Each target's NSIS installer and portable zip are made after its build (target windows-packages).
set -euo pipefail
ROOT="${ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
WBUILD="${CRYPTMEND_WINE_BUILD:-$ROOT/build-wine}"
ARCHES="${CRYPTMEND_WINE_ARCHES:-i686 x86_64}"

# shellcheck source=tools/run.d/lib/say.sh
. "$ROOT/tools/run.d/lib/say.sh"
say() { styled_line 2 1 "== $*"; }

mapfile -t pkgs < <(sed 's/#.*//' "$ROOT/tools/packages.d/wine.txt" | tr -s ' \t' '\n' | grep -v '^$')
# wine32 comes from the i386 architecture; the package lists must then be read anew.
case " $ARCHES " in
  *" i686 "*)
    pkgs+=(wine32:i386)
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
      sudo=()
      [ "$(id -u)" -eq 0 ] || sudo=(sudo)
      say "adding the i386 architecture for 32-bit Wine"
      "${sudo[@]}" dpkg --add-architecture i386
      rm -f /tmp/.cryptmend-apt-updated
    fi ;;
esac
if declare -F ensure_packages >/dev/null; then
  ensure_packages "${pkgs[@]}"
else
  for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
      { echo "missing package $p: run ./run wine (it installs what is missing)" >&2; exit 1; }
  done
fi

WINE64="$(command -v wine64 || true)"
[ -n "$WINE64" ] || WINE64=/usr/lib/wine/wine64
WINESERVER="$(command -v wineserver || echo /usr/lib/wine/wineserver)"

triple_objdump() { echo "$1-w64-mingw32-objdump"; }

# GoogleTest for the target, built once from Debian's source package.
build_gtest() {
  local arch=$1 prefix="$WBUILD/gtest-$1"
  [ -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ] && return 0
  say "GoogleTest for $arch"
  cmake -S /usr/src/googletest -B "$WBUILD/gtest-build-$arch" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw-$arch.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
  cmake --build "$WBUILD/gtest-build-$arch" -j "$JOBS" >/dev/null
  cmake --install "$WBUILD/gtest-build-$arch" >/dev/null
}

for arch in $ARCHES; do
  build_gtest "$arch"
  bash "$ROOT/tools/run.d/win-deps.sh" "$arch"
  deps="$(bash "$ROOT/tools/run.d/win-deps.sh" --print-prefix "$arch")"
  say "cross build $arch"
  if [ ! -f "$WBUILD/$arch/build.ninja" ] ||
    ! grep -qxF "CRYPTMEND_WIN_DEPS:PATH=$deps" "$WBUILD/$arch/CMakeCache.txt"; then
    cmake -S "$ROOT" -B "$WBUILD/$arch" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw-$arch.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DCRYPTMEND_BENCH=OFF -DCRYPTMEND_WIN_DEPS:PATH="$deps" \
      -DGTest_DIR="$WBUILD/gtest-$arch/lib/cmake/GTest"
  fi
  cmake --build "$WBUILD/$arch" -j "$JOBS"
  say "installer and portable zip for $arch"
  cmake --build "$WBUILD/$arch" --target windows-packages
  say "DLL imports of the $arch programs"
  bash "$ROOT/tools/check-windows-imports.sh" "$(triple_objdump "$arch")" "$WBUILD/$arch/bin"/*.exe
done

# Per target one prefix under its build tree, created once. A persistent wineserver and Wine's
# own services are started here, before ctest: started by a test, they would inherit its output
# pipe and ctest would wait for them. Stopped again however the tests end.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
trap '"$WINESERVER" -k 2>/dev/null || true' EXIT
for arch in $ARCHES; do
  case $arch in
    i686) wine=/usr/lib/wine/wine WINEARCH=win32 ;;
    *) wine=$WINE64 WINEARCH=win64 ;;
  esac
  export WINEARCH WINEPREFIX="$WBUILD/$arch/wine-prefix"
  # A server an earlier, killed run left behind goes first, with what still runs in it (a gpg
  # agent, a hung gpgconf): seen to stall later runs' tests until their time-out.
  "$WINESERVER" -k </dev/null >/dev/null 2>&1 || true
  "$WINESERVER" -w </dev/null >/dev/null 2>&1 || true
  "$WINESERVER" -p </dev/null >/dev/null 2>&1 || true
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    say "wine prefix for $arch (first start)"
    "$wine" wineboot -i </dev/null >/dev/null 2>&1 || true
  fi
  "$wine" cmd /c exit </dev/null >/dev/null 2>&1 || true
  say "ctest -L wine ($arch under $(basename "$wine"), $WINEARCH prefix)"
  (cd "$WBUILD/$arch" && ctest -L wine --output-on-failure -j "$JOBS" --timeout 120)
  "$WINESERVER" -k 2>/dev/null || true
done
