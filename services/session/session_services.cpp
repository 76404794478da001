#include "services/session/session_services.h"

#include "services/session/session_policy_state.h"
#include "services/session/session_pushed_settings.h"

#include <atomic>
#include <cstring>

#include "base/ip/address.h"

namespace {

StoppedSessionCoreServices& stopped() {
  // Never destroyed: static destructors that run at exit still get answers.
  static StoppedSessionCoreServices& s = *new StoppedSessionCoreServices;
  return s;
}

std::atomic<SessionCoreServices*>& installed() {
  static std::atomic<SessionCoreServices*> services{nullptr};
  return services;
}

SessionCoreServices& services() {
  SessionCoreServices* s = installed().load(std::memory_order_acquire);
  return s ? *s : stopped();
}

// The virtual adapter's and the packet bridge's entry points, when installed.
std::atomic<const VnicEntryPoints*>& installedVnic() {
  static std::atomic<const VnicEntryPoints*> entryPoints{nullptr};
  return entryPoints;
}
std::atomic<const PacketBridgeEntryPoints*>& installedPacketBridge() {
  static std::atomic<const PacketBridgeEntryPoints*> entryPoints{nullptr};
  return entryPoints;
}

}  // namespace

Status StoppedSessionCoreServices::rpcQueueRequest(RequestBlock*, uint32_t) { return kStatusFail; }
bool StoppedSessionCoreServices::rpcThreadRegistered() { return false; }
bool StoppedSessionCoreServices::rpcIsCurrentThread() { return false; }
Status StoppedSessionCoreServices::clientNotify(uint32_t, uint32_t, const void*) { return kStatusNotInitialized; }
void StoppedSessionCoreServices::clientNotifyCode(uint32_t, uint32_t) {}
void StoppedSessionCoreServices::clientScheduleDeviceInfoReport(uint32_t) {}
bool StoppedSessionCoreServices::clientSessionsChanged() { return false; }
void StoppedSessionCoreServices::sessionRecomputeState() {}
Status StoppedSessionCoreServices::pidGetIdentifierDigest(uint8_t*, uint32_t*) { return kStatusNotInitialized; }
Status StoppedSessionCoreServices::pidDeviceInfoChanged() { return kStatusSuccess; }
bool StoppedSessionCoreServices::clientVerboseDevcapReporting() { return true; }
bool StoppedSessionCoreServices::clientNacVerbosePolling() { return true; }
uint32_t StoppedSessionCoreServices::clientAwaitedInventorySequence() { return 0; }
void StoppedSessionCoreServices::clientClearAwaitedInventorySequence() {}
bool StoppedSessionCoreServices::clientIsInitialised() { return false; }
void StoppedSessionCoreServices::vnicRequestUpdateRoutes(const char*, uint32_t) {}

