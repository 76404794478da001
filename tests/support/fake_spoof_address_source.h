// In-memory interface addresses for tests of the DNS spoof address map: the
// test sets the addresses (or a failure) and fires change notifications; the
// source counts reads and records its listener.
#pragma once

#include <vector>

#include "net/packet/dns_spoof_map.h"

namespace krv::testing {

class FakeSpoofAddressSource : public SpoofLocalAddressSource {
 public:
  Status copyIpv4Addresses(tagSIL_NETADDRESS_GENERIC* out, uint32_t capacity, uint32_t* count) override {
    ++reads;
    if (failed(failure)) return failure;
    *count = static_cast<uint32_t>(addresses.size());
    if (out == nullptr || capacity < addresses.size()) return kStatusMoreData;
    for (size_t i = 0; i < addresses.size(); ++i) out[i] = addresses[i];
    return kStatusSuccess;
  }
  Status registerChangeListener(ChangeCallback cb, void* ctx) override {
    callback = cb;
    context = ctx;
    return kStatusSuccess;
  }
  Status unregisterChangeListener(ChangeCallback cb, void* ctx) override {
    if (cb != callback || ctx != context) return kStatusFail;
    callback = nullptr;
    context = nullptr;
    return kStatusSuccess;
  }

  // Calls the registered listener as the adapter table would.
  void notify(uint32_t flags) {
    if (callback) callback(flags, context);
  }

  std::vector<tagSIL_NETADDRESS_GENERIC> addresses;
  Status failure = kStatusSuccess;
  int reads = 0;
  ChangeCallback callback = nullptr;
  void* context = nullptr;
};

}  // namespace krv::testing
