#include "services/diags/diags_notifications.h"

#include <atomic>

namespace diags {
namespace {

std::atomic<Notifications*>& installed() {
  static std::atomic<Notifications*> n{nullptr};
  return n;
}

}  // namespace

Status StoppedNotifications::diagsStart(uint64_t* startId) {
  if (startId) *startId = 0;
  return kStatusSuccess;
}

Notifications* notifications() {
  // Never destroyed: static destructors that run at exit still get answers.
  static StoppedNotifications& stopped = *new StoppedNotifications;
  Notifications* n = installed().load(std::memory_order_acquire);
  return n ? n : &stopped;
}
void setNotifications(Notifications* n) { installed().store(n, std::memory_order_release); }

}  // namespace diags