bool StoppedSessionCoreServices::vpnIsVirtualAddress(const SilSockAddress*) { return false; }
Status StoppedSessionCoreServices::vpnGetVirtualAddress(uint16_t, SilAddress*, uint32_t) { return kStatusNotFound; }
uint32_t StoppedSessionCoreServices::vpnGetConnectionState() { return kVpnDisconnected; }
bool StoppedSessionCoreServices::vpnIsBroadcastAddress(const SilSockAddress*) { return false; }
uint32_t StoppedSessionCoreServices::rpcTcpProxyMode() { return 0; }
ProxyMulticastSettings StoppedSessionCoreServices::proxyMulticastSettings() { return ProxyMulticastSettings{}; }
uint32_t StoppedSessionCoreServices::vpnGetTunnelMtu() { return 0; }
Status StoppedSessionCoreServices::packetBridgeWritePacket(const PacketInfo&) { return kStatusNotInitialized; }
ClientDevice* StoppedSessionCoreServices::clientCurrentDevice() { return nullptr; }
RequestBlock* StoppedSessionCoreServices::rpcAllocMessage(ClientDevice*, uint8_t** payload, uint32_t, uint32_t,
                                                          uint32_t, uint16_t, uint16_t, uint16_t, uint32_t) {
  if (payload) *payload = nullptr;
  return nullptr;
}
Status StoppedSessionCoreServices::rpcSendMessage(RequestBlock*, uint32_t) { return kStatusFail; }
uint16_t StoppedSessionCoreServices::rpcNextSequence() { return 1; }
Status StoppedSessionCoreServices::rpcSendTextMessage(const char*) { return kStatusFail; }
bool StoppedSessionCoreServices::isBypassActive() { return false; }
ReputationSettings StoppedSessionCoreServices::reputationSettings() { return ReputationSettings{}; }
uint32_t StoppedSessionCoreServices::clientGetConnectionState() { return kClientStateIdle; }
uint32_t StoppedSessionCoreServices::clientGetConnectDiagnostic() { return 0; }
Status StoppedSessionCoreServices::clientGetVirtualAddressV4(ClientDevice*, SilAddress* out) {
  if (out) {
    std::memset(out, 0, sizeof *out);
    out->m_address.head.addr_family = kSilFamilyIpv4;
  }
  return kStatusNotFound;
}
Status StoppedSessionCoreServices::clientFindVirtualAddress(ClientDevice*, uint16_t, SilAddress*) {
  return kStatusNotFound;
}
Status StoppedSessionCoreServices::clientGetSessionInfo(ClientSessionInfo* out) {
  if (out) std::memset(out, 0, sizeof *out);
  return kStatusSuccess;
}
Status StoppedSessionCoreServices::clientGetPeerAddresses(SilSockAddress*, SilSockAddress*) {
  return kStatusNotFound;
}
Status StoppedSessionCoreServices::clientGetCurrentAdapter(RoamInterface*) { return kStatusNotFound; }
void StoppedSessionCoreServices::sessionSetReady(bool, uint32_t) {}
void StoppedSessionCoreServices::clientPostConnectionCheck(uint32_t) {}
uint32_t StoppedSessionCoreServices::rpcTcpSendWindowSize() { return 65536; }
uint32_t StoppedSessionCoreServices::rpcTcpUnackedReceiveWindowMax() { return 4096; }
uint32_t StoppedSessionCoreServices::rpcCurrentMaxMessageSize() { return 0; }
bool StoppedSessionCoreServices::ztnaModeEnabled() { return false; }
uint32_t StoppedSessionCoreServices::clientMsSinceStateChange() { return 0; }
bool StoppedSessionCoreServices::clientTakeRoamedFlag() { return false; }
uint32_t StoppedSessionCoreServices::clientSetPolicyBypass(uint32_t) { return 0; }
bool StoppedSessionCoreServices::isBypassTraffic() { return false; }
Status StoppedSessionCoreServices::clientPostSendDeviceInfo() { return kStatusNotInitialized; }
void StoppedSessionCoreServices::clientShowBalloonText(const char16_t*) {}
uint32_t StoppedSessionCoreServices::clientUseLocalProxyForPassthrough() { return 0; }
void StoppedSessionCoreServices::clientRequestReauthentication() {}
bool StoppedSessionCoreServices::clientNeverConnected() { return true; }
bool StoppedSessionCoreServices::isPolicyBypassOverridden() { return false; }
uint32_t StoppedSessionCoreServices::clientDisableEncryptedDns() { return 1; }
uint32_t StoppedSessionCoreServices::clientVirtualAdapterIndex() { return 0; }
bool StoppedSessionCoreServices::clientIsTunnelDnsServer(const SilSockAddress*) { return false; }
uint32_t StoppedSessionCoreServices::clientDatagramExpireTimeMs() { return 0; }
uint32_t StoppedSessionCoreServices::clientDefaultDatagramRtqor() { return 0; }
bool StoppedSessionCoreServices::clientRealtimeOverride() { return false; }
void StoppedSessionCoreServices::clientPostConnectionState(bool, bool, uint32_t) {}
void StoppedSessionCoreServices::clientSchedulePolicyEvaluation() {}
uint32_t StoppedSessionCoreServices::mapDisconnectReasonForPeer(uint32_t reason, uint32_t) { return reason; }
uint32_t StoppedSessionCoreServices::getDisconnectReasonFlags(uint32_t) { return 0; }
const VnicConfigInfo* StoppedSessionCoreServices::vpnGetVnicConfig() { return nullptr; }
bool StoppedSessionCoreServices::vpnNeedsSynthesizedIpv6Vip() { return false; }
bool StoppedSessionCoreServices::vpnAddressMapLookup(uint32_t*) { return false; }
bool StoppedSessionCoreServices::sessionIsZtnaMappedAddress(const SilSockAddress*) { return false; }
uint32_t StoppedSessionCoreServices::clientReputationTimeoutAction() { return 0; }
uint32_t StoppedSessionCoreServices::clientDefaultDispatchQueue() { return 5; }
uint32_t StoppedSessionCoreServices::clientTcpProxyMode() { return 0; }
uint32_t StoppedSessionCoreServices::clientDnsServerList(uint32_t, SilAddress*, uint32_t) { return 0; }
bool StoppedSessionCoreServices::dnsConnectorModeEnabled() { return false; }
uint32_t StoppedSessionCoreServices::clientDatagramTimeLimitMs() { return 0; }
bool StoppedSessionCoreServices::clientShortTimeLimit() { return false; }
bool StoppedSessionCoreServices::vpnAddressMapReverseLookup(uint32_t*) { return false; }
bool StoppedSessionCoreServices::virtualAdapterUp() { return false; }
void StoppedSessionCoreServices::clientPostVnicState(bool) {}
void StoppedSessionCoreServices::clientPostTunnelSettingsFailed(uint32_t) {}
void StoppedSessionCoreServices::clientSetStatus(uint32_t, uint32_t, const char16_t*) {}

