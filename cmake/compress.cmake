# Compresses one file with gzip at its highest level, as a Debian package
# carries its manual pages and changelog. With gzip at hand (-n: no name and
# no time stamp in the header, so the bytes depend on the input alone);
# without it, CMake's own gzip writer, whose header holds the time.
# Run as: cmake -DIN=<file> -DOUT=<file.gz> [-DGZIP=<gzip>] -P compress.cmake

if(GZIP)
  execute_process(COMMAND ${GZIP} -9 -n -c ${IN} OUTPUT_FILE ${OUT} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${GZIP} -9 -n -c ${IN} gave status ${status}")
  endif()
else()
  file(ARCHIVE_CREATE OUTPUT ${OUT} PATHS ${IN} FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
endif()
