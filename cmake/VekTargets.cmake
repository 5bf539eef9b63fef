# Helpers shared by every folder's CMakeLists.txt.

# Adds every direct sub-folder of the current folder that has a CMakeLists.txt.
function(vek_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# vek_library(NAME SOURCES ... [DEPS ...] [SHARED])
# A static library (position independent) whose headers are included from the repository root,
# e.g. #include "protocol/packet.hpp".
function(vek_library name)
  cmake_parse_arguments(ARG "SHARED" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SHARED)
    add_library(${name} SHARED ${ARG_SOURCES})
  elseif(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
  else()
    add_library(${name} INTERFACE)
  endif()
  if(ARG_SOURCES)
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# vek_e2e_cases(NAME LABELS ... TIMEOUT s)
# One CTest test per case of the GoogleTest program NAME (NAME.Suite.Case; a parameterised case
# NAME.Instance/Suite.Case/Param), listed with --gtest_list_tests when ctest starts and the program is
# newer than its last list, so the build does no extra work. The properties are set on every case
# by a script of its own, as the discovery's own property passing splits a list of labels.
include(GoogleTest)
function(vek_e2e_cases name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS" ${ARGN})
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES TEST_LIST ${name}_CASES)
  # No COST: ctest takes a test's timing from its cost data (tests/ctest-costs.txt, which
  # scripts/test copies into a clean build directory) only when the test sets none, and the
  # longest cases must start first.
  # Each holds one "e2e" slot of the resource spec that scripts/test passes, which caps how many
  # run at once below the number of cores.
  set(properties "LABELS \"${ARG_LABELS}\" TIMEOUT ${ARG_TIMEOUT} RESOURCE_GROUPS e2e:1")
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_case_properties.cmake)
  file(WRITE ${file} "foreach(case IN LISTS ${name}_CASES)\n  set_tests_properties(\"\${case}\" PROPERTIES ${properties})\nendforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# vek_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
# A GoogleTest program; the label defaults to "unit". A unit program is one CTest test. An e2e
# program is one CTest test per case, named NAME.Suite.Case (see vek_e2e_cases), so its cases run
# side by side. Tests labelled x11 run on an X server of their own (scripts/on-private-display), so
# they too run side by side.
# Each test or case counts one processor for `ctest -j`: an e2e case's server and two games use
# about 0.7 of a core under the sanitizers, and must keep their frame rate.
# A unit program named in VEK_SHARDED_TESTS (the ThreadSanitizer build names its slow ones) is four
# CTest tests, NAME.shard0-3, each running a quarter of its cases (GoogleTest's sharding) side by side.
# Tests find the built programs through VEK_BIN_DIR and fixtures through VEK_SOURCE_DIR. Every
# program links the shared end-to-end helpers (tests/e2e/session); only what it uses is taken.
# In the Debug (sanitizer) builds a test's own sources compile with VEK_TEST_OPT (-O0): the code
# under test is in the libraries at the configuration's level, and a test unit (GoogleTest bodies,
# JSON instantiations) compiles in about half the time of -O1.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(VEK_TEST_OPT "-O0" CACHE STRING "Extra compile options of the test programs' own sources")
else()
  set(VEK_TEST_OPT "" CACHE STRING "Extra compile options of the test programs' own sources")
endif()
set(VEK_SHARDED_TESTS "" CACHE STRING "Unit programs run as four CTest tests each, one per GoogleTest shard")
function(vek_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} vek_e2e_support GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads)
  if(VEK_TEST_OPT)
    target_compile_options(${name} PRIVATE ${VEK_TEST_OPT})
  endif()
  target_compile_definitions(${name} PRIVATE
    VEK_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}" VEK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  # vek_unit_tests builds every program labelled unit (the release unit tests: tests/README.md).
  if("unit" IN_LIST ARG_LABELS)
    if(NOT TARGET vek_unit_tests)
      add_custom_target(vek_unit_tests)
    endif()
    add_dependencies(vek_unit_tests ${name})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # A test on the X display gets a server of its own, with its own focus and pointer, through the
  # launcher (CMake before 3.28 runs tests and lists cases through CROSSCOMPILING_EMULATOR, later
  # ones through TEST_LAUNCHER).
  if("x11" IN_LIST ARG_LABELS)
    set(launcher ${PROJECT_SOURCE_DIR}/scripts/on-private-display)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${launcher} TEST_LAUNCHER ${launcher})
  endif()
  if("e2e" IN_LIST ARG_LABELS)
    vek_e2e_cases(${name} LABELS ${ARG_LABELS} TIMEOUT ${ARG_TIMEOUT})
  elseif(name IN_LIST VEK_SHARDED_TESTS)
    foreach(shard RANGE 3)
      add_test(NAME ${name}.shard${shard} COMMAND ${name})
      set_tests_properties(${name}.shard${shard} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
        ENVIRONMENT "GTEST_TOTAL_SHARDS=4;GTEST_SHARD_INDEX=${shard}")
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  endif()
endfunction()

# vek_fuzzer(NAME SOURCES ... [DEPS ...] [SECONDS n])
# A libFuzzer target, built only with clang and VEK_FUZZ=ON, run as a CTest test labelled "fuzz".
# The fuzz configuration builds only the umbrella target vek_fuzzers.
# VEK_FUZZ_SECONDS (environment) overrides the run time, so CI can keep it short.
function(vek_fuzzer name)
  cmake_parse_arguments(ARG "" "SECONDS" "SOURCES;DEPS" ${ARGN})
  if(NOT VEK_FUZZ OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 60)
  endif()
  if(NOT TARGET vek_fuzzers)
    add_custom_target(vek_fuzzers)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  add_dependencies(vek_fuzzers ${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz VEK_FUZZ_TARGET ON)
  # Inputs kept in the source tree (NAME-seeds beside the target's CMakeLists.txt) are read with the
  # corpus; new units go to the corpus only.
  set(seeds "")
  if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${name}-seeds)
    set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/${name}-seeds)
  endif()
  add_test(NAME ${name}
    COMMAND sh -c "exec \"$0\" -max_total_time=\${VEK_FUZZ_SECONDS:-${ARG_SECONDS}} -print_final_stats=0 \"$@\""
            $<TARGET_FILE:${name}> ${CMAKE_BINARY_DIR}/fuzz/${name}-corpus ${seeds})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz/${name}-corpus)
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

# vek_bench(NAME SOURCES ... [DEPS ...]): a Google Benchmark program in bin/bench.
function(vek_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT TARGET benchmark::benchmark)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    VEK_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}" VEK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
