// One IP flow that the packet bridge took out of the tunnel's packet stream:
// its key, owner and application, the verdict the policy engine last gave,
// the proxy type that follows from it (how the flow is carried), the
// contexts of the proxies that carry it, its byte counters and the state of
// its diagnostic events.
//
// Entries are owned by shared pointers: the flow table holds one, every
// look-up hands out another. Every field that changes after construction is
// guarded by the entry's own lock (not recursive), except the flags changed
// by compare-and-swap (closed, the removal mark, the event flags). Rules: the
// policy engine is called without the flow lock; a context's close always
// runs after the lock is released; the diagnostics manager's create and post
// operations run with the flow lock held and must never call back into a
// flow, and the manager is told to flush only after the lock is released.
//
// A flow is ended in this order: releaseContexts, markRemoved, and only when
// that returned true FlowTable::removeFlow.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "services/policy/policy_services.h"
#include "net/packet/flow_key.h"
#include "core/platform_core.h"

namespace diags {
struct FlowEventRecord;
}

namespace vpn::proxy {

class FlowEntry;
struct FlowSnapshot;

// How a flow is carried.
enum ProxyType : uint32_t {
  RpcProxy = 0,          // to the server as RPC requests
  LocalProxy = 1,        // ended here and re-originated from a local socket
  UndefinedProxy = 2,    // no decision yet
  PassThroughProxy = 3,  // named only
  DiscardProxy = 4,      // the flow's packets are dropped
};
const char* proxyTypeName(uint32_t type);  // "UnknownProxy" outside 0-4
const char* policyResultName(uint32_t result);  // "POLICY_RESULT_UNKNOWN" above 8

enum FlowEventKind : uint32_t { FlowEventOpen = 0, FlowEventStatus = 1, FlowEventClose = 2, FlowEventBlock = 3 };
const char* flowEventKindName(uint32_t kind);
// The protocol name of a key ("Tcp", "Udp", ...).
const char* flowProtocolName(const FlowKey& key);

// Flow-context kinds: which concrete class a context is.
constexpr uint32_t kDefaultFlowContextKind = 0;
constexpr uint32_t kLocalIcmpContextKind = 1;
constexpr uint32_t kLocalTcpContextKind = 2;
constexpr uint32_t kLocalUdpContextKind = 3;
constexpr uint32_t kRpcTcpFlowContextKind = 4;
constexpr uint32_t kTcpFlowContextKind = 5;

// The per-flow state that a proxy attaches to a flow.
class FlowContext {
 public:
  explicit FlowContext(uint32_t kind) : contextKind(kind) {}
  virtual ~FlowContext() = default;
  FlowContext(const FlowContext&) = delete;
  FlowContext& operator=(const FlowContext&) = delete;

  // True when the flow may be purged.
  virtual bool isIdle(FlowEntry& flow) = 0;
  // The flow is closed or this context is being replaced; called without the
  // flow lock held.
  virtual void close(FlowEntry& flow) = 0;
  // Adds this context's part to a flow snapshot.
  virtual void fillSnapshot(FlowEntry& flow, FlowSnapshot& snapshot) {
    (void)flow, (void)snapshot;
  }

