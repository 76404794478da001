#include "system_vpn/vpn_manager_client.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "system_vpn/tunnel_provider_host.h"
#include "platform/notify/notify.h"

namespace krv::netext {

namespace {

struct ProcessClient {
  std::mutex mu;
  std::shared_ptr<VpnManagerClient> client;
};

ProcessClient& processClient() {
  static ProcessClient* const slot = new ProcessClient();
  return *slot;
}

}  // namespace

std::shared_ptr<VpnManagerClient> processVpnManagerClient() {
  std::lock_guard<std::mutex> g(processClient().mu);
  return processClient().client;
}

void setProcessVpnManagerClient(std::shared_ptr<VpnManagerClient> client) {
  std::lock_guard<std::mutex> g(processClient().mu);
  processClient().client = std::move(client);
}

ProviderError vpnManagerError(const std::string& description) {
  return ProviderError{kVpnManagerErrorDomain, 0, description};
}

std::string vpnRequestFailedText(Status status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(status));
  return std::string(kVpnRequestFailedText) + " (error " + code + ")";
}

OptionalError controlOutcome(Status sendStatus, const ProviderControlResponse& response) {
  // No server, or a socket this user cannot reach (a system status).
  if (sendStatus == kStatusNotFound || (static_cast<uint32_t>(sendStatus) & 0xFFFF0000u) == 0x80070000u) {
    return vpnManagerError(kVpnServiceNotRunningText);
  }
  if (sendStatus != kStatusSuccess) return vpnManagerError(vpnRequestFailedText(sendStatus));
  if (response.status == kStatusSuccess || response.status == kStatusPending) return std::nullopt;
  if (response.error && !response.error->description.empty()) return vpnManagerError(response.error->description);
  if (!response.note.empty()) return vpnManagerError(response.note);
  return vpnManagerError(vpnRequestFailedText(response.status));
}

struct VpnManagerClientImpl::Core : std::enable_shared_from_this<VpnManagerClientImpl::Core> {
  Options options;
  dispatch::QueuePtr queue;  // the requests, one at a time
  dispatch::QueuePtr main;   // completions and observers

  std::mutex mu;
  std::map<std::string, int32_t> statuses;  // as last listed
  std::set<std::string> stopRequested;      // as last listed
  std::map<std::string, uint64_t> stopRequests;  // as last listed
  FilterConfigurationRecord filter;
  std::map<ObserverToken, std::shared_ptr<const StatusObserver>> observers;
  ObserverToken nextToken = 1;
  std::unique_ptr<platform::notify::Observer> notifications;

  OptionalError request(const ProviderControlRequest& r, ProviderControlResponse* response) {
    const Status sent = sendProviderControlRequest(options.socketPath, r, response, options.timeoutMs);
    return controlOutcome(sent, *response);
  }

  // Runs `work` on the request queue (false when the queue refuses it).
  bool onQueue(dispatch::Work work) { return queue && queue->async(std::move(work)) == kStatusSuccess; }

  void onMain(dispatch::Work work) {
    if (main) (void)main->async(std::move(work));
  }

  // Sends the request on the request queue and hands its answer and outcome
  // to `then` there; when the queue refuses the work, `then` runs at once
  // with "not running", so no caller waits for ever.
  using Answer = std::function<void(ProviderControlResponse& response, const OptionalError& error)>;
  void run(ProviderControlRequest r, Answer then) {
    auto self = shared_from_this();
    auto answer = std::make_shared<Answer>(std::move(then));
    if (onQueue([self, r, answer] {
          ProviderControlResponse response;
          const OptionalError error = self->request(r, &response);
          (*answer)(response, error);
        })) {
      return;
    }
    ProviderControlResponse none;
    (*answer)(none, vpnManagerError(kVpnServiceNotRunningText));
  }

  // A request whose answer only says whether it succeeded.
  void outcome(ProviderControlRequest r, Completion completion) {
    auto self = shared_from_this();
    auto done = std::make_shared<Completion>(std::move(completion));
    run(std::move(r), [self, done](ProviderControlResponse&, const OptionalError& error) {
      self->onMain([done, error] {
        if (*done) (*done)(error);
      });
    });
  }

