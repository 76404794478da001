// The flow table: the process-wide registry of every flow entry.
//
// Two bucketed tables of 4096 buckets hold the entries by normalised key (the
// IPv6 scope ids cleared): TCP flows in one, every other flow (DNS flows
// included) in the other. The table bounds the flows (3000 of the TCP and
// DNS class, 500 of the others), purges idle flows on a cadence that
// shortens as it fills (a one-second timer whose work runs on the worker
// pool "toss-general"), closes flows by proxy type at the end of a session,
// re-evaluates every flow's verdict when the policy changes, posts the
// flows' periodic Status events, and enumerates its flows into snapshots by
// a resumable cursor.
//
// Any thread may call any operation. No operation calls into a flow while it
// holds a bucket lock; walks hold one reference on the entry they visit.
// Created once per process (flowTableCreate), started and stopped with each
// tunnel session.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "proxy/flow/flow_entry.h"
#include "proxy/flow/flow_snapshot.h"
#include "proxy/flow/concurrent_hash_table.h"
#include "core/status.h"
#include "net/packet/flow_key.h"

struct PacketInfo;

namespace vpn::proxy {

constexpr uint32_t kFlowTableBuckets = 4096;
constexpr uint32_t kTcpAndDnsFlowLimit = 3000;
constexpr uint32_t kOtherFlowLimit = 500;
constexpr uint32_t kFlowPurgeTimerMs = 1000;
constexpr uint32_t kFlowEnumerationHintRecords = 100;

// Admission classes.
constexpr uint32_t kAdmissionTcpAndDns = 0;
constexpr uint32_t kAdmissionOther = 1;

// Where an enumeration continues: the bucket and the table (0 TCP, 1 other).
struct FlowCursor {
  uint32_t bucket;
  uint32_t table;
};

class FlowTable {
 public:
  virtual ~FlowTable() = default;
  // Arms the purge timer; 0 when armed (the table then runs).
  virtual Status start() = 0;
  // Stops purging and closes every flow.
  virtual void stop() = 0;
  virtual void resetDiagnostics() = 0;
  // The new or already present entry of the key; empty when not admitted or
  // on failure.
  virtual std::shared_ptr<FlowEntry> addFlow(const FlowKey& key, uint64_t pid, uint64_t osContext, uint8_t isPassive,
                                             uint32_t flowId) = 0;
  virtual std::shared_ptr<FlowEntry> findFlow(const FlowKey& key) = 0;
  // A is the local endpoint when direction is 1, else B.
  virtual std::shared_ptr<FlowEntry> findFlowByAddresses(const SilSockAddress& a, const SilSockAddress& b,
                                                         uint32_t protocol, uint32_t direction) = 0;
  // The packet's source is local when direction is 1.
  virtual std::shared_ptr<FlowEntry> findFlowByPacket(const PacketInfo& packet, uint32_t direction) = 0;
  // The first flow of the protocol's table whose remote endpoint is this one
  // (a full scan, for rare callers).
  virtual std::shared_ptr<FlowEntry> findFlowByRemoteAddress(const SilSockAddress& remote, uint8_t protocol) = 0;
  virtual std::shared_ptr<FlowEntry> lookupFlow(const FlowKey& key, const char* caller) = 0;
  virtual bool removeFlowByKey(const FlowKey& key, const char* caller) = 0;
  // Drops the table's reference of the flow: true for the one call that
  // found it in the table; the removal hook runs when the last reference goes.
  virtual bool removeFlow(const std::shared_ptr<FlowEntry>& flow, const char* caller) = 0;
  virtual void refreshPolicies() = 0;
  virtual void postDiagnosticsStatus(int64_t ageMs) = 0;
  virtual void purgeIdleFlows() = 0;
  virtual void purgeBlockedFlows() = 0;
  virtual bool isRunning() = 0;
  virtual void enableAdmission(uint32_t admissionClass) = 0;
  virtual void disableAdmission(uint32_t admissionClass) = 0;
  virtual void closeFlowsOfType(ProxyType type) = 0;
  virtual void closeAllFlows() = 0;
  // Writes snapshots from the cursor on. 0x80000007 with *used the size to
  // offer (at most 100 records) without a buffer; 0x80000013 when the buffer
  // filled (the cursor stays on the bucket that did not fit); 0 when the TCP
  // flows are done and the others follow; 0x80000014 when all are done;
  // 0x80000006 for a bad cursor. *used counts the bytes written.
  virtual Status enumerateFlows(void* buffer, uint64_t size, uint64_t* used, FlowCursor* cursor) = 0;
  virtual uint32_t flowCount() = 0;
  // Flows other than TCP, without the DNS flows.
  virtual uint32_t datagramFlowCount() = 0;
};

// The process-wide flow table: null until flowTableCreate and after
// flowTableDestroy (engine teardown, tests; the table is stopped first).
std::shared_ptr<FlowTable> flowTable();
Status flowTableCreate();
void flowTableDestroy();

class ProxyFlowTableImpl final : public FlowTable, public std::enable_shared_from_this<ProxyFlowTableImpl> {
 public:
  ProxyFlowTableImpl();
  ~ProxyFlowTableImpl() override;

