#include "orchestration/tunnel_provider/provider_host_service.h"

#include <algorithm>
#include <utility>

#include "session/extension_state/vpn_extension_info.h"
#include "extension/prompts/auth_prompt_bridge.h"
#include "orchestration/engine_host/engine_host.h"
#include "orchestration/engine_host/protocol_configuration.h"
#include "orchestration/tunnel_provider/packet_tunnel_provider_impl.h"
#include "orchestration/tunnel_provider/provider_state.h"
#include "session/connect/session_connect.h"
#include "services/session/session_services.h"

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
  // As the system does at boot: an enabled filter record runs the filter.
  netext::FilterConfigurationRecord filter;
  if (service->parts_.contentFilter &&
      netext::loadFilterConfiguration(service->filterPath_, &filter) == kStatusSuccess && filter.enabled) {
    (void)service->applyFilterRecord(filter);
  }
  if (!service->parts_.socketPath.empty()) {
    ProviderHostService* self = service.get();
    service->server_ = netext::ProviderControlServer::create(
        service->parts_.socketPath, [self](const netext::ProviderControlRequest& r) { return self->handle(r); },
        status, netext::kControlRequestDeadlineMs, service->parts_.application);
    if (!service->server_) return nullptr;
  }
  *status = kStatusSuccess;
  return service;
}

ProviderHostService::ProviderHostService(Parts parts)
    : parts_(std::move(parts)),
      system_(std::make_unique<netext::TunnelProviderHost>(*parts_.dispatcher, *parts_.flow, *parts_.applier)),
      store_(parts_.configurationFolder),
      filterPath_(parts_.filterConfigurationPath.empty()
                      ? netext::filterConfigurationPathFor(parts_.configurationFolder)
                      : parts_.filterConfigurationPath) {
  book_->changed = parts_.vpnStatusChanged;
  std::weak_ptr<VpnStatusBook> book = book_;
  system_->setEventObserver([book](netext::TunnelHostEvent event) {
    const auto b = book.lock();
    if (!b) return;
    switch (event) {
      case netext::TunnelHostEvent::kReasserting:
        b->moveTunnel({netext::kVpnStatusConnected}, netext::kVpnStatusReasserting);
        break;
      case netext::TunnelHostEvent::kReassertingCleared:
        b->moveTunnel({netext::kVpnStatusReasserting}, netext::kVpnStatusConnected);
        break;
      case netext::TunnelHostEvent::kCancelled:
        b->moveTunnel({netext::kVpnStatusConnecting, netext::kVpnStatusConnected, netext::kVpnStatusReasserting},
                      netext::kVpnStatusDisconnecting);
        break;
      case netext::TunnelHostEvent::kCancelStopCompleted:
        b->moveTunnel({netext::kVpnStatusDisconnecting}, netext::kVpnStatusDisconnected);
        break;
    }
  });
}

ProviderHostService::~ProviderHostService() {
  server_.reset();  // no request runs from here on
  system_->setEventObserver(nullptr);
  std::lock_guard<std::mutex> g(mu_);
  provider_.reset();
}

int32_t ProviderHostService::VpnStatusBook::statusOf(const std::string& profile) {
  std::lock_guard<std::mutex> g(mu);
  const auto it = statuses.find(profile);
  return it == statuses.end() ? netext::kVpnStatusDisconnected : it->second;
}

bool ProviderHostService::VpnStatusBook::wasStopRequested(const std::string& profile) {
  std::lock_guard<std::mutex> g(mu);
  return stopRequested.count(profile) != 0;
}

uint64_t ProviderHostService::VpnStatusBook::stopRequestsOf(const std::string& profile) {
  std::lock_guard<std::mutex> g(mu);
  const auto it = stopRequests.find(profile);
  return it == stopRequests.end() ? 0 : it->second;
}

