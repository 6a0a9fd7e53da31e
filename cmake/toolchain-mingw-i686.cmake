# Cross toolchain for 32-bit Windows (the program's own bitness) with MinGW-w64; tests run under
# 32-bit Wine (Debian's wine32 from the i386 architecture) in a 32-bit prefix.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CM_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)
# The 32-bit loader itself: /usr/bin/wine is a script that picks a loader for the program.
find_program(CM_WINE NAMES wine PATHS /usr/lib/wine /usr/lib32/wine NO_DEFAULT_PATH)
set(CM_WINEARCH win32)
if(CM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CM_WINE})
endif()
