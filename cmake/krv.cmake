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
  # (-no-pie for programs only: a shared module is position-independent by nature.)
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie> -Wl,--compress-debug-sections=zlib)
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
# Test code is compiled position-independent: Qt's libraries ask that of
# every unit that uses them, and a test program that links the application's
# Qt libraries still reuses the shared precompiled test header, which clang
# takes only from units built alike.
list(APPEND KRV_TEST_CODE_FLAGS -fPIC)
if(KRV_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KRV_FUZZ needs clang: use the 'fuzz' preset")
endif()
if(KRV_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)  # coverage of the libraries under test, not only of the targets
endif()

# krv_library(<name> [DEPS <libs...>] [SOURCES_EXTRA <files...>])
# Every *.cpp / *.c directly in the calling folder becomes part of the static
# library <name>. The repository root is the include root ("core/platform_core.h").
function(krv_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# krv_test_folder(<name> DEPS <libs...> [SHARDS <n>] [PART_SHARDS <part> <n> ...])
# Builds the test programs of the calling tests/ folder:
#   *.cpp                   -> <name>_tests
#   concurrency/*.cpp       -> <name>_concurrency_tests  (label "concurrency", also run under TSan)
#   privileged/*.cpp        -> <name>_privileged_tests   (label "privileged": root, namespaces, TUN)
#   privileged/<part>/*.cpp -> <name>_privileged_<part>_tests (and so for concurrency/<part>/):
#                              a long program split along its fixtures, each part a program and
#                              ctest entry of its own, so each stays far from its time limit and
#                              the parts run side by side.
#   qt/*.cpp                -> <name>_qt_tests (label "qt"): Qt Test classes of the
#                              application's windows, run offscreen (see krv_qt_test_program).
#   SHARDS <n>              every program of the folder runs as <n> ctest entries, each a
#                           GoogleTest shard of it; PART_SHARDS gives one part its own count.
function(krv_test_folder name)
  cmake_parse_arguments(ARG "" "SHARDS" "DEPS;PART_SHARDS" ${ARGN})
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  krv_test_program(${name}_tests unit "${CMAKE_CURRENT_SOURCE_DIR}" ${ARG_SHARDS} ${ARG_DEPS})
  foreach(kind IN ITEMS concurrency privileged)
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${kind})
    krv_test_program(${name}_${kind}_tests ${kind} "${dir}" ${ARG_SHARDS} ${ARG_DEPS})
    file(GLOB parts LIST_DIRECTORIES true CONFIGURE_DEPENDS ${dir}/*)
    list(SORT parts)
    foreach(part IN LISTS parts)
      if(IS_DIRECTORY ${part})
        get_filename_component(leaf ${part} NAME)
        set(shards ${ARG_SHARDS})
        list(FIND ARG_PART_SHARDS ${leaf} at)
        if(at GREATER -1)
          math(EXPR at "${at} + 1")
          list(GET ARG_PART_SHARDS ${at} shards)
        endif()
        krv_test_program(${name}_${kind}_${leaf}_tests ${kind} "${part}" ${shards} ${ARG_DEPS})
      endif()
    endforeach()
  endforeach()
  # Qt Test suites of the application's windows: qt/*.cpp -> <name>_qt_tests.
  file(GLOB qt_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/qt/*.cpp)
  if(qt_srcs)
    krv_qt_test_program(${name}_qt_tests "${CMAKE_CURRENT_SOURCE_DIR}/qt" ${ARG_DEPS})
  endif()
endfunction()

# Ordering of a test run: ctest starts the costliest tests first. Until a
# build folder has timings of its own (a fresh clone, CI), the privileged
# programs, which carry the long network and namespace cases, go first, so
# the short programs fill the time around them instead of the long ones
# trailing at the end.
set(KRV_TEST_COST_unit 1)
set(KRV_TEST_COST_concurrency 2)
set(KRV_TEST_COST_privileged 20)

# krv_test_program(<target> <kind> <folder> <shards> <libs...>): one test
# program from the *.cpp of <folder> (none: no program), with its ctest
# entries (one per shard).
function(krv_test_program target kind dir shards)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE ${ARGN} krv_test_support GTest::gmock)
  target_compile_options(${target} PRIVATE ${KRV_TEST_CODE_FLAGS})
  if(TARGET krv_test_pch)
    target_precompile_headers(${target} REUSE_FROM krv_test_pch)
  endif()
  if(kind STREQUAL "concurrency")
    add_dependencies(krv_concurrency_tests ${target})
  else()
    # The concurrency suites read no resource, so the TSan pass does not
    # build the message catalogue (which links every subsystem).
    krv_needs_resources(${target})
  endif()
  # One ctest entry per program (or per shard of it): a sanitizer process
  # start per test case would cost more than most test cases.
  math(EXPR last "${shards} - 1")
  foreach(i RANGE ${last})
    if(shards EQUAL 1)
      set(test_name ${target})
    else()
      set(test_name ${target}_${i})
    endif()
    add_test(NAME ${test_name} COMMAND ${target} --gtest_brief=1)
    set_tests_properties(${test_name} PROPERTIES LABELS "${kind}" COST ${KRV_TEST_COST_${kind}}
      ENVIRONMENT "KRV_TEST_KIND=${kind};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
  endforeach()
endfunction()

# --- Qt: the desktop application ------------------------------------------------
# Only the application's libraries, programs and their Qt Test suites use Qt;
# each declares it with krv_qt(), so nothing else finds or links Qt and the
# engine builds without it.
#
# moc and uic run through AUTOMOC and AUTOUIC. The units they generate name
# the headers they came from relative to the include path (the path prefix),
# never by absolute path, so they are the same in every clone and ccache
# serves their objects; moc and uic themselves run again only for an input
# that changed. The Qt headers are parsed once per configuration into a
# shared precompiled header (one for the application's code, one with the
# test code's flags) that every Qt target reuses, instead of once per unit.
set(CMAKE_AUTOMOC_PATH_PREFIX ON)
set(KRV_QT_MODULES Core Gui Widgets)

# krv_qt(<target> [TEST] [COMPONENTS <modules...>])
# Links Qt 6 (Core, Gui, Widgets and the named modules, e.g. Svg DBus
# WebEngineWidgets), turns on moc and uic (*.ui files beside the sources)
# and reuses the shared precompiled Qt header. TEST: Qt Test code (links
# QtTest), built with the test code's flags and their copy of the header.
function(krv_qt target)
  cmake_parse_arguments(ARG "TEST" "" "COMPONENTS" ${ARGN})
  set(modules ${KRV_QT_MODULES} ${ARG_COMPONENTS})
  if(ARG_TEST)
    list(APPEND modules Test)
  endif()
  list(REMOVE_DUPLICATES modules)
  find_package(Qt6 6.4 REQUIRED COMPONENTS ${modules})
  list(TRANSFORM modules PREPEND Qt6:: OUTPUT_VARIABLE libraries)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_link_libraries(${target} PRIVATE ${libraries})
  else()
    target_link_libraries(${target} PUBLIC ${libraries})
  endif()
  set_target_properties(${target} PROPERTIES AUTOMOC ON AUTOUIC ON)
  if(ARG_TEST)
    target_compile_options(${target} PRIVATE ${KRV_TEST_CODE_FLAGS})
    krv_qt_pch(krv_qt_test_pch TEST)
    target_precompile_headers(${target} REUSE_FROM krv_qt_test_pch)
  else()
    krv_qt_pch(krv_qt_pch)
    target_precompile_headers(${target} REUSE_FROM krv_qt_pch)
  endif()
endfunction()

# krv_qt_pch(<name> [TEST]): the shared precompiled Qt header, made once per
# configuration by its first user; its flags are those of the targets that
# reuse it (the application's, or the test code's with TEST).
function(krv_qt_pch name)
  cmake_parse_arguments(ARG "TEST" "" "" ${ARGN})
  if(TARGET ${name})
    return()
  endif()
  set(owner ${PROJECT_BINARY_DIR}/generated/${name}.cpp)
  file(CONFIGURE OUTPUT ${owner} CONTENT "// Owner of the shared precompiled Qt header ${name}; it defines nothing.\n")
  add_library(${name} STATIC ${owner})
  set(headers <QtCore/QtCore> <QtGui/QtGui> <QtWidgets/QtWidgets>
      <functional> <memory> <optional> <string> <utility> <vector>)
  # Not QtTest: its headers read QT_TESTCASE_BUILDDIR, which Qt defines as
  # each test program's own folder, so no shared header could hold them.
  if(ARG_TEST)
    target_compile_options(${name} PRIVATE ${KRV_TEST_CODE_FLAGS})
  endif()
  target_link_libraries(${name} PRIVATE Qt6::Core Qt6::Gui Qt6::Widgets)
  target_precompile_headers(${name} PRIVATE ${headers})
endfunction()

# krv_qt_test_program(<target> <folder> <libs...>): the Qt Test program of a
# test folder's qt/*.cpp. Each source registers its test classes with
# KRV_QT_TEST (tests/fixtures/qt/qt_test_main.h); the shared main runs every
# registered class with QTest::qExec under one QApplication, offscreen.
function(krv_qt_test_program target dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  add_executable(${target} ${srcs})
  krv_qt(${target} TEST)
  if(NOT TARGET krv_qt_test_main)
    add_library(krv_qt_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/fixtures/qt/qt_test_main.cpp)
    target_include_directories(krv_qt_test_main PUBLIC ${PROJECT_SOURCE_DIR})
    krv_qt(krv_qt_test_main TEST)
  endif()
  target_link_libraries(${target} PRIVATE ${ARGN} krv_qt_test_main krv_test_support)
  krv_needs_resources(${target})
  add_test(NAME ${target} COMMAND ${target})
  set_tests_properties(${target} PROPERTIES LABELS "qt" COST ${KRV_TEST_COST_unit}
    ENVIRONMENT "KRV_TEST_KIND=qt;QT_QPA_PLATFORM=offscreen")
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

# Modules a program loads itself (dlopen) live in <program folder>/../lib/krv.
set(KRV_MODULE_DIR ${PROJECT_BINARY_DIR}/lib/krv)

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

# krv_localized_resource_files(<language> <files...>): localized resource
# files copied into the resource folder's "<language>.lproj" folder, where the
# bundle looks up string tables.
function(krv_localized_resource_files language)
  foreach(f IN LISTS ARGN)
    get_filename_component(abs ${f} ABSOLUTE)
    get_filename_component(name ${f} NAME)
    set_property(GLOBAL APPEND PROPERTY KRV_LOCALIZED_RESOURCE_FILES ${abs})
    set_property(GLOBAL APPEND PROPERTY KRV_LOCALIZED_RESOURCE_DESTINATIONS ${language}.lproj/${name})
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
  target_link_libraries(krv-evtcatalogue PRIVATE krv_eventlog krv_platform_plist krv_support_logging ${deps})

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
  get_property(localized GLOBAL PROPERTY KRV_LOCALIZED_RESOURCE_FILES)
  get_property(destinations GLOBAL PROPERTY KRV_LOCALIZED_RESOURCE_DESTINATIONS)
  foreach(f destination IN ZIP_LISTS localized destinations)
    get_filename_component(folder ${KRV_RESOURCE_DIR}/${destination} DIRECTORY)
    add_custom_command(OUTPUT ${KRV_RESOURCE_DIR}/${destination}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${f} ${KRV_RESOURCE_DIR}/${destination}
      DEPENDS ${f})
    list(APPEND outputs ${KRV_RESOURCE_DIR}/${destination})
  endforeach()
  add_custom_target(krv_resources ALL DEPENDS ${outputs})
  foreach(f IN LISTS outputs)
    file(RELATIVE_PATH installed ${KRV_RESOURCE_DIR} ${f})
    get_filename_component(folder ${KRV_INSTALL_RESOURCEDIR}/${installed} DIRECTORY)
    install(FILES ${f} DESTINATION ${folder})
  endforeach()
  get_property(users GLOBAL PROPERTY KRV_RESOURCE_USERS)
  foreach(u IN LISTS users)
    add_dependencies(${u} krv_resources)
  endforeach()
endfunction()

# --- installation --------------------------------------------------------------
# `cmake --install <build> [--prefix P]` (default /usr/local; DESTDIR honoured)
# lays out the bundle as the build does: programs in <prefix>/bin, their
# resources in <prefix>/share/krv/Resources. Only shipped programs call
# krv_install_program; testing/ and the test programs never do (a ctest checks
# the install manifest).
set(KRV_INSTALL_BINDIR bin)
set(KRV_INSTALL_RESOURCEDIR share/krv/Resources)

# krv_install_program(<target>): installs a shipped program (0755).
function(krv_install_program target)
  install(TARGETS ${target} RUNTIME DESTINATION ${KRV_INSTALL_BINDIR})
endfunction()

# krv_module(<target>): a MODULE library a program loads itself, named
# <target>.so, put into <build>/lib/krv and installed into <prefix>/lib/krv
# (0644), where the program finds it from its own folder.
function(krv_module target)
  set_target_properties(${target} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${KRV_MODULE_DIR})
  install(TARGETS ${target} LIBRARY DESTINATION lib/krv)
endfunction()

# krv_install_configured(<template> <destination>): installs <template> (its
# name less ".in") into <prefix>/<destination> (0644), with @KRV_INSTALL_PREFIX@
# replaced by the prefix of the install itself, so that paths written in the
# file follow `cmake --install --prefix`.
function(krv_install_configured template destination)
  get_filename_component(source ${template} ABSOLUTE)
  get_filename_component(name ${template} NAME)
  string(REGEX REPLACE "\\.in$" "" name ${name})
  set(configured ${CMAKE_CURRENT_BINARY_DIR}/install/${name})
  install(CODE "string(REGEX REPLACE \"/+$\" \"\" KRV_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
configure_file(\"${source}\" \"${configured}\" @ONLY)
file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${destination}\" TYPE FILE FILES \"${configured}\")")
endfunction()
