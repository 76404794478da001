#include "reporting/diags/diags_notifications.h"

#include <atomic>

namespace diags {
namespace {

std::atomic<Notifications*>& installed() {
  static std::atomic<Notifications*> n{nullptr};
  return n;
}

}  // namespace

Notifications* notifications() { return installed().load(std::memory_order_acquire); }
void setNotifications(Notifications* n) { installed().store(n, std::memory_order_release); }

}  // namespace diags