  // Binds the observer of the provider host's posts when it is not bound
  // yet (the folder exists only once the daemon has made it), or bound no
  // more (the folder was removed with the daemon's stop and made anew).
  void observe() {
    std::unique_ptr<platform::notify::Observer> stale;
    {
      std::lock_guard<std::mutex> g(mu);
      if (options.notifyFolder.empty()) return;
      if (notifications) {
        if (notifications->stillBound()) return;
        stale = std::move(notifications);
      }
    }
    stale.reset();  // its thread ends here
    std::unique_ptr<platform::notify::Observer> observer =
        platform::notify::Observer::start(options.notifyFolder, options.posterUid);
    if (!observer) return;
    std::weak_ptr<Core> weak = weak_from_this();
    observer->watch(kSystemVpnStatusNotification, [weak](const std::string&) {
      if (const auto core = weak.lock()) core->onQueue([core] { core->refresh(); });
    });
    std::lock_guard<std::mutex> g(mu);
    if (!notifications) notifications = std::move(observer);
  }

  // On the request queue: lists the profiles and tells the observers of
  // every status that changed, and of each profile a new stop request
  // covered.
  void refresh() {
    ProviderControlRequest list;
    list.command = ControlCommand::kList;
    ProviderControlResponse response;
    if (!request(list, &response)) absorb(response.profiles);
  }

  // Takes a list's statuses; a profile seen for the first time counts as
  // changed from disconnected, one whose count of stop requests moved as
  // changed too (to the status it has). Removed profiles are forgotten.
  void absorb(const std::vector<ControlProfileEntry>& profiles) {
    std::vector<std::pair<std::string, int32_t>> changed;
    {
      std::lock_guard<std::mutex> g(mu);
      std::map<std::string, int32_t> next;
      std::set<std::string> stopped;
      std::map<std::string, uint64_t> stops;
      for (const ControlProfileEntry& e : profiles) {
        next[e.name] = e.vpnStatus;
        if (e.stopRequested) stopped.insert(e.name);
        stops[e.name] = e.stopRequests;
        const auto before = statuses.find(e.name);
        const int32_t was = before == statuses.end() ? kVpnStatusDisconnected : before->second;
        const auto stopsBefore = stopRequests.find(e.name);
        const uint64_t stopsWere = stopsBefore == stopRequests.end() ? 0 : stopsBefore->second;
        if (was != e.vpnStatus || stopsWere != e.stopRequests) changed.emplace_back(e.name, e.vpnStatus);
      }
      statuses = std::move(next);
      stopRequested = std::move(stopped);
      stopRequests = std::move(stops);
    }
    if (changed.empty()) return;
    std::weak_ptr<Core> weak = weak_from_this();
    onMain([weak, changed] {
      const auto core = weak.lock();
      if (!core) return;
      for (const auto& [profile, status] : changed) {
        std::vector<std::shared_ptr<const StatusObserver>> now;
        {
          std::lock_guard<std::mutex> g(core->mu);
          for (const auto& [token, observer] : core->observers) now.push_back(observer);
        }
        for (const auto& observer : now) (*observer)(profile, status);
      }
    });
  }
};

VpnManagerClientImpl::VpnManagerClientImpl(dispatch::Dispatcher& dispatcher, Options options)
    : core_(std::make_shared<Core>()) {
  core_->options = std::move(options);
  core_->queue = dispatcher.createSerialQueue("vpnmanager");
  core_->main = dispatcher.mainQueue();
  core_->observe();
}

VpnManagerClientImpl::~VpnManagerClientImpl() {
  std::unique_ptr<platform::notify::Observer> observer;
  {
    std::lock_guard<std::mutex> g(core_->mu);
    observer = std::move(core_->notifications);
    core_->observers.clear();
  }
  observer.reset();  // its thread ends here
}

bool VpnManagerClientImpl::observingStatusChanges() {
  core_->observe();
  std::lock_guard<std::mutex> g(core_->mu);
  return core_->notifications != nullptr;
}

