# Writes the manual page PAGE as plain text to OUT with GROFF: no escape
# sequences and no overstriking, so that any editor shows it as it is.
execute_process(COMMAND ${GROFF} -man -Tascii -P-cbou ${PAGE} OUTPUT_FILE ${OUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "groff could not write ${PAGE} as text (status ${status})")
endif()
