# Finds libetpan (IMAP): Debian's libetpan-dev on Linux, the static build of
# tools/run.d/win-deps.sh in a Windows cross build (CRYPTMEND_WIN_DEPS, searched through the
# toolchain's CMAKE_FIND_ROOT_PATH).
#   LibEtPan::LibEtPan  imported target
#   LibEtPan_FOUND, LibEtPan_VERSION, LibEtPan_INCLUDE_DIR, LibEtPan_LIBRARY
find_path(LibEtPan_INCLUDE_DIR NAMES libetpan/libetpan.h)
find_library(LibEtPan_LIBRARY NAMES etpan)
mark_as_advanced(LibEtPan_INCLUDE_DIR LibEtPan_LIBRARY)

if(LibEtPan_INCLUDE_DIR AND EXISTS ${LibEtPan_INCLUDE_DIR}/libetpan/libetpan_version.h)
  file(STRINGS ${LibEtPan_INCLUDE_DIR}/libetpan/libetpan_version.h _etpan_version
       REGEX "^#define LIBETPAN_VERSION_(MAJOR|MINOR)[ \t]+[0-9]+")
  string(REGEX REPLACE ".*MAJOR[ \t]+([0-9]+).*" "\\1" _etpan_major "${_etpan_version}")
  string(REGEX REPLACE ".*MINOR[ \t]+([0-9]+).*" "\\1" _etpan_minor "${_etpan_version}")
  set(LibEtPan_VERSION ${_etpan_major}.${_etpan_minor})
  unset(_etpan_version)
  unset(_etpan_major)
  unset(_etpan_minor)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(LibEtPan REQUIRED_VARS LibEtPan_LIBRARY LibEtPan_INCLUDE_DIR
                                  VERSION_VAR LibEtPan_VERSION)

if(LibEtPan_FOUND AND NOT TARGET LibEtPan::LibEtPan)
  add_library(LibEtPan::LibEtPan UNKNOWN IMPORTED)
  set_target_properties(LibEtPan::LibEtPan PROPERTIES IMPORTED_LOCATION ${LibEtPan_LIBRARY}
                        INTERFACE_INCLUDE_DIRECTORIES ${LibEtPan_INCLUDE_DIR})
  # The static Windows library leaves Winsock and its threads (winpthreads, linked statically
  # by the toolchain's -static) to the program; the shared Linux one names its own.
  if(WIN32 AND LibEtPan_LIBRARY MATCHES "\\.a$")
    find_package(Threads REQUIRED)
    set_property(TARGET LibEtPan::LibEtPan APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32
                 Threads::Threads)
  endif()
endif()
