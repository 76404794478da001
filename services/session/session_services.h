// What the network-interface code asks of the session core, its engine thread
// "rpc" and the virtual adapter: posting request blocks to the engine thread,
// the session core's notifications, the device-information report and the
// device identifier, the session core's copies of two server settings, and
// the virtual adapter's route update.
//
// The session core provides these by installing its SessionCoreServices. While
// none is installed the calls answer as a stopped engine: the engine thread
// refuses every request (the caller keeps and frees its block), no engine
// thread is registered, the device identifier is not loaded, notifications
// and reports go nowhere, and the settings read as their initial values.
// Tests install the one shared double (tests/fixtures/fake_session_core.h).
#pragma once

#include <cstdint>

#include "core/status.h"

struct RequestBlock;
struct SilAddress;
struct SilSockAddress;
struct VnicConfigInfo;

// VPN connection states (vpnGetConnectionState).
constexpr uint32_t kVpnConnected = 1;
constexpr uint32_t kVpnDisconnected = 2;

// Request code of a block whose completion routine runs on the engine thread.
constexpr uint32_t kRpcRequestCallRoutine = 0x1102;
// Notification code that hands an inventory request to the device information.
constexpr uint32_t kClientNotifyInventoryRequest = 27;
// Notification code after which the session core logs its peers' states.
constexpr uint32_t kClientNotifyLogPeerStates = 7;

struct PacketInfo;
struct ClientDevice;
struct RoamInterface;

// Connection states reported to the app (clientGetConnectionState).
constexpr uint32_t kClientStateIdle = 0;
constexpr uint32_t kClientStateConnecting = 2;
constexpr uint32_t kClientStateConnected = 3;
constexpr uint32_t kClientStateUnreachable = 4;
constexpr uint32_t kClientStatePassthrough = 5;

// What the connection snapshot reads of the tunnel connection's information.
struct ClientSessionInfo {
  uint32_t compressionEnabled;
  uint32_t autoCompressionEnabled;
  uint32_t autoCompressionCurrent;
  uint32_t securityClass;
};

// --- RPC message blocks (engine thread and tunnel protocol) ---
// The record at the start of a request's data that carries RPC messages
// between the session core and the tunnel protocol: outgoing send requests
// 0x2002/0x2003 and received-data indications 0x1002. `messages` points at
// the first message's 8-byte header; the messages lie back to back.
struct RpcDataRecord {
  uint32_t connectionHandle;  // the tunnel connection's handle
  uint32_t reserved0;
  ClientDevice* device;       // the device record that owns the connection
  uint32_t messageCount;
  uint32_t totalLength;       // bytes of the messages, headers included
  uint32_t remainingLength;   // the same count again
  uint32_t priority;          // 0x1103 datagram requests: non-zero sends as priority (0x2003)
  uint8_t* messages;
};
static_assert(sizeof(RpcDataRecord) == 40);

// The start of every other indication of the tunnel protocol to the session
// core (0x1001, 0x1003 to 0x1016): the connection's handle, the reason (of a
// connection end) and the session core's context of the connection. The
// handle and the device lie where they lie in RpcDataRecord.
struct HvxIndicationHead {
  uint32_t connectionHandle;
  uint32_t reason;
  ClientDevice* device;
};
static_assert(sizeof(HvxIndicationHead) == 16);

// The data of indication 0x1009: the connection's message sizes and send
// window as the tunnel protocol reports them.
struct HvxMessageSizeIndication {
  uint32_t connectionHandle;
  uint32_t reserved;
  ClientDevice* device;           // the session core's context of the connection
  uint32_t changed;               // 1 when the sizes changed (then logged)
  uint32_t maxMessageSize;        // the path MTU the RPC messages may use
  uint32_t realtimeMaxMessageSize;
  uint32_t windowMultiplier;
  uint32_t windowSizeTx;
  uint32_t maxScalableWindowTx;
  uint32_t currentWindowTx;
  uint32_t sendQueueLimit;
};
static_assert(sizeof(HvxMessageSizeIndication) == 48);


// The session's multicast settings as the proxies read them.
struct ProxyMulticastSettings {
  bool multicastEnabled = false;         // the inverse of a pushed "A_ZAN_FilterMulticast"; off until pushed
  uint32_t minimumMulticastTtl = 2;      // "A_ZAN_MinimumMulticastTtl"
  bool linkLocalMulticastAllowed = false;  // the inverse of a pushed "A_ZAN_FilterLinkLocalMulticast"
  bool serverMulticastCapable = false;   // the connected server's version is at least 2.8.10.20
};

