#include "diagnostics/checks/interface/network_interface_test.h"

#include <arpa/inet.h>

#include <algorithm>

#include "platform/netif/interface_facts.h"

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
                 [] { return reporting::KRVRouteTable::ipv6Routes(); }, [] { return systemInterfaces(); }};
}

std::optional<std::vector<SystemInterface>> NetworkInterfaceTest::systemInterfaces() {
  platform::InterfaceFacts& facts = platform::interfaceFacts();
  std::vector<platform::InterfaceEntry> entries;
  if (failed(facts.interfaceList(entries))) return std::nullopt;
  std::vector<SystemInterface> interfaces;
  auto of = [&interfaces](const std::string& name) -> SystemInterface& {
    auto it = std::find_if(interfaces.begin(), interfaces.end(), [&](const SystemInterface& i) { return i.name == name; });
    if (it != interfaces.end()) return *it;
    SystemInterface& added = interfaces.emplace_back();
    added.name = name;
    return added;
  };
  for (const platform::InterfaceEntry& entry : entries) {
    if (entry.name.empty()) continue;
    SystemInterface& nic = of(entry.name);
    char text[INET6_ADDRSTRLEN] = {};
    switch (entry.kind) {
      case platform::InterfaceEntryKind::kLink:
        nic.up = (entry.flags & platform::kInterfaceUp) && (entry.flags & platform::kInterfaceRunning);
        if (entry.link && entry.link->mtu != 0) nic.mtu = static_cast<int32_t>(entry.link->mtu);
        break;
      case platform::InterfaceEntryKind::kIpv4:
        if (::inet_ntop(AF_INET, entry.address.data(), text, sizeof text)) nic.ipv4Addresses.push_back(text);
        break;
      case platform::InterfaceEntryKind::kIpv6:
        if (::inet_ntop(AF_INET6, entry.address.data(), text, sizeof text)) nic.ipv6Addresses.push_back(text);
        break;
      case platform::InterfaceEntryKind::kOther: break;
    }
  }
  for (SystemInterface& nic : interfaces) {
    nic.index = facts.nameToIndex(nic.name);
    if (!nic.mtu) {
      uint32_t mtu = 0;
      if (!facts.queryMtu(nic.name, &mtu).failed() && mtu != 0) nic.mtu = static_cast<int32_t>(mtu);
    }
  }
  return interfaces;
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
  // One interface's record: IPv4 addresses first, the counters of the last
  // byte-count record of its index.
  auto statusOf = [&counts](const std::string& name, const std::vector<std::string>& v4,
                            const std::vector<std::string>& v6, std::optional<int32_t> mtu, uint32_t index) {
    NetworkInterfaceStatus status;
    status.name = name;
    std::vector<std::string> addresses = v4;
    addresses.insert(addresses.end(), v6.begin(), v6.end());
    status.ipAddresses = std::move(addresses);
    status.mtu = mtu;
    for (const KRVAdapterByteCounts& count : counts) {
      if (count.index != index) continue;
      status.bytesIn = count.recv;
      status.bytesOut = count.sent;
    }
    return status;
  };
  const std::optional<std::vector<SystemInterface>> system =
      sources_.interfaces ? sources_.interfaces() : std::optional<std::vector<SystemInterface>>();
  if (system) {
    // Every interface of the system, the loopback and the tunnel's own
    // included, with its state: a link that is down is listed as down.
    for (const SystemInterface& nic : *system) {
      NetworkInterfaceStatus status = statusOf(nic.name, nic.ipv4Addresses, nic.ipv6Addresses, nic.mtu, nic.index);
      status.connected = nic.up;
      interfaces.push_back(std::move(status));
    }
  }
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
    if (system) continue;
    interfaces.push_back(
        statusOf(adapter.name, adapter.ipv4Addresses, adapter.ipv6Addresses, adapter.mtu, adapter.interfaceIndex));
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