void setSessionCoreServices(SessionCoreServices* s) { installed().store(s, std::memory_order_release); }

Status rpcQueueRequest(RequestBlock* block, uint32_t flags) { return services().rpcQueueRequest(block, flags); }
bool rpcThreadRegistered() { return services().rpcThreadRegistered(); }
bool rpcIsCurrentThread() { return services().rpcIsCurrentThread(); }
Status clientNotify(uint32_t code, uint32_t length, const void* data) {
  return services().clientNotify(code, length, data);
}
void clientNotifyCode(uint32_t code, uint32_t value) { services().clientNotifyCode(code, value); }
void clientScheduleDeviceInfoReport(uint32_t flags) { services().clientScheduleDeviceInfoReport(flags); }
bool clientSessionsChanged() { return services().clientSessionsChanged(); }
void sessionRecomputeState() { services().sessionRecomputeState(); }
void clientPostConnectionState(bool connected, bool bypass, uint32_t reason) {
  services().clientPostConnectionState(connected, bypass, reason);
}
void clientSchedulePolicyEvaluation() { services().clientSchedulePolicyEvaluation(); }
uint32_t getDisconnectReasonFlags(uint32_t reason) { return services().getDisconnectReasonFlags(reason); }
namespace {
std::atomic<const PidUnitEntryPoints*>& pidEntryPoints() {
  static std::atomic<const PidUnitEntryPoints*> entryPoints{nullptr};
  return entryPoints;
}
}  // namespace
void setPidUnitEntryPoints(const PidUnitEntryPoints* entryPoints) {
  pidEntryPoints().store(entryPoints, std::memory_order_release);
}
Status pidGetIdentifierDigest(uint8_t* buffer, uint32_t* length) {
  if (const PidUnitEntryPoints* e = pidEntryPoints().load(std::memory_order_acquire)) {
    return e->identifierDigest(buffer, length);
  }
  return services().pidGetIdentifierDigest(buffer, length);
}
Status pidDeviceInfoChanged() {
  if (const PidUnitEntryPoints* e = pidEntryPoints().load(std::memory_order_acquire)) return e->deviceInfoChanged();
  return services().pidDeviceInfoChanged();
}
bool clientVerboseDevcapReporting() { return services().clientVerboseDevcapReporting(); }
bool clientNacVerbosePolling() { return services().clientNacVerbosePolling(); }
uint32_t clientAwaitedInventorySequence() { return services().clientAwaitedInventorySequence(); }
void clientClearAwaitedInventorySequence() { services().clientClearAwaitedInventorySequence(); }
bool clientIsInitialised() { return services().clientIsInitialised(); }
void vnicRequestUpdateRoutes(const char* reason, uint32_t flags) {
  if (const VnicEntryPoints* vnic = installedVnic().load(std::memory_order_acquire)) {
    vnic->requestUpdateRoutes(reason, flags);
    return;
  }
  services().vnicRequestUpdateRoutes(reason, flags);
}

