// What the session core, the network-interface code and the device
// information use of the policy engine: the loaded policy images (walked
// with a reference held; services/policy/policy_blob.h), the policy store's lists and
// address-list policies, the compilation of the server's policy documents and
// of the built-in policies, the connector-group index, the evaluation of a
// rule's conditions in a trigger context, the re-evaluation of the policy
// triggers, the policy update state and connection state, and the
// file-name part of an inventory request.
//
// The policy engine provides these by installing its PolicyEngineServices
// (policyEngineInit). While none is installed no policy is loaded: there is
// nothing to iterate, documents compile to nothing, no rule matches, no
// trigger is registered (a scheduled evaluation is ignored), the update state
// is 0, only the all-zero and the default connector group have an index
// (0), and nothing is appended to a request. Tests install the one shared
// double (tests/fixtures/fake_policy_engine.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/status.h"
#include "base/ip/address.h"
#include "services/policy/policy_blob.h"
#include "services/policy/policy_decision.h"

// The identifier and name of an application the client cannot name (the
// owner of a flow it cannot identify). The server's policies and the
// application inventory it receives know the unknown application by this
// text, so it keeps the value the server matches rather than a name of this
// system's own.
inline constexpr char kUnknownApplicationIdentifier[] = "macOS Application";
inline constexpr char16_t kUnknownApplicationIdentifier16[] = u"macOS Application";

struct RoamTableBlock;

// The snapshot of the device's state a rule's conditions are evaluated in
// (zero-initialised, filled by policyBuildTriggerContext and the caller): the
// connection state and how long it lasts, the clocks, the tunnel's addresses,
// the interface list with the interface that interface conditions test
// (0xFFFFFFFF: none; owned by the caller) and whether the device roamed.
struct TriggerContext {
  uint32_t connectionState;  // clientGetConnectionState
  uint8_t attended;          // always 1 on this platform
  uint8_t roamed;
  uint8_t reserved[2];
  uint32_t secondsInState;
  uint32_t currentInterface;
  uint64_t utcTime;    // seconds since 1970
  uint64_t localTime;  // seconds since 1970 on the local clock
  SilSockAddress serverAddress;
  SilSockAddress tunnelLocalAddress;
  const RoamTableBlock* interfaces;
};
constexpr uint32_t kTriggerNoInterface = 0xFFFFFFFF;

// Policy update states.
constexpr uint32_t kPolicyUpdateRequested = 2;
constexpr uint32_t kPolicyUpdateApplied = 3;

class PolicyEngineServices {
 public:
  virtual ~PolicyEngineServices() = default;
  // --- loaded policies, documents and connector groups ---
  virtual PolicyBlob* policyNextLoaded(PolicyBlob** cursor) = 0;
  virtual void policyRelease(PolicyBlob* image, bool markRemoved) = 0;
  virtual uint32_t policyLoadBuffer(const uint8_t* buffer, uint64_t length, uint32_t flags) = 0;
  virtual void policyRemoveById(uint32_t policyType) = 0;
  virtual PolicyBlob* policySetDataGatewayPolicy(const char16_t* list, uint32_t policyType, uint32_t action,
                                                 const char16_t* name, uint32_t parseFlags) = 0;
  virtual void policyClearDataGatewayPolicy(PolicyBlob* image) = 0;
  virtual uint64_t policyCopyLoadedPolicies(uint8_t* buffer, uint64_t size) = 0;
  virtual Status policyListNames(char16_t* buffer, uint32_t units, uint32_t policyType, uint32_t classFlag) = 0;
  virtual Status policyGetFeatureFlags(uint32_t* flags, uint32_t policyType, uint32_t classFlag) = 0;
  virtual void policySetUpdateState(uint32_t state) = 0;
  virtual std::vector<uint8_t> policyParseDocuments(const char* buffer, size_t length) = 0;
  virtual std::vector<uint8_t> buildBuiltinPolicies() = 0;
  virtual Status getConnectorGroupIndex(const Guid& groupId, uint16_t* index, bool log) = 0;
  virtual Status connectorGroupIndexUpdate(const uint8_t* message, uint32_t length) = 0;
  virtual void connectorGroupIndexClear() = 0;
  // --- conditions and triggers ---
  virtual uint32_t policyBuildTriggerContext(TriggerContext* context, bool takeRoamed) = 0;
  virtual bool policyEvaluateRuleOnRpcThread(const PolicyBlob* policy, const PolicyRule* rule,
                                             const TriggerContext* context, bool writeStates, uint32_t* maskOut,
                                             uint32_t* delayOut, uint8_t* tickOut) = 0;
  virtual void policyScheduleEvaluation(uint32_t triggerMask, uint32_t flags) = 0;
  virtual bool policyTriggerMaskIncludes(uint32_t triggerMask) = 0;
  virtual bool rpcUpdateTriggersOnRPCThread(uint32_t flags) = 0;
  virtual uint32_t policyGetUpdateState() = 0;
  virtual void policySetConnectionState(uint32_t state) = 0;
  virtual void policyCollectFileNames(uint8_t* buffer, uint32_t size, uint32_t* offset) = 0;
  // --- connection-time conditions and the NAC state (see the free functions) ---
  virtual void policyResetConnectionTimeConditions() = 0;
  virtual int32_t policyGetNacState(uint8_t* buffer, uint32_t size) = 0;
  virtual char16_t* policyCopyNacStateText() = 0;
  virtual bool policyNacEnforcementActive() = 0;
};