// The session core's copies of the reputation settings.
struct ReputationSettings {
  uint32_t blockLevel = 0;          // A_ZAN_ReputationBlockLevel (1196), as pushed
  uint32_t lifetimeSeconds = 0;     // A_ZAN_ReputationExpirationTimeout (1197), pushed in hours; 0: no expiry
  uint32_t requestTimeoutMs = 5000; // A_ZAN_ReputationRequestTimeout (1205), pushed in seconds
  uint32_t collectReputation = 0;   // A_DIAG_CollectReputation (24879)
};

class SessionCoreServices {
 public:
  virtual ~SessionCoreServices() = default;

  virtual Status rpcQueueRequest(RequestBlock* block, uint32_t flags) = 0;
  virtual bool rpcThreadRegistered() = 0;
  virtual bool rpcIsCurrentThread() = 0;

  virtual Status clientNotify(uint32_t code, uint32_t length, const void* data) = 0;
  virtual void clientNotifyCode(uint32_t code, uint32_t value) = 0;
  virtual void clientScheduleDeviceInfoReport(uint32_t flags) = 0;
  virtual bool clientSessionsChanged() = 0;
  virtual void sessionRecomputeState() = 0;
  virtual Status pidGetIdentifierDigest(uint8_t* buffer, uint32_t* length) = 0;
  virtual Status pidDeviceInfoChanged() = 0;
  virtual bool clientVerboseDevcapReporting() = 0;
  virtual bool clientNacVerbosePolling() = 0;
  virtual uint32_t clientAwaitedInventorySequence() = 0;
  virtual void clientClearAwaitedInventorySequence() = 0;
  virtual bool clientIsInitialised() = 0;

  virtual void vnicRequestUpdateRoutes(const char* reason, uint32_t flags) = 0;

  // --- the tunnel's addresses and connection state, for the flow code --- Stopped: no virtual address,
  // disconnected.
  virtual bool vpnIsVirtualAddress(const SilSockAddress* address) = 0;
  virtual Status vpnGetVirtualAddress(uint16_t family, SilAddress* out, uint32_t minimumScope) = 0;
  virtual uint32_t vpnGetConnectionState() = 0;

  // --- the proxy bridge's view of the session and the packet bridge --- Stopped: no broadcast address, the session
  // settings at their defaults (multicast off), no tunnel MTU known, and nothing written to the tunnel interface.
  virtual bool vpnIsBroadcastAddress(const SilSockAddress* address) = 0;
  virtual uint32_t rpcTcpProxyMode() = 0;
  virtual ProxyMulticastSettings proxyMulticastSettings() = 0;
  virtual uint32_t vpnGetTunnelMtu() = 0;
  virtual Status packetBridgeWritePacket(const PacketInfo& packet) = 0;

  // --- the policy engine's caches: server messages, the current device, the bypass state and the reputation
  // settings (application inventory, DNS snooping and reputation cache). Stopped: no current device, no message can
  // be built or sent, no bypass, and the reputation settings at their initial values.
  virtual ClientDevice* clientCurrentDevice() = 0;
  virtual RequestBlock* rpcAllocMessage(ClientDevice* device, uint8_t** payload, uint32_t payloadSize,
                                        uint32_t extraSize, uint32_t headroom, uint16_t type, uint16_t flags,
                                        uint16_t sequence, uint32_t priority) = 0;
  virtual Status rpcSendMessage(RequestBlock* request, uint32_t urgent) = 0;
  virtual uint16_t rpcNextSequence() = 0;
  virtual Status rpcSendTextMessage(const char* text) = 0;
  virtual bool isBypassActive() = 0;
  virtual ReputationSettings reputationSettings() = 0;

  // --- engine host and connection snapshot: the session core's accessors --- Stopped: idle, no addresses, no
  // adapter, switching the session on or off and connection checks do nothing.
  virtual uint32_t clientGetConnectionState() = 0;
  virtual uint32_t clientGetConnectDiagnostic() = 0;
  virtual Status clientGetVirtualAddressV4(ClientDevice* device, SilAddress* out) = 0;
  virtual Status clientFindVirtualAddress(ClientDevice* device, uint16_t family, SilAddress* out) = 0;
  virtual Status clientGetSessionInfo(ClientSessionInfo* out) = 0;
  virtual Status clientGetPeerAddresses(SilSockAddress* server, SilSockAddress* local) = 0;
  virtual Status clientGetCurrentAdapter(RoamInterface* out) = 0;
  virtual void sessionSetReady(bool ready, uint32_t reason) = 0;
  virtual void clientPostConnectionCheck(uint32_t connectionHandle) = 0;
  // The packet bridge's queue of packets read from the tunnel interface;
  // 0x80000012 while no packet bridge runs (the caller keeps its packet).

