// The worker pool the diagnostic event manager's update runs on, one worker,
// as a service of an engine test: addService("toss", startGeneralPool,
// stopGeneralPool).
#pragma once

#include "core/worker_pools.h"

namespace diags {

inline bool startGeneralPool() {
  return tossConfigurePool("toss-general", kTossPoolGeneral, 1, 1, 0) == kTossPoolGeneral &&
         tossStart() == kStatusSuccess;
}
inline void stopGeneralPool() {
  tossShutdown();
  tossCleanup();
}

}  // namespace diags