bool vpnIsVirtualAddress(const SilSockAddress* address) { return services().vpnIsVirtualAddress(address); }
Status vpnGetVirtualAddress(uint16_t family, SilAddress* out, uint32_t minimumScope) {
  return services().vpnGetVirtualAddress(family, out, minimumScope);
}
uint32_t vpnGetConnectionState() { return services().vpnGetConnectionState(); }

bool vpnIsBroadcastAddress(const SilSockAddress* address) { return services().vpnIsBroadcastAddress(address); }
uint32_t rpcTcpProxyMode() {
  const uint32_t mode = services().rpcTcpProxyMode();
  return mode == 1 ? 1 : 0;
}
ProxyMulticastSettings proxyMulticastSettings() { return services().proxyMulticastSettings(); }
uint32_t vpnGetTunnelMtu() { return services().vpnGetTunnelMtu(); }
Status packetBridgeWritePacket(const PacketInfo& packet) {
  if (const PacketBridgeEntryPoints* bridge = installedPacketBridge().load(std::memory_order_acquire)) {
    return bridge->writePacket(packet);
  }
  return services().packetBridgeWritePacket(packet);
}

ClientDevice* clientCurrentDevice() { return services().clientCurrentDevice(); }
RequestBlock* rpcAllocMessage(ClientDevice* device, uint8_t** payload, uint32_t payloadSize, uint32_t extraSize,
                              uint32_t headroom, uint16_t type, uint16_t flags, uint16_t sequence, uint32_t priority) {
  return services().rpcAllocMessage(device, payload, payloadSize, extraSize, headroom, type, flags, sequence, priority);
}
Status rpcSendMessage(RequestBlock* request, uint32_t urgent) { return services().rpcSendMessage(request, urgent); }
uint16_t rpcNextSequence() { return services().rpcNextSequence(); }
Status rpcSendTextMessage(const char* text) { return services().rpcSendTextMessage(text); }
bool isBypassActive() { return services().isBypassActive(); }
ReputationSettings reputationSettings() { return services().reputationSettings(); }

uint32_t clientGetConnectionState() { return services().clientGetConnectionState(); }
uint32_t clientGetConnectDiagnostic() { return services().clientGetConnectDiagnostic(); }
Status clientGetVirtualAddressV4(ClientDevice* device, SilAddress* out) {
  return services().clientGetVirtualAddressV4(device, out);
}
Status clientFindVirtualAddress(ClientDevice* device, uint16_t family, SilAddress* out) {
  return services().clientFindVirtualAddress(device, family, out);
}
Status clientGetSessionInfo(ClientSessionInfo* out) { return services().clientGetSessionInfo(out); }
Status clientGetPeerAddresses(SilSockAddress* server, SilSockAddress* local) {
  if (const PidUnitEntryPoints* e = pidEntryPoints().load(std::memory_order_acquire); e && e->peerAddresses) {
    return e->peerAddresses(server, local);
  }
  return services().clientGetPeerAddresses(server, local);
}
Status clientGetCurrentAdapter(RoamInterface* out) { return services().clientGetCurrentAdapter(out); }
void sessionSetReady(bool ready, uint32_t reason) { services().sessionSetReady(ready, reason); }
void clientPostConnectionCheck(uint32_t connectionHandle) { services().clientPostConnectionCheck(connectionHandle); }