  const uint32_t contextKind;
};

// The context of a flow no proxy carries yet: idle by the flow's own idle test.
class DefaultFlowContext : public FlowContext {
 public:
  DefaultFlowContext() : FlowContext(kDefaultFlowContextKind) {}
  bool isIdle(FlowEntry& flow) override;
  void close(FlowEntry&) override {}
};

// Idle timeout and purge interval for a table of n flows: the row with
// low < n < high, or 60000 / 30000 ms when no row matches.
uint32_t flowIdleTimeoutMs(uint32_t flowCount);
uint32_t purgeInterval(uint32_t flowCount);

// The engine's millisecond tick (monotonic) of flow times.
int64_t flowTick();

// Class of a policy result: 0 UNDEFINED, 1 ALLOW and ALLOW_N_PASSTHRU,
// 2 PASSTHRU, 3 BLOCKED and KILL, 4 every other value.
uint32_t resultClass(uint32_t result);

// The proxy type after the cached result `cached` of a flow of proxy type
// `current` turns into `next`, and whether the flow is to be killed (a live
// TCP connection that may no longer be carried). A cached class-4 result
// counts as class 0; a new class-4 result keeps the current type.
ProxyType proxyTypeFor(uint8_t protocol, uint32_t cached, uint32_t next, ProxyType current, bool* kill);

// The unknown owner (pid 2) looked up in the application table, and the
// process registered in the inventory when it is missing; the pid to record.
uint64_t ensureFlowAppInInventory(uint64_t pid, const SilSockAddress& local, const SilSockAddress& remote,
                                  uint8_t protocol);

// Sends the flow-end notice of a flow that sent datagrams (installed by the
// RPC proxy's packet path; while none is installed no notice is sent).
using DatagramFlowEndSender = void (*)(uint32_t flowId, uint16_t connectorGroupIndex, const SilSockAddress& local,
                                       const SilSockAddress& remote);
void setDatagramFlowEndSender(DatagramFlowEndSender sender);

// The remote host name of a flow from the name cache.
struct FlowRemoteName {
  std::string hostName;  // empty: none
  SilAddress address{};  // the address the name was recorded for
  uint16_t attribute16 = 0;
  uint8_t attribute8 = 0;
};

class FlowEntry {
 public:
  // flowId 0 takes the next id of the process-wide flow counter.
  FlowEntry(const FlowKey& key, uint64_t pid, uint8_t isPassive, uint64_t osContext, uint32_t flowId);
  virtual ~FlowEntry();
  FlowEntry(const FlowEntry&) = delete;
  FlowEntry& operator=(const FlowEntry&) = delete;

  // --- owner and application ---
  // Records the owner and its application: 0; 0x80000006 for pid 0;
  // 0x80000009 when the inventory has no record of the process; 0x80000008
  // when the flow already has another owner, or this one with its
  // application recorded.
  Status setApp(uint64_t pid);
  // Resolves an unknown owner (pid 2); true when one was recorded.
  bool updateApp();

  // --- contexts ---
  std::shared_ptr<FlowContext> getContext(ProxyType type);
  // Replaces the proxy-type context while the flow is open, of that type and
  // holding `expected`; the replaced context gets close. True when replaced.
  bool setContext(ProxyType type, const std::shared_ptr<FlowContext>& expected, std::shared_ptr<FlowContext> context);
  std::shared_ptr<FlowContext> getTcpContext();
  // Replaces the TCP context of an open TCP flow; the previous one gets
  // close. True when there was a previous one.
  bool setTcpContext(std::shared_ptr<FlowContext> context);
  // Marks the flow closed; the first call closes the TCP context and then the
  // proxy-type context. The contexts stay attached.
  void releaseContexts();
  bool isClosed() const { return closed.load() != 0; }
  bool isIdle();
  // True only for the first caller.
  bool markRemoved();
  bool isBlockReported() const { return blockReported.load() != 0; }
  // Connector-group index of the verdict's group (getConnectorGroupIndex).
  Status connectorGroup(uint16_t* index);

  // --- packets and diagnostic events ---
  void addBytesSent(uint64_t bytes);
  void addBytesReceived(uint64_t bytes);
  // Counts one packet of `bytes` in one direction; with takeLock false the
  // caller holds the flow lock.
  void countBytes(uint64_t bytes, bool sent, bool takeLock);
  void resetEvents();
  // Zeroes and fills one snapshot record (the header, the policy's datagram
  // part, then the contexts' parts).
  void fillSnapshot(FlowSnapshot& snapshot);

  // The flow lock. Held only for short field updates; see the rules above.
  void lock();
  void unlock();

