#include "proxy/rpc_tcp/rpc_tcp_table.h"

#include <algorithm>

namespace vpn::proxy {
namespace {

uint32_t tableKeyOrder(uint32_t key) { return __builtin_bswap32(key); }

}  // namespace

uint32_t rpcTcpBucketIndex(uint32_t flowId) {
  uint32_t h = 0x84222325u;  // low half of the 64-bit FNV offset basis
  for (int i = 0; i < 4; ++i) {
    h ^= static_cast<uint8_t>(flowId >> (8 * i));  // memory order of a little-endian word
    h *= 435u;                                     // low half of the 64-bit FNV prime
  }
  return h & (kRpcTcpTableBuckets - 1);
}

RpcTcpTable::RpcTcpTable() : buckets_(std::make_unique<std::array<Bucket, kRpcTcpTableBuckets>>()) {
  for (Bucket& b : *buckets_) {
    palLockInit(&b.lock);
  }
}

RpcTcpTable::~RpcTcpTable() { clear(); }

Status RpcTcpTable::insert(uint32_t flowId, std::shared_ptr<RpcTcpFlow> flow) {
  Bucket& b = (*buckets_)[rpcTcpBucketIndex(flowId)];
  RtLockGuard guard(b.lock);
  auto at = std::find_if(b.entries.begin(), b.entries.end(),
                         [&](const Entry& e) { return tableKeyOrder(e.key) >= tableKeyOrder(flowId); });
  if (at != b.entries.end() && at->key == flowId) {
    return kStatusAlreadyExists;
  }
  b.entries.insert(at, Entry{flowId, std::move(flow)});
  total_.fetch_add(1);
  return 0;
}

std::shared_ptr<RpcTcpFlow> RpcTcpTable::find(uint32_t flowId) const {
  const Bucket& b = (*buckets_)[rpcTcpBucketIndex(flowId)];
  RtLockGuard guard(b.lock);
  for (const Entry& e : b.entries) {
    if (e.key == flowId) {
      return e.flow;
    }
  }
  return nullptr;
}

bool RpcTcpTable::visit(uint32_t flowId, void (*fn)(RpcTcpFlow& flow, void* context), void* context) const {
  const Bucket& b = (*buckets_)[rpcTcpBucketIndex(flowId)];
  RtLockGuard guard(b.lock);
  for (const Entry& e : b.entries) {
    if (e.key == flowId) {
      fn(*e.flow, context);
      return true;
    }
  }
  return false;
}

bool RpcTcpTable::remove(uint32_t flowId) {
  Bucket& b = (*buckets_)[rpcTcpBucketIndex(flowId)];
  std::shared_ptr<RpcTcpFlow> flow;
  {
    RtLockGuard guard(b.lock);
    auto at = std::find_if(b.entries.begin(), b.entries.end(), [&](const Entry& e) { return e.key == flowId; });
    if (at == b.entries.end()) {
      return false;
    }
    flow = std::move(at->flow);
    b.entries.erase(at);
  }
  total_.fetch_sub(1);
  if (observer_) {
    observer_(flowId, flow);
  }
  return true;
}

void RpcTcpTable::forEach(const std::function<bool(const std::shared_ptr<RpcTcpFlow>&)>& callback) const {
  for (const Bucket& b : *buckets_) {
    // Walk by key so that entries added or removed meanwhile do not derail it.
    uint64_t after = 0;  // order value + 1 of the last visited key; 0 = none yet
    for (;;) {
      std::shared_ptr<RpcTcpFlow> flow;
      {
        RtLockGuard guard(b.lock);
        for (const Entry& e : b.entries) {
          if (uint64_t{tableKeyOrder(e.key)} + 1 > after) {
            flow = e.flow;
            after = uint64_t{tableKeyOrder(e.key)} + 1;
            break;
          }
        }
      }
      if (!flow) {
        break;
      }
      if (!callback(flow)) {
        return;
      }
    }
  }
}

uint32_t RpcTcpTable::size() const { return total_.load(); }

std::vector<uint32_t> RpcTcpTable::bucketKeys(uint32_t bucket) const {
  std::vector<uint32_t> keys;
  const Bucket& b = (*buckets_)[bucket % kRpcTcpTableBuckets];
  RtLockGuard guard(b.lock);
  for (const Entry& e : b.entries) {
    keys.push_back(e.key);
  }
  return keys;
}

void RpcTcpTable::clear() {
  for (uint32_t i = 0; i < kRpcTcpTableBuckets; ++i) {
    for (uint32_t key : bucketKeys(i)) {
      remove(key);
    }
  }
}

RpcTcpTable& rpcTcpTable() {
  static RpcTcpTable table;
  return table;
}

}  // namespace vpn::proxy
