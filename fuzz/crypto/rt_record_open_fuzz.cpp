// A received real-time record opened by either record protection with keys,
// tag length, header length and sequence taken from the input:
//   byte 0: bit 0 GCM, bits 1-2 the real-time cipher choice (0 null cipher)
//   byte 1: tag length, byte 2: header length, bytes 3-10: sequence
//   bytes 11-74: send key (0-31), receive key (32-63); the send MAC key is
//           bytes 16-35 of them, the receive MAC key bytes 44-63
//   the rest: the record.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "security/session/rt_record_protection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 75) return 0;
  const bool gcm = data[0] & 1;
  const uint32_t choice = (data[0] >> 1) & 3;
  const uint32_t tagLength = data[1];
  const uint32_t header = data[2];
  uint64_t sequence = 0;
  std::memcpy(&sequence, data + 3, sizeof sequence);
  const uint8_t* keys = data + 11;
  cRtSec* rt = gcm ? static_cast<cRtSec*>(new cRtSecGcm(4)) : new cRtSecCtr(4);
  if (failed(rt->init(choice, tagLength, keys, keys + 32, 32, keys + 16, keys + 44, 20, 1))) abort();
  // An exact-size copy, so that a read past the record is caught.
  std::vector<uint8_t> record(data + 75, data + size);
  const std::vector<uint8_t> received = record;
  uint32_t stripped = 0;
  const Status s = rt->openIncoming(record.data(), static_cast<uint32_t>(record.size()), header, &stripped, 0x01020304,
                                    &sequence);
  if (succeeded(s)) {
    if (stripped != rt->tagLength() || stripped + header >= record.size()) abort();
    // Accepted once, never again.
    if (rt->openIncoming(record.data(), static_cast<uint32_t>(record.size()), header, &stripped, 0x01020304,
                         &sequence) != kStatusSequenceNotAbove) {
      abort();
    }
  } else if (record != received) {
    abort();  // a refused record is left as it arrived
  }
  rt->release();
  return 0;
}
