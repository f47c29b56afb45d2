# Runs a test program under exploration for SEEDS seeds from FIRST (the
# fixture reads VXA_EXPLORE_SEED, VXA_EXPLORE_STRATEGY and, for PCT,
# VXA_EXPLORE_HORIZON).
#   EXPECT=pass: every seed must pass; a failing one is printed with the
#                command that replays it.
#   EXPECT=fail: a planted fault; some seed must fail, and that seed must
#                fail again on each of REPLAYS replays.
# cmake -DPROGRAM=... -DFILTER=... -DSEEDS=N [-DFIRST=1] [-DSTRATEGY=random|pct]
#       [-DHORIZON=H] -DEXPECT=pass|fail [-DREPLAYS=10] -P seeds.cmake
if(NOT DEFINED FIRST)
  set(FIRST 1)
endif()
if(NOT DEFINED STRATEGY)
  set(STRATEGY random)
endif()
if(NOT DEFINED REPLAYS)
  set(REPLAYS 10)
endif()
math(EXPR last "${FIRST} + ${SEEDS} - 1")
set(environment VXA_EXPLORE_STRATEGY=${STRATEGY})
if(DEFINED HORIZON)
  list(APPEND environment VXA_EXPLORE_HORIZON=${HORIZON})
endif()
string(REPLACE ";" " " environment_text "${environment}")

function(run_seed seed result_var output_var)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env VXA_EXPLORE_SEED=${seed} ${environment}
            ${PROGRAM} --gtest_filter=${FILTER} --gtest_brief=1
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${result_var} ${result} PARENT_SCOPE)
  set(${output_var} "${output}" PARENT_SCOPE)
endfunction()

set(replay "VXA_EXPLORE_SEED=@SEED@ ${environment_text} ${PROGRAM} --gtest_filter=${FILTER}")
foreach(seed RANGE ${FIRST} ${last})
  run_seed(${seed} result output)
  if(EXPECT STREQUAL "pass")
    if(NOT result EQUAL 0)
      string(REPLACE "@SEED@" "${seed}" command "${replay}")
      message(FATAL_ERROR "${output}\nseed ${seed} (${STRATEGY}) fails; replay: ${command}")
    endif()
    continue()
  endif()
  if(result EQUAL 0)
    continue()
  endif()
  math(EXPR tried "${seed} - ${FIRST} + 1")
  string(REPLACE "@SEED@" "${seed}" command "${replay}")
  message(STATUS "planted fault found at seed ${seed} (${STRATEGY}), after ${tried} seeds; replay: ${command}")
  foreach(replay_run RANGE 1 ${REPLAYS})
    run_seed(${seed} again again_output)
    if(again EQUAL 0)
      message(FATAL_ERROR "seed ${seed} failed once but passed on replay ${replay_run}: the run is not determined by its seed")
    endif()
  endforeach()
  message(STATUS "seed ${seed} failed again on each of ${REPLAYS} replays")
  return()
endforeach()
if(EXPECT STREQUAL "pass")
  message(STATUS "${SEEDS} seeds from ${FIRST} (${STRATEGY}) passed")
else()
  message(FATAL_ERROR "the planted fault was not found in ${SEEDS} seeds from ${FIRST} (${STRATEGY})")
endif()
