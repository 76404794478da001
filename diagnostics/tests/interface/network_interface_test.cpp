#include "diagnostics/tests/interface/network_interface_test.h"

namespace krv::diagnostics {

using reporting::KRVAdapterByteCounts;
using reporting::KRVAdapterInfo;

namespace {

constexpr int64_t kAdapterTypeWired = 1;
constexpr int64_t kAdapterTypeWifi = 2;

}  // namespace

NetworkInterfaceTest::Sources NetworkInterfaceTest::systemSources() {
  return Sources{[] { return KRVAdapterInfo::adapters(); }, [] { return KRVAdapterInfo::adapterByteCounts(); },
                 [] { return reporting::KRVRouteTable::ipv4Routes(); },
                 [] { return reporting::KRVRouteTable::ipv6Routes(); }};
}

NetworkInterfaceTest::NetworkInterfaceTest(const DiagnosticTestParameters& parameters,
                                           std::optional<uint32_t> activeAdapterIndex, Sources sources)
    : activeAdapterIndex_(activeAdapterIndex),
      sources_(std::move(sources)),
      result_(std::make_shared<NetworkInterfaceTestResult>(parameters)) {}

void NetworkInterfaceTest::execute(TestConnectionState) {
  std::lock_guard g(lock_);
  if (canceled_) return;
  const std::vector<KRVAdapterInfo> adapters = sources_.adapters ? sources_.adapters() : std::vector<KRVAdapterInfo>{};
  result_->activeAdapterIndex = activeAdapterIndex_;
  if (activeAdapterIndex_) {
    for (const KRVAdapterInfo& adapter : adapters) {
      if (adapter.interfaceIndex == *activeAdapterIndex_) result_->activeAdapter = adapter.name;
    }
  }
  const std::vector<KRVAdapterByteCounts> counts =
      sources_.byteCounts ? sources_.byteCounts() : std::vector<KRVAdapterByteCounts>{};
  std::vector<NetworkInterfaceStatus> interfaces;
  for (const KRVAdapterInfo& adapter : adapters) {
    const bool hasAddress = !adapter.ipv4Addresses.empty() || !adapter.ipv6Addresses.empty();
    if (adapter.adapterType == kAdapterTypeWifi) {
      if (!result_->wifiStatus || (!result_->wifiStatus->connected.value_or(false) && hasAddress)) {
        WiFiStatus wifi;
        wifi.interfaceName = adapter.name;
        wifi.connected = hasAddress;
        wifi.ssid = adapter.ssid;
        wifi.bssid = adapter.bssid;
        result_->wifiStatus = std::move(wifi);
      }
    } else if (adapter.adapterType == kAdapterTypeWired) {
      if (!result_->ethernetStatus || (!result_->ethernetStatus->connected.value_or(false) && hasAddress)) {
        EthernetStatus wired;
        wired.interfaceName = adapter.name;
        wired.connected = hasAddress;
        result_->ethernetStatus = std::move(wired);
      }
    }
    NetworkInterfaceStatus status;
    status.name = adapter.name;
    std::vector<std::string> addresses = adapter.ipv4Addresses;
    addresses.insert(addresses.end(), adapter.ipv6Addresses.begin(), adapter.ipv6Addresses.end());
    status.ipAddresses = std::move(addresses);
    status.mtu = adapter.mtu;
    for (const KRVAdapterByteCounts& count : counts) {
      if (count.index != adapter.interfaceIndex) continue;
      status.bytesIn = count.recv;
      status.bytesOut = count.sent;
    }
    interfaces.push_back(std::move(status));
  }
  result_->networkInterfaces = std::move(interfaces);
  result_->ipv4RouteTableEntries = sources_.ipv4Routes ? sources_.ipv4Routes() : std::nullopt;
  result_->ipv6RouteTableEntries = sources_.ipv6Routes ? sources_.ipv6Routes() : std::nullopt;
}

void NetworkInterfaceTest::cancel() {
  std::lock_guard g(lock_);
  canceled_ = true;
}

std::shared_ptr<DiagnosticTestResult> NetworkInterfaceTest::getResult() {
  std::lock_guard g(lock_);
  result_->evaluateStatus();
  return result_;
}

}  // namespace krv::diagnostics
