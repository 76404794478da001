// The process-wide diagnostics event interface of reporting: the parts of the
// engine tell it about what the analytics follow. The network-interface code
// sends the network-change notification when the Wi-Fi access point of an
// interface changed.
//
// Reporting installs its Notifications object when it starts; while none is
// installed notifications are not delivered. Tests install the one shared
// double (tests/support/fake_diags_notifications.h).
#pragma once

namespace diags {

class Notifications {
 public:
  virtual ~Notifications() = default;
  // The device's network attachment changed (a new access point).
  virtual void networkChanged() = 0;
};

// The installed interface, or null. The caller of setNotifications keeps
// ownership and removes it (null) before destroying it.
Notifications* notifications();
void setNotifications(Notifications* notifications);

}  // namespace diags
