// NetworkInterfaceTest: the diagnostics test of the type
// "local-networking-status". It sends nothing: it records the device's
// adapters (the first Wi-Fi and the first wired adapter, preferring one
// with an address), every interface of the system (the loopback and the
// tunnel's included) with its state, addresses, MTU and byte counters, the
// active adapter, and both routing tables in its NetworkInterfaceTestResult,
// whose evaluation gives the verdict.
//
// The snapshot's sources are the adapter records, the system's interface
// list, the byte counters and the routing-table snapshot (Sources; the
// defaults read the live system, tests hand in their own). When the
// interface list cannot be read, the adapters stand in for it, without a
// state. execute() and cancel() exclude each other under
// the test's lock: a cancel only prevents a snapshot that has not started.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/model/network_interface_test_result.h"
#include "diagnostics/checks/executor/network_test.h"
#include "reporting/model/adapter_info.h"
#include "reporting/routes/krv_route_table.h"

namespace krv::diagnostics {

// One interface of the system as the test lists it.
struct SystemInterface {
  std::string name;
  uint32_t index = 0;
  bool up = false;  // administratively up and running (a carrier, for a link that has one)
  std::vector<std::string> ipv4Addresses;
  std::vector<std::string> ipv6Addresses;
  std::optional<int32_t> mtu;
};

class NetworkInterfaceTest final : public DiagnosticTest {
 public:
  struct Sources {
    std::function<std::vector<reporting::KRVAdapterInfo>()> adapters;
    std::function<std::vector<reporting::KRVAdapterByteCounts>()> byteCounts;
    std::function<std::optional<reporting::KRVRouteEntries>()> ipv4Routes;
    std::function<std::optional<reporting::KRVRouteEntries>()> ipv6Routes;
    // Every interface in the system's order; nothing when the list cannot
    // be read (an empty function reads nothing).
    std::function<std::optional<std::vector<SystemInterface>>()> interfaces;
  };
  // KRVAdapterInfo::adapters and adapterByteCounts, KRVRouteTable's routes,
  // and the interface list of the platform's interface facts.
  static Sources systemSources();
  // The interface list of the platform's interface facts.
  static std::optional<std::vector<SystemInterface>> systemInterfaces();

  NetworkInterfaceTest(const DiagnosticTestParameters& parameters, std::optional<uint32_t> activeAdapterIndex,
                       Sources sources = systemSources());

  void execute(TestConnectionState tessaruState) override;
  void cancel() override;
  std::string summary() override { return "NetworkInterface"; }
  std::shared_ptr<DiagnosticTestResult> getResult() override;
  int64_t timeoutSec() const override { return 0; }

 private:
  std::mutex lock_;
  bool canceled_ = false;
  const std::optional<uint32_t> activeAdapterIndex_;
  const Sources sources_;
  const std::shared_ptr<NetworkInterfaceTestResult> result_;
};

}  // namespace krv::diagnostics
