// The shared test double of the web gateway's browsers and ports (their
// owner, the datagram policy and local-port bindings, is not built yet):
// fixed sets that tests fill, installed with setWebGatewaySets.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "services/policy/policy_services.h"

namespace krv::testing {

class FakeWebGatewaySets : public WebGatewaySets {
 public:
  // Names compare upper-cased; ports are in host order.
  void addBrowser(const std::u16string& name) {
    std::lock_guard<std::mutex> g(mu_);
    browsers_.insert(upper(name));
  }
  void addPort(uint16_t port) {
    std::lock_guard<std::mutex> g(mu_);
    ports_.insert(port);
  }
  bool webGatewayIsBrowser(const char16_t* name) override {
    std::lock_guard<std::mutex> g(mu_);
    return name && browsers_.count(upper(name)) != 0;
  }
  bool webGatewayIsPort(uint16_t netPort) override {
    std::lock_guard<std::mutex> g(mu_);
    return ports_.count(static_cast<uint16_t>((netPort >> 8) | (netPort << 8))) != 0;
  }

 private:
  static std::u16string upper(std::u16string s) {
    for (char16_t& c : s) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
    return s;
  }
  std::mutex mu_;
  std::set<std::u16string> browsers_;
  std::set<uint16_t> ports_;
};

}  // namespace krv::testing
