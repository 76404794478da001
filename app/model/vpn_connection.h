// KRVVPNConnection: the application's one model of the VPN connection. It
// keeps the active profile (a KRVVPNConfig), starts and stops the tunnel
// through the system's VPN store (VpnManagerClient), follows the system VPN
// status of the active profile and the engine's connection state that the
// extension reports over IPC, reacts to the extension's nine notifications,
// and folds all of it into one display state. It hands the extension's
// authentication prompts to its authentication delegate and shows the
// extension's balloon messages (AlertRunner, KRVNotificationCenter).
//
// Views never receive state in a notification: the model posts
// KRVVPNNotificationStatusChange or KRVVPNNotificationConfigChange on the
// default NotificationCenter and observers query it again. The active
// profile is also the configuration store's current profile: the model
// installs itself as the store's profile source (its zancfgProfileId).
//
// Threads: everything runs on the dispatch main queue and takes no lock.
// The extension's notifications arrive on the notify observer's thread and
// are moved to the main queue; VpnManagerClient and IPC replies come on the
// main queue; the timers and delayed steps run there. Only the profile name
// the store reads is shared with other threads (under its own lock).
//
// The extension's local service can go away under the model (the daemon is
// stopped, killed or restarted): the service watch (xpc/service_watch.h)
// tells it so, and until the service is back and the profiles have been
// read from it again, every profile counts as disconnected, the display says
// "Not connected" with the reason, and what the extension said last (its
// connection state, the session) is forgotten. Once the service is back the
// model binds its notification observer again when the folder was made
// anew, reloads the profiles, and connects again when the user wants the
// connection (a connect since the last disconnect, also one asked for while
// the service was away), when the tunnel was up or coming up as the service
// went away, or when the user may not disconnect.
//
// Connecting and disconnecting (connect, disconnect, disconnectNow, the
// connect retry, the reconnect block and the restart after an unexpected
// stop) are in vpn_connection_commands.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/model/vpn_config.h"

namespace krv::platform::notify {
class Observer;
}
namespace krv::dispatch {
class Timer;
}
namespace krv::netext {
class VpnManagerClient;
}

namespace krv::app {

class KRVServiceWatch;

// The display state every view shows.
enum KRVConnectionDisplayState : int32_t {
  KRVConnectionDisplayStateConnected = 0,
  KRVConnectionDisplayStateConnecting = 1,
  KRVConnectionDisplayStateNotConnected = 2,
  KRVConnectionDisplayStateDisconnectedBlocked = 3,
  KRVConnectionDisplayStateDisconnecting = 4,
  KRVConnectionDisplayStateRoaming = 5,
  KRVConnectionDisplayStateServerUnreachable = 6,
  KRVConnectionDisplayStateNotConfigured = 7,
  KRVConnectionDisplayStateInvalidConfiguration = 8,
};

// The engine's connection states the model acts on.
inline constexpr int32_t kEngineDisconnected = 0;
inline constexpr int32_t kEngineConnecting = 2;
inline constexpr int32_t kEngineConnected = 3;
inline constexpr int32_t kEngineUnreachable = 4;
inline constexpr int32_t kEngineUnloaded = 7;

// "com.korvalis.Tessaru.notification." and the suffix.
inline constexpr char kExtensionNotificationPrefix[] = "com.korvalis.Tessaru.notification.";

// Intervals of the model, in milliseconds; tests may not shorten them (they
// run on the virtual clock).
inline constexpr uint64_t kDisplayRefreshMs = 2000;
inline constexpr uint64_t kConnectRetryMs = 2000;
inline constexpr uint64_t kConnectAfterInterfaceMs = 2000;
inline constexpr uint64_t kRestartAfterStopMs = 1000;
inline constexpr uint64_t kPreDisconnectReplyMs = 5000;

// Receiver of the extension's authentication prompts (the menu-bar controller).
class KRVVPNConnectionAuthDelegate {
 public:
  virtual ~KRVVPNConnectionAuthDelegate() = default;
  virtual void receivedAuthRequest(const nlohmann::json& prompt) = 0;
  virtual void receivedCancelAuthRequest() = 0;
};

class KRVVPNConnection : public std::enable_shared_from_this<KRVVPNConnection> {
 public:
  using ConfigPtr = std::shared_ptr<KRVVPNConfig>;
  using Completion = KRVVPNConfig::Completion;

