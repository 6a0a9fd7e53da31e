# cm_wx_interface(<target> <component>...): an INTERFACE target that carries what wxWidgets
# gives for these components (include folders, definitions, flags and libraries), so that each
# part of the program links only the parts of the toolkit it uses. Nothing when it exists.
function(cm_wx_interface target)
  if(TARGET ${target})
    return()
  endif()
  find_package(wxWidgets 3.2 REQUIRED COMPONENTS ${ARGN})
  add_library(${target} INTERFACE)
  target_include_directories(${target} SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
  target_compile_definitions(${target} INTERFACE ${wxWidgets_DEFINITIONS})
  target_compile_options(${target} INTERFACE ${wxWidgets_CXX_FLAGS})
  target_link_libraries(${target} INTERFACE ${wxWidgets_LIBRARIES})
endfunction()
