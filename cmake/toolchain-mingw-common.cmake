# Shared part of the MinGW-w64 cross toolchains; included by the per-target files after they set
# CM_MINGW_TRIPLE.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)

# The posix thread model gives std::thread and std::mutex with GCC 12; winpthreads is linked
# statically below, so the executables need no MinGW DLLs at run time.
find_program(CMAKE_C_COMPILER NAMES ${CM_MINGW_TRIPLE}-gcc-posix ${CM_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${CM_MINGW_TRIPLE}-g++-posix ${CM_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${CM_MINGW_TRIPLE}-windres REQUIRED)

# CRYPTMEND_WIN_DEPS: the static wxWidgets, libpng, expat, zlib, OpenSSL and libetpan of
# tools/run.d/win-deps.sh.
set(CMAKE_FIND_ROOT_PATH ${CRYPTMEND_WIN_DEPS} /usr/${CM_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtime: tests run under Wine without hunting for libstdc++-6.dll and friends.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# The window program needs the wxWidgets of tools/run.d/win-deps.sh (CRYPTMEND_WIN_DEPS); without
# it the cross builds hold the core, the command line and the tests.
if(CRYPTMEND_WIN_DEPS)
  set(CRYPTMEND_GUI ON CACHE BOOL "Build the wxWidgets program" FORCE)
  set(wxWidgets_CONFIG_EXECUTABLE ${CRYPTMEND_WIN_DEPS}/bin/wx-config CACHE FILEPATH
      "wx-config of the cross-built wxWidgets" FORCE)
else()
  set(CRYPTMEND_GUI OFF CACHE BOOL "Build the wxWidgets program" FORCE)
endif()
# The IMAP repair follows the prefix too: on when its OpenSSL and libetpan are there (a prefix
# built before them has neither), checked again at each configure (cmake/ImapDeps.cmake).
if(CRYPTMEND_WIN_DEPS AND EXISTS ${CRYPTMEND_WIN_DEPS}/lib/libssl.a
   AND EXISTS ${CRYPTMEND_WIN_DEPS}/lib/libetpan.a)
  set(CRYPTMEND_IMAP ON CACHE BOOL "Build the IMAP repair (needs OpenSSL and libetpan)" FORCE)
else()
  set(CRYPTMEND_IMAP OFF CACHE BOOL "Build the IMAP repair (needs OpenSSL and libetpan)" FORCE)
endif()
set(CRYPTMEND_BENCH OFF CACHE BOOL "Build the benchmarks" FORCE)

# Discover test cases when ctest runs, not after each link: the binaries only run under Wine.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
