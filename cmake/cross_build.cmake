# The cross build's build step, run by the native build (tests/windows):
#   cmake -DBINARY_DIR=<dir> -P cross_build.cmake
# Its own ninja would run a job per core plus two whatever the native
# build's -j, so it takes ORVANE_JOBS when that is set (else cmake's own
# CMAKE_BUILD_PARALLEL_LEVEL, else ninja's default).
set(_jobs "")
if(NOT "$ENV{ORVANE_JOBS}" STREQUAL "")
  set(_jobs --parallel "$ENV{ORVANE_JOBS}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BINARY_DIR}" ${_jobs} RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "the Windows cross build failed (${_result})")
endif()
