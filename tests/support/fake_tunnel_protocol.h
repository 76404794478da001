// The one test double of the tunnel protocol's services (HvxServices): counts
// the purges of its address-pair table; the engine's other entry points give
// the stopped engine's answers unless a test overrides them. Installs itself
// for its lifetime. Header only.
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

  Status hvxPairPurge() override {
    ++purges;
    return kStatusSuccess;
  }
  std::atomic<int> purges{0};
};

}  // namespace krv::testing
