#include "services/extension/wifi_monitor_control.h"

#include <atomic>

namespace krv {
namespace {

std::atomic<WifiMonitorControl*>& installedControl() {
  static std::atomic<WifiMonitorControl*> control{nullptr};
  return control;
}

}  // namespace

void setWifiMonitorControl(WifiMonitorControl* control) { installedControl().store(control, std::memory_order_release); }

void KRVWifiMonitor::start() {
  if (WifiMonitorControl* c = installedControl().load(std::memory_order_acquire)) c->start();
}

void KRVWifiMonitor::stop() {
  if (WifiMonitorControl* c = installedControl().load(std::memory_order_acquire)) c->stop();
}

}  // namespace krv
