// Membership reports from the device: the input is an IGMP message (byte 0
// even) or an MLD message (odd), from byte 1 on. Every join found must lie
// inside the input's records; nothing may read outside the input.
#include <cstdint>
#include <vector>

#include "policy/mcast/mcast_proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<uint8_t> message(data + 1, data + size);  // exactly the input's bytes
  const auto joins = (data[0] & 1) ? mcastParseMld(message.data(), static_cast<uint32_t>(message.size()))
                                   : mcastParseIgmp(message.data(), static_cast<uint32_t>(message.size()));
  // A join needs at least a record's head: at most one per 8 bytes.
  if (joins.size() > message.size() / 8 + 1) __builtin_trap();
  for (const McastGroupRecord& r : joins) {
    if (r.operation != kMcastJoin) __builtin_trap();
  }
  return 0;
}
