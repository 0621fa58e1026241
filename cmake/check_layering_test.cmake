cmake_minimum_required(VERSION 3.25)
# The layering check against a small map of its own: a file that includes only what its library reaches
# passes; an include upward, one into a folder of the layers that its library does not depend on, and one
# of an agent folder that is no library each fail, with the file and the header named; headers outside the
# layers are not checked. Run with WORK, a scratch directory.

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(check ${CMAKE_CURRENT_LIST_DIR}/check_layering.cmake)

# base <- service <- support <- bench, each in a folder of its own.
file(WRITE ${WORK}/base.cpp "#include <string>\n#include \"agent/base/text.hpp\"\n")
file(WRITE ${WORK}/service.cpp "#include \"agent/base/text.hpp\"\n#include \"launcher/sha256.hpp\"\n")
file(WRITE ${WORK}/support.cpp "#include \"devservice/dev_service.hpp\"\n#include \"agent/base/files.hpp\"\n")
file(WRITE ${WORK}/bench.cpp "#include \"tests/support/temp_dir.hpp\"\n#include \"agent/base/text.hpp\"\n")
# Upward, sideways into a folder not depended on, and into an agent folder that is no library.
file(WRITE ${WORK}/upward.cpp "#include \"devservice/dev_service.hpp\"\n")
file(WRITE ${WORK}/sideways.cpp "#include \"bench/bench_main.hpp\"\n")
file(WRITE ${WORK}/nowhere.cpp "#include \"agent/nowhere/thing.hpp\"\n")

function(run_check name map expected_result)
  file(WRITE ${WORK}/${name}.map "${map}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DMAP=${WORK}/${name}.map -DSTAMP=${WORK}/${name}.stamp -P ${check}
                  RESULT_VARIABLE result ERROR_VARIABLE output)
  if(expected_result EQUAL 0 AND NOT result EQUAL 0)
    message(FATAL_ERROR "${name}: the check failed on a clean map:\n${output}")
  endif()
  if(NOT expected_result EQUAL 0 AND result EQUAL 0)
    message(FATAL_ERROR "${name}: the check passed a map with faults")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

set(layers "base|agent/base||${WORK}/base.cpp\nservice|devservice|base|${WORK}/service.cpp\n")
string(APPEND layers "support|tests/support|service|${WORK}/support.cpp\nbench|bench|support|${WORK}/bench.cpp\n")
run_check(clean "${layers}" 0)
if(NOT EXISTS ${WORK}/clean.stamp)
  message(FATAL_ERROR "clean: no stamp after a clean check")
endif()

set(faulty "${layers}")
string(APPEND faulty "low|agent/low|base|${WORK}/upward.cpp,${WORK}/sideways.cpp,${WORK}/nowhere.cpp\n")
run_check(faulty "${faulty}" 1)
foreach(expected
    "upward.cpp: #include \"devservice/dev_service.hpp\" belongs to service, which low does not depend on"
    "sideways.cpp: #include \"bench/bench_main.hpp\" belongs to bench, which low does not depend on"
    "nowhere.cpp: #include \"agent/nowhere/thing.hpp\" is in no agent library")
  string(FIND "${output}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "faulty: the report lacks \"${expected}\":\n${output}")
  endif()
endforeach()
string(FIND "${output}" "service.cpp" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "faulty: a clean file was reported:\n${output}")
endif()