// The answers while no policy engine runs (the header's first paragraph);
// installed until policyEngineInit installs the engine's own services.
class StoppedPolicyEngineServices : public PolicyEngineServices {
 public:
  PolicyBlob* policyNextLoaded(PolicyBlob** cursor) override;
  void policyRelease(PolicyBlob* image, bool markRemoved) override;
  uint32_t policyLoadBuffer(const uint8_t* buffer, uint64_t length, uint32_t flags) override;
  void policyRemoveById(uint32_t policyType) override;
  PolicyBlob* policySetDataGatewayPolicy(const char16_t* list, uint32_t policyType, uint32_t action,
                                         const char16_t* name, uint32_t parseFlags) override;
  void policyClearDataGatewayPolicy(PolicyBlob* image) override;
  uint64_t policyCopyLoadedPolicies(uint8_t* buffer, uint64_t size) override;
  Status policyListNames(char16_t* buffer, uint32_t units, uint32_t policyType, uint32_t classFlag) override;
  Status policyGetFeatureFlags(uint32_t* flags, uint32_t policyType, uint32_t classFlag) override;
  void policySetUpdateState(uint32_t state) override;
  std::vector<uint8_t> policyParseDocuments(const char* buffer, size_t length) override;
  std::vector<uint8_t> buildBuiltinPolicies() override;
  Status getConnectorGroupIndex(const Guid& groupId, uint16_t* index, bool log) override;
  Status connectorGroupIndexUpdate(const uint8_t* message, uint32_t length) override;
  void connectorGroupIndexClear() override;
  uint32_t policyBuildTriggerContext(TriggerContext* context, bool takeRoamed) override;
  bool policyEvaluateRuleOnRpcThread(const PolicyBlob* policy, const PolicyRule* rule, const TriggerContext* context,
                                     bool writeStates, uint32_t* maskOut, uint32_t* delayOut,
                                     uint8_t* tickOut) override;
  void policyScheduleEvaluation(uint32_t triggerMask, uint32_t flags) override;
  bool policyTriggerMaskIncludes(uint32_t triggerMask) override;
  bool rpcUpdateTriggersOnRPCThread(uint32_t flags) override;
  uint32_t policyGetUpdateState() override;
  void policySetConnectionState(uint32_t state) override;
  void policyCollectFileNames(uint8_t* buffer, uint32_t size, uint32_t* offset) override;
  void policyResetConnectionTimeConditions() override;
  int32_t policyGetNacState(uint8_t* buffer, uint32_t size) override;
  char16_t* policyCopyNacStateText() override;
  bool policyNacEnforcementActive() override;
};

// Installs the policy engine's services (null: no policy engine). The caller
// keeps ownership and removes them before destroying them.
void setPolicyEngineServices(PolicyEngineServices* services);

// --- loaded policies -------------------------------------------------------------------
// The next loaded image after *cursor (the first for a null cursor) with a
// reference held on it, stored in *cursor; the previous cursor value's
// reference is dropped. Null at the end. A reader that stops early drops the
// current image's reference with policyRelease(image, false).
PolicyBlob* policyNextLoaded(PolicyBlob** cursor);
// Drops one reference; with markRemoved the image first leaves the list
// logically (nothing when it already has). Nothing for an image not listed.
void policyRelease(PolicyBlob* image, bool markRemoved);
// Loads the whole images of a buffer of concatenated images (invalid ones are
// skipped); the number loaded.
uint32_t policyLoadBuffer(const uint8_t* buffer, uint64_t length, uint32_t flags);
// Removes every loaded image of the type (0: every type).
void policyRemoveById(uint32_t policyType);
// Builds and loads a one-rule address-list policy ("remote[,local]" entries
// separated by ';'); the caller holds a reference to the image until it
// passes it to policyClearDataGatewayPolicy. Null on failure.
PolicyBlob* policySetDataGatewayPolicy(const char16_t* list, uint32_t policyType, uint32_t action,
                                       const char16_t* name, uint32_t parseFlags);
void policyClearDataGatewayPolicy(PolicyBlob* image);
// Copies the loaded images while they fit; the total length of all of them.
uint64_t policyCopyLoadedPolicies(uint8_t* buffer, uint64_t size);
// The names of the loaded images of the type and class, separated by ",".
Status policyListNames(char16_t* buffer, uint32_t units, uint32_t policyType, uint32_t classFlag);
// The feature flags of the first loaded image of the type and class;
// kStatusNotFound when there is none.
Status policyGetFeatureFlags(uint32_t* flags, uint32_t policyType, uint32_t classFlag);
void policySetUpdateState(uint32_t state);

// --- policy documents ----------------------------------------------------------------------
// The images of the server's NUL-terminated policy documents, concatenated;
// empty when any document is rejected. Never reads past `length`.
std::vector<uint8_t> policyParseDocuments(const char* buffer, size_t length);
// The images of the four built-in policies, concatenated.
std::vector<uint8_t> buildBuiltinPolicies();

// --- connector groups ------------------------------------------------------------------------
// 0 with the connector group's index; index 0 for the all-zero id and the
// default group; else index 0 and kStatusNotFound (with a debug event when
// `log` is set and the session core runs).
Status getConnectorGroupIndex(const Guid& groupId, uint16_t* index, bool log);
// Replaces the index with the content of RPC message 90 (header and payload).
Status connectorGroupIndexUpdate(const uint8_t* message, uint32_t length);
void connectorGroupIndexClear();

