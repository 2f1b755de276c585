# Runs COMMAND (a list: the program and its arguments) and writes its standard
# output to OUTPUT; a failing command fails the build and leaves no OUTPUT.
execute_process(COMMAND ${COMMAND} OUTPUT_FILE ${OUTPUT}.part RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.part)
  message(FATAL_ERROR "${COMMAND} failed: ${status}")
endif()
file(RENAME ${OUTPUT}.part ${OUTPUT})
