// A TunnelDns that records what it is asked (shared with the test, which
// keeps a handle after the applier took the object) and fails an apply
// when the test says so. Header only, so that only the suites that use it
// link the netext layer.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/netext/tunnel_dns.h"

namespace krv::testing {

class RecordingTunnelDns final : public netext::TunnelDns {
 public:
  struct Log {
    std::mutex mu;
    std::vector<std::string> calls;  // "apply <first server>", "revert"
    std::optional<netext::DnsSettings> applied;
    std::optional<netext::TunnelDnsResult> failApply;  // the answer of the next apply
  };

  explicit RecordingTunnelDns(std::shared_ptr<Log> log) : log_(std::move(log)) {}

  std::string name() const override { return "recording"; }
  netext::TunnelDnsResult apply(const netext::DnsSettings& settings) override {
    std::lock_guard<std::mutex> g(log_->mu);
    log_->calls.push_back("apply " + (settings.servers.empty() ? std::string("-") : settings.servers[0]));
    if (log_->failApply) {
      const netext::TunnelDnsResult failure = *log_->failApply;
      log_->failApply.reset();
      return failure;
    }
    log_->applied = settings;
    return netext::TunnelDnsResult::success();
  }
  netext::TunnelDnsResult revert() override {
    std::lock_guard<std::mutex> g(log_->mu);
    log_->calls.push_back("revert");
    log_->applied.reset();
    return netext::TunnelDnsResult::success();
  }

 private:
  std::shared_ptr<Log> log_;
};

}  // namespace krv::testing
