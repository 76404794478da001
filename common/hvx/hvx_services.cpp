#include "common/hvx/hvx_services.h"

#include <atomic>

namespace {

std::atomic<HvxServices*>& installed() {
  static std::atomic<HvxServices*> services{nullptr};
  return services;
}

}  // namespace

void setHvxServices(HvxServices* services) { installed().store(services, std::memory_order_release); }

Status hvxFlushQueryCache() {
  HvxServices* s = installed().load(std::memory_order_acquire);
  return s ? s->hvxFlushQueryCache() : kStatusSuccess;  // no tunnel protocol: nothing cached
}

void hvxSetPolicyMarker(uint32_t marker) {
  if (HvxServices* s = installed().load(std::memory_order_acquire)) s->hvxSetPolicyMarker(marker);
}
