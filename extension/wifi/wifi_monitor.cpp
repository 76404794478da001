#include "services/extension/wifi_monitor.h"

#include <atomic>

namespace krv {
namespace {

std::atomic<WifiMonitorControl*>& installed() {
  static std::atomic<WifiMonitorControl*> control{nullptr};
  return control;
}

}  // namespace

void setWifiMonitorControl(WifiMonitorControl* control) { installed().store(control, std::memory_order_release); }

void KRVWifiMonitor::start() {
  if (WifiMonitorControl* c = installed().load(std::memory_order_acquire)) c->start();
}

void KRVWifiMonitor::stop() {
  if (WifiMonitorControl* c = installed().load(std::memory_order_acquire)) c->stop();
}

}  // namespace krv
