#include "services/conductor/conductor_services.h"

#include <atomic>

namespace {

std::atomic<ConductorServices*>& installed() {
  static std::atomic<ConductorServices*> services{nullptr};
  return services;
}

}  // namespace

bool StoppedConductorServices::clientStarted() { return false; }

void setConductorServices(ConductorServices* services) { installed().store(services, std::memory_order_release); }

bool isClientStarted() {
  if (ConductorServices* services = installed().load(std::memory_order_acquire)) return services->clientStarted();
  static StoppedConductorServices stopped;
  return stopped.clientStarted();
}
