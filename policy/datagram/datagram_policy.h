// Datagram policies: every flow whose datagrams the tunnel carries as RPC
// datagram messages is announced to the server (message 70, answered by 71)
// with its endpoints, the verdict type and its service parameters, and is
// cancelled when the flow ends (72, answered by 73). A policy binds to the
// device's local port and protocol (UDP), or to the remote endpoint too
// (TCP); a second policy for a key that is held waits behind the holder and
// inherits the key when the holder goes. A policy that wants real-time
// delivery gets a port id and a forward-error-correction flow.
//
// Three tables (policy id -> record, flow key -> policy id, port id ->
// policy id), each 128 buckets with their own locks, under one datagram
// policy lock that serialises every state change. State changes run on the
// engine thread "rpc"; requests are built on the caller's thread and posted.
// Lock order: the port-binding lock, then the datagram policy lock, then one
// bucket lock at a time. Owned by the policy engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "policy/eval/service_params.h"
#include "core/status.h"
#include "base/ip/address.h"

struct ClientDevice;
struct RequestBlock;
struct RpcHandlerContext;

namespace vpn::proxy {
struct FlowSnapshotDatagram;
}

namespace krv::policy {

// RPC message types of datagram policies.
constexpr uint16_t kRpcMsgAddDatagramPolicy = 70;
constexpr uint16_t kRpcMsgAddDatagramPolicyReply = 71;
constexpr uint16_t kRpcMsgCancelDatagramPolicy = 72;
constexpr uint16_t kRpcMsgCancelDatagramPolicyReply = 73;

// What the server is told the client decided for the flow.
enum DatagramPolicyType : uint32_t {
  RPC_QZ_DATAGRAM_POLICY_TYPE_ALLOW = 0,
  RPC_QZ_DATAGRAM_POLICY_TYPE_BLOCK_UNICAST = 1,
  RPC_QZ_DATAGRAM_POLICY_TYPE_BLOCK_MULTICAST = 2,
  RPC_QZ_DATAGRAM_POLICY_TYPE_BLOCK_ALL = 3,
};

enum DatagramPolicyState : uint32_t {
  kDatagramPolicyWaiting = 0,     // another policy holds the key
  kDatagramPolicyUnsent = 1,      // holds the key; not known to the server
  kDatagramPolicyRequested = 2,   // 70 sent, 71 awaited
  kDatagramPolicyAccepted = 3,    // the server accepted it
  kDatagramPolicyCancelling = 4,  // 72 sent, 73 awaited
};

// The key a policy holds: the local side's family and port (network order)
// and the protocol; for TCP also the remote endpoint's first 28 bytes.
// Compared bytewise.
struct DatagramFlowKey {
  uint16_t family;
  uint16_t localPort;
  uint8_t protocol;
  uint8_t zero[3];
  uint8_t remote[28];
};
static_assert(sizeof(DatagramFlowKey) == 36);

DatagramFlowKey datagramFlowKey(const SilSockAddress& local, const SilSockAddress& remote, uint8_t protocol);

// One datagram policy (the value of the policy id table).
struct DatagramPolicy {
  uint32_t id;
  uint32_t type;   // DatagramPolicyType: 0 allowed, 3 otherwise
  uint32_t appId;  // the flow's application id in the inventory
  uint8_t protocol;
  SilSockAddress local;
  SilSockAddress remote;
  SilSockAddress resolved;  // the remote endpoint whose host name was found; zero when none
  char hostName[256];
  PolicyServiceParams params;  // fecToken holds the port id of a bound policy
  uint8_t isMicrosoftDns;
  uint32_t state;     // DatagramPolicyState
  uint32_t deviceId;  // connection of the forward-error-correction flow; 0 = none
  uint32_t waitingId; // the policy that inherits the key; 0 = none
};

// --- process-wide state ---------------------------------------------------------------
// Creates the tables (idempotent); stop empties them without telling anyone
// and frees every record. Before start every entry point answers as a
// stopped engine (0x80000000, no policy found).
Status datagramPolicyStart();
void datagramPolicyStop();

// --- requests (any thread) --------------------------------------------------------------
// Builds an install request; the caller runs it (pktComplete on the engine
// thread) or frees it. 0, 0x80000006 bad argument, 0x80000000 no free id,
// 0x80000001 no memory. The caller's service parameters lose their fecToken.
Status rpcqzAddDatagramPolicyRequest(uint32_t appId, const SilSockAddress* local, const SilSockAddress* remote,
                                     uint8_t protocol, uint32_t allow, uint32_t defer, PolicyServiceParams* params,
                                     uint8_t isMicrosoftDns, uint32_t* policyId, RequestBlock** request);
// Builds and posts the request to "rpc"; the id is written only on success.
Status rpcqzPostDatagramPolicyRequest(uint32_t appId, const SilSockAddress* local, const SilSockAddress* remote,
                                      uint8_t protocol, uint32_t allow, uint32_t defer, PolicyServiceParams* params,
                                      uint8_t isMicrosoftDns, uint32_t* policyId);
// Builds the request and installs it at once (engine thread).
Status rpcqzAddDatagramPolicyNow(uint32_t appId, const SilSockAddress* local, const SilSockAddress* remote,
                                 uint8_t protocol, uint32_t allow, uint32_t defer, PolicyServiceParams* params,
                                 uint8_t isMicrosoftDns, uint32_t* policyId);
// Posts a cancel to "rpc": 0, 0x80000001 no memory, 0x80000000 not posted.
Status rpcqzCancelDatagramPolicy(uint32_t policyId);
// Runs the cancel now (engine thread).
void rpcqzCancelDatagramPolicyNow(uint32_t policyId);
// The session (re)opened or closed its connection: every live policy is
// unsent again, a cancelling one is finished, port ids restart. Returns 0.
Status rpcqzClearDatagramPolicies();

// --- the engine thread's work on one policy (the datagram policy lock held) -----
// Binds a port id and a forward-error-correction flow; on failure real-time
// delivery is given up for the policy.
void rpcqzBindDatagramPort(ClientDevice* device, DatagramPolicy* policy);
// Sends message 70: 0, 0x80000006 no policy, 0x80000001 not allocated or sent.
Status rpcqzSendDatagramPolicy(ClientDevice* device, DatagramPolicy* policy);
// Sends message 70 for an unsent policy (binding a port first when real-time
// delivery is wanted and the host name when none is known); requested on
// success. The relay's announcement of a policy with the flow's datagram.
Status datagramPolicyAnnounce(ClientDevice* device, DatagramPolicy* policy);

// --- received answers (engine thread) -----------------------------------------------
// Payload of 71 (at least 8 bytes) and 73 (at least 6): 0, or 0x80000000 for
// a short one. Unknown ids are ignored.
Status rpcqzHandlePolicyReplyPayload(const uint8_t* payload, uint32_t length);
Status rpcqzHandleCancelReplyPayload(const uint8_t* payload, uint32_t length);
// The handlers of the client table (messages 71 and 73).
Status rpcqzHandlePolicyReply(ClientDevice* device, RpcHandlerContext* context);
Status rpcqzHandleCancelReply(ClientDevice* device, RpcHandlerContext* context);
// Installs the two handlers in the client table.
void datagramPolicyRegisterHandlers();

// --- lookups -----------------------------------------------------------------------------
// Holds the datagram policy lock for a scope; the relay looks up and works on
// a policy under it.
class DatagramPolicyLockGuard {
 public:
  DatagramPolicyLockGuard();
  ~DatagramPolicyLockGuard();
  DatagramPolicyLockGuard(const DatagramPolicyLockGuard&) = delete;
  DatagramPolicyLockGuard& operator=(const DatagramPolicyLockGuard&) = delete;

