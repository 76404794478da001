#include "proxy/flow/fragment_key_map.h"

#include <memory>

namespace vpn::proxy {

int FragmentKeyToFlowKeyTableImpl::lookupFlowKey(const FragmentKey& key, FlowKey* flowKey) {
  auto* entry = map_.find(key);
  if (entry == nullptr) return 0;
  if (flowKey) *flowKey = entry->value.flowKey;
  map_.releaseEntry(entry);
  return 1;
}

Status FragmentKeyToFlowKeyTableImpl::insertFlowKey(const FragmentKey& key, const FlowKey& flowKey) {
  const Status s = map_.insert(key, Mapping{flowKey, key});
  return s == kStatusAlreadyExists ? kStatusSuccess : s;
}

int FragmentKeyToFlowKeyTableImpl::removeFragmentKey(const FragmentKey& key) { return map_.remove(key) ? 1 : 0; }

void FragmentKeyToFlowKeyTableImpl::removeFlowKey(const FlowKey& flowKey) {
  if (map_.count() == 0) return;  // the common case: no datagram is in flight
  map_.forEach([&](auto& entry) {
    if (flowKeysEqual(entry.value.flowKey, flowKey)) map_.removeEntry(&entry);
    return true;
  });
}

namespace {

std::unique_ptr<FragmentKeyToFlowKeyTableImpl>& fragmentMapInstance() {
  static std::unique_ptr<FragmentKeyToFlowKeyTableImpl> map = std::make_unique<FragmentKeyToFlowKeyTableImpl>();
  return map;
}

}  // namespace

FragmentKeyToFlowKeyTable& fragmentKeyToFlowKeyTable() { return *fragmentMapInstance(); }

void fragmentKeyToFlowKeyTableReset() { fragmentMapInstance() = std::make_unique<FragmentKeyToFlowKeyTableImpl>(); }

}  // namespace vpn::proxy
