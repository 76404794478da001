// The connection model's commands: connect, the connect retry while no
// usable network exists, disconnect with its pre-disconnect request,
// disconnectNow, the reconnect block, and the one restart after an
// unexpected stop of the tunnel.
#include <nlohmann/json.hpp>

#include "app/center/notification_center.h"
#include "app/ipc/app_ipc.h"
#include "app/log/event_log.h"
#include "app/model/app_settings.h"
#include "app/model/vpn_connection.h"
#include "app/viability/network_viability.h"
#include "app/xpc/xpc_client.h"
#include "localization/localizations.h"
#include "platform/dispatch/dispatch.h"
#include "system_vpn/vpn_manager_client.h"

namespace krv::app {

bool KRVVPNConnection::connect() {
  KRVEventLog& log = KRVEventLog::instance();
  if (!connectionWanted_) wishStops_ = activeStopRequests();
  connectionWanted_ = true;
  userStopped_ = false;
  if (!KRVNetworkViability::isNetworkViableToEstablishVpn()) {
    if (!connectRetryTimer_) log.info("Connect (waiting for active interface)");
    enableConnectRetryTimer(true);
    postConnectionStateNotification();
    lastAbortConnectError.reset();
    return true;
  }
  if (connectRetryTimer_) {
    log.debug("Connect (found active interface)");
    enableConnectRetryTimer(false);
    if (dispatch::Dispatcher* d = dispatch::processDispatcher()) {
      std::weak_ptr<KRVVPNConnection> weak = weak_from_this();
      (void)d->mainQueue()->after(kConnectAfterInterfaceMs, [weak] {
        const auto self = weak.lock();
        // A disconnect during the wait ended the wish to connect.
        if (self && self->connectionWanted_) {
          self->connectRetryTimer_.reset();
          (void)self->connect();
        }
      });
    }
    return true;
  }
  log.info("Connect");
  const ConfigPtr active = activeConfiguration_;
  if (!active || !active->manager || !active->manager->hasConnection()) {
    lastAbortConnectError = Localizations::ErrorAbortConnect() + " " + Localizations::ErrorNotConfigured();
    log.warning("Connect canceled because the VPN configuration is missing required settings.");
    return false;
  }
  if (!serviceRunning_) {
    // The user's wish outlives the daemon: it connects once the service is back.
    lastAbortConnectError = Localizations::ErrorAbortConnect() + " " + Localizations::ErrorServiceNotRunning();
    log.warning("Connect postponed until the extension's service runs again.");
    return false;
  }
  if (!KRVXPCClient::sharedInstance().isStarted()) {
    const std::string message = Localizations::ErrorRestartMac() + " " + Localizations::ErrorAbortConnect() + " " +
                                Localizations::ErrorNoSystemExtension();
    log.warning("Connect failed due to error: " + message);
    lastAbortConnectError = message;
    return false;
  }
  if (isConnectionActive() || isAnyConfigDisconnecting()) {
    log.debug("Connect canceled because a connection is already started.");
    lastAbortConnectError.reset();
    return true;
  }
  resetConnectionFlags();
  KRVAppSettings::clearLastDisconnectReason();
  krConnectState = kEngineConnecting;
  if (!active->manager->isEnabled()) active->manager->setEnabled(true);
  log.info("Connecting VPN using profile: " + active->name.value_or(std::string()) + " - " +
           active->profileId.value_or(std::string()) + " (" + active->server.value_or(std::string()) + ")");
  const netext::OptionalError error = active->manager->startVPNTunnel();
  if (error) {
    lastAbortConnectError = Localizations::ErrorAbortConnect() + " " + error->description;
    log.warning("Connect failed due to error: " + error->description);
    return false;
  }
  lastAbortConnectError.reset();
  return true;
}

void KRVVPNConnection::enableConnectRetryTimer(bool on) {
  if (!on) {
    connectRetryTimer_.reset();  // cancels it
    return;
  }
  if (connectRetryTimer_) return;
  dispatch::Dispatcher* d = dispatch::processDispatcher();
  if (!d) return;
  std::weak_ptr<KRVVPNConnection> weak = weak_from_this();
  connectRetryTimer_ = d->createTimer(d->mainQueue(), kConnectRetryMs, kConnectRetryMs, [weak] {
    if (const auto self = weak.lock()) (void)self->connect();
  });
}

bool KRVVPNConnection::disconnect() {
  resumeAfterService_ = false;
  connectionWanted_ = false;
  userStopped_ = true;
  predisconnectInProgress = true;
  disconnectInProgress = true;
  postConnectionStateNotification();
  KRVEventLog::instance().info("Disconnect");
  enableConnectRetryTimer(false);
  const ConfigPtr active = activeConfiguration_;
  if (!active || !active->manager || !active->manager->hasConnection()) {
    KRVEventLog::instance().warning("Disconnect canceled because the VPN configuration is missing required settings.");
    return false;
  }
  resetConnectionFlags();
  const uint64_t sequence = ++disconnectSequence_;
  pendingPreDisconnect_ = sequence;
  const KRVVPNConfig::Manager manager = active->manager;
  std::weak_ptr<KRVVPNConnection> weak = weak_from_this();
  KRVError error;
  const bool sent = KRVAppIpc::preDisconnect(&error, [weak, sequence, manager](const nlohmann::json&) {
    if (const auto self = weak.lock()) self->finishPreDisconnect(sequence, manager);
  });
  if (!sent) {
    // Nobody can close the proxied flows: stop at once rather than never.
    KRVEventLog::instance().warning("Pre-disconnect request not sent (" + error.localizedDescription +
                                    "); stopping the tunnel now");
    finishPreDisconnect(sequence, manager);
    return true;
  }
  if (dispatch::Dispatcher* d = dispatch::processDispatcher()) {
    (void)d->mainQueue()->after(kPreDisconnectReplyMs, [weak, sequence, manager] {
      const auto self = weak.lock();
      if (!self || self->pendingPreDisconnect_ != sequence) return;
      KRVEventLog::instance().warning("No reply to the pre-disconnect request; stopping the tunnel");
      self->finishPreDisconnect(sequence, manager);
    });
  }
  return true;
}

void KRVVPNConnection::finishPreDisconnect(uint64_t sequence, const KRVVPNConfig::Manager& manager) {
  if (pendingPreDisconnect_ != sequence) return;  // that disconnect stopped already
  pendingPreDisconnect_ = 0;
  predisconnectInProgress = false;
  manager->stopVPNTunnel();
}

void KRVVPNConnection::disconnectNow() {
  resumeAfterService_ = false;
  connectionWanted_ = false;
  userStopped_ = true;
  if (activeConfiguration_ && activeConfiguration_->manager && activeConfiguration_->manager->hasConnection()) {
    activeConfiguration_->manager->stopVPNTunnel();
  }
}

void KRVVPNConnection::disableReconnectForInterval(int32_t seconds) {
  if (seconds < 1) {
    processValues().reconnectAllowed = true;
    return;
  }
  processValues().reconnectAllowed = false;
  if (dispatch::Dispatcher* d = dispatch::processDispatcher()) {
    std::weak_ptr<KRVVPNConnection> weak = weak_from_this();
    // A later block does not cancel this release: the earliest release wins.
    (void)d->mainQueue()->after(static_cast<uint64_t>(seconds) * 1000, [weak] {
      processValues().reconnectAllowed = true;
      if (const auto self = weak.lock()) self->postConnectionStateNotification();
    });
  }
}

std::pair<std::string, uint64_t> KRVVPNConnection::activeStopRequests() const {
  if (!activeConfiguration_ || !activeConfiguration_->manager) return {};
  return {activeConfiguration_->manager->record.name, activeConfiguration_->manager->stopRequests()};
}

std::string KRVVPNConnection::wantedStopCause() const {
  if (userStopped_ || disconnectInProgress || predisconnectInProgress || pendingPreDisconnect_ != 0) {
    return "the user disconnected";
  }
  if (activeConfiguration_ && activeConfiguration_->manager && activeConfiguration_->manager->stopRequested()) {
    return "the tunnel was stopped on request";
  }
  if (isGracefulDisconnect) return "the extension announced its stop";
  return std::string();
}

void KRVVPNConnection::receivedSystemStatusChangeNotification() {
  postConnectionStateNotification();
  ProcessValues& values = processValues();
  const int32_t status = currentSystemConnectionState();
  // Connecting, connected, reasserting or disconnecting before: a tunnel that ran ended now.
  const bool ended = status == netext::kVpnStatusDisconnected && seenSystemStatus_ > netext::kVpnStatusDisconnected;
  seenSystemStatus_ = status;
  // A session that was still coming up ended with the tunnel.
  if (ended && krConnectState == kEngineConnecting) krConnectState = kEngineDisconnected;
  // A tunnel stopped on request (krv-vpnctl stop, the system's settings)
  // ends the user's wish to connect as the user's own disconnect does: a
  // later outage of the service must not bring it back.
  if (ended && activeConfiguration_ && activeConfiguration_->manager &&
      activeConfiguration_->manager->stopRequested()) {
    connectionWanted_ = false;
    resumeAfterService_ = false;
  }
  // A stop request while no tunnel runs (krv-vpnctl stop) is about any
  // tunnel: a connect still waiting (for a network) ends with it. The count
  // only grows while one service runs; a smaller one is a new service's.
  // Another profile made active meanwhile is counted from its switch
  // (setActiveConfiguration).
  if (status == netext::kVpnStatusDisconnected && connectionWanted_ && serviceRunning_) {
    const std::pair<std::string, uint64_t> stops = activeStopRequests();
    if (stopAskedSince(wishStops_, stops)) {
      connectionWanted_ = false;
      resumeAfterService_ = false;
      enableConnectRetryTimer(false);
      KRVEventLog::instance().info("Connect canceled: the tunnel was stopped on request.");
      postConnectionStateNotification();
    }
    wishStops_ = stops;
  }
  if (status != netext::kVpnStatusDisconnected || values.restartPending) return;
  if (krConnectState != kEngineConnected && krConnectState != kEngineUnreachable) return;
  krConnectState = kEngineDisconnected;
  if (!wantedStopCause().empty()) return;
  values.restartPending = true;
  KRVEventLog::instance().info("Strandway extension stopped unexpectedly. Reconnecting.");
  if (dispatch::Dispatcher* d = dispatch::processDispatcher()) {
    std::weak_ptr<KRVVPNConnection> weak = weak_from_this();
    (void)d->mainQueue()->after(kRestartAfterStopMs, [weak] {
      processValues().restartPending = false;
      const auto self = weak.lock();
      if (!self) return;
      // A stop that was wanted may have made itself known only after the
      // status: the user's disconnect, a stop request, the provider's notice.
      if (const std::string cause = self->wantedStopCause(); !cause.empty()) {
        KRVEventLog::instance().info("Reconnect canceled: " + cause + ".");
        self->postConnectionStateNotification();
        return;
      }
      (void)self->connect();
    });
  }
}

}  // namespace krv::app
