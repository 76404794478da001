#include "app/sysext/system_extension_launcher.h"

#include <utility>

#include "app/center/notification_center.h"
#include "app/ipc/app_ipc.h"
#include "app/log/event_log.h"
#include "app/login/login_item.h"
#include "app/migration/migration_helper.h"
#include "app/sysext/daemon_activation_probe.h"
#include "extension/xpc/interface/xpc_interface.h"
#include "platform/bundle/bundle.h"
#include "platform/dispatch/dispatch.h"
#include "system_vpn/vpn_manager_client.h"

namespace krv::app {

namespace {

// The delay between the end of the profile selection and the main window.
constexpr uint64_t kOpenMainWindowDelayMs = 100;

dispatch::QueuePtr mainQueue() {
  dispatch::Dispatcher* dispatcher = dispatch::processDispatcher();
  return dispatcher ? dispatcher->mainQueue() : nullptr;
}

void onMain(dispatch::Work work) {
  if (const dispatch::QueuePtr main = mainQueue()) (void)main->async(std::move(work));
}

// A version text as the log shows it ("(null)" when there is none).
std::string shown(const std::optional<std::string>& version) { return version.value_or("(null)"); }

// The leading decimal digits of a part; 0 when it has none or they do not
// fit 32 bits.
uint32_t leadingNumber(const std::string& part) {
  uint64_t value = 0;
  size_t digits = 0;
  for (char c : part) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return 0;
    ++digits;
  }
  return digits == 0 ? 0 : static_cast<uint32_t>(value);
}

// "CFBundleName" of the application's information, when there is one.
std::optional<std::string> applicationBundleName() {
  const auto info = platform::Bundle::main()->infoDictionary();
  if (!info) return std::nullopt;
  const auto it = info->find("CFBundleName");
  if (it == info->end() || !it->second.is<std::string>()) return std::nullopt;
  return *it->second.as<std::string>();
}

}  // namespace

