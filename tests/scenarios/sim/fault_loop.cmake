# The fault loop: plays a scenario with --fail-call 1, 2, 3, ... until a run
# reports that no call was failed. Every run must end with exit code 0: no
# crash, no hang, no handle left open or freed twice, no malformed log line,
# whichever client call fails.
#   -DCOMMAND=word|word|...  ostracl and its arguments before --fail-call
#   -DSCENARIO=file          (optional; the built-in one otherwise)
#   -DLIMIT=n                give up after n runs (default 1000)
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" command "${COMMAND}")
if(NOT DEFINED LIMIT)
  set(LIMIT 1000)
endif()
set(n 1)
while(n LESS_EQUAL LIMIT)
  execute_process(COMMAND ${command} --fail-call ${n} ${SCENARIO}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "--fail-call ${n}: exit code ${rc}\n${out}${err}")
  endif()
  if(out MATCHES "fail-call ${n}: no call failed")
    message("${out}")
    message("fault loop: ${n} runs, every call of the survey failed once")
    break()
  endif()
  if(NOT out MATCHES "fail-call ${n}: call ${n} of the surveys failed")
    message(FATAL_ERROR "--fail-call ${n}: no report of the failed call\n${out}${err}")
  endif()
  math(EXPR n "${n} + 1")
endwhile()
if(n GREATER LIMIT)
  message(FATAL_ERROR "fault loop: still failing calls after ${LIMIT} runs")
endif()