void VpnManagerClientImpl::loadAllFromPreferences(LoadAllCompletion completion) {
  core_->observe();
  ProviderControlRequest list;
  list.command = ControlCommand::kList;
  auto core = core_;
  auto done = std::make_shared<LoadAllCompletion>(std::move(completion));
  core->run(std::move(list), [core, done](ProviderControlResponse& response, const OptionalError& error) {
    if (!error) core->absorb(response.profiles);
    auto profiles = std::make_shared<std::vector<ControlProfileEntry>>(std::move(response.profiles));
    core->onMain([done, profiles, error] {
      if (*done) (*done)(*profiles, error);
    });
  });
}

void VpnManagerClientImpl::saveToPreferences(const VpnConfiguration& configuration, Completion completion) {
  ProviderControlRequest save;
  save.command = ControlCommand::kSave;
  save.configuration = configuration;
  core_->outcome(std::move(save), std::move(completion));
}

void VpnManagerClientImpl::removeFromPreferences(const std::string& name, Completion completion) {
  ProviderControlRequest remove;
  remove.command = ControlCommand::kRemove;
  remove.profile = name;
  core_->outcome(std::move(remove), std::move(completion));
}

int32_t VpnManagerClientImpl::connectionStatus(const std::string& name) {
  std::lock_guard<std::mutex> g(core_->mu);
  const auto it = core_->statuses.find(name);
  return it == core_->statuses.end() ? kVpnStatusInvalid : it->second;
}

bool VpnManagerClientImpl::stopRequested(const std::string& name) {
  std::lock_guard<std::mutex> g(core_->mu);
  return core_->stopRequested.count(name) != 0;
}

uint64_t VpnManagerClientImpl::stopRequests(const std::string& name) {
  std::lock_guard<std::mutex> g(core_->mu);
  const auto it = core_->stopRequests.find(name);
  return it == core_->stopRequests.end() ? 0 : it->second;
}

OptionalError VpnManagerClientImpl::startVPNTunnel(const std::string& name,
                                                   const platform::PlistValue::Dictionary& options) {
  core_->observe();
  ProviderControlRequest start;
  start.command = ControlCommand::kStart;
  start.profile = name;
  start.options = options;
  ProviderControlResponse response;
  return core_->request(start, &response);
}

void VpnManagerClientImpl::stopVPNTunnel(const std::string&) {
  ProviderControlRequest stop;
  stop.command = ControlCommand::kStop;
  stop.stopReason = kStopReasonUserInitiated;
  core_->run(std::move(stop), [](ProviderControlResponse&, const OptionalError&) {});
}

VpnManagerClient::ObserverToken VpnManagerClientImpl::addStatusObserver(StatusObserver observer) {
  core_->observe();
  std::lock_guard<std::mutex> g(core_->mu);
  const ObserverToken token = core_->nextToken++;
  core_->observers[token] = std::make_shared<const StatusObserver>(std::move(observer));
  return token;
}

void VpnManagerClientImpl::removeStatusObserver(ObserverToken token) {
  std::lock_guard<std::mutex> g(core_->mu);
  core_->observers.erase(token);
}

void VpnManagerClientImpl::loadFilterFromPreferences(Completion completion) {
  ProviderControlRequest load;
  load.command = ControlCommand::kFilterLoad;
  auto core = core_;
  auto done = std::make_shared<Completion>(std::move(completion));
  core->run(std::move(load), [core, done](ProviderControlResponse& response, const OptionalError& error) {
    if (!error) {
      std::lock_guard<std::mutex> g(core->mu);
      core->filter = response.filter.value_or(FilterConfigurationRecord{});
    }
    core->onMain([done, error] {
      if (*done) (*done)(error);
    });
  });
}

FilterConfigurationRecord VpnManagerClientImpl::filterConfiguration() {
  std::lock_guard<std::mutex> g(core_->mu);
  return core_->filter;
}

void VpnManagerClientImpl::setFilterConfiguration(const FilterConfigurationRecord& record) {
  std::lock_guard<std::mutex> g(core_->mu);
  core_->filter = record;
}

void VpnManagerClientImpl::saveFilterToPreferences(Completion completion) {
  ProviderControlRequest save;
  save.command = ControlCommand::kFilterSave;
  save.filter = filterConfiguration();
  core_->outcome(std::move(save), std::move(completion));
}

}  // namespace krv::netext
