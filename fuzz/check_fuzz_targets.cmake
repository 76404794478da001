# Every libFuzzer harness under fuzz/ (a file named *_fuzz.cpp) must be built
# as a fuzz target: only then is it fuzzed (fuzz_<name>) and are its seeds
# replayed under the sanitizers (the ctest fuzz_replay_<name>). A harness left
# out of its folder's CMakeLists.txt fails this check.
#
#   cmake -DFUZZ_DIR=<the fuzz folder> -DREGISTERED=<file> -P check_fuzz_targets.cmake
#
# REGISTERED lists the sources given to krv_fuzz_target, one absolute path a
# line (written when the build is configured).
cmake_minimum_required(VERSION 3.25)
if(NOT FUZZ_DIR OR NOT REGISTERED)
  message(FATAL_ERROR "check_fuzz_targets: FUZZ_DIR and REGISTERED are needed")
endif()
file(GLOB_RECURSE harnesses "${FUZZ_DIR}/*_fuzz.cpp")
file(STRINGS "${REGISTERED}" registered)
set(missing)
foreach(harness IN LISTS harnesses)
  if(NOT harness IN_LIST registered)
    list(APPEND missing "${harness}")
  endif()
endforeach()
list(LENGTH harnesses count)
if(missing)
  list(JOIN missing "\n  " names)
  message(FATAL_ERROR "fuzz harnesses without a fuzz target (so neither fuzzed nor replayed by a "
                      "fuzz_replay_ test); add each to its folder's CMakeLists.txt with krv_fuzz_target:\n  ${names}")
endif()
if(count EQUAL 0)
  message(FATAL_ERROR "check_fuzz_targets: no harness found under ${FUZZ_DIR}")
endif()
message(STATUS "${count} fuzz harnesses, each with its fuzz target and replay test")
