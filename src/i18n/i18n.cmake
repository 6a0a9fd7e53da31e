# Translation layer: cryptmend_i18n (wxBase: domains, languages, embedded catalogues) and
# cryptmend_i18n_gui (wx core: window translation). Included from src/CMakeLists.txt.
include(WxInterface)
cm_wx_interface(cryptmend_wx_base base)
cm_wx_interface(cryptmend_wx_core core base)

find_program(CM_MSGFMT msgfmt REQUIRED)

# cm_embed_catalogues(<out.cpp> <symbol> <locale root>): compiles every
# <root>/<lang>/LC_MESSAGES/<domain>.po with msgfmt and writes their bytes into <out.cpp> as the
# TEmbeddedCatalogue array <symbol> (with <symbol>Count).
function(cm_embed_catalogues out symbol root)
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/EmbedCatalogues.cmake)
  file(GLOB pos CONFIGURE_DEPENDS ${root}/*/LC_MESSAGES/*.po)
  set(mos "")
  set(entries "")
  foreach(po IN LISTS pos)
    file(RELATIVE_PATH rel ${root} ${po})
    string(REGEX MATCH "^([^/]+)/LC_MESSAGES/([^/]+)\\.po$" _ "${rel}")
    set(lang ${CMAKE_MATCH_1})
    set(domain ${CMAKE_MATCH_2})
    set(mo ${CMAKE_CURRENT_BINARY_DIR}/${symbol}/${lang}/${domain}.mo)
    add_custom_command(OUTPUT ${mo}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/${symbol}/${lang}
      COMMAND ${CM_MSGFMT} --check-format --check-header -o ${mo} ${po}
      DEPENDS ${po} VERBATIM)
    list(APPEND mos ${mo})
    list(APPEND entries "${lang}:${domain}:${mo}")
  endforeach()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DSYMBOL=${symbol} "-DCATALOGUES=${entries}"
            -P ${script}
    DEPENDS ${mos} ${script} VERBATIM)
endfunction()

cm_embed_catalogues(${CMAKE_CURRENT_BINARY_DIR}/EmbeddedCataloguesData.cpp kEmbeddedCatalogues
                    ${PROJECT_SOURCE_DIR}/locale)

add_library(cryptmend_i18n STATIC
  ${CMAKE_CURRENT_LIST_DIR}/Translation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/EmbeddedCatalogueLoader.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/EmbeddedCataloguesData.cpp)
target_link_libraries(cryptmend_i18n PUBLIC cryptmend_core cryptmend_wx_base)

add_library(cryptmend_i18n_gui STATIC ${CMAKE_CURRENT_LIST_DIR}/TranslateComponent.cpp)
target_link_libraries(cryptmend_i18n_gui PUBLIC cryptmend_i18n cryptmend_wx_core)
