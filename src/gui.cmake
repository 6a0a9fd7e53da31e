# The window program: main window, text viewer, message dialogs and the embedded forms.
# xml is named too: a static xrc library does not bring its XML parser along. The interface
# target serves the GUI tests as well.
include(WxInterface)
cm_wx_interface(cm_wx xrc xml core base)

# XRC descriptions and their pictures go into the executable; wxMemoryFSHandler serves them.
set(CM_FORMS_DIR ${CMAKE_CURRENT_SOURCE_DIR}/forms)
set(CM_FORM_FILES
  ${CM_FORMS_DIR}/MailDecrypt.xrc
  ${CM_FORMS_DIR}/Show.xrc
  ${CM_FORMS_DIR}/cryptmend.png
  ${CM_FORMS_DIR}/folder16.png
  ${CM_FORMS_DIR}/folder16_disabled.png
  ${CM_FORMS_DIR}/check18.png
  ${CM_FORMS_DIR}/check18_disabled.png
)
set(CM_FORMS_CPP ${CMAKE_CURRENT_BINARY_DIR}/EmbeddedForms.cpp)
add_custom_command(
  OUTPUT ${CM_FORMS_CPP}
  COMMAND ${CMAKE_COMMAND} -DOUT=${CM_FORMS_CPP} "-DFILES=${CM_FORM_FILES}"
          -P ${CM_FORMS_DIR}/EmbedFiles.cmake
  DEPENDS ${CM_FORM_FILES} ${CM_FORMS_DIR}/EmbedFiles.cmake
  COMMENT "Embedding the window descriptions and pictures"
  VERBATIM)

# Everything of the window program except main(), so the GUI tests link the same code.
add_library(cryptmend_gui STATIC
  MailRepairMain.cpp
  Show.cpp
  dialogs/MessageDialogs.cpp
  dialogs/KeyPrompt.cpp
  forms/LabeledEdit.cpp
  forms/Forms.cpp
  ${CM_FORMS_CPP}
)
target_include_directories(cryptmend_gui PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(cryptmend_gui PUBLIC cryptmend_core cm_wx)
target_link_libraries(cryptmend_gui PUBLIC cryptmend_i18n_gui)
target_link_libraries(cryptmend_gui PUBLIC cryptmend_i18n)

add_executable(cryptmend WIN32 AppMain.cpp)
target_link_libraries(cryptmend PRIVATE cryptmend_gui)
if(WIN32)
  set_target_properties(cryptmend PROPERTIES OUTPUT_NAME Cryptmend)
endif()

include(GNUInstallDirs)
install(TARGETS cryptmend RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Windows: the executable resources (manifest, MAINICON, version block) with wxWidgets' own.
if(WIN32)
  include(WindowsResources)
  cryptmend_add_windows_resources(cryptmend WX)
endif()