SessionPolicyState& sessionPolicyState() {
  static SessionPolicyState state;
  return state;
}

// --- RPC TCP proxy: settings, message size and the tunnel's flow-on word ---
namespace {
std::atomic<uint32_t>& tunnelFlowStateWord() {
  static std::atomic<uint32_t> word{1};
  return word;
}
std::atomic<uint32_t>& diagsEventsActiveWord() {
  static std::atomic<uint32_t> word{0};
  return word;
}
}  // namespace
uint32_t vpnDiagsEventsActive() { return diagsEventsActiveWord().load(std::memory_order_acquire); }
void vpnSetDiagsEventsActive(uint32_t active) { diagsEventsActiveWord().store(active, std::memory_order_release); }
uint32_t rpcTcpSendWindowSize() { return services().rpcTcpSendWindowSize(); }
uint32_t rpcTcpUnackedReceiveWindowMax() { return services().rpcTcpUnackedReceiveWindowMax(); }
uint32_t rpcCurrentMaxMessageSize() { return services().rpcCurrentMaxMessageSize(); }
bool ztnaModeEnabled() { return services().ztnaModeEnabled(); }
uint32_t vpnGetTunnelFlowState() { return tunnelFlowStateWord().load(std::memory_order_acquire); }
void vpnSetTunnelFlowState(uint32_t state) { tunnelFlowStateWord().store(state, std::memory_order_release); }
uint32_t clientMsSinceStateChange() { return services().clientMsSinceStateChange(); }
bool clientTakeRoamedFlag() { return services().clientTakeRoamedFlag(); }
uint32_t clientSetPolicyBypass(uint32_t value) { return services().clientSetPolicyBypass(value); }
bool isBypassTraffic() { return services().isBypassTraffic(); }
Status clientPostSendDeviceInfo() { return services().clientPostSendDeviceInfo(); }
void clientShowBalloonText(const char16_t* text) { services().clientShowBalloonText(text); }
uint32_t clientUseLocalProxyForPassthrough() { return services().clientUseLocalProxyForPassthrough(); }
void clientRequestReauthentication() { services().clientRequestReauthentication(); }
bool clientNeverConnected() { return services().clientNeverConnected(); }
bool isPolicyBypassOverridden() { return services().isPolicyBypassOverridden(); }
uint32_t clientDisableEncryptedDns() { return services().clientDisableEncryptedDns(); }
uint32_t clientVirtualAdapterIndex() { return services().clientVirtualAdapterIndex(); }
bool clientIsTunnelDnsServer(const SilSockAddress* address) { return services().clientIsTunnelDnsServer(address); }
// --- the verdicts' further view of the session ---
bool sessionIsZtnaMappedAddress(const SilSockAddress* address) {
  return address && services().sessionIsZtnaMappedAddress(address);
}
uint32_t clientReputationTimeoutAction() { return services().clientReputationTimeoutAction(); }
uint32_t clientDefaultDispatchQueue() { return services().clientDefaultDispatchQueue(); }
uint32_t clientTcpProxyMode() { return services().clientTcpProxyMode(); }
uint32_t clientDatagramExpireTimeMs() { return services().clientDatagramExpireTimeMs(); }
uint32_t clientDefaultDatagramRtqor() { return services().clientDefaultDatagramRtqor(); }
bool clientRealtimeOverride() { return services().clientRealtimeOverride(); }

// --- the packet-tunnel provider's network settings ---
const VnicConfigInfo* vpnGetVnicConfig() { return services().vpnGetVnicConfig(); }
bool vpnNeedsSynthesizedIpv6Vip() { return services().vpnNeedsSynthesizedIpv6Vip(); }

