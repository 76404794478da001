#include "app/model/vpn_connection.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "app/alerts/alerts.h"
#include "app/center/notification_center.h"
#include "app/ipc/app_ipc.h"
#include "app/log/event_log.h"
#include "app/model/app_config.h"
#include "app/model/app_settings.h"
#include "app/xpc/service_watch.h"
#include "app/xpc/xpc_client.h"
#include "extension/xpc/interface/xpc_interface.h"
#include "localization/localizations.h"
#include "platform/dispatch/dispatch.h"
#include "system_vpn/vpn_manager_client.h"
#include "platform/notify/notify.h"
#include "shared/string_utils.h"
#include "config/config_store.h"

namespace krv::app {

using Value = nlohmann::json;

namespace {

std::mutex& instanceMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<KRVVPNConnection>& instanceSlot() {
  static std::shared_ptr<KRVVPNConnection> slot;
  return slot;
}

dispatch::QueuePtr mainQueue() {
  dispatch::Dispatcher* d = dispatch::processDispatcher();
  return d ? d->mainQueue() : nullptr;
}

void postNotification(const char* name) { NotificationCenter::defaultCenter().post(name); }

// The store's current profile: the active configuration's identifier, read
// by the store on whatever thread uses it.
class ActiveConfigurationProfileSource final : public ConfigProfileSource {
 public:
  ActiveConfigurationProfileSource(std::shared_ptr<std::mutex> mu, std::shared_ptr<std::string> name)
      : mu_(std::move(mu)), name_(std::move(name)) {}
  std::string profileName() override {
    std::lock_guard<std::mutex> g(*mu_);
    return *name_;
  }

