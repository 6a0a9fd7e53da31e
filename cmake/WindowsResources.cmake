# Adds the executable resources of src/ui/forms/Cryptmend.rc (manifest, MAINICON, version block)
# to a Windows target. WX: also wxWidgets' own resources (wx/msw/wx.rc, without its manifest).
#   cryptmend_add_windows_resources(<target> [WX])
set(CRYPTMEND_ICON ${CMAKE_SOURCE_DIR}/src/ui/forms/cryptmend.ico CACHE FILEPATH
    "The program icon (one 32 x 32 image, 24-bit colour)")

function(cryptmend_add_windows_resources target)
  cmake_parse_arguments(arg "WX" "" "" ${ARGN})
  set(forms ${CMAKE_SOURCE_DIR}/src/ui/forms)
  # The file names reach the resource compiler through a small generated script: windres
  # re-quotes command-line defines on its way to the preprocessor and loses string values.
  set(script "// Generated: the files of Cryptmend.rc for ${target}.\n")
  string(APPEND script "#define CM_ICON_FILE \"${CRYPTMEND_ICON}\"\n")
  string(APPEND script "#define CM_MANIFEST_FILE \"${forms}/Cryptmend.manifest\"\n")
  if(arg_WX)
    string(APPEND script "#define CM_WITH_WX_RC 1\n")
  endif()
  string(APPEND script "#include \"${forms}/Cryptmend.rc\"\n")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.rc)
  file(GENERATE OUTPUT ${rc} CONTENT "${script}")
  target_sources(${target} PRIVATE ${rc})
  if(MSVC)
    # The linker's own manifest would be a second one beside ours.
    target_link_options(${target} PRIVATE /MANIFEST:NO)
  endif()
  set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS
               ${CRYPTMEND_ICON} ${forms}/Cryptmend.manifest ${forms}/Cryptmend.rc)
endfunction()
