# Cross toolchain for 64-bit Windows with MinGW-w64; tests run under wine64.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CM_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)
find_program(CM_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_DEFAULT_PATH)
find_program(CM_WINE64 NAMES wine64 wine)
if(CM_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CM_WINE64})
endif()