// --- conditions and triggers -------------------------------------------------------------------
// Zeroes the context and fills everything but the interface list (current
// interface: none); with takeRoamed the session's roamed flag is taken, so
// only one evaluation sees a roam. The status of the peer-address query, or
// with takeRoamed the roamed flag.
uint32_t policyBuildTriggerContext(TriggerContext* context, bool takeRoamed);
// True when the rule's conditions hold for the context; writeStates stores
// each condition's state word, maskOut (ORed) the categories the rule depends
// on, delayOut is lowered to the seconds after which a time condition of the
// rule changes by itself, tickOut the tick of a recurring schedule. Off the
// engine thread the evaluation runs there and the caller waits (false when it
// cannot be posted or does not finish in time).
bool policyEvaluateRuleOnRpcThread(const PolicyBlob* policy, const PolicyRule* rule, const TriggerContext* context,
                                   bool writeStates, uint32_t* maskOut, uint32_t* delayOut, uint8_t* tickOut);
// Schedules a re-evaluation of the triggers of the mask after 1000 ms; a mask
// outside the registered triggers is ignored.
void policyScheduleEvaluation(uint32_t triggerMask, uint32_t flags);
// True when triggers of the mask are registered.
bool policyTriggerMaskIncludes(uint32_t triggerMask);
// Re-evaluates the triggers on the engine thread; true when something changed.
bool rpcUpdateTriggersOnRPCThread(uint32_t flags);
uint32_t policyGetUpdateState();
// Stores the tunnel connection state the policies are evaluated against.
void policySetConnectionState(uint32_t state);
// Appends an empty attribute 512 and one attribute 513 per file name that a
// filename condition of a loaded policy tests, as device-information records
// from *offset on (which always advances, so that a null buffer sizes the
// request).
void policyCollectFileNames(uint8_t* buffer, uint32_t size, uint32_t* offset);

// --- connection-time conditions and the NAC state --------------------------------
// Every reach and unreach condition (codes 513, 514) of every loaded rule
// starts over: its state word and its rule's active word become 0. The
// session core calls it when a session connects. Stopped: nothing.
void policyResetConnectionTimeConditions();
// The NAC record: u32 state (little-endian) followed by the UTF-16 text and
// its terminator (one zero unit without text). Returns the size it needs and
// fills the buffer when that fits; 0x80000000 while the state is Undefined
// (and while stopped).
int32_t policyGetNacState(uint8_t* buffer, uint32_t size);
// A copy of the NAC text from the utility heap (the caller frees it with
// heapFree); null without text, without memory or while stopped.
char16_t* policyCopyNacStateText();
// The NAC state is Disconnect and the pushed A_ZAN_DisconnectComplianceLevelBelow
// (1125) is nonzero, or Quarantine and A_ZAN_QuarantineComplianceLevelBelow
// (1126) is nonzero. Stopped: false.
bool policyNacEnforcementActive();

// ============================================================================
// Flow services: what the flow table and its flow entries ask of the policy
// engine: the per-flow verdict and its route snapshot, policy and rule names,
// the datagram policies of flows and the connector-group index.
//
// The policy engine provides these by installing its PolicyFlowServices.
// While none is installed they answer as a stopped engine: every verdict is
// POLICY_RESULT_UNDEFINED, names are empty, only the all-zero connector
// group has an index (0), and datagram-policy requests do nothing.
// Tests install the one shared double (tests/fixtures/fake_policy_engine.h).
// ============================================================================

namespace vpn::proxy {
struct FlowKey;
struct FlowSnapshot;
struct FlowSnapshotDatagram;
}  // namespace vpn::proxy

// What the verdict engine decides for a flow.
enum PolicyResult : uint32_t {
  POLICY_RESULT_UNDEFINED = 0,
  POLICY_RESULT_PASSTHRU = 1,
  POLICY_RESULT_BLOCKED = 2,
  POLICY_RESULT_ALLOW = 3,
  POLICY_RESULT_KILL = 4,
  POLICY_RESULT_ALLOW_N_PASSTHRU = 5,
  POLICY_RESULT_LOOPBACK = 6,
  POLICY_RESULT_PASSTHRU_BY_ROUTE = 7,
  POLICY_RESULT_PENDING = 8,
};

// Who asks for a verdict.
constexpr uint32_t kPolicyQueryOutboundFlow = 7;
constexpr uint32_t kPolicyQueryInboundFlow = 8;

// The unknown-owner pseudo-process of flows whose process is not known.
constexpr uint64_t kUnknownProcessId = 2;

// The verdict a flow caches whole. Flags use bit 0 of their byte.
struct FlowVerdict {
  uint32_t result;             // PolicyResult
  uint32_t modifiers;          // modifier bits of the decision
  uint8_t quiet;               // blocking is traced at Trace level and raises no Block event
  uint8_t reportBlock;         // a Block event may be raised
  uint8_t provisional;         // compute the verdict again for the next packet
  uint8_t reserved0;
  uint16_t policyId;           // policy name id (policyGetPolicyName)
  uint16_t ruleId;             // rule name id (policyGetRuleName)
  uint8_t connectorGroup[16];  // connector-group id, the key of getConnectorGroupIndex
  uint32_t eventValue;         // carried unread into the flow's diagnostic events
  uint8_t engineData[28];      // the engine's own part, copied unread
};
static_assert(sizeof(FlowVerdict) == 64);

