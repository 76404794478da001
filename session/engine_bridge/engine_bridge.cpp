#include "session/engine_bridge/engine_bridge.h"

#include <memory>

#include "session/extension_state/packet_tunnel_provider.h"
#include "session/extension_state/vpn_extension_info.h"
#include "config/config_store.h"

Status providerReadPackets() {
  if (std::shared_ptr<PacketTunnelProvider> p = VpnExtensionInfo::getProvider()) p->vnicReadAndQueuePackets();
  return kStatusSuccess;
}

Status providerWritePacket(const PacketInfo& packet) {
  std::shared_ptr<PacketTunnelProvider> p = VpnExtensionInfo::getProvider();
  return p ? p->vnicWritePacket(packet) : kStatusFail;
}

void providerSetConnected() {
  if (std::shared_ptr<PacketTunnelProvider> p = VpnExtensionInfo::getProvider()) p->setConnected();
}

void providerSetReasserting() {
  if (std::shared_ptr<PacketTunnelProvider> p = VpnExtensionInfo::getProvider()) p->setReasserting();
}

Status providerApplyNoSettings() {
  std::shared_ptr<PacketTunnelProvider> p = VpnExtensionInfo::getProvider();
  return p ? p->applyVnicSettings(nullptr) : kStatusNoProvider;
}

Status providerSetupVnic(const VnicConfigInfoWithRoutes& configuration) {
  std::shared_ptr<PacketTunnelProvider> p = VpnExtensionInfo::getProvider();
  return p ? p->setupVnic(configuration) : kStatusNoProvider;
}

bool providerBlockPreConnectedTraffic() {
  uint32_t value = 0;
  if (succeeded(krv::configGetDword(&value, "BlockPreConnectedTraffic", nullptr, krv::ConfigScope::Global)) &&
      value == 1) {
    return true;
  }
  value = 0;
  return succeeded(krv::configGetDword(&value, "BlockPreConnectedTraffic", nullptr,
                                       krv::ConfigScope::ProfileSettings)) &&
         value == 1;
}
