// The one test double of the system-information layer: every fact is a field
// that the test sets; reachability answers from a table of address texts.
// Header only, so that only the suites that use it link the layer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <map>
#include <mutex>

#include "platform/sysinfo/system_info.h"

namespace krv::testing {

class FakeSystemInfo final : public platform::SystemInfo {
 public:
  std::optional<std::string> osName() override { return name; }
  std::optional<platform::OsVersion> osVersion() override { return version; }
  std::optional<std::string> osBuild() override { return build; }
  std::optional<uint32_t> cpuType() override { return cpu; }
  std::optional<std::string> sysctlString(const std::string& key) override {
    auto it = sysctl.find(key);
    return it == sysctl.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::optional<std::string> hardwareProductId() override { return productId; }
  std::optional<std::string> computerName() override { return computer; }
  std::optional<std::string> hostName() override { return host; }
  std::optional<std::string> platformUuid() override { return uuid; }
  std::optional<platform::PlistValue::Dictionary> powerSourceDescription() override { return power; }
  Status reachabilityFlags(const sockaddr* address, socklen_t, uint32_t* flags) override {
    std::lock_guard<std::mutex> g(mu);
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    } else if (address->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    }
    lastReachabilityFamily = address->sa_family;
    auto it = reachability.find(text);
    if (it == reachability.end()) return kStatusFail;
    *flags = it->second;
    return kStatusSuccess;
  }
  std::vector<platform::WifiInterfaceFacts> wifiInterfaces() override { return wifi; }
  std::optional<std::string> bluetoothInterfaceName() override { return bluetooth; }

  std::optional<std::string> name;
  std::optional<platform::OsVersion> version;
  std::optional<std::string> build;
  std::optional<uint32_t> cpu;
  std::map<std::string, std::string> sysctl;
  std::optional<std::string> productId;
  std::optional<std::string> computer;
  std::optional<std::string> host;
  std::optional<std::string> uuid;
  std::optional<platform::PlistValue::Dictionary> power;
  std::map<std::string, uint32_t> reachability;  // address text -> flags; others fail
  int lastReachabilityFamily = 0;
  std::vector<platform::WifiInterfaceFacts> wifi;
  std::optional<std::string> bluetooth;

 private:
  std::mutex mu;
};

// Installs a fake as the process's system information for its lifetime.
class FakeSystemInfoScope {
 public:
  FakeSystemInfoScope() : info(std::make_shared<FakeSystemInfo>()) { platform::setProcessSystemInfo(info); }
  ~FakeSystemInfoScope() { platform::setProcessSystemInfo(nullptr); }
  std::shared_ptr<FakeSystemInfo> info;
};

}  // namespace krv::testing
