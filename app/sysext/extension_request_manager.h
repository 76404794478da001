// The system-extension requests of the application: an activation (install)
// or deactivation request for the extension, submitted to a request manager
// that answers the request's delegate with the four callbacks of the
// system's request (replace an installed extension?, failed, finished, needs
// the user's approval) on the queue the request names.
//
// ExtensionRequestManager is the interface; DaemonActivationProbe
// (daemon_activation_probe.h) is the real one on this platform, and tests
// script tests/fixtures/scripted_extension_request_manager.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/dispatch.h"

namespace krv::app {

// The extension the application ships and activates.
inline constexpr char kExtensionBundleIdentifier[] = "com.korvalis.TessaruOSX.Extension";

// The request manager's error codes and results that the application reads.
inline constexpr int64_t kOSSystemExtensionErrorUnknown = 1;
inline constexpr int64_t kOSSystemExtensionErrorRequestCanceled = 11;
inline constexpr int64_t kOSSystemExtensionRequestCompleted = 0;
inline constexpr int64_t kOSSystemExtensionRequestWillCompleteAfterReboot = 1;

struct SystemExtensionRequest {
  std::string identifier;  // the extension's bundle identifier
  bool install = true;     // activation; false: deactivation
};

// What the request manager tells of an installed or a new extension.
struct ExtensionProperties {
  std::string bundleIdentifier;
  std::optional<std::string> bundleShortVersion;  // none when the bundle has none
};

struct ExtensionRequestError {
  int64_t code = kOSSystemExtensionErrorUnknown;
  std::string description;
};

enum class ReplacementAction { kCancel = 0, kReplace = 1 };

class ExtensionRequestDelegate {
 public:
  virtual ~ExtensionRequestDelegate() = default;
  virtual ReplacementAction actionForReplacingExtension(const SystemExtensionRequest& request,
                                                        const ExtensionProperties& existing,
                                                        const ExtensionProperties& extension) = 0;
  virtual void didFailWithError(const SystemExtensionRequest& request, const ExtensionRequestError& error) = 0;
  virtual void didFinishWithResult(const SystemExtensionRequest& request, int64_t result) = 0;
  virtual void requestNeedsUserApproval(const SystemExtensionRequest& request) = 0;
};

class ExtensionRequestManager {
 public:
  virtual ~ExtensionRequestManager() = default;
  // Submits the request; the delegate's operations run on `queue` until the
  // request has failed or finished. The manager holds the delegate weakly.
  virtual void submitRequest(const SystemExtensionRequest& request, std::weak_ptr<ExtensionRequestDelegate> delegate,
                             dispatch::QueuePtr queue) = 0;
};

}  // namespace krv::app
