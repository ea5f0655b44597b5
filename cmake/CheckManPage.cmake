# SPDX-License-Identifier: MIT
# cmake -D GROFF=<groff> -D PAGE=<page> -P CheckManPage.cmake
# Formats a man page with every warning on; fails on any warning or error.
execute_process(COMMAND ${GROFF} -man -ww -z -rCHECKSTYLE=3 ${PAGE}
  RESULT_VARIABLE result ERROR_VARIABLE warnings OUTPUT_VARIABLE output)
if(NOT result EQUAL 0 OR NOT warnings STREQUAL "" OR NOT output STREQUAL "")
  message(FATAL_ERROR "${PAGE}: groff says:\n${warnings}${output}")
endif()
