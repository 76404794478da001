// SessionCoreServicesImpl: the session core's services as the engine thread
// provides them. The component "RPC" installs it when it is configured and
// removes it at its cleanup. It derives from SessionCoreServices alone and
// defines every method, so a service nobody wrote is a build error rather
// than a stopped engine's answer in a running daemon: the engine thread's
// queue and identity, the current device and the RPC messages (allocation,
// numbering, sending, message 79), the connection state, the bypass flags,
// notifications, the inventory gate, the DNS proxy's server lists, the
// connection snapshot's queries and the policy engine's trigger context.
#pragma once

#include "services/session/session_services.h"

class SessionCoreServicesImpl final : public SessionCoreServices {
 public:
  // Engine thread (rpc_engine_thread.cpp).
  Status rpcQueueRequest(RequestBlock* block, uint32_t flags) override;
  bool rpcThreadRegistered() override;
  bool rpcIsCurrentThread() override;
  ClientDevice* clientCurrentDevice() override;

  // RPC messages (rpc_messages.cpp). A null device is the current device.
  RequestBlock* rpcAllocMessage(ClientDevice* device, uint8_t** payload, uint32_t payloadSize, uint32_t extraSize,
                                uint32_t headroom, uint16_t type, uint16_t flags, uint16_t sequence,
                                uint32_t priority) override;
  // 0 sent or queued; 1 refused (the caller frees the request). A non-zero
  // `force` sends even while the tunnel reports no send resources.
  Status rpcSendMessage(RequestBlock* request, uint32_t force) override;
  // Never 0: the value after 0x1FFFF is 1.
  uint16_t rpcNextSequence() override;
  // The NUL-terminated text as message 79 on the current device (server 2.10
  // or later); 0 or 0x80000000.
  Status rpcSendTextMessage(const char* text) override;
  // RPC TCP proxy: the size the tunnel protocol last reported (0x1009).
  uint32_t rpcCurrentMaxMessageSize() override;
  // RPC TCP proxy: the effective per-flow send window.
  uint32_t rpcTcpSendWindowSize() override;

  // Connection state and notifications (session_state_services.cpp): the
  // current device's state, the bypass flags, clientNotify's codes and the
  // inventory gate of the current device.
  Status clientNotify(uint32_t code, uint32_t length, const void* data) override;
  void clientNotifyCode(uint32_t code, uint32_t value) override;
  void sessionRecomputeState() override;
  uint32_t clientGetConnectionState() override;
  bool isBypassActive() override;
  bool isBypassTraffic() override;
  bool isPolicyBypassOverridden() override;
  uint32_t clientSetPolicyBypass(uint32_t value) override;
  uint32_t clientAwaitedInventorySequence() override;
  void clientClearAwaitedInventorySequence() override;
  // Runs the connection check of the current device's connection with the
  // handle on the engine thread.
  void clientPostConnectionCheck(uint32_t connectionHandle) override;
  // Queues the connection state's work to the engine thread (inline on it);
  // when it cannot be queued nothing changes and an error event says so.
  void clientPostConnectionState(bool connected, bool bypass, uint32_t reason) override;
  // Address answers over the current device's interface configuration.
  bool vpnIsVirtualAddress(const SilSockAddress* address) override;
  Status vpnGetVirtualAddress(uint16_t family, SilAddress* out, uint32_t minimumScope) override;
  bool vpnIsBroadcastAddress(const SilSockAddress* address) override;
  const VnicConfigInfo* vpnGetVnicConfig() override;
  // The DNS proxy's server lists: 0 the current device's IPv4 DNS servers,
  // 1 its IPv6 ones, in pushed order; at most `capacity` are written.
  uint32_t clientDnsServerList(uint32_t list, SilAddress* out, uint32_t capacity) override;
  // The disconnect reason's flags from the reason table, with the
  // IgnoreFatalDisconnect rule.
  uint32_t getDisconnectReasonFlags(uint32_t reason) override;
  // The reason as a peer of the version knows it (the table's fallback rows).
  uint32_t mapDisconnectReasonForPeer(uint32_t reason, uint32_t peerVersion) override;
  // The VPN connection state word (0 before the first change, 1 up, 2 down).
  uint32_t vpnGetConnectionState() override;
  Status clientGetVirtualAddressV4(ClientDevice* device, SilAddress* out) override;
  Status clientFindVirtualAddress(ClientDevice* device, uint16_t family, SilAddress* out) override;