void ProviderHostService::VpnStatusBook::move(const std::string& profile, std::initializer_list<int32_t> from,
                                              int32_t to) {
  std::function<void()> tell;
  {
    std::lock_guard<std::mutex> g(mu);
    const auto it = statuses.find(profile);
    const int32_t now = it == statuses.end() ? netext::kVpnStatusDisconnected : it->second;
    if (now == to || (from.size() != 0 && std::find(from.begin(), from.end(), now) == from.end())) return;
    if (to == netext::kVpnStatusDisconnected) {
      statuses.erase(profile);
    } else {
      statuses[profile] = to;
    }
    tell = changed;
  }
  if (tell) tell();
}

void ProviderHostService::VpnStatusBook::moveTunnel(std::initializer_list<int32_t> from, int32_t to) {
  std::string profile;
  {
    std::lock_guard<std::mutex> g(mu);
    profile = tunnelProfile;
  }
  if (!profile.empty()) move(profile, from, to);
}

uint64_t ProviderHostService::VpnStatusBook::startAccepted(const std::string& profile) {
  uint64_t start = 0;
  {
    std::lock_guard<std::mutex> g(mu);
    start = ++starts[profile];
    stopRequested.erase(profile);
  }
  move(profile, {}, netext::kVpnStatusConnecting);
  return start;
}

// Only the completion of the profile's latest start counts, and only while
// that start is still connecting: a stop asked for meanwhile ends at 1 by
// its own completion.
void ProviderHostService::VpnStatusBook::startCompleted(const std::string& profile, uint64_t start, bool failed) {
  {
    std::lock_guard<std::mutex> g(mu);
    if (starts[profile] != start) return;
  }
  move(profile, {netext::kVpnStatusConnecting}, failed ? netext::kVpnStatusDisconnected : netext::kVpnStatusConnected);
}

int32_t ProviderHostService::vpnStatus(const std::string& profile) {
  netext::VpnConfiguration configuration;
  if (store_.load(profile, &configuration) != kStatusSuccess) return netext::kVpnStatusInvalid;
  return book_->statusOf(profile);
}

