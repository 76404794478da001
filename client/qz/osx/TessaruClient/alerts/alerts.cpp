#include "client/qz/osx/TessaruClient/alerts/alerts.h"

#include <mutex>

#include "client/qz/osx/TessaruClient/log/event_log.h"

namespace krv::app {

namespace {

std::mutex& alertsMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<AlertRunner>& runnerSlot() {
  static std::shared_ptr<AlertRunner> slot;
  return slot;
}

std::shared_ptr<KRVNotificationCenter>& centerSlot() {
  static std::shared_ptr<KRVNotificationCenter> slot;
  return slot;
}

}  // namespace

int NoAlertRunner::runModal(const KRVAlert& alert) {
  KRVEventLog::instance().info("Alert not shown (no interface): " + alert.informativeText);
  return kAlertNotShown;
}

std::shared_ptr<AlertRunner> alertRunner() {
  std::lock_guard<std::mutex> g(alertsMutex());
  if (!runnerSlot()) runnerSlot() = std::make_shared<NoAlertRunner>();
  return runnerSlot();
}

void setAlertRunner(std::shared_ptr<AlertRunner> runner) {
  std::lock_guard<std::mutex> g(alertsMutex());
  runnerSlot() = std::move(runner);
}

std::shared_ptr<KRVNotificationCenter> KRVNotificationCenter::sharedNotificationCenter() {
  std::lock_guard<std::mutex> g(alertsMutex());
  if (!centerSlot()) centerSlot() = std::make_shared<NoNotificationCenter>();
  return centerSlot();
}

void KRVNotificationCenter::setSharedNotificationCenter(std::shared_ptr<KRVNotificationCenter> center) {
  std::lock_guard<std::mutex> g(alertsMutex());
  centerSlot() = std::move(center);
}

void NoNotificationCenter::notifyUserWithMessage(const std::string& message, bool) {
  KRVEventLog::instance().info("Notice not shown (no interface): " + message);
}

}  // namespace krv::app
