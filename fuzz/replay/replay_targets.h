// The fuzz targets a replay program carries. In the test configuration the
// harnesses of one fuzz folder are linked into one replay program, each with
// its libFuzzer entry points renamed after its target; the build generates
// this table for each program, and replay_main runs the target named by its
// first argument.
#pragma once

#include <cstddef>
#include <cstdint>

struct KrvFuzzReplayTarget {
  const char* name;
  int (*testOneInput)(const uint8_t* data, size_t size);
  int (*initialize)(int* argc, char*** argv);  // null when the harness has none
};

extern const KrvFuzzReplayTarget krvFuzzReplayTargets[];
extern const size_t krvFuzzReplayTargetCount;
