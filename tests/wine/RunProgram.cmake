# Runs a Windows program under Wine and compares its exit status and standard output with the
# expected ones; standard error must contain ERR when it is given. "|" separates the arguments
# (ARGS) and the lines of the output (OUT); Windows' CR LF line ends count as LF.
#   cmake -DWINE=<wine loader> -DPREFIX=<wine prefix> -DEXE=<file.exe> -DARGS=a|b -DEXIT=<n>
#         -DOUT=<lines> [-DERR=<text>] -P RunProgram.cmake
string(REPLACE "|" ";" args "${ARGS}")
# Without a display, as the session of the tests' shared prefix is (tools/run.d/wine.sh).
execute_process(COMMAND env -u DISPLAY -u WAYLAND_DISPLAY WINEPREFIX=${PREFIX} WINEDEBUG=-all
                        WINEDLLOVERRIDES=mscoree,mshtml=
                        LANG=C LC_ALL=C ${WINE} ${EXE} ${args}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REPLACE "\r\n" "\n" out "${out}")
string(REPLACE "|" "\n" want "${OUT}")
if(NOT "${want}" STREQUAL "")
  string(APPEND want "\n")
endif()
set(failed "")
if(NOT "${rc}" STREQUAL "${EXIT}")
  string(APPEND failed "exit status ${rc}, expected ${EXIT}\n")
endif()
if(NOT "${out}" STREQUAL "${want}")
  string(APPEND failed "output:\n${out}\nexpected:\n${want}\n")
endif()
if(DEFINED ERR)
  string(FIND "${err}" "${ERR}" at)
  if(at EQUAL -1)
    string(APPEND failed "standard error lacks \"${ERR}\":\n${err}\n")
  endif()
endif()
if(failed)
  message(FATAL_ERROR "${EXE} ${args}:\n${failed}")
endif()
