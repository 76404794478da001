// The operations of the reporting records that read the running engine: the
// live roaming table with the tunnel's local address, and the shared
// extension state's provider.
#include <memory>

#include "net/roam/roam_table.h"
#include "session/extension_state/vpn_extension_info.h"
#include "reporting/model/adapter_info.h"
#include "reporting/model/krv_system_info.h"
#include "core/heap.h"
#include "services/session/session_services.h"

namespace krv::reporting {

std::vector<KRVAdapterInfo> KRVAdapterInfo::getAdaptersFromRoamTable() {
  RoamTableBlock* block = nullptr;
  if (failed(roamCopyInterfaces(&block)) || !block) return {};
  const size_t size = roamTableSize(block->count);
  SilSockAddress server{};
  SilSockAddress local{};
  const bool haveLocal = succeeded(clientGetPeerAddresses(&server, &local));
  auto adapters = adaptersFromRoamTableBlock(std::span(reinterpret_cast<const uint8_t*>(block), size),
                                             haveLocal ? &local : nullptr);
  heapFree(block);
  return adapters;
}

std::vector<KRVAdapterInfo> KRVAdapterInfo::adapters() {
  std::vector<KRVAdapterInfo> list = getAdaptersFromRoamTable();
  appendWifiData(list);
  appendExtendedData(list);
  return list;
}

std::shared_ptr<::PacketTunnelProvider> KRVSystemInfo::getPacketTunnelProvider() {
  return VpnExtensionInfo::getProvider();
}

}  // namespace krv::reporting
