# Unity builds. A unit of the mod or a test spends most of its compile time parsing the same
# headers (the engine stand-in, the standard library, GoogleTest) and, under the sanitizers,
# compiling the same inline functions again; a target's sources are compiled in batches of
# VEK_UNITY_BATCH files instead, each batch one unit that includes them.
#   -DVEK_UNITY=OFF compiles every source alone (e.g. to check that each file includes what it uses,
#   or for the quickest rebuild after an edit to one file).
# A batch shares one namespace scope: two files of a target that define the same internal name
# (a helper in an anonymous namespace, a static constant) clash. Rename one of them (a rename, not
# a `using`: two helpers of one name but different parameters compile in one batch and a call may
# silently pick the other file's), or list the file in VEK_UNITY_ALONE below (paths relative to
# the repository root) to compile it alone; a target listed in VEK_UNITY_OFF compiles file by file.
# Which files share a batch follows the order of the sources, so a new file can meet any other
# file of its target: -DVEK_UNITY_BATCH=0 puts each target in one batch and shows every clash.

option(VEK_UNITY "Compile each target's sources in batches (unity build)" ON)
set(VEK_UNITY_BATCH 8 CACHE STRING "Sources per unity batch")

set(VEK_UNITY_ALONE
)
set(VEK_UNITY_OFF
)

# Called once at the end of the top-level CMakeLists.txt, after every target exists.
function(vek_apply_unity)
  if(NOT VEK_UNITY)
    return()
  endif()
  vek_pch_collect(${PROJECT_SOURCE_DIR} targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    # Libraries, test programs and fuzz targets (which compile the sources they fuzz themselves).
    set(test_program OFF)
    set(fuzz_target OFF)
    if(type STREQUAL "EXECUTABLE")
      get_target_property(libs ${t} LINK_LIBRARIES)
      if("GTest::gtest" IN_LIST libs)
        set(test_program ON)
      endif()
      get_target_property(fuzz_target ${t} VEK_FUZZ_TARGET)
    endif()
    if(NOT test_program AND NOT fuzz_target AND NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    list(LENGTH sources count)
    if(count LESS 2 OR t IN_LIST VEK_UNITY_OFF)
      continue()
    endif()
    set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VEK_UNITY_BATCH})
    # GCC warns about a class whose base or member comes from an anonymous namespace when it is
    # defined in an included file; in a batch every source is an included file, and a test fixture
    # in an anonymous namespace with its TEST_F classes outside it is how GoogleTest is used.
    if(test_program AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${t} PRIVATE -Wno-subobject-linkage)
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    foreach(s ${sources})
      if(IS_ABSOLUTE ${s})
        set(path ${s})
      else()
        set(path ${dir}/${s})
      endif()
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
      if(rel IN_LIST VEK_UNITY_ALONE)
        set_source_files_properties(${s} TARGET_DIRECTORY ${t} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
endfunction()