  // The pushed settings' copies (session_settings_services.cpp): the
  // session core's answers from the settings the last push applied.
  bool clientVerboseDevcapReporting() override;
  bool clientNacVerbosePolling() override;
  uint32_t rpcTcpProxyMode() override;
  uint32_t clientTcpProxyMode() override;
  uint32_t clientDefaultDispatchQueue() override;
  bool ztnaModeEnabled() override;
  ReputationSettings reputationSettings() override;
  ProxyMulticastSettings proxyMulticastSettings() override;
  uint32_t clientUseLocalProxyForPassthrough() override;
  uint32_t rpcTcpUnackedReceiveWindowMax() override;
  uint32_t clientDatagramExpireTimeMs() override;
  uint32_t clientDefaultDatagramRtqor() override;

  // The virtual adapter came up or went down: on the engine thread the flag
  // is stored, every device's local state check runs, the connection state
  // is recomputed and the packet bridge's adapter-up flag follows it.
  void clientPostVnicState(bool up) override;
  // On the engine thread: the current device, still coming up, is closed
  // with the reason and the provider is told (a hard reason).
  void clientPostTunnelSettingsFailed(uint32_t reason) override;
  // The local state check of every device (true: one is the current device).
  bool clientSessionsChanged() override;
  // The current device's device-information report (message 40), through
  // the engine thread's session parts.
  void clientScheduleDeviceInfoReport(uint32_t flags) override;
  // The current device's connect diagnostic, through the session parts.
  uint32_t clientGetConnectDiagnostic() override;
  // Whether a session has ever connected on this device (the stored last
  // connected user name).
  bool clientNeverConnected() override;
  // The interface index of the tunnel's own interface (utunN).
  uint32_t clientVirtualAdapterIndex() override;

  // The snapshot's and the verdicts' queries (session_query_services.cpp).
  // From the current device's tunnel connection (query class 4): the
  // compression flags and security class, all zero without a connection.
  Status clientGetSessionInfo(ClientSessionInfo* out) override;
  // The connection's server and local addresses, else the stored server
  // address; kStatusNotFound without a current device.
  Status clientGetPeerAddresses(SilSockAddress* server, SilSockAddress* local) override;
  // The roam record of the interface that carries the tunnel
  // (vpnGetPhysicalInterfaceIndex); negative when there is none.
  Status clientGetCurrentAdapter(RoamInterface* out) override;
  bool clientIsTunnelDnsServer(const SilSockAddress* address) override;
  // No IPv6 virtual address while a ranked interface has IPv6.
  bool vpnNeedsSynthesizedIpv6Vip() override;
  bool virtualAdapterUp() override;
  // The tunnel's packet size while the adapter is up; 0 otherwise.
  uint32_t vpnGetTunnelMtu() override;
  void vnicRequestUpdateRoutes(const char* reason, uint32_t flags) override;
  Status packetBridgeWritePacket(const PacketInfo& packet) override;
  Status pidGetIdentifierDigest(uint8_t* buffer, uint32_t* length) override;
  Status pidDeviceInfoChanged() override;
  uint32_t clientMsSinceStateChange() override;
  bool clientTakeRoamedFlag() override;
  Status clientPostSendDeviceInfo() override;
  // showBalloonMessage through the session parts (nothing for null).
  void clientShowBalloonText(const char16_t* text) override;
  // Request 0x200F (event 14) for the current device's connection.
  void clientRequestReauthentication() override;
  void clientSchedulePolicyEvaluation() override;
  // Remembers the status; codes 0, and 5, 13, 14 while prompting is allowed,
  // go to the authentication dialogs.
  void clientSetStatus(uint32_t code, uint32_t value, const char16_t* text) override;
  // Posts the connection state on (reason 0) or off (the reason).
  void sessionSetReady(bool ready, uint32_t reason) override;
  bool clientIsInitialised() override;
  uint32_t clientDisableEncryptedDns() override;
  uint32_t clientReputationTimeoutAction() override;
  bool dnsConnectorModeEnabled() override;
  uint32_t clientDatagramTimeLimitMs() override;
  bool clientShortTimeLimit() override;
  bool clientRealtimeOverride() override;
  bool sessionIsZtnaMappedAddress(const SilSockAddress* address) override;
  bool vpnAddressMapLookup(uint32_t* address) override;
  bool vpnAddressMapReverseLookup(uint32_t* address) override;
};

// The one instance (installed while the component is configured).
SessionCoreServicesImpl& sessionCoreServicesImpl();
