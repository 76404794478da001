// Requests the extension forwards to its application: location, Wi-Fi details and the log-upload
// call-backs. Every request goes to the current connection; without one it does nothing and answers
// its default. Synchronous requests wait at most xpcAppCallBound() and then answer the default, so no
// caller blocks on a silent application without a bound.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "extension/xpc/xpc_service.h"

namespace krv {

class KRVLocationManager {
 public:
  static void requestAuthorization();
  static void setDistanceFilter(double metres);
  static void startUpdatingLocation();
  static void stopUpdatingLocation();
  // The application's last location (a dictionary), or nothing.
  static std::optional<platform::xpc::Value> getLastLocation();
  // The application's location authorization status; 0 without an answer.
  static int32_t getAuthorizationStatus();
  // Registers the handler with the current connection; nothing without one.
  static void setDelegate(std::weak_ptr<XpcLocationDelegate> delegate);
};

// The Wi-Fi requests to the application. The extension's Wi-Fi facade
// (KRVWifiMonitor of services/extension/wifi_monitor_control.h) reaches them once
// installAppWifiForwarding has run.
class AppWifiRequests {
 public:
  static void start();
  static void stop();
  // The application's Wi-Fi details of the interface (a dictionary), or nothing.
  static std::optional<platform::xpc::Value> getWifiInfoForInterfaceName(const std::string& name);
};

// Installs the forwarding of the Wi-Fi facade to the application: the
// facade's start and stop become the application's, and the per-interface
// Wi-Fi details (wifiInfoForInterface) are asked of it with the bounded wait.
// Idempotent; the extension's entry point calls it once.
void installAppWifiForwarding();

class KRVFileUploadAdapter {
 public:
  // The event-log directory followed by "/uploads"; empty without a log directory.
  static std::string getiOSZipLogLocation();
};

// The log call-backs of the client protocol.
void xpcClientServerRequestSaveApplogs();
void xpcClientPeriodicFailedLogUploadRetry();
void xpcClientDeleteZipLogFile(const std::string& path);

}  // namespace krv