  Status start() override;
  void stop() override;
  void resetDiagnostics() override;
  std::shared_ptr<FlowEntry> addFlow(const FlowKey& key, uint64_t pid, uint64_t osContext, uint8_t isPassive,
                                     uint32_t flowId) override;
  std::shared_ptr<FlowEntry> findFlow(const FlowKey& key) override;
  std::shared_ptr<FlowEntry> findFlowByAddresses(const SilSockAddress& a, const SilSockAddress& b, uint32_t protocol,
                                                 uint32_t direction) override;
  std::shared_ptr<FlowEntry> findFlowByPacket(const PacketInfo& packet, uint32_t direction) override;
  std::shared_ptr<FlowEntry> findFlowByRemoteAddress(const SilSockAddress& remote, uint8_t protocol) override;
  std::shared_ptr<FlowEntry> lookupFlow(const FlowKey& key, const char* caller) override;
  bool removeFlowByKey(const FlowKey& key, const char* caller) override;
  bool removeFlow(const std::shared_ptr<FlowEntry>& flow, const char* caller) override;
  void refreshPolicies() override;
  void postDiagnosticsStatus(int64_t ageMs) override;
  void purgeIdleFlows() override;
  void purgeBlockedFlows() override;
  bool isRunning() override { return running_.load() != 0; }
  void enableAdmission(uint32_t admissionClass) override;
  void disableAdmission(uint32_t admissionClass) override;
  void closeFlowsOfType(ProxyType type) override;
  void closeAllFlows() override;
  Status enumerateFlows(void* buffer, uint64_t size, uint64_t* used, FlowCursor* cursor) override;
  uint32_t flowCount() override;
  uint32_t datagramFlowCount() override;

  // One run of the purge work: purges idle flows when the purge interval of
  // the table's size has passed since the last purge, and re-arms the timer
  // when asked to.
  void runPurge(bool reschedule);
  // The work-item id of the purge work (pool "toss-general").
  uint32_t purgeItemId() const;

 private:
  // The removal hook: runs once for every entry that leaves a table.
  struct Traits {
    ProxyFlowTableImpl* table;
    static uint32_t hash(const FlowKey& k) { return fnv1a32(&k, sizeof k); }
    static int compare(const FlowKey& a, const FlowKey& b) { return compareFlowKey(a, b); }
    static bool equal(const FlowKey& a, const FlowKey& b) { return flowKeysEqual(a, b); }
    void onRemove(const FlowKey& key, std::shared_ptr<FlowEntry>& flow) { table->flowLeftTable(key, *flow); }
  };
  using Table = HashTable<FlowKey, std::shared_ptr<FlowEntry>, kFlowTableBuckets, Traits>;

  Table& tableFor(uint64_t protocol) { return protocol == 6 ? tcpFlows_ : otherFlows_; }
  void flowLeftTable(const FlowKey& key, FlowEntry& flow);
  // Ends every flow of the walked tables for which `pick` holds.
  template <class Pick>
  void endFlows(bool tcpOnly, Pick&& pick);
  // Posts a purge work item that does not re-arm the timer.
  bool postPurge();

  Table tcpFlows_;
  Table otherFlows_;
  std::atomic<uint8_t> running_{0};
  std::atomic<uint32_t> acceptTcpAndDns_{1};
  std::atomic<uint32_t> acceptOther_{1};
  std::atomic<uint64_t> dnsFlows_{0};
  std::atomic<int64_t> lastPurgeTick_;
  const uint32_t purgeItemId_;
};

}  // namespace vpn::proxy
