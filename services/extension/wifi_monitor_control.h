// The extension's Wi-Fi facade (KRVWifiMonitor): it follows the Wi-Fi state
// through the application and answers wifiInfoForInterface (shared/wifi_info.h)
// from what it learnt. The engine starts it when it starts and when the
// application reports that it is present, and the roam interface table stops
// it when the table stops.
//
// The extension services drive the facade by installing a WifiMonitorControl.
// While none is installed start and stop do nothing (no facade runs, and
// wifiInfoForInterface then has no source). Tests install the one shared
// double (tests/fixtures/fake_wifi_facade.h).
#pragma once

namespace krv {

class WifiMonitorControl {
 public:
  virtual ~WifiMonitorControl() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
};

// Installs the control (null: none). The caller keeps ownership and removes
// it before destroying it.
void setWifiMonitorControl(WifiMonitorControl* control);

class KRVWifiMonitor {
 public:
  static void start();
  static void stop();
};

}  // namespace krv