 private:
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<std::string> name_;
};

constexpr const char* kExtensionNotifications[] = {"status",  "authrequest", "authcancel", "balloon", "ipc.reset",
                                                   "wakeup", "started",     "stopped",    "appconfig"};

std::optional<int64_t> integerField(const Value& reply, const char* key) {
  if (!reply.is_object()) return std::nullopt;
  const auto it = reply.find(key);
  if (it == reply.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

}  // namespace

KRVVPNConnection::ProcessValues& KRVVPNConnection::processValues() {
  static ProcessValues values;
  return values;
}

// --- creation ----------------------------------------------------------------------------

std::shared_ptr<KRVVPNConnection> KRVVPNConnection::instance() {
  std::lock_guard<std::mutex> g(instanceMutex());
  if (!instanceSlot()) {
    std::shared_ptr<KRVVPNConnection> model(new KRVVPNConnection());
    model->krConnectState = kEngineUnloaded;
    instanceSlot() = model;
    model->start();
  }
  return instanceSlot();
}

void KRVVPNConnection::resetInstanceForTesting() {
  std::shared_ptr<KRVVPNConnection> dropped;
  {
    std::lock_guard<std::mutex> g(instanceMutex());
    dropped = std::move(instanceSlot());
  }
  dropped.reset();
  processValues() = ProcessValues{};
}

KRVVPNConnection::KRVVPNConnection()
    : profileMu_(std::make_shared<std::mutex>()), profileName_(std::make_shared<std::string>()) {}

void KRVVPNConnection::start() {
  configStoreSetProfileSource(std::make_shared<ActiveConfigurationProfileSource>(profileMu_, profileName_));
  (void)vpnClient();  // observes the system's status changes once a client exists

  observeExtensionNotifications();
  if (!notifyObserver_) {
    KRVEventLog::instance().warning("Cannot observe the extension's notifications in " + notificationFolder());
  }
  std::weak_ptr<KRVVPNConnection> weak = weak_from_this();
  serviceWatch_ = KRVServiceWatch::start(KRVServiceWatch::Owner{
      [weak] {
        if (const auto self = weak.lock()) self->serviceWentAway();
      },
      [weak] {
        if (const auto self = weak.lock()) self->serviceCameBack();
      }});

  if (const auto client = vpnClient()) {
    client->loadFilterFromPreferences([](const netext::OptionalError& error) {
      if (error) {
        KRVEventLog::instance().error("Error loading content filter manager preferences: " + error->description);
      }
    });
  }
}

void KRVVPNConnection::observeExtensionNotifications() {
  if (notifyObserver_ && notifyObserver_->stillBound()) return;
  notifyObserver_.reset();
  const uid_t poster = manifestExtensionUid(installManifestPath()).value_or(0);
  notifyObserver_ = platform::notify::Observer::start(notificationFolder(), poster);
  if (!notifyObserver_) return;
  std::weak_ptr<KRVVPNConnection> weak = weak_from_this();
  for (const char* suffix : kExtensionNotifications) {
    const std::string name = std::string(kExtensionNotificationPrefix) + suffix;
    const std::string which = suffix;
    notifyObserver_->watch(name, [weak, which](const std::string&) {
      if (const dispatch::QueuePtr main = mainQueue()) {
        (void)main->async([weak, which] {
          if (const auto self = weak.lock()) self->receivedExtensionNotification(which);
        });
      }
    });
  }
}

KRVVPNConnection::~KRVVPNConnection() {
  if (const auto client = observedClient_.lock()) client->removeStatusObserver(statusObserverToken_);
  serviceWatch_.reset();
  notifyObserver_.reset();
  const auto source = configStoreProfileSource();
  if (dynamic_cast<ActiveConfigurationProfileSource*>(source.get())) configStoreSetProfileSource(nullptr);
}

std::shared_ptr<netext::VpnManagerClient> KRVVPNConnection::vpnClient() {
  const auto client = netext::processVpnManagerClient();
  const auto observed = observedClient_.lock();
  if (client != observed) {
    if (observed) observed->removeStatusObserver(statusObserverToken_);
    observedClient_ = client;
    statusObserverToken_ = 0;
    if (client) {
      std::weak_ptr<KRVVPNConnection> weak = weak_from_this();
      statusObserverToken_ = client->addStatusObserver([weak](const std::string&, int32_t) {
        if (const auto self = weak.lock()) self->receivedSystemStatusChangeNotification();
      });
    }
  }
  return client;
}

void KRVVPNConnection::setActiveConfiguration(ConfigPtr configuration) {
  activeConfiguration_ = std::move(configuration);
  // A wish to connect that goes on for another profile counts that
  // profile's stop requests from here.
  if (connectionWanted_) wishStops_ = activeStopRequests();
  std::lock_guard<std::mutex> g(*profileMu_);
  *profileName_ = activeConfiguration_ ? activeConfiguration_->zancfgProfileId() : std::string();
}

// --- the extension's notifications -------------------------------------------------------

void KRVVPNConnection::receivedExtensionNotification(const std::string& suffix) {
  KRVEventLog& log = KRVEventLog::instance();
  std::weak_ptr<KRVVPNConnection> weak = weak_from_this();
  if (suffix == "status") {
    sendSessionStatusRequest();
  } else if (suffix == "authrequest") {
    log.debug("Received notification for auth dialog");
    (void)KRVAppIpc::requestAuthDialog(nullptr, [weak](const Value& reply) {
      const auto self = weak.lock();
      if (!self) return;
      if (const auto delegate = self->authDelegate()) delegate->receivedAuthRequest(reply);
    });
  } else if (suffix == "authcancel") {
    log.debug("Received notification for auth cancel");
    if (const auto delegate = authDelegate()) delegate->receivedCancelAuthRequest();
  } else if (suffix == "balloon") {
    sendBalloonRequest();
  } else if (suffix == "ipc.reset") {
    if (const dispatch::QueuePtr main = mainQueue()) {
      (void)main->async([weak] {
        const auto self = weak.lock();
        if (!self) return;
        self->useSelectedConfigurationWithCompletionHander([weak](const netext::OptionalError&) {
          const auto model = weak.lock();
          if (!model) return;
          if (model->predisconnectInProgress) model->disconnect();
          model->disableReconnectForInterval(0);
        });
      });
    }
  } else if (suffix == "wakeup") {
    log.debug("Wakeup notification");
  } else if (suffix == "started" || suffix == "stopped") {
    if (suffix == "started") {
      log.debug("Strandway started notification");
    } else {
      log.debug("Strandway stopped notification");
      isGracefulDisconnect = true;
      krConnectState = kEngineDisconnected;
    }
    useSelectedConfigurationWithCompletionHander(
        [](const netext::OptionalError&) { postNotification(KRVVPNNotificationStatusChange); });
  } else if (suffix == "appconfig") {
    log.debug("Received notification to save app config");
    KRVAppConfig::updateStoredConfig(KRVAppConfig::getAppConfig());
  }
}

// --- the extension's service ------------------------------------------------------------

void KRVVPNConnection::serviceWentAway() {
  const bool wasUp = serviceRunning_ && !disconnectInProgress &&
                     (isConnectionActive() || krConnectState == kEngineConnecting);
  resumeAfterService_ = resumeAfterService_ || wasUp;
  serviceRunning_ = false;
  // What the extension said last belongs to a process that is gone.
  krConnectState = kEngineDisconnected;
  lastConnectDiagnostic.reset();
  predisconnectInProgress = false;
  disconnectInProgress = false;
  pendingPreDisconnect_ = 0;
  lastAbortConnectError = Localizations::ErrorServiceNotRunning();
  KRVEventLog::instance().warning(std::string("The extension's service went away") +
                                  (resumeAfterService_ || connectionWanted_ ? "; the connection resumes once it is back."
                                                                            : "."));
  postNotification(KRVVPNNotificationStatusChange);
}

void KRVVPNConnection::serviceCameBack() {
  // A folder made anew holds none of the observers bound before.
  observeExtensionNotifications();
  reloadAfterServiceReturn();
}

void KRVVPNConnection::reloadAfterServiceReturn() {
  std::weak_ptr<KRVVPNConnection> weak = weak_from_this();
  useSelectedConfigurationWithCompletionHander([weak](const netext::OptionalError& error) {
    const auto self = weak.lock();
    if (!self || self->serviceRunning_ || (self->serviceWatch_ && self->serviceWatch_->serviceAway())) return;
    if (error) {
      // The local service comes up before the provider host's control socket.
      if (dispatch::Dispatcher* d = dispatch::processDispatcher()) {
        (void)d->mainQueue()->after(kServiceRetryMs, [weak] {
          const auto model = weak.lock();
          if (model && !model->serviceRunning_ && !(model->serviceWatch_ && model->serviceWatch_->serviceAway())) {
            model->observeExtensionNotifications();
            model->reloadAfterServiceReturn();
          }
        });
      }
      return;
    }
    self->serviceRunning_ = true;
    self->wishStops_ = self->activeStopRequests();  // the service counts afresh
    if (self->lastAbortConnectError == Localizations::ErrorServiceNotRunning()) self->lastAbortConnectError.reset();
    const bool resume = self->isConfigured() && (self->resumeAfterService_ || self->connectionWanted_ ||
                                                 !KRVAppSettings::allowDisconnect());
    self->resumeAfterService_ = false;
    postNotification(KRVVPNNotificationStatusChange);
    if (!resume) return;
    KRVEventLog::instance().info("Connecting again now that the extension's service is back.");
    if (self->connect() && self->isConnectionActive()) {
      KRVError ignored;
      (void)KRVAppIpc::setAppPresent(true, &ignored);
    }
  });
}

// --- profiles ----------------------------------------------------------------------------

std::vector<KRVVPNConfig> KRVVPNConnection::configurations() const {
  return KRVVPNConfig::sortedConfigurationsFromManagers(managers);
}

void KRVVPNConnection::useSelectedConfigurationWithCompletionHander(Completion completion) {
  const std::optional<std::string> lastUsed = KRVAppSettings::lastUsedProfileId();
  std::weak_ptr<KRVVPNConnection> weak = weak_from_this();
  auto loaded = [weak, lastUsed, completion](const std::vector<netext::ControlProfileEntry>& entries,
                                              const netext::OptionalError& error) {
    const auto self = weak.lock();
    if (!self) return;
    std::vector<KRVVPNConfig::Manager> list;
    for (const auto& entry : entries) {
      if (entry.configuration) list.push_back(std::make_shared<KRVTunnelProviderManager>(*entry.configuration));
    }
    self->managers = list;
    if (!error) {
      KRVVPNConfig::Manager candidate;
      bool matched = false;
      const std::string wanted = lastUsed.value_or(std::string());
      for (const auto& manager : list) {
        if (!manager->isEnabled()) continue;
        const int32_t status = manager->connectionStatus();
        if (status == netext::kVpnStatusConnecting || status == netext::kVpnStatusConnected) {
          candidate = manager;
          break;
        }
        if (matched) continue;
        candidate = manager;
        if (lastUsed) {
          const std::string id = KRVVPNConfig(manager).zancfgProfileId();
          matched = id.size() == wanted.size() &&
                    std::equal(id.begin(), id.end(), wanted.begin(), [](unsigned char a, unsigned char b) {
                      return std::tolower(a) == std::tolower(b);
                    });
        }
      }
      if (candidate) {
        self->useConfiguration(std::make_shared<KRVVPNConfig>(candidate));
      } else {
        KRVEventLog::instance().debug("No active configuration found.");
        self->useConfiguration(nullptr);
      }
    }
    if (completion) completion(error);
    KRVVPNConfig::configurationsWithCompletionHandler(
        [](const std::vector<KRVVPNConfig>&, const netext::OptionalError&) {});
  };
  if (const auto client = vpnClient()) {
    client->loadAllFromPreferences(loaded);
  } else if (const dispatch::QueuePtr main = mainQueue()) {
    (void)main->async([loaded] { loaded({}, netext::vpnManagerError(netext::kVpnServiceNotRunningText)); });
  }
}

void KRVVPNConnection::useConfiguration(ConfigPtr configuration) {
  useConfigurationWithCompletionHandler(std::move(configuration), nullptr);
}

void KRVVPNConnection::useConfigurationWithCompletionHandler(ConfigPtr configuration, Completion completion) {
  const bool same = configuration && configuration->isEqualToConfig(activeConfiguration_.get());
  if (configuration && !same) {
    KRVEventLog::instance().debug("Active configuration is now " + configuration->name.value_or(std::string()));
  } else if (!configuration && activeConfiguration_) {
    KRVEventLog::instance().debug("Active configuration has been cleared");
  }
  if (!same && isConnectionActive()) disconnect();
  setActiveConfiguration(configuration);
  onActiveConfigurationUpdate();
  KRVAppSettings::setLastUsedProfileId(configuration ? std::optional<std::string>(configuration->zancfgProfileId())
                                                     : std::nullopt);
  postNotification(KRVVPNNotificationConfigChange);
  if (!configuration) {
    postNotification(KRVVPNNotificationStatusChange);
    if (completion) completion(std::nullopt);
    return;
  }
  if (configuration->manager && configuration->manager->isEnabled()) {
    sendSessionStatusRequest();
    if (completion) completion(std::nullopt);
    return;
  }
  configuration->setEnabled(true);
  std::weak_ptr<KRVVPNConnection> weak = weak_from_this();
  configuration->saveWithCompletionHandler([weak, completion](const netext::OptionalError& error) {
    if (const auto self = weak.lock()) {
      postNotification(KRVVPNNotificationStatusChange);
      self->sendSessionStatusRequest();
    }
    if (completion) completion(error);
  });
}

void KRVVPNConnection::onActiveConfigurationUpdate() {
  if (!activeConfiguration_) {
    (void)configSetDword(0, "DebugEventsVendorOverride", nullptr, ConfigScope::Global);
    return;
  }
  if (!KRVAppSettings::debugEventsLocalControlAllowed()) return;
  const bool present = activeConfiguration_->debugLoggingOverridePresent;
  (void)configSetDword(present ? 1 : 0, "DebugEventsVendorOverride", nullptr, ConfigScope::Global);
  if (present) KRVAppSettings::setDebugLogEnabled(activeConfiguration_->debugLoggingEnabled);
}

// --- status ------------------------------------------------------------------------------

void KRVVPNConnection::sendSessionStatusRequest() {
  if (!isConnectionActive()) return;
  std::weak_ptr<KRVVPNConnection> weak = weak_from_this();
  (void)KRVAppIpc::requestStatus(nullptr, [weak](const Value& reply) {
    const auto self = weak.lock();
    if (self && reply.is_object()) self->processTessaruSessionStatus(reply);
  });
}

void KRVVPNConnection::processTessaruSessionStatus(const Value& reply) {
  const std::optional<int64_t> reported = integerField(reply, "ConnectionState");
  if (!reported || *reported < INT32_MIN || *reported > INT32_MAX) return;
  const int32_t state = static_cast<int32_t>(*reported);
  KRVEventLog& log = KRVEventLog::instance();
  const int32_t system = currentSystemConnectionState();
  // The request went out while the tunnel ran; a session that is coming up,
  // up or unreachable in the reply has ended since, and must not bring the
  // tunnel back to life in the model.
  if (system == netext::kVpnStatusDisconnected &&
      (state == kEngineConnecting || state == kEngineConnected || state == kEngineUnreachable)) {
    log.debug(std::string("Strandway status=") +
              KRVStringUtils::stringValueForConnectionState(static_cast<uint32_t>(state)) +
              " ignored: the tunnel is not running");
    return;
  }
  std::optional<int64_t> diagnostic;
  if (state == kEngineConnecting) {
    diagnostic = integerField(reply, "ConnectDiagnostic");
  } else if (state == kEngineConnected) {
    isGracefulDisconnect = false;
    if (krConnectState == kEngineUnreachable) {
      log.info("Client is reachable");
      (void)KRVAppIpc::requestSessionDetailsAndNotify();
    }
    log.setDebugLoggingEnabled(KRVAppSettings::debugLogEnabled());
  } else if (state == kEngineUnreachable) {
    if (krConnectState != kEngineUnreachable) log.info("Client is unreachable");
  }
  lastConnectDiagnostic = diagnostic;

  ProcessValues& values = processValues();
  if (state != krConnectState || system != values.lastLoggedSystemStatus) {
    std::string tunnelIsStarted;
    if (reply.contains("TunnelIsStarted") && reply["TunnelIsStarted"].is_string()) {
      tunnelIsStarted = reply["TunnelIsStarted"].get<std::string>();
    }
    std::string line = std::string("Strandway status=") +
                       KRVStringUtils::stringValueForConnectionState(static_cast<uint32_t>(state)) +
                       ", System status=" + stringValueForNEVPNStatus(system).value_or("(null)") +
                       ", tunnelIsStarted=" + tunnelIsStarted;
    if (diagnostic) line += " (diag=" + std::to_string(*diagnostic) + ")";
    log.debug(line);
    if (state == kEngineConnected && activeConfiguration_) activeConfiguration_->setImaValidateCert();
  }
  krConnectState = state;
  values.lastLoggedSystemStatus = system;
  postNotification(KRVVPNNotificationStatusChange);
}

void KRVVPNConnection::postConnectionStateNotification() { postNotification(KRVVPNNotificationStatusChange); }

int32_t KRVVPNConnection::currentSystemConnectionState() const {
  if (!activeConfiguration_ || !activeConfiguration_->manager || !activeConfiguration_->manager->hasConnection()) {
    return netext::kVpnStatusInvalid;
  }
  // The store's last word came from a daemon that is gone.
  if (!serviceRunning_) return netext::kVpnStatusDisconnected;
  return activeConfiguration_->manager->connectionStatus();
}

int32_t KRVVPNConnection::connectionDisplayState() {
  switch (currentSystemConnectionState()) {
    case netext::kVpnStatusInvalid:
      return activeConfiguration_ ? KRVConnectionDisplayStateInvalidConfiguration
                                  : KRVConnectionDisplayStateNotConfigured;
    case netext::kVpnStatusDisconnected: {
      disconnectInProgress = false;
      if (isAnyConfigDisconnecting() || blockConnections()) {
        statusRefreshTimer_.reset();
        if (dispatch::Dispatcher* d = dispatch::processDispatcher()) {
          std::weak_ptr<KRVVPNConnection> weak = weak_from_this();
          statusRefreshTimer_ = d->createTimer(d->mainQueue(), kDisplayRefreshMs, 0, [weak] {
            const auto self = weak.lock();
            if (!self) return;
            // A one-shot timer that fired leaves the field none.
            self->statusRefreshTimer_.reset();
            self->postConnectionStateNotification();
          });
        }
        return KRVConnectionDisplayStateDisconnecting;
      }
      if (isWaitingForInterface()) return KRVConnectionDisplayStateConnecting;
      return KRVAppSettings::allowDisconnect() ? KRVConnectionDisplayStateNotConnected
                                               : KRVConnectionDisplayStateDisconnectedBlocked;
    }
    case netext::kVpnStatusConnecting:
      return KRVConnectionDisplayStateConnecting;
    case netext::kVpnStatusConnected:
      if (krConnectState == kEngineUnreachable) return KRVConnectionDisplayStateServerUnreachable;
      if (krConnectState == kEngineConnecting) return KRVConnectionDisplayStateConnecting;
      if (krConnectState == kEngineDisconnected) return KRVConnectionDisplayStateNotConnected;
      if (disconnectInProgress) return KRVConnectionDisplayStateDisconnecting;
      return KRVConnectionDisplayStateConnected;
    case netext::kVpnStatusReasserting:
      return KRVConnectionDisplayStateServerUnreachable;
    case netext::kVpnStatusDisconnecting:
      return KRVConnectionDisplayStateDisconnecting;
    default:
      return KRVConnectionDisplayStateInvalidConfiguration;
  }
}

std::optional<std::string> KRVVPNConnection::stringValueForNEVPNStatus(int64_t status) {
  static constexpr const char* kNames[] = {"NEVPNStatusInvalid",    "NEVPNStatusDisconnected",
                                           "NEVPNStatusConnecting", "NEVPNStatusConnected",
                                           "NEVPNStatusReasserting", "NEVPNStatusDisconnecting"};
  if (status < 0 || status > 5) return std::nullopt;
  return kNames[status];
}

// --- predicates --------------------------------------------------------------------------

bool KRVVPNConnection::isConnectionActive() const {
  if (krConnectState == kEngineUnreachable) return true;
  const int32_t system = currentSystemConnectionState();
  return system == netext::kVpnStatusConnecting || system == netext::kVpnStatusConnected ||
         system == netext::kVpnStatusReasserting;
}

bool KRVVPNConnection::isConnected() const {
  return currentSystemConnectionState() == netext::kVpnStatusConnected && krConnectState != kEngineUnreachable &&
         krConnectState != kEngineConnecting;
}

bool KRVVPNConnection::isDisconnecting() const {
  return currentSystemConnectionState() == netext::kVpnStatusDisconnecting || disconnectInProgress;
}

bool KRVVPNConnection::isAnyConfigDisconnecting() const {
  if (!serviceRunning_) return false;
  for (const auto& manager : managers) {
    if (manager->hasConnection() && manager->connectionStatus() == netext::kVpnStatusDisconnecting) return true;
  }
  return false;
}

bool KRVVPNConnection::blockConnections() const { return !processValues().reconnectAllowed; }

// --- balloons ----------------------------------------------------------------------------

void KRVVPNConnection::sendBalloonRequest() {
  std::weak_ptr<KRVVPNConnection> weak = weak_from_this();
  (void)KRVAppIpc::requestBalloon(nullptr, [weak](const Value& reply) {
    const auto self = weak.lock();
    if (self && reply.is_object()) self->processTessaruBalloon(reply);
  });
}

void KRVVPNConnection::processTessaruBalloon(const Value& reply) {
  if (!reply.is_object()) return;
  const auto message = reply.find("BalloonMessage");
  if (message == reply.end() || !message->is_string()) return;
  const std::string text = message->get<std::string>();
  if (reply.contains("BalloonShowDisconnect")) {
    KRVAlert alert;
    alert.style = KRVAlert::Style::kWarning;
    alert.messageText = Localizations::TessaruTitle();
    alert.informativeText = text;
    alert.buttons = {Localizations::Disconnect(), Localizations::Ok()};
    if (alertRunner()->runModal(alert) == kAlertFirstButtonReturn) disconnect();
    return;
  }
  const auto type = reply.find("NotificationType");
  const bool always = type != reply.end() && type->is_string() && type->get<std::string>() == "NotificationTypeDebug";
  KRVNotificationCenter::sharedNotificationCenter()->notifyUserWithMessage(text, always);
}

}  // namespace krv::app