// --- the tunnel's Abort frames: the disconnect reason for the peer's version ---
uint32_t mapDisconnectReasonForPeer(uint32_t reason, uint32_t peerVersion) {
  return services().mapDisconnectReasonForPeer(reason, peerVersion);
}
// RPC TCP proxy (ZTNA): the substitute-address map.
bool vpnAddressMapLookup(uint32_t* address) { return services().vpnAddressMapLookup(address); }
// The DNS proxy's view of the session.
uint32_t clientDnsServerList(uint32_t list, SilAddress* out, uint32_t capacity) {
  return services().clientDnsServerList(list, out, capacity);
}
bool dnsConnectorModeEnabled() { return services().dnsConnectorModeEnabled(); }
uint32_t clientDatagramTimeLimitMs() { return services().clientDatagramTimeLimitMs(); }
bool clientShortTimeLimit() { return services().clientShortTimeLimit(); }

// --- the session core's copies of the pushed settings ----------------------------------
SessionPushedSettings sessionPushedSettingsInitial() {
  SessionPushedSettings s;
  s.defaultPopDnsServer.m_address.ipv4.addr_family = kSilFamilyIpv4;
  s.defaultPopDnsServer.m_address.ipv4.port = 53 << 8;  // network order
  const uint8_t google[4] = {8, 8, 8, 8};
  std::memcpy(s.defaultPopDnsServer.m_address.ipv4.addr_b, google, 4);
  return s;
}

SessionPushedSettings& sessionPushedSettings() {
  static SessionPushedSettings s = sessionPushedSettingsInitial();
  return s;
}

bool sessionIsSpoofedAddress(const SilSockAddress* address) {
  const SessionPushedSettings& s = sessionPushedSettings();
  if (!address || !s.ztnaMode) return false;
  const tagSIL_NETADDRESS_GENERIC net = silNetFromSockAddress(address);
  if (silFamily(net) == kSilFamilyIpv4) return s.haveSpoofRange4 && silAddressInPrefix(&net, &s.spoofRange4) == 0;
  if (silFamily(net) == kSilFamilyIpv6) return s.haveSpoofRange6 && silAddressInPrefix(&net, &s.spoofRange6) == 0;
  return false;
}

// --- the datagram relay (ZTNA) ---
bool vpnAddressMapReverseLookup(uint32_t* address) { return services().vpnAddressMapReverseLookup(address); }
bool virtualAdapterUp() { return services().virtualAdapterUp(); }
// --- virtual adapter and packet bridge: their own entry points ---
void setVnicEntryPoints(const VnicEntryPoints* entryPoints) {
  installedVnic().store(entryPoints, std::memory_order_release);
}
void setPacketBridgeEntryPoints(const PacketBridgeEntryPoints* entryPoints) {
  installedPacketBridge().store(entryPoints, std::memory_order_release);
}
void packetBridgeSetVnicUp(bool up) {
  if (const PacketBridgeEntryPoints* bridge = installedPacketBridge().load(std::memory_order_acquire)) {
    bridge->setVnicUp(up);
  }
}
void clientPostVnicState(bool up) { services().clientPostVnicState(up); }
void clientPostTunnelSettingsFailed(uint32_t reason) { services().clientPostTunnelSettingsFailed(reason); }
uint32_t vpnTunnelMtu() { return ztnaModeEnabled() ? 1392 : 1500; }

// --- prompt records for the host process ------------------------------------------
namespace {
std::atomic<ClientAuthPromptHandler> g_authPromptHandler{nullptr};
}  // namespace

void clientSetAuthPromptHandler(ClientAuthPromptHandler handler) { g_authPromptHandler.store(handler); }

Status clientDeliverAuthPrompt(const void* record, uint32_t length) {
  const ClientAuthPromptHandler handler = g_authPromptHandler.load();
  return handler ? handler(record, length) : kStatusSuccess;
}

// --- authentication dialog status ---------------------------------------------------
void clientSetStatus(uint32_t code, uint32_t value, const char16_t* text) {
  services().clientSetStatus(code, value, text);
}
