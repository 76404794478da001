// The one memory double of VpnManagerClient: the profiles, their system VPN
// statuses and the filter record in memory, with the control socket's rules
// (a record is saved only when it reads back valid; a remove of a missing
// profile fails; a start makes the status 2 and a stop 5, and the test moves
// the status on with setStatus). Completions and status observers run on the
// main queue of the dispatcher it was made with. setServiceRunning(false)
// plays a machine without the daemon. Every request is recorded. Header only.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/netext/vpn_manager_client.h"

namespace krv::testing {

class MemoryVpnManagerClient final : public netext::VpnManagerClient {
 public:
  explicit MemoryVpnManagerClient(dispatch::Dispatcher& dispatcher) : main_(dispatcher.mainQueue()) {}

  void loadAllFromPreferences(LoadAllCompletion completion) override {
    std::vector<netext::ControlProfileEntry> out;
    netext::OptionalError error = refusal("list");
    if (!error) {
      std::lock_guard<std::mutex> g(mu_);
      for (const auto& [name, configuration] : records_) {
        out.push_back({name, statusLocked(name), configuration});
      }
    }
    post([completion, out, error] {
      if (completion) completion(out, error);
    });
  }
  void saveToPreferences(const netext::VpnConfiguration& configuration, Completion completion) override {
    netext::OptionalError error = refusal("save");
    if (!error) {
      const std::string text = netext::vpnConfigurationToJson(configuration);
      netext::VpnConfiguration back;
      if (netext::parseVpnConfiguration({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, &back) !=
          kStatusSuccess) {
        error = netext::vpnManagerError(netext::vpnRequestFailedText(kStatusInvalidArg));
      } else {
        std::lock_guard<std::mutex> g(mu_);
        records_[back.name] = back;
      }
    }
    post([completion, error] {
      if (completion) completion(error);
    });
  }
  void removeFromPreferences(const std::string& name, Completion completion) override {
    netext::OptionalError error = refusal("remove");
    if (!error) {
      std::lock_guard<std::mutex> g(mu_);
      if (records_.erase(name) == 0) error = netext::vpnManagerError(netext::vpnRequestFailedText(kStatusNotFound));
      statuses_.erase(name);
    }
    post([completion, error] {
      if (completion) completion(error);
    });
  }
  int32_t connectionStatus(const std::string& name) override {
    std::lock_guard<std::mutex> g(mu_);
    return records_.count(name) ? statusLocked(name) : netext::kVpnStatusInvalid;
  }
  netext::OptionalError startVPNTunnel(const std::string& name, const platform::PlistValue::Dictionary& options) override {
    netext::OptionalError error = refusal("start " + name);
    {
      std::lock_guard<std::mutex> g(mu_);
      startOptions_.push_back(options);
      if (!error && !records_.count(name)) {
        error = netext::vpnManagerError(netext::vpnRequestFailedText(kStatusNotFound));
      }
      if (!error) running_ = name;
    }
    if (!error) setStatus(name, netext::kVpnStatusConnecting);
    return error;
  }
  void stopVPNTunnel(const std::string& name) override {
    std::string running;
    {
      std::lock_guard<std::mutex> g(mu_);
      requests_.push_back("stop " + name);
      running = running_;
    }
    if (!running.empty() && serviceRunning_) {
      const int32_t now = connectionStatus(running);
      if (now >= netext::kVpnStatusConnecting) setStatus(running, netext::kVpnStatusDisconnecting);
    }
  }
  ObserverToken addStatusObserver(StatusObserver observer) override {
    std::lock_guard<std::mutex> g(mu_);
    observers_[next_] = std::make_shared<const StatusObserver>(std::move(observer));
    return next_++;
  }
  void removeStatusObserver(ObserverToken token) override {
    std::lock_guard<std::mutex> g(mu_);
    observers_.erase(token);
  }

  void loadFilterFromPreferences(Completion completion) override {
    netext::OptionalError error = refusal("filter-load");
    if (!error && failFilterLoad) error = netext::vpnManagerError(netext::vpnRequestFailedText(kStatusInvalidArg));
    if (!error) {
      std::lock_guard<std::mutex> g(mu_);
      filter_ = storedFilter.value_or(netext::FilterConfigurationRecord{});
    }
    post([completion, error] {
      if (completion) completion(error);
    });
  }
  netext::FilterConfigurationRecord filterConfiguration() override {
    std::lock_guard<std::mutex> g(mu_);
    return filter_;
  }
  void setFilterConfiguration(const netext::FilterConfigurationRecord& record) override {
    std::lock_guard<std::mutex> g(mu_);
    filter_ = record;
  }
  void saveFilterToPreferences(Completion completion) override {
    netext::OptionalError error = refusal("filter-save");
    if (!error && failFilterSave) error = netext::vpnManagerError(*failFilterSave);
    if (!error) {
      std::lock_guard<std::mutex> g(mu_);
      storedFilter = filter_;
    }
    post([completion, error] {
      if (completion) completion(error);
    });
  }

  // --- the test's side ---
  // Moves a profile's status as the system would, telling the observers on
  // the main queue when it changed.
  void setStatus(const std::string& name, int32_t status) {
    std::vector<std::shared_ptr<const StatusObserver>> now;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (statusLocked(name) == status) return;
      statuses_[name] = status;
      for (const auto& [token, observer] : observers_) now.push_back(observer);
    }
    post([now, name, status] {
      for (const auto& observer : now) (*observer)(name, status);
    });
  }
  void setServiceRunning(bool running) { serviceRunning_ = running; }
  // Every request, in order ("list", "save", "start <name>", ...).
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }
  std::vector<platform::PlistValue::Dictionary> startOptions() {
    std::lock_guard<std::mutex> g(mu_);
    return startOptions_;
  }

  // Set before the requests they shape.
  std::optional<netext::FilterConfigurationRecord> storedFilter;  // the filter record "on disk"
  bool failFilterLoad = false;
  std::optional<std::string> failFilterSave;  // the save's error text

 private:
  netext::OptionalError refusal(const std::string& request) {
    {
      std::lock_guard<std::mutex> g(mu_);
      requests_.push_back(request);
    }
    if (!serviceRunning_) return netext::vpnManagerError(netext::kVpnServiceNotRunningText);
    return std::nullopt;
  }
  int32_t statusLocked(const std::string& name) {
    const auto it = statuses_.find(name);
    return it == statuses_.end() ? netext::kVpnStatusDisconnected : it->second;
  }
  void post(dispatch::Work work) {
    if (main_) (void)main_->async(std::move(work));
  }

  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<platform::PlistValue::Dictionary> startOptions_;
  dispatch::QueuePtr main_;
  std::atomic<bool> serviceRunning_{true};
  std::map<std::string, netext::VpnConfiguration> records_;
  std::map<std::string, int32_t> statuses_;
  std::string running_;
  netext::FilterConfigurationRecord filter_;
  std::map<ObserverToken, std::shared_ptr<const StatusObserver>> observers_;
  ObserverToken next_ = 1;
};

}  // namespace krv::testing
