#!/usr/bin/env bash
# ./run package: builds the Debian package cryptmend_<version>_<arch>.deb into build-deb/ (or
# $CRYPTMEND_PACKAGE_BUILD) and prints its path as the last line.
#
# The package has a build folder of its own: Debian's compiler and linker flags (hardening:
# fortify, stack protector, read-only relocations, bind now), without tests and benchmarks.
set -euo pipefail
ROOT="${ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
PKG_BUILD="${CRYPTMEND_PACKAGE_BUILD:-$ROOT/build-deb}"
if declare -F ensure_packages >/dev/null; then ensure_packages; fi

# All of the hardening dpkg-buildflags knows, bind-now too.
export DEB_BUILD_MAINT_OPTIONS="${DEB_BUILD_MAINT_OPTIONS:-hardening=+all}"
if [ ! -f "$PKG_BUILD/CMakeCache.txt" ]; then
  # CMake takes no CPPFLAGS, so the preprocessor's flags go with the compiler's.
  CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
    cmake -S "$ROOT" -B "$PKG_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=None \
      -DCRYPTMEND_TESTS=OFF -DCRYPTMEND_BENCH=OFF >/dev/null
fi
cmake --build "$PKG_BUILD" -j "$JOBS"
rm -f "$PKG_BUILD"/cryptmend_*.deb
(cd "$PKG_BUILD" && cpack -G DEB >/dev/null)
ls "$PKG_BUILD"/cryptmend_*.deb