// The verdict snapshot a flow keeps between evaluations.
struct PolicyVerdict {
  SilSockAddress localEndpoint;
  SilSockAddress remoteEndpoint;
  uint32_t result;             // PolicyResult; 0 marks an empty snapshot
  uint32_t reason;
  uint8_t adjusted;
  uint8_t hasCriteria;
  uint8_t changed;
  uint8_t reserved0;
  uint32_t policyGeneration;
  uint8_t logged;
  uint8_t reserved1[3];
  uint32_t matchKind;
  uint16_t ruleNameId;
  uint16_t profileId;
  uint8_t applicationGroup[16];
  uint8_t connectorGroup[16];
};
static_assert(sizeof(PolicyVerdict) == 116);

struct PacketInfo;  // the multicast handling below takes parsed packets

class PolicyFlowServices {
 public:
  virtual ~PolicyFlowServices() = default;
  virtual uint32_t policyGetFlowVerdict(uint32_t kind, const char16_t* appName, uint64_t pid, uint64_t flowId,
                                        uint64_t secondId, const SilSockAddress* local, const SilSockAddress* remote,
                                        uint8_t protocol, uint32_t adapterGeneration, uint32_t eventValue,
                                        uint8_t passive, uint8_t logDecision, FlowVerdict* verdict,
                                        ReputationSnapshot* hostInfo, uint8_t final) = 0;
  virtual void policyInitVerdict(PolicyVerdict* verdict) = 0;
  virtual void policyFillFlowVerdict(uint32_t flowId, const char16_t* appName, uint64_t pid,
                                     const SilSockAddress* local, const SilSockAddress* remote, uint8_t protocol,
                                     uint8_t passive, uint8_t flags, PolicyVerdict* verdict) = 0;
  virtual const char16_t* policyGetPolicyName(uint16_t policyId) = 0;
  virtual const char16_t* policyGetRuleName(uint16_t ruleId) = 0;
  virtual void portPolicyBindUdpFlow(uint32_t pid, const char16_t* appName, uint64_t appId,
                                     const SilSockAddress* local, const SilSockAddress* keyEndpoint,
                                     const SilSockAddress* remote, uint32_t result, uint32_t defer) = 0;
  virtual Status rpcqzCancelDatagramPolicy(uint32_t datagramPolicyId) = 0;
  virtual bool portPolicyReleasePort(const SilSockAddress* local) = 0;
  virtual void portPolicyDropBlock(const SilSockAddress* local) = 0;
  virtual Status datagramPolicyDescribe(const SilSockAddress& local, const SilSockAddress& remote, uint8_t protocol,
                                        vpn::proxy::FlowSnapshotDatagram* out) = 0;

  virtual Status getConnectorGroupIndex(const uint8_t* groupId, uint16_t* index, bool trace) = 0;

  // --- multicast group handling of the RPC proxy's packet path. Stopped: no
  // multicast handling, no timer.
  virtual void mcastSnoopIgmp(const PacketInfo& packet) = 0;
  virtual void mcastSnoopMld(const PacketInfo& packet) = 0;
  virtual void mcastStartQueryTimer() = 0;
  virtual void mcastStopQueryTimer() = 0;
};

// The flow services' answers while no policy engine runs: the verdict
// POLICY_RESULT_UNDEFINED, no names, no bindings or datagram policies, only
// the all-zero connector group, no multicast handling.
class StoppedPolicyFlowServices : public PolicyFlowServices {
 public:
  uint32_t policyGetFlowVerdict(uint32_t kind, const char16_t* appName, uint64_t pid, uint64_t flowId,
                                uint64_t secondId, const SilSockAddress* local, const SilSockAddress* remote,
                                uint8_t protocol, uint32_t adapterGeneration, uint32_t eventValue, uint8_t passive,
                                uint8_t logDecision, FlowVerdict* verdict, ReputationSnapshot* hostInfo,
                                uint8_t final) override;
  void policyInitVerdict(PolicyVerdict* verdict) override;
  void policyFillFlowVerdict(uint32_t flowId, const char16_t* appName, uint64_t pid, const SilSockAddress* local,
                             const SilSockAddress* remote, uint8_t protocol, uint8_t passive, uint8_t flags,
                             PolicyVerdict* verdict) override;
  const char16_t* policyGetPolicyName(uint16_t policyId) override;
  const char16_t* policyGetRuleName(uint16_t ruleId) override;
  void portPolicyBindUdpFlow(uint32_t pid, const char16_t* appName, uint64_t appId, const SilSockAddress* local,
                             const SilSockAddress* keyEndpoint, const SilSockAddress* remote, uint32_t result,
                             uint32_t defer) override;
  Status rpcqzCancelDatagramPolicy(uint32_t datagramPolicyId) override;
  bool portPolicyReleasePort(const SilSockAddress* local) override;
  void portPolicyDropBlock(const SilSockAddress* local) override;
  Status datagramPolicyDescribe(const SilSockAddress& local, const SilSockAddress& remote, uint8_t protocol,
                                vpn::proxy::FlowSnapshotDatagram* out) override;
  Status getConnectorGroupIndex(const uint8_t* groupId, uint16_t* index, bool trace) override;
  void mcastSnoopIgmp(const PacketInfo& packet) override;
  void mcastSnoopMld(const PacketInfo& packet) override;
  void mcastStartQueryTimer() override;
  void mcastStopQueryTimer() override;
};

// Installs the policy engine's flow services (null: the stopped answers). The
// caller keeps ownership and removes them before destroying them.
void setPolicyFlowServices(PolicyFlowServices* services);

