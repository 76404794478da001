// NetworkInterfaceTest: the diagnostics test of the type
// "local-networking-status". It sends nothing: it records the device's
// adapters (the first Wi-Fi and the first wired adapter, preferring one
// with an address), every interface with its addresses, MTU and byte
// counters, the active adapter, and both routing tables in its
// NetworkInterfaceTestResult, whose evaluation gives the verdict.
//
// The snapshot's sources are the adapter records, their byte counters and
// the routing-table snapshot (Sources; the defaults read the live system,
// tests hand in their own). execute() and cancel() exclude each other under
// the test's lock: a cancel only prevents a snapshot that has not started.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/model/network_interface_test_result.h"
#include "diagnostics/tests/executor/network_test.h"
#include "reporting/model/adapter_info.h"
#include "reporting/routes/krv_route_table.h"

namespace krv::diagnostics {

class NetworkInterfaceTest final : public DiagnosticTest {
 public:
  struct Sources {
    std::function<std::vector<reporting::KRVAdapterInfo>()> adapters;
    std::function<std::vector<reporting::KRVAdapterByteCounts>()> byteCounts;
    std::function<std::optional<reporting::KRVRouteEntries>()> ipv4Routes;
    std::function<std::optional<reporting::KRVRouteEntries>()> ipv6Routes;
  };
  // KRVAdapterInfo::adapters and adapterByteCounts, KRVRouteTable's routes.
  static Sources systemSources();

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
