# The Windows installer (NSIS) and the portable zip of this target, into the build folder:
#   Cryptmend-<version>-<arch>-setup.exe, Cryptmend-<version>-<arch>-portable.zip
# Built by the target windows-packages (./run wine builds it after the programs).
set(CM_ARCH ${CMAKE_SYSTEM_PROCESSOR})
set(CM_PACKAGE_BASE ${CMAKE_BINARY_DIR}/Cryptmend-${PROJECT_VERSION}-${CM_ARCH})
set(CM_WIN_DIST ${PROJECT_SOURCE_DIR}/dist/windows)
include(WindowsResources)  # CRYPTMEND_ICON

find_program(CM_MAKENSIS makensis)
if(NOT CM_MAKENSIS)
  message(WARNING "makensis not found: no Windows installer (Debian package nsis)")
  return()
endif()

# The script names its files with "\"; makensis on the build machine turns them into "/".
add_custom_command(
  OUTPUT ${CM_PACKAGE_BASE}-setup.exe
  COMMAND ${CM_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DARCH=${CM_ARCH}
          -DBINDIR=$<TARGET_FILE_DIR:cryptmend> -DICON=${CRYPTMEND_ICON}
          -DOUTFILE=${CM_PACKAGE_BASE}-setup.exe ${CM_WIN_DIST}/Cryptmend.nsi
  DEPENDS cryptmend cryptmend-cli ${CM_WIN_DIST}/Cryptmend.nsi ${CRYPTMEND_ICON}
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
  COMMAND ${CMAKE_COMMAND} -E rm -f ${CM_PACKAGE_BASE}-portable.zip
  COMMAND ${CMAKE_COMMAND} -E chdir ${stage}
          ${CMAKE_COMMAND} -E tar cf ${CM_PACKAGE_BASE}-portable.zip --format=zip Cryptmend
  DEPENDS cryptmend cryptmend-cli ${CM_WIN_DIST}/Cryptmend.cfg ${CM_WIN_DIST}/Cryptmend-portable.cmd
          ${CMAKE_BINARY_DIR}/portable-README.txt
  COMMENT "portable zip Cryptmend-${PROJECT_VERSION}-${CM_ARCH}-portable.zip"
  VERBATIM)

add_custom_target(windows-packages
  DEPENDS ${CM_PACKAGE_BASE}-setup.exe ${CM_PACKAGE_BASE}-portable.zip)
