// KRVSystemExtensionLauncher: activates the extension and finishes the
// application's start-up once the extension is there. It submits the
// activation (or deactivation) request through an ExtensionRequestManager
// and is the request's delegate: it allows replacing an installed extension
// only by a newer one, tracks an upgrade in its registration state (REGN:
// START, UPGRADE_NEEDED, UPGRADE_COMPLETE), marks the extension present (it
// is the ExtensionPresence the XPC client asks), and then runs
// finishStartup: the XPC client, the login item, the content filter, the
// settings migration, the connection model's authentication delegate, the
// selection of the stored profile, the connect at start-up, the application
// present message (IPC 0) and whether any profile exists.
//
// The content filter's configuration is the filter manager's record of
// netext::VpnManagerClient: created with this application's values when
// missing, enabled at start-up, disabled while the extension is replaced.
//
// Everything runs on the main queue of the process dispatcher, except
// extensionPresent(), which any thread may read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/sysext/extension_request_manager.h"
#include "app/sysext/startup_faces.h"
#include "app/xpc/xpc_client.h"

namespace krv::netext {
class VpnManagerClient;
}

namespace krv::app {

// ExtensionRegisterState.
enum ExtensionRegisterState : int32_t {
  kExtensionRegisterStateStart = 0,
  kExtensionRegisterStateUpgradeNeeded = 1,
  kExtensionRegisterStateUpgradeComplete = 2,
};

// The values of a filter configuration this application creates.
inline constexpr char kFilterDataProviderBundleIdentifier[] = "com.korvalis.TessaruOSX.Extension";

// A version text as up to three decimal numbers (major.minor.patch): the
// leading digits of each dot-separated part, 0 for a part that is missing
// or has none (or does not fit 32 bits); anything after the third is
// ignored. "5.2" reads 5.2.0, "5.2.1.7" 5.2.1, "5.2b" 5.2.0.
struct ExtensionVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  static ExtensionVersion parse(const std::string& text);
  auto operator<=>(const ExtensionVersion&) const = default;
};

class KRVSystemExtensionLauncher final : public ExtensionRequestDelegate,
                                         public ExtensionPresence,
                                         public std::enable_shared_from_this<KRVSystemExtensionLauncher> {
 public:
  struct Parts {
    std::shared_ptr<ExtensionRequestManager> requests;
    // The filter manager; null: every filter load fails (the service is
    // not running).
    std::shared_ptr<netext::VpnManagerClient> vpnManager;
    std::shared_ptr<ConnectionModelStartupFace> connection;  // null: NoConnectionModel
    std::shared_ptr<AppSettingsStartupFace> settings;        // null: NoAppSettings
    std::shared_ptr<UIHubStartupFace> uiHub;                 // null: NoUIHub
  };

  // The process's launcher, made on the first call (safe against concurrent
  // first calls) with the DaemonActivationProbe, the process's
  // VpnManagerClient (one over the control socket when none is installed)
  // and no start-up faces; it installs itself as the extension presence.
  static std::shared_ptr<KRVSystemExtensionLauncher> instance();

  explicit KRVSystemExtensionLauncher(Parts parts);

  // Installs the owners' faces (null: the "No" class).
  void setStartupFaces(std::shared_ptr<ConnectionModelStartupFace> connection,
                       std::shared_ptr<AppSettingsStartupFace> settings, std::shared_ptr<UIHubStartupFace> uiHub);

  // Submits an activation (install) or deactivation request for the
  // extension, with the main queue as the callback queue. Nothing without
  // an identifier.
  void createSystemExtensionRequestWithBundleID(const std::optional<std::string>& identifier, bool install);

  // --- the request's delegate ---
  ReplacementAction actionForReplacingExtension(const SystemExtensionRequest& request,
                                                const ExtensionProperties& existing,
                                                const ExtensionProperties& extension) override;
  void didFailWithError(const SystemExtensionRequest& request, const ExtensionRequestError& error) override;
  void didFinishWithResult(const SystemExtensionRequest& request, int64_t result) override;
  void requestNeedsUserApproval(const SystemExtensionRequest& request) override;

  // Whether the installed version is lower than the new one. A missing
  // installed version reads 0.0.0; a missing new version is never newer.
  bool isUpgradeNeeded(const std::optional<std::string>& installedVersion,
                       const std::optional<std::string>& newVersion);

  void finishStartup();

  void enableFilterConfiguration();
  void disableFilterConfiguration();
  void loadFilterConfigurationWithCompletionHandler(std::function<void(bool loaded)> completion);

  // The state's text for the log; empty for a value out of the table.
  std::string getCurrentStateToString() const;

  bool extensionPresent() override { return extensionPresent_.load(); }
  void setExtensionPresent(bool present) { extensionPresent_.store(present); }
  int32_t RegnState() const { return regnState_; }
  void setRegnState(int32_t state) { regnState_ = state; }
  std::shared_ptr<UIHubStartupFace> uiController() const { return uiController_; }
  void setUiController(std::shared_ptr<UIHubStartupFace> controller) { uiController_ = std::move(controller); }

 private:
  void postFinishStartup();
  void saveFilterConfiguration();
  void profileSelectionCompleted();
  std::shared_ptr<ConnectionModelStartupFace> connection();
  std::shared_ptr<AppSettingsStartupFace> settings();
  std::shared_ptr<UIHubStartupFace> uiHub();

  Parts parts_;
  std::mutex facesMu_;  // guards the faces of parts_
  std::atomic<bool> extensionPresent_{false};
  int32_t regnState_ = kExtensionRegisterStateStart;
  std::shared_ptr<UIHubStartupFace> uiController_;
};

}  // namespace krv::app
