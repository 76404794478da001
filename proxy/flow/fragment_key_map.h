// The fragment-key to flow-key map: for each fragmented IP datagram whose
// first fragment has been seen, the flow key of that first fragment (only it
// carries the ports), under the datagram's fragment key, so that the later
// fragments find their flow.
//
// flowKeyForPacket fills and reads it; the local proxy removes a datagram's
// mapping once it joined the datagram, the IP fragment table when the
// datagram expires, and the flow table every mapping of a flow it removes.
// One process-wide instance (fragmentKeyToFlowKeyTable), usable from any
// thread: 4096 buckets, each with its own lock.
#pragma once

#include <cstdint>

#include "proxy/flow/concurrent_hash_table.h"
#include "core/status.h"
#include "net/packet/flow_key.h"

namespace vpn::proxy {

class FragmentKeyToFlowKeyTable {
 public:
  virtual ~FragmentKeyToFlowKeyTable() = default;
  // 1 with *flowKey filled when the key is mapped; 0 (output untouched) otherwise.
  virtual int lookupFlowKey(const FragmentKey& key, FlowKey* flowKey) = 0;
  // Maps the key; 0 also when it is already mapped (the first mapping stays);
  // 0x80000001 without memory.
  virtual Status insertFlowKey(const FragmentKey& key, const FlowKey& flowKey) = 0;
  // Drops the map's own mapping of the key: 1 when it did, 0 when the key is
  // not mapped (a look-up in progress keeps the node until it is done).
  virtual int removeFragmentKey(const FragmentKey& key) = 0;
  // Removes every mapping that leads to the flow key.
  virtual void removeFlowKey(const FlowKey& flowKey) = 0;
  // Number of mappings.
  virtual uint32_t entryCount() = 0;
};

class FragmentKeyToFlowKeyTableImpl final : public FragmentKeyToFlowKeyTable {
 public:
  int lookupFlowKey(const FragmentKey& key, FlowKey* flowKey) override;
  Status insertFlowKey(const FragmentKey& key, const FlowKey& flowKey) override;
  int removeFragmentKey(const FragmentKey& key) override;
  void removeFlowKey(const FlowKey& flowKey) override;
  uint32_t entryCount() override { return map_.count(); }

 private:
  struct Mapping {
    FlowKey flowKey;
    FragmentKey fragmentKey;
  };
  struct Traits {
    static uint32_t hash(const FragmentKey& k) { return fnv1a32(&k, sizeof k); }
    static int compare(const FragmentKey& a, const FragmentKey& b) { return compareFragmentKey(a, b); }
    static bool equal(const FragmentKey& a, const FragmentKey& b) { return fragmentKeysEqual(a, b); }
    static void onRemove(const FragmentKey&, Mapping&) {}
  };
  HashTable<FragmentKey, Mapping, 4096, Traits> map_;
};

// The process-wide map, made on first use.
FragmentKeyToFlowKeyTable& fragmentKeyToFlowKeyTable();
// Drops every mapping of the process-wide map (engine teardown, tests): its
// nodes live in the utility heap.
void fragmentKeyToFlowKeyTableReset();

}  // namespace vpn::proxy