  // The shared model, created on the first call: it observes the system's
  // status changes and the extension's notifications, loads the content
  // filter's preferences and becomes the store's profile source.
  static std::shared_ptr<KRVVPNConnection> instance();
  // Drops the shared model and the process-wide values (reconnect allowed,
  // last logged system status, restart pending), so the next instance() is a
  // new one. For tests.
  static void resetInstanceForTesting();

  ~KRVVPNConnection();
  KRVVPNConnection(const KRVVPNConnection&) = delete;
  KRVVPNConnection& operator=(const KRVVPNConnection&) = delete;

  // --- fields ---
  bool isGracefulDisconnect = false;
  bool predisconnectInProgress = false;
  bool disconnectInProgress = false;
  int32_t krConnectState = kEngineUnloaded;
  std::optional<int64_t> lastConnectDiagnostic;
  std::optional<std::string> lastAbortConnectError;
  // A sign-in window of the application waits for the user (set and
  // cleared by the application's window controller).
  bool awaitingCredentials = false;
  std::vector<KRVVPNConfig::Manager> managers;

  ConfigPtr activeConfiguration() const { return activeConfiguration_; }
  void setAuthDelegate(std::weak_ptr<KRVVPNConnectionAuthDelegate> delegate) { authDelegate_ = std::move(delegate); }
  std::shared_ptr<KRVVPNConnectionAuthDelegate> authDelegate() const { return authDelegate_.lock(); }

  // --- profiles ---
  bool isConfigured() const { return activeConfiguration_ != nullptr; }
  std::vector<KRVVPNConfig> configurations() const;
  // Reloads the managers and selects the active profile; the completion
  // (may be absent) gets the load's error.
  void useSelectedConfigurationWithCompletionHander(Completion completion);
  void useConfiguration(ConfigPtr configuration);
  void useConfigurationWithCompletionHandler(ConfigPtr configuration, Completion completion);
  // The active profile's debug-event override.
  void onActiveConfigurationUpdate();

  // --- connecting and disconnecting (vpn_connection_commands.cpp) ---
  bool connect();
  bool disconnect();
  void disconnectNow();
  void enableConnectRetryTimer(bool on);
  void disableReconnectForInterval(int32_t seconds);
  bool blockConnections() const;
  void resetConnectionFlags() { lastConnectDiagnostic.reset(); }
  // A system VPN status changed (of any profile). The active profile's
  // tunnel ending while up is restarted once, a second later, unless its end
  // was wanted: a disconnect of this program, a stop request of any program
  // (the store says so with the status) or the provider's own announced
  // stop, whichever of them comes first, also within that second.
  void receivedSystemStatusChangeNotification();

  // --- status ---
  void sendSessionStatusRequest();
  // The reply of IPC message 9. A session coming up, up or unreachable
  // while the system says the tunnel is disconnected is one that ended
  // after the request: the model does not take its state.
  void processTessaruSessionStatus(const nlohmann::json& reply);
  void postConnectionStateNotification();
  int32_t currentSystemConnectionState() const;
  // Has side effects in the disconnected row: ends disconnectInProgress and,
  // while a profile disconnects or reconnection is blocked, re-arms the
  // 2-second refresh.
  int32_t connectionDisplayState();
  static std::optional<std::string> stringValueForNEVPNStatus(int64_t status);

