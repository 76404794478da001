#include "common/hvx/hvx_services.h"

#include <atomic>

namespace {

std::atomic<HvxServices*>& installed() {
  static std::atomic<HvxServices*> services{nullptr};
  return services;
}

// The stopped engine's answers.
class StoppedHvx final : public HvxServices {
 public:
  Status hvxFlushQueryCache() override { return kStatusSuccess; }
};

}  // namespace

void setHvxServices(HvxServices* services) { installed().store(services, std::memory_order_release); }

Status hvxFlushQueryCache() {
  HvxServices* s = installed().load(std::memory_order_acquire);
  return s ? s->hvxFlushQueryCache() : kStatusSuccess;  // no tunnel protocol: nothing cached
}

HvxServices& hvxServices() {
  static StoppedHvx stopped;
  HvxServices* s = installed().load(std::memory_order_acquire);
  return s ? *s : stopped;
}

void hvxSuspendCallback() { hvxServices().hvxSuspendCallback(); }
void hvxResumeCallback() { hvxServices().hvxResumeCallback(); }
