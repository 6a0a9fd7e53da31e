# The IMAP repair's libraries: OpenSSL (the program's own TLS: certificate and host-name checks)
# and libetpan (the protocol). On Linux Debian's libssl-dev and libetpan-dev; in a Windows cross
# build the static ones of tools/run.d/win-deps.sh in CRYPTMEND_WIN_DEPS.
# CRYPTMEND_IMAP (default: both found; a cross build sets it from its prefix) builds the IMAP
# repair; its code links cryptmend_imap_deps.
if(WIN32 AND CRYPTMEND_WIN_DEPS)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(OPENSSL_ROOT_DIR ${CRYPTMEND_WIN_DEPS})
endif()
find_package(OpenSSL 3.0 COMPONENTS SSL Crypto)
find_package(LibEtPan 1.9)

set(_imap_found OFF)
if(OpenSSL_FOUND AND LibEtPan_FOUND)
  set(_imap_found ON)
endif()
option(CRYPTMEND_IMAP "Build the IMAP repair (needs OpenSSL and libetpan)" ${_imap_found})
if(CRYPTMEND_IMAP AND NOT _imap_found)
  message(FATAL_ERROR "CRYPTMEND_IMAP is ON but OpenSSL 3 (found: ${OpenSSL_FOUND}) or libetpan "
                      "1.9 (found: ${LibEtPan_FOUND}) is missing: on Linux install libssl-dev and "
                      "libetpan-dev, for Windows build them with ./run win-deps; or set "
                      "-DCRYPTMEND_IMAP=OFF")
endif()
unset(_imap_found)

if(CRYPTMEND_IMAP AND NOT TARGET cryptmend_imap_deps)
  add_library(cryptmend_imap_deps INTERFACE)
  target_link_libraries(cryptmend_imap_deps INTERFACE LibEtPan::LibEtPan OpenSSL::SSL
                                                      OpenSSL::Crypto)
endif()
