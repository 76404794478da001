// The one test double of the network monitor's path source: the test plays
// the paths (on its own thread, as the source's queue would) and sees how
// often the monitor started and cancelled it. Header only.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "reporting/collect/network_monitor.h"

namespace krv::testing {

class FakeNetworkPathSource final : public reporting::NetworkPathSource {
 public:
  // What every source made by factory() reports to.
  struct Shared {
    std::mutex mu;
    PathHandler handler;
    std::atomic<int> starts{0};
    std::atomic<int> cancels{0};
    void deliver(const reporting::NetworkPath& path) {
      PathHandler current;
      {
        std::lock_guard g(mu);
        current = handler;
      }
      if (current) current(path);
    }
  };

  explicit FakeNetworkPathSource(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void start(PathHandler handler) override {
    ++shared_->starts;
    std::lock_guard g(shared_->mu);
    shared_->handler = std::move(handler);
  }
  void cancel() override {
    ++shared_->cancels;
    std::lock_guard g(shared_->mu);
    shared_->handler = nullptr;
  }

  static reporting::NetworkMonitor::SourceFactory factory(std::shared_ptr<Shared> shared) {
    return [shared] { return std::make_unique<FakeNetworkPathSource>(shared); };
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace krv::testing