  // --- RPC TCP proxy: the session's RPC TCP settings and message size --- Stopped: the settings' defaults, no
  // message size reported yet, ZTNA mode off.
  virtual uint32_t rpcTcpSendWindowSize() = 0;  // effective "A_RPC_TcpFlowSendWindowSize"
  virtual uint32_t rpcTcpUnackedReceiveWindowMax() = 0;  // "A_RPC_TcpFlowUnackedReceiveWindowMax"
  virtual uint32_t rpcCurrentMaxMessageSize() = 0;
  virtual bool ztnaModeEnabled() = 0;  // "A_ZAN_ZTNA_Mode_Enabled"
  // --- the trigger context of the policy conditions (beside the connection state and peer addresses above): the
  // time since the last state change and the roamed flag. Stopped: no time in state, never roamed.
  virtual uint32_t clientMsSinceStateChange() = 0;
  virtual bool clientTakeRoamedFlag() = 0;

  // --- the policy trigger pass: bypass, device information, balloons and the settings it reads. Stopped: no
  // bypass, nothing sent or shown, the setting off.
  virtual uint32_t clientSetPolicyBypass(uint32_t value) = 0;
  virtual bool isBypassTraffic() = 0;
  virtual Status clientPostSendDeviceInfo() = 0;
  virtual void clientShowBalloonText(const char16_t* text) = 0;
  virtual uint32_t clientUseLocalProxyForPassthrough() = 0;
  // Hands the tunnel protocol a re-authentication request (0x200F) for the
  // current session; nothing without one.
  virtual void clientRequestReauthentication() = 0;

  // --- the flow verdict's view of the session. Stopped: never connected, no policy-bypass override, encrypted DNS
  // disabled (the setting's default), no virtual adapter, no tunnel DNS server.
  virtual bool clientNeverConnected() = 0;
  virtual bool isPolicyBypassOverridden() = 0;
  virtual uint32_t clientDisableEncryptedDns() = 0;
  virtual uint32_t clientVirtualAdapterIndex() = 0;
  virtual bool clientIsTunnelDnsServer(const SilSockAddress* address) = 0;
  // The datagram settings of the service parameters: as not pushed.
  virtual uint32_t clientDatagramExpireTimeMs() = 0;
  virtual uint32_t clientDefaultDatagramRtqor() = 0;
  virtual bool clientRealtimeOverride() = 0;
  // Connection state and policy evaluation asked by the authenticated-entity table.
  virtual void clientPostConnectionState(bool, bool, uint32_t) = 0;
  virtual void clientSchedulePolicyEvaluation() = 0;
  // --- the tunnel's Abort frames: a disconnect reason as a peer of the given protocol version (major << 16 |
  // minor) knows it, through the disconnect-reason table's fallback rows. Stopped: the reason unchanged.
  virtual uint32_t mapDisconnectReasonForPeer(uint32_t reason, uint32_t peerVersion) = 0;

  // --- the disconnect reasons' behaviour flags that the binding machines read. Stopped: a reason without flags.
  virtual uint32_t getDisconnectReasonFlags(uint32_t reason) = 0;

  // --- the packet-tunnel provider's network settings: the session's current interface configuration and whether it
  // needs the synthesized IPv6 address. Stopped: no configuration, no synthesized address.
  virtual const VnicConfigInfo* vpnGetVnicConfig() = 0;
  virtual bool vpnNeedsSynthesizedIpv6Vip() = 0;

  // --- RPC TCP proxy (ZTNA): the session's substitute-address map --- An IPv4 address (network order) of the
  // engine's substitute window turned back into the real one it stands for; false when it is none. Stopped: no map,
  // false.
  virtual bool vpnAddressMapLookup(uint32_t* address) = 0;

  // --- the verdicts' further view of the session (policy engine). Stopped: no zero-trust address mapping, an
  // overdue reputation answer does not block.
  virtual bool sessionIsZtnaMappedAddress(const SilSockAddress* address) = 0;
  virtual uint32_t clientReputationTimeoutAction() = 0;  // "A_ZAN_ReputationRequestTimeoutAction"
  virtual uint32_t clientDefaultDispatchQueue() = 0;  // "A_RPC_DispQueue_DefaultQueue"
  virtual uint32_t clientTcpProxyMode() = 0;  // "A_RPC_TcpProxyMode"

