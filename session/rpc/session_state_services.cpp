// The session core's services of connection state and notifications, over
// the connection-state unit and the current device.
#include <algorithm>
#include <cstring>

#include "session/extension_state/vpn_extension_info.h"
#include "session/rpc/rpc_engine_thread.h"
#include "session/rpc/rpc_session_parts.h"
#include "session/rpc/session_core_services_impl.h"
#include "session/connect/session_connect.h"
#include "session/connect/session_connect_events.h"
#include "session/state/vpn_connection_state.h"
#include "session/disconnect_reasons.h"
#include "session/vpn_addresses.h"
#include "eventlog/event_record.h"
#include "services/session/client_device.h"
#include "session/state/connection_state.h"

Status SessionCoreServicesImpl::clientNotify(uint32_t code, uint32_t length, const void* data) {
  return clientNotifyFor(clientCurrentDevice(), code, length, data);
}

void SessionCoreServicesImpl::clientNotifyCode(uint32_t code, uint32_t value) {
  (void)clientNotifyFor(clientCurrentDevice(), code, sizeof value, &value);
}

void SessionCoreServicesImpl::sessionRecomputeState() { sessionRecomputeStateOf(clientCurrentDevice()); }

uint32_t SessionCoreServicesImpl::clientGetConnectionState() { return clientConnectionStateOf(clientCurrentDevice()); }

bool SessionCoreServicesImpl::isBypassActive() { return isBypassActiveNow(); }
bool SessionCoreServicesImpl::isBypassTraffic() { return isAnyBypassTraffic(); }
bool SessionCoreServicesImpl::isPolicyBypassOverridden() { return isPolicyBypassOverriddenNow(); }
uint32_t SessionCoreServicesImpl::clientSetPolicyBypass(uint32_t value) { return setPolicyBypass(value); }

uint32_t SessionCoreServicesImpl::clientAwaitedInventorySequence() {
  const ClientDevice* device = clientCurrentDevice();
  return device ? device->inventoryGate : 0;
}

void SessionCoreServicesImpl::clientClearAwaitedInventorySequence() {
  if (ClientDevice* device = clientCurrentDevice()) device->inventoryGate = 0;
}

namespace {

void connectionCheckOnEngine(uint64_t handle, uint64_t, uint32_t) {
  ClientDevice* device = sessionCoreServicesImpl().clientCurrentDevice();
  if (device && device->connectionHandle == static_cast<uint32_t>(handle)) sessionConnectionCheck(device);
}

void connectionStateOnEngine(uint64_t on, uint64_t bypass, uint32_t reason) {
  sessionApplyConnectionState(on != 0, static_cast<uint32_t>(bypass), reason);
}

}  // namespace

void SessionCoreServicesImpl::clientPostConnectionState(bool connected, bool bypass, uint32_t reason) {
  if (rpcIsCurrentThread()) {
    sessionApplyConnectionState(connected, bypass ? 1 : 0, reason);
    return;
  }
  if (rpcPostCall(connectionStateOnEngine, connected ? 1 : 0, bypass ? 1 : 0, reason) != kStatusSuccess) {
    krv::evt::report(krv::sessionconnectev::EV_ZAN_CONNECTION_STATE_NOT_POSTED, kEvtLevelError,
                     uint32_t{connected}, uint32_t{bypass}, reason);
  }
}

void SessionCoreServicesImpl::clientPostConnectionCheck(uint32_t connectionHandle) {
  if (rpcIsCurrentThread()) {
    connectionCheckOnEngine(connectionHandle, 0, 0);
    return;
  }
  (void)rpcPostCall(connectionCheckOnEngine, connectionHandle, 0, 0);
}

// --- address answers ---------------------------------------------------------------

namespace {

SilAddress addressOf(const SilSockAddress* address) {
  SilAddress a{};
  if (!address) return a;
  std::memcpy(a.m_address.raw, address->m_address.head.address.raw, sizeof a.m_address.raw);
  a.m_address.ipv4.pad = 0;  // the port
  if (a.m_address.head.addr_family == kSilFamilyIpv6) a.m_address.ipv6.scope_id = 0;
  return a;
}

bool sameAddress(const SilAddress& a, const SilAddress& b) {
  if (a.m_address.head.addr_family != b.m_address.head.addr_family) return false;
  if (a.m_address.head.addr_family == kSilFamilyIpv4) return a.m_address.ipv4.addr == b.m_address.ipv4.addr;
  if (a.m_address.head.addr_family == kSilFamilyIpv6) {
    return std::memcmp(a.m_address.ipv6.addr, b.m_address.ipv6.addr, 16) == 0;
  }
  return false;
}

}  // namespace

const VnicConfigInfo* SessionCoreServicesImpl::vpnGetVnicConfig() {
  const ClientDevice* device = clientCurrentDevice();
  return device ? &device->vnicConfig : nullptr;
}

bool SessionCoreServicesImpl::vpnIsVirtualAddress(const SilSockAddress* address) {
  const VnicConfigInfo* config = vpnGetVnicConfig();
  if (!config || !address) return false;
  const SilAddress a = addressOf(address);
  const uint32_t count = std::min(config->ipCount, kVnicMaxAddresses);
  for (uint32_t i = 0; i < count; ++i) {
    if (sameAddress(netAddressValue(config->ip[i]), a)) return true;
  }
  return false;
}