std::vector<netext::ControlProfileEntry> ProviderHostService::listProfiles() {
  std::vector<netext::ControlProfileEntry> out;
  for (const std::string& name : store_.recordNames()) {
    netext::ControlProfileEntry entry;
    entry.name = name;
    netext::VpnConfiguration configuration;
    if (store_.load(name, &configuration) == kStatusSuccess) {
      entry.configuration = std::move(configuration);
      entry.vpnStatus = book_->statusOf(name);
      entry.stopRequested = book_->wasStopRequested(name);
      entry.stopRequests = book_->stopRequestsOf(name);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

netext::ProviderControlResponse ProviderHostService::saveProfile(const netext::VpnConfiguration& configuration) {
  netext::ProviderControlResponse response;
  // A password reference names a keychain item of this daemon: a record may
  // keep the one it has or name its own item (the account is the record's
  // name), never another profile's, whose password would then go to this
  // record's server.
  if (configuration.passwordReference) {
    const std::vector<uint8_t> own(configuration.name.begin(), configuration.name.end());
    netext::VpnConfiguration stored;
    const bool kept = store_.load(configuration.name, &stored) == kStatusSuccess &&
                      stored.passwordReference == configuration.passwordReference;
    if (*configuration.passwordReference != own && !kept) {
      response.status = kStatusAccessDenied;
      return response;
    }
  }
  response.status = store_.save(configuration);
  return response;
}

netext::ProviderControlResponse ProviderHostService::applyFilterRecord(const netext::FilterConfigurationRecord& record) {
  appliedFilter_.reset();
  netext::ProviderControlRequest stop;
  stop.command = netext::ControlCommand::kFilterStop;
  netext::ProviderControlResponse answer = parts_.contentFilter(stop, nullptr);
  if (answer.status == kStatusNotActive) answer = {};  // it did not run
  if (record.enabled && !failed(answer.status)) {
    netext::VpnConfiguration configuration;
    if (record.providerConfiguration) {
      configuration.filterVendorConfiguration = record.providerConfiguration->vendorConfiguration;
    }
    netext::ProviderControlRequest start;
    start.command = netext::ControlCommand::kFilterStart;
    answer = parts_.contentFilter(start, &configuration);
  }
  if (!failed(answer.status)) appliedFilter_ = record;
  return answer;
}

netext::ProviderControlResponse ProviderHostService::saveFilter(const netext::FilterConfigurationRecord& record) {
  netext::ProviderControlResponse response;
  response.status = netext::saveFilterConfiguration(filterPath_, record);
  if (response.status != kStatusSuccess || !parts_.contentFilter) return response;
  if (appliedFilter_ && *appliedFilter_ == record) return response;  // the filter runs as the record says
  const netext::ProviderControlResponse answer = applyFilterRecord(record);
  response.status = answer.status;
  response.error = answer.error;
  return response;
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

// What holds the session when it waits for a user's answer to a prompt
// ("credentials refused (why); waiting for credentials"), at most `room`
// bytes (the explanation is shortened to fit); empty when no prompt waits.
std::string promptWaitText(size_t room) {
  const std::optional<PendingPromptSummary> prompt = pendingPromptSummary();
  if (!prompt) return "";
  const std::string waiting =
      prompt->type == 3 ? "waiting for the user to accept the logon notice" : "waiting for credentials";
  // "credentials refused (why); waiting ..." or "waiting ... (why)".
  const std::string head = prompt->refused ? "credentials refused (" : waiting + " (";
  const std::string tail = prompt->refused ? "); " + waiting : ")";
  const std::string plain = prompt->refused ? "credentials refused; " + waiting : waiting;
  std::string reason = prompt->reason;
  if (reason.empty() || head.size() + tail.size() + 3 >= room) return plain;
  if (head.size() + reason.size() + tail.size() > room) {
    size_t keep = room - head.size() - tail.size() - 3;
    while (keep > 0 && (static_cast<unsigned char>(reason[keep]) & 0xC0) == 0x80) --keep;
    reason = reason.substr(0, keep) + "...";
  }
  return head + reason + tail;
}

}  // namespace

// The system never starts a tunnel that runs; a start of it here asks the
// session for its connection now. A session waiting for its next reconnect
// (or wanting none) opens at once; one with a connection open or opening is
// left as it is, and the answer says so.
void ProviderHostService::answerStartOfRunningTunnel(const std::string& profile,
                                                     netext::ProviderControlResponse* response) {
  const std::string tunnel = "the tunnel of \"" + profile + "\" runs: ";
  // A session held by a prompt waits for the user's answer; a new attempt
  // would only send the same credentials again.
  const std::string waiting = promptWaitText(netext::kMaxControlNote - tunnel.size() - 60);
  if (!waiting.empty()) {
    response->status = kStatusAlreadyExists;
    response->note = tunnel + "its session is held: " + waiting + "; the start changes nothing";
    return;
  }
  uint64_t dueInMs = 0;
  const Status s = sessionPostConnectNow(&dueInMs);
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
      if (provider_ && profile_ != request.profile && providerStateGet() != kProviderStateStopped) {
        // One tunnel at a time: the provider refuses a start while one runs,
        // and the asker hears it now rather than from a later status. The
        // running tunnel and its profile's status stay as they are.
        response.status = kStatusAlreadyExists;
        response.error = netext::ProviderError{kProviderErrorDomain, 0, kAlreadyStartedText};
        response.note = "the tunnel of \"" + profile_ + "\" runs: stop it before starting \"" + request.profile + "\"";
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
      {
        std::lock_guard<std::mutex> book(book_->mu);
        book_->tunnelProfile = profile_;
      }
      // The start counts as accepted (2) before the provider can complete it.
      const uint64_t start = book_->startAccepted(request.profile);
      std::weak_ptr<VpnStatusBook> weakBook = book_;
      const std::string profile = request.profile;
      const bool queued = system_->start(request.options, [slot, weakBook, profile, start](const netext::OptionalError& e) {
        {
          std::lock_guard<std::mutex> outcome(slot->mu);
          slot->error = e;
        }
        if (const auto b = weakBook.lock()) b->startCompleted(profile, start, e.has_value());
      });
      if (!queued) book_->startCompleted(request.profile, start, true);
      response.status = queued ? kStatusPending : kStatusNotActive;
      break;
    }
    case netext::ControlCommand::kStop: {
      // With no tunnel running, the stop is about every profile: an
      // application may be waiting to start one (for a network, say), and
      // that wait ends too. Applications learn of it as of a status change.
      std::set<std::string> covered;
      for (const std::string& name : store_.recordNames()) covered.insert(name);
      std::string stopped;
      std::function<void()> tell;
      {
        std::lock_guard<std::mutex> book(book_->mu);
        stopped = book_->tunnelProfile;
        if (!stopped.empty() && book_->statuses.count(stopped) != 0) {
          covered = {stopped};
        } else {
          if (!stopped.empty()) covered.insert(stopped);
          tell = book_->changed;
        }
        // Before the status moves: whoever reads the end reads it as wanted.
        for (const std::string& name : covered) {
          book_->stopRequested.insert(name);
          ++book_->stopRequests[name];
        }
      }
      if (tell) tell();
      book_->move(stopped, {netext::kVpnStatusConnecting, netext::kVpnStatusConnected, netext::kVpnStatusReasserting},
                  netext::kVpnStatusDisconnecting);
      std::weak_ptr<VpnStatusBook> weakBook = book_;
      auto completed = [weakBook, stopped] {
        if (const auto b = weakBook.lock()) b->move(stopped, {netext::kVpnStatusDisconnecting}, netext::kVpnStatusDisconnected);
      };
      const bool queued = system_->stop(request.stopReason, completed);
      if (!queued) completed();
      response.status = queued ? kStatusPending : kStatusNotActive;
      break;
    }
    case netext::ControlCommand::kList:
      response.profiles = listProfiles();
      break;
    case netext::ControlCommand::kSave:
      if (!request.configuration) {
        response.status = kStatusInvalidArg;
        break;
      }
      response = saveProfile(*request.configuration);
      break;
    case netext::ControlCommand::kRemove:
      response.status = store_.remove(request.profile);
      break;
    case netext::ControlCommand::kFilterLoad: {
      netext::FilterConfigurationRecord record;
      response.status = netext::loadFilterConfiguration(filterPath_, &record);
      if (response.status == kStatusSuccess) {
        response.filter = std::move(record);
      } else if (response.status == kStatusNotFound) {
        response.status = kStatusSuccess;  // no filter configuration yet
      }
      break;
    }
    case netext::ControlCommand::kFilterSave:
      if (!request.filter) {
        response.status = kStatusInvalidArg;
        break;
      }
      response = saveFilter(*request.filter);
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
      appliedFilter_.reset();  // the filter now runs as the system asked, not as the record says
      const netext::ProviderControlResponse answer = parts_.contentFilter(request, start ? &configuration : nullptr);
      response.status = answer.status;
      response.error = answer.error;
      break;
    }
    case netext::ControlCommand::kStatus: {
      std::lock_guard<std::mutex> outcome(lastStart_->mu);
      response.error = lastStart_->error;
    }
      {
        // A fault the settings applier left on the machine (its resolv.conf
        // lost) shows while it stands, before a prompt the session waits on.
        std::string problemNote;
        if (parts_.applier) {
          if (const std::optional<std::string> problem =
                  parts_.applier->standingProblem()) {
            problemNote = ("the machine's network needs attention: " + *problem)
                              .substr(0, netext::kMaxControlNote);
          }
        }
        std::string waitNote;
        if (providerStateGet() != kProviderStateStopped &&
            problemNote.size() + 2 < netext::kMaxControlNote) {
          waitNote =
              promptWaitText(netext::kMaxControlNote - problemNote.size() -
                             (problemNote.empty() ? 0 : 2));
        }
        if (!problemNote.empty() || !waitNote.empty()) {
          response.note = problemNote.empty() ? waitNote
                          : waitNote.empty()  ? problemNote
                                              : problemNote + "; " + waitNote;
          response.note.resize(
              std::min(response.note.size(), netext::kMaxControlNote));
        }
      }
      break;
    }
    response.providerState = providerStateName(providerStateGet());
    response.connectionState = clientGetConnectionState();
    return response;
}

}  // namespace krv::provider
