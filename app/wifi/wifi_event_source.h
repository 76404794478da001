// WifiEventSource: the system's Wi-Fi client as the Wi-Fi monitor uses it:
// the details of an interface by name, and event monitoring with one delegate.
// The real one (Nl80211WifiEventSource) reads the details from the kernel
// (queryWifiLink through the system information) and watches one
// generic-netlink socket on nl80211's "config", "mlme" and "regulatory"
// groups; link quality has no event of its own (a query refreshes an entry
// whose transmit rate is 0). Tests use tests/fixtures/fake_wifi_event_source.h.
#pragma once

#include <memory>
#include <string>

#include "shared/wifi_info.h"

namespace krv::app {

// The event types, by the numbers the monitor starts them with.
enum WifiEventType : int {
  kWifiEventPower = 1,
  kWifiEventSsid = 2,
  kWifiEventBssid = 3,
  kWifiEventCountryCode = 4,
  kWifiEventLink = 5,
  kWifiEventLinkQuality = 6,
  kWifiEventMode = 7,
};

// What receives the events (the monitor). Called on the source's own thread.
class WifiEventDelegate {
 public:
  virtual ~WifiEventDelegate() = default;
  virtual void wifiEvent(WifiEventType type, const std::string& interfaceName) = 0;
};

class WifiEventSource {
 public:
  virtual ~WifiEventSource() = default;
  // A record of the interface's details; null when it is not a Wi-Fi interface.
  virtual std::shared_ptr<KRVWifiInfo> interfaceWithName(const std::string& name) = 0;
  virtual WifiEventDelegate* delegate() = 0;
  // Null clears it. The delegate outlives its registration.
  virtual void setDelegate(WifiEventDelegate* delegate) = 0;
  // False when the events of that type cannot be watched.
  virtual bool startMonitoringEvent(WifiEventType type) = 0;
  virtual void stopMonitoringAllEvents() = 0;
};

// The kernel's source (nl80211); one per process.
std::shared_ptr<WifiEventSource> nl80211WifiEventSource();

}  // namespace krv::app
