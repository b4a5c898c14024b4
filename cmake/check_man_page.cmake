# Checks one manual page: with every warning on, groff prints nothing for
# it, and its title line names this version of the project.
# Run as: cmake -DGROFF=<groff> -DPAGE=<page> -DVERSION=<version> -P check_man_page.cmake

if(NOT EXISTS "${GROFF}")
  message("groff not found: ${PAGE} not checked")
  return()
endif()

execute_process(COMMAND ${GROFF} -man -ww -z ${PAGE}
  RESULT_VARIABLE status OUTPUT_VARIABLE said ERROR_VARIABLE said)
if(NOT status EQUAL 0 OR NOT said STREQUAL "")
  message(FATAL_ERROR "groff -man -ww -z ${PAGE} gave status ${status}:\n${said}")
endif()

file(STRINGS ${PAGE} title REGEX "^\\.TH ")
if(NOT title MATCHES "\"tolvabsp ${VERSION}\"")
  message(FATAL_ERROR "${PAGE}: the title line '${title}' does not name tolvabsp ${VERSION}")
endif()