ExtensionVersion ExtensionVersion::parse(const std::string& text) {
  ExtensionVersion v;
  uint32_t* const parts[] = {&v.major, &v.minor, &v.patch};
  size_t start = 0;
  for (uint32_t* part : parts) {
    if (start > text.size()) break;
    const size_t dot = text.find('.', start);
    *part = leadingNumber(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return v;
}

std::shared_ptr<KRVSystemExtensionLauncher> KRVSystemExtensionLauncher::instance() {
  // Kept until the process ends (never destroyed: its queues may outlive
  // the dispatcher at exit).
  static const std::shared_ptr<KRVSystemExtensionLauncher>* const launcher = new std::shared_ptr<KRVSystemExtensionLauncher>([] {
    std::shared_ptr<netext::VpnManagerClient> vpnManager = netext::processVpnManagerClient();
    if (!vpnManager && dispatch::processDispatcher()) {
      const auto extensionUid = manifestExtensionUid(installManifestPath());
      vpnManager = std::make_shared<netext::VpnManagerClientImpl>(
          *dispatch::processDispatcher(),
          netext::VpnManagerClientImpl::Options{netext::defaultProviderControlPath(), notificationFolder(),
                                                extensionUid.value_or(0)});
      netext::setProcessVpnManagerClient(vpnManager);
    }
    Parts parts;
    parts.requests = std::make_shared<DaemonActivationProbe>();
    parts.vpnManager = std::move(vpnManager);
    auto made = std::make_shared<KRVSystemExtensionLauncher>(std::move(parts));
    setExtensionPresence(made);
    return made;
  }());
  return *launcher;
}

KRVSystemExtensionLauncher::KRVSystemExtensionLauncher(Parts parts) : parts_(std::move(parts)) {}

void KRVSystemExtensionLauncher::setStartupFaces(std::shared_ptr<ConnectionModelStartupFace> connection,
                                                 std::shared_ptr<AppSettingsStartupFace> settings,
                                                 std::shared_ptr<UIHubStartupFace> uiHub) {
  std::lock_guard<std::mutex> g(facesMu_);
  parts_.connection = std::move(connection);
  parts_.settings = std::move(settings);
  parts_.uiHub = std::move(uiHub);
}

std::shared_ptr<ConnectionModelStartupFace> KRVSystemExtensionLauncher::connection() {
  std::lock_guard<std::mutex> g(facesMu_);
  if (!parts_.connection) parts_.connection = std::make_shared<NoConnectionModel>();
  return parts_.connection;
}

std::shared_ptr<AppSettingsStartupFace> KRVSystemExtensionLauncher::settings() {
  std::lock_guard<std::mutex> g(facesMu_);
  if (!parts_.settings) parts_.settings = std::make_shared<NoAppSettings>();
  return parts_.settings;
}

std::shared_ptr<UIHubStartupFace> KRVSystemExtensionLauncher::uiHub() {
  std::lock_guard<std::mutex> g(facesMu_);
  if (!parts_.uiHub) parts_.uiHub = std::make_shared<NoUIHub>();
  return parts_.uiHub;
}

void KRVSystemExtensionLauncher::createSystemExtensionRequestWithBundleID(const std::optional<std::string>& identifier,
                                                                          bool install) {
  if (!identifier || !parts_.requests) return;
  parts_.requests->submitRequest(SystemExtensionRequest{*identifier, install}, weak_from_this(), mainQueue());
}

std::string KRVSystemExtensionLauncher::getCurrentStateToString() const {
  switch (regnState_) {
    case kExtensionRegisterStateStart: return "ExtensionRegisterState::START";
    case kExtensionRegisterStateUpgradeNeeded: return "ExtensionRegisterState::UPGRADE_NEEDED";
    case kExtensionRegisterStateUpgradeComplete: return "ExtensionRegisterState::UPGRADE_COMPLETE";
  }
  return "";
}

bool KRVSystemExtensionLauncher::isUpgradeNeeded(const std::optional<std::string>& installedVersion,
                                                 const std::optional<std::string>& newVersion) {
  const bool needed = newVersion.has_value() &&
                      ExtensionVersion::parse(installedVersion.value_or("")) < ExtensionVersion::parse(*newVersion);
  KRVEventLog::instance().info(
      needed ? "Existing version is less than the new version, extension replacement request granted"
             : "Existing version is greater than or equal the new version, extension replacement request denied");
  return needed;
}

ReplacementAction KRVSystemExtensionLauncher::actionForReplacingExtension(const SystemExtensionRequest& request,
                                                                          const ExtensionProperties& existing,
                                                                          const ExtensionProperties& extension) {
  KRVEventLog::instance().info("Recieved request to replace extension " + request.identifier + " version " +
                               shown(existing.bundleShortVersion) + " with version " +
                               shown(extension.bundleShortVersion));
  if (regnState_ == kExtensionRegisterStateStart) {
    if (!isUpgradeNeeded(existing.bundleShortVersion, extension.bundleShortVersion)) {
      KRVEventLog::instance().info("Track REGN: state is " + getCurrentStateToString() + ". No upgrade needed.");
      return ReplacementAction::kCancel;
    }
    KRVEventLog::instance().info("Track REGN: state is " + getCurrentStateToString() + " and upgrade is needed.");
    regnState_ = kExtensionRegisterStateUpgradeNeeded;
    setExtensionPresent(false);
    disableFilterConfiguration();
    if (KRVXPCClient::sharedInstance().isStarted()) KRVXPCClient::sharedInstance().stop();
  }
  if (regnState_ == kExtensionRegisterStateUpgradeComplete) {
    KRVEventLog::instance().info("Track REGN: state is ExtensionRegisterState::UPGRADE_COMPLETE.");
    postFinishStartup();
  }
  return ReplacementAction::kReplace;
}

void KRVSystemExtensionLauncher::didFailWithError(const SystemExtensionRequest&, const ExtensionRequestError& error) {
  KRVEventLog::instance().info("TessaruSystemExtension - System extension request failed: " + error.description);
  if (error.code != kOSSystemExtensionErrorRequestCanceled) return;
  KRVEventLog::instance().info("Track REGN: state is " + getCurrentStateToString() +
                               ". didFailWithError err.code: OSSystemExtensionErrorRequestCanceled.");
  setExtensionPresent(true);
  if (regnState_ == kExtensionRegisterStateStart) postFinishStartup();
}

void KRVSystemExtensionLauncher::didFinishWithResult(const SystemExtensionRequest&, int64_t result) {
  KRVEventLog::instance().info(
      std::string("TessaruSystemExtension - System extension request succeeded, ") +
      (result == kOSSystemExtensionRequestWillCompleteAfterReboot ? "reboot is required" : "reboot is not required"));
  setExtensionPresent(true);
  if (regnState_ == kExtensionRegisterStateUpgradeNeeded) {
    KRVEventLog::instance().info(
        "Track REGN: state is ExtensionRegisterState::UPGRADE_NEEDED. didFinishWithResult. Make another call to "
        "[activateExtensionWithBundleID]");
    regnState_ = kExtensionRegisterStateUpgradeComplete;
    createSystemExtensionRequestWithBundleID(std::string(kExtensionBundleIdentifier), true);
    KRVXPCClient::sharedInstance().stop();
    return;
  }
  KRVEventLog::instance().info("Track REGN: state is " + getCurrentStateToString() + ". didFinishWithResult.");
  postFinishStartup();
}

void KRVSystemExtensionLauncher::requestNeedsUserApproval(const SystemExtensionRequest& request) {
  KRVEventLog::instance().info("TessaruSystemExtension - Extension " + request.identifier + " needs user approval");
}

void KRVSystemExtensionLauncher::postFinishStartup() {
  std::weak_ptr<KRVSystemExtensionLauncher> weak = weak_from_this();
  onMain([weak] {
    if (const auto self = weak.lock()) self->finishStartup();
  });
}

void KRVSystemExtensionLauncher::finishStartup() {
  KRVXPCClient& client = KRVXPCClient::sharedInstance();
  if (!client.isStarted()) client.start();
  KRVLoginItemHelper::enable(settings()->loadAtLogin());
  enableFilterConfiguration();
  KRVSystemExtensionMigrationHelper::checkAndMigrateSettings();
  uiController_ = uiHub();
  connection()->setAuthDelegate(uiController_);
  std::weak_ptr<KRVSystemExtensionLauncher> weak = weak_from_this();
  connection()->useSelectedConfigurationWithCompletionHander([weak](const std::optional<std::string>&) {
    if (const auto self = weak.lock()) self->profileSelectionCompleted();
  });
  const std::optional<size_t> profiles = connection()->configurationCount();
  if (const std::shared_ptr<KRVXPCExtensionProxy> proxy = client.getRemoteClient()) {
    proxy->setConfigurationProfileExists(profiles.has_value() && *profiles > 0);
  }
}

void KRVSystemExtensionLauncher::profileSelectionCompleted() {
  const std::shared_ptr<ConnectionModelStartupFace> model = connection();
  if (model->hasActiveConfiguration() && settings()->connectAtStartup() && !model->isConnectionActive()) {
    model->connect();
  }
  if (!model->hasActiveConfiguration()) {
    std::weak_ptr<KRVSystemExtensionLauncher> weak = weak_from_this();
    if (const dispatch::QueuePtr main = mainQueue()) {
      (void)main->after(kOpenMainWindowDelayMs, [weak] {
        const auto self = weak.lock();
        if (self && self->uiController_) self->uiController_->openMainWindow();
      });
    }
  }
  if (model->isConnectionActive()) {
    KRVError error;
    (void)KRVAppIpc::setAppPresent(true, &error);
  }
  NotificationCenter::defaultCenter().post(KRVVPNNotificationConfigChange);
}

void KRVSystemExtensionLauncher::loadFilterConfigurationWithCompletionHandler(std::function<void(bool loaded)> completion) {
  auto answer = [completion](const netext::OptionalError& error) {
    if (error) {
      KRVEventLog::instance().error("Failed to load the filter configuration: " + error->description);
      if (completion) completion(false);
      return;
    }
    if (completion) completion(true);
  };
  if (!parts_.vpnManager) {
    onMain([answer] { answer(netext::vpnManagerError(netext::kVpnServiceNotRunningText)); });
    return;
  }
  parts_.vpnManager->loadFilterFromPreferences(answer);  // answers on the main queue
}

void KRVSystemExtensionLauncher::saveFilterConfiguration() {
  parts_.vpnManager->saveFilterToPreferences([](const netext::OptionalError& error) {
    if (error) KRVEventLog::instance().error("Failed to save the filter configuration: " + error->description);
  });
}

void KRVSystemExtensionLauncher::enableFilterConfiguration() {
  if (parts_.vpnManager && parts_.vpnManager->filterConfiguration().enabled) return;
  std::weak_ptr<KRVSystemExtensionLauncher> weak = weak_from_this();
  loadFilterConfigurationWithCompletionHandler([weak](bool loaded) {
    const auto self = weak.lock();
    if (!self || !loaded) return;
    netext::FilterConfigurationRecord record = self->parts_.vpnManager->filterConfiguration();
    if (!record.providerConfiguration) {
      netext::FilterProviderConfiguration created;
      created.filterSockets = true;
      created.filterPackets = false;
      created.filterDataProviderBundleIdentifier = kFilterDataProviderBundleIdentifier;
      record.providerConfiguration = std::move(created);
    }
    if (const std::optional<std::string> name = applicationBundleName()) record.localizedDescription = *name;
    record.enabled = true;
    self->parts_.vpnManager->setFilterConfiguration(record);
    self->saveFilterConfiguration();
  });
}

void KRVSystemExtensionLauncher::disableFilterConfiguration() {
  std::weak_ptr<KRVSystemExtensionLauncher> weak = weak_from_this();
  loadFilterConfigurationWithCompletionHandler([weak](bool loaded) {
    const auto self = weak.lock();
    if (!self || !loaded) return;
    netext::FilterConfigurationRecord record = self->parts_.vpnManager->filterConfiguration();
    record.enabled = false;
    self->parts_.vpnManager->setFilterConfiguration(record);
    self->saveFilterConfiguration();
  });
}

}  // namespace krv::app
