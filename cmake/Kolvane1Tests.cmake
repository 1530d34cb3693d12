# What every test folder needs, said once: the Python that runs the
# harnesses, how a harness starts a program of this build, and the
# environment a test runs in.

# A launcher in front of the interpreter (a version manager's shim, itself a
# script that starts others) would cost each harness start several processes:
# it is asked once which interpreter it starts, and the tests start that one.
if(NOT DEFINED CACHE{Python3_EXECUTABLE})
  find_program(KOLVANE1_PYTHON3_FOUND NAMES python3)
  if(KOLVANE1_PYTHON3_FOUND)
    execute_process(COMMAND ${KOLVANE1_PYTHON3_FOUND} -c "import sys; print(sys.executable)"
      OUTPUT_VARIABLE KOLVANE1_PYTHON3_REAL OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0 AND IS_ABSOLUTE "${KOLVANE1_PYTHON3_REAL}" AND EXISTS "${KOLVANE1_PYTHON3_REAL}")
      set(Python3_EXECUTABLE ${KOLVANE1_PYTHON3_REAL} CACHE FILEPATH "The Python the harnesses run in")
    endif()
  endif()
endif()
find_package(Python3 COMPONENTS Interpreter REQUIRED)

# KOLVANE1_EMULATOR: the words that start a program of this build (none on
# the native build), as a list; KOLVANE1_EMULATOR_TEXT: the same as one text,
# for a harness's --emulator.
set(KOLVANE1_EMULATOR "")
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(KOLVANE1_EMULATOR ${CMAKE_CROSSCOMPILING_EMULATOR})
endif()
list(JOIN KOLVANE1_EMULATOR " " KOLVANE1_EMULATOR_TEXT)

# The Windows tests run side by side, each in a Wine prefix of its own
# (cmake/wine-slot.sh): CTest hands out the slots of this resource file, one
# to a test, and never one slot to two tests at once. A slot's prefix is
# made on its first use, so unused slots cost nothing.
if(CMAKE_CROSSCOMPILING)
  # More slots than cores: most Windows tests wait on Wine and on the
  # processes they kill far more than they compute (scripts/test-all.sh runs
  # the suite as many at a time: three to a core, at most eight beyond).
  cmake_host_system_information(RESULT KOLVANE1_CORES QUERY NUMBER_OF_LOGICAL_CORES)
  math(EXPR KOLVANE1_DEFAULT_WINE_SLOTS "${KOLVANE1_CORES} * 3")
  math(EXPR KOLVANE1_MOST_WINE_SLOTS "${KOLVANE1_CORES} + 8")
  if(KOLVANE1_DEFAULT_WINE_SLOTS GREATER KOLVANE1_MOST_WINE_SLOTS)
    set(KOLVANE1_DEFAULT_WINE_SLOTS ${KOLVANE1_MOST_WINE_SLOTS})
  endif()
  set(KOLVANE1_WINE_SLOTS ${KOLVANE1_DEFAULT_WINE_SLOTS} CACHE STRING
    "How many Windows tests run side by side, each in a Wine prefix of its own")
  set(KOLVANE1_WINE_TEMPLATE ${CMAKE_BINARY_DIR}/wineprefix)
  set(slots "")
  math(EXPR last "${KOLVANE1_WINE_SLOTS} - 1")
  foreach(i RANGE ${last})
    list(APPEND slots "{\"id\": \"slot${i}\", \"slots\": 1}")
  endforeach()
  list(JOIN slots ", " slots)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/wine-slots.json
    CONTENT "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"wine\": [${slots}]}]}\n")
  # Read by ctest from the build, however it is started.
  set(CTEST_RESOURCE_SPEC_FILE ${CMAKE_BINARY_DIR}/wine-slots.json CACHE INTERNAL "")
endif()

# kolvane1_test_environment(TEST [RUNTIME DIR] [ENVIRONMENT NAME=VALUE...])
#
# Under Wine: a slot of its own, and quiet Wine. Natively: RUNTIME, when
# given, as the platform layer's runtime folder (its lock files), so that
# tests that each make a presence or a log lock run side by side.
function(kolvane1_test_environment test)
  cmake_parse_arguments(E "" "RUNTIME" "ENVIRONMENT" ${ARGN})
  set(environment ${E_ENVIRONMENT})
  if(CMAKE_CROSSCOMPILING)
    list(APPEND environment WINEDEBUG=-all WINEPREFIX=${KOLVANE1_WINE_TEMPLATE}
      KOLVANE1_WINE_TEMPLATE=${KOLVANE1_WINE_TEMPLATE}
      KOLVANE1_WINE_SLOTS=${CMAKE_BINARY_DIR}/wine-slots)
    set_tests_properties(${test} PROPERTIES RESOURCE_GROUPS wine:1)
  elseif(E_RUNTIME)
    list(APPEND environment KOLVANE1_RUNTIME_DIR=${E_RUNTIME})
  endif()
  if(environment)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT ${environment})
  endif()
endfunction()
