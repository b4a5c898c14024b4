# Checks that the program tells the project's version, so that the package
# and the program never tell different versions: --version prints the one
# line "tolvabsp VERSION" and nothing else, and the banner that -h prints
# holds the same number in its version line.
# Run as: cmake -DPROGRAM=<tolvabsp> -DVERSION=<version> -P check_version.cmake

execute_process(COMMAND ${PROGRAM} --version OUTPUT_VARIABLE said ERROR_VARIABLE told RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT said STREQUAL "tolvabsp ${VERSION}\n" OR NOT told STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} --version gave status ${status}, not the line 'tolvabsp ${VERSION}':\n${said}${told}")
endif()

execute_process(COMMAND ${PROGRAM} -h OUTPUT_VARIABLE said ERROR_QUIET RESULT_VARIABLE status)
string(REPLACE "." "\\." version_pattern "${VERSION}")
if(NOT status EQUAL 0 OR NOT said MATCHES "^\n\t\t\t\tTOLVA Node Builder\n\tVersion ${version_pattern} of ")
  message(FATAL_ERROR "the banner of ${PROGRAM} -h does not give version ${VERSION}:\n${said}")
endif()
