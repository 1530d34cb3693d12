# Plays a scenario with a copy of the host program under another name.
#
#   cmake -DBIN=<folder of ostracl and its libraries> -DHOST=<ostracl file name>
#         -DNAME=<name of the copy> -DSCENARIO=<file> -DWORK=<folder>
#         [-DEMULATOR=wine] -P image_name.cmake
#
# The copy lives in a folder of its own beside copies of the client library
# and the extension, so it loads them as the original does.
foreach(var BIN HOST NAME SCENARIO WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "image_name.cmake: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/bin)
file(GLOB libraries ${BIN}/*.so ${BIN}/*.dll)
file(COPY ${libraries} DESTINATION ${WORK}/bin)
file(COPY_FILE ${BIN}/${HOST} ${WORK}/bin/${NAME})
file(CHMOD ${WORK}/bin/${NAME} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

set(command ${WORK}/bin/${NAME} --quiet --workdir ${WORK}/play ${SCENARIO})
if(EMULATOR)
  list(PREPEND command ${EMULATOR})
endif()
execute_process(COMMAND ${command} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NAME} played ${SCENARIO}: exit ${rc}\n${out}${err}")
endif()
message(STATUS "${NAME}: every expectation of ${SCENARIO} met")
