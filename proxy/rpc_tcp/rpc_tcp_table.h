// The RPC TCP table: every RPC TCP flow of the process by its flow id.
//
// 2048 buckets chosen by the FNV-1a hash of the id's four bytes (low 11 bits),
// each a list sorted by the id read as a big-endian number, under its own
// lock. Holders get a shared pointer to the flow; the table's own reference
// ends with remove, which reports the deletion exactly once through the
// table's delete observer (the flow's self reference is cleared there).
// No bucket lock is held while a callback or the observer runs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/platform_core.h"
#include "core/status.h"

namespace vpn::proxy {

class RpcTcpFlow;

constexpr uint32_t kRpcTcpTableBuckets = 2048;

// Bucket of a flow id: FNV-1a over the id's bytes in memory order.
uint32_t rpcTcpBucketIndex(uint32_t flowId);

class RpcTcpTable {
 public:
  using DeleteObserver = void (*)(uint32_t flowId, const std::shared_ptr<RpcTcpFlow>& flow);

  RpcTcpTable();
  ~RpcTcpTable();
  RpcTcpTable(const RpcTcpTable&) = delete;
  RpcTcpTable& operator=(const RpcTcpTable&) = delete;

  // 0, or 0x80000003 for an id already present (the present entry stays).
  Status insert(uint32_t flowId, std::shared_ptr<RpcTcpFlow> flow);
  std::shared_ptr<RpcTcpFlow> find(uint32_t flowId) const;
  // Calls fn(flow, context) with the flow of that id while its bucket's lock
  // keeps it in the table, taking no reference; false when there is none.
  // Only for posting work to the flow: the bucket stays locked meanwhile.
  bool visit(uint32_t flowId, void (*fn)(RpcTcpFlow& flow, void* context), void* context) const;
  // Removes the entry; true when it was present (the observer then ran).
  bool remove(uint32_t flowId);
  // Visits every flow, bucket after bucket, until the callback says false.
  void forEach(const std::function<bool(const std::shared_ptr<RpcTcpFlow>&)>& callback) const;
  uint32_t size() const;
  // The ids of one bucket in list order (tests of the order).
  std::vector<uint32_t> bucketKeys(uint32_t bucket) const;
  // Removes every entry (process exit, tests), reporting each.
  void clear();

  void setDeleteObserver(DeleteObserver observer) { observer_ = observer; }

 private:
  struct Entry {
    uint32_t key;
    std::shared_ptr<RpcTcpFlow> flow;
  };
  struct Bucket {
    mutable RtLock lock;
    std::vector<Entry> entries;  // ascending by the big-endian key
  };
  std::unique_ptr<std::array<Bucket, kRpcTcpTableBuckets>> buckets_;
  std::atomic<uint32_t> total_{0};
  DeleteObserver observer_ = nullptr;
};

// The process-wide table.
RpcTcpTable& rpcTcpTable();

}  // namespace vpn::proxy
