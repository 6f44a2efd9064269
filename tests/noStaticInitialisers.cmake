# SPDX-License-Identifier: Apache-2.0
# Fails when the library holds a static initialiser: loading it must run none of its code. GCC
# and clang name dynamic initialisation _GLOBAL__sub_I_, cl ??__E. A PE DLL keeps no symbol table,
# so there the objects linked into it are read instead (OBJECTS, separated by |).
#   cmake -DNM=... -DLIBRARY=... [-DOBJECTS=a.obj|core.lib] -P noStaticInitialisers.cmake
set(files "${LIBRARY}")
if(OBJECTS)
  string(REPLACE "|" ";" files "${OBJECTS}")
endif()
set(initialisers)
foreach(file IN LISTS files)
  execute_process(COMMAND "${NM}" "${file}" OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${NM} cannot read ${file}")
  endif()
  string(REGEX MATCHALL "(_GLOBAL__sub_I_|\\?\\?__E)[^\n]*" found "${symbols}")
  list(APPEND initialisers ${found})
endforeach()
if(initialisers)
  list(JOIN initialisers "\n  " listed)
  message(FATAL_ERROR "loading ${LIBRARY} runs:\n  ${listed}")
endif()
list(JOIN files ", " read)
message(STATUS "no static initialisers in ${read}")
