// The network monitor's delegate of the collection tests: each call it hears
// as a line ("change", "active <index>", "cleared"), taken at once by the
// tests on played paths or waited for (bounded) by the test on real links.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "reporting/collect/network_monitor.h"

namespace krv::reporting::testing_support {

class RecordingMonitorDelegate : public NetworkMonitorDelegate {
 public:
  void networkDidChange() override { record("change"); }
  void activeInterfaceDidChangeWithIndex(uint32_t index) override { record("active " + std::to_string(index)); }
  void activeInterfaceWasCleared() override { record("cleared"); }
  // The calls heard so far.
  std::vector<std::string> take() {
    std::lock_guard g(mu_);
    std::vector<std::string> out;
    out.swap(calls_);
    return out;
  }
  // Waits (a watchdog of 30 s) until `call` was heard; the calls up to it.
  std::vector<std::string> waitFor(const std::string& call) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30),
                 [&] { return std::find(calls_.begin(), calls_.end(), call) != calls_.end(); });
    std::vector<std::string> out;
    out.swap(calls_);
    return out;
  }

 private:
  void record(std::string call) {
    std::lock_guard g(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

}  // namespace krv::reporting::testing_support
