# Plays one row of a table of cases (checker/messages.json) and checks what
# ostracl said: its exit code and texts that must appear in its output, in
# the order given.
#   -DTABLE=file -DROW=n      the table and the row
#   -DCOMMAND=word|word|...   how to run ostracl ("|" between words)
#   -DPLUGIN=file             the check plug-in, for rows with "plugin": "MODE"
#   -DWORK=dir                the row's working folder; its scenario is WORK.json
# A row: {"name", "scenario": {...} | "text": "...", "args": [...],
# "plugin": "MODE", "rc": n, "says": ["...", ...]}; @FILE@ in a text stands
# for the row's scenario file. Without a scenario ostracl plays the built-in
# one. A row with rc 2 must leave WORK unmade.
cmake_minimum_required(VERSION 3.25)
file(READ ${TABLE} table)
string(JSON name GET "${table}" ${ROW} name)
string(JSON rc_wanted GET "${table}" ${ROW} rc)

string(REPLACE "|" ";" command "${COMMAND}")
list(APPEND command --workdir ${WORK})
string(JSON plugin ERROR_VARIABLE no_plugin GET "${table}" ${ROW} plugin)
if(NOT no_plugin)
  list(APPEND command --extension ${PLUGIN})
endif()
string(JSON nargs ERROR_VARIABLE no_args LENGTH "${table}" ${ROW} args)
if(NOT no_args AND nargs GREATER 0)
  math(EXPR last "${nargs} - 1")
  foreach(i RANGE ${last})
    string(JSON arg GET "${table}" ${ROW} args ${i})
    list(APPEND command "${arg}")
  endforeach()
endif()

set(scenario_file ${WORK}.json)
string(JSON scenario ERROR_VARIABLE no_scenario GET "${table}" ${ROW} scenario)
if(no_scenario)
  string(JSON scenario ERROR_VARIABLE no_scenario GET "${table}" ${ROW} text)
endif()
if(NOT no_scenario)
  if(NOT no_plugin)
    string(REPLACE "@MODE@" "${plugin}" scenario "${scenario}")
  endif()
  file(WRITE ${scenario_file} "${scenario}")
  list(APPEND command ${scenario_file})
endif()

file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${command} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(all "${out}${err}")
message("${all}")

set(failed "")
if(NOT "${rc}" STREQUAL "${rc_wanted}")
  string(APPEND failed "${name}: exit code ${rc}, expected ${rc_wanted}\n")
endif()
string(JSON nsays LENGTH "${table}" ${ROW} says)
set(rest "${all}")
math(EXPR last "${nsays} - 1")
foreach(i RANGE ${last})
  string(JSON want GET "${table}" ${ROW} says ${i})
  string(REPLACE "@FILE@" "${scenario_file}" want "${want}")
  string(FIND "${rest}" "${want}" at)
  if(at EQUAL -1)
    string(APPEND failed "${name}: the output lacks, at this point: ${want}\n")
  else()
    string(LENGTH "${want}" length)
    math(EXPR at "${at} + ${length}")
    string(SUBSTRING "${rest}" ${at} -1 rest)
  endif()
endforeach()
if(rc_wanted EQUAL 2 AND EXISTS ${WORK})
  string(APPEND failed "${name}: ${WORK} was made, though the run was refused\n")
endif()
if(failed)
  message(FATAL_ERROR "${failed}")
endif()
