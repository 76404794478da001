#include "orchestration/tunnel_provider/provider_state.h"

#include <mutex>

#include "eventlog/event_record.h"
#include "util/trace/log_printf.h"

namespace {

constexpr uint32_t kProviderCategory = 173;

// Rows: event; columns: current state.
constexpr uint32_t kTransitions[3][4] = {
    /* Start    */ {kProviderStateStarted, kProviderStateInvalid, kProviderStateInvalid, kProviderStateStopped},
    /* Stop     */ {kProviderStateInvalid, kProviderStateStopping, kProviderStateInvalid, kProviderStateStopped},
    /* StopDone */ {kProviderStateInvalid, kProviderStateInvalid, kProviderStateStopped, kProviderStateStopped},
};

constexpr const char* kStateNames[4] = {"Stopped State", "Started State", "Stopping State", "Invalid State"};

std::mutex g_stateLock;
uint32_t g_state = kProviderStateStopped;

}  // namespace

uint32_t providerNextState(uint32_t event, uint32_t state) {
  if (event > kProviderEventStopDone || state > kProviderStateInvalid) return kProviderStateInvalid;
  return kTransitions[event][state];
}

bool providerStateTransition(uint32_t event, const void* provider, const std::string& serverAddress) {
  uint32_t from;
  uint32_t to;
  {
    std::lock_guard<std::mutex> g(g_stateLock);
    from = g_state;
    to = providerNextState(event, from);
    if (to == kProviderStateInvalid) return false;
    g_state = to;
  }
  krv::logPrintf(kProviderCategory, kEvtLevelDebug, "PacketTunnelProvider (%p / %s):  %s, changing state from %s to %s",
                 provider, serverAddress.c_str(), "(null)", kStateNames[from], kStateNames[to]);
  return true;
}

uint32_t providerStateGet() {
  std::lock_guard<std::mutex> g(g_stateLock);
  return g_state;
}

const char* providerStateName(uint32_t state) { return kStateNames[state > kProviderStateInvalid ? 3 : state]; }

bool tessaruTunnelIsStarted() { return providerStateGet() == kProviderStateStarted; }

void providerStateResetForTesting() {
  std::lock_guard<std::mutex> g(g_stateLock);
  g_state = kProviderStateStopped;
}

uint32_t disconnectReasonForStopReason(int64_t stopReason) {
  switch (stopReason) {
    case 0: return 0;
    case 2: return 2;
    case 6: return 126;
    case 7: return 34;
    default: return 50;  // 1, 3, 4, 5, 8 and above (and anything negative)
  }
}