Status SessionCoreServicesImpl::vpnGetVirtualAddress(uint16_t family, SilAddress* out, uint32_t minimumScope) {
  const VnicConfigInfo* config = vpnGetVnicConfig();
  tagSIL_NETADDRESS_GENERIC found{};
  if (!config || vnicFindVirtualAddress(*config, family, minimumScope, &found) != kStatusSuccess) {
    return kStatusNotFound;
  }
  if (out) *out = netAddressValue(found);
  return kStatusSuccess;
}

uint32_t SessionCoreServicesImpl::clientDnsServerList(uint32_t list, SilAddress* out, uint32_t capacity) {
  const VnicConfigInfo* config = vpnGetVnicConfig();
  if (!config || !out || list > 1) return 0;
  const SilAddress* servers = list == 0 ? config->dns : config->dns6;
  const uint32_t count = std::min(list == 0 ? config->dnsCount : config->dns6Count, kVnicMaxAddresses);
  uint32_t written = 0;
  for (uint32_t i = 0; i < count && written < capacity; ++i) {
    if (!silIsIpFamily(silFamily(servers[i]))) continue;  // an IPv6 slot left empty
    out[written++] = servers[i];
  }
  return written;
}

bool SessionCoreServicesImpl::vpnIsBroadcastAddress(const SilSockAddress* address) {
  const VnicConfigInfo* config = vpnGetVnicConfig();
  return config && address && vnicIsVipBroadcast(*config, addressOf(address));
}

Status SessionCoreServicesImpl::clientFindVirtualAddress(ClientDevice* device, uint16_t family, SilAddress* out) {
  if (!device) device = clientCurrentDevice();
  if (!device) return kStatusNotFound;
  const uint32_t count = std::min(device->vnicConfig.ipCount, kVnicMaxAddresses);
  for (uint32_t i = 0; i < count; ++i) {
    if (netAddressFamily(device->vnicConfig.ip[i]) != family) continue;
    if (out) *out = netAddressValue(device->vnicConfig.ip[i]);
    return kStatusSuccess;
  }
  return kStatusNotFound;
}

Status SessionCoreServicesImpl::clientGetVirtualAddressV4(ClientDevice* device, SilAddress* out) {
  if (!device) device = clientCurrentDevice();
  if (device && device->vnicConfig.ipCount > 0 && netAddressFamily(device->vnicConfig.ip[0]) == kSilFamilyIpv4) {
    if (out) *out = netAddressValue(device->vnicConfig.ip[0]);
    return kStatusSuccess;
  }
  if (out) {  // an all-zero IPv4 address
    std::memset(out, 0, sizeof *out);
    out->m_address.head.addr_family = kSilFamilyIpv4;
  }
  return kStatusNotFound;
}

uint32_t SessionCoreServicesImpl::vpnGetConnectionState() { return vpnConnectionStateWord(); }

uint32_t SessionCoreServicesImpl::getDisconnectReasonFlags(uint32_t reason) {
  return ::getDisconnectReasonFlags(reason, ignoreFatalDisconnect());
}

uint32_t SessionCoreServicesImpl::mapDisconnectReasonForPeer(uint32_t reason, uint32_t peerVersion) {
  return mapDisconnectReasonInTable(reason, peerVersion);
}

namespace {

void vnicStateOnEngine(uint64_t up, uint64_t, uint32_t) {
  sessionSetAdapterUp(up != 0);
  krv::evt::report(krv::sessionconnectev::EV_ZAN_VNIC_CHANGE_COMPLETE, kEvtLevelDebug, static_cast<uint32_t>(up));
  if (sessionCheckAllDevices()) {
    sessionRecomputeStateOf(clientCurrentDevice());
    packetBridgeSetVnicUp(up != 0);
  }
}

void tunnelSettingsFailedOnEngine(uint64_t reason, uint64_t, uint32_t) {
  ClientDevice* device = clientCurrentDevice();
  if (!device || vpnConnectionStateWord() == kVpnStateUp) return;
  sessionClose(device, static_cast<uint32_t>(reason), false, true);
}

}  // namespace

void SessionCoreServicesImpl::clientPostTunnelSettingsFailed(uint32_t reason) {
  if (rpcIsCurrentThread()) {
    tunnelSettingsFailedOnEngine(reason, 0, 0);
    return;
  }
  (void)rpcPostCall(tunnelSettingsFailedOnEngine, reason, 0, 0);
}

void SessionCoreServicesImpl::clientPostVnicState(bool up) {
  if (rpcIsCurrentThread()) {
    vnicStateOnEngine(up ? 1 : 0, 0, 0);
    return;
  }
  if (rpcPostCall(vnicStateOnEngine, up ? 1 : 0, 0, 0) != kStatusSuccess) {
    // No engine thread: only the packet bridge learns of it.
    sessionSetAdapterUp(up);
    packetBridgeSetVnicUp(up);
  }
}

bool SessionCoreServicesImpl::clientSessionsChanged() { return sessionCheckAllDevices(); }

void SessionCoreServicesImpl::clientScheduleDeviceInfoReport(uint32_t flags) {
  rpcSessionParts().scheduleDeviceInfoReport(flags);
}

uint32_t SessionCoreServicesImpl::clientGetConnectDiagnostic() { return rpcSessionParts().connectDiagnostic(); }
bool SessionCoreServicesImpl::clientNeverConnected() { return sessionNeverConnected(); }
uint32_t SessionCoreServicesImpl::clientVirtualAdapterIndex() { return VpnExtensionInfo::getTunnelInterfaceIndex(); }