// The verdict for one flow, written into *verdict (its result also returned)
// with the remote address's host information in *hostInfo (zeroed when none).
// kind 7 outbound, 8 inbound; the adapter generation is nonzero for flows on
// the tunnel's side. Stopped: POLICY_RESULT_UNDEFINED, the verdict otherwise
// unchanged.
uint32_t policyGetFlowVerdict(uint32_t kind, const char16_t* appName, uint64_t pid, uint64_t flowId, uint64_t secondId,
                              const SilSockAddress* local, const SilSockAddress* remote, uint8_t protocol,
                              uint32_t adapterGeneration, uint32_t eventValue, uint8_t passive, uint8_t logDecision,
                              FlowVerdict* verdict, ReputationSnapshot* hostInfo, uint8_t final);
// Zeroes the snapshot and sets the engine's defaults; fills it for a flow.
void policyInitVerdict(PolicyVerdict* verdict);
void policyFillFlowVerdict(uint32_t flowId, const char16_t* appName, uint64_t pid, const SilSockAddress* local,
                           const SilSockAddress* remote, uint8_t protocol, uint8_t passive, uint8_t flags,
                           PolicyVerdict* verdict);
// Names of a verdict's policy and rule; an empty text when unknown. Never null.
const char16_t* policyGetPolicyName(uint16_t policyId);
const char16_t* policyGetRuleName(uint16_t ruleId);
// Datagram policies and local-port bindings (owner: policy/datagram): the
// verdict of a UDP flow carried by the RPC proxy handed to its port's
// binding, the cancellation of a policy (posted to "rpc"), the release of a
// port's binding (true when the port had one), the drop of a blocking
// binding before a DNS query is relayed from the port, and the datagram
// part of a flow's snapshot from the policy holding the flow's key.
void portPolicyBindUdpFlow(uint32_t pid, const char16_t* appName, uint64_t appId, const SilSockAddress* local,
                           const SilSockAddress* keyEndpoint, const SilSockAddress* remote, uint32_t result,
                           uint32_t defer);
Status rpcqzCancelDatagramPolicy(uint32_t datagramPolicyId);
bool portPolicyReleasePort(const SilSockAddress* local);
void portPolicyDropBlock(const SilSockAddress* local);
Status datagramPolicyDescribe(const SilSockAddress& local, const SilSockAddress& remote, uint8_t protocol,
                              vpn::proxy::FlowSnapshotDatagram* out);

// The index of a 16-byte connector-group id: 0 with the index when known; the
// all-zero id gives index 0; otherwise index 0 and 0x80000009.
Status getConnectorGroupIndex(const uint8_t* groupId, uint16_t* index, bool trace);

// Multicast group handling: IGMP and MLD packets from the device (membership
// reports post their joins), and the group query timer that the VPN state
// change arms and cancels (the cancel also empties the joined-group table).
void mcastSnoopIgmp(const PacketInfo& packet);
void mcastSnoopMld(const PacketInfo& packet);
void mcastStartQueryTimer();
void mcastStopQueryTimer();

// ============================================================================
// Cache services: the application flows and the application inventory
// (policy/apps), DNS snooping and the host-reputation cache (policy/dns), as
// the flow table, the proxy bridge's classifier, the proxies, the packet-tunnel
// provider and the session core use them.
//
// The policy engine provides these by installing its PolicyCacheServices
// (policyCachesStart in policy/dns/policy_caches.h). While none is installed
// they answer as a stopped engine: the application tables know no process (a
// flow's owner stays the unknown-owner pseudo-process 2, reports and
// registrations give 0x80000012), DNS snooping holds no record (owner 2,
// 0x80000009) and records nothing, reputation checking is inactive (every
// lookup misses with 0x80000009), and flushes, purges and forgets do nothing.
// Tests install the one shared double (tests/fixtures/fake_policy_engine.h).
// ============================================================================

struct PacketInfo;
struct ClientDevice;

// A copy of one executable image of an application as the inventory keeps
// it: the 16-byte image key, then the image record from its reserved value
// on. Texts are UTF-16, NUL-terminated, cut to their buffers. Little-endian,
// without padding; heap-allocated for the caller, who frees it with heapFree.
struct AppProcessImage {
  uint8_t key[16];
  uint64_t reserved;     // message-51 attribute 1; 0 for every image this system makes
  uint64_t versionLow;   // build << 16 | revision
  uint64_t versionHigh;  // major << 16 | minor
  uint8_t zero[8];
  uint32_t marker;       // 0xFFFFFFFF
  char16_t identifier[256];
  char16_t name[256];
  char16_t path[384];
  uint8_t padding[4];
  uint64_t kind;         // 259
  char16_t version[64];
  char16_t extra[256];
};
static_assert(sizeof(AppProcessImage) == 2496);
static_assert(offsetof(AppProcessImage, identifier) == 52);
static_assert(offsetof(AppProcessImage, kind) == 1848);
static_assert(offsetof(AppProcessImage, extra) == 1984);

// One DNS answer being recorded: the question name and its name entry, the
// message's id, the connector group of the decision and the passthrough
// flag (answers snooped from delivered packets). A caller's stack object,
// opened with dnsSnoopBegin and closed with dnsSnoopEnd.
struct DnsSnoopContext {
  char name[256];
  void* nameEntry;  // the cache's reference; null when none could be had
  uint16_t transactionId;
  uint16_t connectorGroupIndex;
  uint8_t passthrough;
};