  // --- the DNS proxy's view of the session. Stopped: no DNS server lists, connector mode off, no datagram time
  // limit, the short-limit flag clear.
  virtual uint32_t clientDnsServerList(uint32_t list, SilAddress* out, uint32_t capacity) = 0;
  virtual bool dnsConnectorModeEnabled() = 0;
  virtual uint32_t clientDatagramTimeLimitMs() = 0;
  virtual bool clientShortTimeLimit() = 0;

  // --- the datagram relay (ZTNA): a real IPv4 address (network order) that the session's substitute-address map
  // stands in for, turned into its substitute; false when it maps none. Stopped: no map, false.
  virtual bool vpnAddressMapReverseLookup(uint32_t* address) = 0;
  // The virtual adapter was started and not stopped since (the local-port bindings report a process only then).
  // Stopped: false.
  virtual bool virtualAdapterUp() = 0;
  // --- the virtual adapter's state change. Stopped: nothing is recorded and the packet bridge's flag stays as it
  // is.
  virtual void clientPostVnicState(bool up) = 0;
  // The tunnel's settings could not be put on the interface while the session came up: the session ends, hard,
  // with `reason`. Stopped: nothing happens.
  virtual void clientPostTunnelSettingsFailed(uint32_t reason) = 0;
  // --- the status given to the authentication dialogs (code, value, text; code 0 clears the last one). Stopped:
  // nothing is remembered or shown.
  virtual void clientSetStatus(uint32_t code, uint32_t value, const char16_t* text) = 0;
};

// The stopped engine's answers (the "Stopped:" lines above), installed while
// no session core runs. The session core's own services derive from
// SessionCoreServices alone, so a method it does not define fails the build.
// Tests that need only a few answers may derive their doubles from it.
class StoppedSessionCoreServices : public SessionCoreServices {
 public:
  Status rpcQueueRequest(RequestBlock* block, uint32_t flags) override;
  bool rpcThreadRegistered() override;
  bool rpcIsCurrentThread() override;
  Status clientNotify(uint32_t code, uint32_t length, const void* data) override;
  void clientNotifyCode(uint32_t code, uint32_t value) override;
  void clientScheduleDeviceInfoReport(uint32_t flags) override;
  bool clientSessionsChanged() override;
  void sessionRecomputeState() override;
  Status pidGetIdentifierDigest(uint8_t* buffer, uint32_t* length) override;
  Status pidDeviceInfoChanged() override;
  bool clientVerboseDevcapReporting() override;
  bool clientNacVerbosePolling() override;
  uint32_t clientAwaitedInventorySequence() override;
  void clientClearAwaitedInventorySequence() override;
  bool clientIsInitialised() override;
  void vnicRequestUpdateRoutes(const char* reason, uint32_t flags) override;
  bool vpnIsVirtualAddress(const SilSockAddress* address) override;
  Status vpnGetVirtualAddress(uint16_t family, SilAddress* out, uint32_t minimumScope) override;
  uint32_t vpnGetConnectionState() override;
  bool vpnIsBroadcastAddress(const SilSockAddress* address) override;
  uint32_t rpcTcpProxyMode() override;
  ProxyMulticastSettings proxyMulticastSettings() override;
  uint32_t vpnGetTunnelMtu() override;
  Status packetBridgeWritePacket(const PacketInfo& packet) override;
  ClientDevice* clientCurrentDevice() override;
  RequestBlock* rpcAllocMessage(ClientDevice* device, uint8_t** payload, uint32_t payloadSize, uint32_t extraSize,
                                uint32_t headroom, uint16_t type, uint16_t flags, uint16_t sequence,
                                uint32_t priority) override;
  Status rpcSendMessage(RequestBlock* request, uint32_t urgent) override;
  uint16_t rpcNextSequence() override;
  Status rpcSendTextMessage(const char* text) override;
  bool isBypassActive() override;
  ReputationSettings reputationSettings() override;
  uint32_t clientGetConnectionState() override;
  uint32_t clientGetConnectDiagnostic() override;
  Status clientGetVirtualAddressV4(ClientDevice* device, SilAddress* out) override;
  Status clientFindVirtualAddress(ClientDevice* device, uint16_t family, SilAddress* out) override;
  Status clientGetSessionInfo(ClientSessionInfo* out) override;
  Status clientGetPeerAddresses(SilSockAddress* server, SilSockAddress* local) override;
  Status clientGetCurrentAdapter(RoamInterface* out) override;
  void sessionSetReady(bool ready, uint32_t reason) override;
  void clientPostConnectionCheck(uint32_t connectionHandle) override;
  uint32_t rpcTcpSendWindowSize() override;
  uint32_t rpcTcpUnackedReceiveWindowMax() override;
  uint32_t rpcCurrentMaxMessageSize() override;
  bool ztnaModeEnabled() override;
  uint32_t clientMsSinceStateChange() override;
  bool clientTakeRoamedFlag() override;
  uint32_t clientSetPolicyBypass(uint32_t value) override;
  bool isBypassTraffic() override;
  Status clientPostSendDeviceInfo() override;
  void clientShowBalloonText(const char16_t* text) override;
  uint32_t clientUseLocalProxyForPassthrough() override;
  void clientRequestReauthentication() override;
  bool clientNeverConnected() override;
  bool isPolicyBypassOverridden() override;
  uint32_t clientDisableEncryptedDns() override;
  uint32_t clientVirtualAdapterIndex() override;
  bool clientIsTunnelDnsServer(const SilSockAddress* address) override;
  uint32_t clientDatagramExpireTimeMs() override;
  uint32_t clientDefaultDatagramRtqor() override;
  bool clientRealtimeOverride() override;
  void clientPostConnectionState(bool, bool, uint32_t) override;
  void clientSchedulePolicyEvaluation() override;
  uint32_t mapDisconnectReasonForPeer(uint32_t reason, uint32_t peerVersion) override;
  uint32_t getDisconnectReasonFlags(uint32_t reason) override;
  const VnicConfigInfo* vpnGetVnicConfig() override;
  bool vpnNeedsSynthesizedIpv6Vip() override;
  bool vpnAddressMapLookup(uint32_t* address) override;
  bool sessionIsZtnaMappedAddress(const SilSockAddress* address) override;
  uint32_t clientReputationTimeoutAction() override;
  uint32_t clientDefaultDispatchQueue() override;
  uint32_t clientTcpProxyMode() override;
  uint32_t clientDnsServerList(uint32_t list, SilAddress* out, uint32_t capacity) override;
  bool dnsConnectorModeEnabled() override;
  uint32_t clientDatagramTimeLimitMs() override;
  bool clientShortTimeLimit() override;
  bool vpnAddressMapReverseLookup(uint32_t* address) override;
  bool virtualAdapterUp() override;
  void clientPostVnicState(bool up) override;
  void clientPostTunnelSettingsFailed(uint32_t reason) override;
  void clientSetStatus(uint32_t code, uint32_t value, const char16_t* text) override;
};

