// A datagram taken as the answer to a NAT64 discovery query: the check of
// its id and question, the answer records, and the search for the
// well-known addresses in each address found. The first two bytes are the
// query id the answer is checked against.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "session/nat64/nat64_address.h"
#include "session/nat64/nat64_discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint16_t id = static_cast<uint16_t>(data[0] << 8 | data[1]);
  auto bytes = std::make_unique<uint8_t[]>(size - 2 + 1);
  std::memcpy(bytes.get(), data + 2, size - 2);
  std::vector<SilSockAddress> addresses;
  (void)nat64ParseAnswer(bytes.get(), size - 2, id, &addresses);
  SilSockAddress wellKnown{};
  wellKnown.m_address.ipv4.addr_family = kSilFamilyIpv4;
  const uint8_t b[4] = {192, 0, 0, 170};
  std::memcpy(wellKnown.m_address.ipv4.addr_b, b, 4);
  for (const SilSockAddress& a : addresses) {
    uint32_t length = 0;
    if (nat64MatchWellKnown(a, wellKnown, &length)) {
      SilSockAddress v4{};
      (void)nat64ExtractIpv4(a, length, &v4);
    }
  }
  return 0;
}