  // --- predicates ---
  bool isConnectionActive() const;
  bool isConnected() const;
  bool isConnecting() const { return krConnectState == kEngineConnecting; }
  bool isDisconnecting() const;
  bool isDisconnected() const { return krConnectState == kEngineDisconnected; }
  bool isUnreachable() const { return krConnectState == kEngineUnreachable; }
  bool isLoaded() const { return krConnectState != kEngineUnloaded; }
  bool isWaitingForInterface() const { return connectRetryTimer_ != nullptr; }
  bool isPredisconnectInProgress() const { return predisconnectInProgress; }
  bool isAnyConfigDisconnecting() const;
  // The active profile's record name and count of stop requests ("" and 0
  // without one): a count that grew says a stop was asked for from outside
  // (krv-vpnctl stop, the system's settings).
  std::pair<std::string, uint64_t> activeStopRequests() const;
  // Whether `now` (activeStopRequests) counts a stop asked for after `since`
  // for the same profile; a smaller count is a new service's, which counts
  // from 0.
  static bool stopAskedSince(const std::pair<std::string, uint64_t>& since,
                             const std::pair<std::string, uint64_t>& now) {
    return now.first == since.first && now.second > since.second;
  }

  // --- balloons ---
  void sendBalloonRequest();
  // The reply of IPC message 11.
  void processTessaruBalloon(const nlohmann::json& reply);

  // One of the extension's nine notifications, by its suffix ("status",
  // "authrequest", ...), on the main queue.
  void receivedExtensionNotification(const std::string& suffix);

  // --- the extension's service ---
  // False from the moment the service went away until it is back and the
  // profiles were read from it again.
  bool isServiceRunning() const { return serviceRunning_; }
  // The service watch's reports (main queue).
  void serviceWentAway();
  void serviceCameBack();

 private:
  // The process-wide values, outside the instance (main queue only).
  struct ProcessValues {
    bool reconnectAllowed = true;
    int64_t lastLoggedSystemStatus = 0;
    bool restartPending = false;
  };
  static ProcessValues& processValues();

  KRVVPNConnection();
  void start();
  // The store's client, observed for status changes once it exists.
  std::shared_ptr<netext::VpnManagerClient> vpnClient();
  // The pre-disconnect request of disconnect number `sequence` ended (reply,
  // refusal or time-out): the first end stops the tunnel of `manager`, the
  // profile that was active when the disconnect began.
  void finishPreDisconnect(uint64_t sequence, const KRVVPNConfig::Manager& manager);
  void setActiveConfiguration(ConfigPtr configuration);
  // Binds the observer of the extension's notifications when it is not
  // bound (any more).
  void observeExtensionNotifications();
  // Reads the profiles from the returned service (again every
  // kServiceRetryMs while that fails), then resumes the connection.
  void reloadAfterServiceReturn();
  // Why the active profile's end is not answered with a restart; empty when
  // nothing says it was wanted.
  std::string wantedStopCause() const;
  ConfigPtr activeConfiguration_;
  std::weak_ptr<KRVVPNConnectionAuthDelegate> authDelegate_;
  std::unique_ptr<dispatch::Timer> statusRefreshTimer_;
  std::unique_ptr<dispatch::Timer> connectRetryTimer_;
  std::unique_ptr<platform::notify::Observer> notifyObserver_;
  std::shared_ptr<KRVServiceWatch> serviceWatch_;
  bool serviceRunning_ = true;
  bool resumeAfterService_ = false;  // the tunnel was up or coming up when the service went away
  bool connectionWanted_ = false;    // a connect came after the last disconnect
  // The active profile and its count of stop requests when that connect
  // came (or when the service came back, which counts afresh): a stop
  // request since ends the wish, though no tunnel ran for it to stop.
  std::pair<std::string, uint64_t> wishStops_;
  // The system's status of the tunnel when its last change was seen (0: none yet).
  int32_t seenSystemStatus_ = 0;
  bool userStopped_ = false;         // a disconnect came after the last connect
  std::weak_ptr<netext::VpnManagerClient> observedClient_;
  uint64_t statusObserverToken_ = 0;
  uint64_t disconnectSequence_ = 0;
  uint64_t pendingPreDisconnect_ = 0;  // the disconnect whose pre-disconnect is still open (0: none)
  std::shared_ptr<std::mutex> profileMu_;
  std::shared_ptr<std::string> profileName_;  // the store's current profile, under profileMu_
};

}  // namespace krv::app