  // --- fields (see the rules above) ---
  const uint64_t tlsProbeLimit = 2048;
  const FlowKey key;
  const FlowRemoteName remoteName;
  const uint8_t isPassive;
  const int64_t startTick;
  uint32_t spewId = 0;
  const uint32_t flowId;
  std::atomic<uint8_t> inTable{0};  // set by the flow table; only such entries report their close
  uint8_t isTls = 0;
  std::atomic<uint8_t> hidden{0};   // bit 0: no diagnostic events, not enumerated
  uint8_t icmpType = 0xFF;
  uint8_t icmpCode = 0;
  uint16_t tcpStats[3] = {};
  uint32_t egressIfIndex = 0;
  std::atomic<uint32_t> proxyType{UndefinedProxy};  // written under the lock by updateFlowState only
  FlowVerdict verdict{};
  ReputationSnapshot remoteHostInfo{};
  PolicyVerdict routeVerdict{};
  const uint64_t osContext;
  std::atomic<uint32_t> closed{0};
  std::atomic<uint8_t> removeMark{0};
  std::shared_ptr<FlowContext> context;
  std::shared_ptr<FlowContext> tcpContext;
  uint64_t pid;
  uint8_t appKey[16] = {};
  std::u16string appName;
  uint32_t appAttributes[2] = {};
  uint32_t datagramPolicyPresent = 0;
  uint32_t datagramPolicyId = 0;
  std::atomic<uint32_t> datagramsSent{0};
  uint64_t bytesSent = 0;
  uint64_t bytesReceived = 0;
  uint64_t packetsSent = 0;
  uint64_t packetsReceived = 0;
  uint64_t discardedSent = 0;
  uint64_t discardedReceived = 0;
  int64_t lastUsedTick;
  std::atomic<uint32_t> eventOpen{0};
  std::atomic<uint32_t> blockReported{0};
  int64_t lastEventTick;
  uint32_t openProxyType = UndefinedProxy;
  uint32_t openEgressIfIndex = 0;
  FlowVerdict openVerdict{};
  ReputationSnapshot openHostInfo{};
  PolicyVerdict openRouteVerdict{};
  uint64_t eventBytesSent = 0;
  uint64_t eventBytesReceived = 0;
  uint64_t eventTotalSent = 0;
  uint64_t eventTotalReceived = 0;

 private:
  RtLock lock_;
};

// Holds a flow's lock for a scope.
class FlowLockGuard {
 public:
  explicit FlowLockGuard(FlowEntry& flow) : flow_(flow) { flow_.lock(); }
  ~FlowLockGuard() { flow_.unlock(); }
  FlowLockGuard(const FlowLockGuard&) = delete;
  FlowLockGuard& operator=(const FlowLockGuard&) = delete;

 private:
  FlowEntry& flow_;
};

// Continues the process-wide flow-id counter after `last` (tests of the wrap).
void flowIdCounterRestartAfter(uint32_t last);

// How many flow locks the calling thread holds (for checks of the lock rules).
uint32_t flowLocksHeldByThisThread();

// Idle when no packet was counted for the idle timeout of the current table
// size (10 s at most for UDP to port 53, 5353 or 5355).
bool flowIsIdle(FlowEntry& flow);

// --- verdicts ---
// The kill flag of a change of the cached result to `next`; `type` holds the
// current proxy type and receives the new one. The caller holds the lock.
bool proxyTypeTransition(FlowEntry& flow, ProxyType& type, uint32_t next);
// Applies a new verdict: caches it and, when its result changes the proxy
// type, posts the Close and Block events, replaces the proxy-type context and
// kills the flow when the table says so.
void updateFlowState(FlowEntry& flow, const FlowVerdict& verdict, const char* caller, const char* blockHostName);
// Asks the policy engine for the flow's verdict and applies it.
FlowVerdict refreshPolicyCache(FlowEntry& flow);
// The cached verdict, or a new one when it is undefined, provisional or the
// owner changed.
FlowVerdict flowRefreshPolicy(FlowEntry& flow);

// --- diagnostic events and traces ---
// Looks the remote name's host information up in the name cache when the
// flow has none yet.
void refreshRemoteHostInfo(FlowEntry& flow);
// Tells the diagnostics manager to hand the queued flow events on (never with
// a flow lock held).
void flushFlowEvents();
bool shouldOpenFlowEvents(FlowEntry& flow, bool lockProxyType);
// With the flow lock held: a filled event record (null when the manager made
// none; the flow's event state is updated either way).
diags::FlowEventRecord* createFlowEvent(FlowEntry& flow, uint32_t kind, int64_t now, const char* blockHostName);
void postFlowEvent(FlowEntry& flow, diags::FlowEventRecord* record, const char* caller);
void diagsPostStatus(FlowEntry& flow);
void diagsPostClose(FlowEntry& flow);
void flowTrace(FlowEntry& flow, const char* caller, uint32_t level);
// Written with or without the flow lock held.
void flowStateTrace(FlowEntry& flow, const char* text);
void flowDebugPrint(FlowEntry& flow, const char* caller);
void flowCloseTrace(FlowEntry& flow);
// (now - start) / 1000 rounded to the nearest second, halves to even.
uint64_t flowDurationSeconds(int64_t startTick, int64_t now);

}  // namespace vpn::proxy