// What DNS snooping knows of an address: its most recent name (a utility-heap
// copy the caller frees with heapFree; null when none), the address recorded,
// the connector group index and the passthrough flag.
struct DnsSnoopResult {
  char* name;
  SilSockAddress address;
  uint16_t connectorGroupIndex;
  uint8_t passthrough;
};

// The fixed part of reputation answer 80 (little-endian, packed), kept in
// each answered cache entry.
struct __attribute__((packed)) ReputationRecord {
  uint16_t attributeOffset;  // of the TLV field list, from the payload start
  uint32_t ttl;              // seconds; 0: none
  uint32_t risk;             // 0: no reputation known
  uint16_t furtherValue;
  uint32_t categories[10];
  uint32_t categoryGroups[10];
};
static_assert(sizeof(ReputationRecord) == 92);

// The risk value and the ten categories of a record.
inline void reputationCopySnapshot(const ReputationRecord& record, ReputationSnapshot* out) {
  if (out == nullptr) return;
  out->risk = record.risk;
  for (int i = 0; i < 10; ++i) out->categories[i] = record.categories[i];
}

// Lookup answers of the reputation cache besides 0 and 0x80000009.
constexpr Status kReputationPending = 2;  // the server's answer is awaited
constexpr Status kReputationOverdue = 4;  // awaited longer than the request timeout

class PolicyCacheServices {
 public:
  virtual ~PolicyCacheServices() = default;
  // --- application flows and inventory ---
  virtual Status appTableFindFlowProcess(const SilSockAddress* remote, uint32_t protocol, uint64_t* pid,
                                         uint64_t* secondPid) = 0;
  virtual uint32_t appGetProcessIdForIdentifier(const char* identifier, const char* version) = 0;
  virtual bool appTableHasProcess(uint64_t pid) = 0;
  virtual Status appTableGetProcessInfo(uint64_t pid, char16_t** identifier, char16_t** name, char16_t** path,
                                        char16_t** version, uint32_t* versionHigh, uint32_t* versionLow) = 0;
  virtual Status appTableAddProcess(uint64_t pid, const char16_t* identifier, const char16_t* path,
                                    const char16_t* name, const char16_t* version, uint32_t versionLow,
                                    uint32_t versionHigh, const char16_t* extra) = 0;
  virtual AppProcessImage* appTableCopyProcessImage(uint64_t pid) = 0;
  virtual Status appTableReportProcess(ClientDevice* device, uint64_t pid, bool asynchronous) = 0;
  virtual uint32_t appTableTestAndClearNew(uint64_t pid) = 0;
  virtual bool appTableIsAppRunning(const char16_t* identifier) = 0;
  virtual void appTableRegisterPseudoApp() = 0;
  virtual void appTableForgetDevice(ClientDevice* device) = 0;
  virtual void appTableClear() = 0;
  virtual int64_t appTableSnapshot(uint8_t* buffer, int64_t size) = 0;
  virtual void appTableAnnounceAll() = 0;
  // --- DNS snooping ---
  virtual void dnsSnoopClampTtl(const PacketInfo& packet) = 0;
  virtual void dnsSnoopParseResponse(const PacketInfo& packet) = 0;
  virtual Status dnsSnoopRecordQuery(const PacketInfo& packet) = 0;
  virtual void dnsSnoopBegin(DnsSnoopContext* context, const char* name, uint16_t transactionId,
                             uint16_t connectorGroupIndex, uint8_t passthrough) = 0;
  virtual void dnsSnoopAddAddress(DnsSnoopContext* context, uint32_t ttl, const SilAddress* keyAddress,
                                  const SilAddress* reportedAddress) = 0;
  virtual void dnsSnoopEnd(DnsSnoopContext* context) = 0;
  virtual void dnsSnoopLookupAddress(DnsSnoopResult* out, const SilSockAddress* address) = 0;
  virtual Status dnsSnoopGetName(const SilSockAddress* address, char* buffer, uint32_t size) = 0;
  virtual Status dnsSnoopSetAddressOwner(const SilAddress* address, uint64_t pid) = 0;
  virtual uint64_t dnsSnoopGetAddressOwner(const SilSockAddress* address) = 0;
  virtual Status dnsSnoopGetQueryName(const SilSockAddress* endpoint, char* buffer, uint32_t size,
                                      uint8_t* truncated) = 0;
  virtual void dnsSnoopForgetQuery(const SilSockAddress* endpoint) = 0;
  virtual void dnsSnoopPurge() = 0;
  // --- host reputation ---
  virtual bool reputationIsActive() = 0;
  virtual bool reputationBlockingActive() = 0;
  virtual Status reputationLookup(const char* hostName, ReputationRecord* out, uint32_t eventLevel) = 0;
  virtual Status reputationStartQuery(const char* hostName, const PacketInfo* packet) = 0;
  virtual Status reputationHoldQuery(const char* hostName, const PacketInfo& packet) = 0;
  virtual Status reputationOfAddress(const SilSockAddress* address, uint32_t eventLevel,
                                     ReputationSnapshot* out) = 0;
  virtual void reputationCacheFlush(uint32_t mode) = 0;
  virtual void reputationCachePurge() = 0;
  virtual Status rpcHandleReputationAnswer(const uint8_t* payload, uint32_t length) = 0;
  virtual Status rpcHandleReputationPurge() = 0;
};

