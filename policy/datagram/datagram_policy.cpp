#include "policy/datagram/datagram_policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <string>

#include "transport/fec/fec_counters.h"
#include "transport/fec/rpc_fec.h"
#include "policy/datagram/datagram_events.h"
#include "policy/datagram/datagram_relay.h"
#include "services/policy/policy_services.h"
#include "services/conductor/conductor_events.h"
#include "session/rpc/rpc_messages.h"
#include "services/session/client_device.h"
#include "services/session/session_services.h"
#include "proxy/flow/flow_snapshot.h"
#include "proxy/flow/concurrent_hash_table.h"
#include "core/heap.h"
#include "core/packet_queue.h"
#include "core/platform_core.h"
#include "eventlog/event_record.h"

namespace krv::policy {


namespace {

constexpr uint32_t kMaxAllocationTries = 16383;
constexpr uint32_t kParamTlvCount = 14;
constexpr uint32_t kTlvHeader = 4;
constexpr uint16_t kTlvHostName = 17;
constexpr uint16_t kTlvResolvedAddress = 18;

void releasePortBinding(DatagramPolicy& policy);

struct PolicyIdTraits {
  static uint32_t hash(const uint32_t& k) { return vpn::proxy::fnv1a32(&k, sizeof k); }
  static int compare(const uint32_t& a, const uint32_t& b) { return (a > b) - (a < b); }
  static bool equal(const uint32_t& a, const uint32_t& b) { return a == b; }
  static void onRemove(const uint32_t&, DatagramPolicy& policy) { releasePortBinding(policy); }
};

struct FlowKeyTraits {
  static uint32_t hash(const DatagramFlowKey& k) { return vpn::proxy::fnv1a32(&k, sizeof k); }
  static int compare(const DatagramFlowKey& a, const DatagramFlowKey& b) {
    return vpn::proxy::compareKeyBytes(&a, &b, sizeof a);
  }
  static bool equal(const DatagramFlowKey& a, const DatagramFlowKey& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
  static void onRemove(const DatagramFlowKey&, uint32_t&) {}
};

struct PortIdTraits {
  static uint32_t hash(const uint16_t& k) { return vpn::proxy::fnv1a32(&k, sizeof k); }
  static int compare(const uint16_t& a, const uint16_t& b) { return (a > b) - (a < b); }
  static bool equal(const uint16_t& a, const uint16_t& b) { return a == b; }
  static void onRemove(const uint16_t&, uint32_t&) {}
};

using PolicyTable = vpn::proxy::HashTable<uint32_t, DatagramPolicy, 128, PolicyIdTraits>;
using KeyTable = vpn::proxy::HashTable<DatagramFlowKey, uint32_t, 128, FlowKeyTraits>;
using PortTable = vpn::proxy::HashTable<uint16_t, uint32_t, 128, PortIdTraits>;
using PolicyEntry = PolicyTable::Entry;

struct DatagramPolicyModule {
  RtLock lock;
  PolicyTable policies;
  KeyTable keys;
  PortTable ports;
};

std::atomic<DatagramPolicyModule*> g_module{nullptr};
std::atomic<uint32_t> g_nextPolicyId{0};
std::atomic<uint16_t> g_nextPortId{0};
// The statistics records of the forward-error-correction flows; they outlive every flow.
RtaStatistics g_fecClientStats{};
RtaStatistics g_fecDeviceStats{};
RtaStatistics g_fecThirdStats{};

DatagramPolicyModule* module() { return g_module.load(std::memory_order_acquire); }

// The text form of an endpoint for the generic traces.
std::string endpointText(const SilSockAddress& a) {
  char text[64] = "-";
  const uint16_t family = silFamily(a);
  if (family == kSilFamilyIpv4 || family == kSilFamilyIpv6) {
    char address[48] = {};
    inet_ntop(family == kSilFamilyIpv4 ? AF_INET : AF_INET6,
              family == kSilFamilyIpv4 ? static_cast<const void*>(a.m_address.ipv4.addr_b)
                                       : static_cast<const void*>(a.m_address.ipv6.addr),
              address, sizeof address);
    std::snprintf(text, sizeof text, family == kSilFamilyIpv4 ? "%s:%u" : "[%s]:%u", address,
                  static_cast<unsigned>(ntohs(a.m_address.ipv4.port)));
  }
  return text;
}

// Category 172's generic trace of a request or cancel.
void traceGeneric(const char* what, uint32_t id, const DatagramPolicy& p, uint32_t type) {
  char facts[64];
  std::snprintf(facts, sizeof facts, "id %u type %u protocol %u", id, type, static_cast<unsigned>(p.protocol));
  krv::evt::reportIn(172, krv::conductorev::EV_GEN_FIVE, kEvtLevelTrace, what, facts, kStatusSuccess,
                     endpointText(p.local).c_str(), endpointText(p.remote).c_str());
}

bool realtimeWanted(const DatagramPolicy& p) { return p.params.fecEnableRtqor != 0; }

void releasePortBinding(DatagramPolicy& policy) {
  const uint32_t port = policy.params.fecToken;
  if (port != 0) {
    if (policy.deviceId != 0) rpcFecDestroyFlow(policy.deviceId, port);
    if (DatagramPolicyModule* m = module()) m->ports.remove(static_cast<uint16_t>(port));
  }
  policy.params.fecToken = 0;
  policy.deviceId = 0;
}

ServiceParameters fecParameters(const PolicyServiceParams& p) {
  ServiceParameters s{};
  s.isDefault = p.isDefault;
  s.addressObject = p.addressObject;
  s.UdpForceFlush = p.udpForceFlush;
  s.TcpForceFlush = p.tcpForceFlush;
  s.expiryTime = p.expiryTime;
  s.dscpEcn = p.dscpEcn;
  s.qosPriority = p.qosPriority;
  s.fecEnableRTQOR = p.fecEnableRtqor;
  s.fecMaxN = p.fecMaxN;
  s.fecMaxK = p.fecMaxK;
  s.fecToken = p.fecToken;
  s.fecParityCoalesceTimeOut = p.fecParityCoalesceTimeOut;
  s.fecReceiveTimeOut = p.fecReceiveTimeOut;
  s.fecEncoderBandwidthOptimization = p.fecEncoderBandwidthOptimization;
  s.fecDynamicEncodingRate = p.fecDynamicEncodingRate;
  return s;
}

// A decoded real-time datagram goes back through the relay's inbound path.
void deliverDecoded(void*, const FecDeliveryDescriptor* descriptor) {
  if (descriptor == nullptr || descriptor->message == nullptr) return;
  rpcDatagramReceiveDecoded(descriptor->message, descriptor->length);
}

bool isUnspecified(const SilSockAddress& a) {
  const uint16_t family = silFamily(a);
  if (family == kSilFamilyIpv4) return a.m_address.ipv4.addr == 0;
  if (family == kSilFamilyIpv6) {
    static const uint8_t zero[16] = {};
    return std::memcmp(a.m_address.ipv6.addr, zero, 16) == 0;
  }
  return true;
}

// Looks the remote address up in DNS snooping unless a name is known.
void resolveName(DatagramPolicy& p) {
  if (p.hostName[0] != 0 || isUnspecified(p.remote)) return;
  char name[256] = {};
  if (dnsSnoopGetName(&p.remote, name, sizeof name) == kStatusSuccess && name[0] != 0) {
    std::memcpy(p.hostName, name, sizeof p.hostName);
    p.hostName[sizeof p.hostName - 1] = 0;
    p.resolved = p.remote;
  } else {
    p.hostName[0] = 0;
    p.resolved = SilSockAddress{};
  }
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
int16_t get16s(const uint8_t* p) { return static_cast<int16_t>(p[0] | p[1] << 8); }

uint32_t hostNameLength(const DatagramPolicy& p) {
  return static_cast<uint32_t>(strnlen(p.hostName, sizeof p.hostName - 1));
}

Status sendCancel(uint32_t id) {
  uint8_t* payload = nullptr;
  RequestBlock* request =
      rpcAllocMessage(nullptr, &payload, 4, 0, 0, kRpcMsgCancelDatagramPolicy, 0, rpcNextSequence(), 0);
  if (request == nullptr || payload == nullptr) return kStatusNoMemory;
  put32(payload, id);
  if (rpcSendMessage(request, 0) != kStatusSuccess) {
    pktFreeChain(request);
    return kStatusNoMemory;
  }
  return kStatusSuccess;
}

// With the lock held: gives the key to the policy `id` (state unsent).
void promoteLocked(DatagramPolicyModule& m, const DatagramFlowKey& key, uint32_t id) {
  if (id == 0) return;
  PolicyEntry* w = m.policies.find(id);
  if (w == nullptr) return;
  if (w->value.state == kDatagramPolicyWaiting && m.keys.insert(key, id) == kStatusSuccess) {
    w->value.state = kDatagramPolicyUnsent;
  }
  m.policies.releaseEntry(w);
}

// With the lock held: answer 73 (or its stand-in at a restart) for a cancelling policy.
void finishCancelLocked(DatagramPolicyModule& m, PolicyEntry* e) {
  DatagramPolicy& p = e->value;
  const DatagramFlowKey key = datagramFlowKey(p.local, p.remote, p.protocol);
  const uint32_t id = p.id;
  m.keys.removeIf(key, [id](const KeyTable::Entry& k) { return k.value == id; });
  promoteLocked(m, key, p.waitingId);
  p.waitingId = 0;
  m.policies.removeEntry(e);
}

struct InstallRequest {
  RequestBlock block;
  DatagramPolicy record;
  uint8_t installNow;
};

void installNow(const DatagramPolicy& record, bool sendNow) {
  DatagramPolicyModule* m = module();
  if (m == nullptr) return;
  RtLockGuard guard(m->lock);
  DatagramPolicy fresh = record;
  fresh.state = kDatagramPolicyWaiting;
  fresh.deviceId = 0;
  fresh.waitingId = 0;
  PolicyEntry* held = nullptr;
  if (m->policies.insert(fresh.id, fresh, &held) != kStatusSuccess || held == nullptr) return;
  DatagramPolicy& p = held->value;
  const DatagramFlowKey key = datagramFlowKey(p.local, p.remote, p.protocol);
  if (KeyTable::Entry* k = m->keys.find(key)) {
    const uint32_t holderId = k->value;
    m->keys.releaseEntry(k);
    if (PolicyEntry* holder = m->policies.find(holderId)) {
      holder->value.waitingId = p.id;
      m->policies.releaseEntry(holder);
    }
    m->policies.releaseEntry(held);
    return;
  }
  if (m->keys.insert(key, p.id) != kStatusSuccess) {
    // No memory for the key: the policy cannot take part and goes again.
    m->policies.removeEntry(held);
    m->policies.releaseEntry(held);
    return;
  }
  p.state = kDatagramPolicyUnsent;
  if (sendNow) {
    if (realtimeWanted(p) && p.params.fecToken == 0) rpcqzBindDatagramPort(nullptr, &p);
    if (rpcqzSendDatagramPolicy(nullptr, &p) == kStatusSuccess) p.state = kDatagramPolicyRequested;
  }
  m->policies.releaseEntry(held);
}

Status installRoutine(void* context, Status status) {
  auto* request = static_cast<InstallRequest*>(context);
  if (status != kStatusCancelled) installNow(request->record, request->installNow != 0);
  heapFree(request);
  return kStatusSuccess;
}

struct CancelRequest {
  RequestBlock block;
  uint32_t policyId;
};

Status cancelRoutine(void* context, Status status) {
  auto* request = static_cast<CancelRequest*>(context);
  if (status != kStatusCancelled) rpcqzCancelDatagramPolicyNow(request->policyId);
  heapFree(request);
  return kStatusSuccess;
}

template <class T>
bool allocateFromCounter(std::atomic<T>& counter, T* out, bool (*inUse)(T)) {
  for (uint32_t tries = 0; tries < kMaxAllocationTries; ++tries) {
    T value = static_cast<T>(counter.fetch_add(1) + 1);
    if (value == 0) value = static_cast<T>(counter.fetch_add(1) + 1);
    if (value == 0) continue;
    if (!inUse(value)) {
      *out = value;
      return true;
    }
  }
  return false;
}

bool policyIdInUse(uint32_t id) {
  DatagramPolicyModule* m = module();
  if (m == nullptr) return false;
  PolicyEntry* e = m->policies.find(id);
  if (e) m->policies.releaseEntry(e);
  return e != nullptr;
}

bool portIdInUse(uint16_t id) {
  DatagramPolicyModule* m = module();
  if (m == nullptr) return false;
  PortTable::Entry* e = m->ports.find(id);
  if (e) m->ports.releaseEntry(e);
  return e != nullptr;
}

void fillDescription(const DatagramPolicy& p, vpn::proxy::FlowSnapshotDatagram* out) {
  out->s_isValid = 1;
  auto& r = out->s_rpc;
  r.s_datagramPolicyId = p.id;
  r.s_policyType = p.type;
  r.s_isAcked = p.state == kDatagramPolicyAccepted ? 1 : 0;
  r.s_isMicrosoftDns = p.isMicrosoftDns;
  r.s_localAddr = p.local;
  r.s_remoteAddr = p.remote;
  r.s_firstRemoteDnsAddr = p.resolved;
  std::memcpy(r.s_firstRemoteDnsName, p.hostName, sizeof r.s_firstRemoteDnsName);
  r.s_firstRemoteDnsName[sizeof r.s_firstRemoteDnsName - 1] = 0;
  auto& s = r.s_serviceParameters;
  s = vpn::proxy::FlowSnapshotServiceParameters{};
  s.addressObject = p.params.addressObject;
  s.expiryTime = p.params.expiryTime;
  s.dscpEcn = p.params.dscpEcn;
  s.fecDynamicEncodingRate = p.params.fecDynamicEncodingRate;
  s.fecMaxK = p.params.fecMaxK;
  s.fecMaxN = p.params.fecMaxN;
  s.fecParityCoalesceTimeOut = p.params.fecParityCoalesceTimeOut;
  s.fecReceiveTimeOut = p.params.fecReceiveTimeOut;
  s.fecToken = p.params.fecToken;
  s.qosPriority = p.params.qosPriority;
  s.fecEnableRTQOR = static_cast<uint8_t>(p.params.fecEnableRtqor);
  s.fecEncoderBandwidthOptimization = static_cast<uint8_t>(p.params.fecEncoderBandwidthOptimization);
  s.isDefault = p.params.isDefault;
  s.TcpForceFlush = static_cast<uint8_t>(p.params.tcpForceFlush);
  s.UdpForceFlush = static_cast<uint8_t>(p.params.udpForceFlush);
}

struct DescribeWork {
  RequestBlock block;
  SilSockAddress local;
  SilSockAddress remote;
  uint8_t protocol;
  vpn::proxy::FlowSnapshotDatagram* out;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

void describeHere(const SilSockAddress& local, const SilSockAddress& remote, uint8_t protocol,
                  vpn::proxy::FlowSnapshotDatagram* out) {
  DatagramPolicyModule* m = module();
  if (m == nullptr || out == nullptr) return;
  RtLockGuard guard(m->lock);
  DatagramPolicyHandle* handle = nullptr;
  if (!datagramPolicyLookup(datagramFlowKey(local, remote, protocol), &handle)) return;
  fillDescription(*datagramPolicyOf(handle), out);
  datagramPolicyRelease(handle);
}

Status describeRoutine(void* context, Status status) {
  auto* work = static_cast<DescribeWork*>(context);
  if (status != kStatusCancelled) describeHere(work->local, work->remote, work->protocol, work->out);
  std::lock_guard<std::mutex> g(work->mu);
  work->done = true;
  work->cv.notify_all();
  return kStatusSuccess;
}

}  // namespace

struct DatagramPolicyHandle {};

DatagramFlowKey datagramFlowKey(const SilSockAddress& local, const SilSockAddress& remote, uint8_t protocol) {
  DatagramFlowKey key{};
  key.family = silFamily(local);
  if (silIsIpFamily(key.family)) key.localPort = local.m_address.ipv4.port;
  key.protocol = protocol;
  if (protocol == 6) {
    const uint16_t family = silFamily(remote);
    if (family == kSilFamilyIpv4) {
      std::memcpy(key.remote, &remote.m_address.ipv4, sizeof remote.m_address.ipv4);
    } else {
      std::memcpy(key.remote, remote.m_address.raw, sizeof key.remote);
    }
  }
  return key;
}

Status datagramPolicyStart() {
  if (module() != nullptr) return kStatusSuccess;
  auto* m = new (std::nothrow) DatagramPolicyModule();
  if (m == nullptr) return kStatusNoMemory;
  palLockInit(&m->lock);
  DatagramPolicyModule* expected = nullptr;
  if (!g_module.compare_exchange_strong(expected, m)) delete m;
  return kStatusSuccess;
}

void datagramPolicyStop() {
  DatagramPolicyModule* m = module();
  if (m == nullptr) return;
  m->policies.clear();  // releases the port bindings while the port table exists
  m->keys.clear();
  m->ports.clear();
  g_module.store(nullptr, std::memory_order_release);
  delete m;
  g_nextPolicyId = 0;
  g_nextPortId = 0;
}

Status rpcqzAddDatagramPolicyRequest(uint32_t appId, const SilSockAddress* local, const SilSockAddress* remote,
                                     uint8_t protocol, uint32_t allow, uint32_t defer, PolicyServiceParams* params,
                                     uint8_t isMicrosoftDns, uint32_t* policyId, RequestBlock** request) {
  if (request) *request = nullptr;
  if (local == nullptr || remote == nullptr || params == nullptr) return kStatusInvalidArg;
  const uint16_t family = silFamily(*local);
  if (!silIsIpFamily(family) || silFamily(*remote) != family) return kStatusInvalidArg;
  uint32_t id = 0;
  if (!allocateFromCounter<uint32_t>(g_nextPolicyId, &id, policyIdInUse)) return kStatusFail;
  params->fecToken = 0;
  auto* r = static_cast<InstallRequest*>(heapAlloc(fastHeap(), sizeof(InstallRequest), 0));
  if (r == nullptr) return kStatusNoMemory;
  std::memset(r, 0, sizeof *r);
  r->block.requestCode = kRpcRequestCallRoutine;
  r->block.completion = installRoutine;
  r->block.completionContext = r;
  DatagramPolicy& p = r->record;
  p.id = id;
  p.type = allow == 1 ? RPC_QZ_DATAGRAM_POLICY_TYPE_ALLOW : RPC_QZ_DATAGRAM_POLICY_TYPE_BLOCK_ALL;
  p.appId = appId;
  p.protocol = protocol;
  p.local = *local;
  p.remote = *remote;
  p.params = *params;
  if (allow == 0) p.params.fecEnableRtqor = 0;
  p.isMicrosoftDns = isMicrosoftDns;
  r->installNow = defer == 0 ? 1 : 0;
  resolveName(p);
  traceGeneric("rpcqzAddDatagramPolicyRequest", id, p, p.type);
  if (policyId) *policyId = id;
  if (request) {
    *request = &r->block;
  } else {
    heapFree(r);
  }
  return kStatusSuccess;
}

Status rpcqzPostDatagramPolicyRequest(uint32_t appId, const SilSockAddress* local, const SilSockAddress* remote,
                                      uint8_t protocol, uint32_t allow, uint32_t defer, PolicyServiceParams* params,
                                      uint8_t isMicrosoftDns, uint32_t* policyId) {
  uint32_t id = 0;
  RequestBlock* request = nullptr;
  const Status st = rpcqzAddDatagramPolicyRequest(appId, local, remote, protocol, allow, defer, params, isMicrosoftDns,
                                                  &id, &request);
  if (st != kStatusSuccess) return st;
  if (rpcQueueRequest(request, 0) != kStatusSuccess) {
    heapFree(request);
    return kStatusFail;
  }
  if (policyId) *policyId = id;
  return kStatusSuccess;
}

Status rpcqzAddDatagramPolicyNow(uint32_t appId, const SilSockAddress* local, const SilSockAddress* remote,
                                 uint8_t protocol, uint32_t allow, uint32_t defer, PolicyServiceParams* params,
                                 uint8_t isMicrosoftDns, uint32_t* policyId) {
  RequestBlock* request = nullptr;
  const Status st = rpcqzAddDatagramPolicyRequest(appId, local, remote, protocol, allow, defer, params, isMicrosoftDns,
                                                  policyId, &request);
  if (st != kStatusSuccess) return st;
  pktComplete(request, kStatusSuccess);
  return kStatusSuccess;
}

Status rpcqzCancelDatagramPolicy(uint32_t policyId) {
  auto* r = static_cast<CancelRequest*>(heapAlloc(fastHeap(), sizeof(CancelRequest), 0));
  if (r == nullptr) return kStatusNoMemory;
  std::memset(r, 0, sizeof *r);
  r->block.requestCode = kRpcRequestCallRoutine;
  r->block.completion = cancelRoutine;
  r->block.completionContext = r;
  r->policyId = policyId;
  if (rpcQueueRequest(&r->block, 0) != kStatusSuccess) {
    heapFree(r);
    return kStatusFail;
  }
  return kStatusSuccess;
}

void rpcqzCancelDatagramPolicyNow(uint32_t policyId) {
  DatagramPolicyModule* m = module();
  if (m == nullptr) return;
  RtLockGuard guard(m->lock);
  PolicyEntry* e = m->policies.find(policyId);
  if (e == nullptr) return;
  DatagramPolicy& p = e->value;
  traceGeneric("rpcqzProcessCancelDatagramPolicy", policyId, p, p.type);
  const DatagramFlowKey key = datagramFlowKey(p.local, p.remote, p.protocol);
  switch (p.state) {
    case kDatagramPolicyRequested:
    case kDatagramPolicyAccepted:
    case kDatagramPolicyCancelling:
      sendCancel(policyId);  // a failed send is not retried; 73 never comes
      p.state = kDatagramPolicyCancelling;
      break;
    case kDatagramPolicyUnsent:
      m->keys.removeIf(key, [policyId](const KeyTable::Entry& k) { return k.value == policyId; });
      p.state = kDatagramPolicyWaiting;
      promoteLocked(*m, key, p.waitingId);
      p.waitingId = 0;
      m->policies.removeEntry(e);
      break;
    default:
      if (KeyTable::Entry* k = m->keys.find(key)) {
        const uint32_t holderId = k->value;
        m->keys.releaseEntry(k);
        if (PolicyEntry* holder = m->policies.find(holderId)) {
          if (holder->value.waitingId == policyId) holder->value.waitingId = 0;
          m->policies.releaseEntry(holder);
        }
      }
      m->policies.removeEntry(e);
      break;
  }
  m->policies.releaseEntry(e);
}

Status rpcqzClearDatagramPolicies() {
  DatagramPolicyModule* m = module();
  if (m == nullptr) return kStatusSuccess;
  RtLockGuard guard(m->lock);
  g_nextPortId = 0;
  m->policies.forEach([m](PolicyEntry& e) {
    DatagramPolicy& p = e.value;
    switch (p.state) {
      case kDatagramPolicyUnsent:
      case kDatagramPolicyRequested:
      case kDatagramPolicyAccepted:
        releasePortBinding(p);
        p.state = kDatagramPolicyUnsent;
        break;
      case kDatagramPolicyCancelling:
        finishCancelLocked(*m, &e);
        break;
      default:
        break;
    }
    return true;
  });
  return kStatusSuccess;
}

void rpcqzBindDatagramPort(ClientDevice* device, DatagramPolicy* policy) {
  DatagramPolicyModule* m = module();
  if (m == nullptr || policy == nullptr) return;
  if (device == nullptr) device = clientCurrentDevice();
  uint16_t port = 0;
  if (!allocateFromCounter<uint16_t>(g_nextPortId, &port, portIdInUse) ||
      m->ports.insert(port, policy->id) != kStatusSuccess) {
    policy->params.fecEnableRtqor = 0;
    policy->params.fecToken = 0;
    return;
  }
  policy->params.fecToken = port;
  const ServiceParameters parameters = fecParameters(policy->params);
  const uint32_t connection = device ? device->connectionHandle : 0;
  if (rpcFecCreateFlow(policy->id, connection, policy->id, &parameters, deliverDecoded, &g_fecClientStats,
                       &g_fecDeviceStats, &g_fecThirdStats) != kStatusSuccess) {
    m->ports.remove(port);
    policy->params.fecToken = 0;
    policy->params.fecEnableRtqor = 0;
    return;
  }
  policy->deviceId = connection;
}

uint32_t datagramEndpointSize(uint16_t family) { return family == kSilFamilyIpv6 ? 24 : 12; }

uint32_t datagramWriteEndpoint(uint8_t* out, uint16_t expectedFamily, const SilSockAddress& endpoint) {
  const uint32_t size = datagramEndpointSize(expectedFamily);
  std::memset(out, 0, size);
  put16(out, static_cast<uint16_t>(size));
  if (silFamily(endpoint) != expectedFamily) return size;
  put16(out + 2, expectedFamily);
  if (expectedFamily == kSilFamilyIpv6) {
    std::memcpy(out + 4, endpoint.m_address.ipv6.addr, 16);
    std::memcpy(out + 20, &endpoint.m_address.ipv6.port, 2);
  } else {
    std::memcpy(out + 4, endpoint.m_address.ipv4.addr_b, 4);
    std::memcpy(out + 8, &endpoint.m_address.ipv4.port, 2);
  }
  return size;
}

uint32_t datagramPolicyMessageSize(const DatagramPolicy& p) {
  const uint16_t family = silFamily(p.local);
  uint32_t size = 16 + 2 * datagramEndpointSize(family) + kParamTlvCount * (kTlvHeader + 4);
  const uint32_t name = hostNameLength(p);
  if (name != 0) size += kTlvHeader + name + 1 + kTlvHeader + datagramEndpointSize(family);
  return size;
}

void datagramPolicyWriteMessage(const DatagramPolicy& p, uint8_t* out) {
  const uint16_t family = silFamily(p.local);
  std::memset(out, 0, 16);
  put16(out, family);
  out[2] = p.protocol;
  put16(out + 4, static_cast<uint16_t>(p.type));
  put32(out + 8, p.id);
  put32(out + 12, p.appId);
  uint8_t* at = out + 16;
  at += datagramWriteEndpoint(at, family, p.local);
  SilSockAddress remote = p.remote;
  if (ztnaModeEnabled() && silFamily(remote) == kSilFamilyIpv4) {
    uint32_t address = remote.m_address.ipv4.addr;
    if (vpnAddressMapLookup(&address)) remote.m_address.ipv4.addr = address;
  }
  at += datagramWriteEndpoint(at, family, remote);
  const PolicyServiceParams& s = p.params;
  const std::pair<uint16_t, uint32_t> fields[kParamTlvCount] = {
      {1, s.addressObject}, {2, s.udpForceFlush},  {13, s.tcpForceFlush}, {3, s.expiryTime},
      {4, s.dscpEcn},       {5, s.qosPriority},    {6, s.fecEnableRtqor}, {7, s.fecMaxN},
      {8, s.fecMaxK},       {9, s.fecToken},       {10, s.fecParityCoalesceTimeOut},
      {11, s.fecReceiveTimeOut}, {12, s.fecEncoderBandwidthOptimization}, {16, s.fecDynamicEncodingRate}};
  for (const auto& [id, value] : fields) {
    put16(at, id);
    put16(at + 2, 4);
    put32(at + 4, value);
    at += 8;
  }
  const uint32_t name = hostNameLength(p);
  if (name != 0) {
    put16(at, kTlvHostName);
    put16(at + 2, static_cast<uint16_t>(name + 1));
    std::memcpy(at + 4, p.hostName, name);
    at[4 + name] = 0;
    at += kTlvHeader + name + 1;
    put16(at, kTlvResolvedAddress);
    put16(at + 2, static_cast<uint16_t>(datagramEndpointSize(family)));
    datagramWriteEndpoint(at + 4, family, p.resolved);
  }
}

Status rpcqzSendDatagramPolicy(ClientDevice* device, DatagramPolicy* policy) {
  if (policy == nullptr) return kStatusInvalidArg;
  const uint32_t size = datagramPolicyMessageSize(*policy);
  const uint16_t sequence = rpcNextSequence();
  uint8_t* payload = nullptr;
  RequestBlock* request =
      rpcAllocMessage(device, &payload, size, 0, 0, kRpcMsgAddDatagramPolicy, 0, sequence, 0);
  if (request == nullptr || payload == nullptr) return kStatusNoMemory;
  datagramPolicyWriteMessage(*policy, payload);
  if (hostNameLength(*policy) != 0) {
    krv::evt::report(EV_QZ_CLIENT_ADDRESS_TO_NAME_MAP, kEvtLevelDebug, static_cast<uint32_t>(sequence),
                     policy->resolved, policy->hostName);
  }
  if (rpcSendMessage(request, 0) != kStatusSuccess) {
    pktFreeChain(request);
    return kStatusNoMemory;
  }
  return kStatusSuccess;
}

Status datagramPolicyAnnounce(ClientDevice* device, DatagramPolicy* policy) {
  if (policy == nullptr) return kStatusInvalidArg;
  if (realtimeWanted(*policy) && policy->params.fecToken == 0) rpcqzBindDatagramPort(device, policy);
  resolveName(*policy);
  const Status st = rpcqzSendDatagramPolicy(device, policy);
  if (st == kStatusSuccess) policy->state = kDatagramPolicyRequested;
  return st;
}

Status rpcqzHandlePolicyReplyPayload(const uint8_t* payload, uint32_t length) {
  if (payload == nullptr || length < 8) return kStatusFail;
  const uint32_t id = get32(payload);
  const int16_t status = get16s(payload + 4);
  const int16_t realtime = get16s(payload + 6);
  DatagramPolicyModule* m = module();
  if (m == nullptr) return kStatusSuccess;
  RtLockGuard guard(m->lock);
  PolicyEntry* e = m->policies.find(id);
  if (e == nullptr) return kStatusSuccess;
  DatagramPolicy& p = e->value;
  if (p.state == kDatagramPolicyRequested && status >= 0) {
    p.state = kDatagramPolicyAccepted;
    if (realtimeWanted(p)) {
      if (realtime < 0) {
        releasePortBinding(p);
      } else if (p.params.fecToken != 0 && p.deviceId != 0) {
        rpcFecReleasePending(p.deviceId, p.params.fecToken);
      }
    }
  }
  m->policies.releaseEntry(e);
  return kStatusSuccess;
}

Status rpcqzHandleCancelReplyPayload(const uint8_t* payload, uint32_t length) {
  if (payload == nullptr || length < 6) return kStatusFail;
  const uint32_t id = get32(payload);
  DatagramPolicyModule* m = module();
  if (m == nullptr) return kStatusSuccess;
  RtLockGuard guard(m->lock);
  PolicyEntry* e = m->policies.find(id);
  if (e == nullptr) return kStatusSuccess;
  if (e->value.state == kDatagramPolicyCancelling) finishCancelLocked(*m, e);
  m->policies.releaseEntry(e);
  return kStatusSuccess;
}

namespace {
Status handlerPayload(RpcHandlerContext* context, Status (*handle)(const uint8_t*, uint32_t)) {
  if (context == nullptr || context->header == nullptr || context->length < kRpcHeaderSize) return kStatusFail;
  const RpcMessageHeader h = rpcReadHeader(context->header);
  const uint32_t length = std::min<uint32_t>(h.length, context->length - kRpcHeaderSize);
  return handle(context->header + kRpcHeaderSize, length);
}
}  // namespace

Status rpcqzHandlePolicyReply(ClientDevice*, RpcHandlerContext* context) {
  return handlerPayload(context, rpcqzHandlePolicyReplyPayload);
}

Status rpcqzHandleCancelReply(ClientDevice*, RpcHandlerContext* context) {
  return handlerPayload(context, rpcqzHandleCancelReplyPayload);
}

void datagramPolicyRegisterHandlers() {
  rpcSetClientHandler(kRpcMsgAddDatagramPolicyReply, RpcMessageHandlerEntry{rpcqzHandlePolicyReply, nullptr});
  rpcSetClientHandler(kRpcMsgCancelDatagramPolicyReply, RpcMessageHandlerEntry{rpcqzHandleCancelReply, nullptr});
}

DatagramPolicyLockGuard::DatagramPolicyLockGuard() : held_(false) {
  if (DatagramPolicyModule* m = module()) {
    palLockAcquire(&m->lock);
    held_ = true;
  }
}

DatagramPolicyLockGuard::~DatagramPolicyLockGuard() {
  if (held_) {
    if (DatagramPolicyModule* m = module()) palLockRelease(&m->lock);
  }
}

bool datagramPolicyLookup(const DatagramFlowKey& key, DatagramPolicyHandle** handle) {
  *handle = nullptr;
  DatagramPolicyModule* m = module();
  if (m == nullptr) return false;
  KeyTable::Entry* k = m->keys.find(key);
  if (k == nullptr) return false;
  const uint32_t id = k->value;
  m->keys.releaseEntry(k);
  PolicyEntry* e = m->policies.find(id);
  if (e == nullptr) return false;
  *handle = reinterpret_cast<DatagramPolicyHandle*>(e);
  return true;
}

DatagramPolicy* datagramPolicyOf(DatagramPolicyHandle* handle) {
  return handle ? &reinterpret_cast<PolicyEntry*>(handle)->value : nullptr;
}

void datagramPolicyRelease(DatagramPolicyHandle* handle) {
  DatagramPolicyModule* m = module();
  if (m != nullptr && handle != nullptr) m->policies.releaseEntry(reinterpret_cast<PolicyEntry*>(handle));
}

Status datagramPolicyDescribe(const SilSockAddress& local, const SilSockAddress& remote, uint8_t protocol,
                              vpn::proxy::FlowSnapshotDatagram* out) {
  if (!rpcThreadRegistered() || rpcIsCurrentThread()) {
    describeHere(local, remote, protocol, out);
    return kStatusSuccess;
  }
  auto* work = new (std::nothrow) DescribeWork();
  if (work == nullptr) return kStatusNoMemory;
  work->block.requestCode = kRpcRequestCallRoutine;
  work->block.completion = describeRoutine;
  work->block.completionContext = work;
  work->local = local;
  work->remote = remote;
  work->protocol = protocol;
  work->out = out;
  if (rpcQueueRequest(&work->block, 0) != kStatusSuccess) {
    delete work;
    return kStatusNoMemory;
  }
  {
    std::unique_lock<std::mutex> g(work->mu);
    work->cv.wait(g, [work] { return work->done; });
  }
  delete work;
  return kStatusSuccess;
}

DatagramPolicyCounts datagramPolicyCounts() {
  DatagramPolicyModule* m = module();
  if (m == nullptr) return {};
  return {m->policies.count(), m->keys.count(), m->ports.count()};
}

bool datagramPolicyCopy(uint32_t policyId, DatagramPolicy* out) {
  DatagramPolicyModule* m = module();
  if (m == nullptr) return false;
  RtLockGuard guard(m->lock);
  PolicyEntry* e = m->policies.find(policyId);
  if (e == nullptr) return false;
  *out = e->value;
  m->policies.releaseEntry(e);
  return true;
}

void datagramPolicySetCounters(uint32_t lastPolicyId, uint16_t lastPortId) {
  g_nextPolicyId = lastPolicyId;
  g_nextPortId = lastPortId;
}

uint32_t datagramPolicyAllocateId() {
  uint32_t id = 0;
  return allocateFromCounter<uint32_t>(g_nextPolicyId, &id, policyIdInUse) ? id : 0;
}

uint16_t datagramPolicyAllocatePortId() {
  uint16_t id = 0;
  return allocateFromCounter<uint16_t>(g_nextPortId, &id, portIdInUse) ? id : 0;
}

Status datagramPolicyReservePortId(uint16_t portId) {
  DatagramPolicyModule* m = module();
  return m ? m->ports.insert(portId, 0) : kStatusFail;
}

Status datagramPolicyReserveId(uint32_t policyId) {
  DatagramPolicyModule* m = module();
  if (m == nullptr) return kStatusFail;
  DatagramPolicy p{};
  p.id = policyId;
  return m->policies.insert(policyId, p);
}

}  // namespace krv::policy
