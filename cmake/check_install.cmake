# Installs the build into a scratch prefix and checks that exactly the
# promised files arrive there, and that the installed tool builds the sample
# level to a separate output which the installed validator then passes.
# Run as: cmake -DBUILD_DIR=<build> -DPREFIX=<scratch> -DBINDIR=<bin> -DMANDIR=<man>
#         -DDOCDIR=<doc> -DSAMPLE=<sample.wad> -P check_install.cmake

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  RESULT_VARIABLE status OUTPUT_VARIABLE said ERROR_VARIABLE said)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install ${BUILD_DIR} gave status ${status}:\n${said}")
endif()

set(expected
  ${BINDIR}/tolvabsp
  ${BINDIR}/tolvabsp-check
  ${MANDIR}/man1/tolvabsp.1.gz
  ${MANDIR}/man1/tolvabsp-check.1.gz
  ${DOCDIR}/LICENSE
  ${DOCDIR}/copyright
  ${DOCDIR}/changelog.gz)
file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE ${PREFIX} ${PREFIX}/*)
list(SORT expected)
list(SORT found)
if(NOT found STREQUAL expected)
  string(REPLACE ";" "\n  " found_lines "${found}")
  string(REPLACE ";" "\n  " expected_lines "${expected}")
  message(FATAL_ERROR "installed:\n  ${found_lines}\nexpected:\n  ${expected_lines}")
endif()

set(built ${PREFIX}/sample.wad)
execute_process(COMMAND ${PREFIX}/${BINDIR}/tolvabsp ${SAMPLE} ${built}
  RESULT_VARIABLE status OUTPUT_VARIABLE said ERROR_VARIABLE said)
if(NOT status EQUAL 0 OR NOT EXISTS ${built})
  message(FATAL_ERROR "the installed tolvabsp gave status ${status} on ${SAMPLE}:\n${said}")
endif()
execute_process(COMMAND ${PREFIX}/${BINDIR}/tolvabsp-check ${built}
  RESULT_VARIABLE status OUTPUT_VARIABLE said ERROR_VARIABLE said)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the installed tolvabsp-check gave status ${status} on the built sample:\n${said}")
endif()
file(REMOVE_RECURSE ${PREFIX})
