#include "orchestration/tunnel_provider/reporting_stop_hook.h"

#include <mutex>

namespace krv::provider {
namespace {

std::mutex& reportingHookMutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void(int32_t)>& reportingHook() {
  static std::function<void(int32_t)> hook;
  return hook;
}

}  // namespace

void setReportingStopHook(std::function<void(int32_t reason)> hook) {
  std::lock_guard g(reportingHookMutex());
  reportingHook() = std::move(hook);
}

void stopReportingForTunnelStop(int32_t reason) {
  std::function<void(int32_t)> hook;
  {
    std::lock_guard g(reportingHookMutex());
    hook = reportingHook();
  }
  if (hook) hook(reason);
}

}  // namespace krv::provider
