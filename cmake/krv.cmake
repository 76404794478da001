# Shared build rules: compiler flags, sanitizers, ccache and the helpers that
# turn a source folder into a library and a test folder into test programs.

# ccache, set up so that one machine's cache serves every clone of the
# repository (CI builds a fresh clone in another folder): paths below the
# source root are hashed relative to it and written relative to it into the
# objects (file names in debug information, assertions and test failures),
# so an object compiled in one clone is the same in any other; and units
# that use a precompiled header are cached too (by default ccache declines
# them).
find_program(KRV_CCACHE ccache)
if(KRV_CCACHE)
  set(KRV_CCACHE_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros ${KRV_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${KRV_CCACHE_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${KRV_CCACHE_LAUNCHER})
endif()
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)

# --- build speed -----------------------------------------------------------------
# The choices that keep a clean build cheap on a small machine live here and
# nowhere else: unity batches, the shared precompiled test header, the linker
# and the amount of debug information.

# Unity builds: the sources of each library and test program are compiled in
# batches, so the standard and GoogleTest headers are parsed once per batch
# rather than once per file. Touching one file rebuilds its batch only.
option(KRV_UNITY "Compile each target's sources in unity batches" ON)
set(KRV_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch")
if(KRV_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${KRV_UNITY_BATCH_SIZE})
endif()

# A faster linker when the machine has one: mold, else lld, else the default.
include(CheckLinkerFlag)
set(KRV_LINKER "" CACHE STRING "Linker for -fuse-ld (empty: mold, else lld, else the default)")
if(NOT KRV_LINKER)
  foreach(candidate IN ITEMS mold lld)
    find_program(KRV_LINKER_PROGRAM_${candidate} NAMES ${candidate} ld.${candidate})
    if(KRV_LINKER_PROGRAM_${candidate})
      check_linker_flag(CXX -fuse-ld=${candidate} KRV_LINKER_WORKS_${candidate})
      if(KRV_LINKER_WORKS_${candidate})
        set(KRV_LINKER ${candidate})
        break()
      endif()
    endif()
  endforeach()
endif()
if(KRV_LINKER)
  add_link_options(-fuse-ld=${KRV_LINKER})
endif()

# GCC collects its garbage less often with a larger first heap: fewer passes
# over the heavy sanitizer-instrumented test units, for a little more memory.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(--param=ggc-min-expand=100 --param=ggc-min-heapsize=131072)
endif()

# Debug information: line tables are all the sanitizer reports and backtraces
# need; full variable information doubles the object files and link inputs.
set(KRV_DEBUG_INFO "-g1" CACHE STRING "Debug-information flag of the Debug and TSan builds")
set(CMAKE_C_FLAGS_DEBUG "${KRV_DEBUG_INFO}")
set(CMAKE_CXX_FLAGS_DEBUG "${KRV_DEBUG_INFO}")

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

add_compile_options(-Wall -Wextra -fno-omit-frame-pointer)
add_compile_definitions(_GNU_SOURCE)

if(KRV_SANITIZE AND KRV_TSAN)
  message(FATAL_ERROR "KRV_SANITIZE and KRV_TSAN cannot be combined")
endif()
if(KRV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Position-dependent test programs with compressed line tables: a third
  # smaller on disk (no dynamic relocations for every instrumented global),
  # which matters with a few hundred test and replay programs per build.
  add_link_options(-no-pie -Wl,--compress-debug-sections=zlib)
  # The test programs' own sources (the GoogleTest bodies, not the libraries
  # they test) leave out the undefined-behaviour checks that instrument every
  # pointer use and virtual call: they make up most of the test build's time
  # and guard only the test code. Every library keeps the full set.
  set(KRV_TEST_CODE_FLAGS -fno-sanitize=null,alignment,vptr,pointer-overflow)
endif()
if(KRV_TSAN)
  # -O1: the concurrency suites stay fast under the race detector while the
  # build costs about what a debug build does.
  add_compile_options(-fsanitize=thread -O1)
  add_link_options(-fsanitize=thread)
endif()
if(KRV_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KRV_FUZZ needs clang: use the 'fuzz' preset")
endif()
if(KRV_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)  # coverage of the libraries under test, not only of the targets
endif()

# krv_library(<name> [DEPS <libs...>] [SOURCES_EXTRA <files...>])
# Every *.cpp / *.c directly in the calling folder becomes part of the static
# library <name>. The repository root is the include root ("runtime/core/pal.h").
function(krv_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# krv_test_folder(<name> DEPS <libs...> [SHARDS <n>])
# Builds the test programs of the calling tests/ folder:
#   *.cpp              -> <name>_tests
#   concurrency/*.cpp  -> <name>_concurrency_tests  (label "concurrency", also run under TSan)
#   privileged/*.cpp   -> <name>_privileged_tests   (label "privileged": root, namespaces, TUN)
function(krv_test_folder name)
  cmake_parse_arguments(ARG "" "SHARDS" "DEPS" ${ARGN})
  foreach(kind IN ITEMS unit concurrency privileged)
    if(kind STREQUAL "unit")
      set(dir ${CMAKE_CURRENT_SOURCE_DIR})
      set(target ${name}_tests)
    else()
      set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${kind})
      set(target ${name}_${kind}_tests)
    endif()
    file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
    if(NOT srcs)
      continue()
    endif()
    add_executable(${target} ${srcs})
    target_link_libraries(${target} PRIVATE ${ARG_DEPS} krv_test_support GTest::gmock)
    target_compile_options(${target} PRIVATE ${KRV_TEST_CODE_FLAGS})
    if(TARGET krv_test_pch)
      target_precompile_headers(${target} REUSE_FROM krv_test_pch)
    endif()
    set(labels ${kind})
    if(kind STREQUAL "concurrency")
      add_dependencies(krv_concurrency_tests ${target})
    else()
      krv_needs_resources(${target})
    endif()
    # One ctest entry per program (or per shard of it): a sanitizer process
    # start per test case would cost more than most test cases.
    if(ARG_SHARDS)
      set(shards ${ARG_SHARDS})
    else()
      set(shards 1)
    endif()
    math(EXPR last "${shards} - 1")
    foreach(i RANGE ${last})
      if(shards EQUAL 1)
        set(test_name ${target})
      else()
        set(test_name ${target}_${i})
      endif()
      add_test(NAME ${test_name} COMMAND ${target} --gtest_brief=1)
      set_tests_properties(${test_name} PROPERTIES LABELS "${labels}"
        ENVIRONMENT "KRV_TEST_KIND=${kind};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
    endforeach()
  endforeach()
endfunction()

# krv_add_subdirectories([EXCLUDE <names...>])
# Adds every immediate sub-folder of the calling folder that has a
# CMakeLists.txt, so a new folder needs no edit of its parent.
function(krv_add_subdirectories)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    get_filename_component(leaf ${child} NAME)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt AND NOT leaf IN_LIST ARG_EXCLUDE)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# --- resources of the programs' bundle -----------------------------------------
# The programs find their resources in <program folder>/../share/krv/Resources,
# so programs go to <build>/bin and resources to <build>/share/krv/Resources.
set(KRV_PROGRAM_DIR ${PROJECT_BINARY_DIR}/bin)
set(KRV_RESOURCE_DIR ${PROJECT_BINARY_DIR}/share/krv/Resources)

# krv_program(<target>): puts a program of the project into <build>/bin,
# next to its resources.
function(krv_program target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KRV_PROGRAM_DIR})
  krv_needs_resources(${target})
endfunction()

# krv_needs_resources(<target>): the target is built after the resources.
function(krv_needs_resources target)
  set_property(GLOBAL APPEND PROPERTY KRV_RESOURCE_USERS ${target})
endfunction()

# krv_event_table(<header> <table> [DEPS <libs...>])
# Registers a subsystem's table of declared events (KRV_DECLARE_EVENTS in
# <header>, the array <table> with its namespace). The message catalogue
# resource "Messages" is generated from every registered table; an identifier
# declared twice fails the build.
function(krv_event_table header table)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY KRV_EVENT_TABLE_HEADERS ${header})
  set_property(GLOBAL APPEND PROPERTY KRV_EVENT_TABLE_NAMES ${table})
  set_property(GLOBAL APPEND PROPERTY KRV_EVENT_TABLE_DEPS ${ARG_DEPS})
endfunction()

# krv_resource_files(<files...>): resource files copied into the resource folder.
function(krv_resource_files)
  foreach(f IN LISTS ARGN)
    get_filename_component(abs ${f} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY KRV_RESOURCE_FILES ${abs})
  endforeach()
endfunction()

# krv_build_resources(): called once at the end of the top-level list, when
# every folder has registered its tables and files. Target krv_resources.
function(krv_build_resources)
  get_property(headers GLOBAL PROPERTY KRV_EVENT_TABLE_HEADERS)
  get_property(tables GLOBAL PROPERTY KRV_EVENT_TABLE_NAMES)
  get_property(deps GLOBAL PROPERTY KRV_EVENT_TABLE_DEPS)
  get_property(files GLOBAL PROPERTY KRV_RESOURCE_FILES)
  set(gen ${PROJECT_BINARY_DIR}/generated/event_tables.inc)
  set(text "// Generated by krv_build_resources: the registered tables of declared events.\n")
  foreach(h IN LISTS headers)
    string(APPEND text "#include \"${h}\"\n")
  endforeach()
  string(APPEND text "#define KRV_EVENT_TABLE_LIST \\\n")
  foreach(t IN LISTS tables)
    string(APPEND text "  {\"${t}\", ${t}}, \\\n")
  endforeach()
  string(APPEND text "\n")
  file(CONFIGURE OUTPUT ${gen} CONTENT "${text}")

  add_executable(krv-evtcatalogue ${PROJECT_SOURCE_DIR}/cmd/krv-evtcatalogue/main.cpp)
  target_include_directories(krv-evtcatalogue PRIVATE ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(krv-evtcatalogue PRIVATE krv_runtime_eventlog krv_platform_plist ${deps})

  set(outputs ${KRV_RESOURCE_DIR}/Messages.plist)
  add_custom_command(OUTPUT ${KRV_RESOURCE_DIR}/Messages.plist
    COMMAND krv-evtcatalogue ${KRV_RESOURCE_DIR}/Messages.plist
    DEPENDS krv-evtcatalogue
    COMMENT "Generating the message catalogue resource")
  foreach(f IN LISTS files)
    get_filename_component(name ${f} NAME)
    add_custom_command(OUTPUT ${KRV_RESOURCE_DIR}/${name}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${f} ${KRV_RESOURCE_DIR}/${name}
      DEPENDS ${f})
    list(APPEND outputs ${KRV_RESOURCE_DIR}/${name})
  endforeach()
  add_custom_target(krv_resources ALL DEPENDS ${outputs})
  get_property(users GLOBAL PROPERTY KRV_RESOURCE_USERS)
  foreach(u IN LISTS users)
    add_dependencies(${u} krv_resources)
  endforeach()
endfunction()