// Installs the session core's services (null: the stopped-engine answers).
// The caller keeps ownership and removes them before destroying them.
void setSessionCoreServices(SessionCoreServices* services);

// --- engine thread "rpc" ------------------------------------------------------
// Flag of rpcQueueRequest: bulk work that any program's traffic can cause in
// numbers (a name query, a burst of packets read from the device, a
// datagram the engine thread sends of work it took already). It waits in a queue of its own, of kRpcBulkQueueDepth requests,
// so that a flood of it is refused on that bound and never takes the room of
// the other requests (a connection's completion, a state change, roaming,
// the conductor's and the policy's work), which have the engine queue's
// depth to themselves.
constexpr uint32_t kRpcQueueBulk = 0x1;
constexpr uint32_t kRpcBulkQueueDepth = 2048;
// Posts the block to the engine thread, which runs its completion routine
// there (pktComplete with the block's own status). 0x80000000 once the thread
// is stopping or does not run: the caller still owns the block and frees it;
// a full queue refuses too (the caller keeps the block).
Status rpcQueueRequest(RequestBlock* block, uint32_t flags);
// An engine thread has been registered by the session core.
bool rpcThreadRegistered();
// The calling thread is the registered engine thread.
bool rpcIsCurrentThread();

// --- session core -------------------------------------------------------------
// Engine notification by code; code 27 hands an inventory request (length,
// data) to devInfoCollectInventory synchronously and returns its status.
// kStatusNotInitialized while no session core runs.
Status clientNotify(uint32_t code, uint32_t length, const void* data);
// Code 7: the session core logs the stored states of its peers.
void clientNotifyCode(uint32_t code, uint32_t value);
// Sends or schedules the device-information report of the current session.
void clientScheduleDeviceInfoReport(uint32_t flags);
// True when re-examining every session record changed one of them.
bool clientSessionsChanged();
// Recomputes the connection and access state and publishes it when it changed.
void sessionRecomputeState();
// The MD5 digest of the machine identifier (*length in: the room; out: 16,
// or 0 for the known virtual-disk identifiers, an empty identifier or a room
// below 16); 0x80000000 and length 0 while the identifier is not handed over.
Status pidGetIdentifierDigest(uint8_t* buffer, uint32_t* length);
// Device information was applied: the identifier exchange that waited for it
// starts. 0.
Status pidDeviceInfoChanged();
// The session core's copies of the server settings A_ZAN_VerboseDevcapReporting
// (1123) and A_ZAN_NACVerbosePolling (1133); both initially on.
bool clientVerboseDevcapReporting();
bool clientNacVerbosePolling();
// The inventory sequence the current session waits for (0: not waiting), and
// its reset once that inventory arrived.
uint32_t clientAwaitedInventorySequence();
void clientClearAwaitedInventorySequence();
// The session core has started (and not stopped since).
bool clientIsInitialised();

