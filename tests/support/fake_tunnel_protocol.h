// The one test double of the tunnel protocol's services (HvxServices): counts
// the discards of its path-query cache and records the policy marker. Installs itself for its lifetime.
// Header only.
#pragma once

#include <atomic>

#include "common/hvx/hvx_services.h"

namespace krv::testing {

class FakeTunnelProtocol final : public HvxServices {
 public:
  FakeTunnelProtocol() { setHvxServices(this); }
  ~FakeTunnelProtocol() override { setHvxServices(nullptr); }
  FakeTunnelProtocol(const FakeTunnelProtocol&) = delete;
  FakeTunnelProtocol& operator=(const FakeTunnelProtocol&) = delete;

  Status hvxFlushQueryCache() override {
    ++flushes;
    return kStatusSuccess;
  }
  std::atomic<int> flushes{0};

  // The policy's type-of-service marker: each setting and the last value.
  void hvxSetPolicyMarker(uint32_t marker) override {
    lastPolicyMarker = marker;
    ++policyMarkerSets;
  }
  std::atomic<uint32_t> lastPolicyMarker{0};
  std::atomic<int> policyMarkerSets{0};
};

}  // namespace krv::testing
