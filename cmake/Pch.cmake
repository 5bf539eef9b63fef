# Precompiled headers. Most of a unit's compile time is spent parsing the standard library (and, in
# tests, GoogleTest and the JSON library), so those are parsed once per build and reused by every
# target. The compiler only accepts a header precompiled with the same code model and optimisation
# level, so there are three holders: position-independent code for libraries, executables, and
# tests. Targets with C sources or options of their own keep compiling without. With clang the
# header also carries the standard, GoogleTest and JSON template instantiations it needs, so a unit
# does not instantiate them again (CMake's default for clang precompiled headers).
#   -DVEK_PCH=OFF builds without (e.g. to check that every file includes what it uses).

option(VEK_PCH "Reuse precompiled standard, GoogleTest and JSON headers (GCC or clang)" ON)

# The compiler refuses a precompiled header when a macro defined on the command line differs. SDL's
# flags define _REENTRANT (what -pthread defines too; every program here is threaded): everyone
# defines it.
if(VEK_PCH AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_definitions(_REENTRANT)
endif()

set(VEK_PCH_STD
  <algorithm> <array> <atomic> <chrono> <cmath> <cstdint> <cstdio> <cstdlib> <cstring> <deque>
  <filesystem> <fstream> <functional> <iomanip> <iostream> <limits> <map> <memory> <mutex>
  <optional> <set> <span> <sstream> <string> <string_view> <thread> <unordered_map>
  <unordered_set> <utility> <variant> <vector>)
set(VEK_PCH_TEST ${VEK_PCH_STD} <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>)

# The mod library's own options (vek_mod_code_options): hidden symbols, no interposition. Its
# targets reuse a holder built with the same.
set(VEK_MOD_CODE_OPTIONS -fno-semantic-interposition)
function(vek_mod_code_options target)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${target} PRIVATE ${VEK_MOD_CODE_OPTIONS})
endfunction()

function(vek_pch_holders)
  set(dir ${CMAKE_BINARY_DIR}/pch)
  # Written once: rewriting them at every configure would rebuild the holders every time.
  if(NOT EXISTS ${dir}/main.cpp)
    file(WRITE ${dir}/empty.cpp "")
    file(WRITE ${dir}/main.cpp "int main() { return 0; }\n")
  endif()
  add_library(vek_pch_lib STATIC ${dir}/empty.cpp)
  target_precompile_headers(vek_pch_lib PRIVATE ${VEK_PCH_STD})
  add_library(vek_pch_mod STATIC ${dir}/empty.cpp)
  target_precompile_headers(vek_pch_mod PRIVATE ${VEK_PCH_STD})
  vek_mod_code_options(vek_pch_mod)
  add_executable(vek_pch_exe ${dir}/main.cpp)
  target_precompile_headers(vek_pch_exe PRIVATE ${VEK_PCH_STD})
  add_executable(vek_pch_test ${dir}/main.cpp)
  target_link_libraries(vek_pch_test PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
  target_precompile_headers(vek_pch_test PRIVATE ${VEK_PCH_TEST})
  if(VEK_TEST_OPT)
    target_compile_options(vek_pch_test PRIVATE ${VEK_TEST_OPT})
  endif()
  # clang stamps a header's modification time into it, which keeps ccache from reusing it.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    foreach(h vek_pch_lib vek_pch_mod vek_pch_exe vek_pch_test)
      target_compile_options(${h} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
    endforeach()
  endif()
endfunction()

# Every target below `dir`, recursively.
function(vek_pch_collect dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    vek_pch_collect(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Called once at the end of the top-level CMakeLists.txt, after every target exists.
function(vek_apply_pch)
  if(NOT VEK_PCH OR NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    return()
  endif()
  vek_pch_holders()
  vek_pch_collect(${PROJECT_SOURCE_DIR} targets)
  # Every target starts with the project's options; one that adds its own is left alone.
  get_property(base_options DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY COMPILE_OPTIONS)
  foreach(t ${targets})
    if(t MATCHES "^vek_pch_")
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    get_target_property(options ${t} COMPILE_OPTIONS)
    # The test programs' own options (vek_test) are those of the test holder too.
    if(VEK_TEST_OPT AND type STREQUAL "EXECUTABLE")
      get_target_property(libs ${t} LINK_LIBRARIES)
      if("GTest::gtest" IN_LIST libs)
        list(REMOVE_ITEM options ${VEK_TEST_OPT})
        if(NOT options)
          set(options "${base_options}")
        endif()
      endif()
    endif()
    set(holder vek_pch_lib)
    set(mod_options ${base_options} ${VEK_MOD_CODE_OPTIONS})
    if("${options}" STREQUAL "${mod_options}" AND NOT type STREQUAL "EXECUTABLE")
      set(holder vek_pch_mod)
      set(options "${base_options}")
    endif()
    set(c_sources ${sources})
    list(FILTER c_sources INCLUDE REGEX "\\.c$")
    if(c_sources OR NOT "${options}" STREQUAL "${base_options}")
      continue()
    endif()
    # A source with options of its own (e.g. -O3) cannot use a header built without them.
    foreach(s ${sources})
      get_source_file_property(own ${s} TARGET_DIRECTORY ${t} COMPILE_OPTIONS)
      if(own)
        set_source_files_properties(${s} TARGET_DIRECTORY ${t} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
    if(type STREQUAL "EXECUTABLE")
      get_target_property(libs ${t} LINK_LIBRARIES)
      if("GTest::gtest" IN_LIST libs)
        target_precompile_headers(${t} REUSE_FROM vek_pch_test)
      else()
        target_precompile_headers(${t} REUSE_FROM vek_pch_exe)
      endif()
    else()
      target_precompile_headers(${t} REUSE_FROM ${holder})
    endif()
  endforeach()
endfunction()