 private:
  bool held_;
};

// A policy held by a reference; release it with datagramPolicyRelease. The
// record may only be changed under the datagram policy lock.
struct DatagramPolicyHandle;
// True with the key's holder and a reference to it.
bool datagramPolicyLookup(const DatagramFlowKey& key, DatagramPolicyHandle** handle);
DatagramPolicy* datagramPolicyOf(DatagramPolicyHandle* handle);
void datagramPolicyRelease(DatagramPolicyHandle* handle);

// Fills the datagram part of a flow's snapshot from the policy holding the
// flow's key (valid flag, id, type, acknowledged, endpoints, name and the
// service parameters); left as it is when no policy holds it. Off the engine
// thread the work is posted there and waited for: 0x80000001 when that fails.
Status datagramPolicyDescribe(const SilSockAddress& local, const SilSockAddress& remote, uint8_t protocol,
                              vpn::proxy::FlowSnapshotDatagram* out);

// --- message layouts (also the test gateway's reference) ---------------------------
// The endpoint encoding of 70 and TLV 18: IPv4 12 bytes, IPv6 24; an
// endpoint of another family keeps the expected size with zero fields.
uint32_t datagramEndpointSize(uint16_t family);
uint32_t datagramWriteEndpoint(uint8_t* out, uint16_t expectedFamily, const SilSockAddress& endpoint);
// The payload of message 70 for the policy (ZTNA substitution applied).
uint32_t datagramPolicyMessageSize(const DatagramPolicy& policy);
void datagramPolicyWriteMessage(const DatagramPolicy& policy, uint8_t* out);

// --- for tests and dumps ---------------------------------------------------------------
struct DatagramPolicyCounts {
  uint32_t policies;
  uint32_t keys;
  uint32_t ports;
};
DatagramPolicyCounts datagramPolicyCounts();
// A copy of the policy's record; false when the id is unknown.
bool datagramPolicyCopy(uint32_t policyId, DatagramPolicy* out);
// The counters' next values come after these.
void datagramPolicySetCounters(uint32_t lastPolicyId, uint16_t lastPortId);
// Takes a policy id or a port id as the counters would (0 when none is free).
uint32_t datagramPolicyAllocateId();
uint16_t datagramPolicyAllocatePortId();
// Marks a port id as used (a policy id 0 entry) or frees it.
Status datagramPolicyReservePortId(uint16_t portId);
// Inserts an empty record under an id (tests of the id allocation).
Status datagramPolicyReserveId(uint32_t policyId);

}  // namespace krv::policy
