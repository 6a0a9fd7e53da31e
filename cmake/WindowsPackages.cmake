# The Windows installer (NSIS) and the portable zip of this target, into the build folder:
#   Cryptmend-<version>-<arch>-setup.exe, Cryptmend-<version>-<arch>-portable.zip
# Built by the target windows-packages (./run wine builds it after the programs). Both carry the
# GnuPG of tools/run.d/win-deps.sh (<CRYPTMEND_WIN_DEPS>/gnupg: bin and licenses) in gnupg\,
# which the program falls back on when no gpg.exe is on the PATH.
set(CM_ARCH ${CMAKE_SYSTEM_PROCESSOR})
set(CM_PACKAGE_BASE ${CMAKE_BINARY_DIR}/Cryptmend-${PROJECT_VERSION}-${CM_ARCH})
set(CM_WIN_DIST ${PROJECT_SOURCE_DIR}/dist/windows)
include(WindowsResources)  # CRYPTMEND_ICON

# The programs of gnupg\bin; gpg starts its agent from beside itself.
set(CM_GNUPG ${CRYPTMEND_WIN_DEPS}/gnupg)
set(CM_GNUPG_EXES gpg gpg-agent gpgconf gpg-connect-agent)
if(NOT EXISTS ${CM_GNUPG}/.version OR NOT EXISTS ${CM_GNUPG}/licenses/README.txt)
  message(WARNING "no GnuPG with its licences in ${CM_GNUPG}: no Windows packages "
                  "(./run win-deps builds it)")
  return()
endif()
# A rebuilt GnuPG gives a new version or licence list: configure again then.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CM_GNUPG}/.version
                                                               ${CM_GNUPG}/.complete)
file(STRINGS ${CM_GNUPG}/.version CM_GNUPG_VERSION LIMIT_COUNT 1)
file(GLOB CM_GNUPG_LICENSES ${CM_GNUPG}/licenses/*)
list(TRANSFORM CM_GNUPG_EXES PREPEND ${CM_GNUPG}/bin/ OUTPUT_VARIABLE cm_gnupg_files)
list(TRANSFORM cm_gnupg_files APPEND .exe)
list(APPEND cm_gnupg_files ${CM_GNUPG_LICENSES})

find_program(CM_MAKENSIS makensis)
if(NOT CM_MAKENSIS)
  message(WARNING "makensis not found: no Windows installer (Debian package nsis)")
  return()
endif()

# The script names its files with "\"; makensis on the build machine turns them into "/".
add_custom_command(
  OUTPUT ${CM_PACKAGE_BASE}-setup.exe
  COMMAND ${CM_MAKENSIS} -V2 -INPUTCHARSET UTF8 -DVERSION=${PROJECT_VERSION} -DARCH=${CM_ARCH}
          -DBINDIR=$<TARGET_FILE_DIR:cryptmend> -DICON=${CRYPTMEND_ICON}
          -DGNUPGDIR=${CM_GNUPG} -DGNUPG_VERSION=${CM_GNUPG_VERSION}
          -DOUTFILE=${CM_PACKAGE_BASE}-setup.exe ${CM_WIN_DIST}/Cryptmend.nsi
  DEPENDS cryptmend cryptmend-cli ${CM_WIN_DIST}/Cryptmend.nsi ${CRYPTMEND_ICON}
          ${cm_gnupg_files}
  COMMENT "NSIS installer Cryptmend-${PROJECT_VERSION}-${CM_ARCH}-setup.exe"
  VERBATIM)

# The zip holds one folder, Cryptmend, so that unpacking it leaves nothing loose.
set(stage ${CMAKE_BINARY_DIR}/portable)
configure_file(${CM_WIN_DIST}/README.txt.in ${CMAKE_BINARY_DIR}/portable-README.txt @ONLY)
add_custom_command(
  OUTPUT ${CM_PACKAGE_BASE}-portable.zip
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}/Cryptmend
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:cryptmend> $<TARGET_FILE:cryptmend-cli>
          ${CM_WIN_DIST}/Cryptmend.cfg ${CM_WIN_DIST}/Cryptmend-portable.cmd ${stage}/Cryptmend
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/portable-README.txt
          ${stage}/Cryptmend/README.txt
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CM_GNUPG}/bin ${stage}/Cryptmend/gnupg/bin
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CM_GNUPG}/licenses ${stage}/Cryptmend/gnupg/licenses
  COMMAND ${CMAKE_COMMAND} -E rm -f ${CM_PACKAGE_BASE}-portable.zip
  COMMAND ${CMAKE_COMMAND} -E chdir ${stage}
          ${CMAKE_COMMAND} -E tar cf ${CM_PACKAGE_BASE}-portable.zip --format=zip Cryptmend
  DEPENDS cryptmend cryptmend-cli ${CM_WIN_DIST}/Cryptmend.cfg ${CM_WIN_DIST}/Cryptmend-portable.cmd
          ${CMAKE_BINARY_DIR}/portable-README.txt ${cm_gnupg_files}
  COMMENT "portable zip Cryptmend-${PROJECT_VERSION}-${CM_ARCH}-portable.zip"
  VERBATIM)

add_custom_target(windows-packages
  DEPENDS ${CM_PACKAGE_BASE}-setup.exe ${CM_PACKAGE_BASE}-portable.zip)
