// Event-log files for the benchmarks that read them: the build's message
// catalogue as the main bundle, the two heaps, and `records` records of event
// 5000 (a number and `detail`) written by the real event log into
// "<new temporary folder>/LogCache". Header only; the benchmark defines
// KRV_BENCH_RESOURCE_DIR and links the event log.
#pragma once

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/bundle/bundle.h"
#include "core/heap.h"
#include "eventlog/event_call.h"
#include "eventlog/event_service.h"

namespace krv::bench {

struct BenchEventLogFiles {
  std::string folder;              // the temporary folder
  std::vector<std::string> paths;  // the event log's files, sorted by name
};

inline BenchEventLogFiles writeBenchEventLogFiles(const char* name, uint32_t records, const char* detail) {
  BenchEventLogFiles f;
  std::string pattern = std::string("/tmp/krv-bench-") + name + "-XXXXXX";
  f.folder = mkdtemp(pattern.data()) ? pattern : "/tmp";
  platform::Bundle::setMain(std::make_shared<platform::Bundle>(KRV_BENCH_RESOURCE_DIR, std::vector<std::string>{"en"}));
  heapsCreate("KUtl", kHeapTagUtility, "KFst", kHeapTagFast);
  const std::string logs = f.folder + "/LogCache";
  if (evtStart(logs.c_str(), false) == kStatusSuccess) {
    for (uint32_t i = 0; i < records; ++i) {
      evtReport(169, 5000, kEvtLevelInfo, kEvtArgDec, i, kEvtArgAnsi, detail, kEvtArgEnd);
    }
    evtStop();
  }
  if (DIR* d = opendir(logs.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') f.paths.push_back(logs + "/" + e->d_name);
    }
    closedir(d);
  }
  std::sort(f.paths.begin(), f.paths.end());
  return f;
}

}  // namespace krv::bench
