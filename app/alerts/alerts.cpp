#include "app/alerts/alerts.h"

#include "app/log/event_log.h"
#include "core/process_slot.h"

namespace krv::app {

namespace {

ProcessSlot<AlertRunner>& runnerSlot() {
  static ProcessSlot<AlertRunner> slot;
  return slot;
}

ProcessSlot<KRVNotificationCenter>& centerSlot() {
  static ProcessSlot<KRVNotificationCenter> slot;
  return slot;
}

}  // namespace

int NoAlertRunner::runModal(const KRVAlert& alert) {
  KRVEventLog::instance().info("Alert not shown (no interface): " + alert.informativeText);
  return kAlertNotShown;
}

std::shared_ptr<AlertRunner> alertRunner() { return runnerSlot().get<NoAlertRunner>(); }

void setAlertRunner(std::shared_ptr<AlertRunner> runner) { runnerSlot().set(std::move(runner)); }

std::shared_ptr<KRVNotificationCenter> KRVNotificationCenter::sharedNotificationCenter() {
  return centerSlot().get<NoNotificationCenter>();
}

void KRVNotificationCenter::setSharedNotificationCenter(std::shared_ptr<KRVNotificationCenter> center) {
  centerSlot().set(std::move(center));
}

void NoNotificationCenter::notifyUserWithMessage(const std::string& message, bool) {
  KRVEventLog::instance().info("Notice not shown (no interface): " + message);
}

}  // namespace krv::app
