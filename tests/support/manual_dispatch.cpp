#include "tests/support/manual_dispatch.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace krv::testing {

ManualDispatch::ManualDispatch()
    : dispatcher_(dispatch::DispatcherImpl::create(dispatch::DispatcherImpl::Mode::kManual)) {
  dispatch::setProcessDispatcher(dispatcher_.get());
}

ManualDispatch::~ManualDispatch() {
  dispatch::setProcessDispatcher(nullptr);
  dispatcher_->stop();
}

size_t ManualDispatch::advanceAndPump(VirtualClock& clock, uint64_t ms, uint64_t stepMs) {
  size_t ran = dispatcher_->pump();
  if (stepMs == 0) stepMs = std::max<uint64_t>(ms, 1);
  for (uint64_t done = 0; done < ms;) {
    const uint64_t step = std::min(stepMs, ms - done);
    clock.advanceMs(step);
    done += step;
    ran += dispatcher_->pump();
  }
  return ran;
}

bool ManualDispatch::pumpUntil(const std::function<bool()>& done, uint64_t realTimeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(realTimeoutMs);
  for (;;) {
    dispatcher_->pump();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace krv::testing
