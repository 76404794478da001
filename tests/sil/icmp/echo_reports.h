// The echo reply report as the echo tests keep it: one value per call of an
// echo request's reply callback, with a copy of the echo data (which is valid
// only during the call).
#pragma once

#include <cstdint>

#include "runtime/ip/address.h"
#include "tests/support/packet_builder.h"

namespace krv::testing {

struct EchoReport {
  int status = 0;
  SilAddress from{};
  uint8_t type = 0;
  uint8_t code = 0;
  Bytes data;
  bool dataNull = true;

  static EchoReport of(int status, const SilAddress& from, uint8_t type, uint8_t code, void* data, uint16_t length) {
    const auto* d = static_cast<const uint8_t*>(data);
    return {status, from, type, code, d ? Bytes(d, d + length) : Bytes{}, d == nullptr};
  }
};

// Same family and address bytes (ports and scope ids aside).
inline bool sameAddress(const SilAddress& a, const SilAddress& b) {
  if (silFamily(a) != silFamily(b)) return false;
  return silFamily(a) == kSilFamilyIpv6 ? std::memcmp(a.m_address.ipv6.addr, b.m_address.ipv6.addr, 16) == 0
                                        : std::memcmp(a.m_address.ipv4.addr_b, b.m_address.ipv4.addr_b, 4) == 0;
}

}  // namespace krv::testing
