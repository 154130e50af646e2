# The example project (app/example): a project of its own that includes the
# speech-activity project with add_subdirectory, links vad_client and runs
# the README's example on the bundled recording. Configures it, builds only
# its program, checks that none of the project's tests, tools or benchmarks
# were configured, runs it from the project root and checks its segment.
# The example's build takes the project's objects from the project's own
# build tree where that has them (reuse_objects.sh), so that the test costs
# seconds instead of a second build of the libraries.
#   -DSOURCE_DIR= -DBUILD_DIR= (the project's build tree) -DWORK_DIR=
#   -DGENERATOR= -DBUILD_TYPE= -DC_COMPILER= -DCXX_COMPILER= -DLAUNCHER=
cmake_minimum_required(VERSION 3.25)

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

# The README's example is a part of the example program, word for word.
file(READ ${SOURCE_DIR}/README.md readme)
file(READ ${SOURCE_DIR}/app/example/vad_example.cpp program)
string(FIND "${readme}" "## Encoder API" api)
string(SUBSTRING "${readme}" ${api} -1 readme)
string(FIND "${readme}" "```cpp\n" open)
if(open LESS 0)
  message(FATAL_ERROR "README.md: no C++ example in the encoder API section")
endif()
math(EXPR open "${open} + 7")
string(SUBSTRING "${readme}" ${open} -1 readme)
string(FIND "${readme}" "```" close)
string(SUBSTRING "${readme}" 0 ${close} example)
string(FIND "${program}" "${example}" at)
if(at LESS 0)
  message(FATAL_ERROR "README.md's example is not a part of app/example/vad_example.cpp:\n${example}")
endif()

set(objects ${WORK_DIR}/oruvad)
# A fresh build every run: the copied objects carry no header dependencies,
# so objects kept from an earlier run could be older than the project's.
file(REMOVE_RECURSE ${WORK_DIR})
run_step("configuring the example project"
  ${CMAKE_COMMAND} -S ${SOURCE_DIR}/app/example -B ${WORK_DIR} -G ${GENERATOR}
  -DORUVAD_DIR=${SOURCE_DIR} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
  -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  -DCMAKE_C_COMPILER_LAUNCHER=${LAUNCHER} -DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER})
foreach(extra tests tools bench)
  if(EXISTS ${objects}/${extra})
    message(FATAL_ERROR "the project's ${extra} were configured by a project that did not ask for them")
  endif()
endforeach()
cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
run_step("building vad_example"
  ${CMAKE_COMMAND} -E env ORU_REUSE_FROM=${BUILD_DIR} ORU_REUSE_TO=${objects}
  ${CMAKE_COMMAND} --build ${WORK_DIR} --target vad_example -j ${jobs})

execute_process(COMMAND ${WORK_DIR}/vad_example testsrc/sa1.wav WORKING_DIRECTORY ${SOURCE_DIR}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "vad_example exited with ${rc}:\n${out}\n${err}")
endif()
if(NOT out MATCHES "\nsegment 1: 780-4470 ms\n" OR out MATCHES "\nsegment 2:")
  string(REGEX MATCHALL "segment [0-9]+: [^\n]*" found "${out}")
  message(FATAL_ERROR "vad_example found ${found}, expected one segment 780-4470 ms")
endif()
message(STATUS "vad_example: segment 1: 780-4470 ms")
