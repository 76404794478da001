// Roam interface records and table blocks built by hand for the roam tests.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "net/roam/roam_table.h"
#include "tests/base/ip/net_values.h"

namespace krv::testing {

// A connected interface with default roam fields and the system's speeds.
inline RoamInterface roamRecord(uint32_t ifIndex, const std::u16string& name, uint32_t flags = 0,
                                uint64_t speed = 100'000'000) {
  RoamInterface r;
  std::memset(&r, 0, sizeof r);
  roamInitInterfaceDefaults(&r);
  r.adapter.ifIndex = ifIndex;
  r.adapter.flags = flags;
  r.adapter.linkConnected = 1;
  r.adapter.linkMtu = 1500;
  r.adapter.linkSpeedTx = r.adapter.linkSpeedRx = speed;
  r.reportedRxSpeed = speed;
  r.linkState = kRoamLinkUp;
  name.copy(r.adapter.interfaceName, kAdapterNameUnits - 1);
  return r;
}

inline RoamInterface& withAddress(RoamInterface& r, const tagSIL_NETADDRESS_GENERIC& address) {
  r.adapter.addresses[r.adapter.addressCount++].address = address;
  return r;
}

inline RoamInterface& withDnsServer(RoamInterface& r, const tagSIL_NETADDRESS_GENERIC& server) {
  r.adapter.dnsServers[r.adapter.dnsServerCount++] = silSockAddressWithoutPort(&server);
  return r;
}

inline RoamInterface& withGateway(RoamInterface& r, const tagSIL_NETADDRESS_GENERIC& gateway) {
  r.adapter.gateways[r.adapter.gatewayCount++] = silSockAddressWithoutPort(&gateway);
  return r;
}

// A table block in test memory.
class RoamBlock {
 public:
  explicit RoamBlock(const std::vector<RoamInterface>& records) : bytes_((roamTableSize(records.size()) + 7) / 8) {
    get()->count = static_cast<uint32_t>(records.size());
    if (!records.empty()) std::memcpy(get()->records, records.data(), records.size() * sizeof(RoamInterface));
  }
  RoamTableBlock* get() { return reinterpret_cast<RoamTableBlock*>(bytes_.data()); }
  RoamInterface& operator[](size_t i) { return get()->records[i]; }
  std::vector<uint32_t> ranks() {
    std::vector<uint32_t> r;
    for (uint32_t i = 0; i < get()->count; ++i) r.push_back(get()->records[i].rank);
    return r;
  }

 private:
  std::vector<uint64_t> bytes_;  // 8-byte aligned
};

}  // namespace krv::testing