// --- connection state asked by the authenticated-entity table ----------------
// Publishes the connection state (connected, bypass, reason) the users see.
void clientPostConnectionState(bool connected, bool bypass, uint32_t reason);
// Asks the policy engine to evaluate its policy again (the last user went).
void clientSchedulePolicyEvaluation();
// The flags word of a disconnect reason (bit 0x1 fatal unbind; 0x2, 0x4,
// 0x8, 0x20 and 0x40 read by the binding machines); 0 for an unknown reason.
uint32_t getDisconnectReasonFlags(uint32_t reason);

// --- the DNS proxy's view of the session ----------------------------------------
// The addresses of the session's first (list 0) or second (list 1) DNS server
// list, at most `capacity` of them (each list holds at most 8); the count.
uint32_t clientDnsServerList(uint32_t list, SilAddress* out, uint32_t capacity);
// The server-pushed connector mode (setting 1321): DNS queries go to the
// server as RPC messages 87 instead of datagrams.
bool dnsConnectorModeEnabled();
// The datagram time-limit setting (1281, milliseconds) and the session's
// short-limit flag.
uint32_t clientDatagramTimeLimitMs();
bool clientShortTimeLimit();

// --- virtual adapter ------------------------------------------------------------
// Logs the reason and queues a route update of the virtual adapter unless its
// work is stopped.
void vnicRequestUpdateRoutes(const char* reason, uint32_t flags);

// --- the tunnel's addresses and connection state ------------------------------
// The address equals one of the session's virtual addresses (port ignored).
bool vpnIsVirtualAddress(const SilSockAddress* address);
// The first virtual address of the family (2 or 23) whose scope is at least
// the given level (IPv4 scope capped at 3); 0x80000009 when there is none.
Status vpnGetVirtualAddress(uint16_t family, SilAddress* out, uint32_t minimumScope);
// 1 connected, 2 disconnected.
uint32_t vpnGetConnectionState();

// --- the proxy bridge's view of the session and the packet bridge -------------
// True for IPv4 255.255.255.255 and the directed broadcast of the first IPv4
// virtual address's subnet; false for IPv6.
bool vpnIsBroadcastAddress(const SilSockAddress* address);
// The session setting "A_RPC_TcpProxyMode": 1 sends RPC-proxied TCP flows over
// the IP path; 0 otherwise (a pushed value of 2 or more counts as 0).
uint32_t rpcTcpProxyMode();
ProxyMulticastSettings proxyMulticastSettings();
// The tunnel interface's MTU; 0 while none is known.
uint32_t vpnGetTunnelMtu();
// Hands a parsed packet to the packet bridge for the tunnel interface; the
// caller keeps its packet. 0x80000012 while no packet bridge runs.
Status packetBridgeWritePacket(const PacketInfo& packet);

// --- the policy engine's caches: server messages, device, bypass, settings ---
// The current client device (the head of the device list); null without a session.
ClientDevice* clientCurrentDevice();
// A request carrying an RPC message for the device (null: the current one)
// with its 8-byte header (type, flags, sequence, length) and room for the
// payload, which *payload points to; null when the device has no session or
// memory is short.
RequestBlock* rpcAllocMessage(ClientDevice* device, uint8_t** payload, uint32_t payloadSize, uint32_t extraSize,
                              uint32_t headroom, uint16_t type, uint16_t flags, uint16_t sequence, uint32_t priority);
