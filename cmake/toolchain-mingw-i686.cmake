# Cross toolchain for 32-bit Windows (the program's own bitness) with MinGW-w64.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CM_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)
# There is no 32-bit Wine on the build machine: these binaries are built, not run.
