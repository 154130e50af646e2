# oru_add_library(name DIRS dir... [DEPS target...])
# Collects *.c/*.cpp below each folder (recursively) and makes every inc/ or
# include/ folder below it a public include directory. The folders are
# relative to the project's own root, also when another project includes it
# with add_subdirectory. A target whose folders
# hold no sources yet becomes an INTERFACE library so that dependants link.
function(oru_add_library name)
  cmake_parse_arguments(A "" "" "DIRS;DEPS" ${ARGN})
  set(srcs "")
  set(incs "")
  foreach(d IN LISTS A_DIRS)
    set(root ${PROJECT_SOURCE_DIR}/${d})
    if(EXISTS ${root})
      file(GLOB_RECURSE s CONFIGURE_DEPENDS ${root}/*.cpp ${root}/*.c)
      list(APPEND srcs ${s})
      file(GLOB_RECURSE hdrs CONFIGURE_DEPENDS ${root}/*.h ${root}/*.hpp)
      foreach(h IN LISTS hdrs)
        get_filename_component(hd ${h} DIRECTORY)
        get_filename_component(hn ${hd} NAME)
        if(hn STREQUAL "inc" OR hn STREQUAL "include")
          list(APPEND incs ${hd})
        endif()
      endforeach()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES incs)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${incs})
    if(A_DEPS)
      target_link_libraries(${name} PUBLIC ${A_DEPS})
    endif()
  else()
    add_library(${name} INTERFACE)
    if(incs)
      target_include_directories(${name} INTERFACE ${incs})
    endif()
    if(A_DEPS)
      target_link_libraries(${name} INTERFACE ${A_DEPS})
    endif()
  endif()
endfunction()

include(GoogleTest)

# ORU_TESTS_PER_PROGRAM: ctest runs each test program once, all its tests in one
# process, rather than one process per test. Sanitizer builds default to it: a
# sanitized process costs a fraction of a second to start, which over a
# thousand tests is most of the run.
if(ORU_SANITIZE STREQUAL "")
  set(ORU_TESTS_PER_PROGRAM_DEFAULT OFF)
else()
  set(ORU_TESTS_PER_PROGRAM_DEFAULT ON)
endif()
option(ORU_TESTS_PER_PROGRAM "One ctest entry per test program instead of per test"
       ${ORU_TESTS_PER_PROGRAM_DEFAULT})

# ORU_TEST_UNITY_BATCH: a test program's files compile as unity sources, this
# many to a batch (0: each file alone). Test files spend most of their compile
# time in the same GoogleTest and project headers; a batch parses them once.
set(ORU_TEST_UNITY_BATCH 8 CACHE STRING "Test files per unity batch (0: no unity build)")

# ORU_CAPTURE_MODELS: test programs that link oru_runtime also link the model
# capture of tests/tools/capture (oru_init wrapped): run with ORU_CAPTURE_DIR
# set, they write every model they initialise there. For before/after runs of
# the models of the tests; off in every other build.
# The programs so linked are listed in capture_programs.txt of the build
# folder, one "BINARY_DIR PROGRAM" line each.
option(ORU_CAPTURE_MODELS "Link test programs with oru_init wrapped to capture their models" OFF)
file(REMOVE ${CMAKE_BINARY_DIR}/capture_programs.txt)

# oru_add_gtest(name DIRS dir... LIBS target... [THREADS] [PLAIN] [NO_UNITY file...] [ENV var=value...]
#               [TSAN_SKIP pattern...])
# One test executable per test folder; every *.cpp below the folders is part of it.
# THREADS labels its tests "threads" (others "unit"): the ThreadSanitizer build runs
# exactly those (less TSAN_SKIP's). PLAIN: the program also runs in the test script's plain run (it
# checks the programs or the bundled models as users build and run them); in a
# plain build its tests carry the label "plain" instead. NO_UNITY names files
# (relative to the folder) that compile alone, outside the unity batches: their
# file-local names clash with another file's.
# ENV sets environment variables for the program's tests.
# TSAN_SKIP names tests (GoogleTest filter patterns) that the ThreadSanitizer
# run leaves out: large tables of layer forms whose only threads are the
# driver's and the cores' job hand-off, which every other test of the program
# takes as well. They run in every other build.
function(oru_add_gtest name)
  cmake_parse_arguments(A "THREADS;PLAIN" "" "DIRS;LIBS;NO_UNITY;ENV;TSAN_SKIP" ${ARGN})
  set(srcs "")
  foreach(d IN LISTS A_DIRS)
    file(GLOB_RECURSE s CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND srcs ${s})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  if(ORU_CAPTURE_MODELS AND "oru_runtime" IN_LIST A_LIBS)
    target_link_libraries(${name} PRIVATE oru_capture_models)
    target_link_options(${name} PRIVATE -Wl,--wrap=_Z8oru_initPP11oruh_slot_tP17oru_memory_info_tj)
    file(APPEND ${CMAKE_BINARY_DIR}/capture_programs.txt "${CMAKE_CURRENT_BINARY_DIR} ${name}\n")
  endif()
  if(ORU_TEST_UNITY_BATCH GREATER 0)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ORU_TEST_UNITY_BATCH})
    # GCC takes a test file that a batch includes for a header, and warns that
    # a test derived from the file's anonymous-namespace fixture would break
    # the one-definition rule if two files included it. Each file enters
    # exactly one batch, once.
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    foreach(f IN LISTS A_NO_UNITY)
      set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endforeach()
  endif()
  # Test code compiles at -O1, or -O0 in the sanitizer builds (the libraries
  # under test keep the build's level): the template-heavy test files build in
  # a half, under the sanitizers in a third, of the time.
  if(ORU_SANITIZE STREQUAL "")
    target_compile_options(${name} PRIVATE -O1)
  else()
    target_compile_options(${name} PRIVATE -O0)
  endif()
  # One label per test: discovered tests take a single-valued LABELS property.
  set(label unit)
  if(A_THREADS)
    set(label threads)
    add_dependencies(oru_thread_tests ${name})
  endif()
  add_dependencies(oru_tests ${name})
  if(A_PLAIN AND ORU_SANITIZE STREQUAL "")
    set(label plain)
    add_dependencies(oru_plain_tests ${name})
  endif()
  set(args "")
  set(discover_filter "")
  if(A_TSAN_SKIP AND ORU_SANITIZE STREQUAL "thread")
    list(JOIN A_TSAN_SKIP ":" skip)
    set(args "--gtest_filter=-${skip}")
    set(discover_filter TEST_FILTER "-${skip}")
  endif()
  if(ORU_TESTS_PER_PROGRAM)
    # The whole program is one ctest entry: its tests run in one process. A
    # failing test still fails the entry, and the program's output (shown on
    # failure) names it in its closing list, or in the last "[ RUN      ]" line
    # and the sanitizer's stack when the process stops inside a test.
    add_test(NAME ${name} COMMAND ${name} ${args} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${name} PROPERTIES LABELS ${label})
    if(A_ENV)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${A_ENV}")
    endif()
  else()
    set(props LABELS ${label})
    if(A_ENV)
      list(APPEND props ENVIRONMENT "${A_ENV}")
    endif()
    gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} ${discover_filter}
                         DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endif()
endfunction()

# Adds every folder below `root` that has its own CMakeLists.txt.
function(oru_add_subfolders root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l IN LISTS lists)
    get_filename_component(d ${l} DIRECTORY)
    add_subdirectory(${d})
  endforeach()
endfunction()