// Sends or queues the message for its device; nonzero (bit 0) on failure, in
// which case the caller frees the request.
Status rpcSendMessage(RequestBlock* request, uint32_t urgent);
// The next non-zero 16-bit RPC sequence number.
uint16_t rpcNextSequence();
// Message 79 with the UTF-8 text and its NUL to the current device, only to a
// server of version 2.10 or later; 0x80000000 otherwise.
Status rpcSendTextMessage(const char* text);
// The global bypass flag is 1, or the policy bypass flag is 1 and the global
// bypass does not obey the policy.
bool isBypassActive();
ReputationSettings reputationSettings();

// --- engine host and connection snapshot: the session core's accessors --------------
// 2 connecting, 3 connected, 4 unreachable; other values: idle.
uint32_t clientGetConnectionState();
uint32_t clientGetConnectDiagnostic();
// The device's (null: the current device's) first virtual address when it is
// IPv4; else 0x80000009 and an all-zero IPv4 address.
Status clientGetVirtualAddressV4(ClientDevice* device, SilAddress* out);
// The first virtual address of the family (2 or 23); 0x80000009 when none.
Status clientFindVirtualAddress(ClientDevice* device, uint16_t family, SilAddress* out);
// 0; all zero without a tunnel connection.
Status clientGetSessionInfo(ClientSessionInfo* out);
Status clientGetPeerAddresses(SilSockAddress* server, SilSockAddress* local);
// The record of the interface the connection uses; negative when there is none.
Status clientGetCurrentAdapter(RoamInterface* out);
// Switches the session core on or off (off disconnects every device with the reason).
void sessionSetReady(bool ready, uint32_t reason);
// Posts the connection check of the tunnel connection with the handle.
void clientPostConnectionCheck(uint32_t connectionHandle);
// Queues a packet read from the tunnel interface (with its application tag)
// to the packet bridge, which copies it; 0x80000012 while no bridge runs.

// --- RPC TCP proxy: settings, message size and the tunnel's flow-on word ---
uint32_t rpcTcpSendWindowSize();
uint32_t rpcTcpUnackedReceiveWindowMax();
// The largest RPC message the tunnel connection takes; 0 while none is known.
uint32_t rpcCurrentMaxMessageSize();
bool ztnaModeEnabled();
// The session's flow-on word: 1 flow on (initial), 0 flow off while the
// tunnel's transmit side is congested. Atomic; any thread.
uint32_t vpnGetTunnelFlowState();
void vpnSetTunnelFlowState(uint32_t state);
// --- the diagnostic session flag: 1 while the diagnostic event manager runs a
// session (its producers record only then). Atomic; any thread.
uint32_t vpnDiagsEventsActive();
void vpnSetDiagsEventsActive(uint32_t active);
// --- the trigger context of the policy conditions ------------------------------
// Milliseconds since the session's last connection-state change.
uint32_t clientMsSinceStateChange();
// Takes the session's roamed flag (exchanged with 0): whether it was set.
bool clientTakeRoamedFlag();

// --- the policy trigger pass ---------------------------------------------------
// Stores the policy bypass flag; the previous value.
uint32_t clientSetPolicyBypass(uint32_t value);
// The global or the policy bypass flag is 1.
bool isBypassTraffic();
// Sends the device information to the server now.
Status clientPostSendDeviceInfo();
// Shows the text as a user notification; nothing for null.
void clientShowBalloonText(const char16_t* text);
// The session's copy of A_ZAN_UseLocalProxyForPassthrough (1199).
uint32_t clientUseLocalProxyForPassthrough();
// A re-authentication request (0x200F) for the current session.
void clientRequestReauthentication();

// --- the flow verdict's view of the session ---------------------------------------
// No user has completed a connection on this device yet.
bool clientNeverConnected();
// The policy bypass is on but the global bypass obeys the policy.
bool isPolicyBypassOverridden();
// A_ZAN_DisableEncryptedDNS (1 when not pushed).
uint32_t clientDisableEncryptedDns();
// The virtual adapter's interface index; 0 while there is none.
uint32_t clientVirtualAdapterIndex();
// The address (port ignored) is one of the tunnel's DNS servers.
bool clientIsTunnelDnsServer(const SilSockAddress* address);
// --- the verdicts' further view of the session (see SessionCoreServices) ---
// The address lies in the session's zero-trust address mapping (false
// outside zero-trust mode or for null).
bool sessionIsZtnaMappedAddress(const SilSockAddress* address);
// Nonzero: a destination whose reputation answer is overdue is blocked.
uint32_t clientReputationTimeoutAction();
// The default dispatch queue (5 when not pushed) and the TCP proxy mode (0 or 1).
uint32_t clientDefaultDispatchQueue();
uint32_t clientTcpProxyMode();
// A_RPC_DatagramExpireTime (ms), A_RPC_DefaultDatagramRTQOR and the session's
// real-time override flag.
uint32_t clientDatagramExpireTimeMs();
uint32_t clientDefaultDatagramRtqor();
bool clientRealtimeOverride();

