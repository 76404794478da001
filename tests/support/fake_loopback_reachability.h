// The one test double of LoopbackReachability (the network viability's
// loopback check): the flags of each loopback address as the test sets them
// (none: the read fails), counting the reads. Header only.
#pragma once

#include <map>
#include <optional>

#include "client/qz/osx/TessaruClient/viability/network_viability.h"

namespace krv::testing {

class FakeLoopbackReachability final : public app::LoopbackReachability {
 public:
  std::optional<uint32_t> flags(Address address) override {
    ++reads[address];
    return address == Address::kIpv4Loopback ? ipv4 : ipv6;
  }
  std::optional<uint32_t> ipv4 = 1;
  std::optional<uint32_t> ipv6 = 1;
  std::map<Address, int> reads;
};

}  // namespace krv::testing
