// The process-wide diagnostics event interface of reporting: the parts of the
// engine tell it about what the analytics follow. The network-interface code
// sends the network-change notification when the Wi-Fi access point of an
// interface changed; the policy engine reports applied rule sets and the
// connector groups of installed policies.
//
// Reporting installs its Notifications object when it starts; while none is
// installed notifications are not delivered. Tests install the one shared
// double (tests/support/fake_diags_notifications.h).
#pragma once

#include <cstdint>

struct PolicyBlob;

namespace diags {

class Notifications {
 public:
  virtual ~Notifications() = default;
  // The device's network attachment changed (a new access point).
  virtual void networkChanged() = 0;
  // A server rule set was applied: with storeFlag the name (UTF-8, null: empty)
  // becomes the current rule set's name. Nothing by default.
  virtual void policyRulesetChanged(const char* name, uint32_t storeFlag) {
    (void)name;
    (void)storeFlag;
  }
  // A policy with connector groups was installed (or is reported again).
  // Nothing by default.
  virtual void policyConnectorGroups(const PolicyBlob* policy) { (void)policy; }
};

// The installed interface, or null. The caller of setNotifications keeps
// ownership and removes it (null) before destroying it.
Notifications* notifications();
void setNotifications(Notifications* notifications);

}  // namespace diags
