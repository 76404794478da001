// ND, DHCP and DHCPv6 option walkers, finders and copiers over arbitrary
// option areas. The first input byte selects the code to look for.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/packet/packet_options.h"

namespace {

void inside(const uint8_t* p, size_t n, const std::vector<uint8_t>& area) {
  if (p < area.data() || p + n > area.data() + area.size()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t code = data[0];
  const std::vector<uint8_t> area(data + 1, data + size);
  const size_t n = area.size();
  const uint8_t* found[4];
  uint32_t count = 0;
  const uint8_t* one = nullptr;

  // DHCP.
  dhcpOptionsValidate(area.data(), n, false);
  if (dhcpFindOptions(area.data(), n, code, &count, found, 4) == kStatusSuccess) {
    for (uint32_t i = 0; i < count; ++i) inside(found[i], code == 0 ? 1 : 2u + found[i][1], area);
  }
  dhcpGetOptionU32(area.data(), n, code);
  size_t end = 0;
  if (dhcpOptionsEnd(area.data(), n, &end) == kStatusSuccess && end > n) abort();
  std::vector<uint8_t> out(n / 2 + 8);
  const uint8_t exclude[] = {code};
  dhcpCopyOptions(area.data(), n, 0, out.data(), out.size(), 0, nullptr, 0, exclude, 1, &end);
  if (dhcpFindOption(area.data(), n, code, &one) == kStatusSuccess) {
    size_t next = 0;
    dhcpAppendOptionCopy(out.data(), out.size(), 0, one, &next);
  }

  // DHCPv6.
  const uint16_t code16 = static_cast<uint16_t>(code << 8 | code);
  dhcpv6OptionsValidate(area.data(), n);
  if (dhcpv6FindOptions(area.data(), n, code, &count, found, 4) == kStatusSuccess) {
    for (uint32_t i = 0; i < count && i < 4; ++i) inside(found[i], 4u + (found[i][2] << 8 | found[i][3]), area);
  }
  const uint16_t include[] = {code, code16};
  dhcpv6CopyOptions(area.data(), n, 0, out.data(), out.size(), 0, include, 2, nullptr, 0, &end);
  dhcpv6GetTransactionId(area.data(), n);

  // Neighbour discovery over the longest multiple of 8.
  const size_t nd = n & ~size_t{7};
  ndOptionsValidate(area.data(), nd);
  if (ndFindOption(area.data(), nd, code, &one) == kStatusSuccess) {
    inside(one, one[1] * 8u, area);
    size_t next = 0;
    ndAppendOptionCopy(out.data(), out.size(), 0, one, &next);
  }
  return 0;
}
