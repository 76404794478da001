#include "common/hvx/hvx_services.h"

#include <atomic>

#include "runtime/core/packet_queue.h"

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

// --- stopped-engine answers -----------------------------------------------------------

Status HvxServices::hvxDispatchRequest(RequestBlock* request) {
  const Status engineDown = makeStatus(0x80030002);
  if (request) request->status = engineDown;
  return engineDown;
}

namespace {

// Stands in while no engine is installed.
class StoppedHvxEngine final : public HvxServices {
 public:
  Status hvxFlushQueryCache() override { return kStatusSuccess; }
};

}  // namespace

Status hvxDispatchRequest(RequestBlock* request) {
  static StoppedHvxEngine stopped;
  HvxServices* s = installed().load(std::memory_order_acquire);
  return s ? s->hvxDispatchRequest(request) : stopped.hvxDispatchRequest(request);
}

void hvxSuspendCallback() {
  if (HvxServices* s = installed().load(std::memory_order_acquire)) s->hvxSuspendCallback();
}

void hvxResumeCallback() {
  if (HvxServices* s = installed().load(std::memory_order_acquire)) s->hvxResumeCallback();
}
