#include "provider/packet_tunnel/provider_host_service.h"

#include <utility>

#include "provider/extension_state/vpn_extension_info.h"
#include "provider/host/engine_host.h"
#include "provider/host/protocol_configuration.h"
#include "provider/packet_tunnel/packet_tunnel_provider_impl.h"
#include "provider/packet_tunnel/provider_state.h"
#include "provider/session/connect/session_connect.h"
#include "provider/session/session_services.h"

namespace krv::provider {

TunnelProtocolConfiguration protocolConfigurationOf(const netext::VpnConfiguration& c) {
  TunnelProtocolConfiguration p;
  p.serverAddress = c.serverAddress;
  p.username = c.username;
  p.passwordReference = c.passwordReference;
  p.identityReference = c.identityReference;
  p.providerConfiguration = c.providerConfiguration;
  return p;
}

std::unique_ptr<ProviderHostService> ProviderHostService::create(Parts parts, Status* status) {
  Status ignored;
  if (!status) status = &ignored;
  if (!parts.dispatcher || !parts.flow || !parts.applier) {
    *status = kStatusInvalidArg;
    return nullptr;
  }
  std::unique_ptr<ProviderHostService> service(new ProviderHostService(std::move(parts)));
  if (!service->system_->providerQueue()) {
    *status = kStatusNotActive;
    return nullptr;
  }
  if (!service->parts_.socketPath.empty()) {
    ProviderHostService* self = service.get();
    service->server_ = netext::ProviderControlServer::create(
        service->parts_.socketPath, [self](const netext::ProviderControlRequest& r) { return self->handle(r); },
        status);
    if (!service->server_) return nullptr;
  }
  *status = kStatusSuccess;
  return service;
}

ProviderHostService::ProviderHostService(Parts parts)
    : parts_(std::move(parts)),
      system_(std::make_unique<netext::TunnelProviderHost>(*parts_.dispatcher, *parts_.flow, *parts_.applier)),
      store_(parts_.configurationFolder) {}

ProviderHostService::~ProviderHostService() {
  server_.reset();  // no request runs from here on
  std::lock_guard<std::mutex> g(mu_);
  provider_.reset();
}

std::shared_ptr<PacketTunnelProviderImpl> ProviderHostService::provider() {
  std::lock_guard<std::mutex> g(mu_);
  return provider_;
}

namespace {

// What the session does, in the words of a start's answer.
const char* sessionDoingText(uint32_t connectionState) {
  switch (connectionState) {
    case 2: return "its session is opening a connection";
    case 3: return "its session is connected";
    case 4: return "its session is connected but the server does not answer; the tunnel protocol keeps trying it";
    case 5: return "its traffic passes outside the tunnel";
    default: return "its session is not ready";
  }
}

}  // namespace

// The system never starts a tunnel that runs; a start of it here asks the
// session for its connection now. A session waiting for its next reconnect
// (or wanting none) opens at once; one with a connection open or opening is
// left as it is, and the answer says so.
void ProviderHostService::answerStartOfRunningTunnel(const std::string& profile,
                                                     netext::ProviderControlResponse* response) {
  uint64_t dueInMs = 0;
  const Status s = sessionPostConnectNow(&dueInMs);
  const std::string tunnel = "the tunnel of \"" + profile + "\" runs: ";
  if (s == kStatusSuccess) {
    response->status = kStatusPending;
    response->note = tunnel + (dueInMs != 0 ? "its reconnect, due in " + std::to_string((dueInMs + 999) / 1000) +
                                                  " s, starts now"
                                            : std::string("its session connects now"));
    return;
  }
  response->status = kStatusAlreadyExists;
  response->note = tunnel + sessionDoingText(clientGetConnectionState()) + "; the start changes nothing";
}

netext::ProviderControlResponse ProviderHostService::handle(const netext::ProviderControlRequest& request) {
  netext::ProviderControlResponse response;
  std::lock_guard<std::mutex> g(mu_);
  switch (request.command) {
    case netext::ControlCommand::kStart: {
      netext::VpnConfiguration configuration;
      response.status = store_.load(request.profile, &configuration);
      if (response.status != kStatusSuccess) break;
      if (provider_ && profile_ == request.profile && providerStateGet() != kProviderStateStopped) {
        answerStartOfRunningTunnel(request.profile, &response);
        break;
      }
      if (!provider_ || (profile_ != request.profile && providerStateGet() == kProviderStateStopped)) {
        TessaruClient* host = parts_.engineHost ? parts_.engineHost() : nullptr;
        std::shared_ptr<PacketTunnelProviderImpl> next = PacketTunnelProviderImpl::create(
            *system_, protocolConfigurationOf(configuration), configuration.routingMethod, host);
        if (!next) {
          response.status = kStatusNotInitialized;
          break;
        }
        VpnExtensionInfo::setProfileName(configuration.name);
        provider_ = std::move(next);
        profile_ = request.profile;
        system_->setProvider(provider_);
      }
      {
        std::lock_guard<std::mutex> outcome(lastStart_->mu);
        lastStart_->error.reset();
      }
      std::shared_ptr<StartOutcome> slot = lastStart_;
      response.status = system_->start(request.options,
                                       [slot](const netext::OptionalError& e) {
                                         std::lock_guard<std::mutex> outcome(slot->mu);
                                         slot->error = e;
                                       })
                            ? kStatusPending
                            : kStatusNotActive;
      break;
    }
    case netext::ControlCommand::kStop:
      response.status = system_->stop(request.stopReason, [] {}) ? kStatusPending : kStatusNotActive;
      break;
    case netext::ControlCommand::kSleep:
      response.status = system_->sleep([] {}) ? kStatusPending : kStatusNotActive;
      break;
    case netext::ControlCommand::kWake:
      response.status = system_->wake() ? kStatusPending : kStatusNotActive;
      break;
    case netext::ControlCommand::kFilterStart:
    case netext::ControlCommand::kFilterStop: {
      if (!parts_.contentFilter) {
        response.status = kStatusNotActive;
        break;
      }
      netext::VpnConfiguration configuration;
      if (request.command == netext::ControlCommand::kFilterStart) {
        response.status = store_.load(request.profile, &configuration);
        if (response.status != kStatusSuccess) break;
      }
      const bool start = request.command == netext::ControlCommand::kFilterStart;
      const netext::ProviderControlResponse answer = parts_.contentFilter(request, start ? &configuration : nullptr);
      response.status = answer.status;
      response.error = answer.error;
      break;
    }
    case netext::ControlCommand::kStatus:
      {
        std::lock_guard<std::mutex> outcome(lastStart_->mu);
        response.error = lastStart_->error;
      }
      break;
  }
  response.providerState = providerStateName(providerStateGet());
  response.connectionState = clientGetConnectionState();
  return response;
}

}  // namespace krv::provider
