// The one test double of reporting's diagnostics notifications: counts the
// network-change notifications. Installs itself for its lifetime. Header only.
#pragma once

#include <atomic>

#include "reporting/diags/diags_notifications.h"

namespace krv::testing {

class FakeDiagsNotifications final : public diags::Notifications {
 public:
  FakeDiagsNotifications() { diags::setNotifications(this); }
  ~FakeDiagsNotifications() override { diags::setNotifications(nullptr); }
  FakeDiagsNotifications(const FakeDiagsNotifications&) = delete;
  FakeDiagsNotifications& operator=(const FakeDiagsNotifications&) = delete;

  void networkChanged() override { ++networkChanges; }
  std::atomic<int> networkChanges{0};
};

}  // namespace krv::testing
