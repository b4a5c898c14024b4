# Checks that the program's banner prints the project's version, so that the
# package and the program never tell different versions. The banner comes
# first on every run; a run without arguments prints it and the usage text.
# Run as: cmake -DPROGRAM=<tolvabsp> -DVERSION=<version> -P check_version.cmake

execute_process(COMMAND ${PROGRAM} OUTPUT_VARIABLE said ERROR_QUIET RESULT_VARIABLE status)
string(REPLACE "." "\\." version_pattern "${VERSION}")
if(NOT said MATCHES "\n\tVersion ${version_pattern} of ")
  message(FATAL_ERROR "the banner of ${PROGRAM} does not give version ${VERSION}:\n${said}")
endif()
