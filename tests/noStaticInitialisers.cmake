# SPDX-License-Identifier: Apache-2.0
# Fails when the library holds a static initialiser (the _GLOBAL__sub_I_ functions that GCC and
# clang make for dynamic initialisation): loading it must run none of its code.
#   cmake -DNM=... -DLIBRARY=... -P noStaticInitialisers.cmake
execute_process(COMMAND "${NM}" "${LIBRARY}" OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} cannot read ${LIBRARY}")
endif()
string(REGEX MATCHALL "_GLOBAL__sub_I_[^\n]*" initialisers "${symbols}")
if(initialisers)
  list(JOIN initialisers "\n  " listed)
  message(FATAL_ERROR "loading ${LIBRARY} runs:\n  ${listed}")
endif()
message(STATUS "no static initialisers in ${LIBRARY}")
