#include "orchestration/tunnel_provider/packet_tunnel_provider_impl.h"

#include <utility>

#include "localization/localizations.h"
#include "platform/dispatch/dispatch.h"
#include "session/extension_state/vpn_extension_info.h"
#include "orchestration/engine_host/engine_host.h"
#include "orchestration/tunnel_provider/provider_lock_files.h"
#include "orchestration/tunnel_provider/provider_network_settings.h"
#include "orchestration/tunnel_provider/provider_state.h"
#include "orchestration/tunnel_provider/reporting_stop_hook.h"
#include "adapter/vnic/vnic_work.h"
#include "eventlog/event_record.h"
#include "services/extension/extension_services.h"
#include "util/trace/log_printf.h"
#include "shared/settings/datapipe_settings.h"
#include "config/shared_keychain_dictionary.h"

namespace krv::provider {

namespace {

constexpr uint32_t kProviderCategory = 173;

// Serialises the engine host's start and stop.
std::mutex g_startLock;

dispatch::QueuePtr mainQueue() {
  dispatch::Dispatcher* d = dispatch::processDispatcher();
  return d ? d->mainQueue() : nullptr;
}

dispatch::QueuePtr globalQueue() {
  dispatch::Dispatcher* d = dispatch::processDispatcher();
  return d ? d->globalQueue() : nullptr;
}

}  // namespace

std::shared_ptr<PacketTunnelProviderImpl> PacketTunnelProviderImpl::create(netext::TunnelProviderServices& services,
                                                                           TunnelProtocolConfiguration protocol,
                                                                           uint32_t routingMethod, TessaruClient* host) {
  if (!host) host = TessaruClient::acquire();
  if (!host) return nullptr;
  return std::shared_ptr<PacketTunnelProviderImpl>(
      new PacketTunnelProviderImpl(services, std::move(protocol), routingMethod, host));
}

PacketTunnelProviderImpl::PacketTunnelProviderImpl(netext::TunnelProviderServices& services,
                                                   TunnelProtocolConfiguration protocol, uint32_t routingMethod,
                                                   TessaruClient* host)
    : services_(services),
      protocol_(std::move(protocol)),
      routingMethod_(routingMethod),
      serverAddress_(protocol_.serverAddress.value_or("none")),
      tessaru_(host) {
  const int32_t refs = TessaruClient::refCount(tessaru_);
  logPacketTunnelProviderEvent("Initializing provider (refCount now " + std::to_string(refs) + ")");
  if (refs == 1 && providerStateGet() != kProviderStateStopped) {
    logPacketTunnelProviderEvent(std::string("Error initializing first provider: Tunnel not stopped (state = ") +
                                 providerStateName(providerStateGet()) +
                                 "). Previous connection may not have shut down gracefully.");
  }
}

PacketTunnelProviderImpl::~PacketTunnelProviderImpl() {
  if (tessaru_) {
    tessaru_->postIpcReset();
    const int32_t remaining = TessaruClient::refCount(tessaru_) - 1;
    logPacketTunnelProviderEvent("Deallocating provider (refCount now " + std::to_string(remaining) + ")");
    if (remaining == 0 && tessaruTunnelIsStarted()) {
      logPacketTunnelProviderEvent(
          "dealloc has been called while the VPN is running.  Initiating graceful disconnect with reason "
          "DISCONNECT_REASON_MANUAL.");
      tessaru_->disconnect();
      setVpnRunning(false);
      providerStateTransition(kProviderEventStop, this, serverAddress_);
      stopTunnel(kManualDisconnectReason);
      services_.cancelTunnelWithError(errorForDisconnectReason(kManualDisconnectReason));
      logPacketTunnelProviderEvent("Shutting down the Tessaru subsystems.");
    }
    TessaruClient::release(tessaru_);
    tessaru_ = nullptr;
  }
  // A start still waiting is answered now, so that it is answered exactly once.
  completePendingStart(errorForDisconnectReason(kDisconnectReasonStartFailed));
}

void PacketTunnelProviderImpl::logPacketTunnelProviderEvent(const std::string& text) const {
  krv::logPrintf(kProviderCategory, kEvtLevelDebug, "PacketTunnelProvider (%p / %s):  %s",
                 static_cast<const void*>(this), serverAddress_.c_str(), text.c_str());
}

netext::ProviderError PacketTunnelProviderImpl::errorForDisconnectReason(uint32_t reason) {
  return netext::ProviderError{kProviderErrorDomain, static_cast<int64_t>(reason), ""};
}

// --- start -----------------------------------------------------------------------

void PacketTunnelProviderImpl::startTunnelWithOptions(const netext::StartOptions& options,
                                                      netext::StartCompletion completion) {
  tessaru_->willStart();
  logPacketTunnelProviderEvent("Start tunnel");
  if (!providerStateTransition(kProviderEventStart, this, serverAddress_)) {
    const netext::ProviderError error{kProviderErrorDomain, 0, kAlreadyStartedText};
    logPacketTunnelProviderEvent(kAlreadyStartedText);
    abortStartWithError(error, completion);
    return;
  }
  tessaru_->setProvider(shared_from_this());
  VpnExtensionInfo::setAppPresent(options.has_value());
  if (!completion) {
    const netext::ProviderError error = errorForDisconnectReason(kDisconnectReasonNoCompletion);
    logPacketTunnelProviderEvent("System error: Cannot start tunnel due to missing completion handler.");
    providerStateTransition(kProviderEventStop, this, serverAddress_);
    abortStartWithError(error, completion);
    return;
  }
  if (tessaru_->configProfileToTessaruSettings(routingMethod_, &protocol_) < 0) {
    logPacketTunnelProviderEvent("Start tunnel failure: TessaruClient::configProfileToTessaruSettings");
    providerStateTransition(kProviderEventStop, this, serverAddress_);
    abortStartWithError(std::nullopt, completion);
    return;
  }
  KeychainErrorText keychainError;
  (void)sharedKeychainCopyDictionary(&keychainError);
  if (keychainError) {
    krv::logPrintf(kProviderCategory, kEvtLevelError, "Error reading keychain dictionary on startup: %s",
                   keychainError->c_str());
    providerStateTransition(kProviderEventStop, this, serverAddress_);
    abortStartWithError(std::nullopt, completion);
    return;
  }
  postDarwinNotification(kNotificationAppConfig);
  tessaru_->loadDeviceIdentifier();
  dispatch::QueuePtr main = mainQueue();
  std::weak_ptr<PacketTunnelProviderImpl> weak = weak_from_this();
  const Status queued = main ? main->async([weak, completion] {
    std::shared_ptr<PacketTunnelProviderImpl> self = weak.lock();
    if (!self) {
      // The provider went away before the continuation ran: the start ends.
      completion(errorForDisconnectReason(kDisconnectReasonStartFailed));
      return;
    }
    VpnExtensionInfo::setConnected(false);
    self->startTessaruTunnelWithCompletionHandler(completion);
  })
                             : kStatusNotActive;
  if (queued != kStatusSuccess) {
    providerStateTransition(kProviderEventStop, this, serverAddress_);
    abortStartWithError(std::nullopt, completion);
    return;
  }
  tessaru_->postStarted();
}

void PacketTunnelProviderImpl::startTessaruTunnelWithCompletionHandler(netext::StartCompletion completion) {
  KRVDatapipeSettings::setLocalizedReportingStatus(Localizations::ReportingStatusNotConfigured());
  KRVDatapipeSettings::clearReportingLastUpdate();
  KRVDatapipeSettings::setLocalizedLocationStatus(Localizations::LocationDisabled());
  KRVDatapipeSettings::clearLocationLastUpdate();
  Status status;
  {
    std::lock_guard<std::mutex> g(g_startLock);
    status = tessaru_->start();
  }
  if (status < 0) {
    abortStartWithError(errorForDisconnectReason(tessaru_->lastDisconnectReason()), completion);
    return;
  }
  {
    std::lock_guard<std::mutex> g(pendingMutex_);
    pendingStartCompletion_ = std::move(completion);
  }
  // The tunnel interface comes up now rather than when the session connects;
  // the start completes once the engine reports the tunnel connected.
  if (bringUpVnicImmediately()) (void)krv::vnic::vnicConnectDisconnect(true, false);
}

void PacketTunnelProviderImpl::abortStartWithError(const netext::OptionalError& given,
                                                   const netext::StartCompletion& completion) {
  const netext::ProviderError error = given ? *given : errorForDisconnectReason(kDisconnectReasonStartFailed);
  const std::string text = error.description.empty() ? error.domain + " " + std::to_string(error.code)
                                                     : error.description;
  if (completion) {
    logPacketTunnelProviderEvent("PacketTunnelProvider Startup Error:  " + text + ".  Calling completionHandler");
    completion(error);
  } else {
    logPacketTunnelProviderEvent("PacketTunnelProvider Startup Error:  " + text + ".  Cancelling tunnel.");
    services_.cancelTunnelWithError(error);
  }
}

void PacketTunnelProviderImpl::completePendingStart(const netext::OptionalError& error) {
  netext::StartCompletion completion;
  {
    std::lock_guard<std::mutex> g(pendingMutex_);
    completion = std::move(pendingStartCompletion_);
    pendingStartCompletion_ = nullptr;
  }
  if (!completion) return;
  if (error) {
    abortStartWithError(error, completion);
    return;
  }
  logPacketTunnelProviderEvent("PacketTunnelProvider Startup Successful.  Resetting startup completion handler");
  completion(std::nullopt);
}

bool PacketTunnelProviderImpl::hasPendingStart() const {
  std::lock_guard<std::mutex> g(pendingMutex_);
  return static_cast<bool>(pendingStartCompletion_);
}

// --- stop ------------------------------------------------------------------------

void PacketTunnelProviderImpl::stopTunnelWithReason(int64_t reason, netext::Completion completion) {
  logPacketTunnelProviderEvent("stopTunnelWithReason (NEProviderStopReason " + std::to_string(reason) + ")");
  auto work = [weak = weak_from_this(), reason, completion] {
    if (std::shared_ptr<PacketTunnelProviderImpl> self = weak.lock()) {
      if (providerStateTransition(kProviderEventStop, self.get(), self->serverAddress_)) {
        self->stopTunnel(disconnectReasonForStopReason(reason));
      } else {
        self->logPacketTunnelProviderEvent("Aborting Stop tunnel for (reason " + std::to_string(reason) +
                                           ") - the tunnel is not started");
      }
    }
    if (completion) completion();
  };
  dispatch::QueuePtr main = mainQueue();
  if (!main || main->async(work) != kStatusSuccess) work();
}

void PacketTunnelProviderImpl::stopTunnel(uint32_t reason) {
  logPacketTunnelProviderEvent("Stop tunnel (reason " + std::to_string(reason) + ")");
  stopReportingForTunnelStop(static_cast<int32_t>(reason));
  {
    std::lock_guard<std::mutex> g(g_startLock);
    if (tessaru_) tessaru_->stop(reason);
    providerStateTransition(kProviderEventStopDone, this, serverAddress_);
  }
  postDarwinNotification(kNotificationStopped);
  // A start the tunnel never came up for failed: it ends with the stop's reason.
  completePendingStart(errorForDisconnectReason(reason));
}

void PacketTunnelProviderImpl::setConnected() {
  services_.setReasserting(false);
  setVpnRunning(true);
  completePendingStart();
}

void PacketTunnelProviderImpl::setReasserting() { services_.setReasserting(true); }

void PacketTunnelProviderImpl::setDisconnected(uint32_t reason) {
  setVpnRunning(false);
  logPacketTunnelProviderEvent("-[PacketTunnelProvider setDisconnected:]");
  if (!providerStateTransition(kProviderEventStop, this, serverAddress_)) {
    logPacketTunnelProviderEvent("Aborting setDisconnected for (reason " + std::to_string(reason) +
                                 ") - the tunnel is not connected");
    return;
  }
  auto work = [self = shared_from_this(), reason] {
    self->stopTunnel(reason);
    self->services_.cancelTunnelWithError(errorForDisconnectReason(reason));
  };
  dispatch::QueuePtr global = globalQueue();
  if (!global || global->async(work) != kStatusSuccess) work();
}

// --- sleep and wake ----------------------------------------------------------------

void PacketTunnelProviderImpl::sleepWithCompletionHandler(netext::Completion completion) {
  tessaru_->sleep();
  if (completion) completion();
}

void PacketTunnelProviderImpl::wake() { tessaru_->wake(); }

bool PacketTunnelProviderImpl::isContentFilterRunning() { return ::isContentFilterRunning(); }

}  // namespace krv::provider