// --- the packet-tunnel provider's network settings ---------------------------------
// The session's current interface configuration (read only; replaced on the
// engine thread); null while there is none.
const VnicConfigInfo* vpnGetVnicConfig();
// The session has no IPv6 virtual address while a ranked interface of the
// device has an IPv6 address.
bool vpnNeedsSynthesizedIpv6Vip();

// --- the tunnel's Abort frames: the disconnect reason for the peer's version ---
// The reason translated through the disconnect-reason table until no
// fallback row applies to a peer of that protocol version.
uint32_t mapDisconnectReasonForPeer(uint32_t reason, uint32_t peerVersion);
// --- RPC TCP proxy (ZTNA): substitute address in, real address out ---
bool vpnAddressMapLookup(uint32_t* address);
// --- the datagram relay (ZTNA): real address in, substitute address out ---
bool vpnAddressMapReverseLookup(uint32_t* address);
bool virtualAdapterUp();

// --- persistent identifier unit (session/device_identifier) ---------------------------
// While the unit is registered, pidGetIdentifierDigest,
// pidDeviceInfoChanged and clientGetPeerAddresses (the unit's connection
// first, then the current device's) are answered by it; otherwise by the
// installed services (the stopped engine's answers by default). Null
// unregisters.
struct PidUnitEntryPoints {
  Status (*identifierDigest)(uint8_t* buffer, uint32_t* length);
  Status (*deviceInfoChanged)();
  Status (*peerAddresses)(SilSockAddress* server, SilSockAddress* local);
};
void setPidUnitEntryPoints(const PidUnitEntryPoints* entryPoints);

// --- zero-trust spoof ranges (the policy engine's view of the pushed settings) ---
// In zero-trust mode: the address lies in the pushed IPv4 or IPv6 spoof
// range (A_GWS_DNS_SpoofRange_IPV4 / _IPV6); false otherwise.
bool sessionIsSpoofedAddress(const SilSockAddress* address);

// --- virtual adapter and packet bridge: their own entry points -------------------
// The virtual adapter's and the packet bridge's components install these when
// they are configured and remove them at clean-up. While installed,
// vnicRequestUpdateRoutes and packetBridgeWritePacket above go to them
// whatever session core is installed; before, they answer as a stopped
// engine.
struct VnicEntryPoints {
  void (*requestUpdateRoutes)(const char* reason, uint32_t flags);
};
struct PacketBridgeEntryPoints {
  Status (*writePacket)(const PacketInfo& packet);
  void (*setVnicUp)(bool up);
};
// The caller keeps the record alive while it is installed (null removes it).
void setVnicEntryPoints(const VnicEntryPoints* entryPoints);
void setPacketBridgeEntryPoints(const PacketBridgeEntryPoints* entryPoints);
// The packet bridge's adapter-up flag: packets from the tunnel interface are
// ignored while it is clear. Nothing while no packet bridge is installed.
void packetBridgeSetVnicUp(bool up);
// The virtual adapter came up or went down (any thread): the session core
// records it and sets or clears the packet bridge's adapter-up flag.
void clientPostVnicState(bool up);
// The tunnel's settings could not be applied while the session came up (any
// thread): the session ends with `reason` unless the tunnel is up by then.
void clientPostTunnelSettingsFailed(uint32_t reason);
// The tunnel's packet size: 1392 while the zero-trust mode is on, else 1500.
uint32_t vpnTunnelMtu();

// --- prompt records for the host process (notification 28) ---------------------
// The extension's prompt bridge installs its handler; the session core hands
// it each prompt record (head and data, `length` bytes). Without a handler a
// prompt goes nowhere. Null removes the handler.
using ClientAuthPromptHandler = Status (*)(const void* record, uint32_t length);
void clientSetAuthPromptHandler(ClientAuthPromptHandler handler);
Status clientDeliverAuthPrompt(const void* record, uint32_t length);

// --- authentication dialog status (the tunnel protocol's failover indications) ---
// Remembers and shows the status of the authentication dialogs; code 0
// clears the last status message.
void clientSetStatus(uint32_t code, uint32_t value, const char16_t* text);