// The cache services' answers while no policy engine runs: every flow and
// address has the unknown owner (process 2), no process is known, snooping
// records nothing and the reputation cache is inactive.
class StoppedPolicyCacheServices : public PolicyCacheServices {
 public:
  Status appTableFindFlowProcess(const SilSockAddress* remote, uint32_t protocol, uint64_t* pid,
                                 uint64_t* secondPid) override;
  uint32_t appGetProcessIdForIdentifier(const char* identifier, const char* version) override;
  bool appTableHasProcess(uint64_t pid) override;
  Status appTableGetProcessInfo(uint64_t pid, char16_t** identifier, char16_t** name, char16_t** path,
                                char16_t** version, uint32_t* versionHigh, uint32_t* versionLow) override;
  Status appTableAddProcess(uint64_t pid, const char16_t* identifier, const char16_t* path, const char16_t* name,
                            const char16_t* version, uint32_t versionLow, uint32_t versionHigh,
                            const char16_t* extra) override;
  AppProcessImage* appTableCopyProcessImage(uint64_t pid) override;
  Status appTableReportProcess(ClientDevice* device, uint64_t pid, bool asynchronous) override;
  uint32_t appTableTestAndClearNew(uint64_t pid) override;
  bool appTableIsAppRunning(const char16_t* identifier) override;
  void appTableRegisterPseudoApp() override;
  void appTableForgetDevice(ClientDevice* device) override;
  void appTableClear() override;
  int64_t appTableSnapshot(uint8_t* buffer, int64_t size) override;
  void appTableAnnounceAll() override;
  void dnsSnoopClampTtl(const PacketInfo& packet) override;
  void dnsSnoopParseResponse(const PacketInfo& packet) override;
  Status dnsSnoopRecordQuery(const PacketInfo& packet) override;
  void dnsSnoopBegin(DnsSnoopContext* context, const char* name, uint16_t transactionId, uint16_t connectorGroupIndex,
                     uint8_t passthrough) override;
  void dnsSnoopAddAddress(DnsSnoopContext* context, uint32_t ttl, const SilAddress* keyAddress,
                          const SilAddress* reportedAddress) override;
  void dnsSnoopEnd(DnsSnoopContext* context) override;
  void dnsSnoopLookupAddress(DnsSnoopResult* out, const SilSockAddress* address) override;
  Status dnsSnoopGetName(const SilSockAddress* address, char* buffer, uint32_t size) override;
  Status dnsSnoopSetAddressOwner(const SilAddress* address, uint64_t pid) override;
  uint64_t dnsSnoopGetAddressOwner(const SilSockAddress* address) override;
  Status dnsSnoopGetQueryName(const SilSockAddress* endpoint, char* buffer, uint32_t size, uint8_t* truncated) override;
  void dnsSnoopForgetQuery(const SilSockAddress* endpoint) override;
  void dnsSnoopPurge() override;
  bool reputationIsActive() override;
  bool reputationBlockingActive() override;
  Status reputationLookup(const char* hostName, ReputationRecord* out, uint32_t eventLevel) override;
  Status reputationStartQuery(const char* hostName, const PacketInfo* packet) override;
  Status reputationHoldQuery(const char* hostName, const PacketInfo& packet) override;
  Status reputationOfAddress(const SilSockAddress* address, uint32_t eventLevel, ReputationSnapshot* out) override;
  void reputationCacheFlush(uint32_t mode) override;
  void reputationCachePurge() override;
  Status rpcHandleReputationAnswer(const uint8_t* payload, uint32_t length) override;
  Status rpcHandleReputationPurge() override;
};

// Installs the policy engine's cache services (null: the stopped answers).
// The caller keeps ownership and removes them before destroying them.
void setPolicyCacheServices(PolicyCacheServices* services);

// --- application flows (the content filter's view of sockets) ----------------------
// The owner of a flow by its remote endpoint and protocol: both outputs the
// process id, or 2 when the flow is unknown; 0.
Status appTableFindFlowProcess(const SilSockAddress* remote, uint32_t protocol, uint64_t* pid, uint64_t* secondPid);
// The process id of the application with that signing identifier and
// version (UTF-8); an unknown one is created with process id 0, answered as 0.
uint32_t appGetProcessIdForIdentifier(const char* identifier, const char* version);

// --- application inventory ------------------------------------------------------------
bool appTableHasProcess(uint64_t pid);
// The four texts come from the utility heap; the caller frees them with heapFree.
Status appTableGetProcessInfo(uint64_t pid, char16_t** identifier, char16_t** name, char16_t** path, char16_t** version,
                              uint32_t* versionHigh, uint32_t* versionLow);
// 0 when added or already registered; 0x80000003 when the process id is
// already in the table; 0x80000001 out of memory or an empty identifier.
Status appTableAddProcess(uint64_t pid, const char16_t* identifier, const char16_t* path, const char16_t* name,
                          const char16_t* version, uint32_t versionLow, uint32_t versionHigh, const char16_t* extra);
// A heap copy of the process's image (the caller frees it); null when unknown.
AppProcessImage* appTableCopyProcessImage(uint64_t pid);
// Reports the process to the device's server (null: the current device):
// its application definition (51) and process start (52), each once per
// connection. Asynchronous: posted to "rpc" (0, or 0x80000001 when it cannot
// be posted).
Status appTableReportProcess(ClientDevice* device, uint64_t pid, bool asynchronous);
// 1 when the process's new flag was set (it is cleared); else 0.
uint32_t appTableTestAndClearNew(uint64_t pid);
// An application of that identifier (any case) has a running process.
bool appTableIsAppRunning(const char16_t* identifier);
// Registers the pseudo-application of unknown owners (process 2).
void appTableRegisterPseudoApp();
// Forgets what was reported to the device (posted to "rpc").
void appTableForgetDevice(ClientDevice* device);
// Forgets every report, process and application.
void appTableClear();
// Writes the image and process records while they fit; the bytes all need.
int64_t appTableSnapshot(uint8_t* buffer, int64_t size);
// Sends every registered process's image to diagnostics again.
void appTableAnnounceAll();

