#include "core/runtime_components.h"

#include <mutex>

#include "core/orchestrator.h"
#include "core/timer.h"
#include "core/worker_pools.h"

namespace {

constinit orchestra::Instrument g_timer{
    .conductorCode = orchestra::kConductorCodeEngine,
    .code = kInstrumentCodeTimer,
    .displayName = "Timer",
    .configure = {.plain = tmrConfigure},
    .start = {.plain = tmrStart},
    .shutdown = {.plain = tmrShutdown},
    .cleanup = {.plain = tmrCleanup},
};

// No configure callback: pools are declared by the components that use them.
constinit orchestra::Instrument g_toss{
    .conductorCode = orchestra::kConductorCodeEngine,
    .code = kInstrumentCodeToss,
    .displayName = "TOSS",
    .start = {.plain = tossStart},
    .shutdown = {.plain = tossShutdown},
    .cleanup = {.plain = tossCleanup},
};

orchestra::Registration g_timerNode;
orchestra::Registration g_tossNode;

}  // namespace

const orchestra::Instrument& timerInstrument() { return g_timer; }
const orchestra::Instrument& tossInstrument() { return g_toss; }

void registerRuntimeComponents() {
  static std::once_flag once;
  std::call_once(once, [] {
    orchestra::registerInstrument(&g_timerNode, orchestra::kConductorCodeEngine, &g_timer);
    orchestra::registerInstrument(&g_tossNode, orchestra::kConductorCodeEngine, &g_toss);
  });
}