// --- DNS snooping -----------------------------------------------------------------------
// Caps the answer TTLs of a DNS response to the device at 270 s, in place.
void dnsSnoopClampTtl(const PacketInfo& packet);
// Records the answer addresses of a DNS or mDNS response.
void dnsSnoopParseResponse(const PacketInfo& packet);
// Records the first question's name of a DNS response under the answering endpoint.
Status dnsSnoopRecordQuery(const PacketInfo& packet);
// Recording of the answers the DNS proxy gives: open a context for the
// question name, add each answer address, close it.
void dnsSnoopBegin(DnsSnoopContext* context, const char* name, uint16_t transactionId, uint16_t connectorGroupIndex,
                   uint8_t passthrough);
void dnsSnoopAddAddress(DnsSnoopContext* context, uint32_t ttl, const SilAddress* keyAddress,
                        const SilAddress* reportedAddress);
void dnsSnoopEnd(DnsSnoopContext* context);
// What is known of the address (port ignored); *out is zeroed first and
// stays empty for an unknown address.
void dnsSnoopLookupAddress(DnsSnoopResult* out, const SilSockAddress* address);
// The address's most recent name: 0; 0x80000007 buffer too small; 0x80000009 unknown.
Status dnsSnoopGetName(const SilSockAddress* address, char* buffer, uint32_t size);
// Stores the process with the address's record: 0, or 0x80000009 without one.
Status dnsSnoopSetAddressOwner(const SilAddress* address, uint64_t pid);
// The process stored with the address's record; 2 when none or no record.
uint64_t dnsSnoopGetAddressOwner(const SilSockAddress* address);
// The question name of the endpoint's answer of the last second, and its TC flag.
Status dnsSnoopGetQueryName(const SilSockAddress* endpoint, char* buffer, uint32_t size, uint8_t* truncated);
void dnsSnoopForgetQuery(const SilSockAddress* endpoint);
// Removes every address record and answer entry.
void dnsSnoopPurge();

// --- host reputation --------------------------------------------------------------------
bool reputationIsActive();
bool reputationBlockingActive();
// 0 with the record; 2 pending, 4 overdue; 0x80000009 not cached or not active.
Status reputationLookup(const char* hostName, ReputationRecord* out, uint32_t eventLevel);
// Makes the name's entry pending and holds the DNS query packet (may be null);
// the caller then sends message 79.
Status reputationStartQuery(const char* hostName, const PacketInfo* packet);
// Holds the packet when the name's entry is pending.
Status reputationHoldQuery(const char* hostName, const PacketInfo& packet);
// The reputation of the address's most recent snooped name.
Status reputationOfAddress(const SilSockAddress* address, uint32_t eventLevel, ReputationSnapshot* out);
// Mode 0: checking off, then empty; 1: empty, then checking on; other: empty.
void reputationCacheFlush(uint32_t mode);
void reputationCachePurge();
// The session core's handlers of messages 80 (reputation answer: the payload
// after the RPC header) and 83 (flush).
Status rpcHandleReputationAnswer(const uint8_t* payload, uint32_t length);
Status rpcHandleReputationPurge();

// ============================================================================
// Web-gateway sets: the browsers and the ports of the web gateway, filled by
// the session core from its settings (owner: the datagram policy and
// local-port bindings). The flow evaluation asks them for swg actions. While
// the owner has installed none, no application is a browser and no port a
// web-gateway port. Tests install a double.
// ============================================================================
class WebGatewaySets {
 public:
  virtual ~WebGatewaySets() = default;
  virtual bool webGatewayIsBrowser(const char16_t* applicationName) = 0;
  virtual bool webGatewayIsPort(uint16_t netPort) = 0;
};
// No sets installed: no browser, no web-gateway port.
class StoppedWebGatewaySets : public WebGatewaySets {
 public:
  bool webGatewayIsBrowser(const char16_t*) override { return false; }
  bool webGatewayIsPort(uint16_t) override { return false; }
};
// Installs the sets (null: the stopped answers). The caller keeps ownership.
void setWebGatewaySets(WebGatewaySets* sets);
// The upper-cased application name is one of the browsers.
bool webGatewayIsBrowser(const char16_t* applicationName);
// The port (network byte order) is one of the web-gateway ports.
bool webGatewayIsPort(uint16_t netPort);

// ============================================================================
// Datagram relay: the engine thread hands each outgoing datagram request
// (0x2002/0x2003 made from a proxy's 0x1103) to the policy engine's relay,
// which applies the flow's datagram policy and sends it. The relay installs
// itself when it starts (datagramRelayStart, policy/datagram). While none is
// installed rpcDatagramSend answers kStatusNotInitialized and the caller
// sends the request unchanged.
// ============================================================================
struct RequestBlock;
using DatagramRelaySender = Status (*)(RequestBlock* request);
void setDatagramRelaySender(DatagramRelaySender sender);
// 0 sent (the relay owns the request); 0x80000000 sending failed (the caller
// completes it with 0x80000002); kStatusNotInitialized without a relay.
Status rpcDatagramSend(RequestBlock* request);
